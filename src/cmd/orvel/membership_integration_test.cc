// Two notifier members in processes of their own against a real
// nats-server: they share the keys, and when one dies without leaving, the
// other takes them all once its key has expired.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/time.h"
#include "coordination/owner.h"
#include "platform/nats/test_server.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace testutil = orvel::testutil;

constexpr int kKeys = 2000;
constexpr absl::Duration kTTL = absl::Seconds(3);

// The owned count of the member's last printed line.
std::optional<int> LastOwned(const testutil::ServerProcess& member) {
  std::optional<int> owned;
  for (absl::string_view line : absl::StrSplit(member.Output(), '\n')) {
    if (!absl::StartsWith(line, "owned=")) continue;
    const absl::string_view n = line.substr(6, line.find(' ') - 6);
    int v = 0;
    if (absl::SimpleAtoi(n, &v)) owned = v;
  }
  return owned;
}

TEST(RoleMembershipNATS, TwoMembersShareTheKeysAndTheSurvivorTakesAllAfterOneTTL) {
  ORVEL_START_NATS_OR_SKIP(server);
  const std::vector<std::string> ids = {"notifier-1.example.org", "notifier-2.example.org"};
  std::vector<std::unique_ptr<testutil::ServerProcess>> members;
  for (const std::string& id : ids) {
    ORVEL_ASSERT_OK_AND_ASSIGN(
        auto m,
        testutil::ServerProcess::Start(
            {.path = orvel::testutil::BinaryPath("bin/orvel_role_member"),
             .args = {server->url(), id, absl::StrCat(kKeys), base::FormatDuration(kTTL)}}));
    members.push_back(std::move(m));
  }

  // Each owns what rendezvous hashing over both gives it.
  std::vector<int> expected(ids.size(), 0);
  for (int k = 0; k < kKeys; ++k) {
    const std::string owner = orvel::coordination::Owner(absl::StrCat("web", k, "/http"), ids);
    expected[owner == ids[0] ? 0 : 1]++;
  }
  ASSERT_TRUE(testutil::Eventually([&] {
    return LastOwned(*members[0]) == expected[0] && LastOwned(*members[1]) == expected[1];
  })) << members[0]->Output()
      << members[1]->Output();
  EXPECT_EQ(expected[0] + expected[1], kKeys);
  // About half each: the standard deviation is 22.
  EXPECT_GT(expected[0], 850);
  EXPECT_LT(expected[0], 1150);

  // Killed: no leave, its key has to expire.
  members[0]->Stop();
  const absl::Time killed = absl::Now();
  ASSERT_TRUE(testutil::Eventually([&] { return LastOwned(*members[1]) == kKeys; }))
      << members[1]->Output();
  const absl::Duration took = absl::Now() - killed;
  RecordProperty("takeover", base::FormatDuration(took));
  // The key lives one TTL after its last heartbeat, and the survivor's next
  // heartbeat (every third of the TTL) makes it list the members again; a
  // takeover slower than that waited for something else.
  EXPECT_LE(took, 2 * kTTL) << took;
  EXPECT_FALSE(members[1]->Exited()) << members[1]->Output();
}

}  // namespace
