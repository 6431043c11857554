// The engine process of the built executable as a user runs it: on the demo
// configuration with its state on disk, restarted on the same state; as an
// engine with a check worker over a real nats-server; and with two workers,
// one of them killed while it runs a check.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/file.h"
#include "cmd/orvel/dump_testing.h"
#include "cmd/orvel/orvel_testing.h"
#include "internal/eventdump/eventdump.h"
#include "platform/nats/test_server.h"
#include "re2/re2.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventdump = orvel::eventdump;
using orvel::cmd::testing::Curl;
using orvel::cmd::testing::ListenAddress;
using orvel::cmd::testing::RunningOrvel;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

std::string DemoConfig() { return orvel::testutil::SourcePath("examples/demo/orvel.cue"); }

using orvel::cmd::testing::Dump;

// Searches the whole history, not the latest state: an object that went SOFT and then HARD matches
// both, so a caller can ask for a state already left. All four fields must be equal; an empty dump
// gives false.
bool HasState(const std::vector<eventdump::Record>& dump, std::string_view object,
              std::string_view status, std::string_view type) {
  for (const eventdump::Record& r : dump) {
    if (r.type == "state_changed" && r.object_id == object && r.status == status &&
        r.state_type == type) {
      return true;
    }
  }
  return false;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool PluginsInstalled() {
  return access("/usr/lib/nagios/plugins/check_dummy", X_OK) == 0 &&
         access("/usr/lib/nagios/plugins/check_tcp", X_OK) == 0;
}

// Two runs share one set of arguments and one folder. The first run is taken through a refused
// reload, a valid reload and a stop; the second must carry on from what the first left on disk.
// The event dump serves as the record of what the engine decided, and is polled because the
// process writes it while the test reads.
TEST(EngineProcess, RunsTheDemoStopsInOrderAndRestartsWithItsStates) {
  ORVEL_FIND_PROGRAM_OR_SKIP(curl, "curl");
  if (!PluginsInstalled()) GTEST_SKIP() << "monitoring-plugins-basic is not installed";
  orvel::testutil::TempDir dir;
  const std::string dump_path = dir.Join("events.jsonl");
  const std::string config_path = dir.Join("orvel.cue");
  // The demo is copied so that the reloads below can rewrite the file in place; its text is kept
  // as the base of both edits.
  ORVEL_ASSERT_OK_AND_ASSIGN(const std::string demo, base::ReadFile(DemoConfig()));
  ORVEL_ASSERT_OK(base::WriteFileAtomic(config_path, demo));
  // Port 0 lets the system pick a free port, so the address has to be read back from the running
  // process. The same list starts the second run, which is how that run finds the first one's
  // event log.
  const std::vector<std::string> args = {"-config",
                                         config_path,
                                         "-listen",
                                         "127.0.0.1:0",
                                         "-eventlog",
                                         "file://" + dir.Join("events"),
                                         "-audit",
                                         "file://" + dir.Join("audit"),
                                         "-events-out",
                                         dump_path,
                                         "-log-format",
                                         "json",
                                         "-shutdown-drain-timeout",
                                         "20s"};

  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<RunningOrvel> first, RunningOrvel::Start(args));
  const std::string address = ListenAddress(*first);
  ASSERT_FALSE(address.empty()) << first->Err();
  EXPECT_EQ(Curl("http://" + address + "/healthz").body, "ok");

  // The closed port goes SOFT, then HARD CRITICAL after its three attempts.
  EXPECT_TRUE(orvel::testutil::Eventually(
      [&] { return HasState(Dump(dump_path), "localhost/closed-port", "CRITICAL", "HARD"); },
      absl::Seconds(40)))
      << first->Err();
  // Read once more after the wait; the SOFT record is still there because later states are added
  // after it, not written over it.
  std::vector<eventdump::Record> dump = Dump(dump_path);
  EXPECT_TRUE(HasState(dump, "localhost/closed-port", "CRITICAL", "SOFT"));
  EXPECT_TRUE(HasState(dump, "localhost/dummy-ok", "OK", "HARD"));
  // Must stay fatal: front() on an empty vector is undefined.
  ASSERT_FALSE(dump.empty());
  EXPECT_EQ(dump.front().type, "config_reloaded") << "the boot generation comes first";

  // A hang-up reaches the reload service: a file it refuses is recorded as
  // such, and the configuration in force stays.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(config_path, demo + "\nhosts: localhost: nope: 1\n"));
  // The file is replaced before the signal, so the reload finds the new text.
  first->Signal(SIGHUP);
  EXPECT_TRUE(orvel::testutil::Eventually(
      [&] {
        for (const eventdump::Record& r : Dump(dump_path)) {
          // A rejection without its reason does not count.
          if (r.type == "config_reload_rejected" && !r.reload_error.empty()) return true;
        }
        return false;
      },
      absl::Seconds(30)))
      << first->Err();

  // A valid file: the reload is recorded and the check it adds runs.
  auto count_type = [&](std::string_view type) {
    int n = 0;
    // The dump is read afresh on every call, so the lambda can be polled.
    for (const eventdump::Record& r : Dump(dump_path)) n += r.type == type ? 1 : 0;
    return n;
  };
  // The boot generation is itself a config_reloaded event, so finding one proves nothing; the
  // count has to grow, for instance from 1 to 2. It is taken before the signal so that the new
  // event cannot slip into the baseline.
  const int reloaded_before = count_type("config_reloaded");
  // Built from the demo text again, not from the refused file, so the bad line is gone. The 2 s
  // interval lets the added check run well within the wait below.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(config_path, demo + R"(
hosts: localhost: services: "dummy-added": check: {type: "legacy", path: "/usr/lib/nagios/plugins/check_dummy", args: ["0", "added"], check_interval: "2s"}
)"));
  first->Signal(SIGHUP);
  EXPECT_TRUE(orvel::testutil::Eventually(
      [&] { return count_type("config_reloaded") > reloaded_before; }, absl::Seconds(30)))
      << first->Err();
  EXPECT_TRUE(orvel::testutil::Eventually(
      [&] {
        for (const eventdump::Record& r : Dump(dump_path)) {
          if (r.type == "check_executed" && r.object_id == "localhost/dummy-added") return true;
        }
        return false;
      },
      absl::Seconds(30)))
      << first->Err();

  // Every object has a result before the stop, so that the restart has a
  // state for each (the slowest first check comes about 6 s after the start).
  EXPECT_TRUE(orvel::testutil::Eventually(
      [&] {
        // A set, because checks repeat: ten results of one object still count as one object.
        std::set<std::string> checked;
        for (const eventdump::Record& r : Dump(dump_path)) {
          if (r.type == "check_executed") checked.insert(r.object_id);
        }
        return checked.size() >= 7;
      },
      absl::Seconds(30)))
      << first->Err();

  orvel::cmd::testing::Fetched metrics = Curl("http://" + address + "/metrics");
  EXPECT_EQ(metrics.code, "200");
  // The leading newline ties the match to the start of a line, which passes over comment lines
  // naming the metric, and [1-9] refuses a value of 0.
  EXPECT_THAT(metrics.body, ContainsRegex("\norvel_eventlog_last_seq [1-9]"));
  EXPECT_THAT(metrics.body, HasSubstr("orvel_eventlog_consumer_lag{follower=\"snapshot\"}"));

  first->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, first->WaitExit(absl::Seconds(20)));
  EXPECT_EQ(exit.exit_code, 0) << first->Err();
  EXPECT_THAT(first->Err(), Not(HasSubstr("did not catch up")));
  // The refused reload is the one error of the run.
  EXPECT_EQ(Count(first->Err(), R"("level":"ERROR")"),
            Count(first->Err(), R"("level":"ERROR","msg":"config reload rejected")"));
  // The second run depends on this snapshot: it is what "snapshot restored" below refers to.
  EXPECT_THAT(first->Err(), HasSubstr(R"("msg":"engine: snapshot written")"));
  // The second run truncates the dump and fills it again from the log's first event, so the first
  // run's records come back at the same positions. This size is therefore the index of the first
  // record of the new run.
  const size_t first_events = Dump(dump_path).size();

  // A restart on the same folder starts from the snapshot: the objects keep
  // their states instead of going back to PENDING.
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<RunningOrvel> second, RunningOrvel::Start(args));
  const std::string again = ListenAddress(*second);
  ASSERT_FALSE(again.empty()) << second->Err();
  EXPECT_THAT(second->Err(), HasSubstr(R"("msg":"engine: snapshot restored")"));
  // The count has to come from the restored state: it is read right after the start, before the
  // closed port's new results are waited for.
  EXPECT_THAT(Curl("http://" + again + "/metrics").body,
              ContainsRegex(R"(orvel_objects\{kind="service",state="CRITICAL"\} [1-9])"));
  // Wait for the closed port's next results in the new run.
  EXPECT_TRUE(orvel::testutil::Eventually(
      [&] {
        std::vector<eventdump::Record> d = Dump(dump_path);
        int closed_checks = 0;
        // While the refilled dump is still no longer than first_events, the loop body does not run
        // and the count stays 0, so old results are never taken for new ones.
        for (size_t i = first_events; i < d.size(); ++i) {
          if (d[i].type == "check_executed" && d[i].object_id == "localhost/closed-port") {
            ++closed_checks;
          }
        }
        return closed_checks >= 2;
      },
      absl::Seconds(30)))
      << second->Err();
  // Checked only after two new results: right after the start, the absence of such a transition
  // would prove nothing.
  EXPECT_THAT(second->Err(), Not(HasSubstr(R"("from":"PENDING")")));
  // Stricter than for the first run, since no reload is refused here.
  EXPECT_THAT(second->Err(), Not(HasSubstr(R"("level":"ERROR")")));
  second->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(exit, second->WaitExit(absl::Seconds(20)));
  EXPECT_EQ(exit.exit_code, 0) << second->Err();
}

// Engine and worker are separate processes that meet only at the NATS server, so the test compares
// counters from both: the engine's show that checks are handed out, the worker's that they were
// run.
TEST(EngineProcess, HandsItsChecksToAWorkerOverNATS) {
  ORVEL_FIND_PROGRAM_OR_SKIP(curl, "curl");
  if (!PluginsInstalled()) GTEST_SKIP() << "monitoring-plugins-basic is not installed";
  ORVEL_START_NATS_OR_SKIP(nats);
  // The worker's port is chosen beforehand, so its metrics address is known without reading its
  // log.
  const std::string worker_listen = absl::StrCat("127.0.0.1:", orvel::testutil::FreeLoopbackPort());
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<RunningOrvel> worker,
      RunningOrvel::Start({"-target", "worker", "-queue", nats->url(), "-listen", worker_listen,
                           "-log-format", "json"}));
  // The worker is up before the engine starts, so the first checks handed out already have a
  // taker.
  ASSERT_TRUE(worker->WaitForLog(R"("msg":"worker starting")")) << worker->Err();
  // The event log and the coordination on the same server too.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<RunningOrvel> engine,
      RunningOrvel::Start({"-target", "engine", "-config", DemoConfig(), "-queue", nats->url(),
                           "-eventlog", nats->url(), "-coordination", nats->url(), "-listen",
                           "127.0.0.1:0", "-engine-id", "e1", "-log-format", "json"}));
  const std::string address = ListenAddress(*engine);
  ASSERT_FALSE(address.empty()) << engine->Err();

  const std::string dispatched = R"(orvel_work_dispatched_total\{zone="default"\} ([0-9]+))";
  // Accepts the two labels in either order. The alternation is a capture group of its own, so a
  // match yields two values: the label text, then the number.
  const std::string handled =
      R"(orvel_work_handled_total\{(zone="default",outcome="ok"|outcome="ok",zone="default")\} ([0-9]+))";
  int first_dispatched = 0;
  EXPECT_TRUE(orvel::testutil::Eventually([&] {
    return RE2::PartialMatch(Curl("http://" + address + "/metrics").body, dispatched,
                             &first_dispatched) &&
           first_dispatched > 0;
  })) << engine->Err();
  // A second, higher reading, say 4 after 3, shows that dispatching goes on and did not end with
  // the first check.
  EXPECT_TRUE(orvel::testutil::Eventually([&] {
    int now = 0;
    return RE2::PartialMatch(Curl("http://" + address + "/metrics").body, dispatched, &now) &&
           now > first_dispatched;
  })) << "dispatching stopped";
  EXPECT_TRUE(orvel::testutil::Eventually([&] {
    // Only takes up the first capture group, so that the number lands in n.
    std::string zone;
    int n = 0;
    return RE2::PartialMatch(Curl("http://" + worker_listen + "/metrics").body, handled, &zone,
                             &n) &&
           n > 0;
  })) << worker->Err();

  // The engine stops while its worker and the server are still up, so its orderly stop does not
  // run into lost peers.
  engine->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, engine->WaitExit());
  EXPECT_EQ(exit.exit_code, 0) << engine->Err();
  // The command intake stops first, then the command bus and the dispatcher; the queues are closed
  // only after the services that use them have stopped.
  orvel::cmd::testing::ExpectInOrder(
      engine->Err(), {R"("msg":"stopping service","service":"cmdbus-ingress")",
                      R"("msg":"stopping service","service":"cmdbus")",
                      R"("msg":"stopping service","service":"work-dispatcher")",
                      R"("msg":"closing work queue")", R"("msg":"closing cmdbus queue")"});
  EXPECT_THAT(engine->Err(), Not(HasSubstr("did not catch up")));
  worker->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(exit, worker->WaitExit());
  EXPECT_EQ(exit.exit_code, 0) << worker->Err();
}

// The kill has to land while the plugin runs, so the plugin reports its start before it sleeps.
// Each start adds a line to the runs file, even one that never finishes, which lets the test tell
// the interrupted run from the repeated one.
TEST(EngineProcess, CheckOfAWorkerKilledMidRunIsRunByTheOtherWorker) {
  ORVEL_FIND_PROGRAM_OR_SKIP(curl, "curl");
  ORVEL_START_NATS_OR_SKIP(nats);
  orvel::testutil::TempDir dir;
  // The plugin notes which worker runs it, then takes its time.
  const std::string runs = dir.Join("runs");
  const std::string plugin = dir.Join("slow-check");
  // $PPID is the process that started the shell, here the worker, so it can be compared with the
  // pid the test knows. The 3 s sleep leaves time for the kill, yet stays below the check's 5 s
  // timeout, so an undisturbed run succeeds.
  ORVEL_ASSERT_OK(
      base::WriteFileAtomic(plugin, absl::StrCat("#!/bin/sh\necho $PPID >> ", runs,
                                                 "\nsleep 3\necho \"OK - answered by $PPID\"\n")));
  // The worker executes the file directly, which needs the execute bit.
  ASSERT_EQ(chmod(plugin.c_str(), 0755), 0);
  const std::string config = dir.Join("orvel.cue");
  // One host and no services: every line in the runs file and every result belongs to the object
  // "h".
  ORVEL_ASSERT_OK(base::WriteFileAtomic(
      config, absl::StrCat(R"(hosts: h: {address: "127.0.0.1", check: {type: "legacy", path: ")",
                           plugin, R"(", timeout: "5s", check_interval: "5s"}})", "\n")));

  std::vector<std::unique_ptr<RunningOrvel>> workers;
  for (int i = 0; i < 2; ++i) {
    ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<RunningOrvel> w,
                               RunningOrvel::Start({"-target", "worker", "-queue", nats->url(),
                                                    "-listen", "", "-log-format", "json"}));
    // Both workers must be up before the engine starts, or there might be no second one to take
    // over.
    ASSERT_TRUE(w->WaitForLog(R"("msg":"worker starting")")) << w->Err();
    workers.push_back(std::move(w));
  }
  const std::string dump_path = dir.Join("events.jsonl");
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<RunningOrvel> engine,
      RunningOrvel::Start({"-target", "engine", "-config", config, "-queue", nats->url(), "-listen",
                           "127.0.0.1:0", "-engine-id", "e1", "-events-out", dump_path,
                           "-log-format", "json"}));
  const std::string address = ListenAddress(*engine);
  ASSERT_FALSE(address.empty()) << engine->Err();

  auto run_by = [&](size_t n) {
    base::Result<std::string> text = base::ReadFile(runs);
    // With "41\n57\n" in the file, run_by(0) is "41", run_by(1) is "57" and run_by(2) is empty.
    // SkipEmpty drops the piece after the last newline; a file not yet created also gives an empty
    // string.
    std::vector<std::string> pids =
        text.ok() ? absl::StrSplit(*text, '\n', absl::SkipEmpty()) : std::vector<std::string>{};
    return pids.size() > n ? pids[n] : std::string();
  };
  ASSERT_TRUE(orvel::testutil::Eventually([&] { return !run_by(0).empty(); }, absl::Seconds(60)))
      << engine->Err();
  // Anything but the first worker's pid selects 1, which is a guess until the assertion below
  // confirms that the pid really is the second worker's.
  const size_t victim = run_by(0) == absl::StrCat(workers[0]->pid()) ? 0 : 1;
  const RunningOrvel& survivor = *workers[1 - victim];
  ASSERT_EQ(run_by(0), absl::StrCat(workers[victim]->pid()));
  // SIGKILL cannot be caught, so the worker has no chance to answer or hand the check back.
  workers[victim]->Signal(SIGKILL);
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit killed, workers[victim]->WaitExit());
  EXPECT_EQ(killed.signal, SIGKILL);

  // The first result the engine decides is the plugin's own, from the
  // worker that is left.
  auto first_result = [&]() -> std::optional<eventdump::Record> {
    // Takes the earliest result in log order, so a failure recorded because of the kill would be
    // found here instead of the later good one.
    for (const eventdump::Record& r : Dump(dump_path)) {
      if (r.type == "check_executed" && r.object_id == "h") return r;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(
      orvel::testutil::Eventually([&] { return first_result().has_value(); }, absl::Seconds(60)))
      << engine->Err();
  const eventdump::Record got = *first_result();
  EXPECT_EQ(got.status, "OK");
  // The pid in the output ties the result to the second run of the plugin, on the surviving
  // worker.
  EXPECT_EQ(got.output, absl::StrCat("OK - answered by ", survivor.pid()));
  EXPECT_EQ(run_by(1), absl::StrCat(survivor.pid()));
  for (const eventdump::Record& r : Dump(dump_path)) {
    if (r.type == "check_executed") {
      EXPECT_NE(r.status, "UNKNOWN") << r.output;
    }
  }
  // Both counters are read from one response, so they describe the same moment.
  const std::string metrics = Curl("http://" + address + "/metrics").body;
  auto metric = [&](std::string_view series) {
    // Stays empty when the series is not in the response, which is what the timeouts expectation
    // below relies on. QuoteMeta is needed because the braces of the labels have a meaning in a
    // regular expression.
    std::string value;
    RE2::PartialMatch(metrics, absl::StrCat("\n", RE2::QuoteMeta(series), " (\\S+)\n"), &value);
    return value;
  };
  // Exactly one: the check was handed out again once for the killed worker, and no other run was
  // repeated.
  EXPECT_EQ(metric(R"(orvel_work_redispatched_total{zone="default"})"), "1");
  EXPECT_EQ(metric(R"(orvel_work_timeouts_total{zone="default"})"), "") << "none counted";

  engine->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, engine->WaitExit());
  EXPECT_EQ(exit.exit_code, 0) << engine->Err();
  // Only the survivor is left to stop; the victim's exit was already collected above.
  workers[1 - victim]->Signal(SIGTERM);
  ORVEL_ASSERT_OK_AND_ASSIGN(exit, workers[1 - victim]->WaitExit());
  EXPECT_EQ(exit.exit_code, 0) << workers[1 - victim]->Err();
}

}  // namespace
