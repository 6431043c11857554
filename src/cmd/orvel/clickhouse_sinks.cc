#include "cmd/orvel/clickhouse_sinks.h"

#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "base/url.h"
#include "sink/clickhouse/url.h"

namespace orvel::cmd {
namespace {

namespace chs = sink::clickhouse;

// Whether host (with or without its port) is this machine's loopback.
bool Loopback(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    name = name.substr(1, name.find(']') - 1);
  } else if (const size_t colon = name.rfind(':');
             colon != std::string_view::npos && name.find(':') == colon) {
    name = name.substr(0, colon);
  }
  return name == "localhost" || name == "::1" || absl::StartsWith(base::ToAbsl(name), "127.");
}

}  // namespace

base::Result<std::unique_ptr<chs::Client>> NewClickHouseConn(const base::Context& ctx,
                                                             const config::ClickHouseSinkSpec& spec,
                                                             const base::log::Logger& logger) {
  base::Result<chs::URL> url = chs::ParseURL(spec.url);
  if (!url.ok()) {
    return base::Wrap(url.error(),
                      absl::StrFormat("parse url %s", base::Quote(base::RedactURL(spec.url))));
  }
  if (!url->password.empty() && !Loopback(url->host)) {
    logger.Warn("clickhouse password travels unencrypted: the native protocol has no TLS here",
                {{"url", url->Redacted()}});
  }
  base::Result<std::unique_ptr<chs::Client>> conn = url->Open(ctx);
  if (!conn.ok()) return base::Wrap(conn.error(), "open");
  return conn;
}

base::Result<std::unique_ptr<chs::Sink>> NewClickHouseSink(const base::Context& ctx,
                                                           const config::ClickHouseSinkSpec& spec,
                                                           const base::log::Logger& logger) {
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<chs::Client> conn, NewClickHouseConn(ctx, spec, logger));
  return std::make_unique<chs::Sink>(std::move(conn), spec.table, spec.cluster);
}

base::Result<std::unique_ptr<chs::Events>> NewClickHouseEventsSink(
    const base::Context& ctx, const config::ClickHouseSinkSpec& spec,
    const base::log::Logger& logger) {
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<chs::Client> conn, NewClickHouseConn(ctx, spec, logger));
  return std::make_unique<chs::Events>(std::move(conn), spec.cluster);
}

base::Status EnsureSinkSchemas(const base::Context& ctx, std::span<const std::string> names,
                               const std::map<std::string, SchemaEnsurer*>& sinks,
                               const base::log::Logger& logger) {
  std::vector<base::Status> failed;
  for (const std::string& name : names) {
    auto it = sinks.find(name);
    if (it == sinks.end()) continue;
    if (base::Status st = it->second->EnsureSchema(ctx); !st.ok()) {
      failed.push_back(base::Wrap(st, absl::StrFormat("sink %s", base::Quote(name))));
      continue;
    }
    logger.Info("schema applied", {{"sink", name}});
    LogTableLayout(ctx, *it->second, name, logger);
  }
  return base::Join(failed);
}

void LogTableLayout(const base::Context& ctx, SchemaEnsurer& schema, const std::string& sink,
                    const base::log::Logger& logger) {
  base::Result<chs::TableLayout> layout = schema.Layout(ctx);
  if (!layout.ok()) {
    logger.Warn("clickhouse table layout unknown", {{"sink", sink}, {"error", layout.error()}});
    return;
  }
  const bool current = layout->form == chs::Form::kCurrent;
  const std::string version = layout->server.Version();
  const std::string reason = layout->Reason();
  logger.Log(current ? base::log::Level::kInfo : base::log::Level::kWarn,
             current ? "clickhouse table layout"
                     : "clickhouse legacy table layout: times in whole seconds",
             {{"sink", sink},
              {"table", layout->table},
              {"layout", layout->Name()},
              {"server_version", version},
              {"reason", reason}});
}

}  // namespace orvel::cmd
