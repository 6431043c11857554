#pragma once
// For the engine's replay tests: event builders, a recording snapshot
// observer, and one scenario that checks, on any log, that a replay from a
// snapshot plus the rest gives the seed of a full replay.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "engine/replay.h"
#include "engine/replay_seed.h"
#include "engine/snapshot_format.h"
#include "engine/snapshotter.h"
#include "eventlog/event.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "graph/graph.h"
#include "state/check_result.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "state/objects.h"
#include "state/transition.h"
#include "testutil/testutil.h"

namespace orvel::engine::testing {

// 2026-03-01T12:00:00+02:00 plus n minutes, in the +02:00 zone.
inline base::Time At(int minutes) {
  return base::Time(absl::FromUnixSeconds(1772359200) + absl::Minutes(minutes),
                    absl::FixedTimeZone(2 * 3600));
}

inline state::State Soft(state::Status s, int attempt = 1, int minute = 0) {
  return {s, state::StateType::kSoft, attempt, At(minute), 0, false};
}
inline state::State Hard(state::Status s, int attempt = 1, int minute = 0) {
  return {s, state::StateType::kHard, attempt, At(minute), 0, false};
}

inline eventlog::Payload Executed(const state::ObjectID& id, state::Status s, std::string output,
                                  int minute) {
  return eventlog::NewCheckExecuted(
      state::NewCheckResult(id, s, std::move(output), "t=1", At(minute), absl::Milliseconds(2)));
}
inline eventlog::Payload Changed(const state::ObjectID& id, state::State from, state::State to,
                                 int minute) {
  return eventlog::NewStateChanged(id, std::move(from), std::move(to), At(minute));
}
inline eventlog::Payload Requested(const state::ObjectID& id, std::string nid, int level,
                                   int minute,
                                   state::NotifyKind kind = state::NotifyKind::kProblem) {
  return eventlog::NewNotificationRequested(id, std::move(nid), kind, level, std::nullopt,
                                            At(minute), state::Status::kCritical, "", "", {}, "",
                                            "");
}

// An event as a log hands it out.
inline eventlog::Event Ev(uint64_t seq, eventlog::Payload p, uint64_t epoch = 1) {
  return eventlog::NewEvent(seq, eventlog::Stamp{epoch, "engine-1"}, std::move(p));
}

// Every call, in order, for tests to compare.
class RecordingObserver final : public SnapshotObserver {
 public:
  void ObserveSnapshotRefused(std::string_view reason) override {
    base::MutexLock lock(mu_);
    refused_.emplace_back(reason);
  }
  void ObserveSnapshotRestored(uint64_t seq) override {
    base::MutexLock lock(mu_);
    restored_.push_back(seq);
  }
  void ObserveSnapshotSaveError(absl::Duration) override {
    base::MutexLock lock(mu_);
    ++save_errors_;
  }
  void ObserveSnapshotSaved(uint64_t seq, size_t bytes, absl::Duration) override {
    base::MutexLock lock(mu_);
    saved_.push_back({seq, bytes});
  }

  std::vector<std::string> refused() const {
    base::MutexLock lock(mu_);
    return refused_;
  }
  std::vector<uint64_t> restored() const {
    base::MutexLock lock(mu_);
    return restored_;
  }
  int save_errors() const {
    base::MutexLock lock(mu_);
    return save_errors_;
  }
  std::vector<std::pair<uint64_t, size_t>> saved() const {
    base::MutexLock lock(mu_);
    return saved_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> refused_ ABSL_GUARDED_BY(mu_);
  std::vector<uint64_t> restored_ ABSL_GUARDED_BY(mu_);
  int save_errors_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::pair<uint64_t, size_t>> saved_ ABSL_GUARDED_BY(mu_);
};

// core is the parent of web; web has the service http; a, a-1 and a/x sort
// differently by text and by Compare.
inline std::shared_ptr<const graph::Graph> ScenarioGraph() {
  const std::vector<state::Host> hosts = {
      state::NewHost("core", "", {}, {}), state::NewHost("web", "", {"core"}, {}),
      state::NewHost("a", "", {}, {}), state::NewHost("a-1", "", {}, {})};
  const std::vector<state::Service> services = {state::NewService("web", "http", {}),
                                                state::NewService("a", "x", {})};
  return std::make_shared<const graph::Graph>(graph::NewGraph(hosts, services).value());
}

// Payloads touching every part of a seed: rows of each kind, the three
// downtime forms (a fixed one started), an acknowledgement, comments,
// notifications, requested ids cleared by a new problem, program switches,
// a retired object and a host going down and up again.
inline std::vector<eventlog::Payload> ScenarioPayloads() {
  using state::Status;
  const state::ObjectID core = state::NewHostID("core");
  const state::ObjectID web = state::NewHostID("web");
  const state::ObjectID http = state::NewServiceID("web", "http");
  const state::ObjectID a = state::NewHostID("a");
  const state::ObjectID a1 = state::NewHostID("a-1");
  const state::ObjectID ax = state::NewServiceID("a", "x");
  return {
      eventlog::NewConfigReloaded(6, 0, 0, 0, At(0), "gen-1"),
      Executed(http, Status::kCritical, "CRITICAL - refused", 1),
      Changed(http, {}, Soft(Status::kCritical, 1, 1), 1),
      Changed(core, {}, Hard(Status::kCritical, 1, 1), 1),
      Requested(http, "n1", 0, 2),
      eventlog::NewAcknowledgementSet(http, "ann", "looking", true, At(2)),
      eventlog::NewCommentAdded(http, "c1", "ann", "rack 4", At(3)),
      eventlog::NewDowntimeScheduled(http, "d-fixed", "bob", "patch", At(0), At(120), At(3)),
      eventlog::NewDowntimeStarted(http, "d-fixed", At(4), At(120)),
      eventlog::NewFlexibleDowntimeScheduled(http, "d-flex", "bob", "", At(0), At(60),
                                             absl::Minutes(30), At(4)),
      eventlog::NewTriggeredDowntimeScheduled(http, "d-trig", "d-fixed", "bob", "", At(0), At(90),
                                              At(4)),
      eventlog::NewDowntimeStarted(http, "d-trig", At(5), At(90)),
      eventlog::NewProgramNotificationsSet(false, "admin", At(5)),
      eventlog::NewContactNotificationsSet("ops", state::Kind::kService, false, "admin", At(5)),
      Executed(a, Status::kOk, "PING OK", 6),
      Executed(a1, Status::kOk, "PING OK", 6),
      Executed(ax, Status::kWarning, "WARNING", 6),
      Requested(ax, "n-ax", 0, 6),
      Changed(http, Soft(Status::kCritical, 1, 1), Hard(Status::kCritical, 3, 1), 7),
      Requested(http, "n2", 0, 7),
      eventlog::NewCommentDeleted(http, "c1", At(8)),
      eventlog::NewDowntimeCancelled(http, "d-flex", "bob", At(8)),
      eventlog::NewObjectRetired(a1, At(9)),
      Changed(ax, Hard(Status::kWarning, 1, 6), Hard(Status::kCritical, 1, 9), 9),
      Changed(core, Hard(Status::kCritical, 1, 1), Hard(Status::kOk, 1, 10), 10),
      Changed(web, {}, Hard(Status::kCritical, 1, 10), 10),
      eventlog::NewProgramToggleSet(state::ProgramToggle::kFlapDetection, false, "admin", At(11)),
  };
}

// What a replay must reproduce: the snapshot state (rows, notifications,
// requested ids, program, started marks), LastSeq and who is reachable.
struct Outcome {
  std::string state;
  uint64_t last_seq = 0;
  std::vector<bool> reachable;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

inline Outcome Observe(const ReplaySeed& seed, const graph::Reachability& reach) {
  Outcome o;
  o.state = EncodeSnapshot(seed).value().state;
  o.last_seq = seed.LastSeq();
  for (const char* text : {"core", "web", "web/http", "a", "a/x"}) {
    o.reachable.push_back(reach.IsReachable(state::ParseObjectID(text).value()));
  }
  return o;
}

// Appends the scenario to log (which must be empty), then, for snapshots cut
// after a growing number of events, checks that Replay from the snapshot
// gives the full replay's outcome.
inline void ExpectSnapshotPlusRestEqualsFullReplay(eventlog::Log& log) {
  const base::Context ctx;
  const std::vector<eventlog::Payload> payloads = ScenarioPayloads();
  for (const eventlog::Payload& p : payloads) {
    ORVEL_ASSERT_OK(log.Append(ctx, {1, "engine-1"}, {p}));
  }
  const auto graph = ScenarioGraph();
  RecordingObserver observer;

  graph::Reachability full_reach = graph::NewReachability(graph);
  ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed full, Replay(ctx, log, full_reach, {}, observer));
  ASSERT_EQ(full.LastSeq(), payloads.size());
  const Outcome want = Observe(full, full_reach);
  EXPECT_EQ(want.reachable, (std::vector<bool>{true, true, false, true, true}));

  // Cuts grow because a stored snapshot never moves backwards.
  for (const uint64_t cut : {uint64_t{1}, uint64_t{9}, uint64_t{14}, uint64_t{22},
                             static_cast<uint64_t>(payloads.size())}) {
    SCOPED_TRACE(cut);
    ReplaySeed head;
    std::unique_ptr<eventlog::ReadStream> s = log.Read(ctx, {.seq = 0});
    while (head.LastSeq() < cut && s->Next(ctx)) (void)head.Fold(s->Data());
    ORVEL_ASSERT_OK(s->Close());
    ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot snap, EncodeSnapshot(head));
    ORVEL_ASSERT_OK(log.SaveSnapshot(ctx, snap));

    graph::Reachability reach = graph::NewReachability(graph);
    ORVEL_ASSERT_OK_AND_ASSIGN(ReplaySeed restored, Replay(ctx, log, reach, {}, observer));
    EXPECT_EQ(observer.restored().back(), cut);
    EXPECT_EQ(Observe(restored, reach), want);
  }
  EXPECT_THAT(observer.refused(), ::testing::IsEmpty());
}

}  // namespace orvel::engine::testing
