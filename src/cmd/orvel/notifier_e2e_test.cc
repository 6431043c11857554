// Notifications through the built executable: the engine delivering them
// itself, on a memory and on a file event log (restarted on the same
// folder), and an engine that leaves delivery to a notifier process which
// catches up on the file log afterwards. A failing check_dummy service
// notifies two webhook contacts on a local recorder: "hook-ok" answers 500,
// 500, then 200, and "hook-bad" 400.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "base/file.h"
#include "base/log.h"
#include "cmd/orvel/orvel_testing.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "internal/eventdump/eventdump.h"
#include "re2/re2.h"
#include "testutil/http_recorder.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventdump = orvel::eventdump;
namespace eventlog = orvel::eventlog;
namespace testutil = orvel::testutil;
using orvel::cmd::testing::Curl;
using orvel::cmd::testing::RunningOrvel;
using orvel::cmd::testing::Stopping;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDummy[] = "/usr/lib/nagios/plugins/check_dummy";

std::string Config(const std::string& url) {
  return absl::StrCat(R"(hosts: web1: {address: "127.0.0.1", check: {type: "legacy", path: ")",
                      kDummy,
                      R"(", args: ["0", "up"], check_interval: "30s"}
  services: http: {check: {type: "legacy", path: ")",
                      kDummy, R"(", args: ["2", "down"], check_interval: "1s", max_attempts: 1}
    notification: "page"}}
contacts: {
  "hook-ok": {type: "webhook", url: ")",
                      url, R"(/ok"}
  "hook-bad": {type: "webhook", url: ")",
                      url, R"(/bad"}
}
notifications: page: levels: [{contacts: ["hook-ok", "hook-bad"]}]
)");
}

// The notification events of a log that no process holds open any more.
struct Notes {
  std::vector<eventlog::Event> requested;
  std::vector<eventlog::NotificationFailed> failed;
  std::vector<eventlog::NotificationSent> sent;
  int checks = 0;  // check_executed events
};

base::Result<Notes> ReadNotes(const std::string& location) {
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const eventlog::EventCodec> codec,
                         eventlog::NewCodec("json"));
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<eventlog::Transport> transport,
                         eventlog::NewTransport(location, codec, {}, base::log::Logger()));
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(transport));
  Notes out;
  const base::Context ctx = base::Context::Background();
  std::unique_ptr<eventlog::ReadStream> s = log->Read(ctx, {.seq = 0});
  while (s->Next(ctx)) {
    const eventlog::Payload& p = *s->Data().payload;
    if (std::holds_alternative<eventlog::NotificationRequested>(p))
      out.requested.push_back(s->Data());
    if (const auto* f = std::get_if<eventlog::NotificationFailed>(&p)) out.failed.push_back(*f);
    if (const auto* x = std::get_if<eventlog::NotificationSent>(&p)) out.sent.push_back(*x);
    if (std::holds_alternative<eventlog::CheckExecuted>(p)) ++out.checks;
  }
  base::Status st = s->Err();
  s->Close().IgnoreError();
  log->Close().IgnoreError();
  if (!st.ok()) return st.error();
  return out;
}

// What the recorder and the log must show after one delivery round: three
// attempts for hook-ok (two failures, then sent) with back-off gaps under
// 1 s and 2 s, one terminal failure for hook-bad, one key for all of them.
void ExpectOneRound(const Notes& notes, const testutil::HTTPRecorder& rec) {
  ASSERT_EQ(notes.requested.size(), 1u);
  const auto& req = std::get<eventlog::NotificationRequested>(*notes.requested[0].payload);
  ASSERT_EQ(notes.failed.size(), 3u);
  ASSERT_EQ(notes.sent.size(), 1u);
  std::vector<eventlog::NotificationFailed> ok_failures;
  for (const eventlog::NotificationFailed& f : notes.failed) {
    EXPECT_EQ(f.notification_id, req.notification_id);
    if (f.contact == "hook-ok") {
      ok_failures.push_back(f);
    } else {
      EXPECT_EQ(f.contact, "hook-bad");
      EXPECT_EQ(f.attempt, 1);
      EXPECT_TRUE(f.terminal);
    }
  }
  ASSERT_EQ(ok_failures.size(), 2u);
  EXPECT_EQ(ok_failures[0].attempt, 1);
  EXPECT_EQ(ok_failures[1].attempt, 2);
  EXPECT_FALSE(ok_failures[0].terminal);
  EXPECT_FALSE(ok_failures[1].terminal);
  EXPECT_EQ(notes.sent[0].contact, "hook-ok");
  EXPECT_EQ(notes.sent[0].notification_id, req.notification_id);
  // The back-off waits are below 1 s and 2 s; the slack covers the
  // exchange and the append that each recorded time also holds.
  const absl::Duration slack = absl::Milliseconds(250);
  EXPECT_LT(ok_failures[1].at - ok_failures[0].at, absl::Seconds(1) + slack);
  EXPECT_LT(notes.sent[0].at - ok_failures[1].at, absl::Seconds(2) + slack);

  std::vector<testutil::RecordedRequest> got = rec.Requests();
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::string> paths;
  for (const testutil::RecordedRequest& r : got) {
    paths.push_back(r.path);
    EXPECT_THAT(r.raw, HasSubstr("\r\nIdempotency-Key: " + req.notification_id + "\r\n"));
  }
  EXPECT_THAT(paths, ::testing::ElementsAre("/ok", "/ok", "/ok", "/bad"));
}

const orvel::state::ObjectID kHTTP = orvel::state::NewServiceID("web1", "http");

// A request of web1/http for the contact "pager", made at `at`.
eventlog::Payload Request(std::string id, orvel::state::NotifyKind kind, base::Time at) {
  return eventlog::NewNotificationRequested(
      kHTTP, std::move(id), kind, 0, std::vector<std::string>{"pager"}, at,
      orvel::state::Status::kCritical, "down", "", at - absl::Hours(1), "", "");
}

// Appends payloads to the log at location, as an engine with this epoch
// would, and closes it; the last sequence number.
base::Result<uint64_t> Append(const std::string& location, uint64_t epoch,
                              std::vector<eventlog::Payload> payloads) {
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const eventlog::EventCodec> codec,
                         eventlog::NewCodec("json"));
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<eventlog::Transport> transport,
                         eventlog::NewTransport(location, codec, {}, base::log::Logger()));
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(transport));
  base::Status st =
      log->Append(base::Context::Background(), eventlog::Stamp{.epoch = epoch, .writer = "h"},
                  std::move(payloads));
  base::Result<uint64_t> last = log->LastSeq(base::Context::Background());
  base::Status closed = log->Close();
  ORVEL_RETURN_IF_ERROR(base::Join(st, closed));
  return last;
}

class NotifierE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kDummy, X_OK) != 0) GTEST_SKIP() << "monitoring-plugins-basic is not installed";
    ORVEL_ASSERT_OK_AND_ASSIGN(rec_, testutil::HTTPRecorder::Start());
    rec_->Script("/ok", {{.code = 500}, {.code = 500}, {.code = 200}});
    rec_->Script("/bad", {{.code = 400}});
    ORVEL_ASSERT_OK(base::WriteFileAtomic(config(), Config(rec_->URL())));
  }

  std::string config() const { return dir_.Join("orvel.cue"); }

  std::vector<std::string> Args(std::vector<std::string> more) const {
    std::vector<std::string> args = {"-config", config(), "-log-format", "json"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // SIGTERM, then an exit without error.
  static void Stop(RunningOrvel& orvel) {
    orvel.Signal(SIGTERM);
    ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, orvel.WaitExit());
    EXPECT_EQ(exit.exit_code, 0) << orvel.Err();
    EXPECT_THAT(orvel.Err(), Not(HasSubstr("did not catch up")));
  }

  testutil::TempDir dir_;
  std::unique_ptr<testutil::HTTPRecorder> rec_;
};

// The value of an unlabelled sample in an exposition ("" when absent).
std::string Sample(const std::string& exposition, const std::string& name) {
  std::string value;
  RE2::PartialMatch(exposition, "(?m)^" + RE2::QuoteMeta(name) + R"( (\S+)$)", &value);
  return value;
}

// Both outcomes of the notification were read back, which closed it, and
// the three failed attempts were counted.
void WaitUntilNothingPending(const std::string& address) {
  std::string metrics;
  EXPECT_TRUE(testutil::Eventually([&] {
    metrics = Curl("http://" + address + "/metrics").body;
    return Sample(metrics, "orvel_notifier_pending") == "0" &&
           Sample(metrics, R"(orvel_notify_delivery_failures_total{reason="adapter"})") == "3";
  })) << metrics;
}

TEST_F(NotifierE2E, EmbeddedOnAMemoryLog) {
  ORVEL_FIND_PROGRAM_OR_SKIP(curl, "curl");
  const std::string dump = dir_.Join("events.jsonl");
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<RunningOrvel> orvel,
      RunningOrvel::Start(Args({"-eventlog", "memory", "-listen", "127.0.0.1:0", "-events-out",
                                dump, "-shutdown-drain-timeout", "20s"})));
  const std::string address = ListenAddress(*orvel, "ui-server");
  ASSERT_FALSE(address.empty()) << orvel->Err();
  ASSERT_TRUE(rec_->WaitForRequests(4, absl::Seconds(40))) << orvel->Err();
  WaitUntilNothingPending(address);
  Stop(*orvel);
  orvel::cmd::testing::ExpectInOrder(
      orvel->Err(), {Stopping("notifier-config-tee"), Stopping("api-config-tee"),
                     Stopping("config-reload"), Stopping("notifier-grouper"), Stopping("notifier"),
                     Stopping("engine-tail"), Stopping("notifier-follower")});

  // The dump says who was told what: the object's one request to both
  // contacts and the four outcomes, each naming its contact.
  ORVEL_ASSERT_OK_AND_ASSIGN(const std::string text, base::ReadFile(dump));
  int hard_critical = 0;
  std::vector<std::string> told;
  for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
    ORVEL_ASSERT_OK_AND_ASSIGN(eventdump::Record r,
                               eventdump::ParseRecord(std::string_view(line.data(), line.size())));
    if (r.object_id != "web1/http") continue;
    if (r.type == "state_changed" && r.status == "CRITICAL" && r.state_type == "HARD") {
      ++hard_critical;
    }
    if (r.type == "notification_requested") {
      told.push_back(absl::StrCat(r.kind, " ", r.number, " ", absl::StrJoin(r.contacts, ",")));
    } else if (r.type == "notification_sent" || r.type == "notification_failed") {
      told.push_back(absl::StrCat(r.type, " ", r.contact));
    }
    EXPECT_FALSE(r.type.empty()) << line;
  }
  EXPECT_EQ(hard_critical, 1);
  EXPECT_THAT(told, ::testing::UnorderedElementsAre(
                        "PROBLEM 1 hook-ok,hook-bad", "notification_failed hook-ok",
                        "notification_failed hook-ok", "notification_sent hook-ok",
                        "notification_failed hook-bad"))
      << text;
  EXPECT_EQ(told.front(), "PROBLEM 1 hook-ok,hook-bad");
  EXPECT_EQ(rec_->RequestCount(), 4u);
}

TEST_F(NotifierE2E, EmbeddedOnAFileLogDeliversOnceAcrossARestart) {
  ORVEL_FIND_PROGRAM_OR_SKIP(curl, "curl");
  const std::string events = "file://" + dir_.Join("events");
  const std::vector<std::string> args =
      Args({"-eventlog", events, "-listen", "127.0.0.1:0", "-shutdown-drain-timeout", "20s"});
  {
    ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<RunningOrvel> orvel, RunningOrvel::Start(args));
    const std::string address = ListenAddress(*orvel, "ui-server");
    ASSERT_FALSE(address.empty()) << orvel->Err();
    ASSERT_TRUE(rec_->WaitForRequests(4, absl::Seconds(40))) << orvel->Err();
    WaitUntilNothingPending(address);
    Stop(*orvel);
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(const Notes first, ReadNotes(events));
  ExpectOneRound(first, *rec_);

  // A second start on the same folder runs several checks and neither
  // requests nor delivers again.
  const std::string dump = dir_.Join("events.jsonl");
  std::vector<std::string> again = args;
  again.insert(again.end(), {"-events-out", dump});
  {
    ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<RunningOrvel> orvel, RunningOrvel::Start(again));
    EXPECT_TRUE(testutil::Eventually([&] {
      base::Result<std::string> text = base::ReadFile(dump);
      int checks = 0;
      if (text.ok()) {
        for (size_t at = text->find(R"("type":"check_executed","object_id":"web1/http")");
             at != std::string::npos;
             at = text->find(R"("type":"check_executed","object_id":"web1/http")", at + 1)) {
          ++checks;
        }
      }
      return checks >= first.checks + 3;
    })) << orvel->Err();
    Stop(*orvel);
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(const Notes second, ReadNotes(events));
  EXPECT_EQ(second.requested.size(), 1u);
  EXPECT_EQ(second.failed.size(), 3u);
  EXPECT_EQ(second.sent.size(), 1u);
  EXPECT_EQ(rec_->RequestCount(), 4u);
}

TEST_F(NotifierE2E, ExternalEngineThenANotifierRoleOnTheFileLog) {
  ORVEL_FIND_PROGRAM_OR_SKIP(curl, "curl");
  const std::string events = "file://" + dir_.Join("events");
  {
    // The engine requests and delivers nothing itself.
    const std::string dump = dir_.Join("events.jsonl");
    ORVEL_ASSERT_OK_AND_ASSIGN(
        std::unique_ptr<RunningOrvel> engine,
        RunningOrvel::Start(Args({"-eventlog", events, "-listen", "", "-events-out", dump,
                                  "-notify-delivery", "external"})));
    EXPECT_TRUE(testutil::Eventually([&] {
      base::Result<std::string> text = base::ReadFile(dump);
      return text.ok() &&
             text->find(R"("type":"state_changed","object_id":"web1/http")") != std::string::npos;
    })) << engine->Err();
    Stop(*engine);
    EXPECT_THAT(engine->Err(), Not(HasSubstr(R"("service":"notifier)")));
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(const Notes written, ReadNotes(events));
  ASSERT_EQ(written.requested.size(), 1u);
  EXPECT_TRUE(written.failed.empty());
  EXPECT_EQ(rec_->RequestCount(), 0u);

  // No engine runs now: the notifier catches up and delivers what is open.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<RunningOrvel> notifier,
      RunningOrvel::Start(Args({"-target", "notifier", "-eventlog", events, "-listen",
                                "127.0.0.1:0", "-notifier-id", "n1"})));
  const std::string address = ListenAddress(*notifier, "notifier-server");
  ASSERT_FALSE(address.empty()) << notifier->Err();
  EXPECT_TRUE(notifier->WaitForLog(R"("msg":"notifier starting","notifier_id":"n1")"));
  EXPECT_EQ(Curl("http://" + address + "/healthz").body, "ok");
  ASSERT_TRUE(rec_->WaitForRequests(4, absl::Seconds(40))) << notifier->Err();
  WaitUntilNothingPending(address);
  Stop(*notifier);
  ORVEL_ASSERT_OK_AND_ASSIGN(const Notes delivered, ReadNotes(events));
  ExpectOneRound(delivered, *rec_);
}

// What a reload cannot change until the next start is logged: the first
// policies of an engine that started without any, and contacts the
// dispatcher keeps from its start.
TEST_F(NotifierE2E, ReloadsTellWhatWaitsForARestart) {
  const std::string with = Config(rec_->URL());
  std::string without = with.substr(0, with.find("notifications:"));
  without.replace(without.find(R"(notification: "page")"), 20, "");
  std::string moved = with;
  moved.replace(moved.find("/ok\""), 4, "/moved\"");
  moved.replace(moved.find("contacts: {"), 11,
                R"(contacts: {"hook-new": {type: "webhook", url: "http://127.0.0.1:9/new"})");
  struct Case {
    std::string name, before, after, warned;
  };
  const Case cases[] = {
      {"first policies", without, with,
       R"("msg":"notify: notification policies added by reload take effect after a restart")"},
      {"contacts", with, moved,
       R"("msg":"deliver: contact changes take effect after a restart","contacts":"[hook-new hook-ok]")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ORVEL_ASSERT_OK(base::WriteFileAtomic(config(), c.before));
    ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<RunningOrvel> orvel,
                               RunningOrvel::Start(Args({"-eventlog", "memory", "-listen", ""})));
    ASSERT_TRUE(orvel->WaitForLog(R"("msg":"loop starting")")) << orvel->Err();
    ORVEL_ASSERT_OK(base::WriteFileAtomic(config(), c.after));
    orvel->Signal(SIGHUP);
    EXPECT_TRUE(orvel->WaitForLog(c.warned)) << orvel->Err();
    Stop(*orvel);
  }
}

// A restart (after a kill or a stop) on a file log whose earlier run wrote
// for hours, every event stamped with epoch 5000, and left two requests
// undelivered. The new run acts at once: it decides with an epoch above
// 5000, runs the handler of the change, delivers the request held back
// before the one it makes itself, and expires the one older than its
// renotification interval instead of sending it as if new.
TEST_F(NotifierE2E, ARestartOnALogOfHighEpochsActsAndDeliversAtOnce) {
  constexpr uint64_t kEarlier = 5000;
  const std::string marks = dir_.Join("marks");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(
      config(),
      absl::StrCat(R"(hosts: web1: {address: "127.0.0.1", check: {type: "legacy", path: ")", kDummy,
                   R"(", args: ["0", "up"], check_interval: "30s"}
  services: http: {check: {type: "legacy", path: ")",
                   kDummy, R"(", args: ["2", "down"], check_interval: "1s", max_attempts: 1}
    notification: "page"}}
contacts: pager: {type: "webhook", url: ")",
                   rec_->URL(), R"(/pager"}
notifications: page: levels: [{contacts: ["pager"], renotify_interval: "1h"}]
commands: mark: {line: "echo $SERVICESTATE$ $SERVICESTATETYPE$ >> )",
                   marks, R"(", shell: true}
handlers: mark: {type: "command", command: "mark"}
event_handlers: service: "mark"
)")));
  const std::string events = "file://" + dir_.Join("events");
  const base::Time now(absl::Now());
  uint64_t earlier_seq = 0;
  {
    auto ok = [&](orvel::state::ObjectID id) {
      return eventlog::NewCheckExecuted(orvel::state::NewCheckResult(
          id, orvel::state::Status::kOk, "up", "", now - absl::Minutes(1), absl::Milliseconds(1)));
    };
    const orvel::state::State hard_ok{.status = orvel::state::Status::kOk,
                                      .type = orvel::state::StateType::kHard,
                                      .attempt = 1,
                                      .last_change = now - absl::Minutes(10)};
    const orvel::state::State hard_critical{.status = orvel::state::Status::kCritical,
                                            .type = orvel::state::StateType::kHard,
                                            .attempt = 1};
    std::vector<eventlog::Payload> earlier;
    earlier.push_back(Request("stale", orvel::state::NotifyKind::kProblem, now - absl::Hours(2)));
    earlier.push_back(ok(kHTTP));
    earlier.push_back(
        eventlog::NewStateChanged(kHTTP, hard_critical, hard_ok, now - absl::Minutes(10)));
    earlier.push_back(Request("held", orvel::state::NotifyKind::kRecovery, now - absl::Minutes(5)));
    // The newest event is no notification event: catching up must not wait
    // for one.
    earlier.push_back(ok(orvel::state::NewHostID("web1")));
    ORVEL_ASSERT_OK_AND_ASSIGN(earlier_seq, Append(events, kEarlier, std::move(earlier)));
  }

  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<RunningOrvel> orvel,
                             RunningOrvel::Start(Args({"-eventlog", events, "-listen", "",
                                                       "-shutdown-drain-timeout", "20s"})));
  ASSERT_TRUE(rec_->WaitForRequests(2, absl::Seconds(40))) << orvel->Err();
  EXPECT_TRUE(testutil::Eventually([&] {
    base::Result<std::string> text = base::ReadFile(marks);
    return text.ok() && absl::StrContains(*text, "CRITICAL HARD");
  })) << orvel->Err();
  EXPECT_TRUE(orvel->WaitForLog(R"("msg":"notifier: notification expired")")) << orvel->Err();
  Stop(*orvel);

  std::vector<std::string> keys;
  for (const testutil::RecordedRequest& r : rec_->Requests()) {
    std::string key;
    RE2::PartialMatch(r.raw, "\r\nIdempotency-Key: ([^\r]+)\r\n", &key);
    keys.push_back(key);
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], "held") << "the held-back request goes out first";
  EXPECT_THAT(keys[1], Not(::testing::AnyOf("held", "stale")));

  ORVEL_ASSERT_OK_AND_ASSIGN(const Notes notes, ReadNotes(events));
  ASSERT_EQ(notes.failed.size(), 1u);
  EXPECT_EQ(notes.failed[0].notification_id, "stale");
  EXPECT_TRUE(notes.failed[0].terminal);
  EXPECT_EQ(notes.failed[0].attempt, 0);
  EXPECT_THAT(notes.failed[0].err, HasSubstr("notifier: expired: requested 2h0m"));
  EXPECT_THAT(notes.failed[0].err, HasSubstr("renotification interval 1h0m0s"));
  // What the new run wrote for the object carries an epoch above the old.
  ASSERT_EQ(notes.requested.size(), 3u);
  EXPECT_GT(notes.requested[2].seq, earlier_seq);
  EXPECT_GT(notes.requested[2].epoch, kEarlier);
  EXPECT_GT(notes.checks, 2);
}

// A notifier process with memory coordination started on a log of requests
// stamped by an engine with epoch 5000: its own epoch starts above them, so
// it delivers what is open at once instead of counting its heartbeats up to
// 5000 first.
TEST_F(NotifierE2E, ANotifierRoleStartsAboveTheEpochsOfTheRequestsItReads) {
  const std::string events = "file://" + dir_.Join("events");
  std::vector<eventlog::Payload> requested;
  requested.push_back(Request("open", orvel::state::NotifyKind::kProblem, base::Time(absl::Now())));
  ORVEL_ASSERT_OK(Append(events, 5000, std::move(requested)).status());
  rec_->Script("/pager", {{.code = 200}});
  ORVEL_ASSERT_OK(base::WriteFileAtomic(config(), absl::StrCat(Config(rec_->URL()), R"(
contacts: pager: {type: "webhook", url: ")",
                                                               rec_->URL(), R"(/pager"}
)")));
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<RunningOrvel> notifier,
      RunningOrvel::Start(Args({"-target", "notifier", "-eventlog", events, "-listen", "",
                                "-coordination", "memory", "-notifier-id", "n1"})));
  ASSERT_TRUE(rec_->WaitForRequests(1, absl::Seconds(40))) << notifier->Err();
  Stop(*notifier);
  EXPECT_EQ(rec_->Requests()[0].path, "/pager");
  EXPECT_THAT(rec_->Requests()[0].raw, HasSubstr("\r\nIdempotency-Key: open\r\n"));
}

TEST_F(NotifierE2E, NotifierRoleWithoutAListener) {
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<RunningOrvel> notifier,
      RunningOrvel::Start(Args({"-target", "notifier", "-eventlog", "memory", "-listen", ""})));
  EXPECT_TRUE(notifier->WaitForLog(R"("msg":"notifier-server disabled")")) << notifier->Err();
  EXPECT_TRUE(notifier->WaitForLog(R"("msg":"notifier starting")")) << notifier->Err();
  Stop(*notifier);
  orvel::cmd::testing::ExpectInOrder(
      notifier->Err(), {Stopping("notifier-grouper"), Stopping("notifier"),
                        Stopping("notifier-ownership"), Stopping("notifier-membership"),
                        Stopping("notifier-membership-watch"), Stopping("notifier-follower"),
                        R"("msg":"closing event log")", R"("msg":"closing coordination store")"});
}

}  // namespace
