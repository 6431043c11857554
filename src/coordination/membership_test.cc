/*
 * Checks heartbeats, listings and watches against an in-memory store on a fake clock, so that
 * seconds of TTL pass without waiting. The heartbeat tests run the loop on a second thread, and
 * the test thread moves the clock one timer at a time. That works because the test first waits
 * until the loop has set its timer, and because a second context, ended when the loop returns,
 * frees a wait that no timer would end. ScriptedKV supplies the failures and records what reached
 * the store; the other tests read the revisions the memory store hands out.
 */
#include "coordination/membership.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "clock/fake.h"
#include "coordination/kv.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace coordination = orvel::coordination;
using coordination::Member;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const base::Time kStart = base::Time::FromUnixSeconds(1'700'000'000);
// Does not wrap kErrUnavailable, so to a watch it is a failure that ends it, not one to retry.
const base::Error kErrDown("kv down");

// A memory store whose puts and deletes can be made to fail, and which
// records when each put came and what context each delete got. A put may
// also take time: it then advances the fake clock.
class ScriptedKV final : public coordination::KV {
 public:
  // The inner store runs on the same fake clock, with a TTL of 10 s whatever TTL the member under
  // test is given.
  explicit ScriptedKV(std::shared_ptr<clock::Fake> clk)
      : clk_(clk), inner_(coordination::NewMemoryKV(absl::Seconds(10), clk)) {}

  // The outcomes of the next puts, in order (true: success); once used up,
  // puts succeed.
  void ScriptPuts(std::vector<bool> outcomes) {
    // Replaces what is left of an earlier script instead of adding to it.
    orvel::base::MutexLock lock(mu_);
    outcomes_.assign(outcomes.begin(), outcomes.end());
  }
  void SetPutDuration(absl::Duration d) {
    orvel::base::MutexLock lock(mu_);
    put_duration_ = d;
  }
  // The outcomes of the next listings, in order (ok: listed); once used
  // up, listings succeed.
  void ScriptLists(std::vector<base::Status> outcomes) {
    orvel::base::MutexLock lock(mu_);
    lists_.assign(outcomes.begin(), outcomes.end());
  }
  void FailDeletes() {
    orvel::base::MutexLock lock(mu_);
    fail_deletes_ = true;
  }
  // When each put came, from kStart.
  std::vector<absl::Duration> PutTimes() const {
    orvel::base::MutexLock lock(mu_);
    return put_times_;
  }
  struct DeleteCall {
    std::string key;
    bool ctx_done = false;
    std::optional<absl::Time> deadline;
    absl::Time at;  // real time
  };
  std::vector<DeleteCall> Deletes() const {
    orvel::base::MutexLock lock(mu_);
    return deletes_;
  }

  base::Status Close() override { return inner_->Close(); }
  base::Status Delete(const base::Context& ctx, std::string_view key) override {
    {
      orvel::base::MutexLock lock(mu_);
      // Recorded before the failure is decided, so a failed leave counts as well. The time is the
      // real one because the leave's deadline comes from WithTimeout, which is not given the fake
      // clock.
      deletes_.push_back({std::string(key), ctx.Done(), ctx.Deadline(), absl::Now()});
      if (fail_deletes_) return kErrDown;
    }
    return inner_->Delete(ctx, key);
  }
  base::Result<coordination::Listing> List(const base::Context& ctx,
                                           std::string_view prefix) override {
    {
      orvel::base::MutexLock lock(mu_);
      // An ok outcome just uses up its turn: the listing then goes on to the inner store, which
      // may still fail by itself.
      if (!lists_.empty()) {
        base::Status next = lists_.front();
        lists_.pop_front();
        if (!next.ok()) return next.error();
      }
    }
    return inner_->List(ctx, prefix);
  }
  base::Result<uint64_t> Put(const base::Context& ctx, std::string_view key,
                             std::string_view value) override {
    bool ok = true;
    absl::Duration takes;
    {
      orvel::base::MutexLock lock(mu_);
      // The time is taken on arrival, before the put's own duration is added. A put of 1 s that
      // comes at 3 s is recorded as 3 s and returns at 4 s.
      put_times_.push_back(clk_->Now().instant() - kStart.instant());
      if (!outcomes_.empty()) {
        ok = outcomes_.front();
        outcomes_.pop_front();
      }
      takes = put_duration_;
    }
    // Runs after mu_ is released, so moving the clock and the inner put do not hold up a test
    // thread that reads the records. A put scripted to fail takes its time too.
    if (takes > absl::ZeroDuration()) clk_->Advance(takes);
    if (!ok) return kErrDown;
    return inner_->Put(ctx, key, value);
  }
  base::Result<std::unique_ptr<coordination::Stream<coordination::Entry>>> Watch(
      const base::Context& ctx, std::string_view prefix) override {
    return inner_->Watch(ctx, prefix);
  }

 private:
  const std::shared_ptr<clock::Fake> clk_;
  const std::unique_ptr<coordination::KV> inner_;
  mutable orvel::base::Mutex mu_;
  std::deque<bool> outcomes_ ABSL_GUARDED_BY(mu_);
  std::deque<base::Status> lists_ ABSL_GUARDED_BY(mu_);
  absl::Duration put_duration_ ABSL_GUARDED_BY(mu_);
  bool fail_deletes_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<absl::Duration> put_times_ ABSL_GUARDED_BY(mu_);
  std::vector<DeleteCall> deletes_ ABSL_GUARDED_BY(mu_);
};

// The count is atomic because the loop's thread raises it while the test's thread may read it.
class CountingObserver final : public coordination::HeartbeatObserver {
 public:
  void HeartbeatFailed() override { ++failed; }
  std::atomic<int> failed{0};
};

// Runs a member's heartbeat loop on its own thread and moves the fake clock
// one timer at a time, each time only once the loop waits on its timer.
class HeartbeatTest : public ::testing::Test {
 protected:
  void Start(absl::Duration ttl) {
    ttl_ = ttl;
    member_ = coordination::NewMembership(kv_, "membership/", "web.example.org", ttl, clk_,
                                          base::log::NewLogger(logs_), observer_);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto [finished, finish] = base::WithCancel(base::Context());
    cancel_ = cancel;
    finished_ = finished;
    // ctx and finish are captured by copy, as the locals are gone once Start returns. finish()
    // comes after RunLoop has returned, so an ended finished_ means that the loop sets no more
    // timers.
    loop_ = std::thread([this, ctx = ctx, finish = finish] {
      result_ = member_->RunLoop(ctx);
      finish();
    });
  }

  // Fires up to n timers; false when the loop returned before.
  bool Fire(int n) {
    // Cut to whole nanoseconds just as RunLoop does it. A TTL of 10 s gives 3.333333333 s here,
    // while a plain division would keep a fraction of a nanosecond and move the clock past the
    // timer.
    const absl::Duration interval = absl::Nanoseconds(absl::ToInt64Nanoseconds(ttl_) / 3);
    for (int i = 0; i < n; ++i) {
      // The wait must come before the advance: if the clock moved first, the loop would set its
      // timer from the later time and the step would be lost. After the last advance the heartbeat
      // may still be running, so a test that looks at its effect waits for the next timer first.
      if (!clk_->WaitForTimers(finished_, 1).ok()) return false;
      clk_->Advance(interval);
    }
    return true;
  }

  // Cancels the loop (if it still runs) and waits for its result.
  base::Status Stop() {
    // The join must come before result_ is read, as the loop's thread writes it. A loop that gave
    // up earlier is unharmed by the cancel, and its error is what comes back. Call it once for
    // each Start, since a thread can be joined only once.
    cancel_();
    loop_.join();
    return result_;
  }

  void TearDown() override {
    // A failed ASSERT leaves a test early with the loop still running, and destroying a joinable
    // std::thread ends the whole process.
    if (loop_.joinable()) Stop().IgnoreError();
  }

  int Warnings(std::string_view msg) const {
    int n = 0;
    for (const std::string& line : logs_->Lines()) {
      // The closing quote is part of the search, so a longer message that merely begins with msg
      // does not count.
      if (line.find("level=WARN") != std::string::npos &&
          line.find(absl::StrCat("msg=\"", base::ToAbsl(msg), "\"")) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(kStart);
  std::shared_ptr<ScriptedKV> kv_ = std::make_shared<ScriptedKV>(clk_);
  std::shared_ptr<base::log::MemorySink> logs_ = std::make_shared<base::log::MemorySink>();
  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
  std::unique_ptr<coordination::Membership> member_;
  absl::Duration ttl_;
  std::thread loop_;
  base::Canceler cancel_;
  base::Context finished_;
  base::Status result_;
};

absl::Duration Ns(int64_t ns) { return absl::Nanoseconds(ns); }

TEST_F(HeartbeatTest, PutsEveryThirdOfTheTTLAndLeavesWithinTwoSecondsOfCancellation) {
  Start(absl::Seconds(10));
  ASSERT_TRUE(Fire(3));
  ASSERT_TRUE(clk_->WaitForTimers(finished_, 1).ok()) << "the third heartbeat has finished";
  EXPECT_THAT(kv_->PutTimes(),
              ElementsAre(Ns(3'333'333'333), Ns(6'666'666'666), Ns(9'999'999'999)));
  // The member never joined here: the heartbeats alone put it on the list.
  EXPECT_THAT(member_->Members(base::Context())->IDs(), ElementsAre("web.example.org"));

  const absl::Time cancelled = absl::Now();
  ORVEL_EXPECT_OK(Stop());
  ASSERT_EQ(kv_->Deletes().size(), 1u);
  const ScriptedKV::DeleteCall leave = kv_->Deletes()[0];
  EXPECT_EQ(leave.key, "membership/web.example.org");
  EXPECT_FALSE(leave.ctx_done) << "the leave does not inherit the ended context";
  ASSERT_TRUE(leave.deadline.has_value());
  // The deadline is set between the cancellation and the delete, 2 s ahead. It can therefore be no
  // later than the delete plus 2 s; the lower bound of 1 s after the cancellation leaves room and
  // still shows that the leave was given time.
  EXPECT_LE(*leave.deadline, leave.at + absl::Seconds(2));
  EXPECT_GE(*leave.deadline, cancelled + absl::Seconds(1));
  EXPECT_THAT(member_->Members(base::Context())->members, IsEmpty());
  EXPECT_EQ(observer_->failed, 0);
}

TEST_F(HeartbeatTest, RestartsItsTimerAfterEachHeartbeatFinished) {
  kv_->SetPutDuration(absl::Seconds(1));
  Start(absl::Seconds(10));
  ASSERT_TRUE(Fire(2));
  ASSERT_TRUE(clk_->WaitForTimers(finished_, 1).ok());
  // The second timer starts when the first put is done, at 4.333333333 s, and fires 3.333333333 s
  // later. A loop that kept a fixed beat would have put at 6.666666666 s.
  EXPECT_THAT(kv_->PutTimes(), ElementsAre(Ns(3'333'333'333), Ns(7'666'666'666)));
}

TEST_F(HeartbeatTest, GivesUpAtTheFirstFailureAWholeTTLAfterTheLastSuccess) {
  struct Case {
    std::string name;
    absl::Duration ttl;
    std::vector<bool> puts;
    std::vector<absl::Duration> times;  // of every put until the loop ends
    std::string error;
  };
  // In the third case the success at 6 s moves the start of the count: the failure at 9 s is 3 s
  // old, the one at 12 s is 6 s old, and the one at 15 s reaches the TTL of 9 s. The last case
  // also shows how the message writes a TTL above a minute.
  const Case cases[] = {
      {"9s, failing from the start: the third failure, at 9 s",
       absl::Seconds(9),
       {false, false, false},
       {absl::Seconds(3), absl::Seconds(6), absl::Seconds(9)},
       "membership: heartbeat failing for 9s: kv down"},
      {"10s: three timers make 9.999999999 s, so the fourth failure",
       absl::Seconds(10),
       {false, false, false, false},
       {Ns(3'333'333'333), Ns(6'666'666'666), Ns(9'999'999'999), Ns(13'333'333'332)},
       "membership: heartbeat failing for 10s: kv down"},
      {"a success in between starts the count again",
       absl::Seconds(9),
       {false, true, false, false, false},
       {absl::Seconds(3), absl::Seconds(6), absl::Seconds(9), absl::Seconds(12), absl::Seconds(15)},
       "membership: heartbeat failing for 9s: kv down"},
      {"1m30s",
       absl::Seconds(90),
       {false, false, false},
       {absl::Seconds(30), absl::Seconds(60), absl::Seconds(90)},
       "membership: heartbeat failing for 1m30s: kv down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends a loop that may still run before the objects it uses are replaced. The clock comes
    // first, as the new store is built on it and the put times count from kStart.
    TearDown();
    clk_ = std::make_shared<clock::Fake>(kStart);
    kv_ = std::make_shared<ScriptedKV>(clk_);
    logs_ = std::make_shared<base::log::MemorySink>();
    observer_ = std::make_shared<CountingObserver>();
    kv_->ScriptPuts(c.puts);
    Start(c.ttl);
    // Asks for one timer more than there are scripted puts. The wait for it has to fail because
    // the loop has returned; a loop that went on would set that timer and Fire would return true.
    EXPECT_FALSE(Fire(static_cast<int>(c.puts.size()) + 1)) << "the loop went on";
    base::Status st = Stop();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_TRUE(base::Is(st, kErrDown));
    EXPECT_EQ(kv_->PutTimes(), c.times);
    // The successful put must not be reported: the third case has five puts but expects four
    // warnings and four calls of the observer.
    const int failures = static_cast<int>(std::count(c.puts.begin(), c.puts.end(), false));
    EXPECT_EQ(observer_->failed, failures);
    EXPECT_EQ(Warnings("membership: heartbeat"), failures);
    EXPECT_THAT(kv_->Deletes(), IsEmpty()) << "giving up does not leave";
  }
}

TEST_F(HeartbeatTest, AFailedLeaveIsLoggedAndTheLoopStillEndsWell) {
  kv_->FailDeletes();
  Start(absl::Seconds(10));
  ASSERT_TRUE(Fire(1));
  ORVEL_EXPECT_OK(Stop());
  // One delete and one warning: the leave is not tried again, and its failure does not reach the
  // result of the loop.
  EXPECT_EQ(kv_->Deletes().size(), 1u);
  EXPECT_EQ(Warnings("membership: leave"), 1);
  EXPECT_THAT(logs_->Text(), HasSubstr("error=\"kv down\""));
}

TEST(Membership, ListsMembersWithThePrefixCutAndTheListingsRevisionAsEpoch) {
  auto clk = std::make_shared<clock::Fake>(kStart);
  std::shared_ptr<coordination::KV> kv = coordination::NewMemoryKV(absl::Seconds(10), clk);
  const base::Context ctx;
  auto b = coordination::NewMembership(kv, "membership/", "web.b", absl::Seconds(10), clk, {}, {});
  auto a = coordination::NewMembership(kv, "membership/", "a/x", absl::Seconds(10), clk, {}, {});
  auto other =
      coordination::NewMembership(kv, "notifier/membership/", "n1", absl::Seconds(10), clk, {}, {});
  ORVEL_ASSERT_OK(b->Join(ctx));
  ORVEL_ASSERT_OK(a->Join(ctx));
  ORVEL_ASSERT_OK(other->Join(ctx));
  // The fourth change in the store, after the joins of web.b (1), a/x (2) and n1 (3). It lifts
  // web.b to revision 4, while a/x keeps 2.
  ORVEL_ASSERT_OK(b->Heartbeat(ctx));

  ORVEL_ASSERT_OK_AND_ASSIGN(coordination::MembersView view, a->Members(ctx));
  // The order is by id, not by who joined first, and the slash inside "a/x" stays, since just the
  // prefix is cut.
  EXPECT_THAT(view.members, ElementsAre(Member{"a/x", 2}, Member{"web.b", 4}));
  EXPECT_EQ(view.epoch, 4u);
  ORVEL_ASSERT_OK_AND_ASSIGN(coordination::MembersView notifiers, other->Members(ctx));
  EXPECT_THAT(notifiers.IDs(), ElementsAre("n1"));
  // Still 3, the revision of n1's join: the heartbeat at 4 was under the other prefix and does not
  // move this epoch.
  EXPECT_EQ(notifiers.epoch, 3u);

  ORVEL_ASSERT_OK(kv->Close());
  EXPECT_TRUE(base::Is(a->Join(ctx), coordination::kErrClosed)) << "the store's error unchanged";
  EXPECT_TRUE(base::Is(a->Members(ctx).status(), coordination::kErrClosed));
}

TEST(Membership, WatchGivesAFreshViewOnEveryChangeUnderThePrefix) {
  auto clk = std::make_shared<clock::Fake>(kStart);
  std::shared_ptr<coordination::KV> kv = coordination::NewMemoryKV(absl::Seconds(10), clk);
  const base::Context ctx;
  auto a = coordination::NewMembership(kv, "membership/", "a", absl::Seconds(10), clk, {}, {});
  auto b = coordination::NewMembership(kv, "membership/", "b", absl::Seconds(10), clk, {}, {});
  auto n =
      coordination::NewMembership(kv, "notifier/membership/", "a", absl::Seconds(10), clk, {}, {});
  ORVEL_ASSERT_OK(a->Join(ctx));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto views, a->Watch(ctx));

  ORVEL_ASSERT_OK(n->Join(ctx));  // another prefix: no view
  ORVEL_ASSERT_OK(b->Join(ctx));
  ASSERT_TRUE(views->Next(ctx));
  EXPECT_THAT(views->Data().IDs(), ElementsAre("a", "b"));
  // The joins took revisions 1 (a), 2 (the notifier) and 3 (b), so the epoch is 3 although the
  // notifier is not in the view.
  EXPECT_EQ(views->Data().epoch, 3u);

  ORVEL_ASSERT_OK(a->Leave(ctx));
  ASSERT_TRUE(views->Next(ctx));
  EXPECT_THAT(views->Data().IDs(), ElementsAre("b"));
  // The delete took a revision of its own: the epoch is 4, while the one member left was last put
  // at 3.
  EXPECT_EQ(views->Data().epoch, 4u);

  ORVEL_ASSERT_OK(kv->Close());
  EXPECT_FALSE(views->Next(ctx));
  ORVEL_EXPECT_OK(views->Err()) << "the store's watch ended without error";
  ORVEL_EXPECT_OK(views->Close());
}

TEST(Membership, AWatchListsAgainWhileTheStoreIsUnavailableAndEndsOnAnyOtherFailure) {
  // Wraps kErrUnavailable under a different text, so the watch has to recognise the kind of error
  // and not its wording.
  const base::Error unavailable = base::Error::Wrapping(
      "coordination: nats: get \"membership/a\": nats: timeout", {coordination::kErrUnavailable});
  struct Case {
    std::string name;
    std::vector<base::Status> lists;
    bool viewed;  // a view comes; otherwise the watch ends with the last listing's error
    int retries;  // pauses the watch waited out
  };
  // In the first case two listings fail, the watch waits 250 ms and then 500 ms, and the third
  // listing, no longer scripted, succeeds. In the last one a single pause is followed by kErrDown,
  // which ends the watch.
  const Case cases[] = {
      {"unavailable twice, then listed", {unavailable, unavailable}, true, 2},
      {"listed at once", {}, true, 0},
      {"another failure ends the watch", {kErrDown}, false, 0},
      {"unavailable, then another failure", {unavailable, kErrDown}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clk = std::make_shared<clock::Fake>(kStart);
    auto kv = std::make_shared<ScriptedKV>(clk);
    auto logs = std::make_shared<base::log::MemorySink>();
    auto a = coordination::NewMembership(kv, "membership/", "a", absl::Seconds(10), clk,
                                         base::log::NewLogger(logs), {});
    const base::Context ctx;
    ORVEL_ASSERT_OK_AND_ASSIGN(auto views, a->Watch(ctx));
    kv->ScriptLists(c.lists);
    // Gives the watch its one change. The scripted outcomes are then used up by the listings that
    // this change sets off in Next.
    ORVEL_ASSERT_OK(a->Join(ctx));
    auto [done, finish] = base::WithCancel(base::Context());
    bool next = false;
    std::thread reader([&, finish = finish] {
      next = views->Next(ctx);
      // Ends done once Next has returned, which is what lets the loop below stop waiting for
      // timers.
      finish();
    });
    // Each pause is a timer of the fake clock: 250 ms, then twice as long.
    absl::Duration pause = absl::Milliseconds(250);
    int waited = 0;
    while (clk->WaitForTimers(done, 1).ok()) {
      // Moves the clock by just the pause that is due. Were the watch to wait longer, its timer
      // would stay pending, the loop would go round again and waited would come out too high. The
      // cap of 2 s plays no part, as no case has more than two pauses.
      clk->Advance(pause);
      pause *= 2;
      ++waited;
    }
    // next is a plain bool written by the reader, so it may be read only after this join.
    reader.join();
    EXPECT_EQ(next, c.viewed);
    EXPECT_EQ(waited, c.retries);
    if (c.viewed) {
      EXPECT_THAT(views->Data().IDs(), ElementsAre("a"));
      ORVEL_EXPECT_OK(views->Err());
    } else {
      // The error is that of the last listing, even where an unavailable one came before it.
      EXPECT_TRUE(base::Is(views->Err(), kErrDown)) << views->Err().ToString();
    }
    const std::vector<std::string> lines = logs->Lines();
    // One warning for each listing that is tried again; the failure that ends the watch is
    // returned and not logged.
    EXPECT_EQ(static_cast<int>(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("membership: list") != l.npos; })),
              c.retries);
    ORVEL_EXPECT_OK(views->Close());
  }
}

}  // namespace
