/*
 * Pings the loopback addresses for real, once with ICMP datagram sockets allowed and once with
 * them refused. Which of the two can be tried depends on the system, so the test first tries to
 * change the group range and otherwise makes do with what the current setting permits. The old
 * range is put back when the guard object goes out of scope.
 */
#include "exec/icmp_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/context.h"
#include "clock/fake.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace state = orvel::state;

const base::Time kStart = base::Time::FromUnixSeconds(1893456000);

// The groups that may open ICMP datagram sockets, changed for a test (as
// root) and put back afterwards.
class PingGroupRange {
 public:
  PingGroupRange() : original_(Read()) {}
  ~PingGroupRange() {
    if (changed_) Write(original_);
  }

  // Sets the range; false when the system does not take it.
  bool Set(const std::string& range) {
    // An original that could not be read could not be put back either, so the setting is then left
    // alone.
    if (original_.empty() || !Write(range)) return false;
    changed_ = true;
    return true;
  }

 private:
  static constexpr const char* kPath = "/proc/sys/net/ipv4/ping_group_range";
  static std::string Read() {
    std::ifstream in(kPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool Write(const std::string& range) {
    std::ofstream out(kPath);
    out << range;
    // The stream buffers the text, so a refusal by the kernel may show only when it is flushed.
    // Closing before the state is checked catches that.
    out.close();
    return out.good();
  }

  std::string original_;
  bool changed_ = false;
};

bool PingSocketsAllowed() {
  const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

state::CheckResult Ping(const std::string& host) {
  // The fake clock is never moved, which is why the replies are expected after exactly 0.000s.
  auto runner = exec::NewICMPRunner(std::make_shared<clock::Fake>(kStart), absl::Seconds(5), host);
  return runner->Run(base::Context(), state::NewHostID("router"));
}

// Both halves change a system-wide setting, so they run in one test, one
// after the other.
TEST(ICMPRunner, ReplyAndRefusal) {
  PingGroupRange range;
  bool replied = false, refused = false;
  // This range covers all groups. When it cannot be set, the half still runs if the sockets happen
  // to be allowed already.
  if (range.Set("0 2147483647") || PingSocketsAllowed()) {
    replied = true;
    struct Case {
      std::string host;
      std::string output;
    };
    const Case cases[] = {
        {"127.0.0.1", "ICMP OK - reply from 127.0.0.1 in 0.000s"},
        {"::1", "ICMP OK - reply from ::1 in 0.000s"},
        // A mapped address counts as IPv4.
        {"::ffff:127.0.0.1", "ICMP OK - reply from 127.0.0.1 in 0.000s"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host);
      const state::CheckResult r = Ping(c.host);
      EXPECT_EQ(r.status, state::Status::kOk);
      EXPECT_EQ(r.output, c.output);
      EXPECT_EQ(r.perfdata, "rta=0.000000s");
      EXPECT_EQ(r.executed_at, kStart);
      EXPECT_FALSE(r.timed_out);
    }
  }
  // A range whose lower end is above its upper end holds no group, so opening the socket is
  // refused.
  if (range.Set("1 0") || !PingSocketsAllowed()) {
    refused = true;
    const state::CheckResult r = Ping("127.0.0.1");
    EXPECT_EQ(r.status, state::Status::kUnknown);
    EXPECT_EQ(r.output, "ICMP UNKNOWN - listen udp4 0.0.0.0: socket: permission denied");
    EXPECT_EQ(r.perfdata, "");
  }
  // Skips only after both halves had their chance, so whatever could be tried has been checked by
  // then.
  if (!replied) GTEST_SKIP() << "ICMP datagram sockets are refused here (ping_group_range)";
  if (!refused) GTEST_SKIP() << "ICMP datagram sockets cannot be refused here";
}

}  // namespace
