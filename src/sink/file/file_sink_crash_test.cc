// A follower writing into a file sink with a cursor is killed with SIGKILL
// mid-run and started again: every event reaches the file, and only the
// batch in flight at the kill may be there twice.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "base/proc.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "eventlog/store_transport.h"
#include "sink/test_helpers.h"
#include "state/object_id.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace proc = orvel::base::proc;
namespace testutil = orvel::testutil;

constexpr uint64_t kEvents = 20000;
constexpr uint64_t kBatch = 100;
const std::string kFollower = orvel::testutil::BinaryPath("bin/sink_file_crash_follower");

// The "seq" of every line of the file, in file order.
std::vector<uint64_t> Seqs(const std::string& text) {
  std::vector<uint64_t> out;
  for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
    const size_t at = line.find("\"seq\":");
    EXPECT_NE(at, absl::string_view::npos) << line;
    if (at == absl::string_view::npos) continue;
    out.push_back(std::strtoull(line.data() + at + 6, nullptr, 10));
  }
  return out;
}

TEST(FileSinkCrash, KilledFollowerLosesNothingAndRepeatsAtMostOneBatch) {
  testutil::TempDir tmp;
  const std::string log_dir = tmp.Join("log"), out = tmp.Join("out.jsonl"),
                    cursor = tmp.Join("cursor");
  {
    std::shared_ptr<const eventlog::EventCodec> codec = *eventlog::NewCodec("json");
    ORVEL_ASSERT_OK_AND_ASSIGN(auto t, eventlog::NewDiskTransport(log_dir, codec, {}));
    std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(t));
    for (uint64_t i = 0; i < kEvents; i += 1000) {
      std::vector<eventlog::Payload> batch;
      for (int j = 0; j < 1000; ++j) {
        batch.push_back(
            orvel::sink::testing::Check(orvel::state::NewServiceID("web1", "http"), "t=1s"));
      }
      ORVEL_ASSERT_OK(log->Append(base::Context(), {}, std::move(batch)));
    }
    ORVEL_ASSERT_OK(log->Close());
  }
  const std::vector<std::string> args = {log_dir, out, cursor, absl::StrCat(kEvents)};

  // Killed once a part of the events is in the file.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto first, proc::Process::Start({.path = kFollower, .args = args}));
  const absl::Time deadline = absl::Now() + absl::Seconds(60);
  for (;;) {
    base::Result<std::string> text = base::ReadFile(out);
    if (text.ok() && text->size() > 300 * 1024) break;
    ASSERT_LT(absl::Now(), deadline) << "the follower wrote too little";
    absl::SleepFor(absl::Milliseconds(1));
  }
  ASSERT_EQ(kill(first->pid(), SIGKILL), 0);
  ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit killed, first->Wait(base::Context()));
  ASSERT_EQ(killed.signal, SIGKILL);

  auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(120));
  ORVEL_ASSERT_OK_AND_ASSIGN(proc::Exit second, proc::Run(ctx, {.path = kFollower, .args = args}));
  ASSERT_EQ(second.exit_code, 0);

  ORVEL_ASSERT_OK_AND_ASSIGN(std::string text, base::ReadFile(out));
  std::map<uint64_t, int> count;
  for (uint64_t seq : Seqs(text)) ++count[seq];
  std::vector<uint64_t> twice;
  for (uint64_t seq = 1; seq <= kEvents; ++seq) {
    ASSERT_GE(count[seq], 1) << "seq " << seq << " is missing";
    ASSERT_LE(count[seq], 2) << "seq " << seq;
    if (count[seq] == 2) twice.push_back(seq);
  }
  EXPECT_EQ(count.size(), kEvents);
  // The repeated seqs, if any, are one run no longer than a batch.
  ASSERT_LE(twice.size(), kBatch);
  for (size_t i = 1; i < twice.size(); ++i) EXPECT_EQ(twice[i], twice[i - 1] + 1);
}

}  // namespace
