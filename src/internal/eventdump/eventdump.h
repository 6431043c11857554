#pragma once
// The event dump: every event of the log as one flat JSON object per line,
// every key always present (zero values where the event gives nothing):
//   {"seq":3,"at":"2026-03-01T12:00:00Z","type":"check_executed","object_id":"web1/http",
//    "status":"CRITICAL","state_type":"","attempt":0,"flapping":false,
//    "last_change":"0001-01-01T00:00:00Z","reachable":false,"output":"disk full",
//    "perfdata":"","latency_ms":1,"added":0,"removed":0,"changed":0,"unchanged":0,
//    "generation":"","reload_error":""}
// Every kind fills "type"; the state, reload, notification, acknowledgement,
// comment and downtime kinds fill their fields too (keys added later come
// after "reload_error").
//
// Dumper is the Applier of one follower that reads the log from its first
// event; the process wiring opens the file (OpenFile), hands it to the
// dumper and closes it once the follower has stopped.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/follower.h"
#include "eventlog/payload.h"

namespace orvel::eventdump {

// Where the lines go. Write writes all of data or fails.
class Output {
 public:
  virtual ~Output() = default;
  virtual base::Status Write(std::string_view data) = 0;
};

// The dump file. Each Write goes straight to the file, unbuffered; nothing
// is synced. One thread at a time.
class File final : public Output {
 public:
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Fails with `write "<path>": <errno text>`; what came before stays.
  base::Status Write(std::string_view data) override;
  // Closes the file; later Writes fail. A second Close does nothing.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<File>> OpenFile(const std::string& path);
  File(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_;
};

// Opens path for writing, truncating a file that exists and creating a
// missing one with mode 0640 (less the umask): the dump holds outputs and
// operators' texts, which other users of the host need not read. Fails
// with `open "<path>": <errno text>` (base::Is(err, base::kErrNotExist)
// for a missing folder).
base::Result<std::unique_ptr<File>> OpenFile(const std::string& path);

// One line of the dump.
struct Record {
  uint64_t seq = 0;
  base::Time at;
  std::string type;       // one of six kinds; empty for the others
  std::string object_id;  // text form; empty for program-level kinds
  std::string status;     // "check_executed", "state_changed"
  std::string state_type;
  int64_t attempt = 0;
  bool flapping = false;
  base::Time last_change;
  bool reachable = false;  // "reachability_changed"
  std::string output;      // "check_executed"
  std::string perfdata;
  int64_t latency_ms = 0;  // whole milliseconds, the rest dropped
  int64_t added = 0;       // "config_reloaded"
  int64_t removed = 0;
  int64_t changed = 0;
  int64_t unchanged = 0;
  std::string generation;
  std::string reload_error;  // "config_reload_rejected"
  // Who was told what, and by whom: notification_requested (kind, level,
  // number, contacts), notification_sent and notification_failed (contact,
  // attempt, error, terminal), acknowledgement_set and _cleared,
  // comment_added and _deleted, and the downtime kinds (author, text,
  // start, end, sticky, ids). Written on every line after the keys above.
  std::string notification_id;
  std::string kind;
  int64_t level = 0;
  int64_t number = 0;
  std::vector<std::string> contacts;
  std::string contact;
  int64_t delivery_attempt = 0;
  std::string error;
  bool terminal = false;
  std::string author;
  std::string text;  // a comment's text, an acknowledgement's or downtime's comment
  bool sticky = false;
  std::string comment_id;
  std::string downtime_id;
  std::string triggered_by;
  base::Time start;  // a downtime's window, or when it began
  base::Time end;
  int64_t duration_s = 0;  // a flexible downtime's length

  // The payload the record describes, with what the line does not hold left
  // zero (the From state, the flap value, the origin (active), the time-out
  // flag, latency below a millisecond). Failures:
  //   eventdump: object id: <cause>            (a text ParseObjectID refuses)
  //   eventdump: status: <cause>               eventdump: state type: <cause>
  //   eventdump: unknown record type "notification_sent"  (also for "")
  base::Result<eventlog::Payload> Payload() const;

  friend bool operator==(const Record&, const Record&) = default;
};

// A record read from one line (white space around it allowed). Member
// names match regardless of letter case, unknown members are skipped and
// a missing member or null keeps the zero value. Fails on malformed JSON,
// a value of the wrong type, a time that is not RFC 3339 or an attempt
// outside the int range; the error names the member.
base::Result<Record> ParseRecord(std::string_view line);

// Writes one line per applied event to an Output that must outlive it.
// Holds no lock; one follower thread calls it.
class Dumper final : public eventlog::Applier {
 public:
  explicit Dumper(Output& output) : output_(output) {}
  Dumper(const Dumper&) = delete;
  Dumper& operator=(const Dumper&) = delete;

  // eventlog::Applier
  // Writes the event's line; "eventdump: encode: <cause>" when it cannot be
  // encoded or written. ctx is not used.
  base::Status Apply(const base::Context& ctx, const eventlog::Event& event) override;

 private:
  Output& output_;
  std::string line_;  // reused from event to event
};

std::unique_ptr<Dumper> NewDumper(Output& output);

}  // namespace orvel::eventdump
