#pragma once
// The command audit log, kept apart from the event log: the intakes append
// a Record for every command before acting on it, and the admin API and
// Livestatus read them back, newest first. Two logs exist: a memory ring
// of the most recent records and a folder of JSON-lines files rotated by
// size and removed by age. Both may be used from many threads at once.
//
//   std::unique_ptr<audit::Log> log = audit::NewMemoryLog(1024);
//   if (base::Status st = log->Append(ctx, record); !st.ok()) {
//     return audit::LogUnavailable(st.error());  // refuse the command
//   }

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "audit/record.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"

namespace orvel::audit {

// What an intake reports, wrapped around the append failure, when it
// refuses a command because its record could not be written. The logs
// themselves never return it.
inline const base::Error kErrLogUnavailable("audit: log unavailable");

// "audit: log unavailable: <append failure>", which is kErrLogUnavailable
// and keeps the failure testable too.
base::Error LogUnavailable(const base::Error& append_failure);

class Log {
 public:
  virtual ~Log() = default;

  // Stores the record. ctx is not used.
  virtual base::Status Append(const base::Context& ctx, const Record& record) = 0;
  // The records newest first, ending before the first one whose `at` lies
  // before since (a zero since reads everything) and after limit records
  // when limit > 0. ctx is not used.
  virtual base::Result<std::vector<Record>> Read(const base::Context& ctx, const base::Time& since,
                                                 int limit) const = 0;
  virtual base::Status Close() = 0;
};

// A ring of the newest `capacity` records (1024 in the process), the oldest
// overwritten first; lost when the process ends. Append, Read and Close
// never fail, and the log stays usable after Close. A capacity below 1
// keeps nothing.
std::unique_ptr<Log> NewMemoryLog(int capacity);

// Told about the file log's appends (the metrics recorder). Called with the
// log's lock held; must not call back into the log.
class Observer {
 public:
  virtual ~Observer() = default;
  // After a record is written and synced.
  virtual void ObserveAuditRecord(std::string_view source, std::string_view outcome) = 0;
  // After any failed Append.
  virtual void ObserveAuditWriteError() = 0;
};

// The file a file log appends to.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Appends all of data; on failure the file is cut back to what it held
  // before, as far as the system allows.
  virtual base::Status Write(std::string_view data) = 0;
  // Flushes what was written to stable storage.
  virtual base::Status Sync() = 0;
  virtual base::Status Close() = 0;
  // The file's length: what it held when opened plus what was written.
  virtual int64_t Size() const = 0;
};

// Opens path for appending (write-only), creating it with mode 0640 less
// the umask. Errors are the system's ("permission denied"; base::Is(err,
// base::kErrNotExist) for a missing folder), without the path.
base::Result<std::unique_ptr<AppendFile>> OpenAppendFile(const std::string& path);

using AppendFileOpener =
    std::function<base::Result<std::unique_ptr<AppendFile>>(const std::string& path)>;

struct FileLogOptions {
  // Opens each new file; OpenAppendFile unless set.
  AppendFileOpener open;
};

// An option of NewFileLog, applied in the order given.
struct FileLogOption {
  std::function<void(FileLogOptions&)> apply;
};

// The log opens its files with open instead of OpenAppendFile.
inline FileLogOption WithAppendFileOpener(AppendFileOpener open) {
  return {[open = std::move(open)](FileLogOptions& o) { o.open = open; }};
}

// Where the file log's clock is read.
using Now = std::function<base::Time()>;

// The JSON-lines log in folder dir, which is made (with missing parents,
// mode 0750) when missing: "audit: file: mkdir \"<dir>\": <cause>". Files
// are named "audit-<Unix nanoseconds of their first record>.jsonl"; the
// first append of a process opens a new one, and so does an append whose
// line would take a non-empty file past max_bytes (zero or less never
// rotates). After each rotation, files whose newest record is older than
// retention before now() are removed (zero or less keeps them all); the file
// being appended to is never removed. observer must outlive the log.
//
// Append writes one line and syncs it before it returns; it fails with
// "audit: file: closed", "audit: file: encode: %w",
// "audit: file: open \"<path>\": %w", "audit: file: sync: %w",
// "audit: file: close: %w" or "audit: file: write: %w", and a failed
// append leaves its record unwritten.
//
// Read goes through the files newest first, each from its end, and stops
// as soon as it has what was asked for; appends go on meanwhile. A line that
// cannot be decoded (one torn by a crash) is skipped and counted in a
// warning "audit: file: skipped damaged lines" with "path" and "lines".
// Failures: "audit: file: readdir \"<dir>\": %w", "audit: file: read
// \"<path>\": %w". Read keeps working after Close; Append fails.
// Files in dir with other names, and folders, are left alone.
base::Result<std::unique_ptr<Log>> NewFileLog(std::string dir, int64_t max_bytes,
                                              absl::Duration retention, Now now,
                                              base::log::Logger logger, Observer& observer,
                                              std::initializer_list<FileLogOption> options = {});

}  // namespace orvel::audit
