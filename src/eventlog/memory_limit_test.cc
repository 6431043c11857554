// The memory log's limit: an hour of unchanged results on the fake clock,
// snapshots that gate what may go, and readers that the limit overtakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "clock/fake.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;
using eventlog::Event;
using eventlog::Payload;

const eventlog::Stamp kStamp{1, "engine-with-a-long-host-name-1"};
constexpr int kServices = 1000;

state::ObjectID Service(int i) {
  return state::NewServiceID(absl::StrCat("host-", i / 10, ".example.com"),
                             absl::StrCat("service-", i % 10));
}

Payload Result(int i, base::Time at) {
  return eventlog::NewCheckExecuted(
      state::NewCheckResult(Service(i), state::Status::kOk,
                            "HTTP OK: HTTP/1.1 200 OK - 5123 bytes in 0.012 second response time",
                            "time=0.012345s;1.000000;2.000000;0.000000 size=5123B;;;0", at,
                            absl::Milliseconds(2)),
      eventlog::WithOrigin(eventlog::Origin::kPassive));
}

Payload Changed(int i, base::Time at) {
  return eventlog::NewStateChanged(Service(i), {}, {.status = state::Status::kOk}, at);
}

bool IsCheck(const Event& e) { return std::holds_alternative<eventlog::CheckExecuted>(*e.payload); }

// A memory log with a limit, fed rounds of one unchanged result per
// service, with the time on a fake clock.
class MemoryLimitTest : public ::testing::Test {
 protected:
  void Open(size_t limit) {
    std::unique_ptr<eventlog::MemoryTransport> t = eventlog::NewMemoryTransport(limit);
    transport_ = t.get();
    log_ = eventlog::NewLog(std::move(t));
  }
  void TearDown() override {
    if (log_) {
      ORVEL_EXPECT_OK(log_->Close());
    }
  }

  // One result per service, in batches as the committer makes them; with
  // changes, a state change before each service's result.
  void Round(bool changes = false) {
    std::vector<Payload> batch;
    for (int i = 0; i < kServices; ++i) {
      if (changes) batch.push_back(Changed(i, clock_.Now()));
      batch.push_back(Result(i, clock_.Now()));
      if (batch.size() >= 64) {
        ORVEL_ASSERT_OK(log_->Append(ctx_, kStamp, std::move(batch)));
        batch.clear();
      }
    }
    ORVEL_ASSERT_OK(log_->Append(ctx_, kStamp, std::move(batch)));
  }
  void SnapshotAt(uint64_t seq) { ORVEL_ASSERT_OK(log_->SaveSnapshot(ctx_, {1, seq, "{}"})); }
  uint64_t LastSeq() { return log_->LastSeq(ctx_).value(); }

  // Every kept event, read by a stream opened now.
  std::vector<Event> ReadAll(eventlog::Position position = {}) {
    std::unique_ptr<eventlog::ReadStream> s = log_->Read(ctx_, position);
    std::vector<Event> out;
    while (s->Next(ctx_)) out.push_back(s->Data());
    EXPECT_TRUE(s->Err().ok()) << s->Err().ToString();
    return out;
  }

  // What one round of results takes when nothing is dropped.
  size_t RoundBytes() {
    std::unique_ptr<eventlog::MemoryTransport> t = eventlog::NewMemoryTransport();
    eventlog::MemoryTransport& unlimited = *t;
    std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(t));
    std::vector<Payload> batch;
    for (int i = 0; i < kServices; ++i) batch.push_back(Result(i, clock_.Now()));
    EXPECT_TRUE(log->Append(ctx_, kStamp, std::move(batch)).ok());
    return unlimited.Use().bytes;
  }

  base::Context ctx_;
  clock::Fake clock_{base::Time(absl::FromUnixSeconds(1772366400))};
  eventlog::MemoryTransport* transport_ = nullptr;
  std::unique_ptr<eventlog::Log> log_;
};

TEST_F(MemoryLimitTest, AnHourOfUnchangedResultsLevelsOffUnderTheLimit) {
  const size_t round = RoundBytes();
  // Room for about six rounds: the hour's twelve would take twice that.
  const size_t limit = 6 * round;
  Open(limit);
  Round(/*changes=*/true);  // the first results change every state
  uint64_t snapshot = 0;
  for (int minute = 5; minute <= 60; minute += 5) {
    SCOPED_TRACE(absl::StrCat("minute ", minute));
    clock_.Advance(absl::Minutes(5));
    // The snapshotter's interval: it covers everything applied so far.
    snapshot = LastSeq();
    SnapshotAt(snapshot);
    Round();
    const eventlog::MemoryUse use = transport_->Use();
    EXPECT_LE(use.bytes, limit);
    EXPECT_LE(use.dropped_through, snapshot) << "only what a snapshot covers may go";
  }
  const eventlog::MemoryUse use = transport_->Use();
  EXPECT_GT(use.bytes, limit / 2) << "the limit is a size kept, not a trigger to empty the log";
  EXPECT_EQ(LastSeq(), static_cast<uint64_t>(14 * kServices)) << "numbers are never reused";

  // Every state change is kept, and exactly the results after the newest
  // dropped one: the oldest went first.
  ASSERT_GT(use.dropped_through, 0u);
  const std::vector<Event> kept = ReadAll();
  EXPECT_EQ(kept.size(), use.events);
  size_t changes = 0;
  size_t checks = 0;
  for (const Event& e : kept) {
    if (!IsCheck(e)) {
      ++changes;
      continue;
    }
    ++checks;
    EXPECT_GT(e.seq, use.dropped_through);
  }
  EXPECT_EQ(changes, static_cast<size_t>(kServices));
  // The first round's results have even numbers, every later event is one.
  size_t newer_checks = 0;
  for (uint64_t seq = use.dropped_through + 1; seq <= LastSeq(); ++seq) {
    newer_checks += seq > 2 * kServices || seq % 2 == 0;
  }
  EXPECT_EQ(checks, newer_checks);
}

TEST_F(MemoryLimitTest, KeepsWhatNoSnapshotCoversWhateverTheLimit) {
  Open(2 * RoundBytes());
  for (int r = 0; r < 6; ++r) Round();
  EXPECT_EQ(transport_->Use().dropped_through, 0u) << "no snapshot, nothing may go";
  EXPECT_EQ(ReadAll().size(), static_cast<size_t>(6 * kServices));

  // A snapshot of the first three rounds lets those go, and only those,
  // although the three after them are still over the limit.
  const uint64_t covered = 3 * kServices;
  SnapshotAt(covered);
  eventlog::MemoryUse use = transport_->Use();
  EXPECT_EQ(use.dropped_through, covered);
  EXPECT_GT(use.bytes, 2 * RoundBytes());
  const std::vector<Event> kept = ReadAll();
  ASSERT_EQ(kept.size(), static_cast<size_t>(3 * kServices));
  EXPECT_EQ(kept.front().seq, covered + 1);
  EXPECT_EQ(kept.back().seq, LastSeq());

  SnapshotAt(LastSeq());
  use = transport_->Use();
  EXPECT_LE(use.bytes, 2 * RoundBytes());
  EXPECT_GT(use.dropped_through, covered);
}

// Applies events, holding the first one until released.
class Gate final : public eventlog::Applier {
 public:
  explicit Gate(bool hold) : hold_(hold) {}
  base::Status Apply(const base::Context&, const Event& e) override {
    orvel::base::MutexLock lock(mu_);
    applied_.push_back(e.seq);
    if (hold_ && applied_.size() == 1) {
      cv_.NotifyAll();
      cv_.Wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return released_; });
      // The event lives on while the follower holds it, dropped or not.
      EXPECT_EQ(e.seq, applied_.front());
      EXPECT_NE(e.payload, nullptr);
      EXPECT_EQ(eventlog::ObjectID(*e.payload), Service(0));
    }
    return base::OkStatus();
  }
  void WaitHeld() {
    orvel::base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !applied_.empty(); });
  }
  void Release() {
    orvel::base::MutexLock lock(mu_);
    released_ = true;
    cv_.NotifyAll();
  }
  std::vector<uint64_t> applied() {
    orvel::base::MutexLock lock(mu_);
    return applied_;
  }

 private:
  const bool hold_;
  orvel::base::Mutex mu_;
  orvel::base::CondVar cv_;
  std::vector<uint64_t> applied_;
  bool released_ = false;
};

TEST_F(MemoryLimitTest, AFollowerTheLimitOvertakesFailsInsteadOfSkipping) {
  struct Case {
    std::vector<std::string> types;
    bool fails;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{std::string(eventlog::CheckExecuted::kType)}, true},
      // What it reads is never dropped.
      {{std::string(eventlog::StateChanged::kType)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types.empty() ? "every kind" : c.types[0]);
    Open(2 * RoundBytes());
    Round(/*changes=*/true);
    auto [ctx, cancel] = base::WithCancel(ctx_);
    Gate slow(/*hold=*/true);
    Gate fast(/*hold=*/false);
    std::unique_ptr<eventlog::Follower> slow_follower =
        eventlog::NewFollower(*log_, {.seq = 0, .follow = true, .types = c.types}, slow);
    std::unique_ptr<eventlog::Follower> fast_follower =
        eventlog::NewFollower(*log_, {.seq = 0, .follow = true}, fast);
    base::Status slow_result;
    base::Status fast_result;
    std::atomic<bool> slow_ended{false};
    std::thread slow_thread([&, ctx = ctx] {
      slow_result = slow_follower->RunLoop(ctx);
      slow_ended = true;
    });
    std::thread fast_thread([&, ctx = ctx] { fast_result = fast_follower->RunLoop(ctx); });
    absl::Cleanup stop = [&, &cancel = cancel] {
      slow.Release();
      cancel();
      if (slow_thread.joinable()) slow_thread.join();
      if (fast_thread.joinable()) fast_thread.join();
    };
    slow.WaitHeld();

    // Rounds with a snapshot of everything before each, once the fast
    // follower has applied it: the limit drops what the slow one has not read.
    for (int r = 0; r < 5; ++r) {
      const uint64_t last = LastSeq();
      ASSERT_TRUE(orvel::testutil::Eventually([&] { return fast_follower->AppliedSeq() >= last; }));
      SnapshotAt(last);
      Round();
    }
    ASSERT_GT(transport_->Use().dropped_through, slow.applied().front());
    slow.Release();
    if (c.fails) {
      ASSERT_TRUE(orvel::testutil::Eventually([&] { return slow_ended.load(); }))
          << "the slow follower waits at the end as if it had missed nothing";
      slow_thread.join();
      EXPECT_TRUE(base::Is(slow_result, eventlog::kErrFellBehind)) << slow_result.ToString();
      EXPECT_THAT(slow_result.ToString(), ::testing::HasSubstr("were dropped"));
      EXPECT_LT(slow.applied().back(), transport_->Use().dropped_through);
    } else {
      ASSERT_TRUE(orvel::testutil::Eventually(
          [&] { return slow.applied().size() == static_cast<size_t>(kServices); }));
    }
    const uint64_t last = LastSeq();
    ASSERT_TRUE(orvel::testutil::Eventually([&] { return fast_follower->AppliedSeq() >= last; }));
    std::move(stop).Invoke();
    EXPECT_TRUE(base::Is(fast_result, base::kErrCanceled))
        << "a follower that keeps up is never failed: " << fast_result.ToString();
    if (!c.fails) {
      EXPECT_TRUE(base::Is(slow_result, base::kErrCanceled)) << slow_result.ToString();
      // Each change once, in order: the first round's odd numbers.
      std::vector<uint64_t> changes;
      for (uint64_t seq = 1; seq < 2 * kServices; seq += 2) changes.push_back(seq);
      EXPECT_EQ(slow.applied(), changes);
    }
    ORVEL_EXPECT_OK(log_->Close());
    log_.reset();
  }
}

}  // namespace
