/*
 * Runs the writer program as a child process, kills it with SIGKILL while it is still appending
 * and checks what the store it leaves behind holds. The child's standard output passes through the
 * Watcher, which turns each complete line into a Reported record and sends the signal once it has
 * enough of them. The test then opens the same directory itself, reads the whole log into memory
 * and compares it first with those records and then with the batch sequence the writer follows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/proc.h"
#include "base/strings.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "eventlog/store_transport.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace testutil = orvel::testutil;

// What the writer printed for one committed batch.
struct Reported {
  uint64_t batch = 0;
  uint64_t size = 0;
  uint64_t last = 0;  // the number of its last event
};

// Collects the writer's complete lines and kills it after enough of them.
class Watcher {
 public:
  explicit Watcher(size_t kill_after) : kill_after_(kill_after) {}

  void set_pid(pid_t pid) { pid_ = pid; }

  // Output arrives in pieces that need not end at a newline, so the tail stays in partial_ until a
  // later chunk completes it. A chunk holding the line "flushed 1 2 2" and then "flu" yields one
  // record and leaves "flu"; a line that the kill cuts off is never parsed.
  void Feed(std::string_view chunk) {
    partial_.append(chunk);
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      Parse(std::string_view(partial_).substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    if (!killed_ && reported_.size() >= kill_after_) {
      killed_ = true;
      ::kill(pid_, SIGKILL);
    }
  }

  const std::vector<Reported>& reported() const { return reported_; }

 private:
  void Parse(std::string_view line) {
    std::vector<absl::string_view> f = absl::StrSplit(base::ToAbsl(line), ' ');
    Reported r;
    // A fatal assertion returns from Parse alone: a malformed line fails the test and adds no
    // record, while Feed goes on with the next line.
    ASSERT_EQ(f.size(), 4u) << line;
    ASSERT_EQ(f[0], "flushed") << line;
    ASSERT_TRUE(absl::SimpleAtoi(f[1], &r.batch) && absl::SimpleAtoi(f[2], &r.size) &&
                absl::SimpleAtoi(f[3], &r.last))
        << line;
    reported_.push_back(r);
  }

  const size_t kill_after_;
  pid_t pid_ = 0;
  bool killed_ = false;
  std::string partial_;
  std::vector<Reported> reported_;
};

// The writer's batch and position in it, from an event's output.
std::pair<uint64_t, uint64_t> BatchOf(const eventlog::Event& e) {
  const auto* c = std::get_if<eventlog::CheckExecuted>(e.payload.get());
  // Batches count from 1, so {0, 0} equals no expected pair and a foreign event fails the
  // comparison.
  if (c == nullptr) return {0, 0};
  uint64_t batch = 0;
  uint64_t i = 0;
  std::vector<absl::string_view> f = absl::StrSplit(c->result.output, ' ');
  if (f.size() != 4 || !absl::SimpleAtoi(f[1], &batch) || !absl::SimpleAtoi(f[3], &i))
    return {0, 0};
  return {batch, i};
}

TEST(DiskTransportCrash, AKilledWriterLosesNoReportedBatchAndLeavesNoGap) {
  testutil::TempDir tmp;
  const std::string dir = tmp.Join("events");
  Watcher watcher(150);
  // The batch count is far above the 150 the watcher waits for, so the writer should still be
  // appending when the signal comes.
  base::proc::Command cmd{.path = orvel::testutil::BinaryPath("bin/eventlog_store_crash_writer"),
                          .args = {dir, "1000000"}};
  cmd.on_stdout = [&](std::string_view chunk) { watcher.Feed(chunk); };
  std::string errors;
  cmd.on_stderr = [&](std::string_view chunk) { errors.append(chunk); };
  ORVEL_ASSERT_OK_AND_ASSIGN(auto child, base::proc::Process::Start(std::move(cmd)));
  watcher.set_pid(child->pid());
  const base::Context background;
  auto [ctx, cancel] = base::WithTimeout(background, absl::Minutes(2));
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, child->Wait(ctx));
  cancel();
  ASSERT_EQ(exit.signal, SIGKILL) << "exit " << exit.exit_code << ": " << errors;
  ASSERT_GE(watcher.reported().size(), 150u);

  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto t, eventlog::NewDiskTransport(dir, eventlog::NewCodec("json").value(), {}));
  const uint64_t last = t->LastSeq(background).value();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto s, t->Reader(background, {}));
  std::vector<eventlog::Event> events;
  while (s->Next(background)) events.push_back(s->Data());
  ORVEL_ASSERT_OK(s->Err());
  ORVEL_ASSERT_OK(s->Close());

  // Numbers run from 1 to the last without a gap ...
  ASSERT_EQ(events.size(), last);
  for (uint64_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].seq, i + 1);
  // ... every reported batch is there, where it was reported ...
  for (const Reported& r : watcher.reported()) {
    SCOPED_TRACE(r.batch);
    ASSERT_LE(r.last, last);
    for (uint64_t i = 0; i < r.size; ++i) {
      // Event n sits at index n - 1, as the gap check above has settled, so a batch ending at
      // r.last starts at index r.last - r.size. Batch 2 has 3 events and ends at 5, which gives
      // indexes 2 to 4.
      EXPECT_EQ(BatchOf(events[r.last - r.size + i]), std::make_pair(r.batch, i));
    }
  }
  // ... and the log is whole batches 1, 2, 3 ... in order: a batch that
  // committed without being reported is there whole, a torn one not at all.
  uint64_t at = 0;
  for (uint64_t b = 1; at < events.size(); ++b) {
    SCOPED_TRACE(b);
    // The size formula has to stay the same as the writer's: batch 6 holds 7 events and batch 7
    // holds one.
    for (uint64_t i = 0; i < 1 + b % 7; ++i, ++at) {
      ASSERT_LT(at, events.size()) << "batch cut short";
      ASSERT_EQ(BatchOf(events[at]), std::make_pair(b, i));
    }
  }
  ORVEL_EXPECT_OK(t->Close());
}

}  // namespace
