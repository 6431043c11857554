#pragma once
// The ClickHouse outputs: Sink inserts perfdata rows into one table, Events
// inserts state changes, downtime actions and reachability changes into
// three fixed tables. Each owns its connection until Close, keeps no
// cursor (LastSeq is the highest seq stored) and is called by one
// forwarder at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "eventlog/event.h"
#include "sink/clickhouse/client.h"
#include "sink/clickhouse/schema.h"
#include "sink/sink.h"

namespace orvel::sink::clickhouse {

class Sink final : public sink::Sink {
 public:
  // table and cluster have passed ValidTableName / ValidClusterName.
  Sink(std::unique_ptr<Client> conn, std::string table, std::string cluster)
      : conn_(std::move(conn)), table_(std::move(table)), cluster_(std::move(cluster)) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Creates the table and its ledger "<table>_migrations" where missing.
  base::Status EnsureSchema(const base::Context& ctx);
  // How the table keeps its times (after EnsureSchema).
  base::Result<TableLayout> Layout(const base::Context& ctx);
  // One INSERT of all rows. Errors: "sink: clickhouse: prepare batch: ...",
  // "... append row: ..." (nothing of the batch is sent), "... send batch: ...".
  base::Status Write(const base::Context& ctx, std::span<const Row> rows) override;
  // max(seq) of the table; 0 when it is empty.
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override;
  base::Status Close() override;

 private:
  std::unique_ptr<Client> conn_;
  const std::string table_;
  const std::string cluster_;
};

class Events final : public sink::EventSink {
 public:
  Events(std::unique_ptr<Client> conn, std::string cluster)
      : conn_(std::move(conn)), cluster_(std::move(cluster)) {}
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Creates state_changed, downtime and reachability_changed and the
  // ledger state_changed_migrations where missing. Error: "sink:
  // clickhouse events: ensure schema: ...".
  base::Status EnsureSchema(const base::Context& ctx);
  // How state_changed keeps its times; the three tables share one form.
  base::Result<TableLayout> Layout(const base::Context& ctx);
  // Inserts the batch's rows into state_changed, downtime and
  // reachability_changed in that order, skipping a table with no rows;
  // the first failure ends the call ("sink: clickhouse events: prepare
  // batch: ...", "... append row: ...", "... send batch: ...").
  base::Status WriteEvents(const base::Context& ctx,
                           std::span<const eventlog::Event> events) override;
  // The highest seq of the three tables; 0 when all are empty.
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override;
  base::Status Close() override;

 private:
  std::unique_ptr<Client> conn_;
  const std::string cluster_;
};

}  // namespace orvel::sink::clickhouse
