#include "sink/clickhouse/url.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "base/strings.h"
#include "base/url.h"

namespace orvel::sink::clickhouse {
namespace {

bool Head(char c) { return absl::ascii_isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool Tail(char c) { return Head(c) || absl::ascii_isdigit(static_cast<unsigned char>(c)); }

// The first value of key in a raw query, decoded as a form value ("+" is a
// space); empty when absent.
base::Result<std::string> QueryValue(std::string_view raw, std::string_view key) {
  for (absl::string_view piece : absl::StrSplit(base::ToAbsl(raw), '&')) {
    const std::string_view pair = base::FromAbsl(piece);
    const size_t eq = pair.find('=');
    std::string k(pair.substr(0, eq));
    std::string v(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(k.begin(), k.end(), '+', ' ');
    std::replace(v.begin(), v.end(), '+', ' ');
    ORVEL_ASSIGN_OR_RETURN(std::string name, base::PathUnescape(k));
    if (name != key) continue;
    return base::PathUnescape(v);
  }
  return std::string();
}

}  // namespace

bool ValidTableName(std::string_view name) {
  if (name.empty() || !Head(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), Tail);
}

bool ValidClusterName(std::string_view name) {
  if (name.empty() || !Head(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return Tail(c) || c == '-'; });
}

std::string RedactURL(std::string_view text) {
  const size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  const size_t start = scheme + 3;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::string_view authority = text.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return absl::StrCat(base::ToAbsl(text.substr(0, start + colon + 1)), "xxxxx",
                      base::ToAbsl(text.substr(start + at)));
}

std::string URL::Redacted() const {
  std::string auth;
  if (!user.empty() || !password.empty()) {
    auth = user;
    if (!password.empty()) auth += ":xxxxx";
    auth += "@";
  }
  return absl::StrCat("clickhouse://", auth, host, "/", database);
}

base::Result<URL> ParseURL(std::string_view text) {
  const std::string shown = base::Quote(RedactURL(text));
  base::Result<base::URL> u = base::ParseURL(text);
  if (!u.ok()) {
    // The cause may quote part of the password: take it from the masked text.
    base::Result<base::URL> masked = base::ParseURL(RedactURL(text));
    const base::Error cause = masked.ok() ? base::Error("invalid userinfo") : masked.error();
    return base::Wrap(cause, absl::StrFormat("clickhouse: parse url %s", shown));
  }
  URL out;
  out.host = u->host;
  out.database = u->path.starts_with('/') ? u->path.substr(1) : u->path;
  if (out.database.empty()) {
    return base::Error(absl::StrFormat("clickhouse: url %s has no database", shown));
  }
  const std::string parse_error = absl::StrFormat("clickhouse: parse url %s", shown);
  base::Result<std::string> table = QueryValue(u->raw_query, "table");
  if (!table.ok()) return base::Wrap(table.error(), parse_error);
  out.table = std::move(table).value();
  if (out.table.empty()) out.table = "perfdata";
  if (!ValidTableName(out.table)) {
    return base::Error(
        absl::StrFormat("clickhouse: invalid table name %s", base::Quote(out.table)));
  }
  base::Result<std::string> cluster = QueryValue(u->raw_query, "cluster");
  if (!cluster.ok()) return base::Wrap(cluster.error(), parse_error);
  out.cluster = std::move(cluster).value();
  if (!out.cluster.empty() && !ValidClusterName(out.cluster)) {
    return base::Error(
        absl::StrFormat("clickhouse: invalid cluster name %s", base::Quote(out.cluster)));
  }
  out.user = u->user;
  out.password = u->password;
  return out;
}

base::Result<std::unique_ptr<Client>> URL::Open() const {
  base::Result<std::unique_ptr<ch::Conn>> conn = ch::Conn::Open(
      base::Context(), {.addr = host, .database = database, .user = user, .password = password});
  if (!conn.ok()) return base::Wrap(conn.error(), "clickhouse: open");
  return NewNativeClient(std::move(conn).value());
}

}  // namespace orvel::sink::clickhouse
