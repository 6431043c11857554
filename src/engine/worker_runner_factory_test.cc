/*
 * Exercises a factory that turns a request naming a WASM module file into a runner. A test puts
 * module bytes into its own folder, encodes the path and arguments as a request, asks the factory
 * for a runner and compares the run's output, or the factory's error text, with what it expects.
 * One factory serves a whole test, so later requests meet whatever it kept from earlier ones, and
 * the cases on replaced files, eviction and broken files build on that. The cache is judged from
 * outside, by the outputs alone.
 */
#include "engine/worker_runner_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "base/file.h"
#include "base/strings.h"
#include "clock/clock.h"
#include "config/check_spec.h"
#include "config/spec_wire.h"
#include "engine/test_helpers.h"
#include "exec/http_probe.h"
#include "state/enums.h"
#include "testutil/testutil.h"
#include "work/wire.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace config = orvel::config;
namespace engine = orvel::engine;
namespace exec = orvel::exec;
namespace state = orvel::state;
namespace work = orvel::work;

// A failed read is recorded as a test failure but still gives an empty string, so the fixture
// members initialised from this function can be constructed.
std::string Contents(const std::string& path) {
  base::Result<std::string> bytes = base::ReadFile(path);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return bytes.ok() ? *bytes : std::string();
}

// GoogleTest builds a new fixture for each test, so no test sees the folder or the factory of
// another.
class WorkerRunnerFactoryTest : public ::testing::Test {
 protected:
  // Writes a module file at dir/name (replacing it by a rename) and gives its path.
  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Join(name);
    // This is an EXPECT because a fatal assertion returns without a value and so cannot stand in a
    // function that gives back a string.
    EXPECT_TRUE(base::WriteFileAtomic(path, bytes).ok());
    return path;
  }

  base::Result<std::shared_ptr<exec::Runner>> Runner(const std::string& module,
                                                     std::vector<std::string> args,
                                                     absl::Duration timeout = absl::Seconds(30)) {
    // The type and the body of one encoded spec travel together in the request, so the factory has
    // to recover the module path and the arguments from the encoded form.
    base::Result<config::EncodedSpec> spec =
        config::EncodeSpec(config::WASMSpec{.module = module, .args = std::move(args)});
    EXPECT_TRUE(spec.ok());
    return factory_->NewRunner(work::Request{.id = "r1",
                                             .object_id = id_,
                                             .type = spec->type,
                                             .params = spec->body,
                                             .timeout = timeout,
                                             .zone = "eu",
                                             .reply_to = "orvel.results.e1"});
  }

  // The output of one run of a request for module with args, or the
  // factory's error text.
  std::string Output(const std::string& module, std::vector<std::string> args,
                     absl::Duration timeout = absl::Seconds(30)) {
    base::Result<std::shared_ptr<exec::Runner>> runner = Runner(module, std::move(args), timeout);
    // Errors and outputs share one return value, which lets a table of expected strings cover
    // requests that fail as well as those that run.
    if (!runner.ok()) return runner.error().Text();
    return (*runner)->Run(base::Context::Background(), id_).output;
  }

  const std::string plugin_ = Contents(engine::testing::PluginModule());
  const std::string ok_ = Contents(engine::testing::OKModule());
  const state::ObjectID id_ = state::NewServiceID("app", "probe");
  orvel::testutil::TempDir dir_;
  std::unique_ptr<work::RunnerFactory> factory_ = engine::NewWorkerRunnerFactory(
      std::make_shared<clock::System>(), exec::NewHTTPClient(), nullptr);
};

TEST_F(WorkerRunnerFactoryTest, RequestsForOneModuleKeepTheirOwnArgumentsAndTimeOut) {
  const std::string module = Put("m.wasm", plugin_);
  // Four requests use one file with different arguments. A factory that reused a whole runner
  // instead of the module would answer the second one with "WARNING - one".
  EXPECT_EQ(Output(module, {"exit", "1", "WARNING - one"}), "WARNING - one");
  EXPECT_EQ(Output(module, {"echo", "two"}), "plugin\necho\ntwo");
  // The time-out belongs to this request: 100 ms here, while its neighbours have the default of 30
  // s.
  EXPECT_EQ(Output(module, {"sleep"}, absl::Milliseconds(100)),
            "PLUGIN UNKNOWN - timed out after 100ms");
  // This repeats the first request after a run that was cut off, to show that the module still
  // works.
  EXPECT_EQ(Output(module, {"exit", "1", "WARNING - one"}), "WARNING - one");
}

TEST_F(WorkerRunnerFactoryTest, ReplacedFileRunsTheNewCode) {
  const std::string module = Put("m.wasm", plugin_);
  ORVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<exec::Runner> before, Runner(module, {"echo"}));
  EXPECT_EQ(before->Run(base::Context::Background(), id_).output, "plugin\necho");

  Put("m.wasm", ok_);  // a new file under the old name
  // A factory still using the replaced code would give "plugin\necho" here.
  EXPECT_EQ(Output(module, {"echo"}), "OK - fine");
  // A runner made before keeps the code it was made with.
  EXPECT_EQ(before->Run(base::Context::Background(), id_).output, "plugin\necho");

  {
    // Rewritten in place: same inode, other size.
    std::FILE* f = std::fopen(module.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(plugin_.data(), 1, plugin_.size(), f), plugin_.size());
    // Closing flushes what stdio still buffers. Without it the next request could read a module
    // that is cut short.
    ASSERT_EQ(std::fclose(f), 0);
  }
  EXPECT_EQ(Output(module, {"echo"}), "plugin\necho");
}

TEST_F(WorkerRunnerFactoryTest, MoreModulesThanTheBoundAllRun) {
  // Eight more than the bound, so a factory that keeps no more than that many modules has to drop
  // some.
  const size_t n = engine::kWorkerWASMModules + 8;
  std::vector<std::string> modules;
  for (size_t i = 0; i < n; ++i) modules.push_back(Put(absl::StrCat("m", i, ".wasm"), plugin_));
  // Made before the rounds and held through them, so that its run at the end comes after its
  // module was pushed out.
  ORVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<exec::Runner> first,
                             Runner(modules[0], {"exit", "0", "first"}));
  // Twice round, so that every module has been dropped and compiled again.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(absl::StrCat("round ", round, " module ", i));
      // The index in the text makes a mix-up between two requests show as a wrong number.
      const std::string text = absl::StrCat("OK - module ", i);
      EXPECT_EQ(Output(modules[i], {"exit", "0", text}), text);
    }
  }
  // Its module left the cache long ago; the runner still holds it.
  EXPECT_EQ(first->Run(base::Context::Background(), id_).output, "first");
}

TEST_F(WorkerRunnerFactoryTest, RequestsArrivingTogetherAllGetTheModule) {
  const std::string module = Put("m.wasm", plugin_);
  constexpr int kThreads = 8;
  // The latch lets the threads go together, so that their first requests for the module overlap.
  std::latch start(kThreads);
  std::vector<std::string> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // The vector has its full size already and each thread writes its own element, so no lock is
      // needed; the joins below come before the outputs are read.
      outputs[t] = Output(module, {"exit", "0", absl::StrCat("OK - thread ", t)});
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(outputs[t], absl::StrCat("OK - thread ", t));
}

TEST_F(WorkerRunnerFactoryTest, BadFileFailsItsRequestUntilItIsMended) {
  const std::string module = dir_.Join("m.wasm");
  struct Step {
    std::string name;
    std::function<void()> make;
    std::string output;
  };
  // The steps run in order on one path and one factory, and each starts from what the step before
  // left. The two with an empty make ask about an unchanged path: one before the file exists, one
  // to see that a failed compile gives the same error again.
  const Step steps[] = {
      {"missing", [] {},
       absl::StrCat("wasm module \"", module, "\": open \"", module,
                    "\": no such file or directory")},
      {"written", [&] { Put("m.wasm", plugin_); }, "plugin\necho"},
      {"a folder in its place",
       [&] {
         ASSERT_EQ(unlink(module.c_str()), 0);
         ASSERT_EQ(mkdir(module.c_str(), 0755), 0);
       },
       absl::StrCat("wasm module \"", module, "\": read \"", module, "\": is a directory")},
      {"written again",
       [&] {
         // A rename cannot put a file in the place of a folder, so the folder has to go before
         // Put.
         ASSERT_EQ(rmdir(module.c_str()), 0);
         Put("m.wasm", plugin_);
       },
       "plugin\necho"},
      {"not a module", [&] { Put("m.wasm", "not a module"); },
       "compile wasm module: magic header not detected at offset 0x0"},
      {"not a module, asked again", [] {},
       "compile wasm module: magic header not detected at offset 0x0"},
      {"mended", [&] { Put("m.wasm", ok_); }, "OK - fine"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.make();
    EXPECT_EQ(Output(module, {"echo"}), step.output);
  }
}

}  // namespace
