/*
 * Turns the operator's address text into host, database, table, cluster and credentials, and opens
 * a connection from them. ReadURL parses and checks, ParseURL marks its failures as
 * misconfiguration, and Dial connects, with Open wrapping the result in a Client. When the scheme
 * is wrong or the server does not answer in the native protocol, the error carries a corrected
 * address made by Suggestion.
 */
#include "sink/clickhouse/url.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "base/url.h"

namespace orvel::sink::clickhouse {
namespace {

constexpr char kScheme[] = "clickhouse://";
// Used only in messages; Dial passes the host on as written and adds no port itself.
constexpr char kNativePort[] = "9000";

// Head is for the first character and Tail for the rest, so a name cannot begin with a digit. Both
// accept ASCII only, whatever the locale.
bool Head(char c) { return absl::ascii_isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool Tail(char c) { return Head(c) || absl::ascii_isdigit(static_cast<unsigned char>(c)); }

// host:port as written, split; the port is empty when none is written.
std::pair<std::string_view, std::string_view> SplitPort(std::string_view host) {
  // The last colon counts, because an IPv6 host has colons of its own. "[::1]:9000" splits into
  // "[::1]" and "9000"; in "[::1]" a bracket follows the last colon, so there is no port.
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || host.substr(colon).find(']') != std::string_view::npos) {
    return {host, ""};
  }
  return {host.substr(0, colon), host.substr(colon + 1)};
}

// Goes by the written port alone; an HTTP interface on another port is noticed in Dial from the
// server's answer.
bool HTTPPort(std::string_view port) { return port == "8123" || port == "8443"; }

// What the operator should write instead of u: a clickhouse address on the
// same host, with the native port when native_port (else u's own port),
// the password masked.
std::string Suggestion(const base::URL& u, bool native_port) {
  auto [host, port] = SplitPort(u.host);
  std::string out(kScheme);
  if (!u.user.empty() || u.has_password) {
    absl::StrAppend(&out, u.user, u.has_password ? ":xxxxx" : "", "@");
  }
  absl::StrAppend(&out, base::ToAbsl(host));
  // A written port is replaced here, not kept: db:8123 becomes db:9000. Without native_port,
  // db:9001 stays as it is and a bare db gets no port.
  if (native_port) {
    absl::StrAppend(&out, ":", kNativePort);
  } else if (!port.empty()) {
    absl::StrAppend(&out, ":", base::ToAbsl(port));
  }
  const std::string_view db = std::string_view(u.path).substr(u.path.starts_with('/') ? 1 : 0);
  absl::StrAppend(&out, "/", db.empty() ? "<database>" : base::ToAbsl(db));
  // Keeps the table and cluster parameters, so the suggested address means the same target.
  if (!u.raw_query.empty()) absl::StrAppend(&out, "?", u.raw_query);
  return out;
}

base::Error WrongScheme(const base::URL& u, const std::string& shown) {
  const std::string_view port = SplitPort(u.host).second;
  if (u.scheme == "http" || u.scheme == "https") {
    // Whatever port the HTTP interface has, the native one is another.
    const std::string instead = Suggestion(u, true);
    // A known HTTP port allows a definite statement; with another port or none, the message says
    // only that the address is an HTTP one.
    if (HTTPPort(port)) {
      return base::Error(absl::StrFormat(
          "clickhouse: url %s is ClickHouse's HTTP port; the native protocol listens on %s: "
          "write %s",
          shown, kNativePort, instead));
    }
    return base::Error(absl::StrFormat(
        "clickhouse: url %s names an HTTP address; orvel speaks ClickHouse's native protocol "
        "(port %s by default): write %s",
        shown, kNativePort, instead));
  }
  // Under some other scheme the port may well be right, so it is replaced only when it is one of
  // the HTTP ports.
  return base::Error(absl::StrFormat("clickhouse: url %s has the scheme %s: write %s", shown,
                                     base::Quote(u.scheme), Suggestion(u, HTTPPort(port))));
}

// ParseURL without the sentinel.
base::Result<URL> ReadURL(std::string_view text) {
  const std::string shown = base::Quote(base::RedactURL(text));
  // Without a scheme the text is the rest of a clickhouse address.
  const std::string full = text.find("://") == std::string_view::npos
                               ? absl::StrCat(kScheme, base::ToAbsl(text))
                               : std::string(text);
  base::Result<base::URL> u = base::ParseURL(full);
  if (!u.ok()) {
    // The cause may quote part of the password: take it from the masked text.
    base::Result<base::URL> masked = base::ParseURL(base::RedactURL(full));
    // If the masked text parses, the fault lay in the part that was masked, and a general cause is
    // given. Otherwise the masked text's own error is used.
    const base::Error cause = masked.ok() ? base::Error("invalid userinfo") : masked.error();
    return base::Wrap(cause, absl::StrFormat("clickhouse: parse url %s", shown));
  }
  // Checked before the database, so an HTTP address without a path gets the advice on the scheme
  // first.
  if (u->scheme != "clickhouse") return WrongScheme(*u, shown);
  URL out;
  out.host = u->host;
  // Only one slash is removed: "/metrics" gives "metrics", while "/" and an empty path both end in
  // the error below.
  out.database = u->path.starts_with('/') ? u->path.substr(1) : u->path;
  if (out.database.empty()) {
    return base::Error(absl::StrFormat("clickhouse: url %s has no database", shown));
  }
  const std::string parse_error = absl::StrFormat("clickhouse: parse url %s", shown);
  base::Result<std::string> table = base::QueryValue(u->raw_query, "table");
  if (!table.ok()) return base::Wrap(table.error(), parse_error);
  out.table = std::move(table).value();
  if (out.table.empty()) out.table = "perfdata";
  // The name goes unquoted into the CREATE and INSERT statements, so it has to be a plain
  // identifier.
  if (!ValidTableName(out.table)) {
    return base::Error(
        absl::StrFormat("clickhouse: invalid table name %s", base::Quote(out.table)));
  }
  base::Result<std::string> cluster = base::QueryValue(u->raw_query, "cluster");
  if (!cluster.ok()) return base::Wrap(cluster.error(), parse_error);
  out.cluster = std::move(cluster).value();
  // Empty means a single server and must skip the check, since ValidClusterName refuses an empty
  // name.
  if (!out.cluster.empty() && !ValidClusterName(out.cluster)) {
    return base::Error(
        absl::StrFormat("clickhouse: invalid cluster name %s", base::Quote(out.cluster)));
  }
  out.user = u->user;
  out.password = u->password;
  return out;
}

}  // namespace

bool ValidTableName(std::string_view name) {
  if (name.empty() || !Head(name[0])) return false;
  // "perf_1" passes, "1perf" and "db.perf" do not. For a one-character name the range is empty and
  // all_of is true.
  return std::all_of(name.begin() + 1, name.end(), Tail);
}

bool ValidClusterName(std::string_view name) {
  if (name.empty() || !Head(name[0])) return false;
  // A hyphen is allowed here and not in table names because ON CLUSTER writes the cluster between
  // quotes.
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return Tail(c) || c == '-'; });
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
  base::Result<URL> u = ReadURL(text);
  // A failure keeps its text and its original error; wrapping adds kErrMisconfigured for callers
  // that test for it.
  if (u.ok()) return u;
  // Nothing but the operator's text is at fault.
  return base::Error::Wrapping(u.error().Text(), {u.error(), kErrMisconfigured});
}

base::Result<std::unique_ptr<ch::Conn>> URL::Dial(const base::Context& ctx) const {
  base::Result<std::unique_ptr<ch::Conn>> conn =
      ch::Conn::Open(ctx, {.addr = host, .database = database, .user = user, .password = password});
  if (conn.ok()) return conn;
  // Other failures, such as an unreachable server, do not prove the address wrong, so they are not
  // marked as misconfigured.
  if (!base::Is(conn.error(), ch::kErrNotNative)) {
    return base::Wrap(conn.error(), "clickhouse: open");
  }
  const ch::NotNativeAnswer* answer = base::As<ch::NotNativeAnswer>(conn.error());
  const std::string_view port = SplitPort(host).second;
  std::string advice;
  // The advice is as firm as the evidence: the server answered in HTTP, the port is a usual HTTP
  // one, or neither is known. The answer can be null, so it is tested first.
  if (answer != nullptr && answer->http) {
    advice = "that is ClickHouse's HTTP port";
  } else if (HTTPPort(port)) {
    advice = absl::StrFormat("port %s is ClickHouse's HTTP port by default", port);
  } else {
    advice = "it may be ClickHouse's HTTP port";
  }
  // The password itself is not copied; has_password is enough for Suggestion to write the mask.
  const base::URL as_written{.scheme = "clickhouse",
                             .host = host,
                             .path = "/" + database,
                             .user = user,
                             .has_password = !password.empty()};
  return base::Error::Wrapping(
      absl::StrFormat("clickhouse: open: %s: %s: %s; the native protocol listens on %s by "
                      "default: write %s",
                      base::Quote(Redacted()), conn.error().Text(), advice, kNativePort,
                      Suggestion(as_written, true)),
      {conn.error(), kErrMisconfigured});
}

base::Result<std::unique_ptr<Client>> URL::Open(const base::Context& ctx) const {
  // A failed Dial returns its error unchanged; on success the Client takes over the connection.
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<ch::Conn> conn, Dial(ctx));
  return NewNativeClient(std::move(conn));
}

}  // namespace orvel::sink::clickhouse
