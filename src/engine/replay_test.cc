/*
 * Tests of rebuilding a ReplaySeed from an event log, with or without a stored snapshot, and of
 * working out which hosts are reachable from the same events. LoadSnapshot restores a usable
 * snapshot or reports a refusal and starts at seq 0; Replay then folds the events after that
 * point. Each outcome is checked through the seed, the RecordingObserver and the exact log lines.
 * Small Log classes wrap a memory log to make one operation fail, and the last tests cover the
 * highest epoch and the equality of partial and full replays.
 */
#include "engine/replay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "engine/replay_seed.h"
#include "engine/replay_testing.h"
#include "engine/snapshot_format.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "graph/graph.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace engine = orvel::engine;
namespace graph = orvel::graph;
namespace state = orvel::state;
namespace testutil = orvel::testutil;
using engine::ReplaySeed;
using engine::testing::At;
using engine::testing::Changed;
using engine::testing::Executed;
using engine::testing::Hard;
using engine::testing::RecordingObserver;
using engine::testing::Soft;
using state::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each call builds a new transport, so logs from two calls share no events or snapshots.
std::unique_ptr<eventlog::Log> MemoryLog() {
  return eventlog::NewLog(eventlog::NewMemoryTransport());
}

// Stores the events as JSON under the given directory. The caller must keep the directory alive
// longer than the log. EXPECT is used because a fatal ASSERT cannot return from a function with a
// result.
std::unique_ptr<eventlog::Log> FileLog(const testutil::TempDir& dir) {
  auto transport = eventlog::NewTransport("file://" + dir.Join("events"),
                                          eventlog::NewCodec("json").value(), {}, {});
  EXPECT_TRUE(transport.ok()) << transport.error().Text();
  return eventlog::NewLog(std::move(transport).value());
}

// The clock stands still at the Unix epoch and the zone is UTC, so whole JSON lines can be
// compared as text. The caller shares the sink and reads the lines from it afterwards.
base::log::Logger RecordTo(const std::shared_ptr<base::log::MemorySink>& sink) {
  return base::log::NewLogger(sink, {.format = base::log::Format::kJSON,
                                     .level = base::log::Level::kDebug,
                                     .zone = absl::UTCTimeZone(),
                                     .now = [] { return absl::UnixEpoch(); }});
}

const state::ObjectID kHTTP = state::NewServiceID("web", "http");

// Three events over two objects.
std::vector<eventlog::Payload> ThreeEvents() {
  // Payloads only: the seqs 1 to 3 come from the log or from the caller's Ev. The first two are
  // about the service and the third about the host, so a seed of two events has one object and a
  // full one has two.
  return {Executed(kHTTP, Status::kCritical, "refused", 1),
          Changed(kHTTP, {}, Soft(Status::kCritical), 1),
          Executed(state::NewHostID("web"), Status::kOk, "up", 2)};
}

// Runs LoadSnapshot alone first, to check what it reports, then a complete Replay on the same log,
// which must reach the same end whether or not the snapshot was used.
TEST(LoadSnapshot, UsesASoundSnapshotAndRefusesADamagedOne) {
  // The seed of the first two events, as the snapshotter would store it.
  ReplaySeed two;
  ASSERT_TRUE(two.Fold(engine::testing::Ev(1, ThreeEvents()[0])));
  ASSERT_TRUE(two.Fold(engine::testing::Ev(2, ThreeEvents()[1])));
  // Only the encoded text is kept. The cases pair it with different versions and seqs, so a sound
  // text can still be refused for its number.
  const std::string sound = engine::EncodeSnapshot(two).value().state;

  struct Case {
    std::string name;
    bool empty_log = false;
    // The fields are the schema version, the seq of the last event covered and the encoded state.
    std::optional<eventlog::Snapshot> stored;
    // The reasons the observer is given, in order; empty when there was nothing to refuse.
    std::vector<std::string> refused;
    // The seq the loaded seed stands at: 2 for the sound snapshot, 0 when the replay has to start
    // from the beginning.
    uint64_t restored;
    std::vector<std::string> records;
  };
  // Seq 10 is refused because the log ends at 3. The broken JSON is 18 characters long, which is
  // why the decoder reports the end of input at offset 18.
  const Case cases[] = {
      {"an empty log without a snapshot", true, std::nullopt, {}, 0, {}},
      {"no snapshot", false, std::nullopt, {}, 0, {}},
      {"a sound snapshot",
       false,
       eventlog::Snapshot{1, 2, sound},
       {},
       2,
       {R"({"time":"1970-01-01T00:00:00Z","level":"INFO","msg":"engine: snapshot restored",)"
        R"("seq":2,"objects":1})"}},
      {"version 2",
       false,
       eventlog::Snapshot{2, 2, sound},
       {"version"},
       0,
       {R"({"time":"1970-01-01T00:00:00Z","level":"WARN","msg":"engine: snapshot refused, )"
        R"(replaying from the start","reason":"schema version 2, want 1","seq":2})"}},
      {"a seq beyond the log",
       false,
       eventlog::Snapshot{1, 10, sound},
       {"beyond_log"},
       0,
       {R"({"time":"1970-01-01T00:00:00Z","level":"WARN","msg":"engine: snapshot refused, )"
        R"(replaying from the start","reason":"snapshot seq beyond log last seq 3","seq":10})"}},
      {"bad JSON",
       false,
       eventlog::Snapshot{1, 2, R"({"objects":[{"ID":)"},
       {"decode"},
       0,
       {R"({"time":"1970-01-01T00:00:00Z","level":"WARN","msg":"engine: snapshot refused, )"
        R"(replaying from the start","reason":"engine: decode snapshot: json: member )"
        R"(\"objects.ID\": unexpected end of input at offset 18","seq":2})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Context ctx;
    std::unique_ptr<eventlog::Log> log = MemoryLog();
    if (!c.empty_log) {
      // One append under one stamp; the log numbers the three payloads 1 to 3.
      ORVEL_ASSERT_OK(log->Append(ctx, {1, "engine-1"}, ThreeEvents()));
    }
    if (c.stored) {
      ORVEL_ASSERT_OK(log->SaveSnapshot(ctx, *c.stored));
    }
    auto sink = std::make_shared<base::log::MemorySink>();
    RecordingObserver observer;

    ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed loaded,
                               engine::LoadSnapshot(ctx, *log, RecordTo(sink), observer));
    EXPECT_EQ(loaded.LastSeq(), c.restored);
    EXPECT_EQ(observer.refused(), c.refused);
    // A restore is reported exactly once per load, with 0 when no snapshot was used. This has to
    // be checked before Replay below, which loads again and reports to the same observer.
    EXPECT_THAT(observer.restored(), ElementsAre(c.restored));
    EXPECT_EQ(sink->Lines(), c.records);

    // Whatever was refused, the replay ends where a full one does.
    graph::Reachability reach = graph::NewReachability(nullptr);
    ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed replayed, engine::Replay(ctx, *log, reach, {}, observer));
    ReplaySeed full;
    uint64_t seq = 0;
    for (const eventlog::Payload& p :
         c.empty_log ? std::vector<eventlog::Payload>{} : ThreeEvents()) {
      // Numbers the payloads from 1, as the log does, so the last seqs can be compared too.
      ASSERT_TRUE(full.Fold(engine::testing::Ev(++seq, p)));
    }
    EXPECT_EQ(replayed.LastSeq(), full.LastSeq());
    EXPECT_EQ(replayed.Objects(), full.Objects());
  }
}

// A stream that hands out one event, then fails, and fails to close too.
class BrokenStream final : public eventlog::ReadStream {
 public:
  // exchange returns the old flag, so the first call gives true and the later ones false. A reader
  // then has to ask Err() to tell a failure from the end of the stream.
  bool Next(const base::Context&) override { return !std::exchange(handed_, true); }
  const eventlog::Event& Data() const override { return event_; }
  base::Status Err() const override { return base::Error("disk gone"); }
  base::Status Close() override { return base::Error("close failed"); }

 private:
  bool handed_ = false;
  eventlog::Event event_ = engine::testing::Ev(1, ThreeEvents()[0]);
};

// A memory log whose reads break.
class BrokenReads final : public eventlog::Log {
 public:
  std::unique_ptr<eventlog::ReadStream> Read(const base::Context&,
                                             const eventlog::Position&) override {
    // The position does not matter, as the stream is broken anyway. The log underneath is empty
    // and has no snapshot, so Replay gets past loading and fails only while reading.
    return std::make_unique<BrokenStream>();
  }
  base::Status Append(const base::Context& ctx, const eventlog::Stamp& stamp,
                      std::vector<eventlog::Payload> payloads) override {
    return log_->Append(ctx, stamp, std::move(payloads));
  }
  base::Status Close() override { return log_->Close(); }
  eventlog::Durability Durability() const override { return log_->Durability(); }
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override { return log_->LastSeq(ctx); }
  base::Result<eventlog::Snapshot> LoadSnapshot(const base::Context& ctx) override {
    return log_->LoadSnapshot(ctx);
  }
  base::Status SaveSnapshot(const base::Context& ctx, eventlog::Snapshot snapshot) override {
    return log_->SaveSnapshot(ctx, std::move(snapshot));
  }
  base::Result<std::unique_ptr<eventlog::WriteStream>> Writer(const base::Context& ctx) override {
    return log_->Writer(ctx);
  }

 private:
  // Takes the calls other than Read, so they behave as on an ordinary memory log.
  std::unique_ptr<eventlog::Log> log_ = MemoryLog();
};

// A failure of the log comes back from Replay as an error whose prefix names the step: loading the
// snapshot or reading the events.
TEST(Replay, FailuresOfTheLog) {
  const base::Context ctx;
  graph::Reachability reach = graph::NewReachability(nullptr);
  RecordingObserver observer;

  std::unique_ptr<eventlog::Log> closed = MemoryLog();
  ORVEL_ASSERT_OK(closed->Close());
  base::Result<ReplaySeed> seed = engine::Replay(ctx, *closed, reach, {}, observer);
  ASSERT_FALSE(seed.ok());
  EXPECT_EQ(seed.error().Text(), "engine: load snapshot: eventlog: log closed");
  // Loading failed before a starting point was settled, so no restore may be reported, not even
  // one at 0.
  EXPECT_THAT(observer.restored(), IsEmpty());

  BrokenReads broken;
  seed = engine::Replay(ctx, broken, reach, {}, observer);
  ASSERT_FALSE(seed.ok());
  // The read error and the close error are both kept, joined by a newline, so failing to close
  // does not hide why the read stopped.
  EXPECT_EQ(seed.error().Text(), "engine: replay event log: disk gone\nclose failed");
}

// A memory log of the three events whose stored snapshot cannot be loaded.
class UnloadableSnapshot final : public eventlog::Log {
 public:
  // log_ is built by its default initializer before this body runs, so it can take the events
  // here. EXPECT is used because fatal assertions do not work in constructors.
  explicit UnloadableSnapshot(base::Error err) : err_(std::move(err)) {
    EXPECT_TRUE(log_->Append(base::Context(), {1, "engine-1"}, ThreeEvents()).ok());
  }
  std::unique_ptr<eventlog::ReadStream> Read(const base::Context& ctx,
                                             const eventlog::Position& position) override {
    return log_->Read(ctx, position);
  }
  base::Status Append(const base::Context& ctx, const eventlog::Stamp& stamp,
                      std::vector<eventlog::Payload> payloads) override {
    return log_->Append(ctx, stamp, std::move(payloads));
  }
  base::Status Close() override { return log_->Close(); }
  eventlog::Durability Durability() const override { return log_->Durability(); }
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override { return log_->LastSeq(ctx); }
  // Gives the same error on each call, whatever SaveSnapshot stored in the log underneath.
  base::Result<eventlog::Snapshot> LoadSnapshot(const base::Context&) override { return err_; }
  base::Status SaveSnapshot(const base::Context& ctx, eventlog::Snapshot snapshot) override {
    return log_->SaveSnapshot(ctx, std::move(snapshot));
  }
  base::Result<std::unique_ptr<eventlog::WriteStream>> Writer(const base::Context& ctx) override {
    return log_->Writer(ctx);
  }

 private:
  const base::Error err_;
  std::unique_ptr<eventlog::Log> log_ = MemoryLog();
};

// An error carrying kErrSnapshotCorrupt costs only the snapshot, as the events can still be
// replayed. Other errors say nothing about the snapshot's state and end the replay.
TEST(LoadSnapshot, RefusesASnapshotTheLogFindsDamagedAndFailsOnOtherErrors) {
  const base::Context ctx;
  // The marker sits two layers deep, as a transport would return it, so it must be found through
  // the wrapping and not by comparing the outer error.
  const base::Error damaged =
      base::Wrap(base::Error::Wrapping("piece 3 of 9: missing", {eventlog::kErrSnapshotCorrupt}),
                 "eventlog: nats: decode snapshot");
  UnloadableSnapshot log(damaged);
  auto sink = std::make_shared<base::log::MemorySink>();
  RecordingObserver observer;
  graph::Reachability reach = graph::NewReachability(nullptr);
  ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed seed,
                             engine::Replay(ctx, log, reach, RecordTo(sink), observer));
  EXPECT_EQ(seed.LastSeq(), 3u) << "the whole log is replayed";
  EXPECT_EQ(seed.StateCount(), 2u);
  // The same reason as for a snapshot that was delivered but did not parse.
  EXPECT_EQ(observer.refused(), std::vector<std::string>{"decode"});
  EXPECT_THAT(observer.restored(), ElementsAre(0u));
  // The seq is 0 because no snapshot was handed over that could name one.
  EXPECT_THAT(sink->Lines(),
              ElementsAre(R"({"time":"1970-01-01T00:00:00Z","level":"WARN","msg":"engine: )"
                          R"(snapshot refused, replaying from the start","reason":"eventlog: )"
                          R"(nats: decode snapshot: piece 3 of 9: missing","seq":0})"));

  // Has the same shape as a transport failure but lacks the marker, so Replay must return it
  // instead of starting over.
  UnloadableSnapshot down(base::Error("nats: timeout"));
  base::Result<ReplaySeed> failed = engine::Replay(ctx, down, reach, {}, observer);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "engine: load snapshot: nats: timeout");
}

// web (behind core) fails too: it is unreachable while core has any
// problem, soft or hard, and its services wait whatever core does.
TEST(Reachability, FollowsTheProblemsOfHosts) {
  // Shared by the graphs below; each Reachability keeps its own view of which hosts have problems.
  const auto topology = engine::testing::ScenarioGraph();
  const state::ObjectID core = state::NewHostID("core");
  const state::ObjectID web = state::NewHostID("web");
  struct Case {
    std::string name;
    state::State core_state;
    bool web_reachable;
  };
  // UNKNOWN counts as a problem like CRITICAL, and a soft state is enough; only OK on core leaves
  // web reachable.
  const Case cases[] = {
      {"hard critical", Hard(Status::kCritical), false},
      {"hard unknown", Hard(Status::kUnknown), false},
      {"soft critical", Soft(Status::kCritical), false},
      {"hard ok", Hard(Status::kOk), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps web itself in a problem in each case. The checks on web then show that reachability
    // depends on the host in front of it, not on its own state.
    const eventlog::Event web_down =
        engine::testing::Ev(1, Changed(web, {}, Hard(Status::kCritical), 1));
    const eventlog::Event change = engine::testing::Ev(2, Changed(core, {}, c.core_state, 2));
    graph::Reachability folded = graph::NewReachability(topology);
    engine::FoldReachability(folded, web_down);
    engine::FoldReachability(folded, change);
    EXPECT_EQ(folded.IsReachable(web), c.web_reachable);
    // False even when core is fine, because the service sits behind web and web is down.
    EXPECT_FALSE(folded.IsReachable(state::NewServiceID("web", "http")));

    ReplaySeed seed;
    ASSERT_TRUE(seed.Fold(web_down));
    ASSERT_TRUE(seed.Fold(change));
    graph::Reachability derived = graph::NewReachability(topology);
    // Works from the rows of a finished seed instead of event by event, and must agree with the
    // folded result. A start from a snapshot has rows but not the events behind them.
    engine::DeriveReachability(derived, seed);
    EXPECT_EQ(derived.IsReachable(web), c.web_reachable);
  }

  // Back up: a host whose later change is not a problem is up again.
  graph::Reachability reach = graph::NewReachability(topology);
  // Here core fails and recovers while web stays critical. The last change must take core's
  // problem away again, which opens the path to web.
  engine::FoldReachability(reach,
                           engine::testing::Ev(1, Changed(web, {}, Hard(Status::kCritical), 1)));
  engine::FoldReachability(reach,
                           engine::testing::Ev(2, Changed(core, {}, Hard(Status::kCritical), 2)));
  engine::FoldReachability(reach, engine::testing::Ev(3, Changed(core, {}, Hard(Status::kOk), 3)));
  EXPECT_TRUE(reach.IsReachable(web));
}

// The state text of a snapshot as a build before "max_epoch" wrote it.
std::string WithoutMaxEpoch(std::string state) {
  // Cuts from the comma to just before the closing brace, which works because the member is the
  // last one. For {"a":1,"max_epoch":40} the cut starts at 6 and the size is 22, so 22 - 1 - 6 =
  // 15 characters go and {"a":1} remains.
  const size_t at = state.rfind(R"(,"max_epoch":)");
  EXPECT_NE(at, std::string::npos);
  return state.erase(at, state.size() - 1 - at);
}

// The highest epoch of the whole log survives a snapshot: kept in it, read
// from the events it covers when a snapshot of an older build lacks it, and
// raised by the events after it. Each log has three events, the snapshot
// covering the first two.
TEST(Replay, TheHighestEpochSurvivesASnapshot) {
  struct Case {
    std::string name;
    std::vector<uint64_t> epochs;  // of events 1 to 3
    // The snapshot's "max_epoch": 0 writes none, as an older build did.
    std::optional<uint64_t> stored;
    // The largest epoch expected after the replay, over all objects and not just one.
    uint64_t want;
  };
  // In the last case the snapshot says 40 and event 3 brings 9000, so the later event wins. In the
  // one before, the snapshot says nothing and 7000 has to be read from event 1.
  const Case cases[] = {
      {"no snapshot", {7000, 20, 30}, std::nullopt, 7000},
      // Events 1 and 2 as though compacted to lower epochs: only the
      // snapshot still knows 7000.
      {"kept in the snapshot", {20, 20, 30}, 7000, 7000},
      {"an older snapshot without it", {7000, 20, 30}, 0, 7000},
      {"raised after the snapshot", {20, 20, 9000}, 40, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Context ctx;
    std::unique_ptr<eventlog::Log> log = MemoryLog();
    const std::vector<eventlog::Payload> three = ThreeEvents();
    for (size_t i = 0; i < three.size(); ++i) {
      // Appended one at a time, because the stamp with the epoch applies to a whole append.
      ORVEL_ASSERT_OK(log->Append(ctx, {c.epochs[i], "engine-1"}, {three[i]}));
    }
    if (c.stored) {
      ReplaySeed two;
      // Both events get the stored value as their epoch, so the snapshot's maximum is set
      // independently of the epochs in the log.
      ASSERT_TRUE(two.Fold(engine::testing::Ev(1, three[0], *c.stored)));
      ASSERT_TRUE(two.Fold(engine::testing::Ev(2, three[1], *c.stored)));
      std::string state = engine::EncodeSnapshot(two).value().state;
      if (*c.stored == 0) state = WithoutMaxEpoch(std::move(state));
      ORVEL_ASSERT_OK(log->SaveSnapshot(ctx, {1, 2, state}));
    }
    RecordingObserver observer;
    graph::Reachability reach = graph::NewReachability(nullptr);
    ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed seed, engine::Replay(ctx, *log, reach, {}, observer));
    // Shows that the snapshot really was the starting point, so the maximum was not simply found
    // by a full replay.
    EXPECT_THAT(observer.restored(), ElementsAre(c.stored ? 2u : 0u));
    // In some cases event 2 has epoch 20 after 7000 for the same service. The last seq reaches 3
    // all the same.
    EXPECT_EQ(seed.LastSeq(), 3u);
    EXPECT_EQ(seed.MaxEpoch(), c.want);
    ORVEL_EXPECT_OK(log->Close());
  }
}

// Runs the same comparison over a memory log and a file log, so the result must not depend on how
// events and snapshots are stored.
TEST(Replay, FromSnapshotPlusTheRestEqualsAFullReplay) {
  {
    SCOPED_TRACE("memory");
    std::unique_ptr<eventlog::Log> log = MemoryLog();
    engine::testing::ExpectSnapshotPlusRestEqualsFullReplay(*log);
    ORVEL_EXPECT_OK(log->Close());
  }
  {
    SCOPED_TRACE("file");
    // Declared before the log, so it is destroyed after it and the files outlive their user.
    testutil::TempDir dir;
    std::unique_ptr<eventlog::Log> log = FileLog(dir);
    engine::testing::ExpectSnapshotPlusRestEqualsFullReplay(*log);
    ORVEL_EXPECT_OK(log->Close());
  }
}

}  // namespace
