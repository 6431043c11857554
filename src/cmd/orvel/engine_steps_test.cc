// The steps of the engine composition, each alone: what each gives, and
// each failure as it ends the start.

#include "cmd/orvel/engine_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "audit/log.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "clock/clock.h"
#include "cmd/orvel/engine_role.h"
#include "cmd/orvel/migrate.h"
#include "cmd/orvel/orvel_testing.h"
#include "cmd/orvel/wiring.h"
#include "command/command.h"
#include "config/store.h"
#include "coordination/kv.h"
#include "coordination/membership.h"
#include "datasource/registry.h"
#include "engine/assembly.h"
#include "engine/loop.h"
#include "engine/ownership.h"
#include "engine/ports.h"
#include "engine/runners.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "exec/pool.h"
#include "graph/graph.h"
#include "internal/extcmd/pipe_testing.h"
#include "internal/lifecycle/supervisor.h"
#include "internal/metrics/audit_metrics.h"
#include "internal/metrics/cmdbus_metrics.h"
#include "internal/metrics/commit_metrics.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/metrics/eventlog_metrics.h"
#include "internal/metrics/exec_metrics.h"
#include "internal/metrics/registry.h"
#include "internal/reload/reload.h"
#include "platform/http/recorder.h"
#include "platform/metrics/text.h"
#include "projection/projection.h"
#include "projection/table.h"
#include "re2/re2.h"
#include "state/check_result.h"
#include "state/objects.h"
#include "state/transition.h"
#include "testutil/http_recorder.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace cmd = orvel::cmd;
namespace eventlog = orvel::eventlog;
using ::testing::HasSubstr;
using ::testing::Not;

// Where a memory transport's writes break.
struct Faults {
  // Makes FaultyTransport::Writer fail before the inner transport is asked for a stream. With this
  // set, the write, close and flush faults have no stream to act on.
  bool writer = false;
  bool write = false;
  bool close = false;  // of the write stream
  bool flush = false;
  bool log_close = false;  // of the transport
};

// Forwards to a real write stream and replaces chosen results with fixed errors. Write and Flush
// fail before the inner stream is reached, while Close fails after it, so a refused write or flush
// leaves the inner stream untouched and a refused close still releases it.
class FaultyWriteStream final : public eventlog::WriteStream {
 public:
  FaultyWriteStream(std::unique_ptr<eventlog::WriteStream> inner, Faults faults)
      : inner_(std::move(inner)), faults_(faults) {}
  base::Result<size_t> Write(const base::Context& ctx, eventlog::Event event) override {
    // Returning here means the event stays out of the inner stream, so the tests can expect an
    // empty log after a refused write.
    if (faults_.write) return base::Error("write refused");
    return inner_->Write(ctx, std::move(event));
  }
  base::Status Flush(const base::Context& ctx) override {
    // The inner Flush is skipped on purpose: the event has gone through Write by now, and the
    // "flush refused" case of the boot event test still expects LastSeq to be 0 afterwards.
    if (faults_.flush) return base::Error("flush refused");
    return inner_->Flush(ctx);
  }
  base::Status Err() const override { return inner_->Err(); }
  base::Status Close() override {
    // The inner stream is closed before the fault is looked at, so it is not left open by a
    // simulated failure. When the fault is set, the inner stream's own status is dropped in favour
    // of the fixed text the tests compare.
    base::Status st = inner_->Close();
    if (faults_.close) return base::Error("close refused");
    return st;
  }

 private:
  std::unique_ptr<eventlog::WriteStream> inner_;
  Faults faults_;
};

// A memory transport whose failures are picked per test case. Reads, snapshots, LastSeq and
// Durability pass straight through; writer and log_close act here, and the other three faults
// travel with the stream that Writer hands out.
class FaultyTransport final : public eventlog::Transport {
 public:
  explicit FaultyTransport(Faults faults)
      : inner_(eventlog::NewMemoryTransport()), faults_(faults) {}
  base::Status Close() override {
    // Same order as in the write stream: close for real, then report the fault. In the CloseEngine
    // test this gives a log that is closed although its Close returned "sync refused".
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
    // The stream gets its own copy of the faults, so it does not refer back to the transport. The
    // explicit unique_ptr to the base type lets the result convert into base::Result.
    return std::unique_ptr<eventlog::WriteStream>(
        std::make_unique<FaultyWriteStream>(std::move(w), faults_));
  }

 private:
  std::unique_ptr<eventlog::Transport> inner_;
  Faults faults_;
};

// Collects what the log holds right now, from the default position on. It relies on Next returning
// false at the end of the log instead of waiting for more, which is what lets the tests call it
// repeatedly while polling.
std::vector<eventlog::Event> Events(eventlog::Log& log) {
  std::vector<eventlog::Event> out;
  std::unique_ptr<eventlog::ReadStream> s = log.Read(base::Context::Background(), {});
  while (s->Next(base::Context::Background())) out.push_back(s->Data());
  // Next returns false both at the end and on a failure, and Err tells the two apart. A failed
  // read marks the test as failed but still returns the events gathered so far, since a fatal
  // assertion cannot be used in a function that returns a value.
  EXPECT_TRUE(s->Err().ok()) << s->Err().ToString();
  s->Close().IgnoreError();
  return out;
}

// Each case builds a fresh log over a transport with its own faults and makes one call. The wanted
// text pins the prefix "record boot generation: " and shows that a failed write and a failed close
// are both reported, joined by a newline with the write first.
TEST(RecordBootGeneration, AppendsOneStampedEventOrNamesTheFailure) {
  const base::Time at = base::Time::FromUnixSeconds(1'800'000'000);
  struct Case {
    std::string name;
    Faults faults;
    bool closed = false;  // the log closed before the append
    std::string want;     // empty: the event is appended
  };
  // An empty want doubles as the success marker, so a failing case has to name its text. In "write
  // and close refused" both faults are set, which shows that the stream is closed even after its
  // Write failed.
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
    // The numbers differ so that a mix-up of arguments shows: 7 has to come back inside the
    // payload and 3 as the event's epoch, with "e1" as its writer.
    base::Status st =
        cmd::RecordBootGeneration(base::Context::Background(), *log, 7, "gen-1", 3, "e1", at);
    if (!c.want.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.want);
      // A refused append leaves nothing behind.
      ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t last, log->LastSeq(base::Context::Background()));
      // This also runs for the "log closed" case, so LastSeq has to keep answering after Close.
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
    // get_if gives null when the payload is of another kind, so the check on the next line has to
    // stand before the dereference.
    const auto* reloaded = std::get_if<eventlog::ConfigReloaded>(events[0].payload.get());
    ASSERT_NE(reloaded, nullptr);
    // Compares the whole payload: 7 and "gen-1" are the values passed in above, the three numbers
    // between are 0, and the time is the same one the event itself is stamped with.
    EXPECT_EQ(*reloaded, eventlog::NewConfigReloaded(7, 0, 0, 0, at, "gen-1"));
    ORVEL_EXPECT_OK(log->Close());
  }
}

// The outcome hangs on the -coordination flag: a URL whose queue cannot be opened gives an error,
// and no flag gives a wiring with null members. The bad URLs fail at three different points,
// namely the scheme, the parsing of the URL and the port.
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
    // The exact texts above already show the password as "xxxxx" or leave the URL out. This check
    // stays useful when a wanted text is edited, because a password copied into it would still
    // fail here.
    EXPECT_THAT(w.error().Text(), Not(HasSubstr("secret")));
  }

  // Without the flag the call succeeds with nothing in it. Callers therefore have to test bus,
  // ingress and queue for null and cannot take an ok result to mean that a bus exists.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      cmd::CmdbusWiring memory,
      cmd::NewCmdbusWiring({}, cmdbus_metrics, cmd::testing::SettingsOf({"-config", "c.cue"})));
  EXPECT_EQ(memory.bus, nullptr);
  EXPECT_EQ(memory.ingress, nullptr);
  EXPECT_EQ(memory.queue, nullptr);
}

// Builds the runtime once without and once with -global-concurrency. The flag fixes the limit and
// turns adaptive sizing off; without it the limit is derived and can only be checked against its
// bounds.
TEST(NewEngineRuntime, TheGlobalLimitIsTheFlagsOrFollowsTheWork) {
  auto registry = orvel::metrics::NewRegistry();
  auto exec_metrics = orvel::metrics::NewExecMetrics(*registry);
  // An assembly with no objects offers no work, which is why r.offered is expected to be exactly
  // 0.0 in both cases.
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
    // With the flag at 3 the limit has to be exactly 3, and so has the capacity of the results
    // channel. A limit of 0 in the table stands for the derived case, so 0 cannot be used as a
    // flag value here.
    if (c.limit != 0) {
      EXPECT_EQ(r.global_limit, c.limit);
      // The pool's results have room for its global limit.
      EXPECT_EQ(r.pool->Results().Cap(), static_cast<size_t>(c.limit));
    } else {
      // Even with no work offered the derived limit stays at 1 or more, so the pool can still run
      // something, and it does not pass the ceiling worked out in the sizing.
      EXPECT_GE(r.global_limit, 1);
      EXPECT_LE(r.global_limit, r.sizing.ceiling);
    }
    // No supervisor is involved, so the test itself has to close both the executor and the pool.
    r.executor->Close();
    r.pool->Close();
  }
}

// Submits one decision before the committer's service runs, then starts the service. That order
// separates the modes: what is in the log before the thread starts was written by Submit itself,
// and what appears later was written by the service.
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
    // Submit returns the decisions that are already written. Sync gives back the one just handed
    // in, so 1, and batched gives back none, so 0, because the decision is still waiting for the
    // service.
    EXPECT_EQ(got->size(), c.written_on_submit ? 1u : 0u);
    EXPECT_EQ(Events(*log).size(), c.written_on_submit ? 1u : 0u);

    // The init-capture gives the thread its own copy of the context. From here to the join only
    // non-fatal checks may be used: an early return would destroy a joinable thread, which
    // terminates the process.
    std::thread service([&made, ctx = ctx] { made.service->RunLoop(ctx).IgnoreError(); });
    // For sync this holds at once and shows that the service does not write the decision a second
    // time. For batched it becomes true when the service writes what Submit had queued.
    EXPECT_TRUE(orvel::testutil::Eventually([&] { return Events(*log).size() == 1; }));
    // Cancelling is what ends RunLoop, so it has to come before the join. The committer and the
    // log are closed after the join, when the service can no longer be using them.
    cancel();
    service.join();
    made.committer->Close();
    ORVEL_EXPECT_OK(log->Close());
  }
}

// Puts one event in the log ahead of the projection and one behind it, then looks at which of them
// reach the table. A projection is expected when something reads it, which is either a listen
// address or a snapshot file.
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
  // The last case shows that -snapshot-out alone is enough: the listen address is empty there, and
  // the projection is made all the same.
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
    // The follower starts behind seed_seq. With 1 given here, event 1 is taken as known already
    // and event 2 is the first one to be applied.
    p = cmd::NewStatusProjection(*sup, m, *log, {}, {}, /*seed_seq=*/1, eventlog_metrics,
                                 cmd::testing::SettingsOf(args));
    if (!c.made) {
      EXPECT_EQ(p, nullptr);
      // With no projection made, no follower was registered either, so this case can skip the stop
      // and the unregistering below.
      continue;
    }
    ASSERT_NE(p, nullptr);
    ORVEL_ASSERT_OK(log->Append(base::Context::Background(), {.epoch = 1, .writer = "e1"},
                                {eventlog::NewStateChanged(after, {}, critical, at)}));
    // Both conditions are needed: the table shows that the event was applied, and AppliedSeq shows
    // that the follower has moved its position to 2, so the check for "before" below looks at a
    // table that has caught up.
    EXPECT_TRUE(orvel::testutil::Eventually(
        [&] { return p->table->Get(after).has_value() && p->follower->AppliedSeq() == 2; }));
    EXPECT_FALSE(p->table->Get(before).has_value()) << "the seed's events are not applied again";
    orvel::lifecycle::NoopLogTip tip;
    ORVEL_EXPECT_OK(sup->Stop(tip, absl::Seconds(5)));
    // p is destroyed before m at the end of the scope, so the follower is taken off the lag
    // collector first; otherwise the collector would outlast the follower it reports on.
    m.lag->UnregisterFollower("ui");
    ORVEL_EXPECT_OK(log->Close());
  }
}

// Closes a full set of stores with and without a failed run and a failed log close, and compares
// the text. A run error on its own comes back unchanged; when the close fails too, the two are put
// into one line under "main: ".
TEST(CloseEngine, OnlyTheEventLogsCloseDecidesTheResult) {
  struct Case {
    std::string name;
    bool run_failed;
    bool log_close_fails;
    std::string want;  // empty: ok
  };
  // The "both" text holds "main: " twice because the run error is embedded whole: "main: run: "
  // followed by "main: service died: sinks: boom", then "; close: " and the error of the close.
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
    // The close fault is the only one set, and FaultyTransport closes its inner transport
    // regardless. That is why the append after CloseEngine is expected to fail in every case,
    // including those with a failed close.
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

    // The stores are passed as raw pointers, so CloseEngine closes them but the unique_ptrs above
    // still own them and free them at the end of each round.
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
  // The status given here is what Run returns once its context has ended, which lets a case choose
  // between a loop that stops cleanly and one that fails on its way out.
  explicit WaitingLoop(base::Status end) : end_(std::move(end)) {}
  base::Status Run(const base::Context& ctx) override {
    // Nothing but the end of the context lets Run return. If a caller forgot to cancel it, the
    // test would hang instead of fail.
    ctx.Wait();
    return end_;
  }
  uint64_t AppliedSeq() const override { return 0; }

 private:
  const base::Status end_;
};

// A service whose loop returns an error at once, which the supervisor treats as a death. The
// "boom" is found again in the wanted texts, behind the name the service was added under.
class DyingService final : public orvel::lifecycle::Service {
 public:
  base::Status RunLoop(base::Context) override { return base::Error("boom"); }
};

// Checks both ways a waiting loop can be ended: by the caller's context, or by the supervisor
// noticing a dead service. A plain interrupt is a success; a death is an error, and an error of
// the loop itself is put in front of it on a line of its own.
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
    // The context has already ended when the loop starts, so WaitingLoop returns straight away and
    // no second thread is needed to interrupt it.
    if (c.interrupted) cancel();
    DyingService dying;  // outlives the supervisor
    std::unique_ptr<orvel::lifecycle::Supervisor> sup =
        orvel::lifecycle::NewSupervisor(std::make_shared<orvel::clock::System>(), {});
    if (c.dies) sup->Add("sinks", dying);
    WaitingLoop loop(c.loop_end);
    // In the cases with a death nobody cancels ctx before this call, so the call has to end the
    // loop's context itself when the service dies. It could not return otherwise.
    base::Status st = cmd::RunLoopUntilStopped(ctx, loop, *sup, {});
    if (c.want.empty()) {
      ORVEL_EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.want);
    }
    orvel::lifecycle::NoopLogTip tip;
    // One case leaves a dead service behind, and how Stop reports that is not part of this test,
    // so its status is dropped.
    sup->Stop(tip, absl::Seconds(5)).IgnoreError();
    cancel();
  }
}

// Starts with one event in the log, replays it into the seed, appends a second one and stops. The
// seed must hold exactly the first event, and the snapshot saved at the stop must cover both.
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
  // The graph is empty, so reachability has no dependencies to weigh and the state of "web" enters
  // the seed on the strength of its own event.
  orvel::graph::Reachability reach =
      orvel::graph::NewReachability(std::make_shared<const orvel::graph::Graph>());
  std::unique_ptr<cmd::EngineReplay> r;  // outlives the supervisor
  std::unique_ptr<orvel::lifecycle::Supervisor> sup = orvel::lifecycle::NewSupervisor(clk, {});

  ORVEL_ASSERT_OK_AND_ASSIGN(
      r, cmd::ReplayAndSnapshot(*sup, m, *log, reach, clk, {}, engine_metrics, eventlog_metrics));
  EXPECT_EQ(r->seed_seq, 1u);
  EXPECT_EQ(r->seed.StateCount(), 1u);
  // The highest epoch seen is that of the only event, 4. A new member has to take an epoch above
  // this one, as the membership test below shows with its own number.
  EXPECT_EQ(r->seed.MaxEpoch(), 4u);

  // What is appended after the seed reaches the snapshot, saved at stop.
  ORVEL_ASSERT_OK(
      log->Append(base::Context::Background(), {.epoch = 4, .writer = "e1"},
                  {eventlog::NewStateChanged(orvel::state::NewHostID("db"), {}, critical, at)}));
  // Waiting for sequence 2 before the stop makes sure that the second event has reached the
  // snapshot's follower, so the check on the saved snapshot does not depend on timing.
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return r->follower->AppliedSeq() == 2; }));
  orvel::lifecycle::NoopLogTip tip;
  ORVEL_EXPECT_OK(sup->Stop(tip, absl::Seconds(5)));
  m.lag->UnregisterFollower("snapshot");
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot saved,
                             log->LoadSnapshot(base::Context::Background()));
  // The snapshot's number is that of the last event folded in. A value of 1 would mean that it was
  // taken from the seed alone.
  EXPECT_EQ(saved.seq, 2u);
  ORVEL_EXPECT_OK(log->Close());
}

// The steps that join the other wirings, each over a supervisor of its own
// whose records give what ran and in which order it stopped.
class Composition {
 public:
  // The supervisor is built from clk and records_, which works because members are initialised in
  // the order of their declaration and both stand before sup_. Moving sup_ up would use them
  // before they exist.
  Composition()
      : sup_(orvel::lifecycle::NewSupervisor(
            clk, base::log::NewLogger(records_, {.format = base::log::Format::kJSON}))) {}

  // Stops what the steps started; the services in the order they stopped.
  std::vector<std::string> Stop() {
    cmd::LogTip tip(*log);
    EXPECT_TRUE(sup_->Stop(tip, absl::Seconds(10)).ok());
    // The whole list is unregistered whatever the test started, so names without a follower are
    // passed as well. This has to follow the stop, when the followers no longer run, and come
    // before what the steps built is destroyed.
    for (const char* name : {"engine", "ui", "notifier", "eventhandler", "livestatus",
                             "livestatus-log", "snapshot", "eventdump"}) {
      m.lag->UnregisterFollower(name);
    }
    std::vector<std::string> out;
    const std::string text = records_->Text();
    re2::StringPiece input(text);
    std::string name;
    // FindAndConsume moves input past each match, so the loop visits the stop records in the order
    // they were logged and ends at the first failed search. input is only a view, so text has to
    // stay alive and unchanged meanwhile.
    while (
        RE2::FindAndConsume(&input, R"re("msg":"stopping service","service":"([^"]+)")re", &name)) {
      out.push_back(name);
    }
    return out;
  }
  orvel::lifecycle::Supervisor& sup() { return *sup_; }
  std::string Records() const { return records_->Text(); }
  // Writes to the same sink as the supervisor, so what a step logs shows up in Records() beside
  // the service records and can be printed when a check fails.
  base::log::Logger Logger() const {
    return base::log::NewLogger(records_, {.format = base::log::Format::kJSON});
  }
  // Keeps what a step built until the supervisor has ended, also when a
  // test ends early.
  template <class T>
  T& Keep(std::unique_ptr<T> p) {
    // Turning the pointer into a shared_ptr<T> first keeps the right deleter when it is stored as
    // shared_ptr<void>. This is how objects of unrelated types can share one list and still be
    // destroyed properly.
    std::shared_ptr<T> shared(std::move(p));
    kept_.push_back(shared);
    return *shared;
  }

  // The order of these members matters: m is made from *log and obs from m's registry, so each has
  // to stand behind what it is built from. On destruction the order is reversed, and the log
  // outlives the metrics that refer to it.
  const std::shared_ptr<const orvel::clock::Clock> clk = std::make_shared<orvel::clock::System>();
  const std::shared_ptr<eventlog::Log> log = eventlog::NewLog(eventlog::NewMemoryTransport());
  const cmd::Metrics m = cmd::NewMetrics(*log);
  const std::shared_ptr<const cmd::RoleMetrics> obs = cmd::NewRoleMetrics(*m.registry);

 private:
  const std::shared_ptr<base::log::MemorySink> records_ = std::make_shared<base::log::MemorySink>();
  // Stands before sup_ so that it is destroyed after it: the supervisor ends its services first,
  // and only then do the objects those services use go away. References returned by Keep are valid
  // until that point.
  std::vector<std::shared_ptr<void>> kept_;
  const std::unique_ptr<orvel::lifecycle::Supervisor> sup_;
};

constexpr char kOneHost[] = R"(hosts: web: {address: "127.0.0.1", check: {type: "legacy", )"
                            R"(path: "/bin/true"}})";

// The configuration of text at path, loaded as the engine loads it.
std::shared_ptr<const orvel::config::Config> LoadAt(const std::string& path,
                                                    const std::string& text) {
  EXPECT_TRUE(base::WriteFileAtomic(path, text).ok());
  base::Result<std::shared_ptr<const orvel::config::Config>> c =
      cmd::LoadConfig(path, "full", base::log::Logger());
  EXPECT_TRUE(c.ok()) << c.error().Text();
  // A failed load gives null besides a failed check, because this helper cannot end the test
  // itself. Callers therefore assert that the result is not null before they use it.
  return c.ok() ? *c : nullptr;
}

// Sets the author alone, which serves as a mark: after a command has passed through channels and
// merges, the author tells which source it came from.
orvel::command::Command CommentBy(std::string author) {
  orvel::command::AddComment c;
  c.author = std::move(author);
  return c;
}

// Folds a failed receive and an unexpected kind of command into plain strings, so that one
// EXPECT_EQ covers all of it and a failure prints what arrived instead.
std::string CommentAuthor(const base::Result<orvel::command::Request>& r) {
  if (!r.ok()) return "(none)";
  const auto* c = std::get_if<orvel::command::AddComment>(&r->command);
  return c ? c->author : "(another command)";
}

// Bounds a receive so that a value that fails to arrive shows up as an error result and not as a
// hanging test. The cancel afterwards releases the timeout as soon as the receive is over.
template <class T>
base::Result<T> RecvWithin(const base::Chan<T>& ch, absl::Duration within = absl::Seconds(20)) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
  base::Result<T> got = ch.Recv(ctx);
  cancel();
  return got;
}

// Runs the same API command with and without a command file, then feeds the pipe one line of each
// kind. With a pipe, both sources have to come out of in->loop, while check results take the
// separate passive channel.
TEST(NewCommandInputs, ThePipeJoinsTheAPIOnTheLoopsChannel) {
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "no pipe");
    orvel::testutil::TempDir dir;
    Composition c;
    std::vector<std::string> args = {"-config", "c.cue"};
    if (pipe) args.insert(args.end(), {"-command-file", dir.Join("orvel.cmd")});
    const orvel::appconfig::Config cfg = cmd::testing::SettingsOf(args);
    ORVEL_ASSERT_OK_AND_ASSIGN(
        std::unique_ptr<orvel::audit::Log> audit,
        cmd::NewAuditLog(c.clk, {}, c.obs->audit, cmd::testing::SettingsOf({"-config", "c"})));
    std::unique_ptr<cmd::CommandInputs> in = cmd::NewCommandInputs(c.sup(), c.clk, {}, *audit, cfg);

    // An API command reaches the loop, through the merge with a pipe.
    std::thread api([&] {
      // The send runs on a thread of its own so that the test does not depend on the channel
      // having room. Its own timeout makes sure that the join below returns even if nobody
      // receives.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(20));
      in->api.Send(ctx, CommentBy("api")).IgnoreError();
      cancel();
    });
    EXPECT_EQ(CommentAuthor(RecvWithin(in->loop)), "api");
    api.join();
    if (pipe) {
      // The pipe's results go straight to the loop's passive input, its
      // commands through the merge.
      orvel::extcmd::testing::WriteToPipe(dir.Join("orvel.cmd"),
                                          "[1800000000] PROCESS_HOST_CHECK_RESULT;web;1;down\n"
                                          "[1800000000] ADD_HOST_COMMENT;web;1;pipe;seen\n");
      base::Result<std::vector<orvel::state::CheckResult>> passive = RecvWithin(in->passive);
      ASSERT_TRUE(passive.ok());
      ASSERT_EQ(passive->size(), 1u);
      EXPECT_EQ(passive->front().object_id, orvel::state::NewHostID("web"));
      EXPECT_EQ(passive->front().output, "down");
      EXPECT_EQ(CommentAuthor(RecvWithin(in->loop)), "pipe");
    }
    // The merge and the ingest exist only to serve the pipe, so without one no service may have
    // been registered. With one, the merge stops before the ingest that feeds it.
    const std::vector<std::string> stopped =
        pipe ? std::vector<std::string>{"command-merge", "passive-ingest"}
             : std::vector<std::string>{};
    EXPECT_EQ(c.Stop(), stopped);
    ORVEL_EXPECT_OK(audit->Close());
  }
}

// Joins as "e1" over in-memory coordination, lets a second member join through the same store and
// waits for the watch to report both. A second composition then tries a scheme that is refused and
// must end up with no services.
TEST(StartMembership, JoinsThenRunsTheWatchAndTheHeartbeat) {
  Composition c;
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<cmd::MembershipWiring> w,
      cmd::StartMembership(c.sup(), c.clk, c.obs->coordination, {},
                           cmd::testing::SettingsOf({"-config", "c", "-engine-id", "e1"}),
                           /*above_epoch=*/7));
  // The boot event's stamp: above every epoch the log holds, as this engine.
  EXPECT_GT(w->ownership->Epoch(), 7u);
  EXPECT_EQ(w->ownership->Writer(), "e1");
  // The watch runs: the loop hears of a second engine that joins.
  std::unique_ptr<orvel::coordination::Membership> second =
      orvel::coordination::NewMembership(w->kv, std::string(orvel::coordination::kEngineMembership),
                                         "e2", absl::Seconds(10), c.clk, {}, nullptr);
  ORVEL_ASSERT_OK(second->Join(base::Context::Background()));
  // Each try takes one update and throws it away if it is not the wanted view, so an earlier view
  // with "e1" alone does no harm. A receive that times out after a second counts as a failed try
  // and is repeated.
  EXPECT_TRUE(orvel::testutil::Eventually([&] {
    base::Result<orvel::coordination::MembersView> view =
        RecvWithin(w->forwarder->Updates(), absl::Seconds(1));
    return view.ok() && view->IDs() == std::vector<std::string>{"e1", "e2"};
  }));
  // The heartbeat stops before the watch. The stop comes before the store is closed, since both
  // services work on it.
  EXPECT_EQ(c.Stop(), (std::vector<std::string>{"membership", "membership-watch"}));
  ORVEL_EXPECT_OK(w->kv->Close());

  // A fresh composition, because records add up in the sink: over the first one, the empty list
  // expected below would still contain the services stopped above.
  Composition refused;
  base::Result<std::unique_ptr<cmd::MembershipWiring>> bad = cmd::StartMembership(
      refused.sup(), refused.clk, nullptr, {},
      cmd::testing::SettingsOf({"-config", "c", "-coordination", "http://127.0.0.1:4222"}), 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), HasSubstr(R"(coordination: unsupported scheme "http")"));
  EXPECT_THAT(refused.Stop(), ::testing::IsEmpty());
}

// Makes two calls over one supervisor, one without a coordination URL and one with a refused
// scheme. The single check of the stop records at the end covers both: neither may have added a
// service.
TEST(StartCommandBus, NothingInMemoryAndAFailureRegistersNothing) {
  Composition c;
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<cmd::EngineBus> memory,
      cmd::StartCommandBus(c.sup(), {}, c.obs->cmdbus, cmd::testing::SettingsOf({"-config", "c"})));
  EXPECT_EQ(memory->wiring.bus, nullptr);
  EXPECT_THAT(memory->loop_options, ::testing::IsEmpty());

  base::Result<std::unique_ptr<cmd::EngineBus>> bad = cmd::StartCommandBus(
      c.sup(), {}, c.obs->cmdbus,
      cmd::testing::SettingsOf({"-config", "c", "-coordination", "redis://u:secret@h:6379"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), R"(cmd/orvel: cmdbus: queue: unsupported scheme "redis")");
  EXPECT_THAT(c.Stop(), ::testing::IsEmpty());
}

// The host's value alone, without a name, so that the reload test can put "hosts: " and a
// different name in front of it for each round.
constexpr char kCheckedHost[] = R"({address: "127.0.0.1", check: {type: "legacy", )"
                                R"(path: "/bin/true"}})";

// web/http notifies contact "hook"; with handlers, a service event handler.
std::string FollowedConfig(bool policies, bool handlers) {
  // Leaves the braces of http and web open. The next statement closes both with "}}", after adding
  // the notification field to http when policies are asked for; the further sections then start at
  // the top level.
  std::string out = R"(hosts: web: {address: "127.0.0.1", check: {type: "legacy", )"
                    R"(path: "/bin/true"}, services: http: {check: {type: "legacy", )"
                    R"(path: "/bin/true"})";
  out += policies ? R"(, notification: "page"}})" : "}}";
  out += "\n";
  if (policies) {
    out += R"(contacts: hook: {type: "webhook", url: "http://127.0.0.1:9/hook"})"
           "\n"
           R"(notifications: page: levels: [{contacts: ["hook"]}])"
           "\n";
  }
  if (handlers) {
    out += R"(commands: mark: {line: "/bin/true"})"
           "\n"
           R"(handlers: mark: {type: "command", command: "mark"})"
           "\n"
           R"(event_handlers: service: "mark")"
           "\n";
  }
  return out;
}

// Starts the followers from a written configuration and checks three things per case: which parts
// were made, what the engine's tail delivers first, and the order in which the services stop. The
// last case has to fail before it registers anything.
TEST(StartLoopFollowers, RunsTheTailThenWhatActsOnTheLoopsDecisions) {
  const base::Time at = base::Time::FromUnixSeconds(1'800'000'000);
  orvel::state::State critical;
  critical.status = orvel::state::Status::kCritical;
  struct Case {
    std::string name;
    bool policies, handlers;
    std::vector<std::string> flags;
    std::vector<std::string> stopped;  // empty: the start fails
    bool embedded = false;
  };
  // The lists read in stopping order. What acts on decisions, such as the notifier, stops before
  // engine-tail, and the follower that feeds it stops after. External delivery leaves the tail
  // alone, even though the configuration has policies.
  const Case cases[] = {
      {"nothing to act on", false, false, {}, {"engine-tail"}},
      {"notifications delivered here",
       true,
       false,
       {},
       {"notifier-grouper", "notifier", "engine-tail", "notifier-follower"},
       true},
      {"notifications delivered elsewhere",
       true,
       false,
       {"-notify-delivery", "external"},
       {"engine-tail"}},
      {"event handlers", false, true, {}, {"eventhandler", "engine-tail", "eventhandler-follower"}},
      {"a template the routes refuse", true, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvel::testutil::TempDir dir;
    Composition comp;
    std::shared_ptr<const orvel::config::Config> conf =
        LoadAt(dir.Join("c.cue"), FollowedConfig(c.policies, c.handlers));
    ASSERT_NE(conf, nullptr);
    if (c.stopped.empty()) {
      // The bad template is put into a copy of the loaded configuration, since the loaded one is
      // const and shared. Setting it after the load also means that StartLoopFollowers is the one
      // that has to refuse it.
      auto bad = std::make_shared<orvel::config::Config>(*conf);
      bad->contacts["hook"] =
          orvel::config::TelegramSpec{.chat_id = "-1001", .template_text = "{{.Foo}}"};
      conf = bad;
    }
    std::vector<std::string> args = {"-config", dir.Join("c.cue")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const orvel::appconfig::Config cfg = cmd::testing::SettingsOf(args);
    // The seed has folded event 1.
    ORVEL_ASSERT_OK(comp.log->Append(
        base::Context::Background(), {.epoch = 1, .writer = "e1"},
        {eventlog::NewStateChanged(orvel::state::NewHostID("before"), {}, critical, at)}));
    const orvel::engine::ReplaySeed seed = orvel::engine::NewReplaySeed();
    base::Result<std::unique_ptr<cmd::LoopFollowers>> made = cmd::StartLoopFollowers(
        comp.sup(), comp.m,
        {.config = conf,
         .clk = comp.clk,
         .log = comp.log.get(),
         .metrics = comp.obs,
         .settings = &cfg,
         .seed = &seed,
         .seed_seq = 1,
         .ownership =
             std::make_shared<cmd::EngineOwnership>(orvel::engine::NewMembershipOwnership("e1"))});
    if (c.stopped.empty()) {
      ASSERT_FALSE(made.ok());
      EXPECT_THAT(made.error().Text(), HasSubstr(R"(deliver: contact "hook": template: )"));
      EXPECT_THAT(comp.Stop(), ::testing::IsEmpty());
      continue;
    }
    ORVEL_ASSERT_OK(made);
    std::unique_ptr<cmd::LoopFollowers> f = std::move(made).value();
    // With external delivery the two differ: notifications is set because there are policies, but
    // Embedded() is null because nothing is delivered in this process. Code that needs a local
    // notifier has to ask Embedded().
    EXPECT_EQ(f->notifications != nullptr, c.policies);
    EXPECT_EQ(f->Embedded() != nullptr, c.embedded);
    // The loop hears of what others append after the seed, not again of
    // what the seed holds.
    ORVEL_ASSERT_OK(comp.log->Append(
        base::Context::Background(), {.epoch = 1, .writer = "e2"},
        {eventlog::NewStateChanged(orvel::state::NewHostID("after"), {}, critical, at)}));
    // The log holds two events by now. A tail that began at the start of the log would deliver
    // number 1 first, so receiving 2 as the first event shows that it began behind seed_seq.
    base::Result<eventlog::Event> heard = RecvWithin(f->tail->Events());
    ASSERT_TRUE(heard.ok());
    EXPECT_EQ(heard->seq, 2u);
    EXPECT_EQ(comp.Stop(), c.stopped);
  }
}

// Rewrites the configuration file and sends a hang-up twice, then checks that the new host has
// reached the loop and, by that time, the stores of the stages before it. Two rounds show that
// each stage goes on forwarding after its first reload.
TEST(NewReloadChain, EveryStageTakesEachReloadBeforeTheLoop) {
  struct Case {
    std::string name;
    bool livestatus;
    bool consumers;  // an embedded notifier and event handlers
    std::vector<std::string> stopped;
  };
  // The newest service stops first, so these lists show the path of a reload backwards:
  // config-reload reads the file, the API's tee comes next, then the optional stages, and the
  // sinks' tee is the last before the loop.
  const Case cases[] = {
      {"api and sinks", false, false, {"sink-config-tee", "api-config-tee", "config-reload"}},
      {"with livestatus",
       true,
       false,
       {"sink-config-tee", "livestatus-server", "livestatus-tee", "api-config-tee", "config-reload",
        "livestatus-log", "livestatus-projection"}},
      {"with the consumers' stages",
       false,
       true,
       {"sink-config-tee", "eventhandler-config-tee", "notifier-config-tee", "api-config-tee",
        "config-reload"}},
  };
  auto registry = orvel::metrics::NewRegistry();
  auto exec_metrics = orvel::metrics::NewExecMetrics(*registry);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvel::testutil::TempDir dir;
    Composition comp;
    const std::string path = dir.Join("c.cue");
    std::shared_ptr<const orvel::config::Config> conf =
        LoadAt(path, FollowedConfig(c.consumers, c.consumers));
    ASSERT_NE(conf, nullptr);
    std::vector<std::string> args = {"-config", path, "-listen", ""};
    if (c.livestatus) args.insert(args.end(), {"-livestatus-socket", dir.Join("ls.sock")});
    // What the services use is kept until the supervisor has ended.
    const orvel::appconfig::Config& cfg =
        comp.Keep(std::make_unique<orvel::appconfig::Config>(cmd::testing::SettingsOf(args)));
    ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<orvel::audit::Log> audit_made,
                               cmd::NewAuditLog(comp.clk, {}, comp.obs->audit, cfg));
    orvel::audit::Log& audit = comp.Keep(std::move(audit_made));
    const orvel::engine::Assembly none{.objects = std::make_shared<orvel::state::Objects>()};
    ORVEL_ASSERT_OK_AND_ASSIGN(cmd::EngineRuntime runtime,
                               cmd::NewEngineRuntime(none, comp.clk, {}, *exec_metrics, cfg));
    const orvel::engine::ReplaySeed& seed =
        comp.Keep(std::make_unique<orvel::engine::ReplaySeed>(orvel::engine::NewReplaySeed()));
    // Stays null without consumers. The chain is then given a null notifier and null handlers, and
    // is expected to leave their stages out.
    cmd::LoopFollowers* followers = nullptr;
    if (c.consumers) {
      ORVEL_ASSERT_OK_AND_ASSIGN(
          std::unique_ptr<cmd::LoopFollowers> made,
          cmd::StartLoopFollowers(comp.sup(), comp.m,
                                  {.config = conf,
                                   .clk = comp.clk,
                                   .log = comp.log.get(),
                                   .metrics = comp.obs,
                                   .settings = &cfg,
                                   .seed = &seed,
                                   .ownership = std::make_shared<cmd::EngineOwnership>(
                                       orvel::engine::NewMembershipOwnership("e1"))}));
      followers = &comp.Keep(std::move(made));
    }
    // Room for one lets TrySend succeed without a receiver waiting at that moment; the hang-up
    // stays there until the reload service takes it.
    const base::Chan<orvel::reload::HangUp> hangups(1);
    cmd::ReloadChain* chain = &comp.Keep(cmd::NewReloadChain(
        comp.sup(), comp.m,
        {.settings = &cfg,
         .config = conf,
         .hangups = hangups,
         .factory = orvel::engine::NewLocalRunnerFactory(comp.clk, nullptr, nullptr),
         .concurrency = runtime.concurrency,
         .log = comp.log,
         .clk = comp.clk,
         .logger = comp.Logger(),
         .metrics = comp.obs,
         .seed = &seed,
         .audit = &audit,
         .notifier = followers ? followers->Embedded() : nullptr,
         .handlers = followers ? followers->handlers.consumer.get() : nullptr}));
    EXPECT_EQ(chain->livestatus != nullptr, c.livestatus);
    // The sink manager takes each reload on the service the composition
    // registers last.
    comp.sup().Add("sinks", *chain->sinks->sinks);

    // Two reloads in a row: each reaches the loop, and every stage before
    // it has taken it by then.
    for (const std::string host : {"db", "mail"}) {
      SCOPED_TRACE(host);
      // Each round replaces the file, so the second holds "web" and "mail" but no longer "db".
      // Repeating "hosts:" on a line of its own is fine in CUE, which unifies the two fields into
      // one.
      ASSERT_TRUE(base::WriteFileAtomic(path, absl::StrCat(FollowedConfig(c.consumers, c.consumers),
                                                           "hosts: ", host, R"(: )", kCheckedHost))
                      .ok());
      // In the second round there is room again, because the first hang-up must have been taken
      // for its reload to come out of the chain.
      ASSERT_TRUE(hangups.TrySend({}));
      // Receiving here is what makes the checks below free of races: a reload comes out at the end
      // of the chain, so the stages ahead of it have already handled it and their stores can be
      // read at once without polling.
      base::Result<orvel::engine::Reload> reloaded = RecvWithin(chain->loop);
      ASSERT_TRUE(reloaded.ok()) << comp.Records();
      const auto has = [&](const orvel::config::Config& cfg) {
        return std::any_of(cfg.hosts.begin(), cfg.hosts.end(),
                           [&](const orvel::state::Host& h) { return h.name == host; });
      };
      EXPECT_TRUE(has(*reloaded->config));
      EXPECT_TRUE(has(*chain->store->Current()));
      if (chain->livestatus) {
        EXPECT_TRUE(has(*chain->livestatus->store->Current()));
      }
    }
    // The chain's own stages, apart from the consumers' services.
    std::vector<std::string> stopped;
    // Keeps only the names the case lists, since the consumers and the sinks have services of
    // their own in the records. The comparison thus proves presence and order of the listed
    // stages, but an additional stage would not show up.
    for (const std::string& name : comp.Stop()) {
      if (std::find(c.stopped.begin(), c.stopped.end(), name) != c.stopped.end()) {
        stopped.push_back(name);
      }
    }
    EXPECT_EQ(stopped, c.stopped);
    runtime.executor->Close();
    runtime.pool->Close();
    ORVEL_EXPECT_OK(audit.Close());
  }
}

// Wires the real steps together in the order of their dependencies, runs the loop on a thread and
// sends one command through the API channel. The comment it adds must be in the log with the
// writer and epoch of the membership.
TEST(NewEngineLoop, AnswersTheInputsCommandsAndCommitsAsTheMember) {
  orvel::testutil::TempDir dir;
  Composition comp;
  const std::shared_ptr<const orvel::config::Config> conf = LoadAt(dir.Join("c.cue"), kOneHost);
  ASSERT_NE(conf, nullptr);
  // Sync commits make the loop write its decision itself. The test reads the log right after the
  // reply without waiting, so it depends on this setting.
  const orvel::appconfig::Config cfg = cmd::testing::SettingsOf(
      {"-config", dir.Join("c.cue"), "-listen", "", "-commit", "sync", "-engine-id", "e1"});
  auto registry = orvel::metrics::NewRegistry();
  auto exec_metrics = orvel::metrics::NewExecMetrics(*registry);
  std::shared_ptr<orvel::engine::RunnerFactory> factory =
      orvel::engine::NewLocalRunnerFactory(comp.clk, nullptr, nullptr);
  ORVEL_ASSERT_OK_AND_ASSIGN(orvel::engine::Assembly assembly,
                             orvel::engine::NewAssembly(*factory, *conf));
  ORVEL_ASSERT_OK_AND_ASSIGN(cmd::EngineRuntime runtime,
                             cmd::NewEngineRuntime(assembly, comp.clk, {}, *exec_metrics, cfg));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<orvel::audit::Log> audit,
                             cmd::NewAuditLog(comp.clk, {}, comp.obs->audit, cfg));
  std::unique_ptr<cmd::CommandInputs> in =
      cmd::NewCommandInputs(comp.sup(), comp.clk, {}, *audit, cfg);
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<cmd::MembershipWiring> membership,
      cmd::StartMembership(comp.sup(), comp.clk, comp.obs->coordination, {}, cfg, 0));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<cmd::EngineBus> bus,
                             cmd::StartCommandBus(comp.sup(), {}, comp.obs->cmdbus, cfg));
  const orvel::engine::ReplaySeed seed = orvel::engine::NewReplaySeed();
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<cmd::LoopFollowers> followers,
      cmd::StartLoopFollowers(
          comp.sup(), comp.m,
          {.config = conf,
           .clk = comp.clk,
           .log = comp.log.get(),
           .metrics = comp.obs,
           .settings = &cfg,
           .seed = &seed,
           .ownership = std::make_shared<cmd::EngineOwnership>(membership->ownership)}));
  // Made after the other steps, so its service is the newest one on the supervisor. The check on
  // the first stopped service at the end depends on this position.
  cmd::EngineCommitter commit =
      cmd::NewEngineCommitter(*comp.log, *comp.obs->commit, comp.clk, cfg);
  std::unique_ptr<cmd::EngineLoop> loop = cmd::NewEngineLoop(
      comp.sup(), comp.m, commit,
      {.clk = comp.clk,
       .config = conf,
       .assembly = &assembly,
       .executor = runtime.executor,
       .reach =
           std::make_shared<orvel::graph::Reachability>(orvel::graph::NewReachability(conf->graph)),
       .seed = orvel::engine::NewReplaySeed(),
       .generation = "gen-1",
       .observer = comp.obs->engine,
       .membership = membership.get(),
       .inputs = in.get(),
       .bus = bus.get(),
       .followers = followers.get()});

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Room for one lets the thread leave the loop's result behind without waiting for a receiver, so
  // it can be joined before the result is read.
  base::Chan<base::Status> ran(1);
  // Until the join below only non-fatal checks may be used, since returning early would destroy a
  // running thread and terminate the process.
  std::thread run([&, ctx = ctx] { ran.TrySend(loop->loop->Run(ctx)); });
  // A command on the API's channel is answered by the loop, and what it
  // decided is in the log, stamped as this member.
  auto [req, reply] = orvel::command::NewRequest(orvel::command::AddComment{
      "c1", orvel::command::NewObjectTarget(orvel::state::NewHostID("web")), "ann", "seen"});
  // One deadline of 20 seconds covers both the send and the wait for the reply, so a loop that
  // does not answer fails the test instead of blocking it.
  auto [wait, stop_waiting] = base::WithTimeout(base::Context::Background(), absl::Seconds(20));
  ORVEL_EXPECT_OK(in->api.Send(wait, std::move(req)));
  ORVEL_EXPECT_OK(reply->Wait(wait));
  stop_waiting();
  bool commented = false;
  for (const eventlog::Event& e : Events(*comp.log)) {
    // Other kinds of events may be in the log too, so they are skipped, and the flag makes sure
    // that at least one comment was actually found and compared.
    if (!std::holds_alternative<eventlog::CommentAdded>(*e.payload)) continue;
    commented = true;
    EXPECT_EQ(e.writer, "e1");
    EXPECT_EQ(e.epoch, membership->ownership->Epoch());
  }
  EXPECT_TRUE(commented);
  cancel();
  run.join();
  // The thread has been joined, so its result must be in the channel and TryRecv can be
  // dereferenced. A loop ended by its context is expected to return ok.
  ORVEL_EXPECT_OK(*ran.TryRecv());
  // The committer's service is the newest of the steps', so the first to
  // stop.
  const std::vector<std::string> stopped = comp.Stop();
  // Has to be fatal: calling front() on an empty vector is undefined behaviour.
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.front(), "commit");
  // The services have stopped by now, so nothing is using the committer, the pool or the store
  // when they are closed one after the other.
  commit.committer->Close();
  runtime.executor->Close();
  runtime.pool->Close();
  ORVEL_EXPECT_OK(membership->kv->Close());
  ORVEL_EXPECT_OK(audit->Close());
}

// A storage that changed under the log.
class ChangedStorage final : public eventlog::StorageWatch {
 public:
  // Fails on every call, and the text is looked for again in the body of the health answer.
  base::Status CheckStorage() override { return base::Error("eventlog: the folder is gone"); }
};

// Hands requests straight to the root handler, so routing is tested without a socket even where
// the engine does not listen. Whether the query route exists depends on the projection, and health
// depends on the storage watch, each on its own.
TEST(ServeEngine, RoutesTheAPIOnlyOverAProjectionAndAnswersHealth) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool status;
    bool storage_changed;
    int api_code;  // of a query; 0: the start fails
    int health_code;
    bool served;
  };
  // Without a projection the query is answered with 405. With changed storage the query still gets
  // 200 while health turns to 503, so a storage problem does not take the API down. Only a listen
  // address produces a server.
  const Case cases[] = {
      {"no projection", {"-listen", ""}, false, false, 405, 200, false},
      {"projection, listening", {"-listen", "127.0.0.1:0"}, true, false, 200, 200, true},
      {"storage changed", {"-listen", ""}, true, true, 200, 503, false},
      {"identity document missing",
       {"-listen", "", "-auth-config", "/nonexistent/auth.cue", "-session-secret",
        "0123456789abcdef0123456789abcdef"},
       true,
       false,
       0,
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Composition comp;
    std::vector<std::string> args = {"-config", "c.cue"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const orvel::appconfig::Config cfg = cmd::testing::SettingsOf(args);
    ChangedStorage changed;
    std::shared_ptr<orvel::projection::Projection> status;
    // The projection's table is empty, which is enough here: a query over no objects still has to
    // be answered with 200.
    if (c.status) status = orvel::projection::NewProjection(orvel::projection::NewTable());
    base::Result<std::unique_ptr<cmd::EngineHTTP>> made = cmd::ServeEngine(
        comp.sup(), comp.m,
        {.settings = &cfg,
         .status = status,
         .store = std::shared_ptr<orvel::config::Store>(
             orvel::config::NewStore(std::make_shared<const orvel::config::Config>())),
         .clk = comp.clk,
         .storage = c.storage_changed ? &changed : nullptr});
    // The failed start must name the flag in its error and leave the supervisor without services,
    // so there is neither a handler nor a data source registry to check or close.
    if (c.api_code == 0) {
      ASSERT_FALSE(made.ok());
      EXPECT_THAT(made.error().Text(), ::testing::StartsWith("main: -auth-config: "));
      EXPECT_THAT(comp.Stop(), ::testing::IsEmpty());
      continue;
    }
    ORVEL_ASSERT_OK(made);
    const std::unique_ptr<cmd::EngineHTTP> h = std::move(made).value();
    EXPECT_EQ(h->server != nullptr, c.served);
    orvel::platform::http::Header json;
    json.Set("Content-Type", "application/json");
    ORVEL_ASSERT_OK_AND_ASSIGN(
        orvel::platform::http::Request query,
        orvel::platform::http::NewRequest({.method = "POST",
                                           .target = "/orvel.v1.QueryService/QueryStatus",
                                           .header = std::move(json),
                                           .body = "{}",
                                           .peer = {.ip = "127.0.0.1", .port = 1}}));
    orvel::platform::http::ResponseRecorder answered;
    h->root->Serve(query, answered);
    EXPECT_EQ(answered.Code(), c.api_code) << answered.Body();
    ORVEL_ASSERT_OK_AND_ASSIGN(orvel::platform::http::Request health,
                               orvel::platform::http::NewRequest({.target = "/healthz"}));
    orvel::platform::http::ResponseRecorder healthy;
    h->root->Serve(health, healthy);
    EXPECT_EQ(healthy.Code(), c.health_code);
    if (c.storage_changed) {
      EXPECT_THAT(std::string(healthy.Body()), HasSubstr("eventlog: the folder is gone"));
    }
    EXPECT_EQ(comp.Stop(),
              c.served ? std::vector<std::string>{"ui-server"} : std::vector<std::string>{});
    // The registry belongs to what ServeEngine returned and is not closed by stopping the
    // services, so the test closes it here.
    ORVEL_EXPECT_OK(h->datasources->Close());
  }
}

TEST(StartStorageUpkeep, WatchAndCompactionOnlyForTheEmbeddedStore) {
  orvel::testutil::TempDir dir;
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> stopped;
  };
  const Case cases[] = {
      {{}, {}},
      {{"-eventlog", "file://" + dir.Join("events")}, {"compaction", "store-watch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrJoin(c.flags, " "));
    std::vector<std::string> args = {"-config", "c.cue"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const orvel::appconfig::Config cfg = cmd::testing::SettingsOf(args);
    ORVEL_ASSERT_OK_AND_ASSIGN(cmd::EventLog opened, cmd::OpenEventLog({}, cfg));
    {
      Composition comp;
      // upkeep is declared after comp and so is destroyed before it. The explicit Stop on the next
      // line therefore has to stay inside this block, or the supervisor's services could outlive
      // what they work on.
      std::unique_ptr<cmd::StorageUpkeep> upkeep =
          cmd::StartStorageUpkeep(comp.sup(), opened, comp.clk, {}, cfg);
      EXPECT_EQ(comp.Stop(), c.stopped);
    }
    // Closed outside the block, once the upkeep services and their supervisor are gone, so none of
    // them can reach a closed store.
    ORVEL_EXPECT_OK(opened.log->Close());
  }
}

// Appends three events and stops at once, without waiting for the projection. All three hosts can
// be in the file for certain only if StopEngine drains the followers before it writes, which is
// the order under test.
TEST(StopEngine, WritesTheSnapshotOnceTheFollowersHaveDrained) {
  const base::Time at = base::Time::FromUnixSeconds(1'800'000'000);
  orvel::state::State critical;
  critical.status = orvel::state::Status::kCritical;
  orvel::testutil::TempDir dir;
  const std::string out = dir.Join("status.json");
  const orvel::appconfig::Config cfg =
      cmd::testing::SettingsOf({"-config", "c.cue", "-listen", "", "-snapshot-out", out});
  std::unique_ptr<cmd::StatusProjection> p;  // outlives the supervisor
  Composition comp;
  p = cmd::NewStatusProjection(comp.sup(), comp.m, *comp.log, {}, {}, 0, comp.obs->eventlog, cfg);
  ASSERT_NE(p, nullptr);
  // Appended just before the stop: the drain lets the projection apply it,
  // and only then is the snapshot written.
  for (const char* host : {"a", "b", "c"}) {
    ORVEL_ASSERT_OK(comp.log->Append(
        base::Context::Background(), {.epoch = 1, .writer = "e1"},
        {eventlog::NewStateChanged(orvel::state::NewHostID(host), {}, critical, at)}));
  }
  // Renders the registry as it would be scraped. A failed gather becomes an empty text, so finding
  // the gauge before the stop also proves that gathering works and gives its absence afterwards a
  // meaning.
  const auto lag = [&] {
    std::string text;
    orvel::platform::metrics::WriteText(
        comp.m.registry->Gather().value_or(std::vector<orvel::platform::metrics::MetricFamily>{}),
        text);
    return text;
  };
  constexpr char kUILag[] = R"(orvel_eventlog_consumer_lag{follower="ui"})";
  EXPECT_THAT(lag(), HasSubstr(kUILag));
  // Takes over the whole end of the run: it stops the supervisor, writes the file named by
  // -snapshot-out and unregisters the followers, which is why this test does not call Stop on the
  // composition.
  cmd::StopEngine(comp.sup(), *comp.log, comp.m, p.get(), base::OkStatus(), {}, cfg);
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string written, base::ReadFile(out));
  // The names are searched with their quotes, since a bare letter such as a would be found in
  // almost any text.
  for (const char* host : {R"("a")", R"("b")", R"("c")"}) EXPECT_THAT(written, HasSubstr(host));
  // The followers are off the lag collector: it reads none of them again.
  EXPECT_THAT(lag(), Not(HasSubstr(kUILag)));
}

}  // namespace
