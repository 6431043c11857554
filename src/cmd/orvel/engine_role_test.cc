// The engine composition's steps and small services, and the stop order of
// the built executable under different settings.

#include "cmd/orvel/engine_role.h"

#include <gmock/gmock.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "audit/record.h"
#include "base/chan.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "clock/clock.h"
#include "clock/fake.h"
#include "cmd/orvel/command_merge.h"
#include "cmd/orvel/compaction.h"
#include "cmd/orvel/orvel_testing.h"
#include "cmd/orvel/pprof.h"
#include "cmd/orvel/root_handler.h"
#include "cmd/orvel/wiring.h"
#include "internal/metrics/registry.h"
#include "internal/ui/handler.h"
#include "platform/http/recorder.h"
#include "re2/re2.h"
#include "state/check.h"
#include "testutil/testutil.h"

namespace {

namespace appconfig = orvel::appconfig;
namespace base = orvel::base;
namespace cmd = orvel::cmd;
namespace eventlog = orvel::eventlog;
namespace http = orvel::platform::http;
namespace state = orvel::state;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Answers each lookup with nothing, so that a config built with it comes from the given arguments
// and defaults alone, whatever variables are set where the tests run.
class NoEnvironment final : public appconfig::Environment {
 public:
  std::optional<std::string> Lookup(std::string_view) const override { return std::nullopt; }
};

// Builds a config from flags as a command line would, with "-config c.cue" put in front so that
// the cases list just the flags they are about. A parse failure is recorded without ending the
// test: the caller then gets a default Config, and its later checks may fail as a consequence of
// the first message.
appconfig::Config Settings(std::vector<std::string> args) {
  args.insert(args.begin(), {"-config", "c.cue"});
  base::Result<appconfig::Config> cfg =
      appconfig::NewConfig(args, NoEnvironment(), [] { return std::string("h"); });
  EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
  return cfg.ok() ? *cfg : appconfig::Config{};
}

// Fixes the zone and the time, so a record's text is the same on every run. The JSON format
// matters too: the tests look for literal pieces such as "msg":"execution wired" in the sink's
// text.
base::log::Logger RecordTo(const std::shared_ptr<base::log::MemorySink>& sink) {
  return base::log::NewLogger(sink, {.format = base::log::Format::kJSON,
                                     .zone = absl::UTCTimeZone(),
                                     .now = [] { return absl::UnixEpoch(); }});
}

TEST(OpenEventLog, RefusesWhatCannotWork) {
  orvel::testutil::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The wanted texts are compared as prefixes. The codec case leaves the end of its message open,
  // while the others spell out the part a user needs to correct the flag. The "-retain" case names
  // no transport, and its message shows that "memory" is what applies then.
  const Case cases[] = {
      {{"-eventlog-codec", "xml"}, "main: -eventlog-codec: "},
      {{"-eventlog", "redis://h:6379"},
       R"(main: -eventlog: eventlog: unknown transport scheme "redis")"},
      {{"-retain"},
       R"(main: -retain requires a transport that persists events across restart, but "memory" )"
       R"(does not (durability: {Persistent:false ReplayFromSeq:false Shared:false}))"},
      // Read as host "var" and path "/orvel": never somewhere unnamed.
      {{"-eventlog", "file://var/orvel"},
       R"(main: -eventlog: file location "file://var/orvel" has host "var"; write )"
       R"(file:///absolute/path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    base::Result<cmd::EventLog> log = cmd::OpenEventLog({}, Settings(c.args));
    ASSERT_FALSE(log.ok());
    EXPECT_THAT(log.error().Text(), ::testing::StartsWith(c.want));
  }

  // An embedded store compacts; "localhost" is no host.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      cmd::EventLog disk,
      cmd::OpenEventLog(
          {}, Settings({"-retain", "-eventlog", "file://localhost" + dir.Join("events")})));
  EXPECT_NE(disk.compactor, nullptr);
  ORVEL_EXPECT_OK(disk.log->Close());
  ORVEL_ASSERT_OK_AND_ASSIGN(cmd::EventLog memory, cmd::OpenEventLog({}, Settings({})));
  EXPECT_EQ(memory.compactor, nullptr);
}

TEST(NewAuditLog, ParsesItsLocation) {
  orvel::testutil::TempDir dir;
  auto registry = orvel::metrics::NewRegistry();
  auto audit_metrics = orvel::metrics::NewAuditMetrics(*registry);
  auto clk = std::make_shared<orvel::clock::System>();
  struct Case {
    std::string audit;
    std::string want;
  };
  // The locations fail at different stages: the scheme, the URL escape ("%zz" is not two hex
  // digits), the host part, and last the creation of the folder, which parses well and fails on
  // disk.
  const Case cases[] = {
      {"s3://bucket/audit", R"(main: -audit: unknown scheme "s3")"},
      {"file://%zz", R"(main: -audit: parse "file://%zz": )"},
      {"file://var/audit",
       R"(main: -audit: file location "file://var/audit" has host "var"; write )"
       R"(file:///absolute/path)"},
      {"file://" + dir.Join("f/audit"), "main: -audit: audit: file: mkdir "},
  };
  // Makes the last case fail: its location is "f/audit", and no folder can be created below a
  // regular file. Unlike a permission bit, this also holds when the tests run as root. It has to
  // be written before the loop opens the logs.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(dir.Join("f"), "a file, not a folder"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audit);
    base::Result<std::unique_ptr<orvel::audit::Log>> log =
        cmd::NewAuditLog(clk, {}, audit_metrics, Settings({"-audit", c.audit}));
    ASSERT_FALSE(log.ok());
    EXPECT_THAT(log.error().Text(), ::testing::StartsWith(c.want));
  }

  // "memory" keeps the newest 1024 records.
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<orvel::audit::Log> ring,
                             cmd::NewAuditLog(clk, {}, audit_metrics, Settings({})));
  // Six records more than the ring holds, each with its own second, so that the time tells which
  // ones were dropped. They run from 1000 to 2029.
  for (int i = 0; i < 1030; ++i) {
    orvel::audit::Record r;
    r.at = base::Time::FromUnixSeconds(1000 + i);
    ORVEL_ASSERT_OK(ring->Append(base::Context::Background(), r));
  }
  // The limit of 0 does not cut the result: all 1024 kept records come back.
  ORVEL_ASSERT_OK_AND_ASSIGN(std::vector<orvel::audit::Record> kept,
                             ring->Read(base::Context::Background(), {}, 0));
  ASSERT_EQ(kept.size(), 1024u);
  // Records come newest first, so the last one is the oldest kept. Of 1030 records the first six,
  // at 1000 to 1005, are gone, which leaves 1006 as the oldest.
  EXPECT_EQ(kept.back().at, base::Time::FromUnixSeconds(1006));
}

TEST(NewExecutionWiring, BuildsByTarget) {
  auto clk = std::make_shared<orvel::clock::System>();
  auto sink = std::make_shared<base::log::MemorySink>();
  ORVEL_ASSERT_OK_AND_ASSIGN(
      cmd::ExecutionWiring local,
      cmd::NewExecutionWiring(clk, nullptr, nullptr, nullptr, RecordTo(sink), Settings({})));
  // Without a "-target" flag the target is "all": checks get a factory and there is neither a
  // dispatcher nor a queue. The engine target below is the opposite case, with work handed out
  // through a queue.
  EXPECT_NE(local.factory, nullptr);
  EXPECT_EQ(local.dispatcher, nullptr);
  EXPECT_EQ(local.queue, nullptr);
  EXPECT_THAT(sink->Text(), HasSubstr(R"("msg":"execution wired","target":"all")"));

  ORVEL_ASSERT_OK_AND_ASSIGN(cmd::ExecutionWiring remote,
                             cmd::NewExecutionWiring(clk, nullptr, nullptr, nullptr, RecordTo(sink),
                                                     Settings({"-target", "engine", "-queue",
                                                               "memory", "-engine-id", "e1"})));
  EXPECT_NE(remote.dispatcher, nullptr);
  ASSERT_NE(remote.queue, nullptr);
  EXPECT_THAT(sink->Text(),
              HasSubstr(R"("msg":"execution wired","target":"engine","queue":"memory",)"
                        R"("engine_id":"e1")"));
  // The queue belongs to the returned wiring, and the test closes it itself, as no engine is
  // started here that would do so.
  ORVEL_EXPECT_OK(remote.queue->Close());

  base::Result<cmd::ExecutionWiring> bad =
      cmd::NewExecutionWiring(clk, nullptr, nullptr, nullptr, {},
                              Settings({"-target", "engine", "-queue", "redis://u:secret@h"}));
  // The prefix shows that the refusal came from the queue's location. That location carries a
  // password, and since the error text may end up in logs, the password must not be repeated in
  // it.
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("main: execution wiring: queue: "));
  EXPECT_THAT(bad.error().Text(), Not(HasSubstr("secret")));

  // The target is set on the finished config and not by a flag, so the result depends on what the
  // wiring accepts and not on flag parsing.
  appconfig::Config ui = Settings({});
  ui.target = appconfig::Target::kUI;
  base::Result<cmd::ExecutionWiring> other =
      cmd::NewExecutionWiring(clk, nullptr, nullptr, nullptr, {}, ui);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), R"(main: execution wiring: unsupported target "ui")");
}

// Builds one check per host name, and a freshness entry just for thresholds above zero. A zero
// threshold thus stands for a host without any freshness setting, which differs from an entry that
// holds zero.
state::Objects Passive(std::vector<std::pair<std::string, absl::Duration>> hosts) {
  absl::flat_hash_map<state::ObjectID, state::Check> checks;
  absl::flat_hash_map<state::ObjectID, state::Freshness> freshness;
  for (const auto& [name, threshold] : hosts) {
    checks.emplace(state::NewHostID(name), state::Check{});
    if (threshold > absl::ZeroDuration()) {
      freshness.emplace(state::NewHostID(name), state::Freshness{.threshold = threshold});
    }
  }
  return state::NewObjects(std::move(checks), std::move(freshness));
}

TEST(WarnRetentionShorterThanFreshness, NamesTheLongestThreshold) {
  // "b" and "c" share the longest threshold to force a tie, "a" is shorter and comes first in the
  // list, and "d" has none, so it must not be picked.
  const state::Objects objects = Passive({{"a", absl::Minutes(10)},
                                          {"b", absl::Hours(2)},
                                          {"c", absl::Hours(2)},
                                          {"d", absl::ZeroDuration()}});
  // On a tie the first in passive order is named.
  std::string first_longest;
  // The expected name is worked out from PassiveIDs and not written down. The hosts pass through a
  // flat_hash_map, whose iteration order may change from run to run, so assuming "b" before "c"
  // would tie the test to an order it does not control.
  for (const state::ObjectID& id : objects.PassiveIDs()) {
    if (id.host == "b" || id.host == "c") {
      first_longest = id.String();
      break;
    }
  }
  struct Case {
    absl::Duration retention;
    std::string want;  // empty: no warning
  };
  // The longest threshold is 2h. A retention of 3h covers it, and one of exactly 2h does too, as
  // the comparison is strict; 1h is too short and warns. Zero gives no warning although it is the
  // smallest number, so it is not treated as a very short retention.
  const Case cases[] = {
      {absl::ZeroDuration(), ""},
      {absl::Hours(3), ""},
      {absl::Hours(2), ""},
      {absl::Hours(1),
       absl::StrCat(R"("msg":"check_executed retention is shorter than the longest )",
                    R"(freshness_threshold; after a restart a passive object with no retained )",
                    R"(result falls back to measuring freshness from process start",)",
                    R"("retention":"1h0m0s","freshness_threshold":"2h0m0s","object":")",
                    first_longest, R"("})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::FormatDuration(c.retention));
    // Each case gets its own sink. With a shared one, a warning from an earlier case would break
    // the check for an empty text or satisfy a later search.
    auto sink = std::make_shared<base::log::MemorySink>();
    cmd::WarnRetentionShorterThanFreshness({.check_executed = c.retention}, objects,
                                           RecordTo(sink));
    if (c.want.empty()) {
      EXPECT_THAT(sink->Text(), IsEmpty());
    } else {
      EXPECT_THAT(sink->Text(), HasSubstr(c.want));
    }
  }
}

// Makes a command that can be told apart by its author, so the merge test can see which input a
// forwarded request came from.
orvel::command::Command Named(std::string author) {
  orvel::command::AddComment c;
  c.author = std::move(author);
  return c;
}

// Turns a failed receive into the text "(closed)", which makes a closed channel show up as a plain
// mismatch in EXPECT_EQ. It expects an AddComment, as Named makes them; std::get throws on another
// kind of command.
std::string Author(const base::Result<orvel::command::Request>& r) {
  if (!r.ok()) return "(closed)";
  return std::get<orvel::command::AddComment>(r->command).author;
}

TEST(CommandMerge, ForwardsBothInputsUntilTheyCloseOrTheContextEnds) {
  // All three channels have capacity 0, so no request can rest in a buffer between the test and
  // the loop. Each one sent has to be received from the output before the next is sent.
  base::Chan<orvel::command::Request> fifo(0), api(0), out(0);
  cmd::CommandMerge merge(fifo, api, out);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Room for one value lets the thread's TrySend leave its result even when the test is not
  // receiving yet. The same channel serves the second loop further down, which works because the
  // first result has been taken out by then.
  base::Chan<base::Status> ended(1);
  // The context is captured through an initializer, since C++17 does not let a lambda capture a
  // structured binding by its name.
  std::thread run([&, ctx = ctx] { ended.TrySend(merge.RunLoop(ctx)); });

  ORVEL_ASSERT_OK(fifo.Send(base::Context::Background(), Named("pipe")));
  EXPECT_EQ(Author(out.Recv(base::Context::Background())), "pipe");
  ORVEL_ASSERT_OK(api.Send(base::Context::Background(), Named("api")));
  EXPECT_EQ(Author(out.Recv(base::Context::Background())), "api");
  // One input closed: the other still goes through.
  fifo.Close();
  // A merge that ended with its first closed input would fail here: the receive below would then
  // give "(closed)" in place of "api 2".
  ORVEL_ASSERT_OK(api.Send(base::Context::Background(), Named("api 2")));
  EXPECT_EQ(Author(out.Recv(base::Context::Background())), "api 2");
  // Both closed: it stops on its own, and the output is closed.
  api.Close();
  // Waiting for the loop's result first makes sure that it has returned before the output is
  // examined. Closed inputs are a normal end with an OK status, whereas the cancelled context
  // below ends the loop with an error.
  base::Result<base::Status> st = ended.Recv(base::Context::Background());
  ORVEL_EXPECT_OK(*st);
  EXPECT_FALSE(out.Recv(base::Context::Background()).ok());
  run.join();
  cancel();

  // The context's end, also while a command waits for the loop: that
  // command is answered unavailable, never left waiting.
  base::Chan<orvel::command::Request> fifo2(0), api2(0), out2(0);
  // A second merge with channels of its own, because the first run has closed its inputs and its
  // output. Nobody receives from out2, so a request taken from api2 cannot be passed on.
  cmd::CommandMerge waiting(fifo2, api2, out2);
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  std::thread run2([&, ctx2 = ctx2] { ended.TrySend(waiting.RunLoop(ctx2)); });
  // NewRequest also returns the handle on which the sender waits for its answer. The request
  // itself is moved into the channel, and the handle is what remains to check that the answer
  // arrives.
  auto [held, reply] = orvel::command::NewRequest(Named("held"));
  ORVEL_ASSERT_OK(api2.Send(base::Context::Background(), std::move(held)));
  // Cancelled after the send has succeeded and while the output has no reader, so the context ends
  // with the command accepted but not delivered.
  cancel2();
  base::Result<base::Status> cancelled = ended.Recv(base::Context::Background());
  EXPECT_FALSE(cancelled->ok());
  EXPECT_TRUE(out2.IsClosed());
  run2.join();
  // The wait is bounded so that a command left without an answer fails the test after ten seconds
  // and does not hang it. The deadline's error is not kErrUnavailable, so the two outcomes stay
  // apart.
  auto [wait, stop_waiting] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
  const base::Status answer = reply->Wait(wait);
  stop_waiting();
  EXPECT_TRUE(base::Is(answer, orvel::command::kErrUnavailable)) << answer.ToString();
}

// Notes the time of each pass and fails the second one, which lets the test see both the schedule
// and how the service deals with an error.
class CountingCompactor final : public eventlog::Compactor {
 public:
  base::Result<int> Compact(const base::Context&, const eventlog::Retention& retention,
                            base::Time now) override {
    // Compact runs on the service's thread while the test calls At from its own, so both take the
    // mutex. At returns a copy, which stays valid after the lock is released.
    orvel::base::MutexLock lock(mu_);
    at_.push_back(now);
    retained_ = retention.state_changed;
    // The time has been added already, so a size of 2 means the second call. Passes one and three
    // report 3 deleted records, and pass two reports "disk gone".
    return static_cast<int>(at_.size()) == 2 ? base::Result<int>(base::Error("disk gone"))
                                             : base::Result<int>(3);
  }
  std::vector<base::Time> At() {
    orvel::base::MutexLock lock(mu_);
    return at_;
  }

 private:
  orvel::base::Mutex mu_;
  std::vector<base::Time> at_;
  absl::Duration retained_;
};

TEST(CompactionService, PassesAtStartAndEveryInterval) {
  const base::Time t0 = base::Time::FromUnixSeconds(1'800'000'000);
  auto clk = std::make_shared<orvel::clock::Fake>(t0);
  auto sink = std::make_shared<base::log::MemorySink>();
  CountingCompactor c;
  cmd::CompactionService svc(c, {.state_changed = absl::Hours(24)}, absl::Minutes(10), clk,
                             RecordTo(sink));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The loop has no normal end: it runs until the context is cancelled and then returns an error,
  // which is expected here.
  std::thread run([&, ctx = ctx] { EXPECT_FALSE(svc.RunLoop(ctx).ok()); });

  // Waits until the service has armed its timer for the next pass, which also means that the pass
  // before it is done. Advancing the fake clock earlier could move the time before the timer
  // exists, and the pass expected at that time would be missed.
  ORVEL_ASSERT_OK(clk->WaitForTimers(base::Context::Background(), 1));
  EXPECT_THAT(c.At(), ElementsAreArray({t0}));
  clk->Advance(absl::Minutes(10));
  ORVEL_ASSERT_OK(clk->WaitForTimers(base::Context::Background(), 1));
  clk->Advance(absl::Minutes(10));
  ORVEL_ASSERT_OK(clk->WaitForTimers(base::Context::Background(), 1));
  // The pass at ten minutes failed, and still there is one at twenty: an error is logged and the
  // schedule goes on.
  EXPECT_THAT(c.At(), ElementsAreArray({t0, t0 + absl::Minutes(10), t0 + absl::Minutes(20)}));
  cancel();
  // The thread uses the service, the compactor and the clock, all locals of this test, so it must
  // end before they go out of scope. The log is read after the join, when nothing more is written
  // to it.
  run.join();
  EXPECT_THAT(sink->Text(),
              HasSubstr(R"("level":"INFO","msg":"event log compaction","deleted":3)"));
  EXPECT_THAT(sink->Text(),
              HasSubstr(R"("level":"ERROR","msg":"event log compaction","error":"disk gone")"));
}

TEST(RootHandler, RoutesAndRefusals) {
  auto metrics = std::make_shared<http::HandlerFunc>(
      [](const http::Request&, http::ResponseWriter& w) { w.Write("m 1\n").IgnoreError(); });
  struct Case {
    bool read_only;
    std::string path;
    int code;
    std::string body;      // the whole body, or with console a part of it
    bool console = false;  // answered by the console, with its headers
  };
  // A path the root does not serve itself falls through to the console, which answers with its own
  // 404. That is how a command path looks without a command handler and "/debug/pprof/" without
  // the pprof option. With read_only the command path is refused earlier, with a text that gives
  // the reason.
  const Case cases[] = {
      {true, "/orvel.v1.CommandService/Acknowledge", 404,
       "orvel: -read-only serves queries and the dashboard only, no commands"},
      {false, "/orvel.v1.CommandService/Acknowledge", 404, "404 page not found\n", true},
      {false, "/healthz", 200, "ok"},
      {true, "/metrics", 200, "m 1\n"},
      {false, "/debug/pprof/", 404, "404 page not found\n", true},
      {false, "/", 200, "<title>orvel status console</title>", true},
      {true, "/logo.svg", 200, "<svg", true},
      {false, "/missing", 404, "404 page not found\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ORVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<http::Handler> root,
                               cmd::NewRootHandler({.read_only = c.read_only, .metrics = metrics}));
    ORVEL_ASSERT_OK_AND_ASSIGN(http::Request req, http::NewRequest({.target = c.path}));
    http::ResponseRecorder w;
    root->Serve(req, w);
    EXPECT_EQ(w.Code(), c.code);
    // Console pages are matched by a telling part, as their full text is long and may change.
    // Everything else, the console's 404 included, must match as a whole.
    if (c.console && c.code == 200) {
      EXPECT_THAT(w.Body(), HasSubstr(c.body));
    } else {
      EXPECT_EQ(w.Body(), c.body);
    }
    // The header shows who answered: the console sets its policy on its 404 pages too, while the
    // root's own answers have none, which reads as an empty string.
    EXPECT_EQ(w.Header().Get("Content-Security-Policy"),
              c.console ? orvel::internal::ui::kContentSecurityPolicy : "");
  }
  // The console role's answer, byte for byte.
  ORVEL_ASSERT_OK_AND_ASSIGN(http::Request req, http::NewRequest({}));
  http::ResponseRecorder w;
  cmd::NoCommandsHandler()->Serve(req, w);
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(w.Body(),
            "orvel: -target ui accepts no commands without -coordination (no engine owns objects "
            "here)");
  // The length pins the exact bytes: a trailing newline, as the plain 404 page has, would make it
  // 90.
  EXPECT_EQ(w.Body().size(), 89u);
}

TEST(RootHandler, HealthzFailsWithTheReasonWhileItsCheckFails) {
  // Read through a reference each time the health callback runs, so assigning to it changes the
  // next answer. It is declared before the handler that uses it and therefore outlives it.
  base::Status health;
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::shared_ptr<http::Handler> root,
      cmd::NewRootHandler({.metrics = std::make_shared<http::HandlerFunc>(
                               [](const http::Request&, http::ResponseWriter&) {}),
                           .health = [&] { return health; }}));
  auto get = [&] {
    http::ResponseRecorder w;
    root->Serve(http::NewRequest({.target = "/healthz"}).value(), w);
    return std::make_pair(w.Code(), std::string(w.Body()));
  };
  EXPECT_EQ(get(), std::make_pair(200, std::string("ok")));
  const std::string reason = "eventlog: store folder \"/x\" changed: the folder is gone";
  health = base::Error(reason);
  // The status text is the whole body, quotes included. The next step sets the status back to OK
  // and gets 200, so a failure is not remembered from one request to the next.
  EXPECT_EQ(get(), std::make_pair(503, reason));
  health = base::OkStatus();
  EXPECT_EQ(get(), std::make_pair(200, std::string("ok")));
}

TEST(WarnOpenListener, OnlyForAnOpenNonLoopbackListener) {
  struct Case {
    std::string listen;
    std::string token;
    bool warns;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "", false},
      {"127.1.2.3:80", "", false},
      {"localhost:8080", "", false},
      {"[::1]:8080", "", false},
      {":8080", "", true},
      {"0.0.0.0:8080", "", true},
      {"[::]:8080", "", true},
      {"10.0.0.1:8080", "", true},
      {"monitor:8080", "", true},
      {"0.0.0.0:8080", "t", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    auto sink = std::make_shared<base::log::MemorySink>();
    cmd::WarnOpenListener(c.listen, c.token, "", RecordTo(sink));
    if (c.warns) {
      EXPECT_THAT(sink->Text(),
                  HasSubstr(absl::StrCat(R"("level":"WARN","msg":"api open on a non-loopback )",
                                         R"(address: set -api-token or -auth-config","listen":")",
                                         c.listen, R"(")")));
    } else {
      EXPECT_THAT(sink->Text(), IsEmpty());
    }
  }
}

TEST(Pprof, CommandLineHidesSecrets) {
  // Mixes the ways a flag can be written: one or two dashes, the value as the next argument or
  // after "=". "-incidentio-token=" has an empty value after "=", so the "-pprof" that follows is
  // a flag of its own and must stay readable.
  const std::vector<std::string> args = {"orvel",
                                         "-api-token",
                                         "t1",
                                         "-listen=:8080",
                                         "--session-secret=s2",
                                         "-smtp-pass",
                                         "p3",
                                         "-config",
                                         "c.cue",
                                         "--telegram-token",
                                         "t4",
                                         "-incidentio-token=",
                                         "-pprof"};
  using std::string_literals::operator""s;
  // Arguments are separated by NUL bytes, so the expected text needs the s suffix: a plain literal
  // converted to std::string would end at the first NUL, after "orvel". Names of secret flags
  // remain visible and their values become REDACTED, even an empty one.
  EXPECT_EQ(cmd::RedactedCommandLine(args),
            "orvel\0-api-token\0REDACTED\0-listen=:8080\0--session-secret=REDACTED"
            "\0-smtp-pass\0REDACTED\0-config\0c.cue\0--telegram-token\0REDACTED"
            "\0-incidentio-token=REDACTED\0-pprof"s);
}

http::ResponseRecorder Get(http::Handler& h, std::string target, std::string ip,
                           std::string authorization = "", std::string method = "GET",
                           std::string body = "") {
  http::Header header;
  if (!authorization.empty()) header.Set("Authorization", authorization);
  base::Result<http::Request> req = http::NewRequest({.method = method,
                                                      .target = std::move(target),
                                                      .header = std::move(header),
                                                      .body = std::move(body),
                                                      .peer = {.ip = std::move(ip), .port = 1}});
  http::ResponseRecorder w;
  if (req.ok()) h.Serve(*req, w);
  return w;
}

TEST(Pprof, LoopbackOnlyWithTheTokenWhenSet) {
  auto metrics =
      std::make_shared<http::HandlerFunc>([](const http::Request&, http::ResponseWriter&) {});
  ORVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<http::Handler> open,
                             cmd::NewRootHandler({.metrics = metrics, .pprof = true}));
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::shared_ptr<http::Handler> locked,
      cmd::NewRootHandler({.metrics = metrics, .api_token = "tok", .pprof = true}));
  struct Case {
    http::Handler* h;
    std::string target;
    std::string ip;
    std::string auth;
    int code;
  };
  const Case cases[] = {
      {open.get(), "/debug/pprof/cmdline", "127.0.0.1", "", 200},
      {open.get(), "/debug/pprof/cmdline", "::1", "", 200},
      {open.get(), "/debug/pprof/cmdline", "::ffff:127.0.0.1", "", 200},
      {open.get(), "/debug/pprof/cmdline", "10.0.0.7", "", 403},
      {open.get(), "/debug/pprof/", "192.168.1.1", "", 403},
      {locked.get(), "/debug/pprof/cmdline", "127.0.0.1", "", 401},
      {locked.get(), "/debug/pprof/cmdline", "127.0.0.1", "Bearer wrong", 401},
      {locked.get(), "/debug/pprof/cmdline", "127.0.0.1", "Bearer tok", 200},
      {locked.get(), "/debug/pprof/symbol", "10.0.0.7", "Bearer tok", 403},
      {open.get(), "/debug/pprof/trace", "127.0.0.1", "", 501},
      {open.get(), "/debug/pprof/heap", "127.0.0.1", "", 404},
      {open.get(), "/debug/pprof/", "127.0.0.1", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.target, " from ", c.ip, " with ", c.auth));
    EXPECT_EQ(Get(*c.h, c.target, c.ip, c.auth).Code(), c.code);
  }

  EXPECT_EQ(Get(*open, "/debug/pprof/symbol", "127.0.0.1").Body(), "num_symbols: 1\n");
  // The executable exports no symbols of its own (pprof reads those from the
  // binary); the shared libraries' resolve here.
  const std::string addr = absl::StrFormat("%#x", reinterpret_cast<uintptr_t>(&::strtoull));
  // Addresses in the request body are joined by "+", so this asks for two, the function's and 0x0.
  // The search is for the first one's line alone, whatever is answered for the second.
  EXPECT_THAT(
      std::string(Get(*open, "/debug/pprof/symbol", "127.0.0.1", "", "POST", addr + "+0x0").Body()),
      HasSubstr(addr + " strtoull\n"));

  // One CPU profile at a time: a second one meanwhile is refused.
  std::thread first([&] {
    http::ResponseRecorder w = Get(*open, "/debug/pprof/profile?seconds=2", "127.0.0.1");
    EXPECT_EQ(w.Code(), 200) << w.Body();
    EXPECT_FALSE(w.Body().empty());
  });
  // The second request may be sent only once the first profile is running. Without this wait it
  // could get there first, and the 409 would go to the other thread. The profiler's state is
  // global to the process, so it can be asked directly.
  ASSERT_TRUE(orvel::testutil::Eventually([] { return ProfilingIsEnabledForAllThreads() != 0; }));
  http::ResponseRecorder second = Get(*open, "/debug/pprof/profile?seconds=1", "127.0.0.1");
  EXPECT_EQ(second.Code(), 409);
  EXPECT_EQ(second.Body(), "a CPU profile is already being taken\n");
  first.join();
}

// The services in the order the process stops them, from its records.
std::vector<std::string> StopOrder(const std::string& err) {
  std::vector<std::string> out;
  re2::StringPiece input(err);
  std::string name;
  // Each match moves the input past itself, so names come out in the order they were logged and
  // the loop ends when none is left. The pattern fits JSON records, which is why the test below
  // starts the process with "-log-format json".
  while (
      RE2::FindAndConsume(&input, R"re("msg":"stopping service","service":"([^"]+)")re", &name)) {
    out.push_back(name);
  }
  return out;
}

TEST(EngineStopOrder, FollowsTheRegistrationOrder) {
  if (access("/usr/lib/nagios/plugins/check_dummy", X_OK) != 0) {
    GTEST_SKIP() << "monitoring-plugins-basic is not installed";
  }
  orvel::testutil::TempDir dir;
  ORVEL_ASSERT_OK(base::WriteFileAtomic(
      dir.Join("c.cue"), R"(hosts: h: {address: "127.0.0.1", check: {type: "legacy", )"
                         R"(path: "/usr/lib/nagios/plugins/check_dummy", args: ["0"]}})"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // Every non-drainer newest first, then the drainers newest first.
  const std::vector<std::string> base = {"commit",          "sink-config-tee", "api-config-tee",
                                         "config-reload",   "engine-tail",     "membership",
                                         "membership-watch"};
  // The concurrency watch is the first non-drainer registered, so the last
  // to stop before the drainers, which start at "sinks".
  auto with = [&](std::vector<std::string> before, std::vector<std::string> after) {
    std::vector<std::string> out = std::move(before);
    out.insert(out.end(), base.begin(), base.end());
    // Splits the list at "sinks", to put the concurrency watch between the two parts. For the
    // engine case, "work-dispatcher" goes before "concurrency-watch", and "sinks", "ui-projection"
    // and the rest follow it. When the list starts with "sinks", the first part is empty.
    auto drainers = std::find(after.begin(), after.end(), "sinks");
    out.insert(out.end(), after.begin(), drainers);
    out.push_back("concurrency-watch");
    out.insert(out.end(), drainers, after.end());
    return out;
  };
  // Each case turns on one setting and shows which services it adds or removes. A file event log
  // brings "compaction" and "store-watch", which stop first, and an empty "-listen" takes away
  // both "ui-server" and "ui-projection".
  const Case cases[] = {
      {"default",
       {},
       with({"ui-server"}, {"sinks", "ui-projection", "snapshot-follower", "snapshotter"})},
      {"engine",
       {"-target", "engine", "-queue", "memory"},
       with({"ui-server"},
            {"work-dispatcher", "sinks", "ui-projection", "snapshot-follower", "snapshotter"})},
      {"file event log",
       {"-eventlog", "file://" + dir.Join("events")},
       with({"compaction", "store-watch", "ui-server"},
            {"sinks", "ui-projection", "snapshot-follower", "snapshotter"})},
      {"events-out",
       {"-events-out", dir.Join("events.jsonl")},
       with({"ui-server"},
            {"sinks", "event-dump", "ui-projection", "snapshot-follower", "snapshotter"})},
      {"no listener", {"-listen", ""}, with({}, {"sinks", "snapshot-follower", "snapshotter"})},
      {"command file",
       {"-command-file", dir.Join("orvel.cmd")},
       with({"ui-server"}, {"command-merge", "passive-ingest", "sinks", "ui-projection",
                            "snapshot-follower", "snapshotter"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-config", dir.Join("c.cue"), "-log-format", "json"};
    // A listener is added unless the case sets its own, so that "no listener" keeps its empty
    // address. Port 0 lets the system choose a free port, which avoids clashes with other tests.
    if (std::find(c.args.begin(), c.args.end(), "-listen") == c.args.end()) {
      args.insert(args.end(), {"-listen", "127.0.0.1:0"});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<cmd::testing::RunningOrvel> orvel,
                               cmd::testing::RunningOrvel::Start(args));
    // The signal has to wait for the engine's loop. Sent during the start, it could stop the
    // process before all the services in the expected list are running.
    ASSERT_TRUE(orvel->WaitForLog(R"("msg":"loop starting")")) << orvel->Err();
    orvel->Signal(SIGTERM);
    // The local vector named base does not get in the way here: a name in front of "::" is looked
    // up among namespaces and types, not variables.
    ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, orvel->WaitExit());
    EXPECT_EQ(exit.exit_code, 0) << orvel->Err();
    // The lists must match completely, so a newly registered service fails this test until it is
    // given its place in the expected order.
    EXPECT_THAT(StopOrder(orvel->Err()), ElementsAreArray(c.want)) << orvel->Err();
    EXPECT_THAT(orvel->Err(), Not(HasSubstr("did not catch up")));
  }
}

// The folder of a file event log removed or replaced under a running
// engine: "/healthz" says why at once, and the process stops with a
// failure within seconds, instead of acknowledging what no start would find.
TEST(EngineStorage, AChangedFolderFailsHealthAndStopsTheProcess) {
  ORVEL_FIND_PROGRAM_OR_SKIP(curl, "curl");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    std::string found;
  };
  // In the second case the path exists again and is a folder, so looking whether the path exists
  // would not notice the change. The process has to recognize that it is a different folder, and
  // the two messages differ accordingly.
  const Case cases[] = {
      {"removed", [](const std::string& dir) { std::filesystem::remove_all(dir); },
       "changed: the folder is gone"},
      {"replaced by an empty one",
       [](const std::string& dir) {
         std::filesystem::remove_all(dir);
         std::filesystem::create_directory(dir);
       },
       "changed: the folder was replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvel::testutil::TempDir tmp;
    const std::string events = tmp.Join("events");
    // Passive objects, fresh for an hour: nothing appends meanwhile.
    ORVEL_ASSERT_OK(base::WriteFileAtomic(
        tmp.Join("c.cue"), R"(hosts: h: {address: "127.0.0.1", )"
                           R"(check: {type: "passive", freshness_threshold: "1h"}})"));
    // The periodic check may stop the process before the request comes: a
    // start is tried again then, as the request is what is looked at.
    cmd::testing::Fetched health;
    std::unique_ptr<cmd::testing::RunningOrvel> orvel;
    // An empty code means that curl got no answer. The loop ends with the first answer of any
    // kind, or after three attempts, and the check for 503 below then decides.
    for (int attempt = 0; attempt < 3 && health.code.empty(); ++attempt) {
      // Removes what the previous attempt left behind, so that each start creates its own folder
      // and the change is made to that one.
      std::filesystem::remove_all(events);
      ORVEL_ASSERT_OK_AND_ASSIGN(
          orvel, cmd::testing::RunningOrvel::Start({"-config", tmp.Join("c.cue"), "-listen",
                                                    "127.0.0.1:0", "-eventlog", "file://" + events,
                                                    "-log-format", "json"}));
      const std::string address = cmd::testing::ListenAddress(*orvel);
      ASSERT_FALSE(address.empty()) << orvel->Err();
      ASSERT_TRUE(orvel->WaitForLog(R"("msg":"loop starting")")) << orvel->Err();
      // The process must be healthy before the change, otherwise the 503 afterwards would prove
      // nothing about it.
      ASSERT_EQ(cmd::testing::Curl("http://" + address + "/healthz").body, "ok");
      c.change(events);
      health = cmd::testing::Curl("http://" + address + "/healthz");
      if (health.code.empty()) {
        // The process has to be gone before the next attempt removes the folder and starts another
        // one in its place.
        ASSERT_TRUE(orvel->WaitExit().ok());
      }
    }
    // The same message in two forms: in the JSON log its quotes are escaped with a backslash,
    // while the HTTP body below carries them plain.
    const std::string named = "eventlog: store folder \\\"" + events + "\\\" " + c.found;
    EXPECT_EQ(health.code, "503");
    EXPECT_THAT(health.body, HasSubstr("eventlog: store folder \"" + events + "\" " + c.found));

    ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, orvel->WaitExit(absl::Seconds(30)));
    EXPECT_NE(exit.exit_code, 0);
    const std::string err = orvel->Err();
    // The storage error must be logged before the exit record. The last text is looked for
    // separately, so other words may stand between the start of the exit error and "service died".
    cmd::testing::ExpectInOrder(
        err, {R"("level":"ERROR","msg":"event log storage changed","error":")" + named,
              R"("level":"ERROR","msg":"exit","error":")", "service died: store-watch: " + named});
  }
}

// The sinks run inside the engine process: a metrics file sink gets the
// perfdata of the process's own checks, and a selection the role refuses
// fails the start.
TEST(EngineSinks, RoleAllWritesTheRowsOfItsChecks) {
  if (access("/usr/lib/nagios/plugins/check_dummy", X_OK) != 0) {
    GTEST_SKIP() << "monitoring-plugins-basic is not installed";
  }
  orvel::testutil::TempDir dir;
  const std::string rows = dir.Join("rows.jsonl");
  // The plugin's second argument is its output, with the perfdata after the bar: "load=1.5;2;3" is
  // the value 1.5 with the warning and critical limits 2 and 3. A check every second and a batch
  // size of 1 get a row into the file quickly, with no batch to fill first.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(
      dir.Join("c.cue"),
      absl::StrCat(
          R"(hosts: h: {address: "127.0.0.1", check: {type: "legacy", )",
          R"(path: "/usr/lib/nagios/plugins/check_dummy", args: ["0", "up|load=1.5;2;3"], )",
          R"(check_interval: "1s"}})", "\n", R"(sinks: rows: {type: "file", path: ")", rows,
          R"(", batch_size: 1})", "\n")));
  const std::vector<std::string> args = {"-config", dir.Join("c.cue"), "-listen",
                                         "",        "-log-format",     "json"};

  struct Refusal {
    std::vector<std::string> extra;
    std::string want;
  };
  // The first name is not configured at all, and the message lists the valid ones. The second sink
  // exists, but it takes metrics, which the engine role does not run sinks for.
  const Refusal refusals[] = {
      {{"-sinks", "nope"}, R"(main: -sinks: unknown sink \"nope\" (valid: rows))"},
      {{"-target", "engine", "-queue", "memory", "-sinks", "rows"},
       R"(main: -sinks: sink \"rows\" is a metrics-input sink; metrics sinks run on )"
       R"(-target sink|all)"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.want);
    std::vector<std::string> refused_args = args;
    refused_args.insert(refused_args.end(), r.extra.begin(), r.extra.end());
    ORVEL_ASSERT_OK_AND_ASSIGN(cmd::testing::Ran ran, cmd::testing::RunOrvel(refused_args, {}));
    EXPECT_EQ(ran.code, 1);
    // The log line escapes the quotes of the message.
    EXPECT_THAT(ran.err, HasSubstr(r.want));
    // The refusal has to come during the start: a process that had begun its loop might already
    // have run checks.
    EXPECT_THAT(ran.err, Not(HasSubstr(R"("msg":"loop starting")")));
  }

  std::vector<std::string> all = args;
  all.insert(all.end(), {"-target", "all"});
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<cmd::testing::RunningOrvel> orvel,
                             cmd::testing::RunningOrvel::Start(all));
  // Polls until the row is there. The file may not exist at first, so a failed read counts as "not
  // yet" and not as an error.
  EXPECT_TRUE(orvel::testutil::Eventually([&] {
    base::Result<std::string> text = base::ReadFile(rows);
    return text.ok() && text->find(R"("object_id":"h")") != std::string::npos &&
           text->find(R"("label":"load","value":1.5)") != std::string::npos;
  })) << orvel->Err();
  orvel->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, orvel->WaitExit());
  EXPECT_EQ(exit.exit_code, 0) << orvel->Err();
  // Covers the whole run with the shutdown, as the text is read after the process has ended.
  EXPECT_THAT(orvel->Err(), Not(HasSubstr(R"("level":"ERROR")")));
}

}  // namespace
