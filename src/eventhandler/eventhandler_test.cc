/*
 * Drives the event-handler consumer from the event side: events go in through Apply, and runs come
 * out as records in a capturing appender and as counts in an observer. Many tests apply their
 * events first, so that the firings wait in the queues, and then call RunQueued, which drains them
 * and returns with the records complete. The tests on stopping and on a full queue run RunLoop in
 * a thread of its own instead. The handlers are real processes and WASM modules, so the expanded
 * macros are seen in their output or in a file they write.
 */
#include "eventhandler/eventhandler.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "clock/clock.h"
#include "clock/fake.h"
#include "eventlog/payload.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace orvel::eventhandler {
namespace {

using state::HandlerTrigger;
using state::ObjectID;
using state::State;
using state::StateType;
using state::Status;

std::string Testdata(std::string_view name) {
  return absl::StrCat(orvel::testutil::TestData(), "/", base::ToAbsl(name));
}

// Keeps every appended handler_executed with its stamp.
class CapturingAppender final : public Appender {
 public:
  // The stamp is kept beside the run because a test checks that handler records carry the default
  // one.
  struct Entry {
    eventlog::Stamp stamp;
    eventlog::HandlerExecuted run;
  };
  base::Status Append(const base::Context&, const eventlog::Stamp& stamp,
                      std::vector<eventlog::Payload> payloads) override {
    // Shard threads append while the thread of the test may be reading or waiting.
    base::MutexLock lock(mu_);
    for (eventlog::Payload& p : payloads) {
      // std::get throws when the payload is of another kind, so an unexpected record cannot pass
      // unnoticed.
      entries_.push_back({stamp, std::get<eventlog::HandlerExecuted>(std::move(p))});
    }
    cv_.NotifyAll();
    return base::OkStatus();
  }
  // Gives a copy, so the caller can look through it without holding the lock.
  std::vector<Entry> Entries() {
    base::MutexLock lock(mu_);
    return entries_;
  }
  // The entries once there are at least n, within a bounded wait.
  std::vector<Entry> WaitFor(size_t n) {
    base::MutexLock lock(mu_);
    cv_.WaitFor(lock, std::chrono::seconds(30),
                [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return entries_.size() >= n; });
    // After 30 seconds this gives back what there is, even if that is fewer than n, so the caller
    // has to check the size.
    return entries_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Entry> entries_;
};

class CountingObserver final : public Observer {
 public:
  void ObserveEventHandlerBlocked() override { ++blocked; }
  void ObserveEventHandlerDisabled() override { ++disabled; }
  void ObserveEventHandlerFenced() override { ++fenced; }
  void ObserveEventHandlerRun(Status) override { ++runs; }
  // Atomic because blocked, disabled and fenced are counted on the thread that calls Apply and
  // runs on the shard threads, while the test reads them from its own.
  std::atomic<int> blocked{0}, disabled{0}, fenced{0}, runs{0};
};

// Gives the same answer for any key, so a test can set ownership and epoch independently of each
// other.
class FixedOwnership final : public Ownership {
 public:
  FixedOwnership(bool owns, uint64_t epoch) : owns_(owns), epoch_(epoch) {}
  bool Owns(std::string_view) override { return owns_; }
  uint64_t Epoch() override { return epoch_; }

 private:
  const bool owns_;
  const uint64_t epoch_;
};

const ObjectID kHost{.host = "web1"};
const ObjectID kService{.host = "web1", .service = "http", .kind = state::Kind::kService};
// Neither a host nor a service, to show that RuntimeVars gives such a kind the SERVICE names.
const ObjectID kProcess{.host = "shop", .kind = state::Kind::kProcess};

// The path is used as it stands and the arguments may hold macros, which are expanded when the
// handler runs. The time-out can be shortened for the test that needs it to pass.
config::Handler Legacy(std::string name, std::string path, std::vector<std::string> args,
                       absl::Duration timeout = absl::Seconds(10)) {
  return {std::move(name), timeout, config::LegacyHandlerSpec{std::move(path), std::move(args)}};
}
// shell chooses between handing the whole line to /bin/sh and starting its first word directly.
// args are what $ARG1$ and its successors stand for in the line.
config::Handler Command(std::string name, std::string line, bool shell,
                        std::vector<std::string> args = {}) {
  return {std::move(name), absl::Seconds(10),
          config::CommandHandlerSpec{std::move(line), shell, std::move(args)}};
}

// A handler that prints its state and type, so each run tells its change.
config::Handler Echo() {
  // Both macros sit in one argument, so a change to a soft warning is printed as "WARNING SOFT".
  return Legacy("echo", "/bin/echo", {"$SERVICESTATE$ $SERVICESTATETYPE$"});
}

// last_change is left at its default, so a test that looks at it has to set it afterwards.
State St(Status s, StateType t, int attempt = 1, bool flapping = false) {
  return {.status = s, .type = t, .attempt = attempt, .flapping = flapping};
}

// The epoch goes into the stamp, where Apply reads it for the comparison with the consumer's own.
// The default of 0 passes under AlwaysOwns, whose epoch is 0 too.
eventlog::Event Change(const ObjectID& id, State from, State to, uint64_t epoch = 0,
                       base::Time at = base::Time(absl::FromUnixSeconds(1'772'366'400))) {
  return eventlog::NewEvent(0, eventlog::Stamp{.epoch = epoch},
                            eventlog::NewStateChanged(id, from, to, at));
}

// The critical status plays no part in the handlers' macros: RuntimeVars takes the output and the
// perfdata from the last result and the state from the change.
eventlog::Event Executed(const ObjectID& id, std::string output, std::string perfdata) {
  return eventlog::NewEvent(0, eventlog::Stamp{},
                            eventlog::NewCheckExecuted(state::NewCheckResult(
                                id, Status::kCritical, std::move(output), std::move(perfdata),
                                base::Time(absl::Now()), absl::Seconds(1))));
}

// enabled is the new position of the switch, so false turns the handlers off when t is
// kEventHandlers. With another t the consumer ignores the event.
eventlog::Event ProgramToggle(state::ProgramToggle t, bool enabled) {
  return eventlog::NewEvent(0, eventlog::Stamp{},
                            eventlog::ProgramToggleSet{.toggle = t, .enabled = enabled});
}

eventlog::Event ObjectToggle(const ObjectID& id, state::ObjectToggle t, bool enabled) {
  return eventlog::NewEvent(0, eventlog::Stamp{},
                            eventlog::ObjectToggleSet{.id = id, .toggle = t, .enabled = enabled});
}

// Takes the map by value so that a test can write it as nested braces in the call.
std::shared_ptr<const HandlerMap> Handlers(HandlerMap m) {
  return std::make_shared<const HandlerMap>(std::move(m));
}

// Everything queued runs: a stopped RunLoop still drains its queues.
void RunQueued(Consumer& c) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the start, so RunLoop does not wait for further firings. The queued ones run
  // under RunShard's own uncancelled context and are therefore not cut short by this.
  cancel();
  ASSERT_TRUE(c.RunLoop(ctx).ok());
}

// The context has no end, and with no RunLoop going nothing empties the queues. A test that
// applies its events first must therefore keep to kQueueSize firings for one shard, or this call
// would not return.
void ApplyAll(Consumer& c, const std::vector<eventlog::Event>& events) {
  for (const eventlog::Event& e : events) {
    ASSERT_TRUE(c.Apply(base::Context::Background(), e).ok());
  }
}

std::vector<std::string> Lines(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  // A file that was not written counts as no lines, so a handler that did not run shows up as an
  // empty list.
  if (!text.ok()) return {};
  // Empty lines are dropped, so an empty argument written by a handler leaves no trace in the
  // result.
  return absl::StrSplit(*text, '\n', absl::SkipEmpty());
}

TEST(Consumer, TriggerTable) {
  struct Case {
    std::string name;
    State from, to;
    std::optional<HandlerTrigger> want;
    std::string want_output;
  };
  // No want means that nothing may run. A soft problem triggers again on the next attempt, 1 to 2,
  // though its status is the same, while hard to hard triggers here on a change of status and not
  // on the flapping flag alone. Recovery needs an earlier problem, so pending to ok does not count
  // as one.
  const Case cases[] = {
      {"ok to soft warning", St(Status::kOk, StateType::kHard, 0),
       St(Status::kWarning, StateType::kSoft, 1), HandlerTrigger::kSoft, "WARNING SOFT"},
      {"next soft attempt", St(Status::kWarning, StateType::kSoft, 1),
       St(Status::kWarning, StateType::kSoft, 2), HandlerTrigger::kSoft, "WARNING SOFT"},
      {"soft to hard", St(Status::kWarning, StateType::kSoft, 2),
       St(Status::kWarning, StateType::kHard, 3), HandlerTrigger::kHard, "WARNING HARD"},
      {"hard warning to hard critical", St(Status::kWarning, StateType::kHard, 3),
       St(Status::kCritical, StateType::kHard, 3), HandlerTrigger::kHard, "CRITICAL HARD"},
      {"flapping flag alone", St(Status::kCritical, StateType::kHard, 3),
       St(Status::kCritical, StateType::kHard, 3, true), std::nullopt, ""},
      {"critical to ok", St(Status::kCritical, StateType::kHard, 3),
       St(Status::kOk, StateType::kHard, 0), HandlerTrigger::kRecovery, "OK HARD"},
      {"pending to ok", St(Status::kPending, StateType::kSoft, 0),
       St(Status::kOk, StateType::kHard, 0), std::nullopt, ""},
      {"ok to ok", St(Status::kOk, StateType::kHard, 0), St(Status::kOk, StateType::kHard, 0),
       std::nullopt, ""},
      {"critical to pending", St(Status::kCritical, StateType::kHard, 3),
       St(Status::kPending, StateType::kSoft, 0), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<CapturingAppender>();
    auto obs = std::make_shared<CountingObserver>();
    // A new consumer, log and observer for each row, so that no count or record is carried over.
    std::unique_ptr<Consumer> consumer =
        NewConsumer(log, std::make_shared<clock::System>(), nullptr, {},
                    {WithHandlers(Handlers({{kService, {Echo()}}})), WithObserver(obs)});
    ApplyAll(*consumer, {Change(kService, c.from, c.to)});
    RunQueued(*consumer);
    std::vector<CapturingAppender::Entry> got = log->Entries();
    // Without a trigger there must be neither a record nor a count, and there is no entry to look
    // into below.
    if (!c.want) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(obs->runs, 0);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].run.trigger, *c.want);
    EXPECT_EQ(got[0].run.result.output, c.want_output);
    // This is the exit status of echo and not the state of the object, which is in the output
    // instead.
    EXPECT_EQ(got[0].run.result.status, Status::kOk);
    EXPECT_EQ(obs->runs, 1);
  }
}

TEST(Consumer, GatesDecideWhetherAChangeRuns) {
  const State ok = St(Status::kOk, StateType::kHard, 0);
  const State crit = St(Status::kCritical, StateType::kHard, 1);
  struct Case {
    std::string name;
    std::vector<ConsumerOption> options;
    std::vector<eventlog::Event> events;
    size_t want_runs;
    // The two counters tell apart why nothing ran: a switch, a newer epoch, or, with both at zero,
    // no handlers or no ownership.
    int want_disabled, want_fenced;
  };
  // One option serves several rows, since applying it copies the shared pointer and leaves the
  // option intact.
  const auto handlers = WithHandlers(Handlers({{kService, {Echo()}}}));
  // A change that meets a closed switch is dropped and not made up for later, so "off, then on"
  // with two changes gives one run and one disabled. In the last row the default epoch is 0: the
  // change at epoch 1 is fenced and the one at epoch 0 runs.
  const Case cases[] = {
      {"no handlers", {}, {Change(kService, ok, crit)}, 0, 0, 0},
      {"handlers of another object",
       {WithHandlers(Handlers({{kHost, {Echo()}}}))},
       {Change(kService, ok, crit)},
       0,
       0,
       0},
      {"switched off program-wide at start",
       {handlers, WithToggles(true, {})},
       {Change(kService, ok, crit), Change(kService, crit, ok)},
       0,
       2,
       0},
      {"switched off for the object at start",
       {handlers, WithToggles(false, {kService})},
       {Change(kService, ok, crit)},
       0,
       1,
       0},
      {"program toggle off, then on",
       {handlers},
       {ProgramToggle(state::ProgramToggle::kEventHandlers, false), Change(kService, ok, crit),
        ProgramToggle(state::ProgramToggle::kEventHandlers, true), Change(kService, crit, ok)},
       1,
       1,
       0},
      {"object toggle off, then on",
       {handlers},
       {ObjectToggle(kService, state::ObjectToggle::kEventHandler, false),
        Change(kService, ok, crit),
        ObjectToggle(kService, state::ObjectToggle::kEventHandler, true),
        Change(kService, crit, ok)},
       1,
       1,
       0},
      {"other toggles change nothing",
       {handlers},
       {ProgramToggle(state::ProgramToggle::kFlapDetection, false),
        ObjectToggle(kService, state::ObjectToggle::kActiveChecks, false),
        ObjectToggle(kService, state::ObjectToggle::kFlapDetection, false),
        Change(kService, ok, crit)},
       1,
       0,
       0},
      {"another member owns it",
       {handlers, WithOwnership(std::make_shared<FixedOwnership>(false, 5))},
       {Change(kService, ok, crit, 5)},
       0,
       0,
       0},
      {"lower epoch than the event",
       {handlers, WithOwnership(std::make_shared<FixedOwnership>(true, 4))},
       {Change(kService, ok, crit, 5)},
       0,
       0,
       1},
      {"equal epochs run",
       {handlers, WithOwnership(std::make_shared<FixedOwnership>(true, 5))},
       {Change(kService, ok, crit, 5)},
       1,
       0,
       0},
      {"higher epoch runs",
       {handlers, WithOwnership(std::make_shared<FixedOwnership>(true, 6))},
       {Change(kService, ok, crit, 5)},
       1,
       0,
       0},
      {"default ownership runs only epoch 0",
       {handlers},
       {Change(kService, ok, crit, 1), Change(kService, crit, ok, 0)},
       1,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<CapturingAppender>();
    auto obs = std::make_shared<CountingObserver>();
    std::unique_ptr<Consumer> consumer =
        NewConsumer(log, std::make_shared<clock::System>(), nullptr, {}, {WithObserver(obs)});
    // The options come in a vector, which cannot become an initializer_list, so they are applied
    // to the finished consumer. That works for handlers, switches and ownership, but WithShards
    // would come too late because the queues are already built.
    for (const ConsumerOption& o : c.options) o.apply(*consumer);
    ApplyAll(*consumer, c.events);
    RunQueued(*consumer);
    EXPECT_EQ(log->Entries().size(), c.want_runs);
    EXPECT_EQ(obs->runs, static_cast<int>(c.want_runs));
    EXPECT_EQ(obs->disabled, c.want_disabled);
    EXPECT_EQ(obs->fenced, c.want_fenced);
    // The rows bring two changes at the most, far below the 64 places of a queue, so the follower
    // must not have waited.
    EXPECT_EQ(obs->blocked, 0);
  }
}

TEST(Consumer, GlobalHandlerRunsFirstAndAFailureStopsNoOther) {
  const testutil::TempDir tmp;
  const std::string& dir = tmp.path();
  const std::string rec = absl::StrCat(dir, "/rec");
  auto log = std::make_shared<CapturingAppender>();
  std::unique_ptr<Consumer> consumer = NewConsumer(
      log, std::make_shared<clock::System>(), nullptr, {},
      {WithHandlers(
          Handlers({{kService,
                     {Legacy("global", Testdata("fail.sh"), {}),
                      Legacy("own", Testdata("record.sh"), {rec, "$SERVICESTATE$"})}}}))});
  ApplyAll(*consumer, {Change(kService, St(Status::kOk, StateType::kHard, 0),
                              St(Status::kCritical, StateType::kSoft, 1))});
  RunQueued(*consumer);
  std::vector<CapturingAppender::Entry> got = log->Entries();
  // Two records although the first handler fails: its critical result does not keep the second
  // from running.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].run.handler, "global");
  EXPECT_EQ(got[0].run.result.status, Status::kCritical);
  EXPECT_EQ(got[0].run.result.output, "handler failed");
  // The runner splits the script's output, so the perfdata is checked apart from the text "handler
  // failed".
  EXPECT_EQ(got[0].run.result.perfdata, "tries=1");
  EXPECT_EQ(got[1].run.handler, "own");
  EXPECT_EQ(got[1].run.result.status, Status::kOk);
  for (const auto& e : got) {
    // The consumer appends with a default stamp and does not pass on the one of the event that
    // triggered the run.
    EXPECT_EQ(e.stamp, eventlog::Stamp{});
    EXPECT_EQ(e.run.trigger, HandlerTrigger::kSoft);
    EXPECT_EQ(e.run.result.object_id, kService);
  }
  // The script takes the file as its first argument, writes the others to it one to a line, and
  // ends its entry with "--".
  EXPECT_THAT(Lines(rec), testing::ElementsAre("CRITICAL", "--"));
}

TEST(RuntimeVars, HostAndOtherKindsTables) {
  absl::TimeZone berlin;
  // The zone is named explicitly so that the expected local times do not depend on the machine the
  // test runs on.
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
  const base::Time at(absl::FromUnixSeconds(1'772'366'400), berlin);  // 2026-03-01 13:00 CET
  // This is 6400 seconds before the change itself, so a mix-up of the last state change with the
  // time of the event would show.
  const base::Time changed = base::Time::FromUnixSeconds(1'772'360'000);
  const state::CheckResult last = state::NewCheckResult(kService, Status::kWarning, "disk 91%",
                                                        "used=91%", at, absl::Seconds(1));
  const macro::Vars times = {{"TIMET", "1772366400"},
                             {"DATE", "2026-03-01"},
                             {"TIME", "13:00:00"},
                             {"SHORTDATETIME", "2026-03-01 13:00:00"},
                             {"LONGDATETIME", "Sun, 01 Mar 2026 13:00:00 CET"}};
  // v is a copy, and insert leaves names alone that it already has, so a row's own entries would
  // win over the shared time macros.
  auto with_times = [&](macro::Vars v) {
    v.insert(times.begin(), times.end());
    return v;
  };
  // A warning tells the two naming schemes apart: the host row must turn it into "DOWN", while the
  // service row keeps "WARNING".
  State warn = St(Status::kWarning, StateType::kSoft, 2);
  warn.last_change = changed;
  State ok = St(Status::kOk, StateType::kHard, 0);
  ok.last_change = changed;
  struct Case {
    std::string name;
    Firing f;
    macro::Vars want;
  };
  // Where no result was seen, the rows leave last out and still expect OUTPUT and PERFDATA as
  // empty strings: the names have to be there, or a handler using them would fail as if they were
  // unknown.
  const Case cases[] = {
      {"host down",
       {.obj = kHost, .to = warn, .last = last, .at = at},
       with_times({{"HOSTSTATE", "DOWN"},
                   {"HOSTSTATETYPE", "SOFT"},
                   {"HOSTATTEMPT", "2"},
                   {"HOSTOUTPUT", "disk 91%"},
                   {"HOSTPERFDATA", "used=91%"},
                   {"LASTHOSTSTATECHANGE", "1772360000"}})},
      {"host up, nothing seen",
       {.obj = kHost, .to = ok, .at = at},
       with_times({{"HOSTSTATE", "UP"},
                   {"HOSTSTATETYPE", "HARD"},
                   {"HOSTATTEMPT", "0"},
                   {"HOSTOUTPUT", ""},
                   {"HOSTPERFDATA", ""},
                   {"LASTHOSTSTATECHANGE", "1772360000"}})},
      {"service",
       {.obj = kService, .to = warn, .last = last, .at = at},
       with_times({{"SERVICESTATE", "WARNING"},
                   {"SERVICESTATETYPE", "SOFT"},
                   {"SERVICEATTEMPT", "2"},
                   {"SERVICEOUTPUT", "disk 91%"},
                   {"SERVICEPERFDATA", "used=91%"},
                   {"LASTSERVICESTATECHANGE", "1772360000"}})},
      {"business process",
       {.obj = kProcess, .to = ok, .at = at},
       with_times({{"SERVICESTATE", "OK"},
                   {"SERVICESTATETYPE", "HARD"},
                   {"SERVICEATTEMPT", "0"},
                   {"SERVICEOUTPUT", ""},
                   {"SERVICEPERFDATA", ""},
                   {"LASTSERVICESTATECHANGE", "1772360000"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole maps are compared, so a name too many fails as well as one missing or wrong.
    EXPECT_EQ(RuntimeVars(c.f), c.want);
  }
}

TEST(Consumer, MacrosComeFromTheConfigurationAndTheLastResult) {
  const testutil::TempDir tmp;
  const std::string& dir = tmp.path();
  const std::string rec = absl::StrCat(dir, "/rec");
  auto log = std::make_shared<CapturingAppender>();
  // These macros stand for what the configuration knows of the object. Its args hold "own-arg",
  // which a legacy handler sees as $ARG1$, because Execute replaces the arguments for command
  // handlers but not for this kind.
  auto macros = std::make_shared<const MacroMap>(
      MacroMap{{kService, macro::Context{.host_name = "web1",
                                         .host_address = "10.0.0.1",
                                         .service_desc = "http",
                                         .args = {"own-arg"},
                                         .service_vars = {{"TEAM", "ops"}},
                                         .is_service = true}}});
  std::unique_ptr<Consumer> consumer = NewConsumer(
      log, std::make_shared<clock::System>(), nullptr, {},
      {WithHandlers(Handlers({{kService,
                               {Legacy("rec", Testdata("record.sh"),
                                       {rec, "$HOSTADDRESS$/$SERVICEDESC$", "$ARG1$",
                                        "$_SERVICETEAM$", "$SERVICEOUTPUT$", "$SERVICEPERFDATA$",
                                        "$SERVICESTATE$ $SERVICEATTEMPT$"})}}})),
       WithMacros(macros)});
  const State ok = St(Status::kOk, StateType::kHard, 0);
  // Both firings run after the three events are applied, yet the first must not see the result
  // that came after it. This holds because a firing copies the last result when it is decided.
  ApplyAll(*consumer, {Change(kService, ok, St(Status::kWarning, StateType::kSoft, 1)),
                       Executed(kService, "HTTP CRITICAL - 503", "time=0.5s"),
                       Change(kService, St(Status::kWarning, StateType::kSoft, 1),
                              St(Status::kCritical, StateType::kSoft, 2))});
  RunQueued(*consumer);
  // Both changes trigger: the first goes from ok to a soft warning, the second on to a soft
  // critical.
  ASSERT_EQ(log->Entries().size(), 2u);
  // The first run leaves five lines and the second seven, since Lines drops the two empty ones
  // that the missing output and perfdata produce.
  EXPECT_THAT(Lines(rec),
              testing::ElementsAre(
                  // no check_executed seen yet: empty output and perfdata
                  "10.0.0.1/http", "own-arg", "ops", "WARNING 1", "--", "10.0.0.1/http", "own-arg",
                  "ops", "HTTP CRITICAL - 503", "time=0.5s", "CRITICAL 2", "--"));
}

TEST(Consumer, FailuresBeforeTheStartStartNothing) {
  const testutil::TempDir tmp;
  const std::string& dir = tmp.path();
  const std::string rec = absl::StrCat(dir, "/rec");
  // The clock is a fake one so that the time in the result can be compared exactly with clk->Now()
  // below.
  auto clk = std::make_shared<clock::Fake>(base::Time(absl::FromUnixSeconds(1'800'000'000)));
  struct Case {
    std::string name;
    ObjectID obj;
    config::Handler handler;
    std::string want;
  };
  // These fail at different points: in the expansion of an argument, in splitting a line, in a
  // shell line, and in reading a module. "$SERVICEOUTPUT$" gives an empty line because no check
  // result was applied, and the blank line has no words either.
  const Case cases[] = {
      {"unknown macro", kService, Legacy("h", Testdata("record.sh"), {rec, "$NOSUCH$"}),
       "unknown macro `$NOSUCH$`"},
      {"service macro in a host's handler", kHost,
       Legacy("h", Testdata("record.sh"), {rec, "$SERVICESTATE$"}),
       "macro `$SERVICESTATE$` is a runtime macro, not supported in this version (only macros "
       "derivable from config are expanded at load)"},
      {"a runtime name the tables leave out", kHost,
       Legacy("h", Testdata("record.sh"), {rec, "$HOSTDURATION$"}),
       "macro `$HOSTDURATION$` is a runtime macro, not supported in this version (only macros "
       "derivable from config are expanded at load)"},
      {"empty command line", kService, Command("h", "$SERVICEOUTPUT$", false),
       "command expands to an empty command line"},
      {"blank command line", kService, Command("h", "   ", false),
       "command expands to an empty command line"},
      {"unterminated quote", kService,
       Command("h", absl::StrCat(Testdata("record.sh"), " '"), false),
       "unterminated quote in command line"},
      {"unknown macro in a shell line", kService,
       Command("h", absl::StrCat(Testdata("record.sh"), " ", rec, " $NOSUCH$"), true),
       "unknown macro `$NOSUCH$`"},
      {"unreadable module",
       kService,
       {"h", absl::Seconds(5), config::WASMHandlerSpec{absl::StrCat(dir, "/none.wasm"), {}}},
       absl::StrCat("open ", base::Quote(absl::StrCat(dir, "/none.wasm")),
                    ": no such file or directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<CapturingAppender>();
    auto obs = std::make_shared<CountingObserver>();
    std::unique_ptr<Consumer> consumer = NewConsumer(
        log, clk, nullptr, {}, {WithHandlers(Handlers({{c.obj, {c.handler}}})), WithObserver(obs)});
    // A hard critical after ok triggers for the host as well as for the service, so each row
    // reaches Execute.
    ApplyAll(*consumer, {Change(c.obj, St(Status::kOk, StateType::kHard, 0),
                                St(Status::kCritical, StateType::kHard, 1))});
    RunQueued(*consumer);
    std::vector<CapturingAppender::Entry> got = log->Entries();
    // A handler that could not start is still recorded, with the reason in its output.
    ASSERT_EQ(got.size(), 1u);
    const state::CheckResult& r = got[0].run.result;
    EXPECT_EQ(r.object_id, c.obj);
    EXPECT_EQ(r.status, Status::kUnknown);
    // Comes before the full comparison so that a wrong prefix is reported as such.
    EXPECT_THAT(r.output, testing::StartsWith("HANDLER UNKNOWN - "));
    EXPECT_EQ(r.output, absl::StrCat("HANDLER UNKNOWN - ", c.want));
    EXPECT_EQ(r.perfdata, "");
    EXPECT_EQ(r.executed_at, clk->Now());
    EXPECT_EQ(r.latency, absl::ZeroDuration());
    EXPECT_FALSE(r.timed_out);
    // The observer counts a failed start like a run.
    EXPECT_EQ(obs->runs, 1);
    // The file is the same for all rows, so a handler that started in one would also show in the
    // rows after it.
    EXPECT_FALSE(std::filesystem::exists(rec)) << "a handler started";
  }
}

TEST(Consumer, HandlerPastItsTimeOutIsKilledWithItsGroup) {
  const testutil::TempDir tmp;
  const std::string& dir = tmp.path();
  const std::string pids = absl::StrCat(dir, "/pids");
  auto log = std::make_shared<CapturingAppender>();
  std::unique_ptr<Consumer> consumer = NewConsumer(
      log, std::make_shared<clock::System>(), nullptr, {},
      {WithHandlers(Handlers(
          {{kService,
            {Legacy("slow", Testdata("sleeper.sh"), {pids}, absl::Milliseconds(300))}}}))});
  ApplyAll(*consumer, {Change(kService, St(Status::kOk, StateType::kHard, 0),
                              St(Status::kCritical, StateType::kHard, 1))});
  // Comes back when the run is over, here after the time-out of about 300 ms, so the checks below
  // need no wait.
  RunQueued(*consumer);
  std::vector<CapturingAppender::Entry> got = log->Entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].run.result.status, Status::kUnknown);
  // The prefix is "PLUGIN UNKNOWN" and not "HANDLER UNKNOWN" because the handler had started; the
  // text comes from the runner.
  EXPECT_EQ(got[0].run.result.output, "PLUGIN UNKNOWN - timed out after 300ms");
  EXPECT_TRUE(got[0].run.result.timed_out);
  std::vector<std::string> written = Lines(pids);
  // An empty file would make the check on the group pass for the wrong reason, so the script must
  // be seen to have got as far as writing its line.
  ASSERT_EQ(written.size(), 1u) << "the handler did not write its pids";
  const std::vector<std::string> ids = absl::StrSplit(written[0], ' ');
  ASSERT_EQ(ids.size(), 2u);
  // The first number is taken as the process group. An empty group means that processes started by
  // the script are gone too, and not the script alone.
  EXPECT_THAT(testutil::LiveGroupMembers(std::stoi(ids[0])), testing::IsEmpty());
}

TEST(Consumer, OutputOfMonitoredSystemsCannotChainShellCommands) {
  const testutil::TempDir tmp;
  const std::string& dir = tmp.path();
  const std::string victim = absl::StrCat(dir, "/y");
  // Pasted unchanged into a shell line, this text would end the echo at the semicolon and then run
  // a second command that creates the file.
  const std::string hostile = absl::StrCat("x; touch ", victim);
  struct Case {
    std::string name;
    config::Handler handler;
    std::string want_output;
  };
  // In the shell rows the semicolon is gone and the rest is printed as plain words. Without a
  // shell nothing interprets the text, so it arrives unchanged as one argument. The last row adds
  // the handler's own argument "a" through $ARG1$.
  const Case cases[] = {
      {"shell", Command("h", "echo $SERVICEOUTPUT$", true), absl::StrCat("x touch ", victim)},
      {"shell, quoted", Command("h", "echo \"$SERVICEOUTPUT$\"", true),
       absl::StrCat("x touch ", victim)},
      {"no shell: one argument", Command("h", "/bin/echo $SERVICEOUTPUT$", false), hostile},
      {"shell with handler args", Command("h", "echo $ARG1$ $SERVICEOUTPUT$", true, {"a"}),
       absl::StrCat("a x touch ", victim)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<CapturingAppender>();
    std::unique_ptr<Consumer> consumer =
        NewConsumer(log, std::make_shared<clock::System>(), nullptr, {},
                    {WithHandlers(Handlers({{kService, {c.handler}}}))});
    // The check result has to come before the change, because the firing takes its copy of the
    // last result when the change is applied.
    ApplyAll(*consumer, {Executed(kService, hostile, ""),
                         Change(kService, St(Status::kOk, StateType::kHard, 0),
                                St(Status::kCritical, StateType::kHard, 1))});
    RunQueued(*consumer);
    std::vector<CapturingAppender::Entry> got = log->Entries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].run.result.status, Status::kOk);
    EXPECT_EQ(got[0].run.result.output, c.want_output);
    // The output shows what was printed; the missing file shows that no second command ran.
    EXPECT_FALSE(std::filesystem::exists(victim));
  }
}

TEST(Consumer, WASMHandlerRunsFromAModule) {
  auto log = std::make_shared<CapturingAppender>();
  std::unique_ptr<Consumer> consumer = NewConsumer(
      log, std::make_shared<clock::System>(), nullptr, {},
      {WithHandlers(Handlers(
          {{kService,
            {{"wasm", absl::Seconds(10),
              config::WASMHandlerSpec{
                  orvel::testutil::BinaryPath(ORVEL_WASM_TESTDATA_REL "/wasi_plugin_c.wasm"),
                  {"exit", "1", "$SERVICESTATE$ $SERVICEATTEMPT$"}}}}}}))});
  // The attempt is 2 so that the expanded text "CRITICAL 2" cannot be mistaken for a default
  // attempt of 1.
  ApplyAll(*consumer, {Change(kService, St(Status::kOk, StateType::kHard, 0),
                              St(Status::kCritical, StateType::kSoft, 2))});
  RunQueued(*consumer);
  std::vector<CapturingAppender::Entry> got = log->Entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].run.handler, "wasm");
  // Status and text have different sources: the module exits with 1, which gives a warning, while
  // its output repeats the object's state from the macros.
  EXPECT_EQ(got[0].run.result.status, Status::kWarning);
  EXPECT_EQ(got[0].run.result.output, "CRITICAL 2");
}

TEST(Consumer, NagiosPluginAsHandler) {
  constexpr char kCheckDummy[] = "/usr/lib/nagios/plugins/check_dummy";
  // Skipped, and not failed, on a machine where the plugin is missing or cannot be executed.
  if (access(kCheckDummy, X_OK) != 0) GTEST_SKIP() << "monitoring-plugins-basic is not installed";
  auto log = std::make_shared<CapturingAppender>();
  std::unique_ptr<Consumer> consumer = NewConsumer(
      log, std::make_shared<clock::System>(), nullptr, {},
      {WithHandlers(
          Handlers({{kService,
                     {Legacy("dummy", kCheckDummy, {"1", "$SERVICESTATE$ $SERVICEATTEMPT$"})}}}))});
  ApplyAll(*consumer, {Change(kService, St(Status::kOk, StateType::kHard, 0),
                              St(Status::kCritical, StateType::kSoft, 2))});
  RunQueued(*consumer);
  std::vector<CapturingAppender::Entry> got = log->Entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].run.result.status, Status::kWarning);
  // The plugin puts the name of the status asked for by its first argument in front of the text,
  // so the warning is its own and "CRITICAL 2" comes from the macros.
  EXPECT_EQ(got[0].run.result.output, "WARNING: CRITICAL 2");
}

TEST(Consumer, ReloadChangesOnlyLaterFirings) {
  const testutil::TempDir tmp;
  const std::string& dir = tmp.path();
  const std::string rec = absl::StrCat(dir, "/rec");
  auto log = std::make_shared<CapturingAppender>();
  // The host name marks which macro map a run used, just as "old" and "new" in the arguments mark
  // the handler list.
  auto macros = [](std::string host) {
    return std::make_shared<const MacroMap>(
        MacroMap{{kService, macro::Context{.host_name = host, .is_service = true}}});
  };
  std::unique_ptr<Consumer> consumer = NewConsumer(
      log, std::make_shared<clock::System>(), nullptr, {},
      {WithHandlers(
           Handlers({{kService, {Legacy("old", Testdata("record.sh"), {rec, "old $HOSTNAME$"})}}})),
       WithMacros(macros("before"))});
  const State ok = St(Status::kOk, StateType::kHard, 0);
  const State crit = St(Status::kCritical, StateType::kHard, 1);
  ApplyAll(*consumer, {Executed(kService, "first", ""), Change(kService, ok, crit)});
  // The reload arrives while the first firing is still queued.
  consumer->Reload(
      Handlers({{kService, {Legacy("new", Testdata("record.sh"), {rec, "new $HOSTNAME$"})}}}),
      macros("after"));
  // Decided after the reload, so this firing has to take both new maps.
  ApplyAll(*consumer, {Change(kService, crit, ok)});
  RunQueued(*consumer);
  std::vector<CapturingAppender::Entry> got = log->Entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].run.handler, "old");
  EXPECT_EQ(got[1].run.handler, "new");
  // A consumer that looked its maps up at run time would write "new after" twice, since both
  // firings run after the reload. Old handlers with new macros would show as "old after".
  EXPECT_THAT(Lines(rec), testing::ElementsAre("old before", "--", "new after", "--"));
  // The last results and switches outlive a reload.
  consumer->Reload(Handlers({{kService, {Echo()}}}), macros("again"));
  // With the handler switched off for the object, this change must not reach the handler that the
  // reload has just brought in.
  ApplyAll(*consumer, {ObjectToggle(kService, state::ObjectToggle::kEventHandler, false),
                       Change(kService, ok, crit)});
  RunQueued(*consumer);
  // Still the two records from before, although RunLoop was run a second time on the same
  // consumer.
  EXPECT_EQ(log->Entries().size(), 2u);
}

TEST(Consumer, StopStillRunsQueuedFiringsUncancelled) {
  const testutil::TempDir tmp;
  const std::string& dir = tmp.path();
  // The handler loops until this file exists, so the test decides when a firing may finish.
  const std::string gate = absl::StrCat(dir, "/gate");
  auto log = std::make_shared<CapturingAppender>();
  // The first firing holds the shard until the stop; the rest wait queued.
  std::unique_ptr<Consumer> consumer = NewConsumer(
      log, std::make_shared<clock::System>(), nullptr, {},
      {WithShards(1), WithHandlers(Handlers(
                          {{kService,
                            {Command("wait",
                                     absl::StrCat("while [ ! -e ", gate,
                                                  " ]; do sleep 0.02; done; echo $SERVICESTATE$"),
                                     true)}}}))});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread gets its own copy of the context by the init-capture, while the test keeps the
  // original to cancel.
  std::thread loop([&, ctx = ctx] { ASSERT_TRUE(consumer->RunLoop(ctx).ok()); });
  const State ok = St(Status::kOk, StateType::kHard, 0);
  std::vector<eventlog::Event> events;
  // The states alternate so that each change follows from the one before and triggers: even steps
  // go to critical, odd ones back to ok. Ten firings fit into one queue, so ApplyAll does not have
  // to wait.
  for (int i = 0; i < 10; ++i) {
    events.push_back(Change(kService, i % 2 == 0 ? ok : St(Status::kCritical, StateType::kHard, 1),
                            i % 2 == 0 ? St(Status::kCritical, StateType::kHard, 1) : ok));
  }
  ApplyAll(*consumer, events);
  // The stop must come before the file is made. No firing can finish until the file exists, so at
  // least nine of the ten are left to the drain.
  cancel();
  std::ofstream(gate).put('\n');
  // RunLoop returns after its drain, so the records are complete once the thread has been joined.
  loop.join();
  std::vector<CapturingAppender::Entry> got = log->Entries();
  ASSERT_EQ(got.size(), 10u);
  // Only the firing running at the stop may see the cancelled context.
  for (size_t i = 1; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // A run under the cancelled context could not be relied on to end well, so ok in these entries
    // shows that the drain used another context. Entry 0 is left out because it may have been the
    // one running at the stop.
    EXPECT_EQ(got[i].run.result.status, Status::kOk);
    EXPECT_EQ(got[i].run.result.output, i % 2 == 0 ? "CRITICAL" : "OK");
  }
}

TEST(Consumer, FullShardHoldsTheFollowerAndCountsBlocked) {
  auto log = std::make_shared<CapturingAppender>();
  auto obs = std::make_shared<CountingObserver>();
  std::unique_ptr<Consumer> consumer =
      NewConsumer(log, std::make_shared<clock::System>(), nullptr, {},
                  {WithShards(1), WithObserver(obs),
                   WithHandlers(Handlers({{kService, {Legacy("t", "/bin/true", {})}}}))});
  const State ok = St(Status::kOk, StateType::kHard, 0);
  const State crit = St(Status::kCritical, StateType::kHard, 1);
  // No RunLoop is going yet, so nothing is taken out and these 64 firings fill the one queue. The
  // same change can be repeated because the consumer judges each event by its own from and to.
  for (size_t i = 0; i < kQueueSize; ++i) {
    ASSERT_TRUE(consumer->Apply(base::Context::Background(), Change(kService, ok, crit)).ok());
  }
  EXPECT_EQ(obs->blocked, 0);
  // The next firing finds no room and waits until this context ends after 50 ms. It is then lost,
  // which is why the total below is 65 and not 66.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Milliseconds(50));
  base::Status st = consumer->Apply(ctx, Change(kService, ok, crit));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  // Counted once, before the wait, whatever comes of the wait.
  EXPECT_EQ(obs->blocked, 1);
  // A waiting follower goes on once the shard takes a firing.
  std::thread apply([&] {
    EXPECT_TRUE(consumer->Apply(base::Context::Background(), Change(kService, ok, crit)).ok());
  });
  // Waits up to 3000 times 10 ms, that is 30 seconds, for the second count. The count rises before
  // the blocking Send, so at 2 the other thread has already found the queue full.
  for (int i = 0; i < 3000 && obs->blocked < 2; ++i) absl::SleepFor(absl::Milliseconds(10));
  ASSERT_EQ(obs->blocked, 2);
  auto [run_ctx, stop] = base::WithCancel(base::Context::Background());
  std::thread loop([&, run_ctx = run_ctx] { ASSERT_TRUE(consumer->RunLoop(run_ctx).ok()); });
  // The context of this Apply has no end, so the thread finishes only because the shard has begun
  // to make room.
  apply.join();
  // The 64 queued firings and the one that waited. They are awaited before the stop, so that they
  // need not be left to the drain.
  EXPECT_EQ(log->WaitFor(kQueueSize + 1).size(), kQueueSize + 1);
  stop();
  loop.join();
}

TEST(ShardFor, IsXXH64OfTheKeyModuloN) {
  // XXH64("", 0) = 0xEF46DB3751D8E999.
  EXPECT_EQ(ShardFor("", 1000), 0xEF46DB3751D8E999ull % 1000);
  for (const std::string key : {"web1", "web1/http", "bp:shop"}) {
    // The result is used as an index into the queues, so with 4 shards it has to lie between 0 and
    // 3.
    EXPECT_LT(ShardFor(key, 4), 4u);
    // The same key must lead to the same shard, or the handlers of one object could run side by
    // side and out of log order.
    EXPECT_EQ(ShardFor(key, 4), ShardFor(key, 4));
  }
}

}  // namespace
}  // namespace orvel::eventhandler
