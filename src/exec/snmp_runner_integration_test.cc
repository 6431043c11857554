// The SNMP runner against a real agent (snmpd) on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "base/context.h"
#include "base/file.h"
#include "clock/fake.h"
#include "exec/probe_test_peers.h"
#include "exec/snmp_runner.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace state = orvel::state;
namespace testutil = orvel::testutil;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Start time of the fake clock. No test moves that clock, so results carry exactly this time in
// executed_at, and measured durations come out as zero.
const base::Time kStart = base::Time::FromUnixSeconds(1893456000);
constexpr const char* kSysDescr = ".1.3.6.1.2.1.1.1.0";
constexpr const char* kSysUpTime = ".1.3.6.1.2.1.1.3.0";
constexpr const char* kGauge = ".1.3.6.1.4.1.8072.9999.2.0";
constexpr const char* kDigits = ".1.3.6.1.4.1.8072.9999.3.0";
// This and the next OID are two instances of one column, .1 and .2. JudgesValues also asks for
// instance .3, which must stay absent from the agent for its "no such instance" case.
constexpr const char* kCounter64 = ".1.3.6.1.4.1.8072.9999.4.1";
constexpr const char* kBigCounter64 = ".1.3.6.1.4.1.8072.9999.4.2";
constexpr const char* kNegative = ".1.3.6.1.4.1.8072.9999.5.0";
constexpr const char* kCommunity = "orvel-community";

// Parses a range for the case tables. A plain number stands for a range from zero, so "1000" is
// printed as 0:1000 in results. Text that does not parse marks the test as failed and yields an
// unset threshold, since a function that returns a value cannot use the ASSERT macros.
exec::Threshold Range(std::string_view text) {
  base::Result<exec::Threshold> t = exec::NewThreshold(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : exec::Threshold();
}

// snmpd on 127.0.0.1 with the configuration in testdata: a community, the
// values the tests read and one version 3 user per protocol pair.
class SNMPAgentTest : public ::testing::Test {
 protected:
  // Each test gets its own agent. The order matters: the port goes into addr_ and into the
  // configuration, the configuration must be on disk before snmpd starts, and the ready check
  // already needs addr_.
  void SetUp() override {
    ORVEL_FIND_PROGRAM_OR_SKIP(snmpd, "snmpd");
    // A UDP port that was free a moment ago.
    int port = 0;
    const int probe = exec::testing::BindLoopback(SOCK_DGRAM, "127.0.0.1", port);
    ASSERT_GE(probe, 0);
    // The socket only served to find a port number. It has to be closed before snmpd starts,
    // because the agent binds the same address and port.
    close(probe);
    addr_ = absl::StrCat("127.0.0.1:", port);
    ORVEL_ASSERT_OK_AND_ASSIGN(const std::string conf,
                               base::ReadFile(orvel::testutil::TestData("snmpd.conf.in")));
    const std::string conf_path = dir_.Join("snmpd.conf");
    // The template is filled in under the test's own directory, so testdata stays unchanged and
    // each agent listens on its own port.
    ORVEL_ASSERT_OK(base::WriteFileAtomic(
        conf_path, absl::StrReplaceAll(conf, {{"@PORT@", absl::StrCat(port)},
                                              {"@TESTDATA@", orvel::testutil::TestData()}})));
    // snmpd stays in the foreground (-f), logs to standard output (-Lo) and reads only the file
    // given with -c, since -C turns off the default configuration files. Its pid file and
    // persistent data go to the temporary directory, so a system-wide agent is neither read nor
    // disturbed.
    ORVEL_ASSERT_OK_AND_ASSIGN(
        agent_, testutil::ServerProcess::Start(
                    {.path = snmpd,
                     .args = {"-f", "-Lo", "-C", "-c", conf_path, "-p", dir_.Join("snmpd.pid")},
                     .env = std::vector<std::string>{"MIBS=", "PATH=/usr/bin:/bin",
                                                     "SNMP_PERSISTENT_DIR=" + dir_.path()},
                     .dir = dir_.path(),
                     .ready = [this] {
                       // Ready means that the agent answers a real version 2c GET, not merely that
                       // the process runs. The short time-out keeps an attempt made before the
                       // agent listens from taking long.
                       return Get(V2c(), kSysUpTime, {}, absl::Milliseconds(200)).status ==
                              state::Status::kOk;
                     }}));
  }

  // Leaving user empty is what selects version 2c.
  exec::SNMPTarget V2c() const { return {.addr = addr_, .community = kCommunity}; }
  // Protocols left out stay empty, which means none: V3("plain") neither authenticates nor
  // encrypts.
  exec::SNMPTarget V3(std::string user, std::string auth = "", std::string auth_pass = "",
                      std::string priv = "", std::string priv_pass = "") const {
    return {.addr = addr_,
            .user = std::move(user),
            .auth_proto = std::move(auth),
            .auth_pass = std::move(auth_pass),
            .priv_proto = std::move(priv),
            .priv_pass = std::move(priv_pass)};
  }

  // Builds a new runner for each call, so whatever one call leaves for the next lives in the SNMP
  // library and not in a runner. It changes no fixture member, which lets
  // ConcurrentRunsOfBothVersions call it from several threads.
  state::CheckResult Get(const exec::SNMPTarget& target, const std::string& oid,
                         exec::SNMPEval eval = {},
                         absl::Duration timeout = absl::Seconds(5)) const {
    auto runner = exec::NewSNMPRunner(clk_, timeout, target, oid, std::move(eval));
    return runner->Run(base::Context(), state::NewServiceID("switch", "snmp"));
  }

  // Declared before agent_ and therefore destroyed after it, so the directory outlives the handle
  // of the process that works in it.
  testutil::TempDir dir_;
  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(kStart);
  std::string addr_;
  std::unique_ptr<testutil::ServerProcess> agent_;
};

TEST_F(SNMPAgentTest, JudgesValues) {
  struct Case {
    const char* name;
    std::string oid;
    exec::SNMPEval eval;
    state::Status status;
    std::string output;
    std::string perfdata;
  };
  // The first case sets unit "B" but expects "1500c", as counters always get "c"; its unset
  // warning range leaves the empty field in ";;". The large counter is 2^54 + 1: the output shows
  // it in full, but doubles at that size are 4 apart, so the perfdata shows 2^54, ending in 984. A
  // gauge of 85 is outside 0:80 but inside 0:90, hence WARNING naming the warning range. The text
  // "12345" is judged by its type, so with thresholds it is UNKNOWN, not a violation of 0:10.
  const Case cases[] = {
      {"counter64 over crit",
       kCounter64,
       {.crit = Range("1000"), .uom = "B"},
       state::Status::kCritical,
       absl::StrCat("SNMP CRITICAL - ", kCounter64, " = 1500 violates 0:1000"),
       absl::StrCat(kCounter64, "=1500c;;0:1000 time=0.000000s")},
      {"counter64 with a label",
       kCounter64,
       {.warn = Range("2000"), .crit = Range("3000"), .label = "uplink"},
       state::Status::kOk,
       absl::StrCat("SNMP OK - ", kCounter64, " = 1500"),
       "uplink=1500c;0:2000;0:3000 time=0.000000s"},
      {"counter64 above 2^53",
       kBigCounter64,
       {},
       state::Status::kOk,
       absl::StrCat("SNMP OK - ", kBigCounter64, " = 18014398509481985"),
       absl::StrCat(kBigCounter64, "=18014398509481984c time=0.000000s")},
      {"gauge between warn and crit",
       kGauge,
       {.warn = Range("80"), .crit = Range("90"), .uom = "%"},
       state::Status::kWarning,
       absl::StrCat("SNMP WARNING - ", kGauge, " = 85 violates 0:80"),
       absl::StrCat(kGauge, "=85%;0:80;0:90 time=0.000000s")},
      {"negative integer",
       kNegative,
       {},
       state::Status::kOk,
       absl::StrCat("SNMP OK - ", kNegative, " = -5"),
       absl::StrCat(kNegative, "=-5 time=0.000000s")},
      {"octet string as expected",
       kSysDescr,
       {.expect = "orvel test agent"},
       state::Status::kOk,
       absl::StrCat("SNMP OK - ", kSysDescr, " = orvel test agent"),
       "time=0.000000s"},
      {"octet string not as expected",
       kSysDescr,
       {.expect = "other agent"},
       state::Status::kCritical,
       absl::StrCat("SNMP CRITICAL - ", kSysDescr,
                    " = \"orvel test agent\" (expected \"other agent\")"),
       "time=0.000000s"},
      {"digits in an octet string are no number",
       kDigits,
       {.crit = Range("10")},
       state::Status::kUnknown,
       "SNMP UNKNOWN - non-numeric value for thresholds: 12345",
       "time=0.000000s"},
      {"octet string, presence only",
       kDigits,
       {},
       state::Status::kOk,
       absl::StrCat("SNMP OK - ", kDigits, " = 12345"),
       "time=0.000000s"},
      {"no such object",
       ".1.3.6.1.2.1.1.99.0",
       {},
       state::Status::kUnknown,
       "SNMP UNKNOWN - no such object: .1.3.6.1.2.1.1.99.0",
       "time=0.000000s"},
      {"no such instance",
       ".1.3.6.1.4.1.8072.9999.4.3",
       {},
       state::Status::kUnknown,
       "SNMP UNKNOWN - no such object: .1.3.6.1.4.1.8072.9999.4.3",
       "time=0.000000s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const state::CheckResult r = Get(V2c(), c.oid, c.eval);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.perfdata, c.perfdata);
    EXPECT_EQ(r.executed_at, kStart);
    // The CRITICAL and UNKNOWN cases come from answers of the agent too, not from silence.
    EXPECT_FALSE(r.timed_out);
  }
}

// The uptime differs from run to run, so only its form is checked. MatchesRegex must match the
// whole text, so the dots of the OID are escaped. Ticks are not a counter, so the configured unit
// "t" is kept.
TEST_F(SNMPAgentTest, UpTimeTicksWithTheConfiguredUnit) {
  const state::CheckResult r = Get(V2c(), kSysUpTime, {.uom = "t"});
  EXPECT_EQ(r.status, state::Status::kOk);
  EXPECT_THAT(r.output, MatchesRegex("SNMP OK - \\.1\\.3\\.6\\.1\\.2\\.1\\.1\\.3\\.0 = [0-9]+"));
  EXPECT_THAT(r.perfdata,
              MatchesRegex("\\.1\\.3\\.6\\.1\\.2\\.1\\.1\\.3\\.0=[0-9]+t time=0\\.000000s"));
}

TEST_F(SNMPAgentTest, Version3ProtocolMatrix) {
  struct Case {
    exec::SNMPTarget target;
    state::Status status;
    std::string output;  // a regular expression
  };
  const std::string up = "SNMP OK - \\.1\\.3\\.6\\.1\\.2\\.1\\.1\\.3\\.0 = [0-9]+";
  // The row with the wrong pass phrase for shaaes follows one that succeeded with the same user
  // and agent. It would pass as OK if the keys of the earlier row were still in use.
  const Case cases[] = {
      {V3("md5des", "MD5", "authpass-md5des", "DES", "privpass-md5des"), state::Status::kOk, up},
      {V3("shaaes", "SHA", "authpass-shaaes", "AES", "privpass-shaaes"), state::Status::kOk, up},
      {V3("sha224aes192", "SHA224", "authpass-sha224", "AES192", "privpass-sha224"),
       state::Status::kOk, up},
      {V3("sha256aes256", "SHA256", "authpass-sha256", "AES256", "privpass-sha256"),
       state::Status::kOk, up},
      {V3("sha384aes192c", "SHA384", "authpass-sha384", "AES192C", "privpass-sha384"),
       state::Status::kOk, up},
      {V3("sha512aes256c", "SHA512", "authpass-sha512", "AES256C", "privpass-sha512"),
       state::Status::kOk, up},
      {V3("shaonly", "SHA", "authpass-shaonly"), state::Status::kOk, up},
      {V3("plain"), state::Status::kOk, up},
      // Without its privacy protocol the request is authenticated only, which
      // this user's access does not allow.
      {V3("md5des", "MD5", "authpass-md5des"), state::Status::kCritical,
       "SNMP CRITICAL - agent returned AuthorizationError"},
      {V3("shaaes", "SHA", "wrongpass-shaaes", "AES", "privpass-shaaes"), state::Status::kCritical,
       "SNMP CRITICAL - snmp: Authentication failure \\(incorrect password, community or key\\)"},
      {V3("nobody", "SHA", "authpass-nobody"), state::Status::kCritical,
       "SNMP CRITICAL - snmp: Unknown user name"},
  };
  for (const Case& c : cases) {
    // The protocols are part of the trace because the user alone does not identify a row: md5des
    // appears with and without privacy.
    SCOPED_TRACE(absl::StrCat(c.target.user, " ", c.target.auth_proto, " ", c.target.priv_proto));
    const state::CheckResult r = Get(c.target, kSysUpTime);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.output, MatchesRegex(c.output));
    // Each pass phrase in the table contains "pass-" and no user name does, so this finds a leaked
    // one. New rows must keep to that pattern.
    EXPECT_THAT(r.output, Not(HasSubstr("pass-")));
    // The agent reports version 3 refusals back, so these runs fail at once and do not wait for
    // the time-out.
    EXPECT_FALSE(r.timed_out);
  }
}

// Unlike a version 3 refusal, a wrong community gets no answer at all, so the run can only end by
// its time-out. Nothing moves the fake clock here, so the time-out has to pass in real time.
TEST_F(SNMPAgentTest, WrongCommunityTimesOut) {
  const state::CheckResult r = Get({.addr = addr_, .community = "not-the-community"}, kSysUpTime,
                                   {}, absl::Milliseconds(300));
  EXPECT_EQ(r.status, state::Status::kCritical);
  EXPECT_EQ(r.output,
            "SNMP CRITICAL - snmp: no response from " + addr_ + ": context deadline exceeded");
  EXPECT_TRUE(r.timed_out);
}

// The library keeps a version 3 user per engine and name with the keys it
// was first given; a target whose keys change must not go on with the old
// ones, in either direction.
TEST_F(SNMPAgentTest, ChangedKeysReplaceTheCachedUser) {
  const exec::SNMPTarget good = V3("rotate", "SHA", "authpass-rotate", "AES", "privpass-rotate");
  // Both variants keep the user and agent of the good target and change a single pass phrase, so
  // they meet the user the library already holds.
  exec::SNMPTarget wrong_auth = good;
  wrong_auth.auth_pass = "authpass-changed";
  exec::SNMPTarget wrong_priv = good;
  wrong_priv.priv_pass = "privpass-changed";

  EXPECT_EQ(Get(good, kSysUpTime).status, state::Status::kOk);
  // With the keys of the run before, this would succeed.
  const state::CheckResult after_change = Get(wrong_auth, kSysUpTime);
  EXPECT_EQ(after_change.status, state::Status::kCritical);
  EXPECT_THAT(after_change.output, HasSubstr("Authentication failure"));
  // The opposite direction: wrong keys kept from the run before would be refused here.
  EXPECT_EQ(Get(good, kSysUpTime).status, state::Status::kOk);
  // A wrong privacy key authenticates but the agent cannot decrypt the
  // request, so it never answers.
  EXPECT_EQ(Get(wrong_priv, kSysUpTime, {}, absl::Milliseconds(300)).status,
            state::Status::kCritical);
  EXPECT_EQ(Get(good, kSysUpTime).status, state::Status::kOk);
}

TEST_F(SNMPAgentTest, ConcurrentRunsOfBothVersions) {
  const exec::SNMPTarget targets[] = {
      V2c(),
      V3("shaaes", "SHA", "authpass-shaaes", "AES", "privpass-shaaes"),
      V3("sha512aes256c", "SHA512", "authpass-sha512", "AES256C", "privpass-sha512"),
      V3("plain"),
  };
  constexpr int kRunsPerThread = 5;
  // Sized before the threads start, so the outer vector never changes while they run. Each thread
  // appends only to its own element, which is why no lock is needed.
  std::vector<std::vector<state::Status>> got(std::size(targets));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(targets); ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int k = 0; k < kRunsPerThread; ++k) got[i].push_back(Get(targets[i], kSysUpTime).status);
    });
  }
  // The results may be read only after every thread has ended.
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < std::size(targets); ++i) {
    SCOPED_TRACE(targets[i].user);
    EXPECT_THAT(got[i], ::testing::Each(state::Status::kOk));
  }
}

}  // namespace
