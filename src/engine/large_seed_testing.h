#pragma once
// For tests and benchmarks at scale: the seed of a large installation as its
// snapshotter holds it, folded in memory (no log behind it).

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/time.h"
#include "engine/replay_seed.h"
#include "eventlog/event.h"
#include "eventlog/payload.h"
#include "state/check_result.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "state/transition.h"

namespace orvel::engine::testing {

// The events of a seed carry seq 1 to kLargeSeedLastSeq, so that a log of
// that many events takes its snapshot.
inline constexpr uint64_t kLargeSeedLastSeq = 3;

// hosts hosts with services_per_host services each. Every object has run a
// check (an HTTP plugin's output and performance data) and changed to a hard
// state, CRITICAL for one in four; those had a notification requested and
// one in two of them is acknowledged with a comment.
inline ReplaySeed LargeSeed(int hosts, int services_per_host) {
  std::vector<state::ObjectID> ids;
  for (int h = 0; h < hosts; ++h) {
    const std::string host = absl::StrCat("host-", h, ".example.com");
    ids.push_back(state::NewHostID(host));
    for (int s = 0; s < services_per_host; ++s) {
      ids.push_back(state::NewServiceID(host, absl::StrCat("service-", s)));
    }
  }
  ReplaySeed seed;
  auto fold = [&](uint64_t seq, eventlog::Payload p) {
    (void)seed.Fold(eventlog::NewEvent(seq, eventlog::Stamp{1, "engine-1"}, std::move(p)));
  };
  const base::Time at(absl::FromUnixSeconds(1772366400), absl::FixedTimeZone(3600));
  auto when = [&](size_t n) { return at + absl::Seconds(static_cast<int64_t>(n % 3600)); };
  auto critical = [](size_t n) { return n % 4 == 0; };
  const std::string timeout = "CRITICAL - Socket timeout after 10 seconds";
  for (size_t n = 0; n < ids.size(); ++n) {
    fold(1, eventlog::NewCheckExecuted(state::NewCheckResult(
                ids[n], critical(n) ? state::Status::kCritical : state::Status::kOk,
                critical(n) ? timeout
                            : "HTTP OK: HTTP/1.1 200 OK - 5123 bytes in 0.012 second response time",
                "time=0.012345s;1.000000;2.000000;0.000000 size=5123B;;;0", when(n),
                absl::Microseconds(1843))));
  }
  for (size_t n = 0; n < ids.size(); ++n) {
    const state::State ok{state::Status::kOk, state::StateType::kHard, 1, at, 0, false};
    const state::State to{critical(n) ? state::Status::kCritical : state::Status::kOk,
                          state::StateType::kHard,
                          critical(n) ? 3 : 1,
                          when(n),
                          0.05,
                          false};
    fold(2, eventlog::NewStateChanged(ids[n], ok, to, when(n)));
  }
  for (size_t n = 0; n < ids.size(); n += 4) {
    fold(kLargeSeedLastSeq,
         eventlog::NewNotificationRequested(
             ids[n], absl::StrCat(ids[n].String(), "|PROBLEM|0|1|2026-03-01T12:00:00Z"),
             state::NotifyKind::kProblem, 0, std::nullopt, when(n), state::Status::kCritical,
             timeout, "", when(n), "", ""));
    if (n % 8 != 0) continue;
    fold(kLargeSeedLastSeq,
         eventlog::NewAcknowledgementSet(ids[n], "ops", "looking into it", true, when(n)));
    fold(kLargeSeedLastSeq, eventlog::NewCommentAdded(ids[n], absl::StrCat("c-", n), "ops",
                                                      "ticket INC-4711, vendor called", when(n)));
  }
  return seed;
}

}  // namespace orvel::engine::testing
