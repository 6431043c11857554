// The steps of the engine composition, each alone: what each gives, and
// each failure as it ends the start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_join.h"
#include "audit/log.h"
#include "base/context.h"
#include "base/log.h"
#include "clock/clock.h"
#include "cmd/orvel/engine_role.h"
#include "cmd/orvel/orvel_testing.h"
#include "cmd/orvel/wiring.h"
#include "coordination/kv.h"
#include "datasource/registry.h"
#include "engine/assembly.h"
#include "engine/loop.h"
#include "engine/ports.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "exec/pool.h"
#include "graph/graph.h"
#include "internal/lifecycle/supervisor.h"
#include "internal/metrics/audit_metrics.h"
#include "internal/metrics/cmdbus_metrics.h"
#include "internal/metrics/commit_metrics.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/metrics/eventlog_metrics.h"
#include "internal/metrics/exec_metrics.h"
#include "internal/metrics/registry.h"
#include "projection/table.h"
#include "state/objects.h"
#include "state/transition.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace cmd = orvel::cmd;
namespace eventlog = orvel::eventlog;
using ::testing::HasSubstr;
using ::testing::Not;

// Where a memory transport's writes break.
struct Faults {
  bool writer = false;
  bool write = false;
  bool close = false;  // of the write stream
  bool flush = false;
  bool log_close = false;  // of the transport
};

class FaultyWriteStream final : public eventlog::WriteStream {
 public:
  FaultyWriteStream(std::unique_ptr<eventlog::WriteStream> inner, Faults faults)
      : inner_(std::move(inner)), faults_(faults) {}
  base::Result<size_t> Write(const base::Context& ctx, eventlog::Event event) override {
    if (faults_.write) return base::Error("write refused");
    return inner_->Write(ctx, std::move(event));
  }
  base::Status Flush(const base::Context& ctx) override {
    if (faults_.flush) return base::Error("flush refused");
    return inner_->Flush(ctx);
  }
  base::Status Err() const override { return inner_->Err(); }
  base::Status Close() override {
    base::Status st = inner_->Close();
    if (faults_.close) return base::Error("close refused");
    return st;
  }

 private:
  std::unique_ptr<eventlog::WriteStream> inner_;
  Faults faults_;
};

class FaultyTransport final : public eventlog::Transport {
 public:
  explicit FaultyTransport(Faults faults)
      : inner_(eventlog::NewMemoryTransport()), faults_(faults) {}
  base::Status Close() override {
    base::Status st = inner_->Close();
    if (faults_.log_close) return base::Error("sync refused");
    return st;
  }
  eventlog::Durability Durability() const override { return inner_->Durability(); }
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override { return inner_->LastSeq(ctx); }
  base::Result<eventlog::Snapshot> LoadSnapshot(const base::Context& ctx) override {
    return inner_->LoadSnapshot(ctx);
  }
  base::Result<std::unique_ptr<eventlog::ReadStream>> Reader(
      const base::Context& ctx, const eventlog::Position& position) override {
    return inner_->Reader(ctx, position);
  }
  base::Status SaveSnapshot(const base::Context& ctx, eventlog::Snapshot snapshot) override {
    return inner_->SaveSnapshot(ctx, std::move(snapshot));
  }
  base::Result<std::unique_ptr<eventlog::WriteStream>> Writer(const base::Context& ctx) override {
    if (faults_.writer) return base::Error("disk gone");
    ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<eventlog::WriteStream> w, inner_->Writer(ctx));
    return std::unique_ptr<eventlog::WriteStream>(
        std::make_unique<FaultyWriteStream>(std::move(w), faults_));
  }

 private:
  std::unique_ptr<eventlog::Transport> inner_;
  Faults faults_;
};

std::vector<eventlog::Event> Events(eventlog::Log& log) {
  std::vector<eventlog::Event> out;
  std::unique_ptr<eventlog::ReadStream> s = log.Read(base::Context::Background(), {});
  while (s->Next(base::Context::Background())) out.push_back(s->Data());
  EXPECT_TRUE(s->Err().ok()) << s->Err().ToString();
  s->Close().IgnoreError();
  return out;
}

TEST(RecordBootGeneration, AppendsOneStampedEventOrNamesTheFailure) {
  const base::Time at = base::Time::FromUnixSeconds(1'800'000'000);
  struct Case {
    std::string name;
    Faults faults;
    bool closed = false;  // the log closed before the append
    std::string want;     // empty: the event is appended
  };
  const Case cases[] = {
      {"appended", {}, false, ""},
      {"log closed", {}, true, "record boot generation: eventlog: log closed"},
      {"no write stream", {.writer = true}, false, "record boot generation: disk gone"},
      {"write refused", {.write = true}, false, "record boot generation: write refused"},
      {"write and close refused",
       {.write = true, .close = true},
       false,
       "record boot generation: write refused\nclose refused"},
      {"flush refused", {.flush = true}, false, "record boot generation: flush refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<eventlog::Log> log =
        eventlog::NewLog(std::make_unique<FaultyTransport>(c.faults));
    if (c.closed) {
      ORVEL_ASSERT_OK(log->Close());
    }
    base::Status st =
        cmd::RecordBootGeneration(base::Context::Background(), *log, 7, "gen-1", 3, "e1", at);
    if (!c.want.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.want);
      // A refused append leaves nothing behind.
      ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t last, log->LastSeq(base::Context::Background()));
      EXPECT_EQ(last, 0u);
      continue;
    }
    ORVEL_ASSERT_OK(st);
    const std::vector<eventlog::Event> events = Events(*log);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].seq, 1u);
    EXPECT_EQ(events[0].epoch, 3u);
    EXPECT_EQ(events[0].writer, "e1");
    EXPECT_EQ(events[0].at, at);
    const auto* reloaded = std::get_if<eventlog::ConfigReloaded>(events[0].payload.get());
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(*reloaded, eventlog::NewConfigReloaded(7, 0, 0, 0, at, "gen-1"));
    ORVEL_EXPECT_OK(log->Close());
  }
}

TEST(NewCmdbusWiring, NoneInMemoryElseTheQueueOrItsFailure) {
  auto registry = orvel::metrics::NewRegistry();
  auto cmdbus_metrics = orvel::metrics::NewCmdbusMetrics(*registry);
  struct Case {
    std::string coordination;
    std::string want;
  };
  // None of these reaches a server; a reachable one is the integration
  // test's.
  const Case cases[] = {
      {"redis://u:secret@h:6379", R"(cmd/orvel: cmdbus: queue: unsupported scheme "redis")"},
      {"nats://u:secret@h\n",
       R"(cmd/orvel: cmdbus: queue: parse url "nats://u:xxxxx@h\n": invalid control character )"
       R"(in URL)"},
      {"nats://u:secret@h:port",
       R"(cmd/orvel: cmdbus: queue: nats connect "nats://u:xxxxx@h:port": nats: location )"
       R"("nats://u:xxxxx@h:port": port "port" is not a number from 1 to 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coordination);
    base::Result<cmd::CmdbusWiring> w = cmd::NewCmdbusWiring(
        {}, cmdbus_metrics,
        cmd::testing::SettingsOf({"-config", "c.cue", "-coordination", c.coordination}));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Text(), c.want);
    EXPECT_THAT(w.error().Text(), Not(HasSubstr("secret")));
  }

  ORVEL_ASSERT_OK_AND_ASSIGN(
      cmd::CmdbusWiring memory,
      cmd::NewCmdbusWiring({}, cmdbus_metrics, cmd::testing::SettingsOf({"-config", "c.cue"})));
  EXPECT_EQ(memory.bus, nullptr);
  EXPECT_EQ(memory.ingress, nullptr);
  EXPECT_EQ(memory.queue, nullptr);
}

TEST(NewEngineRuntime, TheGlobalLimitIsTheFlagsOrFollowsTheWork) {
  auto registry = orvel::metrics::NewRegistry();
  auto exec_metrics = orvel::metrics::NewExecMetrics(*registry);
  const orvel::engine::Assembly assembly{.objects = std::make_shared<orvel::state::Objects>()};
  struct Case {
    std::vector<std::string> flags;
    bool adaptive;
    int limit;  // 0: sized from the work
  };
  const Case cases[] = {
      {{}, true, 0},
      {{"-global-concurrency", "3"}, false, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-config", "c.cue"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(absl::StrJoin(args, " "));
    ORVEL_ASSERT_OK_AND_ASSIGN(
        cmd::EngineRuntime r,
        cmd::NewEngineRuntime(assembly, std::make_shared<orvel::clock::System>(), {}, *exec_metrics,
                              cmd::testing::SettingsOf(args)));
    ASSERT_NE(r.pool, nullptr);
    ASSERT_NE(r.concurrency, nullptr);
    ASSERT_NE(r.executor, nullptr);
    EXPECT_EQ(r.sizing.adaptive, c.adaptive);
    EXPECT_EQ(r.offered, 0.0);
    if (c.limit != 0) {
      EXPECT_EQ(r.global_limit, c.limit);
      // The pool's results have room for its global limit.
      EXPECT_EQ(r.pool->Results().Cap(), static_cast<size_t>(c.limit));
    } else {
      EXPECT_GE(r.global_limit, 1);
      EXPECT_LE(r.global_limit, r.sizing.ceiling);
    }
    r.executor->Close();
    r.pool->Close();
  }
}

TEST(NewEngineCommitter, SyncWritesAsItIsHandedBatchedOnItsService) {
  auto registry = orvel::metrics::NewRegistry();
  auto commit_metrics = orvel::metrics::NewCommitMetrics(*registry);
  const base::Time at = base::Time::FromUnixSeconds(1'800'000'000);
  struct Case {
    std::string commit;
    bool written_on_submit;
  };
  const Case cases[] = {{"sync", true}, {"batched", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commit);
    std::unique_ptr<eventlog::Log> log = eventlog::NewLog(eventlog::NewMemoryTransport());
    cmd::EngineCommitter made = cmd::NewEngineCommitter(
        *log, *commit_metrics, std::make_shared<orvel::clock::System>(),
        cmd::testing::SettingsOf({"-config", "c.cue", "-commit", c.commit}));
    ASSERT_NE(made.committer, nullptr);
    ASSERT_NE(made.service, nullptr);
    orvel::engine::CommitDecision d{.stamp = {.epoch = 1, .writer = "e1"},
                                    .facts = {std::make_shared<const eventlog::Payload>(
                                        eventlog::NewConfigReloaded(1, 0, 0, 0, at, "gen-1"))}};
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Result<std::vector<orvel::engine::CommitDecision>> got =
        made.committer->Submit(ctx, std::move(d));
    ORVEL_ASSERT_OK(got);
    EXPECT_EQ(got->size(), c.written_on_submit ? 1u : 0u);
    EXPECT_EQ(Events(*log).size(), c.written_on_submit ? 1u : 0u);

    std::thread service([&made, ctx = ctx] { made.service->RunLoop(ctx).IgnoreError(); });
    EXPECT_TRUE(orvel::testutil::Eventually([&] { return Events(*log).size() == 1; }));
    cancel();
    service.join();
    made.committer->Close();
    ORVEL_EXPECT_OK(log->Close());
  }
}

TEST(NewStatusProjection, NoneWithoutAReaderElseItFollowsTheLogAfterTheSeed) {
  const base::Time at = base::Time::FromUnixSeconds(1'800'000'000);
  const orvel::state::ObjectID before = orvel::state::NewHostID("before");
  const orvel::state::ObjectID after = orvel::state::NewHostID("after");
  orvel::state::State critical;
  critical.status = orvel::state::Status::kCritical;
  const orvel::testutil::TempDir dir;
  struct Case {
    std::vector<std::string> flags;
    bool made;
  };
  const Case cases[] = {
      {{"-listen", ""}, false},
      {{"-listen", "127.0.0.1:0"}, true},
      {{"-listen", "", "-snapshot-out", dir.Join("status.json")}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-config", "c.cue"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(absl::StrJoin(args, " "));
    std::unique_ptr<eventlog::Log> log = eventlog::NewLog(eventlog::NewMemoryTransport());
    // The seed has folded event 1 already.
    ORVEL_ASSERT_OK(log->Append(base::Context::Background(), {.epoch = 1, .writer = "e1"},
                                {eventlog::NewStateChanged(before, {}, critical, at)}));
    cmd::Metrics m = cmd::NewMetrics(*log);
    auto eventlog_metrics = orvel::metrics::NewEventlogMetrics(*m.registry);
    std::unique_ptr<cmd::StatusProjection> p;  // outlives the supervisor
    std::unique_ptr<orvel::lifecycle::Supervisor> sup =
        orvel::lifecycle::NewSupervisor(std::make_shared<orvel::clock::System>(), {});
    p = cmd::NewStatusProjection(*sup, m, *log, {}, {}, /*seed_seq=*/1, eventlog_metrics,
                                 cmd::testing::SettingsOf(args));
    if (!c.made) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    ORVEL_ASSERT_OK(log->Append(base::Context::Background(), {.epoch = 1, .writer = "e1"},
                                {eventlog::NewStateChanged(after, {}, critical, at)}));
    EXPECT_TRUE(orvel::testutil::Eventually(
        [&] { return p->table->Get(after).has_value() && p->follower->AppliedSeq() == 2; }));
    EXPECT_FALSE(p->table->Get(before).has_value()) << "the seed's events are not applied again";
    orvel::lifecycle::NoopLogTip tip;
    ORVEL_EXPECT_OK(sup->Stop(tip, absl::Seconds(5)));
    m.lag->UnregisterFollower("ui");
    ORVEL_EXPECT_OK(log->Close());
  }
}

TEST(CloseEngine, OnlyTheEventLogsCloseDecidesTheResult) {
  struct Case {
    std::string name;
    bool run_failed;
    bool log_close_fails;
    std::string want;  // empty: ok
  };
  const Case cases[] = {
      {"clean", false, false, ""},
      {"run failed", true, false, "main: service died: sinks: boom"},
      {"close failed", false, true, "main: close: sync refused"},
      {"both", true, true, "main: run: main: service died: sinks: boom; close: sync refused"},
  };
  const auto clk = std::make_shared<orvel::clock::System>();
  auto registry = orvel::metrics::NewRegistry();
  auto audit_metrics = orvel::metrics::NewAuditMetrics(*registry);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<eventlog::Log> log =
        eventlog::NewLog(std::make_unique<FaultyTransport>(Faults{.log_close = c.log_close_fails}));
    ORVEL_ASSERT_OK_AND_ASSIGN(
        std::unique_ptr<orvel::audit::Log> audit,
        cmd::NewAuditLog(clk, {}, audit_metrics, cmd::testing::SettingsOf({"-config", "c.cue"})));
    std::unique_ptr<orvel::coordination::KV> kv =
        orvel::coordination::NewMemoryKV(absl::Seconds(10), clk);
    std::unique_ptr<orvel::datasource::Registry> datasources =
        orvel::datasource::NewRegistry(nullptr);
    ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<orvel::exec::Pool> pool, orvel::exec::NewPool(1, 1));
    const base::Status run = c.run_failed
                                 ? base::Status(base::Error("main: service died: sinks: boom"))
                                 : base::OkStatus();

    base::Status st = cmd::CloseEngine(run, {},
                                       {.log = log.get(),
                                        .audit = audit.get(),
                                        .coordination = kv.get(),
                                        .datasources = datasources.get(),
                                        .pool = pool.get()});
    if (c.want.empty()) {
      ORVEL_EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.want);
    }
    // Every store is closed whatever failed.
    EXPECT_FALSE(log->Append(base::Context::Background(), {},
                             {eventlog::NewObjectRetired(orvel::state::NewHostID("web"),
                                                         base::Time::FromUnixSeconds(1))})
                     .ok());
  }
}

// A loop that runs until its context ends, then ends with end.
class WaitingLoop final : public orvel::engine::Loop {
 public:
  explicit WaitingLoop(base::Status end) : end_(std::move(end)) {}
  base::Status Run(const base::Context& ctx) override {
    ctx.Wait();
    return end_;
  }
  uint64_t AppliedSeq() const override { return 0; }

 private:
  const base::Status end_;
};

class DyingService final : public orvel::lifecycle::Service {
 public:
  base::Status RunLoop(base::Context) override { return base::Error("boom"); }
};

TEST(RunLoopUntilStopped, TheLoopEndsWithTheContextOrTheFirstDeath) {
  struct Case {
    std::string name;
    bool interrupted;
    bool dies;
    base::Status loop_end;
    std::string want;  // empty: ok
  };
  const Case cases[] = {
      {"interrupted", true, false, base::OkStatus(), ""},
      {"a service died", false, true, base::OkStatus(), "main: service died: sinks: boom"},
      {"the loop failed too", false, true, base::Error("engine: committer closed"),
       "engine: committer closed\nmain: service died: sinks: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (c.interrupted) cancel();
    DyingService dying;  // outlives the supervisor
    std::unique_ptr<orvel::lifecycle::Supervisor> sup =
        orvel::lifecycle::NewSupervisor(std::make_shared<orvel::clock::System>(), {});
    if (c.dies) sup->Add("sinks", dying);
    WaitingLoop loop(c.loop_end);
    base::Status st = cmd::RunLoopUntilStopped(ctx, loop, *sup, {});
    if (c.want.empty()) {
      ORVEL_EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.want);
    }
    orvel::lifecycle::NoopLogTip tip;
    sup->Stop(tip, absl::Seconds(5)).IgnoreError();
    cancel();
  }
}

TEST(ReplayAndSnapshot, TheSeedHoldsTheLogAndTheSnapshotFollowsIt) {
  const base::Time at = base::Time::FromUnixSeconds(1'800'000'000);
  orvel::state::State critical;
  critical.status = orvel::state::Status::kCritical;
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(eventlog::NewMemoryTransport());
  ORVEL_ASSERT_OK(
      log->Append(base::Context::Background(), {.epoch = 4, .writer = "e1"},
                  {eventlog::NewStateChanged(orvel::state::NewHostID("web"), {}, critical, at)}));
  cmd::Metrics m = cmd::NewMetrics(*log);
  auto engine_metrics = orvel::metrics::NewEngineMetrics(*m.registry);
  auto eventlog_metrics = orvel::metrics::NewEventlogMetrics(*m.registry);
  const auto clk = std::make_shared<orvel::clock::System>();
  orvel::graph::Reachability reach =
      orvel::graph::NewReachability(std::make_shared<const orvel::graph::Graph>());
  std::unique_ptr<cmd::EngineReplay> r;  // outlives the supervisor
  std::unique_ptr<orvel::lifecycle::Supervisor> sup = orvel::lifecycle::NewSupervisor(clk, {});

  ORVEL_ASSERT_OK_AND_ASSIGN(
      r, cmd::ReplayAndSnapshot(*sup, m, *log, reach, clk, {}, engine_metrics, eventlog_metrics));
  EXPECT_EQ(r->seed_seq, 1u);
  EXPECT_EQ(r->seed.StateCount(), 1u);
  EXPECT_EQ(r->seed.MaxEpoch(), 4u);

  // What is appended after the seed reaches the snapshot, saved at stop.
  ORVEL_ASSERT_OK(
      log->Append(base::Context::Background(), {.epoch = 4, .writer = "e1"},
                  {eventlog::NewStateChanged(orvel::state::NewHostID("db"), {}, critical, at)}));
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return r->follower->AppliedSeq() == 2; }));
  orvel::lifecycle::NoopLogTip tip;
  ORVEL_EXPECT_OK(sup->Stop(tip, absl::Seconds(5)));
  m.lag->UnregisterFollower("snapshot");
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot saved,
                             log->LoadSnapshot(base::Context::Background()));
  EXPECT_EQ(saved.seq, 2u);
  ORVEL_EXPECT_OK(log->Close());
}

}  // namespace
