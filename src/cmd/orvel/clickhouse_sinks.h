#pragma once
// The executable's wiring of the ClickHouse sinks: connections from a sink's
// settings, the two sink kinds, and applying their schemas.

#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "config/output.h"
#include "sink/clickhouse/clickhouse.h"
#include "sink/clickhouse/client.h"

namespace orvel::cmd {

// A sink whose tables can be created before it takes its first batch.
class SchemaEnsurer {
 public:
  virtual ~SchemaEnsurer() = default;
  virtual base::Status EnsureSchema(const base::Context& ctx) = 0;
  // How the tables keep their times, once they exist.
  virtual base::Result<sink::clickhouse::TableLayout> Layout(const base::Context& ctx) = 0;
};

// Opens the connection the sink's url names, for as long as ctx allows.
// Errors quote the address with its password masked: "parse url %q:
// <cause>", "open: <cause>". A password sent to a host other than loopback
// logs one warning that it travels unencrypted.
base::Result<std::unique_ptr<sink::clickhouse::Client>> NewClickHouseConn(
    const base::Context& ctx, const config::ClickHouseSinkSpec& spec,
    const base::log::Logger& logger);

// The perfdata sink on the sink's table and cluster, and the events sink on
// its cluster, each owning a new connection.
base::Result<std::unique_ptr<sink::clickhouse::Sink>> NewClickHouseSink(
    const base::Context& ctx, const config::ClickHouseSinkSpec& spec,
    const base::log::Logger& logger);
base::Result<std::unique_ptr<sink::clickhouse::Events>> NewClickHouseEventsSink(
    const base::Context& ctx, const config::ClickHouseSinkSpec& spec,
    const base::log::Logger& logger);

// Adapts either sink to SchemaEnsurer; the sink must outlive it.
template <class S>
class SchemaOf final : public SchemaEnsurer {
 public:
  explicit SchemaOf(S& s) : s_(s) {}
  base::Status EnsureSchema(const base::Context& ctx) override { return s_.EnsureSchema(ctx); }
  base::Result<sink::clickhouse::TableLayout> Layout(const base::Context& ctx) override {
    return s_.Layout(ctx);
  }

 private:
  S& s_;
};

// Tells which layout the sink's tables have and why: "clickhouse table
// layout" at info level for the current one, "clickhouse legacy table
// layout: times in whole seconds" at warn level for the legacy one (fields
// sink, table, layout, server_version, reason). A layout that cannot be
// read is logged at warn level and changes nothing else.
void LogTableLayout(const base::Context& ctx, SchemaEnsurer& schema, const std::string& sink,
                    const base::log::Logger& logger);

// Applies the schema of each named sink that has an entry in sinks, in the
// order of names, logging "schema applied" (field "sink") and the table
// layout (LogTableLayout) for each success. Failures are collected as
// `sink "a": <cause>` and joined; the others still run.
base::Status EnsureSinkSchemas(const base::Context& ctx, std::span<const std::string> names,
                               const std::map<std::string, SchemaEnsurer*>& sinks,
                               const base::log::Logger& logger);

}  // namespace orvel::cmd
