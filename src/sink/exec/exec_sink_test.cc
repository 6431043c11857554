/*
 * Drives the exec sink with real child processes, mainly sh scripts, and checks what reaches the
 * child, what is logged, where the cursor stands and the exact error texts. The fixture gives each
 * test its own folder for the output and cursor files, a log kept in memory and a fake clock that
 * moves only when a test advances it. A script copies its input at its own pace, so output is
 * compared once the child has ended or has had time to copy it.
 */
#include "sink/exec/exec_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "base/file.h"
#include "base/log.h"
#include "clock/fake.h"
#include "sink/cursor.h"
#include "sink/internal/jsonl/jsonl.h"
#include "sink/test_helpers.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace sink = orvel::sink;
namespace testutil = orvel::testutil;
using ::testing::HasSubstr;
using ::testing::Not;

sink::Row MakeRow(uint64_t seq, size_t label_size = 1) {
  return sink::Row{.seq = seq,
                   .object_id = "web1/http",
                   .at = base::Time::FromUnixSeconds(1772366400),
                   .origin = "active",
                   .label = std::string(label_size, 'l'),
                   .value = 1,
                   .unit = "1",
                   .kind = "gauge"};
}

// Expected text comes from the JSON lines encoder itself, so the tests check which rows arrive and
// in what order, not the JSON format.
std::string Lines(std::vector<sink::Row> rows) { return sink::jsonl::EncodeRows(rows); }

class ExecSinkTest : public ::testing::Test {
 protected:
  std::unique_ptr<sink::exec::Sink> NewSink(std::vector<std::string> command) {
    return std::make_unique<sink::exec::Sink>(sink::exec::Options{
        .command = std::move(command),
        .output = {.cursor = std::make_unique<sink::CursorFile>(tmp_.Join("cursor")),
                   .logger = base::log::NewLogger(log_, {.level = base::log::Level::kDebug})},
        .clock = clk_});
  }
  // A shell script as the command; $0 is the output file.
  std::unique_ptr<sink::exec::Sink> NewShellSink(std::string script) {
    // sh -c takes the argument after the script as $0, so the path reaches the script without
    // being quoted into it.
    return NewSink({"sh", "-c", std::move(script), out_});
  }
  std::string Out() { return base::ReadFile(out_).value_or(""); }
  // A new CursorFile reads what is on disk, not what the sink remembers. 99999 marks a failed
  // load, which 0 could not, since 0 is also the value before the first store.
  uint64_t Cursor() { return sink::CursorFile(tmp_.Join("cursor")).Load().value_or(99999); }

  // Must stay above out_, whose initializer calls it.
  testutil::TempDir tmp_;
  std::string out_ = tmp_.Join("out");
  std::shared_ptr<base::log::MemorySink> log_ = std::make_shared<base::log::MemorySink>();
  std::shared_ptr<clock::Fake> clk_ =
      std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(1772366400));
};

TEST_F(ExecSinkTest, FeedsOneChildAllBatchesAndLogsItsOutput) {
  // Set before the first write starts the child, so a child given the whole environment would
  // print it.
  setenv("ORVEL_EXEC_TEST_SECRET", "hunter2", 1);
  // cat returns only at end of input, so both echo lines appear after Close has ended the input.
  auto s = NewShellSink(
      R"(cat > "$0"; echo "secret=${ORVEL_EXEC_TEST_SECRET:-none}"; echo "to stderr" >&2)");
  ORVEL_ASSERT_OK(s->Write(base::Context(), std::vector{MakeRow(3), MakeRow(2)}));
  ORVEL_ASSERT_OK(s->Write(base::Context(), std::vector{MakeRow(4)}));
  // Read before Close: the write itself stores the cursor.
  EXPECT_EQ(Cursor(), 4u);
  ORVEL_ASSERT_OK(s->Close());
  unsetenv("ORVEL_EXEC_TEST_SECRET");
  EXPECT_EQ(Out(), Lines({MakeRow(3), MakeRow(2), MakeRow(4)}));
  const std::string log = log_->Text();
  EXPECT_THAT(log, HasSubstr("sink: exec: child output"));
  EXPECT_THAT(log, HasSubstr("secret=none"));
  EXPECT_THAT(log, Not(HasSubstr("hunter2")));
  // Standard error at warn level, standard output at info.
  for (const std::string& line : log_->Lines()) {
    if (absl::StrContains(line, "to stderr")) {
      EXPECT_THAT(line, HasSubstr("WARN"));
    }
    if (absl::StrContains(line, "secret=")) {
      EXPECT_THAT(line, HasSubstr("INFO"));
    }
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t last, s->LastSeq(base::Context()));
  EXPECT_EQ(last, 4u);
}

TEST_F(ExecSinkTest, AWriteAfterTheChildExitedFailsAndTheNextStartsAnew) {
  // The child takes one line and exits. It writes its pid last, so a pid in the file means the
  // line is there too; >> lets the second child add to the first one's line.
  auto s = NewShellSink(R"(read l; printf '%s\n' "$l" >> "$0"; echo $$ > "$0.pid")");
  ORVEL_ASSERT_OK(s->Write(base::Context(), std::vector{MakeRow(1)}));
  // Until the child has exited and been reaped.
  pid_t pid = 0;
  ASSERT_TRUE(testutil::Eventually([&] {
    std::string text = base::ReadFile(out_ + ".pid").value_or("");
    // Signal 0 sends nothing and only asks whether the pid exists. An exited child still exists
    // until it is reaped, so failure here means both have happened.
    return absl::SimpleAtoi(absl::StripAsciiWhitespace(text), &pid) && kill(pid, 0) != 0;
  }));
  base::Status st = s->Write(base::Context(), std::vector{MakeRow(2)});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "sink: exec: write: proc: write stdin: broken pipe");
  EXPECT_EQ(Cursor(), 1u);
  ORVEL_ASSERT_OK(s->Write(base::Context(), std::vector{MakeRow(3)}));
  EXPECT_EQ(Cursor(), 3u);
  ORVEL_ASSERT_OK(s->Close());
  // Row 2 is absent: the sink does not send a failed batch again by itself.
  EXPECT_EQ(Out(), Lines({MakeRow(1), MakeRow(3)}));
}

TEST_F(ExecSinkTest, AChildIgnoringEndOfInputIsKilledAfterFiveSeconds) {
  // exec puts sleep in the shell's place under the same pid, so the kill ends sleep itself and
  // leaves no process behind.
  auto s = NewShellSink(R"(cat > "$0"; exec sleep 60)");
  ORVEL_ASSERT_OK(s->Write(base::Context(), std::vector{MakeRow(1)}));
  base::Status closed;
  // Close blocks until the clock is advanced, so it needs its own thread; closed is read only
  // after the join.
  std::thread closer([&] { closed = s->Close(); });
  // The timer must exist before the clock moves, or the first 4 s would not count towards its 5 s.
  ORVEL_ASSERT_OK(clk_->WaitForTimers(base::Context(), 1));
  clk_->Advance(absl::Seconds(4));
  absl::SleepFor(absl::Milliseconds(100));
  EXPECT_EQ(Out(), Lines({MakeRow(1)}));  // still running: the close waits
  clk_->Advance(absl::Seconds(1));
  closer.join();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Text(), "sink: exec: wait: signal: killed");
  // No timer is advanced for this call: it repeats the stored result without waiting again.
  base::Status again = s->Close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), closed.error().Text());
}

TEST_F(ExecSinkTest, AChildThatStopsReadingIsLeftOnCancellation) {
  auto s = NewSink({"sleep", "60"});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Milliseconds(200));
  // sleep never reads its input, and a label of 4 << 20 = 4194304 bytes is far more than a pipe
  // holds by default, so the write blocks until the 200 ms are over.
  base::Status st = s->Write(ctx, std::vector{MakeRow(5, 4 << 20)});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "sink: exec: write: context deadline exceeded");
  EXPECT_EQ(Cursor(), 0u);
  // The child was killed; the sink closes at once.
  ORVEL_EXPECT_OK(s->Close());
}

TEST_F(ExecSinkTest, StartFailuresAndExitStatus) {
  auto missing = NewSink({"no-such-program-for-the-exec-sink"});
  base::Status st = missing->Write(base::Context(), std::vector{MakeRow(1)});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "sink: exec: start: proc: look up \"no-such-program-for-the-exec-sink\": executable "
            "file not found");
  ORVEL_EXPECT_OK(missing->Close());

  auto failing = NewShellSink("cat > /dev/null; exit 3");
  // cat takes all the input first, so the write succeeds and status 3 shows only at Close.
  ORVEL_ASSERT_OK(failing->Write(base::Context(), std::vector{MakeRow(1)}));
  EXPECT_EQ(failing->Close().error().Text(), "sink: exec: wait: exit status 3");

  auto no_codec = NewShellSink("cat");
  // Even an empty batch fails without a codec.
  st = no_codec->WriteEvents(base::Context(), {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "sink: exec: events write with no codec configured");
}

}  // namespace
