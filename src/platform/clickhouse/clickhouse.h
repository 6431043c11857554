#pragma once
// A ClickHouse client over the native TCP protocol, without compression
// or TLS: statements (Exec), row sets (Query), single rows (QueryRow) and
// batch inserts (PrepareBatch). One Conn is one server connection; calls
// on it are serialised by a lock, and a Batch holds that lock from
// PrepareBatch until Send or Abort. A connection broken by a peer, a
// time-out or a cancelled context is dialled again by the next call.
//
//   ORVEL_ASSIGN_OR_RETURN(auto conn, clickhouse::Conn::Open(ctx, {.addr = "h:9000", .database =
//   "db"})); ORVEL_ASSIGN_OR_RETURN(auto rows, conn->Query(ctx, "SELECT name FROM t WHERE id = ?",
//   {{42}})); std::string name; while (rows.Next()) ORVEL_RETURN_IF_ERROR(rows.Scan(&name));

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "platform/clickhouse/column.h"
#include "platform/clickhouse/value.h"
#include "platform/clickhouse/wire.h"

namespace orvel::platform::clickhouse {

// A setting sent with a query ("readonly" = "2").
struct Setting {
  std::string name;
  std::string value;
};

struct Options {
  std::string addr;  // "host:port", "[::1]:port" or "host" (port 9000)
  std::string database;
  std::string user;  // the server's "default" when empty
  std::string password;
  absl::Duration dial_timeout = absl::Seconds(10);
  absl::Duration io_timeout = absl::Seconds(60);  // for each read and each write
  // For the server's answer to Hello, which a native server sends at once:
  // other services on the port (ClickHouse's HTTP interface) wait for more.
  absl::Duration hello_timeout = absl::Seconds(3);
};

// What the server said of itself in its Hello.
struct ServerInfo {
  std::string name;
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  uint64_t revision = 0;  // the server's own; the connection speaks min(ours, this)
  std::string timezone;
  std::string display_name;

  // "18.16.1".
  std::string Version() const;
  bool AtLeast(uint64_t want_major, uint64_t want_minor) const {
    return major > want_major || (major == want_major && minor >= want_minor);
  }
};

// An exception the server sent, carried as the payload of the error
// "clickhouse: code 60: Table default.x doesn't exist" (nested exceptions
// follow in the text as ": code N: message").
struct ServerException {
  int32_t code = 0;
  std::string name;
  std::string message;
};

inline const base::Error kErrNoRows("clickhouse: no rows in result set");
// Wrapped by Open's error when the peer does not speak the native protocol:
// it answered Hello with something else (an HTTP status line), closed the
// connection, or said nothing within hello_timeout.
inline const base::Error kErrNotNative("clickhouse: the peer does not speak the native protocol");

// What a peer that is not a native server said, for kErrNotNative's errors.
struct NotNativeAnswer {
  // Its first line ("HTTP/1.1 400 Bad Request"), at most 64 bytes; empty
  // when it sent nothing.
  std::string first_line;
  bool http = false;  // the answer began "HTTP/"
};

namespace detail {
base::Status ScanCell(const Cell& c, int64_t* out);
base::Status ScanCell(const Cell& c, int32_t* out);
base::Status ScanCell(const Cell& c, uint64_t* out);
base::Status ScanCell(const Cell& c, uint32_t* out);
base::Status ScanCell(const Cell& c, uint8_t* out);
base::Status ScanCell(const Cell& c, bool* out);
base::Status ScanCell(const Cell& c, double* out);
base::Status ScanCell(const Cell& c, std::string* out);
base::Status ScanCell(const Cell& c, base::Time* out);
base::Status ScanCell(const Cell& c, std::vector<std::string>* out);
template <class T>
base::Status ScanCell(const Cell& c, std::optional<T>* out) {
  if (std::holds_alternative<std::monostate>(c)) {
    out->reset();
    return base::OkStatus();
  }
  T v{};
  ORVEL_RETURN_IF_ERROR(ScanCell(c, &v));
  *out = std::move(v);
  return base::OkStatus();
}
base::Status ScanError(size_t column, const base::Status& st);
inline base::Status ScanAll(std::span<const Cell>, size_t) { return base::OkStatus(); }
template <class T, class... R>
base::Status ScanAll(std::span<const Cell> row, size_t i, T* first, R*... rest) {
  if (base::Status st = ScanCell(row[i], first); !st.ok()) return ScanError(i, st);
  return ScanAll(row, i + 1, rest...);
}
}  // namespace detail

// Copies a row's cells into the destinations, one per column in order.
// Integer widths are range-checked; NULL goes only into a std::optional.
// Errors: "clickhouse: scan column %d: ...".
template <class... T>
base::Status Scan(std::span<const Cell> row, T*... out) {
  if (sizeof...(T) != row.size()) {
    return base::Error("clickhouse: scan: the destinations do not match the columns");
  }
  return detail::ScanAll(row, 0, out...);
}

// A query's rows, read whole before Query returns.
class Rows {
 public:
  // Moves to the next row; false after the last.
  bool Next() { return ++next_ <= rows_.size(); }
  // The current row's cells (after a Next that gave true).
  std::span<const Cell> Row() const { return rows_[next_ - 1]; }
  template <class... T>
  base::Status Scan(T*... out) const {
    if (next_ == 0 || next_ > rows_.size()) return base::Error("clickhouse: scan without a row");
    return clickhouse::Scan(Row(), out...);
  }
  // Always ok: every failure of reading was Query's.
  base::Status Err() const { return base::OkStatus(); }
  base::Status Close() { return base::OkStatus(); }
  const std::vector<std::string>& ColumnNames() const { return names_; }
  const std::vector<std::string>& ColumnTypes() const { return types_; }

 private:
  friend class Conn;
  std::vector<std::string> names_;
  std::vector<std::string> types_;
  std::vector<std::vector<Cell>> rows_;
  size_t next_ = 0;
};

class Conn;

// One INSERT in progress. Rows are encoded in the columns' order and types
// as the server announced them; Send transmits them as one block.
class Batch {
 public:
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Adds one row, one value per column. Errors: "clickhouse: batch: %d
  // values for %d columns", "clickhouse: column %q: cannot append string"
  // ...; after one, the batch can only be aborted.
  base::Status Append(std::span<const Value> row);
  base::Status Append(std::initializer_list<Value> row) {
    return Append(std::span<const Value>(row.begin(), row.size()));
  }
  size_t Rows() const { return rows_; }
  const std::vector<std::string>& ColumnNames() const { return names_; }
  const std::vector<std::string>& ColumnTypes() const { return types_; }

  // Sends the rows and ends the insert; the server's exception, if any,
  // is the error. Once only; a failed Append makes it an Abort that fails.
  base::Status Send(const base::Context& ctx);
  // Ends the insert without sending any row.
  base::Status Abort(const base::Context& ctx);

 private:
  friend class Conn;
  Batch() = default;
  base::Status Finish(const base::Context& ctx, bool with_rows);

  Conn* conn_ = nullptr;
  // The connection's lock, held from PrepareBatch until Finish: no other
  // query may run on the connection meanwhile.
  std::unique_ptr<base::MutexLock> lock_;
  std::vector<std::string> names_;
  std::vector<std::string> types_;
  std::vector<std::unique_ptr<ColumnEncoder>> columns_;
  size_t rows_ = 0;
  bool failed_ = false;
  bool done_ = false;
};

class Conn {
 public:
  // Dials the address and exchanges Hello. Errors: "clickhouse: dial %s:
  // ...", the server's exception (a wrong password), "context canceled",
  // and, wrapping kErrNotNative with a NotNativeAnswer payload:
  //   clickhouse: 127.0.0.1:8123 sent no native-protocol Hello within 3s
  //   clickhouse: 127.0.0.1:8123 answered "HTTP/1.0 400 Bad Request", not a native-protocol Hello
  //   clickhouse: 127.0.0.1:8123 closed the connection without a native-protocol Hello
  static base::Result<std::unique_ptr<Conn>> Open(const base::Context& ctx, Options options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The server of the last Hello.
  ServerInfo Server() const;

  // Runs a statement and reads its answer to the end. ON CLUSTER status
  // rows with a non-zero status fail with "clickhouse: host %s: code %d: %s".
  base::Status Exec(const base::Context& ctx, std::string_view query,
                    std::span<const Value> args = {}, std::span<const Setting> settings = {});
  base::Result<Rows> Query(const base::Context& ctx, std::string_view query,
                           std::span<const Value> args = {},
                           std::span<const Setting> settings = {});
  // The first row of the result; kErrNoRows when there is none.
  base::Result<std::vector<Cell>> QueryRow(const base::Context& ctx, std::string_view query,
                                           std::span<const Value> args = {},
                                           std::span<const Setting> settings = {});
  // Starts an INSERT ("INSERT INTO t", " VALUES" is added) and takes the
  // server's header block. A column whose type the client cannot encode
  // fails with "clickhouse: column %q: cannot encode %s" and ends the
  // insert before any row is sent.
  base::Result<std::unique_ptr<Batch>> PrepareBatch(const base::Context& ctx,
                                                    std::string_view query,
                                                    std::span<const Setting> settings = {});
  base::Status Close();

 private:
  friend class Batch;
  using Block = clickhouse::Block;
  class SocketSource;
  class CancelGuard;

  explicit Conn(Options options);
  base::Status Connect(const base::Context& ctx) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Status Ready(const base::Context& ctx) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Status Flush(const base::Context& ctx);
  void Disconnect();
  void WriteQuery(std::string_view query, std::span<const Setting> settings);
  void WriteBlock(const std::vector<std::string>& names, const std::vector<std::string>& types,
                  const std::vector<std::unique_ptr<ColumnEncoder>>* columns, size_t rows);
  base::Status ReadBlock(Block& block);
  base::Error ReadException();
  // The error of a peer that answered Hello with first (or with nothing,
  // for the failure cause).
  base::Error NotNative(const base::Error& cause, std::optional<uint8_t> first);
  // Reads packets until EndOfStream, or until the first Data block when
  // stop_at_data; Data blocks go to blocks when it is not null.
  base::Status ReadResponse(const base::Context& ctx, std::vector<Block>* blocks,
                            bool stop_at_data);
  base::Status Run(const base::Context& ctx, std::string_view query, std::span<const Value> args,
                   std::span<const Setting> settings, std::vector<Block>* blocks);
  base::Status Failed(const base::Context& ctx, base::Status st);

  const Options options_;
  mutable base::Mutex mu_;
  int fd_ = -1;
  bool broken_ = true;
  ServerInfo server_;
  uint64_t revision_ = 0;
  std::unique_ptr<SocketSource> source_;
  std::unique_ptr<Reader> reader_;
  Writer out_;
};

}  // namespace orvel::platform::clickhouse
