// The log ring and the "log" table.

#include "livestatus/log_ring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "audit/record.h"
#include "base/strings.h"
#include "eventlog/payload.h"
#include "livestatus/tables_fixture_test.h"
#include "state/enums.h"
#include "testutil/testutil.h"

namespace {

namespace audit = orvel::audit;
namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace livestatus = orvel::livestatus;
namespace state = orvel::state;
using namespace orvel::livestatus::testing;
using livestatus::LogEntry;
using livestatus::LogRing;
using state::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the ring on its own and through the "log" table. Ring tests build payloads with the
// helpers below, number and fold them with ApplyAll, and compare what Entries returns, either
// flattened by Fields or as bare messages. Table tests use the fixture instead: Log feeds the
// ring, Fold the projection and Audit the command log, and a query then reads all three together.
// Expected texts rely on events being numbered from 1 and on At(0) being the moment kNowUnix.
const state::ObjectID kWeb = state::NewHostID("web");
const state::ObjectID kHttp = state::NewServiceID("web", "http");

// The defaults describe a settled state: hard, first attempt, not flapping, and last changed
// before the At(0) that Changed puts on the transition. A case then spells out only what its line
// depends on.
state::State St(Status s, state::StateType t = state::StateType::kHard, int attempt = 1,
                bool flapping = false) {
  state::State st;
  st.status = s;
  st.type = t;
  st.attempt = attempt;
  st.last_change = At(-1);
  st.flapping = flapping;
  return st;
}

// The pair of states decides which lines follow: going from OK to CRITICAL gives an alert, a
// turned flapping flag gives a flapping line, and a payload that does both gives two lines with
// the same sequence number.
eventlog::Payload Changed(const state::ObjectID& id, state::State from, state::State to) {
  return eventlog::NewStateChanged(id, from, to, At(0));
}

// The origin decides what becomes of the result. A passive one gives a line of its own, while an
// active one gives none and only supplies the output for the object's next alert.
eventlog::Payload Checked(const state::ObjectID& id, Status s, std::string output,
                          eventlog::Origin origin = eventlog::Origin::kActive) {
  return eventlog::NewCheckExecuted(
      state::NewCheckResult(id, s, std::move(output), "", At(0), absl::ZeroDuration()),
      eventlog::WithOrigin(origin));
}

// The ring counts down the number of contacts given here, and it takes the status and output of
// each later notification line from this payload, because Sent carries neither.
eventlog::Payload Requested(const state::ObjectID& id, std::string notification_id,
                            std::vector<std::string> contacts, Status s, std::string output) {
  return eventlog::NewNotificationRequested(id, std::move(notification_id),
                                            state::NotifyKind::kProblem, 0, std::move(contacts),
                                            At(0), s, std::move(output), "", At(-60), "", "");
}

// Holds no status or output, so the ring has to find the request by notification_id. Without one,
// the line falls back to PENDING for a service or UP for a host, with an empty output.
eventlog::Payload Sent(const state::ObjectID& id, std::string notification_id,
                       std::string contact) {
  return eventlog::NewNotificationSent(id, std::move(notification_id), std::move(contact), At(0));
}

// With terminal true the contact is finished and counts against its request, just as a sending
// does. With false a retry is still to come, so the count stays as it was.
eventlog::Payload Failed(const state::ObjectID& id, std::string notification_id,
                         std::string contact, bool terminal) {
  return eventlog::NewNotificationFailed(id, std::move(notification_id), std::move(contact), 1,
                                         "smtp: 451", At(0), terminal);
}

// An entry's fields other than its sequence number and time, as one text.
std::string Fields(const LogEntry& e) {
  // The order is class, type, message, id, state, state type, attempt, output, contact, command
  // name. log_class is a uint8_t, which StrCat prints as a number and not as a character, so an
  // alert starts with "1|". Empty fields still leave their bar, which is why many expected texts
  // end in "||" or "|||".
  return absl::StrCat(e.log_class, "|", base::ToAbsl(e.type), "|", e.message, "|", e.id.String(),
                      "|", e.state, "|", base::ToAbsl(e.state_type), "|", e.attempt, "|", e.output,
                      "|", e.contact, "|", e.command_name);
}

// Folds the payloads in order, numbered from 1.
void ApplyAll(LogRing& ring, std::vector<eventlog::Payload> events) {
  // Numbering restarts with each call, so a ring should get its events in one call; a second one
  // would repeat sequence numbers, which the ring compares when it drops old requests.
  uint64_t seq = 0;
  for (eventlog::Payload& p : events) {
    ORVEL_EXPECT_OK(
        ring.Apply(base::Context::Background(), eventlog::NewEvent(++seq, {}, std::move(p))));
  }
}

// Each case folds its events into a new ring and checks the newest line only, so the last event of
// a case has to be the one that produces the line.
TEST(LogRing, EachLineKind) {
  const state::ObjectID shop = state::NewProcessID("shop");
  // The host result is CRITICAL to show both wordings in one handler line: the state field reads
  // DOWN, as for any host, while the last field keeps the check's own word, CRITICAL. For the OK
  // service below, both fields read OK.
  const state::CheckResult handled_host =
      state::NewCheckResult(kWeb, Status::kCritical, "rebooted", "", At(0), absl::ZeroDuration());
  const state::CheckResult handled_service =
      state::NewCheckResult(kHttp, Status::kOk, "restarted", "", At(0), absl::ZeroDuration());
  struct Case {
    std::string name;
    std::vector<eventlog::Payload> events;
    std::string newest;  // Fields of the newest line
  };
  // Hosts and services number the same status differently: CRITICAL is 1 (DOWN) for the host web
  // but 2 for the service http. A status with no text, such as Status{9}, reads UNKNOWN while its
  // number, 8, is still passed on. In the reload case the 40 does not appear in "gen-42;3;1;2",
  // and the rejected reload shows that a semicolon inside a detail is kept as it is.
  const Case cases[] = {
      {"host alert carries the last output",
       {Checked(kWeb, Status::kCritical, "PING CRITICAL - loss 100%"),
        Changed(kWeb, St(Status::kOk), St(Status::kCritical, state::StateType::kHard, 3))},
       "1|HOST ALERT|web;;DOWN;HARD;3;PING CRITICAL - loss 100%|web|1|HARD|3|"
       "PING CRITICAL - loss 100%||"},
      {"service alert without a known output",
       {Changed(kHttp, St(Status::kOk), St(Status::kWarning, state::StateType::kSoft, 1))},
       "1|SERVICE ALERT|web;http;WARNING;SOFT;1;|web/http|1|SOFT|1|||"},
      {"values without a text",
       {Changed(kHttp, St(Status::kOk), St(Status{9}, state::StateType{7}, 1))},
       "1|SERVICE ALERT|web;http;UNKNOWN;UNKNOWN;1;|web/http|8|UNKNOWN|1|||"},
      {"business process alert uses the service types",
       {Changed(shop, St(Status::kOk), St(Status::kCritical))},
       "1|SERVICE ALERT|shop;;CRITICAL;HARD;1;|bp:shop|2|HARD|1|||"},
      {"flapping stops",
       {Changed(kWeb, St(Status::kOk, state::StateType::kHard, 0, true), St(Status::kOk))},
       "1|HOST FLAPPING ALERT|web;;STOPPED;|web|0||0|||"},
      {"passive host result",
       {Checked(kWeb, Status::kCritical, "DOWN!", eventlog::Origin::kPassive)},
       "4|PASSIVE HOST CHECK|web;;2;DOWN!|web|1||0|DOWN!||"},
      {"passive service result",
       {Checked(kHttp, Status::kWarning, "slow", eventlog::Origin::kPassive)},
       "4|PASSIVE SERVICE CHECK|web;http;1;slow|web/http|1||0|slow||"},
      {"passive pending result",
       {Checked(kHttp, Status::kPending, "", eventlog::Origin::kPassive)},
       "4|PASSIVE SERVICE CHECK|web;http;0;|web/http|0||0|||"},
      {"notification of a held request",
       {Requested(kHttp, "n1", {"alice", "bob"}, Status::kCritical, "disk full"),
        Sent(kHttp, "n1", "alice")},
       "3|SERVICE NOTIFICATION|alice;web;http;CRITICAL;;disk full|web/http|2||0|disk full|alice|"},
      {"host notification of a request not held",
       {Sent(kWeb, "n9", "alice")},
       "3|HOST NOTIFICATION|alice;web;;UP;;|web|0||0||alice|"},
      {"acknowledgement set",
       {eventlog::NewAcknowledgementSet(kHttp, "alice", "on it", true, At(0))},
       "1|SERVICE ACKNOWLEDGE ALERT|web;http;STARTED;alice;on it|web/http|0||0||alice|"},
      {"acknowledgement cleared",
       {eventlog::NewAcknowledgementCleared(kWeb, "bob", At(0))},
       "1|HOST ACKNOWLEDGE ALERT|web;;EXPIRED;bob;|web|0||0||bob|"},
      {"downtime started",
       {eventlog::NewDowntimeStarted(kWeb, "d1", At(0), At(60))},
       "1|HOST DOWNTIME ALERT|web;;STARTED;|web|0||0|||"},
      {"downtime cancelled",
       {eventlog::NewDowntimeCancelled(kHttp, "d1", "carol", At(0))},
       "1|SERVICE DOWNTIME ALERT|web;http;STOPPED;|web/http|0||0||carol|"},
      {"host event handler",
       {eventlog::NewHandlerExecuted("reboot", state::HandlerTrigger::kRecovery, handled_host)},
       "0|HOST EVENT HANDLER|web;;DOWN;RECOVERY;reboot;CRITICAL|web|1||0|rebooted||reboot"},
      {"service event handler",
       {eventlog::NewHandlerExecuted("restart", state::HandlerTrigger::kHard, handled_service)},
       "0|SERVICE EVENT HANDLER|web;http;OK;HARD;restart;OK|web/http|0||0|restarted||restart"},
      {"configuration reload",
       {eventlog::NewConfigReloaded(3, 1, 2, 40, At(0), "gen-42")},
       "2|CONFIG RELOAD|gen-42;3;1;2||0||0|||"},
      {"configuration reload rejected",
       {eventlog::NewConfigReloadRejected(R"(config: host "x": bad; really)", At(0))},
       R"(2|CONFIG RELOAD REJECTED|config: host "x": bad; really||0||0|||)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A ring for each case keeps remembered outputs and held requests from leaking into the next
    // one; the service alert without a known output depends on that.
    LogRing ring(10);
    ApplyAll(ring, c.events);
    const std::vector<LogEntry> entries = ring.Entries();
    // Calling front() on an empty vector is undefined, so this has to be an ASSERT. It leaves the
    // whole test, so the cases after a failing one do not run.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(Fields(entries.front()), c.newest);
    EXPECT_EQ(entries.front().options(), entries.front().message);
    // Events count from 1, so the size is the last event's number. With two events, as in the
    // first case, the line must carry 2, which shows that it came from the state change and not
    // from the check before it.
    EXPECT_EQ(entries.front().seq, c.events.size());
    EXPECT_EQ(entries.front().at, At(0));
  }
}

// Some of these events change what the ring remembers and others do nothing to it, but none may
// add a line. The active check stores an output, the request is held until its only contact fails
// for good, and the retirement frees the output.
TEST(LogRing, EventsWithoutALine) {
  LogRing ring(10);
  ApplyAll(ring, {Checked(kHttp, Status::kCritical, "active"),
                  Checked(kHttp, Status::kCritical, "stale", eventlog::Origin::kStale),
                  Requested(kHttp, "n1", {"alice"}, Status::kCritical, ""),
                  Failed(kHttp, "n1", "alice", true), eventlog::NewObjectRetired(kHttp, At(0)),
                  eventlog::NewCommentAdded(kHttp, "c1", "bob", "hi", At(0)),
                  eventlog::NewReachabilityChanged(kWeb, false, At(0))});
  EXPECT_THAT(ring.Entries(), IsEmpty());
}

// Seven sendings give seven lines; requests and failures give none. For n1 the count goes 2, 1, 0,
// and bob's line still reads CRITICAL because the request is read before it is closed, while
// carol's finds nothing and reads PENDING. For n2 the failure with a retry left keeps the count at
// 2, so both later sendings read WARNING. For n3 the terminal failure leaves 1, bob's sending uses
// it up, and alice's late one reads PENDING.
TEST(LogRing, NotificationRequestsCountTheirContacts) {
  LogRing ring(10);
  ApplyAll(ring, {Requested(kHttp, "n1", {"alice", "bob"}, Status::kCritical, "disk full"),
                  Sent(kHttp, "n1", "alice"), Sent(kHttp, "n1", "bob"),
                  // Both were sent: the request is retired.
                  Sent(kHttp, "n1", "carol"),
                  Requested(kHttp, "n2", {"alice", "bob"}, Status::kWarning, "disk filling"),
                  Failed(kHttp, "n2", "alice", false), Sent(kHttp, "n2", "bob"),
                  // A retry left keeps the request for alice's next attempt.
                  Sent(kHttp, "n2", "alice"),
                  Requested(kHttp, "n3", {"alice", "bob"}, Status::kUnknown, "no data"),
                  Failed(kHttp, "n3", "alice", true), Sent(kHttp, "n3", "bob"),
                  Sent(kHttp, "n3", "alice")});
  // Entries lists the newest line first, so the expected messages run in the opposite order to the
  // events above.
  std::vector<std::string> messages;
  for (const LogEntry& e : ring.Entries()) messages.push_back(e.message);
  EXPECT_THAT(messages, ElementsAre("alice;web;http;PENDING;;", "bob;web;http;UNKNOWN;;no data",
                                    "alice;web;http;WARNING;;disk filling",
                                    "bob;web;http;WARNING;;disk filling",
                                    "carol;web;http;PENDING;;", "bob;web;http;CRITICAL;;disk full",
                                    "alice;web;http;CRITICAL;;disk full"));
}

TEST(LogRing, StaysBounded) {
  {
    SCOPED_TRACE("capacity 3 after five lines");
    std::unique_ptr<LogRing> ring = livestatus::NewLogRing(3);
    EXPECT_EQ(ring->Capacity(), 3u);
    std::vector<eventlog::Payload> events;
    // The first three lines fill the slots, then g4 replaces g1 and g5 replaces g2. The oldest
    // line, g3, now sits in the last slot, so Entries has to start from the ring's oldest slot and
    // not from slot 0 to return g5, g4, g3.
    for (int i = 1; i <= 5; ++i) {
      events.push_back(eventlog::NewConfigReloaded(i, 0, 0, 0, At(i), absl::StrCat("g", i)));
    }
    ApplyAll(*ring, std::move(events));
    std::vector<std::string> messages;
    for (const LogEntry& e : ring->Entries()) messages.push_back(e.message);
    EXPECT_THAT(messages, ElementsAre("g5;5;0;0", "g4;4;0;0", "g3;3;0;0"));
  }
  {
    SCOPED_TRACE("a retired object's output is forgotten");
    LogRing ring(10);
    ApplyAll(ring, {Checked(kHttp, Status::kCritical, "old output"),
                    eventlog::NewObjectRetired(kHttp, At(0)),
                    Changed(kHttp, St(Status::kOk), St(Status::kCritical))});
    // The last field would read "old output" had the retirement not erased it. This matters when
    // an object of the same name is created again, since outputs are kept by object id.
    EXPECT_EQ(ring.Entries().front().message, "web;http;CRITICAL;HARD;1;");
  }
  {
    SCOPED_TRACE("a request older than every line kept is dropped");
    LogRing ring(3);
    ApplyAll(ring,
             {Requested(kHttp, "old", {"alice", "bob"}, Status::kCritical, "old"),
              Sent(kHttp, "old", "alice"), eventlog::NewDowntimeStarted(kWeb, "d", At(0), At(1)),
              eventlog::NewDowntimeStarted(kWeb, "d", At(0), At(1)),
              Requested(kHttp, "new", {"alice"}, Status::kWarning, "new"),
              // Replaces the sending to alice: "old" goes, "new" stays.
              eventlog::NewDowntimeStarted(kWeb, "d", At(0), At(1)), Sent(kHttp, "new", "alice"),
              Sent(kHttp, "old", "bob")});
    std::vector<std::string> messages;
    for (const LogEntry& e : ring.Entries()) messages.push_back(e.message);
    EXPECT_THAT(messages, ElementsAre("bob;web;http;PENDING;;", "alice;web;http;WARNING;;new",
                                      "web;;STARTED;"));
  }
  // A ring without slots would have no oldest line to overwrite, so a capacity of 0 is raised to
  // 1.
  EXPECT_EQ(livestatus::NewLogRing(0)->Capacity(), 1u);
}

// Each message is derived from its own sequence number, so a reader that caught a half-written
// line would see the two disagree. Only this thread applies events, as the ring requires; the
// second thread does nothing but read.
TEST(LogRing, ReadersSeeWholeLinesWhileTheFollowerApplies) {
  // Run under the tsan preset to catch unguarded access.
  LogRing ring(64);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // No sequence number used here reaches this value, so the first entry always passes the
      // comparison. From then on each entry must be strictly older than the one before, which also
      // rules out a line that appears twice in one copy.
      uint64_t newer = UINT64_MAX;
      for (const LogEntry& e : ring.Entries()) {
        // A failed ASSERT returns from the lambda and so ends the reader; the main thread still
        // applies the remaining events and joins it.
        ASSERT_EQ(e.message, absl::StrCat("g", e.seq, ";0;0;0"));
        ASSERT_LT(e.seq, newer);
        newer = e.seq;
      }
    }
  });
  for (uint64_t seq = 1; seq <= 2000; ++seq) {
    ORVEL_EXPECT_OK(ring.Apply(
        base::Context::Background(),
        eventlog::NewEvent(
            seq, {}, eventlog::NewConfigReloaded(0, 0, 0, 0, At(0), absl::StrCat("g", seq)))));
  }
  stop = true;
  // The reader uses ring and stop by reference, so it has to finish before either goes out of
  // scope.
  reader.join();
  EXPECT_EQ(ring.Entries().size(), 64u);
}

// An audit log whose reads fail.
class BrokenAuditLog final : public audit::Log {
 public:
  base::Status Append(const base::Context&, const audit::Record&) override {
    return base::OkStatus();
  }
  base::Result<std::vector<audit::Record>> Read(const base::Context&, const base::Time&,
                                                int) const override {
    // The failure travels in the Result and not as an exception, so the table has to look at ok()
    // before it touches the records.
    return base::Error("audit: file: read \"x\": permission denied");
  }
  base::Status Close() override { return base::OkStatus(); }
};

class LogTableTest : public TablesTest {
 protected:
  // Appends to the log that the fixture's table reads. Records come back newest first, so the
  // order of the calls decides their lineno: the last one appended is 0.
  void Audit(audit::Record r) { ORVEL_EXPECT_OK(audit_->Append(base::Context::Background(), r)); }
};

// Event 3 changes the status and starts flapping, so two lines share lineno 3, with the flapping
// one newer. Event 2, the check, has no line but supplies "disk full" to the alert. The two
// sources are not merged by time: the reload from 20 seconds ago comes before commands that are
// only 5 to 10 seconds old.
TEST_F(LogTableTest, RingLinesNewestFirstThenAuditRecordsAsExternalCommands) {
  Log(eventlog::NewConfigReloaded(1, 0, 0, 5, At(-20), "gen-1"));
  Log(Checked(kHttp, Status::kCritical, "disk full"));
  Log(Changed(kHttp, St(Status::kOk), St(Status::kCritical, state::StateType::kHard, 3, true)));
  Audit({.at = At(-10),
         .source = "livestatus",
         .principal = {.name = "alice"},
         .rpc = "ACKNOWLEDGE_SVC_PROBLEM",
         .command = R"({"Target":{"object":"web/http"}})",
         .outcome = "accepted"});
  Audit({.at = At(-8),
         .source = "livestatus",
         .principal = {.name = "alice"},
         .rpc = "ACKNOWLEDGE_SVC_PROBLEM",
         .command = R"({"Target":{"object":"web/http"}})",
         .outcome = "applied"});
  // Has no principal, so contact_name is empty, and a rejected command shows its reason where the
  // others show their command text.
  Audit({.at = At(-5),
         .source = "livestatus",
         .rpc = "SCHEDULE_HOST_DOWNTIME",
         .outcome = "rejected",
         .reason = "start: must be before end"});

  EXPECT_EQ(
      Ask("GET log\nColumns: time lineno class type message options host_name "
          "service_description state state_type attempt plugin_output contact_name command_name"),
      absl::StrCat(
          "[[", kNowUnix,
          R"(,3,1,"SERVICE FLAPPING ALERT","SERVICE FLAPPING ALERT: web;http;STARTED;",)"
          R"("web;http;STARTED;","web","http",2,"",0,"","",""],)",
          "[", kNowUnix,
          R"(,3,1,"SERVICE ALERT","SERVICE ALERT: web;http;CRITICAL;HARD;3;disk full",)"
          R"("web;http;CRITICAL;HARD;3;disk full","web","http",2,"HARD",3,"disk full","",""],)",
          "[", kNowUnix - 20,
          R"(,1,2,"CONFIG RELOAD","CONFIG RELOAD: gen-1;1;0;0","gen-1;1;0;0","","",0,"",0,"","",""],)",
          "[", kNowUnix - 5,
          R"(,0,5,"EXTERNAL COMMAND REJECTED",)"
          R"("EXTERNAL COMMAND REJECTED: SCHEDULE_HOST_DOWNTIME;start: must be before end",)"
          R"("SCHEDULE_HOST_DOWNTIME;start: must be before end","","",0,"",0,"","",)"
          R"("SCHEDULE_HOST_DOWNTIME"],)",
          "[", kNowUnix - 8,
          R"(,1,5,"EXTERNAL COMMAND APPLIED",)"
          R"("EXTERNAL COMMAND APPLIED: ACKNOWLEDGE_SVC_PROBLEM;{\"Target\":{\"object\":\"web/http\"}}",)"
          R"("ACKNOWLEDGE_SVC_PROBLEM;{\"Target\":{\"object\":\"web/http\"}}","","",0,"",0,"",)"
          R"("alice","ACKNOWLEDGE_SVC_PROBLEM"],)",
          "[", kNowUnix - 10,
          R"(,2,5,"EXTERNAL COMMAND",)"
          R"("EXTERNAL COMMAND: ACKNOWLEDGE_SVC_PROBLEM;{\"Target\":{\"object\":\"web/http\"}}",)"
          R"("ACKNOWLEDGE_SVC_PROBLEM;{\"Target\":{\"object\":\"web/http\"}}","","",0,"",0,"",)"
          R"("alice","ACKNOWLEDGE_SVC_PROBLEM"]])"));
}

TEST_F(LogTableTest, CurrentColumnsDescribeTheObjectNow) {
  ConfigBuilder b;
  b.Host("web", Tcp(), {{"hostgroup.web", "y"}});
  b.Service("web", "http", Tcp(), {{"servicegroup.http", "y"}});
  b.View("web", "hostgroup.web").View("http", "servicegroup.http");
  Use(b);
  Log(eventlog::NewConfigReloaded(1, 0, 0, 5, At(0), "gen-1"));
  Log(Changed(kHttp, St(Status::kOk), St(Status::kCritical)));
  Log(Changed(kWeb, St(Status::kOk), St(Status::kCritical)));
  // db/disk is not in the configuration and never reaches the projection, so its current columns
  // have to read 0 and empty lists, while the line itself still names the object.
  Log(eventlog::NewAcknowledgementSet(state::NewServiceID("db", "disk"), "a", "", false, At(0)));
  const std::string request =
      "GET log\nColumns: host_name service_description state current_host_state "
      "current_service_state current_host_groups current_service_groups";
  // The projection has seen nothing yet.
  EXPECT_EQ(Ask(request), R"([["db","disk",0,0,0,[],[]],)"
                          R"(["web","",1,0,0,["web"],[]],)"
                          R"(["web","http",2,0,0,["web"],["http"]],)"
                          R"(["","",0,0,0,[],[]]])");
  // Fold changes the projection and leaves the ring alone. The http line therefore keeps state 2
  // from its own event while current_service_state becomes 1, and current_host_state becomes 2 on
  // both web lines once the host is unreachable.
  Fold(Changed(kHttp, St(Status::kOk), St(Status::kWarning)));
  Fold(eventlog::NewReachabilityChanged(kWeb, false, At(0)));
  EXPECT_EQ(Ask(request), R"([["db","disk",0,0,0,[],[]],)"
                          R"(["web","",1,2,0,["web"],[]],)"
                          R"(["web","http",2,2,1,["web"],["http"]],)"
                          R"(["","",0,0,0,[],[]]])");
}

TEST_F(LogTableTest, AFailedAuditReadLeavesTheRingLines) {
  BrokenAuditLog broken;
  const livestatus::Tables tables =
      livestatus::NewTables(*store_, *projection_, kStart, clock_, *ring_, broken);
  // Logged after the tables were built and still found, because the rows are gathered anew for
  // each query.
  Log(eventlog::NewConfigReloaded(1, 0, 0, 5, At(0), "gen-1"));
  livestatus::Query q;
  q.table = "log";
  q.columns = {"message"};
  base::Result<livestatus::QueryResult> r = livestatus::Execute(tables, q);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(livestatus::Encode(livestatus::OutputFormat::kJSON, *r),
            R"([["CONFIG RELOAD: gen-1;1;0;0"]])");
}

// The small ring stays empty, so every row comes from the audit log. Its capacity of 2 is also the
// read limit: of CMD0 to CMD4 only the newest two return, numbered 0 and 1.
TEST_F(LogTableTest, TheAuditReadIsBoundByTheRingCapacity) {
  std::unique_ptr<LogRing> small = livestatus::NewLogRing(2);
  const livestatus::Tables tables =
      livestatus::NewTables(*store_, *projection_, kStart, clock_, *small, *audit_);
  for (int i = 0; i < 5; ++i) {
    Audit({.at = At(i), .rpc = absl::StrCat("CMD", i), .outcome = "accepted"});
  }
  livestatus::Query q;
  q.table = "log";
  q.columns = {"lineno", "command_name"};
  base::Result<livestatus::QueryResult> r = livestatus::Execute(tables, q);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(livestatus::Encode(livestatus::OutputFormat::kJSON, *r), R"([[0,"CMD4"],[1,"CMD3"]])");
}

}  // namespace
