#pragma once
// The clickhouse address form: clickhouse://user:password@host:port/db
// ?table=t&cluster=c, or the same without "clickhouse://". It names the
// server's native protocol (port 9000 by default), never its HTTP
// interface. The password never appears in a message: Redacted prints it
// as "xxxxx".

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "sink/clickhouse/client.h"
#include "sink/sink.h"

namespace orvel::sink::clickhouse {

struct URL {
  std::string host;  // with its port, as written
  std::string database;
  std::string table;  // "perfdata" when the address names none
  std::string cluster;
  std::string user;
  std::string password;

  // "clickhouse://u:xxxxx@host:9000/db" (no password part without one).
  std::string Redacted() const;
  // Dials the host (port 9000 when none is written) and logs in to the
  // database, for as long as ctx allows. Error: "clickhouse: open:
  // <cause>"; a peer that does not speak the native protocol (wrapping
  // ch::kErrNotNative and sink::kErrMisconfigured) gets the address and
  // what to write instead:
  //   clickhouse: open: "clickhouse://h:8123/db": clickhouse: h:8123 answered
  //   "HTTP/1.0 400 Bad Request", not a native-protocol Hello: that is
  //   ClickHouse's HTTP port; the native protocol listens on 9000 by
  //   default: write clickhouse://h:9000/db
  base::Result<std::unique_ptr<Client>> Open(const base::Context& ctx = base::Context()) const;
  // As Open, giving the connection itself.
  base::Result<std::unique_ptr<ch::Conn>> Dial(const base::Context& ctx) const;
};

// Parses an address. Every error wraps sink::kErrMisconfigured; the texts
// quote the address with the password masked:
//   clickhouse: url "http://h:8123/db" is ClickHouse's HTTP port; the native
//     protocol listens on 9000: write clickhouse://h:9000/db
//   clickhouse: url "tcp://h/db" has the scheme "tcp": write clickhouse://h/db
//   clickhouse: parse url "<text>": <cause>
//   clickhouse: url "<text>" has no database
//   clickhouse: invalid table name "perf-data"
//   clickhouse: invalid cluster name "1main"
base::Result<URL> ParseURL(std::string_view text);

// Whether table names and cluster names are safe to write into statements.
bool ValidTableName(std::string_view name);
bool ValidClusterName(std::string_view name);

}  // namespace orvel::sink::clickhouse
