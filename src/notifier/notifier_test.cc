/*
 * Drives the notifier's consumer with log events and checks what it hands to its dispatcher. A
 * test builds the consumer on fakes, feeds it numbered events through Apply, and lets RunLoop
 * dispatch, either by Drain, whose loop is told to stop beforehand, or by Running, which keeps a
 * loop on a second thread. The fakes are shared between those threads, so what changes during a
 * run is atomic or under a mutex. Their Hold switches freeze the consumer at a known point, and a
 * hold must be lifted before the loop is joined, because the held wait ignores the context.
 */
#include "notifier/notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "clock/fake.h"
#include "eventlog/event.h"
#include "eventlog/payload.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace deliver = orvel::deliver;
namespace eventlog = orvel::eventlog;
namespace notifier = orvel::notifier;
namespace state = orvel::state;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One recorded call. The expired field stays empty for a Dispatch, which is how Outcomes tells the
// two kinds of call apart.
struct Call {
  deliver::Pending pending;
  bool ctx_done = false;               // whether ctx had ended when the call returned
  std::optional<std::string> expired;  // the reason, when Expire was called
};

// Records every call. While held, calls wait (after being recorded as
// entered) until released; with fail set, calls fail.
class FakeDispatcher final : public notifier::Dispatcher {
 public:
  // Counts the entry and wakes WaitEntered before it waits, so a test can tell that a call has
  // begun while it is still held. The wait ends on release alone, whatever the context does; the
  // context is read afterwards, for the record. Failed calls are recorded too.
  base::Status Dispatch(const base::Context& ctx, const deliver::Pending& pending) override {
    orvel::base::MutexLock lock(mu_);
    ++entered_;
    cv_.NotifyAll();
    // The pointer is borrowed from the caller, so it is set for the wait and cleared under the
    // same mutex before the call returns. HeldContextDone therefore cannot read a context that is
    // gone.
    held_ctx_ = &ctx;
    cv_.Wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !held_; });
    held_ctx_ = nullptr;
    calls_.push_back({pending, ctx.Done()});
    cv_.NotifyAll();
    // An ended context wins over fail_, so a call overtaken by a stop returns the context's error
    // and not the 503.
    if (ctx.Done()) return ctx.Err();
    if (fail_) return base::Error("deliver: webhook status 503");
    return base::OkStatus();
  }

  // Ignores both the hold and the fail switch and succeeds at once. It counts as an entry and as a
  // call, so WaitEntered and WaitCalls include expired requests.
  base::Status Expire(const base::Context& ctx, const deliver::Pending& pending,
                      std::string_view reason) override {
    orvel::base::MutexLock lock(mu_);
    ++entered_;
    calls_.push_back({pending, ctx.Done(), std::string(reason)});
    cv_.NotifyAll();
    return base::OkStatus();
  }

  void Hold(bool on) {
    orvel::base::MutexLock lock(mu_);
    held_ = on;
    cv_.NotifyAll();
  }
  // Also reaches calls already waiting on the hold, since Dispatch reads fail_ after its wait.
  void Fail(bool on) {
    orvel::base::MutexLock lock(mu_);
    fail_ = on;
  }
  // Whether the dispatch waiting on the hold has seen its context end.
  bool HeldContextDone() {
    orvel::base::MutexLock lock(mu_);
    return held_ctx_ != nullptr && held_ctx_->Done();
  }
  // n is the total since the fake was made, not a number of further calls. Returns false after ten
  // seconds, so a missing call fails the test instead of hanging it.
  bool WaitEntered(int n) {
    orvel::base::MutexLock lock(mu_);
    return cv_.WaitFor(lock, std::chrono::seconds(10),
                       [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return entered_ >= n; });
  }
  // Counts recorded calls, also as a total; a held Dispatch is not among them until it is
  // released.
  bool WaitCalls(size_t n) {
    orvel::base::MutexLock lock(mu_);
    return cv_.WaitFor(lock, std::chrono::seconds(10),
                       [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return calls_.size() >= n; });
  }
  // Returns a copy, so the caller can walk it without the lock while the consumer adds more.
  std::vector<Call> Calls() {
    orvel::base::MutexLock lock(mu_);
    return calls_;
  }
  // Per object, "sent <id>" or "expired <id>" in call order.
  std::map<std::string, std::vector<std::string>> Outcomes() {
    std::map<std::string, std::vector<std::string>> out;
    for (const Call& c : Calls()) {
      out[c.pending.object_id.String()].push_back((c.expired ? "expired " : "sent ") +
                                                  c.pending.notification_id);
    }
    return out;
  }
  // The notification ids dispatched, in call order.
  std::vector<std::string> IDs() {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.pending.notification_id);
    return out;
  }

 private:
  orvel::base::Mutex mu_;
  orvel::base::CondVar cv_;
  bool held_ = false;
  bool fail_ = false;
  const base::Context* held_ctx_ = nullptr;
  int entered_ = 0;
  std::vector<Call> calls_;
};

// With its defaults it reports epoch 0 and owns every key, which lets through a request built with
// the default epoch of Requested.
class FakeOwnership final : public notifier::Ownership {
 public:
  uint64_t Epoch() override { return epoch.load(); }
  bool Owns(std::string_view key) override {
    // Counted before the wait, so a test can see that a pass is inside Owns while it is still held
    // there.
    owns_calls.fetch_add(1);
    orvel::base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !held_; });
    return !not_owned.contains(std::string(key));
  }
  // While held, Owns waits (the consumer's lock held) until released.
  void Hold(bool on) {
    orvel::base::MutexLock lock(mu_);
    held_ = on;
    cv_.NotifyAll();
  }

  std::atomic<uint64_t> epoch{0};
  std::atomic<int> owns_calls{0};
  std::set<std::string> not_owned;  // set before the consumer runs

 private:
  orvel::base::Mutex mu_;
  orvel::base::CondVar cv_;
  bool held_ = false;
};

// Counts what the consumer reports. The counters are atomic and the sizes are under mu_ because
// the reports may come from a thread other than the one checking them.
class CountingObserver final : public notifier::Observer {
 public:
  void ObserveNotifierBlocked() override { blocked.fetch_add(1); }
  void ObserveNotifierFenced() override { fenced.fetch_add(1); }
  void ObserveNotifierPending(int n) override {
    orvel::base::MutexLock lock(mu_);
    pending.push_back(n);
  }
  // The sizes in the order reported, as a copy, so a test can follow the table through a series of
  // events.
  std::vector<int> Pending() {
    orvel::base::MutexLock lock(mu_);
    return pending;
  }

  std::atomic<int> blocked{0};
  std::atomic<int> fenced{0};

 private:
  orvel::base::Mutex mu_;
  std::vector<int> pending;
};

eventlog::Event Requested(uint64_t seq, std::string obj, std::string id,
                          std::vector<std::string> contacts, uint64_t epoch = 0) {
  // Leaves level and at as the type sets them; a test that depends on a request's age or level
  // uses RequestedAt.
  eventlog::NotificationRequested r;
  r.id = state::NewServiceID(std::move(obj), "http");
  r.notification_id = std::move(id);
  r.contacts = std::move(contacts);
  r.status = state::Status::kCritical;
  r.output = "down";
  return eventlog::NewEvent(seq, {.epoch = epoch, .writer = "e1"},
                            std::make_shared<const eventlog::Payload>(std::move(r)));
}

// A request of level `level` made at `at`, stamped with `epoch`.
eventlog::Event RequestedAt(uint64_t seq, std::string obj, std::string id, base::Time at,
                            int64_t level, uint64_t epoch) {
  eventlog::NotificationRequested r;
  r.id = state::NewServiceID(std::move(obj), "http");
  r.notification_id = std::move(id);
  r.contacts = std::vector<std::string>{"ops"};
  r.level = level;
  r.at = at;
  return eventlog::NewEvent(seq, {.epoch = epoch, .writer = "e1"},
                            std::make_shared<const eventlog::Payload>(std::move(r)));
}

// The object is web1/http whatever id is given. Closing a request of web2 with it still works, as
// the consumer matches outcomes by notification id.
eventlog::Event Sent(uint64_t seq, std::string id, std::string contact) {
  eventlog::NotificationSent s;
  s.id = state::NewServiceID("web1", "http");
  s.notification_id = std::move(id);
  s.contact = std::move(contact);
  return eventlog::NewEvent(seq, {}, std::make_shared<const eventlog::Payload>(std::move(s)));
}

// With terminal false the contact stays open for another try; with true it is closed. As in Sent,
// the object is web1/http for any id.
eventlog::Event Failed(uint64_t seq, std::string id, std::string contact, bool terminal) {
  eventlog::NotificationFailed f;
  f.id = state::NewServiceID("web1", "http");
  f.notification_id = std::move(id);
  f.contact = std::move(contact);
  f.attempt = 1;
  f.terminal = terminal;
  return eventlog::NewEvent(seq, {}, std::make_shared<const eventlog::Payload>(std::move(f)));
}

// A RunLoop on a thread of its own, stopped and joined by Stop or at the end.
class Running {
 public:
  // Keeps a reference to c in the thread, so a Running must be declared after the consumer and its
  // fakes. It is then destroyed, and its thread joined, before they are.
  explicit Running(notifier::Consumer& c) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    // The context is copied into the lambda because the local one ends with the constructor while
    // the thread runs on.
    thread_ = std::thread([&c, ctx = ctx] { EXPECT_TRUE(c.RunLoop(ctx).ok()); });
  }
  ~Running() { Stop(); }
  // May be called twice: after an explicit Stop the thread is no longer joinable, so the
  // destructor's call does not join again. RunLoop dispatches what is queued before it returns, so
  // those calls are recorded once this is over.
  void Stop() {
    cancel_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::Canceler cancel_;
  std::thread thread_;
};

// Runs a RunLoop that is stopped from the start: it dispatches exactly what
// was queued before it.
void Drain(notifier::Consumer& c) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel.Cancel();
  // Returns once the queue is empty, so the caller can check results without waiting. The same
  // consumer can be run again later, as CatchUp does.
  ORVEL_ASSERT_OK(c.RunLoop(ctx));
}

const base::Context kCtx;

TEST(ConsumerTest, CatchUp) {
  {
    SCOPED_TRACE("head 0 starts caught up");
    FakeDispatcher d;
    auto c = notifier::NewConsumer(d, 0);
    ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(1, "web1", "n1", {"ops"})));
    Drain(*c);
    EXPECT_THAT(d.IDs(), ElementsAre("n1"));
  }
  {
    SCOPED_TRACE("head at an event of another kind");
    FakeDispatcher d;
    auto c = notifier::NewConsumer(d, 5);
    ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(3, "web1", "n1", {"ops"})));
    ORVEL_ASSERT_OK(c->Apply(kCtx, Sent(4, "other", "ops")));
    // Only events 3 and 4 have been read and the head is 5, so this loop has nothing to send. The
    // request stays stored for the next one.
    Drain(*c);
    EXPECT_THAT(d.IDs(), IsEmpty());
    // The follower never shows seq 5; the next notification event is 6.
    ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(6, "web2", "n2", {"ops"})));
    Drain(*c);
    // The two objects may fall to different shards, so the order between them is left open.
    EXPECT_THAT(d.IDs(), ::testing::UnorderedElementsAre("n1", "n2"));
  }
  {
    SCOPED_TRACE("a re-own pass before the head queues too");
    FakeDispatcher d;
    auto c = notifier::NewConsumer(d, 5);
    ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(3, "web1", "n1", {"ops"})));
    Running run(*c);
    // No progress source is given here, so the consumer cannot tell how far its follower is, and a
    // membership change queues the stored request although event 5 was not seen.
    c->OwnershipChanged();
    ASSERT_TRUE(d.WaitCalls(1));
    run.Stop();
    EXPECT_THAT(d.IDs(), ElementsAre("n1"));
  }
}

// Knowing how far its follower has read, the consumer catches up the moment
// that reaches the head, with no notification event there and no membership
// change; before, a membership change queues nothing, since what follows in
// the log may show a stored request delivered already.
TEST(ConsumerTest, CatchUpByTheFollowersProgress) {
  const base::Time t0 = base::Time::FromUnixSeconds(1'772'359'200);
  // Limits real waiting to 20 seconds; the consumer's own timers run on the fake clock, which
  // moves by Advance.
  auto [bound, release] = base::WithTimeout(kCtx, absl::Seconds(20));
  {
    SCOPED_TRACE("a membership change before the follower read to the head");
    FakeDispatcher d;
    auto clk = std::make_shared<orvel::clock::Fake>(t0);
    // The follower stands at 3 with the head at 5, so events 4 and 5 could still show n1
    // delivered.
    std::atomic<uint64_t> read{3};
    auto c = notifier::NewConsumer(
        d, 5, {notifier::WithClock(clk), notifier::WithProgress([&] { return read.load(); })});
    ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(3, "web1", "n1", {"ops"})));
    Running run(*c);
    ORVEL_ASSERT_OK(clk->WaitForTimers(bound, 1));  // waiting for a change or a look
    c->OwnershipChanged();
    ORVEL_ASSERT_OK(clk->WaitForTimers(bound, 2));  // that pass is over
    run.Stop();                                     // dispatches what was queued
    EXPECT_THAT(d.IDs(), IsEmpty());
  }
  {
    SCOPED_TRACE("the follower read to the head past other kinds");
    FakeDispatcher d;
    auto clk = std::make_shared<orvel::clock::Fake>(t0);
    std::atomic<uint64_t> read{3};
    auto c = notifier::NewConsumer(
        d, 5, {notifier::WithClock(clk), notifier::WithProgress([&] { return read.load(); })});
    ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(3, "web1", "n1", {"ops"})));
    Running run(*c);
    // Stored before the clock moves, so the look that the timer brings finds 5, the head. Nothing
    // is applied at 4 or 5, so no event could bring the catch-up instead.
    read = 5;
    ORVEL_ASSERT_OK(clk->WaitForTimers(bound, 1));
    clk->Advance(absl::Milliseconds(20));
    // Seeing n1 before n2 is applied fixes the order checked below, though the two belong to
    // different objects.
    ASSERT_TRUE(d.WaitCalls(1));
    // Caught up for good: a request now goes out as it is applied.
    ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(6, "web2", "n2", {"ops"})));
    ASSERT_TRUE(d.WaitCalls(2));
    run.Stop();
    EXPECT_THAT(d.IDs(), ElementsAre("n1", "n2"));
  }
  release();
}

// A restarted process (its epoch above the old run's) finds requests the old
// run left undelivered: they go out at the catch-up, each object's in the
// order requested, except those that waited longer than their level's
// renotification interval, which are expired instead of sent as if new.
TEST(ConsumerTest, HeldBackRequestsGoOutInOrderAndStaleOnesExpire) {
  const base::Time now = base::Time::FromUnixSeconds(1'772'359'200);
  auto clk = std::make_shared<orvel::clock::Fake>(now);
  auto own = std::make_shared<FakeOwnership>();
  // Above 4100, the highest epoch in the log built below, so nothing is fenced and the outcome
  // depends on order and age.
  own->epoch = 9001;
  auto obs = std::make_shared<CountingObserver>();
  auto sink = std::make_shared<base::log::MemorySink>();
  const state::ObjectID web1 = state::NewServiceID("web1", "http");
  FakeDispatcher d;
  uint64_t seq = 0;
  std::vector<eventlog::Event> log;
  std::vector<std::string> want_web1 = {"expired n00"};
  log.push_back(RequestedAt(++seq, "web1", "n00", now - absl::Hours(3), 0, 4000));
  // Enough of them that the table's own order would show.
  for (int i = 1; i <= 30; ++i) {
    const std::string id = absl::StrFormat("n%02d", i);
    // n01 has waited 30 minutes and n30 one minute, all within the hour allowed at level 0.
    log.push_back(RequestedAt(++seq, "web1", id, now - absl::Minutes(31 - i), 0, 4000 + i));
    if (i != 5) want_web1.push_back("sent " + id);
  }
  // Twenty minutes would be fine at level 0, but this request is of level 1, whose interval is ten
  // minutes.
  log.push_back(RequestedAt(++seq, "web1", "escalated", now - absl::Minutes(20), 1, 4100));
  want_web1.push_back("expired escalated");
  log.push_back(RequestedAt(++seq, "web1", "untimed", base::Time(), 0, 4100));  // no age
  want_web1.push_back("sent untimed");
  // web2 has no intervals configured below, so even five hours of waiting do not expire this one.
  log.push_back(RequestedAt(++seq, "web2", "unlisted", now - absl::Hours(5), 0, 4100));
  log.push_back(Sent(++seq, "n05", "ops"));  // delivered before the crash
  // The head is the number of the last event, 35. The Sent for n05 is therefore read before the
  // catch-up, and n05 is not dispatched again.
  auto c = notifier::NewConsumer(
      d, seq,
      {notifier::WithOwnership(own), notifier::WithObserver(obs), notifier::WithClock(clk),
       notifier::WithLogger(base::log::NewLogger(sink)),
       notifier::WithRenotifyIntervals({{web1, {absl::Hours(1), absl::Minutes(10)}}})});
  for (const eventlog::Event& e : log) ORVEL_ASSERT_OK(c->Apply(kCtx, e));
  Drain(*c);

  EXPECT_EQ(d.Outcomes(), (std::map<std::string, std::vector<std::string>>{
                              {"web1/http", want_web1}, {"web2/http", {"sent unlisted"}}}));
  EXPECT_EQ(obs->fenced, 0);
  const std::vector<Call> calls = d.Calls();
  const auto expired = std::find_if(
      calls.begin(), calls.end(), [](const Call& c) { return c.pending.notification_id == "n00"; });
  // Has to end the test when n00 is missing, because the next check reads through the iterator.
  ASSERT_NE(expired, calls.end());
  EXPECT_EQ(expired->expired,
            "notifier: expired: requested 3h0m0s ago, longer than its renotification interval "
            "1h0m0s");
  EXPECT_THAT(sink->Text(), HasSubstr("notifier: notification expired"));
  EXPECT_THAT(sink->Text(), HasSubstr("notification_id=escalated"));
}

TEST(ConsumerTest, EpochFenceAndOwnership) {
  FakeDispatcher d;
  auto own = std::make_shared<FakeOwnership>();
  auto obs = std::make_shared<CountingObserver>();
  own->epoch = 5;
  own->not_owned = {"db1/http"};
  auto c = notifier::NewConsumer(d, 0, {notifier::WithOwnership(own), notifier::WithObserver(obs)});

  // An empty request makes no entry but still raises the fence to 6.
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(1, "web1", "empty", {}, 6)));
  EXPECT_THAT(obs->Pending(), ElementsAre(0));
  // The request itself carries 0, but the fence stands at 6 and the process's own epoch is 5, so
  // it is held back and counted.
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(2, "web1", "low", {"ops"}, 0)));
  EXPECT_EQ(obs->fenced, 1);

  // Raises the fence to 7, again above the own epoch of 5.
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(3, "web2", "n7", {"ops"}, 7)));
  EXPECT_EQ(obs->fenced, 2);
  // Not owned: skipped, not counted.
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(4, "db1", "theirs", {"ops"}, 0)));
  EXPECT_EQ(obs->fenced, 2);
  // Nothing was queued, but the fenced requests stay stored, which the second half of the test
  // depends on.
  Drain(*c);
  EXPECT_THAT(d.IDs(), IsEmpty());

  // Level with the fence of 7, which is enough: the pass after the ownership change sends both
  // fenced requests. The one of db1/http stays back, being still not owned.
  own->epoch = 7;
  Running run(*c);
  c->OwnershipChanged();
  ASSERT_TRUE(d.WaitCalls(2));
  // In flight now: another pass queues nothing more.
  c->OwnershipChanged();
  run.Stop();
  EXPECT_THAT(d.IDs(), ::testing::UnorderedElementsAre("low", "n7"));
  EXPECT_EQ(obs->fenced, 2);
}

TEST(ConsumerTest, OutcomesCloseContacts) {
  FakeDispatcher d;
  auto obs = std::make_shared<CountingObserver>();
  auto c = notifier::NewConsumer(d, 0, {notifier::WithObserver(obs)});
  // b is listed twice. The dispatcher receives both copies, and a single outcome for b closes both
  // at the end.
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(1, "web1", "n1", {"a", "b", "c", "b"})));
  ORVEL_ASSERT_OK(c->Apply(kCtx, Failed(2, "n1", "a", false)));  // retried: stays open
  ORVEL_ASSERT_OK(c->Apply(kCtx, Failed(3, "n1", "c", true)));
  ORVEL_ASSERT_OK(c->Apply(kCtx, Sent(4, "n1", "zz")));  // not a contact of it
  ORVEL_ASSERT_OK(c->Apply(kCtx, Sent(5, "nx", "a")));   // not requested
  // All closed before its dispatch: the queued id is skipped.
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(6, "web2", "n2", {"a"})));
  ORVEL_ASSERT_OK(c->Apply(kCtx, Sent(7, "n2", "a")));
  Drain(*c);
  ASSERT_EQ(d.Calls().size(), 1u);
  // c is gone through its terminal failure, while a is kept because its failure was not terminal.
  // The outcome for zz changed nothing.
  EXPECT_THAT(d.Calls()[0].pending.contacts, ElementsAre("a", "b", "b"));
  ORVEL_ASSERT_OK(c->Apply(kCtx, Sent(8, "n1", "a")));
  ORVEL_ASSERT_OK(c->Apply(kCtx, Failed(9, "n1", "b", true)));
  // One size per applied event: n1 makes it 1, n2 makes it 2 at the sixth event, the Sent for n2
  // brings it back to 1, and the last failure closes b and leaves 0.
  EXPECT_THAT(obs->Pending(), ElementsAre(1, 1, 1, 1, 1, 2, 1, 1, 0));
}

TEST(ConsumerTest, RepeatedIDReplacesTheEntry) {
  FakeDispatcher d;
  auto c = notifier::NewConsumer(d, 10);
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(1, "web1", "n1", {"a", "b"})));
  // Closes a in the first entry. The second request brings its own contact list, so a is open
  // again below.
  ORVEL_ASSERT_OK(c->Apply(kCtx, Sent(2, "n1", "a")));
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(3, "web1", "n1", {"a", "b", "c"})));
  // Event 10 is the head. It matches no request and serves to bring the catch-up, which dispatches
  // n1 once although it was requested twice.
  ORVEL_ASSERT_OK(c->Apply(kCtx, Sent(10, "n0", "a")));
  Drain(*c);
  ASSERT_EQ(d.Calls().size(), 1u);
  EXPECT_THAT(d.Calls()[0].pending.contacts, ElementsAre("a", "b", "c"));
}

TEST(ConsumerTest, MacrosAsOfTheRequest) {
  FakeDispatcher d;
  const state::ObjectID web1 = state::NewServiceID("web1", "http");
  auto c = notifier::NewConsumer(
      d, 0, {notifier::WithMacros({{web1, orvel::macro::Context{.host_name = "old"}}})});
  // Applied before the Reload but dispatched after it, so n1 can show the old name only if the
  // macros are taken at Apply.
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(1, "web1", "n1", {"a"})));
  c->Reload({{web1, orvel::macro::Context{.host_name = "new"}}});
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(2, "web1", "n2", {"a"})));
  // web2 has no macros configured, so its host name comes out empty.
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(3, "web2", "n3", {"a"})));
  Drain(*c);
  std::map<std::string, std::string> hosts;
  for (const Call& call : d.Calls())
    hosts[call.pending.notification_id] = call.pending.macro.host_name;
  EXPECT_EQ(hosts, (std::map<std::string, std::string>{{"n1", "old"}, {"n2", "new"}, {"n3", ""}}));
}

TEST(ConsumerTest, FullShardBlocksTheFollower) {
  FakeDispatcher d;
  auto obs = std::make_shared<CountingObserver>();
  // With one shard and one queue slot, the held n1 keeps the shard busy, n2 takes the slot, and n3
  // finds no room.
  auto c = notifier::NewConsumer(
      d, 0, {notifier::WithShards(1), notifier::WithQueueSize(1), notifier::WithObserver(obs)});
  d.Hold(true);
  Running run(*c);
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(1, "web1", "n1", {"a"})));
  ASSERT_TRUE(d.WaitEntered(1));
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(2, "web2", "n2", {"a"})));  // fills the queue
  EXPECT_EQ(obs->blocked, 0);
  std::atomic<bool> returned{false};
  std::thread third([&] {
    EXPECT_TRUE(c->Apply(kCtx, Requested(3, "web3", "n3", {"a"})).ok());
    returned = true;
  });
  // Polls for up to five seconds until the consumer reports the blocked Apply; the check after the
  // loop decides whether it did.
  for (int i = 0; i < 1000 && obs->blocked == 0; ++i) absl::SleepFor(absl::Milliseconds(5));
  EXPECT_EQ(obs->blocked, 1);
  EXPECT_FALSE(returned);
  d.Hold(false);
  third.join();
  ASSERT_TRUE(d.WaitCalls(3));
  EXPECT_THAT(d.IDs(), ElementsAre("n1", "n2", "n3"));

  // A follower whose context ends while it waits gets the context's error.
  d.Hold(true);
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(4, "web1", "n4", {"a"})));
  // The count runs from the start of the test: n1 to n3 have entered already, and n4 is the
  // fourth.
  ASSERT_TRUE(d.WaitEntered(4));
  // Takes the only slot, so n6 below has to wait until its 50 milliseconds are over.
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(5, "web1", "n5", {"a"})));
  auto [ctx, cancel] = base::WithTimeout(kCtx, absl::Milliseconds(50));
  base::Status st = c->Apply(ctx, Requested(6, "web1", "n6", {"a"}));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::kErrDeadlineExceeded));
  // Must come before run is destroyed: its join waits for n4, which does not leave Dispatch while
  // the hold is on.
  d.Hold(false);
}

TEST(ConsumerTest, OwnershipChangesDuringAPassCollapse) {
  FakeDispatcher d;
  auto own = std::make_shared<FakeOwnership>();
  own->not_owned = {"db1/http"};
  auto c = notifier::NewConsumer(d, 0, {notifier::WithOwnership(own)});
  // Never owned, so every pass asks about it once.
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(1, "db1", "n1", {"a"})));
  // Drops whatever Apply asked, so the count below covers the passes alone. The hold follows Apply
  // for a like reason: an Apply waiting in Owns would block the test's own thread.
  own->owns_calls = 0;
  own->Hold(true);
  Running run(*c);
  c->OwnershipChanged();
  for (int i = 0; i < 1000 && own->owns_calls == 0; ++i) absl::SleepFor(absl::Milliseconds(5));
  ASSERT_EQ(own->owns_calls, 1);  // the first pass is inside Owns
  // The consumer is busy in its first pass, so these 100 signals merge into one that waits. That
  // gives one more pass and two questions in total, not 101.
  for (int i = 0; i < 100; ++i) c->OwnershipChanged();
  own->Hold(false);
  // A signal still waiting would be taken before the stop is seen.
  run.Stop();
  EXPECT_EQ(own->owns_calls, 2);
  EXPECT_THAT(d.IDs(), IsEmpty());
}

TEST(ConsumerTest, StopDrainsUncancelled) {
  FakeDispatcher d;
  auto sink = std::make_shared<base::log::MemorySink>();
  auto c = notifier::NewConsumer(
      d, 0, {notifier::WithShards(1), notifier::WithLogger(base::log::NewLogger(sink))});
  d.Hold(true);
  Running run(*c);
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(1, "web1", "n1", {"a"})));
  // n1 must be inside Dispatch before the others are applied, so that it is the one running at the
  // stop and they are still queued.
  ASSERT_TRUE(d.WaitEntered(1));
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(2, "web2", "n2", {"a"})));
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(3, "web3", "n3", {"a"})));
  // Stop needs a thread of its own, since its join cannot return while n1 is held and this thread
  // has to release it.
  std::thread stop([&] { run.Stop(); });
  // Makes sure that the cancellation has reached n1 before the release; otherwise n1 could finish
  // with its context still live.
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return d.HeldContextDone(); }));
  d.Hold(false);
  stop.join();
  const std::vector<Call> calls = d.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].ctx_done);  // the one running at the stop saw it
  EXPECT_FALSE(calls[1].ctx_done);
  EXPECT_FALSE(calls[2].ctx_done);
  // The stop's own cancellation is not a failure worth a line.
  EXPECT_THAT(sink->Text(), ::testing::Not(HasSubstr("dispatch failed")));
}

TEST(ConsumerTest, FailedDispatchWaitsForTheNextOwnershipChange) {
  FakeDispatcher d;
  auto sink = std::make_shared<base::log::MemorySink>();
  auto c = notifier::NewConsumer(d, 0, {notifier::WithLogger(base::log::NewLogger(sink))});
  d.Fail(true);
  Running run(*c);
  ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(1, "web1", "n1", {"a"})));
  ASSERT_TRUE(d.WaitCalls(1));
  // A later event does not queue it again; an ownership change does.
  ORVEL_ASSERT_OK(c->Apply(kCtx, Failed(2, "n1", "a", false)));
  // Dispatch records a call and reads fail_ under one lock, so once WaitCalls has returned the
  // first call has its failure, and this affects later ones.
  d.Fail(false);
  // The failure has to be handled before the ownership change, because a pass queues nothing for a
  // request still in flight.
  for (int i = 0; i < 1000 && !absl::StrContains(sink->Text(), "dispatch failed"); ++i) {
    absl::SleepFor(absl::Milliseconds(5));
  }
  EXPECT_EQ(d.Calls().size(), 1u);
  c->OwnershipChanged();
  ASSERT_TRUE(d.WaitCalls(2));
  run.Stop();
  EXPECT_EQ(d.Calls().size(), 2u);
  const std::vector<std::string> lines = sink->Lines();
  // Two calls but one line: the retry that succeeds is not logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WARN"));
  EXPECT_THAT(lines[0], HasSubstr("notifier: dispatch failed"));
  EXPECT_THAT(lines[0], HasSubstr("object=web1/http"));
  EXPECT_THAT(lines[0], HasSubstr("notification_id=n1"));
  EXPECT_THAT(lines[0], HasSubstr("deliver: webhook status 503"));
}

TEST(ConsumerTest, PerObjectOrderAcrossShards) {
  FakeDispatcher d;
  // Queues of 8 are small beside 1000 requests, so Apply may have to wait for room, and the loop
  // must be running by then.
  auto c = notifier::NewConsumer(d, 0, {notifier::WithShards(4), notifier::WithQueueSize(8)});
  Running run(*c);
  std::map<std::string, std::vector<std::string>> want;
  for (int i = 0; i < 1000; ++i) {
    // Fifty objects with twenty ids each; host0, for example, gets n0, n50 and so on up to n950.
    const std::string obj = absl::StrCat("host", i % 50);
    const std::string id = absl::StrCat("n", i);
    want[obj + "/http"].push_back(id);
    ORVEL_ASSERT_OK(c->Apply(kCtx, Requested(i + 1, obj, id, {"a"})));
  }
  ASSERT_TRUE(d.WaitCalls(1000));
  run.Stop();
  std::map<std::string, std::vector<std::string>> got;
  for (const Call& call : d.Calls()) {
    got[call.pending.object_id.String()].push_back(call.pending.notification_id);
  }
  // Compared per object, since the order between objects is left open. A lost, repeated or swapped
  // id would show here.
  EXPECT_EQ(got, want);
}

}  // namespace
