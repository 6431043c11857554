// Command modules under the preview 1 host functions: exit codes, output,
// arguments, the stubbed surfaces, traps, interruption, and wasm-run
// against node's reference implementation.

#include "platform/wasm/wasi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/proc.h"
#include "base/strings.h"
#include "platform/wasm/test_util.h"
#include "platform/wasm/wasi_format.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace orvel::wasm {
namespace {

// What one run left behind: its exit code or error, and the bytes each sink received.
struct Captured {
  base::Result<uint32_t> code = uint32_t{0};
  std::string out;
  std::string err;
};

// Path of a compiled test module on disk, for the tests that hand it to another process. The tests
// inside this process use CompileModule instead.
std::string ModulePath(std::string_view name) {
  return absl::StrCat(orvel::testutil::BinaryPath(ORVEL_WASM_TESTDATA_REL), "/", base::ToAbsl(name),
                      ".wasm");
}

// Runs a test module with "plugin" as its program name and captures both streams. opts is taken by
// value, so a test can set clocks, limits or a context; its args and sinks are replaced here.
Captured RunModule(std::string_view name, std::vector<std::string> args, CommandOptions opts = {}) {
  Captured c;
  auto module = testing::CompileModule(name);
  if (module == nullptr) {
    // A module that cannot be compiled shows up as an error result, so the caller's check of code
    // fails instead of a null module reaching RunCommand.
    c.code = base::Error("no module");
    return c;
  }
  args.insert(args.begin(), "plugin");
  opts.args = std::move(args);
  // The sinks append to c by reference. That holds because RunCommand calls them only while it
  // runs, and c lives until after it has returned.
  opts.stdout_sink = [&c](std::string_view b) { c.out.append(b); };
  opts.stderr_sink = [&c](std::string_view b) { c.err.append(b); };
  c.code = RunCommand(module, opts);
  return c;
}

TEST(WasiCommand, ExitCodesOutputAndArguments) {
  // One run and what it must give. args leaves out the program name, which RunModule adds.
  struct Row {
    std::string_view module;
    std::vector<std::string> args;
    uint32_t code;
    std::string out;
  };
  // The row with 300 shows that exit codes are not cut to 8 bits, and the echo row that an
  // argument with a space stays whole and an empty one still arrives, as an empty line.
  const Row rows[] = {
      {"wasi_ok", {}, 0, "OK - fine | t=1\n"},
      {"wasi_return", {}, 0, "OK - fine | t=1\n"},
      {"wasi_start_exit", {}, 5, ""},
      {"wasi_plugin_c", {"exit", "0", "OK - fine | t=1"}, 0, "OK - fine | t=1\n"},
      {"wasi_plugin_c", {"exit", "2"}, 2, ""},
      {"wasi_plugin_c", {"exit", "7"}, 7, ""},
      {"wasi_plugin_c", {"exit", "2", "CRITICAL - down"}, 2, "CRITICAL - down\n"},
      {"wasi_plugin_c", {"exit", "300"}, 300, ""},
      {"wasi_plugin_c", {"echo", "-w", "5 6", ""}, 0, "plugin\necho\n-w\n5 6\n\n"},
      {"wasi_plugin_c", {"lines", "3", "4"}, 0, "aaa\nbbb\nccc\n"},
      {"wasi_plugin_c", {"stdin"}, 0, "read 0 bytes, eof 1\n"},
      {"wasi_plugin_c", {"env"}, 0, "0 variables\n"},
      {"wasi_plugin_c", {"files"}, 0, "open -1\n"},
      {"wasi_plugin_c", {"clock"}, 0, "OK - clocks\n"},
      {"wasi_plugin_c",
       {"clockres"},
       0,
       "realtime 1000 monotonic 1, now in whole microseconds 1\n"},
      {"wasi_plugin_c", {"random"}, 0, "OK - random\n"},
      {"wasi_calls_c", {}, 0, "0 unexpected\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(absl::StrCat(base::ToAbsl(row.module), " ", absl::StrJoin(row.args, " ")));
    Captured c = RunModule(row.module, row.args);
    // A nonzero exit is still a successful result. Only a run that could not finish is an error,
    // so this has to hold before the code is read.
    ASSERT_TRUE(c.code.ok()) << c.code.error().Text();
    EXPECT_EQ(*c.code, row.code);
    EXPECT_EQ(c.out, row.out);
  }
}

TEST(WasiCommand, OutputBytesPassUnchangedAndStderrIsSeparate) {
  Captured c = RunModule("wasi_control", {});
  ASSERT_TRUE(c.code.ok()) << c.code.error().Text();
  // The length is given because the text contains a zero byte, at which a plain literal would end:
  // 5 bytes of escape sequence, "OK", the bell, 6 bytes of " - red", then the zero, "!" and the
  // newline make 17.
  EXPECT_EQ(c.out, std::string("\x1b[31mOK\x07 - red\0!\n", 17));
  EXPECT_EQ(c.err, "noise\n");

  // Without sinks the output is dropped and the module is told it was written.
  auto module = testing::CompileModule("wasi_plugin_c");
  ASSERT_NE(module, nullptr);
  // RunCommand is called directly here, as RunModule would install sinks.
  CommandOptions opts;
  opts.args = {"plugin", "lines", "3", "4"};
  auto code = RunCommand(module, opts);
  ASSERT_TRUE(code.ok()) << code.error().Text();
  EXPECT_EQ(*code, 0u);  // a short write would have made it exit 99
}

TEST(WasiCommand, InjectedClocksAndRandomSource) {
  CommandOptions opts;
  // One nanosecond after the epoch. The monotonic clock stays the host's, so the two sources are
  // shown to be set independently.
  opts.wall_clock_ns = [] { return int64_t{1}; };
  Captured c = RunModule("wasi_plugin_c", {"clock"}, opts);
  ASSERT_TRUE(c.code.ok());
  EXPECT_EQ(*c.code, 4u);  // the module saw a wall clock before 2020

  CommandOptions failing;
  // The failing source becomes kIo in RandomGet. The run itself goes on and ends with an exit
  // code, which is why code is still ok below.
  failing.random = [](std::span<uint8_t>) { return false; };
  c = RunModule("wasi_plugin_c", {"random"}, failing);
  ASSERT_TRUE(c.code.ok());
  EXPECT_EQ(*c.code, 3u);  // getentropy failed
}

// A monotonic clock at half the host's pace: a sleep measured on the host
// clock instead of the module's own would look half as long to the module.
int64_t HalfSpeedMonotonicNs() {
  // Set on the first call, so the clock starts near zero, and set before the second reading of the
  // time, which keeps the difference from starting out negative.
  static const absl::Time origin = absl::Now();
  return absl::ToInt64Nanoseconds(absl::Now() - origin) / 2;
}

TEST(WasiCommand, SleepLastsUntilTheModulesOwnClockHasMovedOn) {
  CommandOptions opts;
  // For a 2 ms timeout PollOneoff first waits 2 ms of host time, finds that this clock moved by
  // only 1 ms, waits 1 ms more, then 0.5 ms, and so on: about 4 ms in all.
  opts.monotonic_clock_ns = HalfSpeedMonotonicNs;
  Captured c = RunModule("wasi_plugin_c", {"clock"}, opts);
  ASSERT_TRUE(c.code.ok()) << c.code.error().Text();
  EXPECT_EQ(*c.code, 0u);  // 5: the 2 ms sleep looked shorter to the module
}

TEST(WasiCommand, PollReportsReadyStreamsAndBadSubscriptionsWithoutWaiting) {
  // A guard against a hang: if the poll did wait for its hour-long clock, the context would end
  // after 20 s and the run would come back as an error.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(20));
  CommandOptions opts;
  opts.ctx = ctx;
  Captured c = RunModule("wasi_poll", {}, opts);
  cancel();
  ASSERT_TRUE(c.code.ok()) << c.code.error().Text();
  // The module prints the event count in 4 bytes and then its whole array of four events: 4 + 4 *
  // 32 = 132 bytes, including the slot left unused.
  ASSERT_EQ(c.out.size(), 4 + 4 * wasi::kEventSize);
  // Copying the bytes out avoids reading an integer through a pointer that may not be aligned for
  // it.
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, c.out.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, c.out.data() + at, 2);
    return v;
  };
  ASSERT_EQ(u32(0), 3u);  // the hour-long clock is not due
  // The expected fields of one event. userdata is 64 bits wide in memory, but only its low half is
  // compared.
  struct Want {
    uint32_t userdata;
    uint16_t error;
    uint8_t type;
    uint16_t flags;
  };
  // Events come in the order of their subscriptions, since PollOneoff appends each one as it reads
  // it. The three cover a ready stream, an unknown clock and a stream that cannot be written.
  const Want want[] = {
      {2, wasi::kSuccess, wasi::kEventFdRead, wasi::kEventFdReadwriteHangup},
      {3, wasi::kInval, wasi::kEventClock, 0},
      {4, wasi::kBadf, wasi::kEventFdWrite, 0},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Events follow the count directly, so they start at bytes 4, 36 and 68.
    const size_t e = 4 + i * wasi::kEventSize;
    EXPECT_EQ(u32(e), want[i].userdata);
    EXPECT_EQ(u16(e + wasi::kEventErrorOffset), want[i].error);
    EXPECT_EQ(static_cast<uint8_t>(c.out[e + wasi::kEventTypeOffset]), want[i].type);
    EXPECT_EQ(u16(e + wasi::kEventFlagsOffset), want[i].flags);
  }
}

// Checks the exact text as well as the kind of error, so a change to a prefix added in RunCommand
// fails here.
TEST(WasiCommand, FailuresAreErrors) {
  struct Row {
    std::string_view module;
    std::vector<std::string> args;
    uint32_t max_pages;
    std::string text;
    // The error that must be found inside the returned one, or null where only the text is
    // compared.
    const base::Error* is;
  };
  // The rows fail at different points: before an instance is made, while it is made, and in
  // "_start". The last one runs a module that works elsewhere in these tests, with a limit of 0
  // pages for its minimum of 1.
  const Row rows[] = {
      {"wasi_unreachable", {}, 2048, "wasm: trap: unreachable", &kErrUnreachable},
      {"wasi_plugin_c", {"trap"}, 2048, "wasm: trap: unreachable", &kErrUnreachable},
      {"lib", {}, 2048, "wasm: module does not export _start", nullptr},
      {"wasi_unknown_import",
       {},
       2048,
       "wasm: instantiate: import \"wasi_snapshot_preview1\".\"no_such_call\": not defined",
       nullptr},
      {"wasi_ok",
       {},
       0,
       "wasm: instantiate: memory minimum of 1 pages exceeds the limit of 0 pages",
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.module);
    CommandOptions opts;
    opts.max_pages = row.max_pages;
    Captured c = RunModule(row.module, row.args, opts);
    ASSERT_FALSE(c.code.ok());
    EXPECT_EQ(c.code.error().Text(), row.text);
    // The text alone would not show that the original error survives the wrapping.
    if (row.is != nullptr) {
      EXPECT_TRUE(base::Is(c.code.error(), *row.is));
    }
  }
}

TEST(WasiCommand, EndOfContextStopsLoopsAndSleeps) {
  // The ways of being stopped differ: running code is ended through the flag given to the
  // instance, while a wait in PollOneoff ends in WaitFor. Both must give the same error. Empty
  // args select the module that takes none.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"spin"}, {"sleep"}}) {
    const std::string_view module = args.empty() ? "wasi_loop" : "wasi_plugin_c";
    SCOPED_TRACE(absl::StrCat(base::ToAbsl(module), " ", absl::StrJoin(args, " ")));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Milliseconds(50));
    CommandOptions opts;
    opts.ctx = ctx;
    const absl::Time start = absl::Now();
    Captured c = RunModule(module, args, opts);
    cancel();
    ASSERT_FALSE(c.code.ok());
    EXPECT_TRUE(base::Is(c.code.error(), kErrInterrupted)) << c.code.error().Text();
    EXPECT_EQ(c.code.error().Text(), "wasm: interrupted");
    // The bound is far above the 50 ms of the context, so a slow machine does not fail the test;
    // it only has to tell a stopped run from one that goes on.
    EXPECT_LT(absl::Now() - start, absl::Seconds(30));
  }

  // Here the context has ended before the run begins, so the module must not get to loop even
  // though no change of the flag happens during the run.
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  CommandOptions opts;
  opts.ctx = done;
  Captured c = RunModule("wasi_loop", {}, opts);
  ASSERT_FALSE(c.code.ok());
  EXPECT_TRUE(base::Is(c.code.error(), kErrInterrupted));
}

// All threads share one compiled module. Each run has its own options and output string, and
// current_run is separate for each thread, so any mixing shows as a wrong code or a foreign tag.
TEST(WasiCommand, ConcurrentRunsOfOneModuleKeepTheirOwnState) {
  auto module = testing::CompileModule("wasi_plugin_c");
  ASSERT_NE(module, nullptr);
  base::Mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Unique to a run: thread 3 in round 7 uses "3-7", and must exit with 3 and print "3-7"
        // and a newline.
        const std::string tag = absl::StrCat(t, "-", i);
        std::string out;
        CommandOptions opts;
        opts.args = {"plugin", "exit", std::to_string(t), tag};
        // Limits each instance to 128 MiB, of which up to six can exist at once.
        opts.max_pages = 2048;
        opts.stdout_sink = [&out](std::string_view b) { out.append(b); };
        auto code = RunCommand(module, opts);
        if (!code.ok() || *code != static_cast<uint32_t>(t) || out != tag + "\n") {
          // Failures are collected under the lock and checked on the main thread.
          base::MutexLock lock(mu);
          failures.push_back(tag + ": " + out);
        }
      }
    });
  }
  // Every thread must have ended before failures is read below without the lock.
  for (std::thread& th : threads) th.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
}

// --- wasm-run against node:wasi

struct Exit {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
};

// Runs path with args, standard input and error on the null device, and
// captures standard output.
base::Result<Exit> Spawn(std::string path, std::vector<std::string> args) {
  Exit exit;
  base::proc::Command cmd{.path = std::move(path), .args = std::move(args)};
  // exit is captured by reference and receives the output in chunks while Run is working, so it is
  // complete only once Run has returned.
  cmd.on_stdout = [&exit](std::string_view chunk) { exit.out.append(chunk); };
  ORVEL_ASSIGN_OR_RETURN(base::proc::Exit e,
                         base::proc::Run(base::Context::Background(), std::move(cmd)));
  exit.status = e.exit_code;
  return exit;
}

// Runs the same cases through node's WASI and through wasm-run and compares exit status and
// standard output. Standard error is not compared.
TEST(WasmRun, AgreesWithNodeWasi) {
  ORVEL_FIND_PROGRAM_OR_SKIP(node, "node");
  // The first entry of a case is the module's name, the others its arguments. A case's position
  // matters: it names the files that hold node's results.
  const std::vector<std::vector<std::string>> cases = {
      {"wasi_ok"},
      {"wasi_return"},
      {"wasi_control"},
      {"wasi_unreachable"},
      {"wasi_plugin_c", "exit", "0", "OK - fine | t=1"},
      {"wasi_plugin_c", "exit", "2"},
      {"wasi_plugin_c", "exit", "7", "UNKNOWN - seven"},
      {"wasi_plugin_c", "exit", "300"},
      {"wasi_plugin_c", "echo", "a", "b c", "", "\xc3\xbc"},
      {"wasi_plugin_c", "lines", "200", "100"},
      {"wasi_plugin_c", "flood", "40000"},
      {"wasi_plugin_c", "stdin"},
      {"wasi_plugin_c", "env"},
      {"wasi_plugin_c", "files"},
      // "clock" is not compared: node sleeps on a millisecond timer against a
      // cached loop time, so its 2 ms sleep can end early and the module
      // exits 5. wasm-run's clocks are checked against their own rows above.
      {"wasi_plugin_c", "random"},
      {"wasi_plugin_c", "trap"},
      {"wasi_plugin_c", "no-such-mode"},
  };
  // node starts slowly, so one node process runs every case.
  testutil::TempDir dir;
  // The script gets the directory for its results and then each case as ";", the module's path and
  // the arguments, for example ";", the path of wasi_plugin_c.wasm, "exit", "2".
  std::vector<std::string> theirs = {"--no-warnings", orvel::testutil::TestData("wasi_node.mjs"),
                                     dir.path()};
  for (const std::vector<std::string>& c : cases) {
    theirs.push_back(";");
    theirs.push_back(ModulePath(c[0]));
    theirs.insert(theirs.end(), c.begin() + 1, c.end());
  }
  auto node_run = Spawn(node, theirs);
  ASSERT_TRUE(node_run.ok()) << node_run.error().Text();
  // This is the status of the script, not of a module; each module's own status is read from its
  // file below.
  ASSERT_EQ(node_run->status, 0);

  for (size_t i = 0; i < cases.size(); ++i) {
    const std::vector<std::string>& c = cases[i];
    SCOPED_TRACE(absl::StrJoin(c, " "));
    std::vector<std::string> args = {ModulePath(c[0])};
    args.insert(args.end(), c.begin() + 1, c.end());
    // wasm-run starts a process of its own for every case, so nothing carries over from one to the
    // next.
    auto got = Spawn(orvel::testutil::BinaryPath("bin/wasm-run"), args);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Case 5, for example, is found in "5.status" and "5.out", so the script has to number the
    // cases from 0 in the order they were passed.
    ORVEL_ASSERT_OK_AND_ASSIGN(std::string status,
                               base::ReadFile(dir.Join(absl::StrCat(i, ".status"))));
    ORVEL_ASSERT_OK_AND_ASSIGN(std::string out, base::ReadFile(dir.Join(absl::StrCat(i, ".out"))));
    // Compared as text, so the file must hold the bare number without a newline. A wasm-run that
    // did not exit normally gives "-1".
    EXPECT_EQ(std::to_string(got->status), status);
    EXPECT_EQ(got->out, out);
  }
}

}  // namespace
}  // namespace orvel::wasm
