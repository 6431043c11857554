/*
 * Checks how the SNMP code refuses bad targets, names error statuses and words a run that gets no
 * answer. The first two tests call plain functions. The last builds a runner per table row and
 * compares the whole check result, so a change of wording in any of those messages fails here. Its
 * rows share one bound UDP socket and one fake clock, and both must outlive the loop.
 */
#include "exec/snmp_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "clock/fake.h"
#include "exec/probe_test_peers.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace state = orvel::state;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Time kStart = base::Time::FromUnixSeconds(1893456000);
constexpr const char* kSysUpTime = ".1.3.6.1.2.1.1.3.0";

TEST(ValidateSNMPTarget, RefusesWhatCannotGoOutAsConfigured) {
  struct Case {
    const char* name;
    exec::SNMPTarget target;
    std::string error;  // empty: accepted
  };
  // Each refused row has a single fault, so its message can come from one rule only: "AES" is
  // accepted beside "MD5"-style authentication, and fails here just because auth_proto is empty.
  // The "3DES" row shows that "SHA" passes, while "SHA1" and "sha" do not, so names are matched
  // whole and by case.
  const Case cases[] = {
      {"v2c", {.addr = "a:161", .community = "public"}, ""},
      {"v3 without security", {.addr = "a:161", .user = "mon"}, ""},
      {"v3 auth", {.addr = "a:161", .user = "mon", .auth_proto = "SHA512"}, ""},
      {"v3 auth and priv",
       {.addr = "a:161", .user = "mon", .auth_proto = "MD5", .priv_proto = "AES256C"},
       ""},
      {"priv without auth",
       {.addr = "a:161", .user = "mon", .priv_proto = "AES"},
       "snmp: user \"mon\" has privacy protocol \"AES\" but no authentication protocol"},
      {"unknown auth",
       {.addr = "a:161", .user = "mon", .auth_proto = "SHA1"},
       "snmp: unknown authentication protocol \"SHA1\""},
      {"unknown priv",
       {.addr = "a:161", .user = "mon", .auth_proto = "SHA", .priv_proto = "3DES"},
       "snmp: unknown privacy protocol \"3DES\""},
      {"names are exact",
       {.addr = "a:161", .user = "mon", .auth_proto = "sha"},
       "snmp: unknown authentication protocol \"sha\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted target has to print as the empty text, which lets one comparison cover both
    // outcomes.
    EXPECT_EQ(exec::ValidateSNMPTarget(c.target).ToString(), c.error);
  }
}

// Samples both sides of the upper edge: 18 still has a name, while 19 and the negative -1 fall
// back to the number in brackets instead of reading outside the names.
TEST(SNMPErrorStatusText, NamesAndNumbers) {
  EXPECT_EQ(exec::SNMPErrorStatusText(0), "NoError");
  EXPECT_EQ(exec::SNMPErrorStatusText(1), "TooBig");
  EXPECT_EQ(exec::SNMPErrorStatusText(5), "GenErr");
  EXPECT_EQ(exec::SNMPErrorStatusText(16), "AuthorizationError");
  EXPECT_EQ(exec::SNMPErrorStatusText(18), "InconsistentName");
  EXPECT_EQ(exec::SNMPErrorStatusText(19), "SNMPError(19)");
  EXPECT_EQ(exec::SNMPErrorStatusText(-1), "SNMPError(-1)");
}

// Runs that fail before or without an agent's answer. The agent here is a
// bound socket that reads nothing.
TEST(SNMPRunner, FailuresWithoutAnAnswer) {
  int port = 0;
  // The socket stays open so that requests are queued and ignored. With nothing bound to the port,
  // the system could answer with a refusal, and the run would end early with another error.
  const int silent = exec::testing::BindLoopback(SOCK_DGRAM, "127.0.0.1", port);
  const std::string agent = absl::StrCat("127.0.0.1:", port);
  const std::string no_response =
      "SNMP CRITICAL - snmp: no response from " + agent + ": context deadline exceeded";
  struct Case {
    const char* name;
    exec::SNMPTarget target;
    std::string oid;
    state::Status status;
    std::string output;
    bool timed_out;
  };
  // Only the row with an inconsistent security setup is UNKNOWN; the other failures are CRITICAL.
  // 70000 lies above 65535, the largest port, and "short" has 5 characters where 8 are needed.
  // Only the silent rows count as timed out, since the others end before any wait.
  const Case cases[] = {
      {"priv without auth",
       {.addr = agent, .user = "mon", .priv_proto = "DES", .priv_pass = "privpass-secret"},
       kSysUpTime,
       state::Status::kUnknown,
       "SNMP UNKNOWN - snmp: user \"mon\" has privacy protocol \"DES\" but no authentication "
       "protocol",
       false},
      {"no port",
       {.addr = "127.0.0.1", .community = "public"},
       kSysUpTime,
       state::Status::kCritical,
       "SNMP CRITICAL - address 127.0.0.1: missing port in address",
       false},
      {"port out of range",
       {.addr = "127.0.0.1:70000", .community = "public"},
       kSysUpTime,
       state::Status::kCritical,
       "SNMP CRITICAL - snmp target port \"70000\": strconv: parsing \"70000\": value out of "
       "range",
       false},
      {"oid not numeric",
       {.addr = agent, .community = "public"},
       "sysUpTime.0",
       state::Status::kCritical,
       "SNMP CRITICAL - snmp oid \"sysUpTime.0\": not a numeric object identifier",
       false},
      {"short pass phrase",
       {.addr = agent, .user = "mon", .auth_proto = "SHA", .auth_pass = "short"},
       kSysUpTime,
       state::Status::kCritical,
       "SNMP CRITICAL - snmp: the authentication pass phrase of user \"mon\" is shorter than 8 "
       "characters",
       false},
      {"v2c, silent agent",
       {.addr = agent, .community = "community-secret"},
       kSysUpTime,
       state::Status::kCritical,
       no_response,
       true},
      {"v3, silent agent",
       {.addr = agent,
        .user = "mon",
        .auth_proto = "SHA256",
        .auth_pass = "authpass-secret",
        .priv_proto = "AES",
        .priv_pass = "privpass-secret"},
       kSysUpTime,
       state::Status::kCritical,
       no_response,
       true},
  };
  auto clk = std::make_shared<clock::Fake>(kStart);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The time-out is kept short because each silent row waits it out in full.
    auto runner = exec::NewSNMPRunner(clk, absl::Milliseconds(200), c.target, c.oid, {});
    const state::CheckResult r = runner->Run(base::Context(), state::NewServiceID("sw", "uptime"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.perfdata, "");
    EXPECT_EQ(r.timed_out, c.timed_out);
    // Credentials in the rows contain "secret", so this names a leak directly, even if someone
    // later copies a leaking message into the expected text.
    EXPECT_THAT(r.output, Not(HasSubstr("secret")));
  }
  close(silent);
}

}  // namespace
