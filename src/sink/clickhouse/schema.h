#pragma once
// The tables of the ClickHouse sinks as numbered migrations, each applied
// once and recorded in a ledger table, and the statements that create them.
//
// One schema runs on 18.16 and on current servers. Servers from 20.1 get
// DateTime64(3, 'UTC') time columns and compression codecs; older ones get
// DateTime('UTC') (whole seconds) and no codecs, and there the perfdata
// sort key ends with seq so that two results in one second stay apart.
// Switches are UInt8 on every server.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/clickhouse/clickhouse.h"
#include "sink/clickhouse/client.h"

namespace orvel::sink::clickhouse {

enum class Form {
  kWholeSeconds,  // before 20.1
  kCurrent,       // 20.1 and later
};

// The form a server of this Hello gets.
Form FormOf(const ch::ServerInfo& server);

// How a table in place keeps its times, as the log reports it: a table made
// by an older server keeps its form after the server is upgraded.
struct TableLayout {
  std::string table;
  ch::ServerInfo server;
  std::string ts_type;         // the ts column's type as the server names it
  Form form = Form::kCurrent;  // kWholeSeconds unless ts is a DateTime64

  // "current" or "legacy".
  std::string_view Name() const;
  // Why the table has this form, in words for an operator.
  std::string Reason() const;
};

// The layout of table (which has passed ValidTableName) in the
// connection's database. Errors: "sink: clickhouse: table layout: <cause>",
// "sink: clickhouse: table layout: no table \"t\"".
base::Result<TableLayout> ReadLayout(Client& conn, const base::Context& ctx,
                                     std::string_view table);

// A table and the cluster it lives on (empty for a single server). Both
// names have passed ValidTableName / ValidClusterName.
struct Target {
  std::string table;
  std::string cluster;

  // " ON CLUSTER 'c'", or empty.
  std::string ClusterClause() const;
  // "ReplacingMergeTree(v)", or its replicated form on a cluster.
  std::string ReplacingEngine(std::string_view version_column) const;
};

struct Migration {
  uint32_t version = 0;
  std::string name;
  // The statements for the migrator's target on a server of the form.
  std::function<std::vector<std::string>(const Target&, Form)> statements;
};

// The perfdata sink's list: 1 create_perfdata (the target's table).
const std::vector<Migration>& PerfdataMigrations();
// The event sink's list: 1 create_state_changed, 2 create_downtime,
// 3 create_reachability_changed (fixed tables, the target's cluster).
const std::vector<Migration>& EventMigrations();

// The ledger's CREATE statement for the target.
std::string LedgerStatement(const Target& target);

// Applies the migrations not yet in the ledger "<table>_migrations", in
// list order, recording each after its statements ran. Errors:
//   sink: clickhouse: migrations ledger: <cause>
//   sink: clickhouse: read migrations ledger: <cause>
//   sink: clickhouse: migration 2 create_downtime: <cause>
//   sink: clickhouse: record migration 2: <cause>
// A migration that failed is not recorded and runs again next time.
class Migrator {
 public:
  Migrator(Client& conn, Target target, const std::vector<Migration>& migrations)
      : conn_(conn), target_(std::move(target)), migrations_(migrations) {}
  base::Status Run(const base::Context& ctx);
  base::Result<std::set<uint32_t>> AppliedVersions(const base::Context& ctx);

 private:
  Client& conn_;
  const Target target_;
  const std::vector<Migration>& migrations_;
};

}  // namespace orvel::sink::clickhouse
