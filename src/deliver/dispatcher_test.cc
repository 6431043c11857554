/*
 * Checks the dispatcher's retries, back-off, event records and digests against a fake clock that
 * moves when a test advances it. A test fills the fixture's routes, waits, policy and jitter, and
 * the first use of the dispatcher copies them into it. Scripted adapters then answer the attempts
 * and keep what they were given, while the event log, the failure counter, the jitter's record and
 * the log sink show what the dispatcher did. A dispatch that has to wait runs on a thread of its
 * own while the test thread steps the clock. Digest tests run the group loop on another thread,
 * which the fixture stops and joins.
 */
#include "deliver/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log.h"
#include "base/mutex.h"
#include "clock/fake.h"
#include "deliver/test_helpers.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace deliver = orvel::deliver;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;
using deliver::testing::NewYear;
using deliver::testing::RefusingLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Does not wrap kErrPermanent, so the dispatcher treats it as worth a retry.
const base::Error kUnavailable("webhook: status 503");

// What an adapter was given in one call.
struct Call {
  // Tells DeliverBatch from Deliver, so a test can see that a window holding one delivery was not
  // sent as a batch.
  bool batch = false;
  std::vector<deliver::Delivery> deliveries;
  base::Time now;         // the clock's reading at the call
  bool ctx_done = false;  // at the call's end
};

// Answers call i with script[i] (the last entry repeats); a null script
// entry waits for the call's context to end and answers its error.
class ScriptedAdapter : public deliver::Adapter {
 public:
  // The script needs at least one entry, because the last index is computed as size() - 1. With
  // block_first, call 0 waits for its context and answers the context's error in place of
  // script[0]; call 1 goes on with script[1], or with the last entry when there is no second.
  ScriptedAdapter(std::shared_ptr<const clock::Clock> clk, std::vector<base::Status> script,
                  bool block_first = false)
      : clk_(std::move(clk)), script_(std::move(script)), block_first_(block_first) {}

  base::Status Deliver(const base::Context& ctx, const deliver::Delivery& d) override {
    return Answer(ctx, Call{.batch = false, .deliveries = {d}});
  }

  // Lists finished calls in the order they ended; a call still blocked on its context is not in it
  // yet. Returns a copy, so the test can read it while other threads go on delivering.
  std::vector<Call> Calls() const {
    orvel::base::MutexLock lock(mu_);
    return calls_;
  }
  size_t CallCount() const {
    orvel::base::MutexLock lock(mu_);
    return calls_.size();
  }

 protected:
  // Takes its number under the lock, works without it and records the call under the lock again.
  // Holding mu_ across the wait for the context would block a test thread that asks for Calls or
  // CallCount meanwhile.
  base::Status Answer(const base::Context& ctx, Call call) {
    size_t n;
    {
      orvel::base::MutexLock lock(mu_);
      n = answered_++;
    }
    call.now = clk_->Now();
    // With two entries, call 0 takes script[0], call 1 takes script[1], and call 5 takes
    // script[min(5, 1)], again script[1].
    base::Status result = script_[std::min(n, script_.size() - 1)];
    if (n == 0 && block_first_) {
      ctx.Wait();
      result = ctx.Err();
    }
    // Read before returning, while the attempt's context is still the adapter's to use; it shows
    // whether the attempt was cut off or cancelled during the call.
    call.ctx_done = ctx.Done();
    orvel::base::MutexLock lock(mu_);
    calls_.push_back(std::move(call));
    return result;
  }

 private:
  const std::shared_ptr<const clock::Clock> clk_;
  const std::vector<base::Status> script_;
  const bool block_first_;
  mutable orvel::base::Mutex mu_;
  // Counts calls begun, whereas calls_ holds calls finished; the two differ while a call is in
  // progress.
  size_t answered_ = 0;
  std::vector<Call> calls_;
};

// Both ways of sending draw on the same script and the same count: a batch answered by script[0]
// is followed by a single delivery answered by script[1].
class ScriptedBatchAdapter final : public ScriptedAdapter, public deliver::BatchAdapter {
 public:
  using ScriptedAdapter::ScriptedAdapter;

  base::Status DeliverBatch(const base::Context& ctx,
                            std::span<const deliver::Delivery> batch) override {
    // The span only refers to the caller's deliveries, so they are copied into the record, which
    // is read after the call has returned.
    return Answer(ctx, Call{.batch = true, .deliveries = {batch.begin(), batch.end()}});
  }
};

// The counter is atomic because the dispatcher's threads raise it while the test thread may read
// it.
class CountingObserver final : public deliver::DeliveryObserver {
 public:
  void ObserveDeliveryFailure() override { ++failures; }
  std::atomic<int> failures{0};
};

// Records every delay asked for and answers it through `answer`.
class RecordingJitter final : public deliver::Jitter {
 public:
  explicit RecordingJitter(std::function<absl::Duration(absl::Duration)> answer)
      : answer_(std::move(answer)) {}

  absl::Duration Duration(absl::Duration d) const override {
    // The answer function runs outside the lock, so it must itself allow concurrent calls. Both
    // vectors are then extended under one lock, which keeps Asked()[i] and Answered()[i] a pair.
    const absl::Duration out = answer_(d);
    orvel::base::MutexLock lock(mu_);
    asked_.push_back(d);
    answered_.push_back(out);
    return out;
  }

  std::vector<absl::Duration> Asked() const {
    orvel::base::MutexLock lock(mu_);
    return asked_;
  }
  std::vector<absl::Duration> Answered() const {
    orvel::base::MutexLock lock(mu_);
    return answered_;
  }

 private:
  const std::function<absl::Duration(absl::Duration)> answer_;
  mutable orvel::base::Mutex mu_;
  mutable std::vector<absl::Duration> asked_;
  mutable std::vector<absl::Duration> answered_;
};

absl::Duration Half(absl::Duration d) { return d / 2; }
// Makes each back-off zero, so a test can call Dispatch on its own thread without anyone moving
// the clock.
absl::Duration Nothing(absl::Duration) { return absl::ZeroDuration(); }

// An event's kind, contact, attempt and terminal flag, for comparing lists.
std::string Outcome(const eventlog::Event& e) {
  if (const auto* s = std::get_if<eventlog::NotificationSent>(e.payload.get())) {
    return "sent " + s->contact;
  }
  // A second failed attempt for ops reads "failed ops 2", and a final fourth one "failed ops 4
  // terminal". A success shows no attempt number.
  if (const auto* f = std::get_if<eventlog::NotificationFailed>(e.payload.get())) {
    return "failed " + f->contact + " " + std::to_string(f->attempt) +
           (f->terminal ? " terminal" : "");
  }
  return "other";
}

// Settings must be in place before the first call of Dispatcher(), which hands copies of them to
// the new object; changing routes_, waits_ or policy_ later has no effect on it.
class DispatcherTest : public ::testing::Test {
 protected:
  // Joins the loop before the members it uses are destroyed, also when a failed ASSERT has left
  // the test early. Destroying a std::thread that is still joinable would end the process.
  ~DispatcherTest() override { StopGroupLoop(); }

  // Registers the address along with the adapter, since a contact lacking either fails without an
  // attempt. Tests of those failures leave the contact out or write addresses_ directly.
  void Route(const std::string& contact, std::shared_ptr<deliver::Adapter> adapter) {
    routes_[contact] = std::move(adapter);
    addresses_[contact] = contact + "@example.com";
  }
  // The returned pointer shares the adapter with the route, so the test can inspect its calls
  // afterwards.
  std::shared_ptr<ScriptedBatchAdapter> RouteScripted(const std::string& contact,
                                                      std::vector<base::Status> script) {
    auto adapter = std::make_shared<ScriptedBatchAdapter>(clk_, std::move(script));
    Route(contact, adapter);
    return adapter;
  }

  // Creation is not locked. A test with several dispatching threads must call this once before
  // starting them.
  deliver::Dispatcher& Dispatcher() {
    if (!dispatcher_) {
      dispatcher_ = deliver::NewDispatcher(
          clk_, log_, std::make_shared<deliver::StaticResolver>(addresses_), routes_, waits_,
          policy_, jitter_, failures_, base::log::NewLogger(sink_));
    }
    return *dispatcher_;
  }

  // The request time lies an hour before the clock's start, so a delivery stamped from the pending
  // notification instead of the clock would show. The host is part of both the object and the
  // notification id, which lets digest tests tell deliveries apart.
  deliver::Pending NewPending(std::vector<std::string> contacts, std::string host = "web1") {
    return deliver::Pending{.object_id = state::NewServiceID(host, "http"),
                            .notification_id = host + "/http|PROBLEM|1|1|2026-01-01T00:00:00Z",
                            .kind = state::NotifyKind::kProblem,
                            .level = 1,
                            .contacts = std::move(contacts),
                            .at = NewYear() - absl::Hours(1),
                            .macro = {.host_name = host, .service_desc = "http"},
                            .status = state::Status::kCritical,
                            .output = "connection refused",
                            .perfdata = "time=0.5s",
                            .problem_since = NewYear() - absl::Hours(2),
                            .author = "alice",
                            .comment = "looking"};
  }

  std::vector<std::string> Outcomes() {
    std::vector<std::string> out;
    for (const eventlog::Event& e : log_.Events()) out.push_back(Outcome(e));
    return out;
  }

  // Moves the fake clock on in steps whenever something waits on it, until
  // done() holds; false when that takes longer than 20 real seconds.
  bool DriveUntil(const std::function<bool()>& done,
                  absl::Duration step = absl::Milliseconds(100)) {
    // The limit is in real time, because the fake clock stands still when nothing waits on it and
    // could not end a hung test.
    const absl::Time give_up = absl::Now() + absl::Seconds(20);
    while (!done()) {
      if (absl::Now() > give_up) return false;
      // Advancing only while a timer is pending keeps fake time from running on during an attempt
      // that does not wait. A 500 ms back-off thus takes five steps of 100 ms.
      if (clk_->PendingTimers() > 0) {
        clk_->Advance(step);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }

  // Dispatch on a thread of its own while the clock is driven.
  base::Status DispatchDriven(const deliver::Pending& pending,
                              absl::Duration step = absl::Milliseconds(100)) {
    std::atomic<bool> finished{false};
    base::Status result;
    std::thread t([&] {
      // The result is written before finished is set, and the caller reads it after the join, so
      // the plain Status needs no lock.
      result = Dispatcher().Dispatch(ctx_, pending);
      finished = true;
    });
    // EXPECT rather than ASSERT: the thread must still be joined, and ASSERT's bare return would
    // not compile in a function that returns a Status.
    EXPECT_TRUE(DriveUntil([&] { return finished.load(); }, step));
    t.join();
    return result;
  }

  void StartGroupLoop() {
    // Builds the dispatcher on the test thread first, so the loop's thread finds dispatcher_ set
    // and does not race with its creation.
    Dispatcher();
    loop_ = std::thread([this] { dispatcher_->RunGroupLoop(loop_ctx_); });
  }
  // Returns once the loop has made its final flush, so the outcomes of windows still open are in
  // the log by then. May be called twice, by a test and again by the destructor; joinable() skips
  // the second join.
  void StopGroupLoop() {
    stop_loop_();
    if (loop_.joinable()) loop_.join();
  }

  // Waits, leaving the clock alone, until the log holds n events; false
  // after 20 real seconds.
  bool WaitForEvents(size_t n) {
    // Suits tests that check exact instants: they have already moved the clock to the deadline,
    // and stepping it further would blur the times recorded.
    const absl::Time give_up = absl::Now() + absl::Seconds(20);
    while (log_.Events().size() < n) {
      if (absl::Now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  const base::Context ctx_;
  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(NewYear());
  RefusingLog log_;
  std::shared_ptr<CountingObserver> failures_ = std::make_shared<CountingObserver>();
  std::shared_ptr<RecordingJitter> jitter_ = std::make_shared<RecordingJitter>(Half);
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  absl::flat_hash_map<std::string, std::string> addresses_;
  deliver::Routes routes_;
  deliver::GroupWaits waits_;
  // The process's policy (4 attempts, 1 s, 30 s) without the attempt limit,
  // which a test that drives the clock would otherwise run out under an
  // attempt in progress.
  deliver::RetryPolicy policy_{.timeout = absl::ZeroDuration()};
  // Declared after log_ and so destroyed before it, as the dispatcher holds a reference to the
  // log.
  std::unique_ptr<deliver::Dispatcher> dispatcher_;
  // Must stay ahead of the two references below, which name its halves and are initialised from it
  // in declaration order.
  std::pair<base::Context, base::Canceler> loop_scope_ = base::WithCancel(base::Context());
  const base::Context& loop_ctx_ = loop_scope_.first;
  const base::Canceler& stop_loop_ = loop_scope_.second;
  std::thread loop_;
};

// The back-offs of 0.5 s, 1 s and 2 s move the clock about 3.5 s between the first attempt and the
// last.
TEST_F(DispatcherTest, RetriesUntilTheAdapterSucceeds) {
  auto ops = RouteScripted("ops", {kUnavailable, kUnavailable, kUnavailable, base::OkStatus()});
  EXPECT_TRUE(DispatchDriven(NewPending({"ops"})).ok());

  EXPECT_THAT(Outcomes(), ElementsAre("failed ops 1", "failed ops 2", "failed ops 3", "sent ops"));
  EXPECT_EQ(failures_->failures, 3);
  const auto failed = log_.Payloads<eventlog::NotificationFailed>();
  EXPECT_EQ(failed[0].err, "webhook: status 503");
  EXPECT_EQ(failed[0].notification_id, "web1/http|PROBLEM|1|1|2026-01-01T00:00:00Z");
  for (const eventlog::Event& e : log_.Events()) EXPECT_EQ(e.epoch, 0u);

  // Every attempt carries the same delivery, taken up once.
  const std::vector<Call> calls = ops->Calls();
  ASSERT_EQ(calls.size(), 4u);
  const deliver::Delivery& d = calls[0].deliveries[0];
  EXPECT_EQ(d.contact, "ops");
  EXPECT_EQ(d.address, "ops@example.com");
  EXPECT_EQ(d.at, NewYear());
  EXPECT_EQ(d.object_id, state::NewServiceID("web1", "http"));
  EXPECT_EQ(d.macro.host_name, "web1");
  EXPECT_EQ(d.output, "connection refused");
  EXPECT_EQ(d.problem_since, NewYear() - absl::Hours(2));
  EXPECT_EQ(d.comment, "looking");
  // The time is fixed when the contact is taken up, so the fourth attempt still carries the first
  // one's instant although the clock has moved.
  EXPECT_EQ(calls[3].deliveries[0].at, d.at);
  EXPECT_FALSE(calls[3].batch);
}

// Uses the real random jitter, wrapped so that its answers can be compared with the times in the
// events.
TEST_F(DispatcherTest, GivesUpAfterTheLastAttemptWithJitteredWaits) {
  jitter_ = std::make_shared<RecordingJitter>(
      [](absl::Duration d) { return deliver::RandomJitter().Duration(d); });
  RouteScripted("ops", {kUnavailable});
  base::Status st = DispatchDriven(NewPending({"ops"}), absl::Milliseconds(50));

  EXPECT_EQ(st.ToString(), "contact \"ops\": webhook: status 503");
  EXPECT_THAT(Outcomes(),
              ElementsAre("failed ops 1", "failed ops 2", "failed ops 3", "failed ops 4 terminal"));
  EXPECT_EQ(failures_->failures, 4);
  // Four attempts have three gaps between them, asking for 1 s times 1, 2 and 4; nothing is asked
  // for after the terminal failure.
  EXPECT_THAT(jitter_->Asked(), ElementsAre(absl::Seconds(1), absl::Seconds(2), absl::Seconds(4)));
  const std::vector<absl::Duration> waits = jitter_->Answered();
  const auto failed = log_.Payloads<eventlog::NotificationFailed>();
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(waits[i], absl::ZeroDuration());
    EXPECT_LT(waits[i], jitter_->Asked()[i]);
    // The next attempt waited for the clock.
    EXPECT_GE(failed[i + 1].at - failed[i].at, waits[i]);
  }
}

TEST_F(DispatcherTest, BackoffDoublesUpToItsMaximumWithoutOverflow) {
  jitter_ = std::make_shared<RecordingJitter>(Nothing);
  RouteScripted("ops", {kUnavailable});
  policy_ = {.max_attempts = 8,
             .timeout = absl::ZeroDuration(),
             .base = absl::Seconds(1),
             .max = absl::Seconds(30)};
  ASSERT_FALSE(Dispatcher().Dispatch(ctx_, NewPending({"ops"})).ok());
  // Eight attempts give seven waits. The sixth would be 32 s and the seventh 64 s, and both are
  // cut to the maximum of 30 s.
  EXPECT_THAT(jitter_->Asked(),
              ElementsAre(absl::Seconds(1), absl::Seconds(2), absl::Seconds(4), absl::Seconds(8),
                          absl::Seconds(16), absl::Seconds(30), absl::Seconds(30)));
}

TEST_F(DispatcherTest, BackoffOfALongRunStaysPositive) {
  jitter_ = std::make_shared<RecordingJitter>(Nothing);
  RouteScripted("ops", {kUnavailable});
  // The last of the 79 waits would be 2^78 s, beyond what absl::Duration can hold, and with an
  // infinite maximum no cap hides a wrong result. The delay has to saturate at infinity.
  policy_ = {.max_attempts = 80,
             .timeout = absl::ZeroDuration(),
             .base = absl::Seconds(1),
             .max = absl::InfiniteDuration()};
  ASSERT_FALSE(Dispatcher().Dispatch(ctx_, NewPending({"ops"})).ok());
  const std::vector<absl::Duration> asked = jitter_->Asked();
  ASSERT_EQ(asked.size(), 79u);
  // Sorted order together with a positive first value proves that no delay wrapped round to zero
  // or below.
  EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
  EXPECT_GT(asked.front(), absl::ZeroDuration());
  EXPECT_EQ(asked.back(), absl::InfiniteDuration());
}

TEST_F(DispatcherTest, APermanentErrorIsNotRetried) {
  auto ops =
      RouteScripted("ops", {base::Wrap(deliver::kErrPermanent, "deliver: webhook status 400")});
  base::Status st = Dispatcher().Dispatch(ctx_, NewPending({"ops"}));

  // The permanent mark is still found after the dispatcher has put the contact's name in front of
  // the error.
  EXPECT_TRUE(base::Is(st, deliver::kErrPermanent));
  EXPECT_THAT(Outcomes(), ElementsAre("failed ops 1 terminal"));
  EXPECT_EQ(log_.Payloads<eventlog::NotificationFailed>()[0].err,
            "deliver: webhook status 400: deliver: permanent delivery failure");
  EXPECT_EQ(ops->CallCount(), 1u);
  EXPECT_EQ(failures_->failures, 1);
}

TEST_F(DispatcherTest, ContactsWithoutAddressOrRouteFailAndTheOthersStillGoOut) {
  RouteScripted("ops", {base::OkStatus()});
  // An address without a route gets this contact past the resolver, so that it fails at the route
  // lookup; ghost has neither and fails at the resolver.
  addresses_["unrouted"] = "nobody@example.com";
  base::Status st = Dispatcher().Dispatch(ctx_, NewPending({"ghost", "ops", "unrouted"}));

  const std::string unknown =
      "resolve contact \"ghost\": deliver: unknown contact \"ghost\": deliver: permanent "
      "delivery failure";
  const std::string unrouted =
      "deliver: no route for contact \"unrouted\": deliver: permanent delivery failure";
  // Only the two failures appear, one to a line; the success of ops between them adds nothing.
  EXPECT_EQ(st.ToString(), unknown + "\n" + unrouted);
  EXPECT_TRUE(base::Is(st, deliver::kErrPermanent));
  EXPECT_THAT(Outcomes(),
              ElementsAre("failed ghost 1 terminal", "sent ops", "failed unrouted 1 terminal"));
  const auto failed = log_.Payloads<eventlog::NotificationFailed>();
  EXPECT_EQ(failed[0].err, unknown);
  EXPECT_EQ(failed[1].err, unrouted);
  // Both count although no adapter was called for either contact.
  EXPECT_EQ(failures_->failures, 2);
}

TEST_F(DispatcherTest, FailingContactsAreJoinedInContactOrder) {
  // Registered in the opposite order to the notification's contacts, which alone decide the order
  // of the joined errors.
  RouteScripted("b", {base::Wrap(deliver::kErrPermanent, "b down")});
  RouteScripted("a", {base::Wrap(deliver::kErrPermanent, "a down")});
  base::Status st = Dispatcher().Dispatch(ctx_, NewPending({"a", "b"}));
  EXPECT_EQ(st.ToString(),
            "contact \"a\": a down: deliver: permanent delivery failure\n"
            "contact \"b\": b down: deliver: permanent delivery failure");
}

TEST_F(DispatcherTest, NoContactsAppendsNothing) {
  // With a working route in place, the empty log can only come from the empty contact list.
  RouteScripted("ops", {base::OkStatus()});
  EXPECT_TRUE(Dispatcher().Dispatch(ctx_, NewPending({})).ok());
  EXPECT_TRUE(log_.Events().empty());
}

TEST_F(DispatcherTest, AnAttemptEndsAtItsDeadlineAndIsRetried) {
  policy_.timeout = absl::Seconds(30);
  // The first call blocks until the attempt's 30 s run out; the second takes the script's only
  // entry and succeeds.
  auto ops = std::make_shared<ScriptedBatchAdapter>(
      clk_, std::vector<base::Status>{base::OkStatus()}, /*block_first=*/true);
  Route("ops", ops);
  EXPECT_TRUE(DispatchDriven(NewPending({"ops"}), absl::Milliseconds(250)).ok());

  EXPECT_THAT(Outcomes(), ElementsAre("failed ops 1", "sent ops"));
  const auto failed = log_.Payloads<eventlog::NotificationFailed>();
  EXPECT_EQ(failed[0].err, "context deadline exceeded");
  // A range rather than exactly 30 s, to leave room for the clock's steps of 250 ms.
  EXPECT_GE(failed[0].at - NewYear(), absl::Seconds(30));
  EXPECT_LT(failed[0].at - NewYear(), absl::Seconds(31));
  EXPECT_TRUE(ops->Calls()[0].ctx_done);
  EXPECT_EQ(failures_->failures, 1);
}

TEST_F(DispatcherTest, CancellationDuringABackoffStopsWithTheContextsError) {
  auto ops = RouteScripted("ops", {kUnavailable});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::Status st;
  std::thread t([&, &ctx = ctx] { st = Dispatcher().Dispatch(ctx, NewPending({"ops"})); });
  auto [bound, release] = base::WithTimeout(ctx_, absl::Seconds(20));
  // A pending timer means the first attempt is over and the back-off has begun. Cancelling earlier
  // could hit the attempt itself. The clock is never advanced here, so the wait can end only
  // through the cancellation.
  ASSERT_TRUE(clk_->WaitForTimers(bound, 1).ok());
  cancel();
  t.join();
  release();

  EXPECT_TRUE(base::Is(st, base::kErrCanceled));
  // The recorded failure stays non-terminal, although no attempt follows it.
  EXPECT_THAT(Outcomes(), ElementsAre("failed ops 1"));
  EXPECT_EQ(ops->CallCount(), 1u);
}

TEST_F(DispatcherTest, ARefusedAppendStopsAtOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> contacts;
    base::Status answer;
    std::string want;
  };
  const Case cases[] = {
      {"success", {"ops"}, base::OkStatus(), "deliver: append NotificationSent: log: disk full"},
      {"failure", {"ops"}, kUnavailable, "deliver: append NotificationFailed: log: disk full"},
      {"unknown contact",
       {"ghost"},
       base::OkStatus(),
       "deliver: append NotificationFailed: log: disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    routes_.clear();
    // The dispatcher keeps its own copy of the routes; without a new one the later cases would go
    // on calling the first case's adapter.
    dispatcher_.reset();
    auto ops = RouteScripted("ops", {c.answer});
    log_.Refuse(true);
    base::Status st = Dispatcher().Dispatch(ctx_, NewPending(c.contacts));
    EXPECT_EQ(st.ToString(), c.want);
    EXPECT_TRUE(base::Is(st, deliver::testing::kErrRefused));
    // One call for the two ops cases and none for the unknown contact; a refused append must not
    // lead to another attempt.
    EXPECT_LE(ops->CallCount(), 1u);
    // Holds in the failure case too, where the adapter did fail: a failure whose event was refused
    // is not counted.
    EXPECT_EQ(failures_->failures, 0);
  }
  EXPECT_TRUE(log_.Events().empty());
}

TEST_F(DispatcherTest, AnExpiredNotificationFailsEveryContactWithoutAnAttempt) {
  auto ops = RouteScripted("ops", {base::OkStatus()});
  waits_["ops"] = absl::Minutes(5);  // not even buffered for a digest
  const std::string reason = "notifier: expired: requested 2h0m0s ago";
  // The contact ghost has no address or route, yet gets the same event as ops, since expiring
  // looks up neither.
  ASSERT_TRUE(Dispatcher().Expire(ctx_, NewPending({"ops", "ghost"}), reason).ok());
  EXPECT_THAT(Outcomes(), ElementsAre("failed ops 0 terminal", "failed ghost 0 terminal"));
  for (const eventlog::NotificationFailed& f : log_.Payloads<eventlog::NotificationFailed>()) {
    EXPECT_EQ(f.err, reason);
    // Stamped with the clock's reading, not with the time of the request.
    EXPECT_EQ(f.at, NewYear());
    EXPECT_EQ(f.notification_id, "web1/http|PROBLEM|1|1|2026-01-01T00:00:00Z");
  }
  EXPECT_EQ(ops->CallCount(), 0u);
  EXPECT_EQ(failures_->failures, 0) << "no delivery failed";

  log_.Refuse(true);
  EXPECT_EQ(Dispatcher().Expire(ctx_, NewPending({"ops"}), reason).ToString(),
            "deliver: append NotificationFailed: log: disk full");
}

TEST(RandomJitter, StaysBelowTheDelay) {
  const deliver::RandomJitter jitter;
  // A quarter of a nanosecond is positive but shorter than one whole nanosecond, so the only whole
  // count below it is 0.
  for (absl::Duration d : {absl::ZeroDuration(), absl::Seconds(-1), absl::Nanoseconds(1) / 4}) {
    SCOPED_TRACE(absl::FormatDuration(d));
    EXPECT_EQ(jitter.Duration(d), absl::ZeroDuration());
  }
  absl::Duration low = absl::InfiniteDuration();
  absl::Duration high = -absl::InfiniteDuration();
  for (int i = 0; i < 10000; ++i) {
    const absl::Duration got = jitter.Duration(absl::Seconds(1));
    ASSERT_GE(got, absl::ZeroDuration());
    ASSERT_LT(got, absl::Seconds(1));
    low = std::min(low, got);
    high = std::max(high, got);
  }
  // The spread is checked with a negligible chance of a false alarm: 10000 uniform draws all miss
  // the lowest tenth with probability 0.9^10000, about 10^-458.
  EXPECT_LT(low, absl::Milliseconds(100));
  EXPECT_GT(high, absl::Milliseconds(900));
  // Even an infinite delay has to give a finite wait.
  EXPECT_LT(jitter.Duration(absl::InfiniteDuration()), absl::InfiniteDuration());
}

// --- digests ---

TEST_F(DispatcherTest, AWindowClosesAtItsFixedDeadline) {
  waits_["ops"] = absl::Seconds(60);
  auto ops = RouteScripted("ops", {base::OkStatus()});
  StartGroupLoop();
  auto [bound, release] = base::WithTimeout(ctx_, absl::Seconds(20));

  ASSERT_TRUE(Dispatcher().Dispatch(ctx_, NewPending({"ops"}, "a")).ok());
  // The loop must have set its timer before the clock moves, or the advance could come before the
  // loop has seen the window.
  ASSERT_TRUE(clk_->WaitForTimers(bound, 1).ok());
  clk_->Advance(absl::Seconds(10));
  ASSERT_TRUE(Dispatcher().Dispatch(ctx_, NewPending({"ops"}, "b")).ok());
  clk_->Advance(absl::Seconds(49));
  // Joins at 59 s, one second before the close. If a joining delivery moved the deadline, nothing
  // would go out at 60 s and the wait for three events would fail.
  ASSERT_TRUE(Dispatcher().Dispatch(ctx_, NewPending({"ops"}, "c")).ok());
  EXPECT_TRUE(log_.Events().empty());
  clk_->Advance(absl::Seconds(1));
  ASSERT_TRUE(WaitForEvents(3));

  std::vector<Call> calls = ops->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].batch);
  EXPECT_EQ(calls[0].now, NewYear() + absl::Seconds(60));
  std::vector<base::Time> at;
  for (const deliver::Delivery& d : calls[0].deliveries) at.push_back(d.at);
  EXPECT_THAT(at,
              ElementsAre(NewYear(), NewYear() + absl::Seconds(10), NewYear() + absl::Seconds(59)));
  EXPECT_THAT(Outcomes(), ElementsAre("sent ops", "sent ops", "sent ops"));

  // A later delivery opens a window of its own, sent alone through Deliver.
  clk_->Advance(absl::Seconds(1));
  // Taken up at 61 s, so this window closes at 121 s.
  ASSERT_TRUE(Dispatcher().Dispatch(ctx_, NewPending({"ops"}, "d")).ok());
  ASSERT_TRUE(clk_->WaitForTimers(bound, 1).ok());
  clk_->Advance(absl::Seconds(59));
  EXPECT_EQ(clk_->PendingTimers(), 1u);  // still waiting for t+121 s
  clk_->Advance(absl::Seconds(1));
  ASSERT_TRUE(WaitForEvents(4));
  calls = ops->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].batch);
  EXPECT_EQ(calls[1].now, NewYear() + absl::Seconds(121));
  EXPECT_EQ(calls[1].deliveries[0].object_id, state::NewServiceID("d", "http"));
  release();
}

TEST_F(DispatcherTest, ABatchIsSortedByTimeKeepingArrivalOrderOfEqualTimes) {
  waits_["ops"] = absl::Seconds(60);
  auto ops = RouteScripted("ops", {base::OkStatus()});
  // The loop is not running yet, so all five deliveries are buffered before anything can be
  // flushed, whatever the thread timing.
  ASSERT_TRUE(Dispatcher().Dispatch(ctx_, NewPending({"ops"}, "first")).ok());
  clk_->Advance(absl::Seconds(30));
  ASSERT_TRUE(Dispatcher().Dispatch(ctx_, NewPending({"ops"}, "late")).ok());
  // Sets the clock back from 30 s to 10 s, so the next three deliveries arrive after "late" but
  // carry earlier, equal times.
  clk_->Advance(absl::Seconds(-20));
  for (const char* host : {"early1", "early2", "early3"}) {
    ASSERT_TRUE(Dispatcher().Dispatch(ctx_, NewPending({"ops"}, host)).ok());
  }
  // Reaches 60 s, the deadline set by the first delivery; the loop finds the window already due
  // when it starts.
  clk_->Advance(absl::Seconds(50));
  StartGroupLoop();
  ASSERT_TRUE(WaitForEvents(5));

  const std::vector<Call> calls = ops->Calls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> hosts;
  for (const deliver::Delivery& d : calls[0].deliveries) hosts.push_back(d.object_id.host);
  EXPECT_THAT(hosts, ElementsAre("first", "early1", "early2", "early3", "late"));
}

TEST_F(DispatcherTest, ADigestForAnAdapterThatCannotBatchFailsTerminally) {
  waits_["pager"] = absl::Seconds(60);
  // Offers Deliver alone. Two deliveries are needed below, because a window with just one would go
  // through Deliver and succeed.
  auto pager = std::make_shared<ScriptedAdapter>(clk_, std::vector<base::Status>{base::OkStatus()});
  Route("pager", pager);
  StartGroupLoop();
  ASSERT_TRUE(Dispatcher().Dispatch(ctx_, NewPending({"pager"}, "a")).ok());
  ASSERT_TRUE(Dispatcher().Dispatch(ctx_, NewPending({"pager"}, "b")).ok());
  ASSERT_TRUE(DriveUntil([&] { return log_.Events().size() >= 2; }, absl::Seconds(10)));

  EXPECT_THAT(Outcomes(), ElementsAre("failed pager 1 terminal", "failed pager 1 terminal"));
  const std::string want =
      "deliver: contact \"pager\" adapter does not support batch delivery: deliver: permanent "
      "delivery failure";
  for (const auto& f : log_.Payloads<eventlog::NotificationFailed>()) EXPECT_EQ(f.err, want);
  StopGroupLoop();  // the flush has ended once the loop has
  EXPECT_EQ(pager->CallCount(), 0u);
  // One attempt was made for the digest, so it counts once although two events were recorded.
  EXPECT_EQ(failures_->failures, 1);
  EXPECT_THAT(sink_->Text(), HasSubstr("msg=\"deliver: grouped flush failed\" contact=pager"));
}

TEST_F(DispatcherTest, AFailedBatchIsRecordedPerDeliveryAndRetried) {
  waits_["ops"] = absl::Seconds(60);
  auto ops = RouteScripted("ops", {kUnavailable, kUnavailable, base::OkStatus()});
  StartGroupLoop();
  for (const char* host : {"a", "b", "c"}) {
    ASSERT_TRUE(Dispatcher().Dispatch(ctx_, NewPending({"ops"}, host)).ok());
  }
  // Three calls with three deliveries each make nine events. The clock has to pass the 60 s window
  // and then the two back-offs.
  ASSERT_TRUE(DriveUntil([&] { return log_.Events().size() >= 9; }, absl::Seconds(1)));

  EXPECT_THAT(Outcomes(),
              ElementsAre("failed ops 1", "failed ops 1", "failed ops 1", "failed ops 2",
                          "failed ops 2", "failed ops 2", "sent ops", "sent ops", "sent ops"));
  std::vector<std::string> ids;
  for (const auto& s : log_.Payloads<eventlog::NotificationSent>())
    ids.push_back(s.notification_id);
  EXPECT_THAT(ids, ElementsAre("a/http|PROBLEM|1|1|2026-01-01T00:00:00Z",
                               "b/http|PROBLEM|1|1|2026-01-01T00:00:00Z",
                               "c/http|PROBLEM|1|1|2026-01-01T00:00:00Z"));
  // Counted per failed batch call, not for each of the six failure events.
  EXPECT_EQ(failures_->failures, 2);
  EXPECT_EQ(ops->CallCount(), 3u);
}

TEST_F(DispatcherTest, StoppingSendsEveryOpenWindowWithoutCancellation) {
  jitter_ = std::make_shared<RecordingJitter>(Nothing);  // b's retry needs no clock
  waits_["a"] = absl::Seconds(60);
  waits_["b"] = absl::Seconds(600);
  auto a = RouteScripted("a", {base::OkStatus()});
  auto b = RouteScripted("b", {kUnavailable, base::OkStatus()});
  StartGroupLoop();
  // The clock stays at its start, so neither window reaches its deadline; only the stop can send
  // them.
  ASSERT_TRUE(Dispatcher().Dispatch(ctx_, NewPending({"a", "b"})).ok());
  EXPECT_TRUE(log_.Events().empty());

  StopGroupLoop();

  EXPECT_THAT(Outcomes(), ElementsAre("sent a", "failed b 1", "sent b"));
  EXPECT_FALSE(a->Calls().at(0).ctx_done);
  // The second call is the retry, which shows that the final flush still retries and that its
  // context outlives the loop's cancelled one.
  EXPECT_FALSE(b->Calls().at(1).ctx_done);
  EXPECT_THAT(sink_->Text(), HasSubstr("msg=\"deliver: flushing digests\" contacts=2"));
}

TEST_F(DispatcherTest, ADeliveryAfterTheLoopStoppedGoesOutAtOnce) {
  waits_["ops"] = absl::Seconds(60);
  auto ops = RouteScripted("ops", {base::OkStatus()});
  StartGroupLoop();
  // Returns after the loop has ended, so the dispatch below is sure to find it stopped.
  StopGroupLoop();

  ASSERT_TRUE(Dispatcher().Dispatch(ctx_, NewPending({"ops"})).ok());
  // Checked without waiting, as the delivery is made on the calling thread before Dispatch
  // returns.
  EXPECT_THAT(Outcomes(), ElementsAre("sent ops"));
  ASSERT_EQ(ops->CallCount(), 1u);
  EXPECT_FALSE(ops->Calls()[0].batch);
  EXPECT_THAT(sink_->Text(),
              HasSubstr("level=WARN msg=\"deliver: digest loop stopped, delivering at once\" "
                        "contact=ops"));
}

TEST_F(DispatcherTest, ConcurrentDispatchesShareOneWindow) {
  waits_["ops"] = absl::Seconds(60);
  auto ops = RouteScripted("ops", {base::OkStatus()});
  // Creates the dispatcher before the threads start; they use dispatcher_ directly.
  Dispatcher();
  std::vector<std::thread> shards;
  for (int s = 0; s < 4; ++s) {
    shards.emplace_back([&, s] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(
            dispatcher_->Dispatch(ctx_, NewPending({"ops"}, absl::StrCat("h", s, "-", i))).ok());
      }
    });
  }
  // All 4 * 25 = 100 deliveries are buffered before the clock moves and the loop starts, so they
  // must leave in a single call.
  for (std::thread& t : shards) t.join();
  clk_->Advance(absl::Seconds(60));
  StartGroupLoop();
  ASSERT_TRUE(WaitForEvents(100));
  ASSERT_EQ(ops->CallCount(), 1u);
  EXPECT_EQ(ops->Calls()[0].deliveries.size(), 100u);
}

}  // namespace
