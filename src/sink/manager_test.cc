/*
 * Drives a real Manager through scripted sinks and checks what it does from outside: the order of
 * builds, runs, final writes and closes, the transitions it reports, the waits it asks for and the
 * lines it logs. A test scripts a fake builder, starts RunLoop on its own thread and then steers
 * it by reloads, by signals to single runners, by closing the reload channel or by cancelling the
 * context. Time is a fake clock, so back-offs of minutes pass at once, but only after the test has
 * seen the manager's timer armed. Because the manager works on several threads, tests wait for a
 * journal entry, a timer or a polled condition before they check.
 */
#include "sink/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "clock/fake.h"
#include "sink/test_helpers.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace sink = orvel::sink;
using orvel::testutil::Eventually;
using sink::testing::kAt;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::Pair;

// What AppliedSeq gives when no running sink counts; as the highest value it holds no drain back.
constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

// What happened, in order, as "run:a#2", "flush:a#2", "close:a#2", "build:a".
class Journal {
 public:
  // The builder and the runners write here from the manager's threads while the test reads, so
  // access goes through the lock.
  void Add(std::string what) {
    orvel::base::MutexLock lock(mu_);
    lines_.push_back(std::move(what));
  }
  // Hands out a copy, so callers search it without holding the lock and see one consistent moment.
  std::vector<std::string> Lines() const {
    orvel::base::MutexLock lock(mu_);
    return lines_;
  }
  bool Has(const std::string& what) const {
    const std::vector<std::string> l = Lines();
    return std::find(l.begin(), l.end(), what) != l.end();
  }
  // Entries are never removed, so an event that came before the call is found as surely as one
  // that comes during it.
  bool WaitFor(const std::string& what) const {
    return Eventually([&] { return Has(what); });
  }
  // The position of what; -1 when absent.
  int At(const std::string& what) const {
    const std::vector<std::string> l = Lines();
    auto it = std::find(l.begin(), l.end(), what);
    return it == l.end() ? -1 : static_cast<int>(it - l.begin());
  }

 private:
  mutable orvel::base::Mutex mu_;
  std::vector<std::string> lines_;
};

enum class Run {
  kUntilStopped,  // until its context ends, then a final flush
  kFailAtOnce,
  kFailOnSignal,     // until Finish(), then fails
  kEndOnSignal,      // until Finish(), then returns ok
  kStopFails,        // until its context ends, then a failed final flush
  kStopFindsItDown,  // until its context ends, then a final flush that finds the destination down
  kMisconfigured,    // fails at once: the destination refuses the sink's address
};

// Shared by the builder, the runner and the test, so the test can still reach it after the manager
// has destroyed the runner. applied is atomic because AppliedSeq may be read from a thread other
// than the one that set it. finish has room for one signal, so a test can send it before the
// runner has reached its receive.
struct RunnerState {
  std::string tag;  // "a#2"
  Run mode = Run::kUntilStopped;
  std::atomic<uint64_t> applied{0};
  base::Chan<int> finish{1};
};

// A runner that acts out the mode in its state and journals each stage under its tag, which tells
// one build of a sink from the next.
class FakeRunner final : public sink::Runner {
 public:
  FakeRunner(std::shared_ptr<RunnerState> s, Journal& j) : s_(std::move(s)), j_(j) {}
  uint64_t AppliedSeq() const override { return s_->applied.load(); }
  base::Status Close() override {
    j_.Add("close:" + s_->tag);
    return base::OkStatus();
  }
  base::Status RunLoop(const base::Context& ctx) override {
    // Written before the mode is looked at, so even a run that fails at once leaves its entry, and
    // a test that sees it knows RunLoop has been entered.
    j_.Add("run:" + s_->tag);
    switch (s_->mode) {
      case Run::kFailAtOnce:
        return base::Error("fake: broke");
      case Run::kMisconfigured:
        return base::Error::Wrapping("fake: status 404 from http://h/v1/metricz",
                                     {sink::kErrMisconfigured});
      case Run::kFailOnSignal:
      case Run::kEndOnSignal: {
        // A stop may come before the signal; the context's error then marks the end as a stop, not
        // as a failure of the run.
        if (!s_->finish.Recv(ctx).ok()) return ctx.Err();
        if (s_->mode == Run::kEndOnSignal) return base::OkStatus();
        return base::Error("fake: broke");
      }
      case Run::kUntilStopped:
      case Run::kStopFails:
      case Run::kStopFindsItDown:
        ctx.Wait();
        j_.Add("flush-begin:" + s_->tag);
        // A final write takes a moment; a stop that did not wait would
        // let the next sink's flush begin meanwhile.
        for (int i = 0; i < 100; ++i) std::this_thread::yield();
        j_.Add("flush:" + s_->tag);
        // This plain error and the one below that wraps kErrFinalFlush lead to different log
        // lines: the plain one is logged as "sink manager: sink stopped", the wrapped one as the
        // info line about a destination that is down.
        if (s_->mode == Run::kStopFails) return base::Error("fake: final flush broke");
        if (s_->mode == Run::kStopFindsItDown) {
          return base::Error::Wrapping("fake: final flush: connection refused",
                                       {sink::kErrFinalFlush});
        }
        return ctx.Err();
    }
    // Each case above returns; this line covers the path the compiler must allow for, a value
    // outside the enumerators.
    return base::OkStatus();
  }

 private:
  std::shared_ptr<RunnerState> s_;
  Journal& j_;
};

// What one Build call does.
struct Step {
  // kBuildAfterStop holds the build until its context ends and then still succeeds, which gives
  // the manager a runner it no longer wants.
  enum Kind { kBuild, kFail, kFailMisconfigured, kBuildAfterStop } kind = kBuild;
  Run mode = Run::kUntilStopped;
  uint64_t applied = 0;
};

// Makes runners by script and numbers the builds of each sink from 1. A name without a script gets
// the default Step: a build that succeeds, with a runner that works until stopped.
class FakeBuilder final : public sink::Builder {
 public:
  explicit FakeBuilder(Journal& j) : j_(j) {}

  // Steps for name, taken in order; once they run out, every build is
  // fallback.
  void Script(const std::string& name, std::vector<Step> steps, Step fallback = {}) {
    // Replaces both the queue and the fallback of this name but not its build count, so tags go on
    // from the last number.
    orvel::base::MutexLock lock(mu_);
    steps_[name] = {steps.begin(), steps.end()};
    fallback_[name] = fallback;
  }

  base::Result<std::unique_ptr<sink::Runner>> Build(const base::Context& ctx,
                                                    std::string_view name) override {
    Step step;
    std::shared_ptr<RunnerState> s = std::make_shared<RunnerState>();
    {
      // The lock covers only the bookkeeping. Held over the wait below, it would block other
      // sinks' builds and the test's own Builds calls until the stop.
      orvel::base::MutexLock lock(mu_);
      const std::string n(name);
      auto& queue = steps_[n];
      if (queue.empty()) {
        step = fallback_[n];
      } else {
        step = queue.front();
        queue.pop_front();
      }
      // Failed builds use up a number too: after one failure the first runner that works is "a#2",
      // not "a#1".
      s->tag = absl::StrCat(n, "#", ++builds_[n]);
      s->mode = step.mode;
      s->applied = step.applied;
      runners_[s->tag] = s;
    }
    // Comes before the wait for the stop, so a test can tell that a build is under way and act in
    // the middle of it.
    j_.Add("build:" + s->tag);
    if (step.kind == Step::kFail) return base::Error("fake: cannot build " + s->tag);
    if (step.kind == Step::kFailMisconfigured) {
      return base::Error::Wrapping("fake: no native Hello from " + s->tag,
                                   {sink::kErrMisconfigured});
    }
    if (step.kind == Step::kBuildAfterStop) ctx.Wait();
    return std::unique_ptr<sink::Runner>(std::make_unique<FakeRunner>(s, j_));
  }

  // Counts attempts, failed ones included.
  int Builds(const std::string& name) {
    orvel::base::MutexLock lock(mu_);
    return builds_[name];
  }
  std::shared_ptr<RunnerState> Runner(const std::string& tag) {
    orvel::base::MutexLock lock(mu_);
    return runners_[tag];
  }

 private:
  Journal& j_;
  orvel::base::Mutex mu_;
  std::map<std::string, std::deque<Step>> steps_;
  std::map<std::string, Step> fallback_;
  std::map<std::string, int> builds_;
  std::map<std::string, std::shared_ptr<RunnerState>> runners_;
};

// Keeps a list for each sink, since the order between sinks depends on their threads and only the
// order within one can be checked.
class Transitions final : public sink::ManagerObserver {
 public:
  void ObserveSinkTransition(std::string_view sink, std::string_view transition) override {
    orvel::base::MutexLock lock(mu_);
    seen_[std::string(sink)].push_back(std::string(transition));
  }
  std::vector<std::string> Of(const std::string& sink) {
    orvel::base::MutexLock lock(mu_);
    return seen_[sink];
  }

 private:
  orvel::base::Mutex mu_;
  std::map<std::string, std::vector<std::string>> seen_;
};

// The fake clock, keeping every wait it was asked for.
class RecordingClock final : public clock::Clock {
 public:
  explicit RecordingClock(std::shared_ptr<clock::Fake> fake) : fake_(std::move(fake)) {}
  base::Time Now() const override { return fake_->Now(); }
  base::Chan<base::Time> After(absl::Duration d) const override {
    {
      // The wait is recorded before the timer is armed, so whoever sees the timer through
      // WaitForTimers also finds its length in waits(). PassBackoff depends on this order.
      orvel::base::MutexLock lock(mu_);
      waits_.push_back(d);
    }
    return fake_->After(d);
  }
  std::vector<absl::Duration> waits() const {
    orvel::base::MutexLock lock(mu_);
    return waits_;
  }

 private:
  std::shared_ptr<clock::Fake> fake_;
  mutable orvel::base::Mutex mu_;
  mutable std::vector<absl::Duration> waits_;
};

std::vector<absl::Duration> Seconds(std::initializer_list<int> secs) {
  std::vector<absl::Duration> out;
  for (int s : secs) out.push_back(absl::Seconds(s));
  return out;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(ctx_, cancel_) = base::WithCancel(base::Context()); }
  // Ends a manager that is still running and waits for its thread before the members it uses go
  // away. After Finish the future is no longer valid, so the result is not fetched twice.
  void TearDown() override {
    cancel_();
    if (result_.valid()) {
      ORVEL_EXPECT_OK(result_.get());
    }
  }

  // A new context and clock, for a further case in one test.
  void Fresh() {
    // Only the context and the clocks are new; builder, journal, observer and log carry over, so
    // each case uses its own sink name. The manager of the case before must have finished, as its
    // thread reads ctx_ through this fixture.
    SetUp();
    clk_ = std::make_shared<clock::Fake>(kAt);
    rec_ = std::make_shared<RecordingClock>(clk_);
  }
  void Start(std::vector<sink::SpecHash> initial, bool reloads = true,
             std::shared_ptr<sink::Health> health = nullptr) {
    m_ = sink::NewManager(builder_, std::move(initial),
                          reloads ? std::optional(reloads_) : std::nullopt, rec_,
                          base::log::NewLogger(log_), obs_, std::move(health));
    // Runs on its own thread because RunLoop returns only once the sinks are stopped. The task
    // reads m_ and ctx_ through this, so neither may be replaced before the result has been
    // fetched.
    result_ = std::async(std::launch::async, [this] { return m_->RunLoop(ctx_); });
  }
  void Reload(std::vector<sink::SpecHash> hashes) {
    sink::SpecHashMap map;
    // The map is the complete set: a sink left out of hashes is removed, and an empty list stops
    // them all.
    for (sink::SpecHash& h : hashes) map.emplace(h.name, h);
    ORVEL_ASSERT_OK(reloads_.Send(ctx_, std::move(map)));
  }
  // Waits until the manager waits on its next back-off and lets it pass.
  void PassBackoff() {
    // Advancing before the timer is armed would move the clock without waking anyone, and the
    // manager would then wait for good. The step is the latest wait asked for by any sink, so this
    // fits tests where one sink backs off at a time.
    ORVEL_ASSERT_OK(clk_->WaitForTimers(ctx_, 1));
    clk_->Advance(rec_->waits().back());
  }
  base::Status Finish() {
    // Blocks until RunLoop returns, so the test must have ended the context or closed the reloads
    // first.
    base::Status st = result_.get();
    return st;
  }

  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(kAt);
  std::shared_ptr<RecordingClock> rec_ = std::make_shared<RecordingClock>(clk_);
  Journal journal_;
  // Declared after the journal it refers to and before m_, so it is destroyed after the manager,
  // which holds only a reference to it.
  FakeBuilder builder_{journal_};
  std::shared_ptr<Transitions> obs_ = std::make_shared<Transitions>();
  std::shared_ptr<base::log::MemorySink> log_ = std::make_shared<base::log::MemorySink>();
  base::Chan<sink::SpecHashMap> reloads_;
  base::Context ctx_;
  base::Canceler cancel_;
  std::unique_ptr<sink::Manager> m_;
  std::future<base::Status> result_;
};

TEST_F(ManagerTest, BacksOffDoublingUpToAMinute) {
  struct Case {
    const char* name;
    Step step;
    const char* counted;
  };
  const Case cases[] = {
      {"runs that fail at once", {Step::kBuild, Run::kFailAtOnce}, "failed"},
      // Also when the first build fails: a destination down at start.
      {"builds that fail", {Step::kFail}, "build_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // With no steps, every build takes the fallback, so the sink fails for as long as the test
    // runs.
    builder_.Script(c.name, {}, c.step);
    Start({{c.name, "h1"}});
    // The first build is the manager's own at start; eight back-offs then bring the count to 9.
    for (int builds = 2; builds <= 9; ++builds) {
      PassBackoff();
      ASSERT_TRUE(Eventually([&] { return builder_.Builds(c.name) == builds; }));
    }
    // The ninth failure has been handled once its timer is armed. Without this wait the last 60 s
    // and the ninth count might not be there yet.
    ORVEL_ASSERT_OK(clk_->WaitForTimers(ctx_, 1));
    EXPECT_EQ(rec_->waits(), Seconds({1, 2, 4, 8, 16, 32, 60, 60, 60}));
    const std::vector<std::string> seen = obs_->Of(c.name);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), c.counted), 9);
    cancel_();
    ORVEL_EXPECT_OK(Finish());
    EXPECT_EQ(obs_->Of(c.name).back(), "stopped");
  }
  const std::string logged = log_->Text();
  EXPECT_THAT(
      logged,
      HasSubstr(
          R"(msg="sink manager: sink failed" sink="runs that fail at once" error="fake: broke")"));
  EXPECT_THAT(
      logged,
      HasSubstr(
          R"(msg="sink manager: build sink" sink="builds that fail" error="fake: cannot build builds that fail#1")"));
}

TEST_F(ManagerTest, RunOfAMinuteResetsTheBackoff) {
  // The two sides of the limit: after waits of 1 and 2 s, a third run of 59 s is followed by 4 s,
  // one of 60 s by 1 s again.
  for (int lasted : {59, 60}) {
    SCOPED_TRACE(lasted);
    Fresh();
    const std::string name = absl::StrCat("s", lasted);
    builder_.Script(name, {{Step::kBuild, Run::kFailAtOnce},
                           {Step::kBuild, Run::kFailAtOnce},
                           {Step::kBuild, Run::kFailOnSignal}});
    Start({{name, "h1"}});
    PassBackoff();
    PassBackoff();
    // The run must have begun before the clock moves, or the advance would not count as time it
    // lasted.
    ASSERT_TRUE(journal_.WaitFor("run:" + name + "#3"));
    clk_->Advance(absl::Seconds(lasted));
    ASSERT_TRUE(builder_.Runner(name + "#3")->finish.TrySend(1));
    ORVEL_ASSERT_OK(clk_->WaitForTimers(ctx_, 1));
    EXPECT_EQ(rec_->waits(), Seconds({1, 2, lasted >= 60 ? 1 : 4}));
    cancel_();
    ORVEL_EXPECT_OK(Finish());
  }
}

TEST_F(ManagerTest, ReloadTouchesOnlyChangedRemovedAndAddedSinks) {
  Start({{"a", "h1"}, {"b", "h1"}, {"c", "h1"}});
  ASSERT_TRUE(journal_.WaitFor("run:c#1"));
  // One reload with all four cases: a keeps its hash, b changes it, c is missing and d is new.
  Reload({{"a", "h1"}, {"b", "h2"}, {"d", "h1"}});
  ASSERT_TRUE(journal_.WaitFor("run:d#1"));
  // d and b run on threads of their own and may begin in either order, so both are awaited.
  ASSERT_TRUE(journal_.WaitFor("run:b#2"));

  EXPECT_THAT(obs_->Of("a"), ElementsAre("started")) << "an unchanged sink is left alone";
  EXPECT_FALSE(journal_.Has("flush:a#1"));
  EXPECT_THAT(obs_->Of("b"), ElementsAre("started", "stopped", "started"));
  EXPECT_THAT(obs_->Of("c"), ElementsAre("started", "stopped"));
  EXPECT_THAT(obs_->Of("d"), ElementsAre("started"));
  // The old runner makes its final write and is closed before its
  // successor is built.
  EXPECT_LT(journal_.At("flush:b#1"), journal_.At("close:b#1"));
  EXPECT_LT(journal_.At("close:b#1"), journal_.At("build:b#2"));
  EXPECT_TRUE(journal_.Has("close:c#1"));
}

TEST_F(ManagerTest, ReloadRemovingASinkInBackoffStopsItWithoutABuild) {
  builder_.Script("a", {{Step::kBuild, Run::kFailAtOnce}});
  Start({{"a", "h1"}});
  ORVEL_ASSERT_OK(clk_->WaitForTimers(ctx_, 1));
  Reload({});
  // The third transition is the stop, after "started" and "failed".
  ASSERT_TRUE(Eventually([&] { return obs_->Of("a").size() == 3; }));
  EXPECT_THAT(obs_->Of("a"), ElementsAre("started", "failed", "stopped"));
  // Far beyond the 1 s back-off, so a timer that outlived the stop would fire here and show up as
  // a second build.
  clk_->Advance(absl::Minutes(5));
  EXPECT_EQ(builder_.Builds("a"), 1);
  EXPECT_THAT(log_->Text(), Not(HasSubstr("sink manager: sink stopped")))
      << "a cancelled back-off is no failure";
}

TEST_F(ManagerTest, ReloadChangingASinkWhileItIsRebuiltClosesTheRebuiltRunner) {
  builder_.Script("a", {{Step::kBuild, Run::kFailAtOnce}, {Step::kBuildAfterStop}});
  Start({{"a", "h1"}});
  PassBackoff();
  ASSERT_TRUE(journal_.WaitFor("build:a#2"));
  // The new hash stops the old entry, whose ended context releases the blocked build. The runner
  // a#2 it returns must be closed, not run, and a#3 comes from the new start.
  Reload({{"a", "h2"}});
  ASSERT_TRUE(journal_.WaitFor("run:a#3"));
  EXPECT_TRUE(journal_.Has("close:a#2"));
  EXPECT_FALSE(journal_.Has("run:a#2")) << "the rebuilt runner never runs";
  EXPECT_THAT(obs_->Of("a"), ElementsAre("started", "failed", "stopped", "started"));
}

TEST_F(ManagerTest, FirstBuildFailureBacksOffUntilABuildSucceeds) {
  builder_.Script("a", {{Step::kFail}, {Step::kBuild, Run::kUntilStopped, 42}});
  Start({{"a", "h1"}});
  ORVEL_ASSERT_OK(clk_->WaitForTimers(ctx_, 1));
  EXPECT_EQ(m_->AppliedSeq(), kAll) << "a sink that is down holds no drain back";
  Reload({{"a", "h1"}});  // unchanged: no build of its own
  EXPECT_EQ(builder_.Builds("a"), 1);
  PassBackoff();
  ASSERT_TRUE(journal_.WaitFor("run:a#2"));
  // The first runner that works counts as "started" even after failed builds; "restarted" is not
  // reported here.
  EXPECT_THAT(obs_->Of("a"), ElementsAre("build_error", "started"));
  EXPECT_EQ(m_->AppliedSeq(), 42u);
  Reload({});
  // The final write comes before the close, so once the close is seen the flush can be checked
  // without another wait.
  ASSERT_TRUE(journal_.WaitFor("close:a#2"));
  EXPECT_TRUE(journal_.Has("flush:a#2"));
}

// A stop waits for the sinks that can still deliver; one that is down
// would only run out the drain time-out, and the log keeps what it missed.
TEST_F(ManagerTest, AppliedSeqCountsOnlySinksThatAreRunning) {
  builder_.Script("a", {{Step::kBuild, Run::kUntilStopped, 10}});
  builder_.Script("b", {{Step::kBuild, Run::kEndOnSignal, 7}});
  builder_.Script("c", {{Step::kBuild, Run::kFailOnSignal, 3}},
                  {Step::kBuild, Run::kUntilStopped, 5});
  // The lowest of 10, 7 and 3 is c's 3. Without c it is 7, with the rebuilt c#2 it is 5, after c
  // is removed 7 again, and once b has ended 10.
  Start({{"a", "h"}, {"b", "h"}, {"c", "h"}});
  ASSERT_TRUE(journal_.WaitFor("run:c#1"));
  EXPECT_EQ(m_->AppliedSeq(), 3u);
  ASSERT_TRUE(builder_.Runner("c#1")->finish.TrySend(1));
  ORVEL_ASSERT_OK(clk_->WaitForTimers(ctx_, 1));
  EXPECT_EQ(m_->AppliedSeq(), 7u) << "c backs off: down, it holds nothing back";
  PassBackoff();
  ASSERT_TRUE(journal_.WaitFor("run:c#2"));
  EXPECT_EQ(m_->AppliedSeq(), 5u) << "rebuilt, c counts again";
  Reload({{"a", "h"}, {"b", "h"}});
  // Sending a reload does not wait for it to be applied, so the value is polled.
  ASSERT_TRUE(Eventually([&] { return m_->AppliedSeq() == 7; })) << "c is gone";
  ASSERT_TRUE(builder_.Runner("b#1")->finish.TrySend(1));
  ASSERT_TRUE(Eventually([&] { return m_->AppliedSeq() == 10; }))
      << "an ended sink no longer holds the drain back";
  Reload({{"b", "h"}});
  EXPECT_TRUE(Eventually([&] { return m_->AppliedSeq() == kAll; }))
      << "only an ended sink is left: nothing to drain";
}

TEST_F(ManagerTest, StopOfASinkWhoseDestinationIsDownIsOneInfoLine) {
  builder_.Script("backoff", {}, {Step::kBuild, Run::kFailAtOnce});
  builder_.Script("unbuilt", {}, {Step::kFail});
  builder_.Script("finaldown", {{Step::kBuild, Run::kStopFindsItDown}});
  Start({{"backoff", "h"}, {"unbuilt", "h"}, {"finaldown", "h"}});
  // finaldown must be inside its run, or the stop could come before there is a final write to
  // fail.
  ASSERT_TRUE(journal_.WaitFor("run:finaldown#1"));
  // Two timers mean that backoff and unbuilt are both down and their first failures already
  // logged, so the lines counted next are just those from before the stop.
  ORVEL_ASSERT_OK(clk_->WaitForTimers(ctx_, 2));
  const size_t failures = log_->Lines().size();
  reloads_.Close();
  ORVEL_EXPECT_OK(Finish());
  const std::vector<std::string> lines = log_->Lines();
  // Sinks stop in reverse start order, which fixes the order of these lines: finaldown, unbuilt,
  // backoff.
  const std::vector<std::string> after(lines.begin() + static_cast<long>(failures), lines.end());
  EXPECT_THAT(after,
              ElementsAre(HasSubstr(R"(level=INFO msg="sink stopped while its destination is )"
                                    R"(down: the next start resumes from its last delivered )"
                                    R"(event" sink=finaldown error="fake: final flush: )"
                                    R"(connection refused")"),
                          HasSubstr("sink=unbuilt error=\"fake: cannot build unbuilt#1\""),
                          HasSubstr("sink=backoff error=\"fake: broke\"")))
      << log_->Text();
  EXPECT_THAT(obs_->Of("backoff"), ElementsAre("started", "failed", "stopped"));
}

// A sink whose own settings are wrong, found by its run (a destination
// that refuses its address) or by its build (an address that reaches no
// such server), is reported to health, which says so once a minute rather
// than at every retry.
TEST_F(ManagerTest, MisconfiguredSinkIsReportedToHealthOnceAMinute) {
  struct Case {
    const char* name;
    Step step;
    std::string error;
  };
  const Case cases[] = {
      {"run", {Step::kBuild, Run::kMisconfigured}, "fake: status 404 from http://h/v1/metricz"},
      {"build", {Step::kFailMisconfigured}, "fake: no native Hello from build#1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Runs on the same fake clock as the manager, so the minute between log lines and the
    // back-offs pass together.
    auto health = std::make_shared<sink::Health>(clk_, base::log::NewLogger(log_));
    // The log is shared by both cases; counting from here leaves out the error lines of the first.
    const size_t before = log_->Lines().size();
    auto errors = [&] {
      int n = 0;
      const std::vector<std::string> lines = log_->Lines();
      for (size_t i = before; i < lines.size(); ++i) {
        n += lines[i].find("level=ERROR") != std::string::npos;
      }
      return n;
    };
    builder_.Script(c.name, {}, c.step);
    Start({{c.name, "h"}}, true, health);
    // Five failures within 15 s: the first is logged, the other four are only counted by health.
    for (int retry = 0; retry < 4; ++retry) PassBackoff();  // 1 + 2 + 4 + 8 s
    ASSERT_TRUE(Eventually([&] { return builder_.Builds(c.name) == 5; }));
    ORVEL_ASSERT_OK(clk_->WaitForTimers(ctx_, 1));
    ASSERT_EQ(health->Problems().size(), 1u);
    EXPECT_EQ(health->Problems()[0].sink, c.name);
    EXPECT_EQ(errors(), 1) << log_->Text();
    EXPECT_THAT(log_->Text(), HasSubstr(absl::StrCat(R"(msg="sink misconfigured" sink=)", c.name,
                                                     R"( error=")", c.error)));
    // Brings the time since the first line to 15 + 45 = 60 s. The 16 s back-off runs out on the
    // way, and the sixth failure is logged with the four held back before it.
    clk_->Advance(absl::Seconds(45));  // past the minute with the next back-off, 16 s
    ASSERT_TRUE(Eventually([&] { return errors() == 2; })) << log_->Text();
    EXPECT_THAT(log_->Lines().back(), HasSubstr("refused_since_last_log=4"));
    Reload({});
    ASSERT_TRUE(Eventually([&] { return health->Problems().empty(); }))
        << "a stopped sink is forgotten";
    cancel_();
    ORVEL_EXPECT_OK(Finish());
  }
}

TEST_F(ManagerTest, NoSinksMeansNothingToDrain) {
  // Without a reload channel only the context can end RunLoop; TearDown cancels it.
  Start({}, /*reloads=*/false);
  EXPECT_EQ(m_->AppliedSeq(), kAll);
}

TEST_F(ManagerTest, ClosedReloadsStopNewestFirstEachAfterItsFinalWrite) {
  builder_.Script("a", {{Step::kBuild, Run::kStopFails}});
  // The start order is deliberately not alphabetical: the stops c, a, b can then come only from
  // the start order, not from the order of a map keyed by name.
  Start({{"b", "h"}, {"a", "h"}, {"c", "h"}});
  ASSERT_TRUE(journal_.WaitFor("run:c#1"));
  reloads_.Close();
  ORVEL_EXPECT_OK(Finish()) << "a sink's failure never reaches the manager's result";
  std::vector<std::string> stops;
  for (const std::string& l : journal_.Lines()) {
    // The prefix "flush" also takes in "flush-begin", so the list shows whether one sink's final
    // write began before the sink ahead of it was closed.
    if (l.starts_with("flush") || l.starts_with("close")) stops.push_back(l);
  }
  EXPECT_THAT(stops,
              ElementsAre("flush-begin:c#1", "flush:c#1", "close:c#1", "flush-begin:a#1",
                          "flush:a#1", "close:a#1", "flush-begin:b#1", "flush:b#1", "close:b#1"));
  EXPECT_THAT(
      log_->Text(),
      HasSubstr(R"(msg="sink manager: sink stopped" sink=a error="fake: final flush broke")"));
  // A failed final write is logged but is not counted as "failed", as the sink was already
  // stopping.
  EXPECT_THAT(obs_->Of("a"), ElementsAre("started", "stopped"));
}

TEST_F(ManagerTest, EndOfContextStopsEverySink) {
  Start({{"a", "h"}, {"b", "h"}}, /*reloads=*/false);
  ASSERT_TRUE(journal_.WaitFor("run:b#1"));
  cancel_();
  ORVEL_EXPECT_OK(Finish());
  // A superset is enough, as the journal also holds the builds and runs; the order of stops is
  // checked in the test above.
  EXPECT_THAT(journal_.Lines(), IsSupersetOf({"flush:a#1", "close:a#1", "flush:b#1", "close:b#1"}));
  EXPECT_THAT(obs_->Of("a"), ElementsAre("started", "stopped"));
  EXPECT_THAT(obs_->Of("b"), ElementsAre("started", "stopped"));
}

}  // namespace
