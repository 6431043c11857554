// The external-command intake: Parse of one passive service result line,
// and passive results written into a real named pipe and taken from the
// passive channel of the passive-ingest service (writer, reader, Narrow and
// consumer each on their own thread). items_per_second counts lines.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "audit/log.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "clock/clock.h"
#include "command/command.h"
#include "ident/ident.h"
#include "internal/extcmd/intake.h"
#include "internal/extcmd/parse.h"
#include "internal/extcmd/reader.h"
#include "state/check_result.h"

namespace {

namespace audit = orvel::audit;
namespace base = orvel::base;
namespace clock = orvel::clock;
namespace command = orvel::command;
namespace extcmd = orvel::extcmd;
namespace ident = orvel::ident;
namespace state = orvel::state;

// Two benchmarks share one sample line: the first times parsing alone, the second the whole way
// from pipe to channel. In the second, a service thread runs for the whole benchmark, while each
// iteration starts a writer thread and receives until as many results have come as lines were
// written. The pipe must exist before the first writer starts, and the service is cancelled and
// joined before the folder is removed.
constexpr std::string_view kLine =
    "[1700000000] PROCESS_SERVICE_CHECK_RESULT;web01;disk /var;2;DISK CRITICAL - 3% free on "
    "/var|/var=97%;80;90;0;100";

void BM_ParsePassiveResult(benchmark::State& state) {
  ident::Random ids;
  for (auto _ : state) {
    base::Result<command::Command> c = extcmd::Parse(kLine, ids);
    if (!c.ok()) state.SkipWithError(c.error().Text().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParsePassiveResult);

void Die(const char* what) {
  std::perror(what);
  std::abort();
}

// Opening a pipe for writing blocks until some reader has it open. One write may take only part of
// the data, so the loop drops what was taken and goes on with the rest. A failure ends the
// process.
void WriteAll(const std::string& path, std::string_view data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) Die("open pipe");
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n <= 0) Die("write pipe");
    data.remove_prefix(static_cast<size_t>(n));
  }
  close(fd);
}

void BM_PipeToPassiveChannel(benchmark::State& state) {
  constexpr int kLines = 100000;
  char dir_template[] = "/tmp/extcmd-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) Die("mkdtemp");
  const std::string dir = dir_template;
  const std::string path = dir + "/orvel.cmd";
  std::string batch;
  for (int i = 0; i < kLines; ++i) (batch += kLine) += "\n";

  ident::Random ids;
  std::unique_ptr<audit::Log> audit_log = audit::NewMemoryLog(1024);
  base::Chan<std::vector<state::CheckResult>> passive;
  base::Chan<command::Request> commands;
  auto service =
      extcmd::NewPassiveIngestService(extcmd::NewReader(path, ids, {}), passive, commands,
                                      std::make_shared<clock::System>(), {}, *audit_log);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread runner([&, ctx = ctx] { service->RunLoop(ctx).IgnoreError(); });
  // WriteAll opens without O_CREAT and nothing else here makes the pipe, so wait until the running
  // service has put a FIFO at the path.
  for (;;) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) break;
    std::this_thread::yield();
  }

  for (auto _ : state) {
    // The jthread joins when the iteration's scope ends, so writers of two iterations never
    // overlap.
    std::jthread writer([&] { WriteAll(path, batch); });
    // One receive can carry several results, so i advances by the vector's size: 300 results and
    // then 200 bring it to 500.
    for (int i = 0; i < kLines;) {
      base::Result<std::vector<state::CheckResult>> r = passive.Recv(base::Context());
      if (!r.ok()) {
        state.SkipWithError(r.error().Text().c_str());
        break;
      }
      i += static_cast<int>(r->size());
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  // The runner's lambda takes no stop token, so the context is what tells RunLoop to end; the join
  // waits for that.
  cancel();
  runner.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PipeToPassiveChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
