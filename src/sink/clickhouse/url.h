#pragma once
// The clickhouse address form: clickhouse://user:password@host:port/db
// ?table=t&cluster=c. The password never appears in a message: Redacted
// prints it as "xxxxx".

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sink/clickhouse/client.h"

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
  // database. Error: "clickhouse: open: <cause>".
  base::Result<std::unique_ptr<Client>> Open() const;
};

// Parses an address. Errors (texts quoted with the password masked):
//   clickhouse: parse url "<text>": <cause>
//   clickhouse: url "<text>" has no database
//   clickhouse: invalid table name "perf-data"
//   clickhouse: invalid cluster name "1main"
base::Result<URL> ParseURL(std::string_view text);

// text with the password of its user information replaced by "xxxxx".
std::string RedactURL(std::string_view text);

// Whether table names and cluster names are safe to write into statements.
bool ValidTableName(std::string_view name);
bool ValidClusterName(std::string_view name);

}  // namespace orvel::sink::clickhouse
