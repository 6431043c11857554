#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "archive/archive_testing.h"
#include "archive/segment_format.h"
#include "base/context.h"
#include "base/proc.h"
#include "eventlog/json_codec.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace orvel::archive {
namespace {

const std::string kFollower = orvel::testutil::BinaryPath("bin/archive_crash_follower");

// Kills the follower 20 times at random points, lets it finish, and reads
// every sealed segment back: each event is there exactly once, in order.
TEST(ArchiveCrash, KilledFollowerLosesAndRepeatsNothing) {
  ASSERT_TRUE(std::filesystem::exists(kFollower)) << kFollower;
  constexpr uint64_t kEvents = 30000;
  testutil::TempDir dir;
  const std::string log_dir = dir.Join("log");
  const std::string spool = dir.Join("spool");
  const std::vector<std::string> args = {log_dir, spool, absl::StrCat(kEvents)};
  std::mt19937 rng(65);
  std::uniform_int_distribution<int> delay_ms(20, 400);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ORVEL_ASSERT_OK_AND_ASSIGN(auto run,
                               testutil::ServerProcess::Start({.path = kFollower, .args = args}));
    // A crash point, not a wait for anything.
    absl::SleepFor(absl::Milliseconds(delay_ms(rng)));
    run->Stop();  // SIGKILL to the group
  }
  // Most of the events may still be to be archived: on two loaded cores
  // this can take minutes. A run that finds everything archived (a killed
  // run may have got that far) has nothing to do and succeeds too.
  for (const char* run : {"last run", "run over the finished archive"}) {
    SCOPED_TRACE(run);
    base::proc::OutputBuffer out(1 << 20);
    base::proc::Command cmd{.path = kFollower, .args = args};
    cmd.on_stdout = out.Writer();
    cmd.on_stderr = out.Writer();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Minutes(5));
    ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit last, base::proc::Run(ctx, std::move(cmd)));
    cancel();
    ASSERT_FALSE(last.timed_out) << "still running after 5 minutes: " << out.text();
    ASSERT_EQ(last.exit_code, 0) << out.text();
  }

  std::vector<std::string> sealed;
  for (const auto& e : std::filesystem::directory_iterator(spool)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(ParseSealedName(name)) << "left in the spool: " << name;
    if (ParseSealedName(name)) sealed.push_back(name);
  }
  std::sort(sealed.begin(), sealed.end());
  EXPECT_GT(sealed.size(), 20u);
  auto codec = eventlog::NewCodec("json").value();
  testutil::TempDir scratch;
  uint64_t want = 1;
  for (const std::string& name : sealed) {
    SCOPED_TRACE(name);
    const auto [first, last_seq] = *ParseSealedName(name);
    ASSERT_EQ(first, want);
    for (const std::string& line : testing::Lines(testing::Unzstd(spool + "/" + name, scratch))) {
      ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Envelope env, codec->Decode(line));
      ASSERT_EQ(env.seq, want);
      ++want;
    }
    ASSERT_EQ(last_seq, want - 1);
  }
  EXPECT_EQ(want, kEvents + 1);
}

}  // namespace
}  // namespace orvel::archive
