/*
 * Runs small prebuilt modules through WASMRunner and checks the whole path from module bytes to
 * check result. The fixture supplies a fake clock, an object id and a helper that compiles a
 * module into a runner. The first tests cover the plugin protocol, output limits, time-outs and
 * cancellation. The later ones cover what runners and runs share: one compiled module between
 * several runners, closing, parallel runs and memory over many runs.
 */
#include "exec/wasm_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "clock/fake.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/paths.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace state = orvel::state;

using ::testing::StartsWith;

// A missing file records a test failure and gives an empty vector; the test goes on and then fails
// again when it tries to compile that.
std::vector<uint8_t> ReadModule(std::string_view name) {
  std::ifstream in(absl::StrCat(orvel::testutil::BinaryPath(ORVEL_WASM_TESTDATA_REL), "/",
                                base::ToAbsl(name), ".wasm"),
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing test module " << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class WASMRunnerTest : public ::testing::Test {
 protected:
  // Returns null when the module is refused, so callers assert on the pointer before they use it.
  // The 30-second default only keeps a hung module from blocking the suite; tests of the time-out
  // pass their own.
  std::unique_ptr<exec::WASMRunner> Runner(std::string_view module,
                                           std::vector<std::string> args = {},
                                           absl::Duration timeout = absl::Seconds(30)) {
    auto runner = exec::NewWASMRunner(clk_, ReadModule(module), std::move(args), timeout);
    EXPECT_TRUE(runner.ok()) << runner.error().Text();
    return runner.ok() ? std::move(*runner) : nullptr;
  }

  const base::Time start_ = base::Time::FromUnixSeconds(1772366400);
  // Nothing here advances this clock, so results carry start_ as their time and a duration of
  // zero.
  const std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(start_);
  const state::ObjectID id_ = state::NewServiceID("web1", "plugin");
};

TEST_F(WASMRunnerTest, ExitCodeAndOutputGiveTheResult) {
  struct Row {
    std::string_view module;
    std::vector<std::string> args;
    state::Status status;
    std::string output;
    std::string perfdata;
  };
  // Exit codes 7 and 256 must both give UNKNOWN; 256 would pass as OK if only its low byte were
  // kept. The echo row shows the argument list as the module sees it, with "plugin" in front and
  // "host one" still a single argument. The control-character row gives its length, 16, because
  // the text contains a NUL that would otherwise end the string early.
  const Row rows[] = {
      {"wasi_ok", {}, state::Status::kOk, "OK - fine", "t=1"},
      {"wasi_return", {}, state::Status::kOk, "OK - fine", "t=1"},
      {"wasi_plugin_c", {"exit", "0", "OK - fine | t=1"}, state::Status::kOk, "OK - fine", "t=1"},
      {"wasi_plugin_c",
       {"exit", "1", "WARNING - slow | a=1;2;3"},
       state::Status::kWarning,
       "WARNING - slow",
       "a=1;2;3"},
      {"wasi_plugin_c",
       {"exit", "2", "CRITICAL - down"},
       state::Status::kCritical,
       "CRITICAL - down",
       ""},
      {"wasi_plugin_c",
       {"exit", "3", "UNKNOWN - what"},
       state::Status::kUnknown,
       "UNKNOWN - what",
       ""},
      {"wasi_plugin_c", {"exit", "0"}, state::Status::kOk, "PLUGIN OK - no output on stdout", ""},
      {"wasi_plugin_c",
       {"exit", "2"},
       state::Status::kCritical,
       "PLUGIN CRITICAL - no output on stdout",
       ""},
      {"wasi_plugin_c",
       {"exit", "7"},
       state::Status::kUnknown,
       "PLUGIN UNKNOWN - no output on stdout",
       ""},
      {"wasi_plugin_c",
       {"exit", "256"},
       state::Status::kUnknown,
       "PLUGIN UNKNOWN - no output on stdout",
       ""},
      {"wasi_plugin_c",
       {"echo", "-H", "host one"},
       state::Status::kOk,
       "plugin\necho\n-H\nhost one",
       ""},
      // Control characters reach the output as the module wrote them.
      {"wasi_control", {}, state::Status::kOk, std::string("\x1b[31mOK\x07 - red\0!", 16), ""},
      {"wasi_unreachable",
       {},
       state::Status::kUnknown,
       "PLUGIN UNKNOWN - wasm: trap: unreachable",
       ""},
      {"wasi_plugin_c",
       {"trap"},
       state::Status::kUnknown,
       "PLUGIN UNKNOWN - wasm: trap: unreachable",
       ""},
      {"wasi_unknown_import",
       {},
       state::Status::kUnknown,
       "PLUGIN UNKNOWN - wasm: instantiate: import \"wasi_snapshot_preview1\".\"no_such_call\": "
       "not defined",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(absl::StrCat(base::ToAbsl(row.module), " ", absl::StrJoin(row.args, " ")));
    auto runner = Runner(row.module, row.args);
    ASSERT_NE(runner, nullptr);
    const state::CheckResult r = runner->Run(base::Context::Background(), id_);
    // Comparing the whole struct also checks the id, the time, the zero duration and that
    // timed_out stays false.
    EXPECT_EQ(r, (state::CheckResult{id_, row.status, row.output, row.perfdata, start_,
                                     absl::ZeroDuration(), false}));
    EXPECT_TRUE(runner->Close().ok());
  }
}

TEST_F(WASMRunnerTest, OutputIsLimitedAsForLegacyPlugins) {
  // A first line and 200 more lines of 100 letters, one write each: 82 lines stay.
  auto lines = Runner("wasi_plugin_c", {"lines", "201", "101"});
  ASSERT_NE(lines, nullptr);
  state::CheckResult r = lines->Run(base::Context::Background(), id_);
  EXPECT_EQ(r.status, state::Status::kOk);
  const std::vector<std::string> kept = absl::StrSplit(r.output, '\n');
  ASSERT_EQ(kept.size(), 82u);
  EXPECT_EQ(kept.front(), std::string(100, 'a'));
  // The letters cycle through the alphabet: the last kept line has index 81, and 81 % 26 is 3, so
  // it is made of 'd'. Its full 100 letters show that the cut falls between lines.
  EXPECT_EQ(kept.back(), std::string(100, 'a' + 81 % 26));

  // One long line meets a different limit: of 40000 letters 32768 stay. The status is still OK, so
  // cutting the output does not change how the exit code is read.
  auto flood = Runner("wasi_plugin_c", {"flood", "40000"});
  ASSERT_NE(flood, nullptr);
  r = flood->Run(base::Context::Background(), id_);
  EXPECT_EQ(r.status, state::Status::kOk);
  EXPECT_EQ(r.output, std::string(32768, 'x'));
}

TEST_F(WASMRunnerTest, TimeOutStopsTheModule) {
  // The empty list selects wasi_loop, which takes no arguments; the other two run wasi_plugin_c
  // with one argument each. All three must be stopped from outside, as none of them finishes
  // within the 100 ms. The fake clock stands still meanwhile, so the deadline has to run on real
  // time.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"spin"}, {"sleep"}}) {
    const std::string_view module = args.empty() ? "wasi_loop" : "wasi_plugin_c";
    SCOPED_TRACE(absl::StrCat(base::ToAbsl(module), " ", absl::StrJoin(args, " ")));
    auto runner = Runner(module, args, absl::Milliseconds(100));
    ASSERT_NE(runner, nullptr);
    const state::CheckResult r = runner->Run(base::Context::Background(), id_);
    EXPECT_EQ(r.status, state::Status::kUnknown);
    EXPECT_EQ(r.output, "PLUGIN UNKNOWN - timed out after 100ms");
    EXPECT_EQ(r.perfdata, "");
    EXPECT_TRUE(r.timed_out);
  }
}

TEST_F(WASMRunnerTest, CancellationStopsTheModuleWithoutATimeOut) {
  auto runner = Runner("wasi_loop");
  ASSERT_NE(runner, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread cancels the caller's context after about 50 ms, long before the default 30-second
  // time-out, so the end can only come from the cancellation. It holds ctx by reference and is
  // therefore joined before the test returns.
  std::thread canceller([&ctx = ctx, cancel = cancel] {
    ctx.WaitFor(absl::Milliseconds(50));
    cancel();
  });
  const state::CheckResult r = runner->Run(ctx, id_);
  canceller.join();
  EXPECT_EQ(r.status, state::Status::kUnknown);
  EXPECT_EQ(r.output, "PLUGIN UNKNOWN - cancelled: context canceled");
  EXPECT_FALSE(r.timed_out);
}

TEST_F(WASMRunnerTest, ModulesThatAreNotCommandsAreRefused) {
  // These bytes already fail in the compiler, whose own message follows the prefix. The "lib"
  // module below compiles and is turned away only by the later check for _start, so each case
  // reaches a different error.
  const std::vector<uint8_t> garbage = {0x00, 0x61, 0x73, 0x6d, 0x02, 0x00, 0x00, 0x00};
  auto bad = exec::NewWASMRunner(clk_, garbage, {}, absl::Seconds(1));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), StartsWith("compile wasm module: "));

  auto library = exec::NewWASMRunner(clk_, ReadModule("lib"), {}, absl::Seconds(1));
  ASSERT_FALSE(library.ok());
  EXPECT_EQ(library.error().Text(),
            "wasm module does not export _start: not a WASI command module");
}

TEST_F(WASMRunnerTest, RunnersShareOneCompiledModule) {
  auto compiled = exec::CompileWASMModule(ReadModule("wasi_plugin_c"));
  ASSERT_TRUE(compiled.ok()) << compiled.error().Text();
  std::shared_ptr<const exec::WASMModule> module = *std::move(compiled);
  // Three runners over one module differ in arguments and time-out, so a mix-up between them would
  // show in the output or in timed_out.
  auto warn = exec::NewWASMRunner(clk_, module, {"exit", "1", "WARNING - a"}, absl::Seconds(30));
  auto slow = exec::NewWASMRunner(clk_, module, {"sleep"}, absl::Milliseconds(100));
  auto echo = exec::NewWASMRunner(clk_, module, {"echo", "b"}, absl::Seconds(30));
  // The runners keep the module alive without the caller's handle.
  module.reset();

  EXPECT_EQ(warn->Run(base::Context::Background(), id_).output, "WARNING - a");
  // This run is cut off by its time-out; the echo run further down shows that the shared module
  // still works after that.
  const state::CheckResult timed_out = slow->Run(base::Context::Background(), id_);
  EXPECT_EQ(timed_out.output, "PLUGIN UNKNOWN - timed out after 100ms");
  EXPECT_TRUE(timed_out.timed_out);
  // Closing one runner leaves the others' hold on the module alone.
  EXPECT_TRUE(warn->Close().ok());
  EXPECT_EQ(echo->Run(base::Context::Background(), id_).output, "plugin\necho\nb");
  // The closed runner answers for itself alone, although echo has just run the same module.
  EXPECT_EQ(warn->Run(base::Context::Background(), id_).output,
            "PLUGIN UNKNOWN - wasm runner closed");
}

TEST_F(WASMRunnerTest, CloseActsOnceAndEndsRuns) {
  auto runner = Runner("wasi_ok");
  ASSERT_NE(runner, nullptr);
  EXPECT_TRUE(runner->Close().ok());
  // The second call skips the release and returns the stored status of the first.
  EXPECT_TRUE(runner->Close().ok());
  const state::CheckResult r = runner->Run(base::Context::Background(), id_);
  EXPECT_EQ(r.status, state::Status::kUnknown);
  EXPECT_EQ(r.output, "PLUGIN UNKNOWN - wasm runner closed");
}

TEST_F(WASMRunnerTest, OverlappingRunsOfOneRunnerStayApart) {
  auto runner = Runner("wasi_plugin_c", {"echo"});
  ASSERT_NE(runner, nullptr);
  orvel::base::Mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  // Six threads make ten runs each on one runner, 60 in all. Each thread uses its own object id,
  // so a result that reached the wrong caller would show, and output mixed between instances would
  // no longer equal the two expected lines.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const state::ObjectID id = state::NewServiceID(absl::StrCat("host", t), "echo");
      for (int i = 0; i < 10; ++i) {
        const state::CheckResult r = runner->Run(base::Context::Background(), id);
        if (r.object_id != id || r.status != state::Status::kOk || r.output != "plugin\necho") {
          // The threads only collect failures, under mu; the assertion is left to the main thread.
          orvel::base::MutexLock lock(mu);
          failures.push_back(r.output);
        }
      }
    });
  }
  // Once all threads are joined, failures can be read without the lock.
  for (std::thread& th : threads) th.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_TRUE(runner->Close().ok());
}

// Resident set size in bytes, from /proc/self/statm.
size_t ResidentBytes() {
  // The first two numbers in statm are the total and the resident size, both in pages: 500
  // resident pages of 4096 bytes give 2048000. Both start at 0, so an unreadable file yields 0.
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(WASMRunnerTest, ManyRunsLeaveResidentMemoryFlat) {
  auto runner = Runner("wasi_ok");
  ASSERT_NE(runner, nullptr);
  auto run = [&] {
    return runner->Run(base::Context::Background(), id_).status == state::Status::kOk;
  };
  // Warm-up: whatever is allocated once, on the first runs, is already part of the size measured
  // next.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(run());
  const size_t before = ResidentBytes();
  int failed = 0;
  // Failures are counted and checked after the second measurement, so that a failed run does not
  // end the loop early.
  for (int i = 0; i < 10000; ++i) failed += run() ? 0 : 1;
  // Taken while the runner is still open, so both sizes include the compiled module. The growth
  // allowed is 64 MiB, the memory of 1024 instances at 64 KiB each, whereas 10000 kept instances
  // would need 625 MiB.
  const size_t after = ResidentBytes();
  EXPECT_EQ(failed, 0);
  // An instance kept past its run holds its memory (64 KiB for this module)
  // and stack pages resident, so 10 000 of them would be far above this
  // bound; the slack covers the allocator's own caches.
  EXPECT_LT(after, before + (size_t{64} << 20)) << "before " << before << " after " << after;
  EXPECT_TRUE(runner->Close().ok());
}

}  // namespace
