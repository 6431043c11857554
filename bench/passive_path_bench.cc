// The whole road of a passive result written to the command pipe: a writer
// thread, the pipe reader, Parse, the passive-ingest service, the engine
// loop deciding each result, the batching committer (512, 2 ms) writing to
// the event log, the engine tail folding the events back, and the engine's
// and commit's metrics observing all of it, as orvel wires them. 10 000 passive
// services (2 000 hosts with 5 each), N steady OK results cycling over
// them with changing output, then one ADD_SVC_COMMENT whose recorded
// outcome and tail event mark the end: by then every result before it is
// decided, committed and settled.
//
//   bench_passive_path N [memory|file]
//
// Made to be counted by callgrind, whose counts do not move with the load
// of the machine: bench/passive_path_callgrind runs it at two N and prints
// the instructions per result (the difference over the difference of N),
// so that the start and the stop fall out.
//
// Counted (release, memory log, N 10 000 and 30 000, waiters' spins left
// out): 34 791 instructions per steady result at first, 53 810 per first
// result of an object (two events: the state change and the check), 162.7
// million for the start and stop alone (N=0). Of a steady result, the loop
// thread took 17 450 (the result's decision, fold and submission 7 630,
// the rest its turns: about 2.4 selects over its ten inputs per result,
// one for the result, one for the tail event of its own fact, which it
// drops, and a share of a committed batch), the committer 7 170 (about 2.5
// decisions a batch, each batch with a linger timer, a write stream and a
// batch prefix; 2 870 the memory log's writes), the reader 5 310 (Parse
// 4 060), the intake 2 520 and the tail follower 1 180; about 6 sleeps on a
// condition variable per result, which cost system time this count leaves
// out, and a decision moved about 5 times on its way to the log and back.
// Without a new wake channel on every turn while none is armed (ArmWake
// 1 474 -> 142) and with the batch prefix written without StrFormat (502
// -> 184): 32 900 and 32 938 in two runs (moving the passive result on
// instead of copying it changed nothing measurable here: the bench's texts
// fit std::string's inline buffer; a longer plugin output saves an
// allocation and a copy). Tried and left out: a single submission taking
// the room of an earlier one instead of a new vector (a lock for an
// allocation) counted 33 306, more.
// With the hand-overs batched (the reader hands over every whole line a
// read brought, the intake the passive results among them as one batch,
// which the loop decides in one turn and submits at once) and the tail
// leaving the loop's own facts instead of waking it for each: 14 180 per
// steady result against 35 576 for the tree before, counted side by side
// (first results 26 048 against 55 298). The loop thread now takes about
// 5 860 of it (deciding 3 690), the reader 4 560 (Parse 4 050), the
// committer 2 900.
// With the file log (RocksDB) the committer dominates: 73 757 per steady
// result, the committer 47 887 of it and the memtable's inserts 32 297 (two
// keys an event, each insert walking the skip list from the top, and the
// Debian build's assertions checking every level of it), the tail's
// follower 17 061 (it fell behind the slow flushes and read the events
// back from the store). With a memtable hint per run of keys: 34 850, the
// inserts 10 110 and the follower 291; with the flush's keys and values in
// one reused buffer: 33 002 (committer 23 865, of which the JSON encoding
// 6 434, the inserts 10 127, the journal 1 205; loop 5 529, reader 2 916).

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "audit/log.h"
#include "audit/record.h"
#include "base/chan.h"
#include "base/context.h"
#include "clock/clock.h"
#include "command/command.h"
#include "commit/commit.h"
#include "engine/loop.h"
#include "engine/replay_seed.h"
#include "engine/tail.h"
#include "eventlog/follower.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "exec/executor.h"
#include "exec/pool.h"
#include "graph/graph.h"
#include "ident/ident.h"
#include "internal/extcmd/intake.h"
#include "internal/extcmd/reader.h"
#include "internal/metrics/commit_metrics.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/metrics/registry.h"
#include "sched/sched.h"
#include "state/check.h"
#include "state/objects.h"

namespace orvel {
namespace {

constexpr int kHosts = 2000;
constexpr int kServicesPerHost = 5;

[[noreturn]] void Die(std::string_view what) {
  std::fprintf(stderr, "bench_passive_path: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

std::string Host(int h) { return absl::StrFormat("h%05d", h); }
std::string Service(int s) { return absl::StrFormat("s%d", s); }

// The audit log, telling when the first outcome (the marker's) is recorded.
class OutcomeWatch final : public audit::Log {
 public:
  OutcomeWatch(std::unique_ptr<audit::Log> log, std::latch& done)
      : log_(std::move(log)), done_(done) {}
  base::Status Append(const base::Context& ctx, const audit::Record& record) override {
    base::Status st = log_->Append(ctx, record);
    if (record.outcome != audit::kOutcomeAccepted) done_.count_down();
    return st;
  }
  base::Result<std::vector<audit::Record>> Read(const base::Context& ctx, const base::Time& since,
                                                int limit) const override {
    return log_->Read(ctx, since, limit);
  }
  base::Status Close() override { return log_->Close(); }

 private:
  std::unique_ptr<audit::Log> log_;
  std::latch& done_;
};

// The engine tail, telling when the marker's comment has reached the loop.
class TailWatch final : public eventlog::Applier {
 public:
  TailWatch(engine::Tail& tail, std::latch& done) : tail_(tail), done_(done) {}
  base::Status Apply(const base::Context& ctx, const eventlog::Event& event) override {
    base::Status st = tail_.Apply(ctx, event);
    if (st.ok() && event.payload != nullptr &&
        std::holds_alternative<eventlog::CommentAdded>(*event.payload)) {
      done_.count_down();
    }
    return st;
  }

 private:
  engine::Tail& tail_;
  std::latch& done_;
};

// Not inlined: the counting script leaves it out by name.
[[gnu::noinline]] std::string Lines(int n) {
  std::string out;
  out.reserve(static_cast<size_t>(n) * 64 + 128);
  for (int i = 0; i < n; ++i) {
    const int object = i % (kHosts * kServicesPerHost);
    absl::StrAppendFormat(&out, "[1700000000] PROCESS_SERVICE_CHECK_RESULT;%s;%s;0;passive %d\n",
                          Host(object / kServicesPerHost), Service(object % kServicesPerHost), i);
  }
  out += "[1700000000] ADD_SVC_COMMENT;h00000;s0;1;bench;done\n";
  return out;
}

void WriteAll(const std::string& path, std::string_view data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) Die("open pipe for writing");
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), std::min<size_t>(data.size(), 64 << 10));
    if (n <= 0) Die("write pipe");
    data.remove_prefix(static_cast<size_t>(n));
  }
  close(fd);
}

int Run(int n, std::string_view log_kind) {
  char dir_template[] = "/tmp/passive-path-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) Die("mkdtemp");
  const std::string dir = dir_template;
  const std::string pipe = dir + "/orvel.cmd";
  // Made here, so that the writer's open waits for the reader in the kernel.
  if (mkfifo(pipe.c_str(), 0600) != 0) Die("mkfifo");
  const std::string lines = Lines(n);

  std::shared_ptr<const clock::Clock> clk = std::make_shared<clock::System>();
  std::unique_ptr<eventlog::Transport> transport;
  if (log_kind == "memory") {
    transport = eventlog::NewMemoryTransport();
  } else if (log_kind == "file") {
    std::filesystem::create_directory(dir + "/events");
    base::Result<std::unique_ptr<eventlog::Transport>> t = eventlog::NewTransport(
        "file://" + dir + "/events", eventlog::NewCodec("json").value(), {}, {});
    if (!t.ok()) Die(t.error().Text());
    transport = std::move(t).value();
  } else {
    Die("the log is memory or file");
  }
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(transport));
  std::shared_ptr<platform::metrics::Registry> registry = metrics::NewRegistry();
  std::shared_ptr<metrics::EngineMetrics> engine_metrics = metrics::NewEngineMetrics(*registry);
  std::shared_ptr<metrics::CommitMetrics> commit_metrics = metrics::NewCommitMetrics(*registry);

  // Passive objects as the configuration makes them: no runner, results
  // that never go stale.
  const state::Check check =
      state::NewCheck(absl::Minutes(5), absl::Minutes(1), absl::Minutes(1), 3);
  std::vector<state::Host> hosts;
  std::vector<state::Service> services;
  absl::flat_hash_map<state::ObjectID, state::Check> checks;
  absl::flat_hash_map<state::ObjectID, state::Freshness> freshness;
  for (int h = 0; h < kHosts; ++h) {
    hosts.push_back(state::NewHost(Host(h), "127.0.0.1", {}, check));
    checks.emplace(state::NewHostID(Host(h)), check);
    freshness.emplace(state::NewHostID(Host(h)), state::Freshness{});
    for (int s = 0; s < kServicesPerHost; ++s) {
      const state::ObjectID id = state::NewServiceID(Host(h), Service(s));
      services.push_back(state::NewService(Host(h), Service(s), check));
      checks.emplace(id, check);
      freshness.emplace(id, state::Freshness{});
    }
  }
  auto graph = std::make_shared<const graph::Graph>(graph::NewGraph(hosts, services).value());
  std::unique_ptr<exec::Pool> pool = exec::NewPool(4, 50).value();
  auto executor = engine::AdaptExecutor(exec::NewExecutor(*pool, exec::Runners{}, {}));
  auto committer = std::shared_ptr<commit::Batched<engine::Decision>>(
      commit::NewBatched<engine::Decision>(*log, *commit_metrics, clk, 512, absl::Milliseconds(2)));

  std::latch done(2);
  std::unique_ptr<audit::Log> audit_log =
      std::make_unique<OutcomeWatch>(audit::NewMemoryLog(1024), done);
  ident::Random ids;
  const base::Chan<std::vector<state::CheckResult>> passive(0);
  const base::Chan<command::Request> commands(0);
  std::unique_ptr<extcmd::PassiveIngestService> ingest = extcmd::NewPassiveIngestService(
      extcmd::NewReader(pipe, ids, {}), passive, commands, clk, {}, *audit_log);
  std::unique_ptr<engine::Tail> tail = engine::NewTail();
  TailWatch tail_watch(*tail, done);
  std::unique_ptr<eventlog::Follower> tail_follower =
      eventlog::NewFollower(*log, {.seq = 0, .follow = true}, tail_watch);
  std::vector<engine::Option> options = {engine::WithTail(*tail)};
  std::unique_ptr<engine::Loop> loop = engine::NewLoop(
      {
          .clk = clk,
          .sched = sched::NewHeap(),
          .timers = sched::NewTimerQueue(),
          .executor = executor,
          .objects = std::make_shared<const state::Objects>(
              state::NewObjects(std::move(checks), std::move(freshness))),
          .reach = std::make_shared<graph::Reachability>(graph::NewReachability(graph)),
          .commit = engine::AdaptCommitter(committer),
          .seed = engine::NewReplaySeed(),
          .passive = passive,
          .commands = commands,
          .label_index = nullptr,
          .topology = engine::NewTopology(graph),
          .observer = engine_metrics,
      },
      options);

  auto [commit_ctx, stop_commit] = base::WithCancel(base::Context::Background());
  std::thread commit_thread([&, ctx = commit_ctx] { (void)committer->RunLoop(ctx); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread follower_thread([&, ctx = ctx] { (void)tail_follower->RunLoop(ctx); });
  std::thread loop_thread([&, ctx = ctx] { (void)loop->Run(ctx); });
  std::thread ingest_thread([&, ctx = ctx] { (void)ingest->RunLoop(ctx); });
  std::thread writer([&] { WriteAll(pipe, lines); });

  done.wait();
  writer.join();
  cancel();
  ingest_thread.join();
  loop_thread.join();
  follower_thread.join();
  stop_commit();
  commit_thread.join();
  const uint64_t events = log->LastSeq(base::Context::Background()).value_or(0);
  (void)log->Close();
  std::filesystem::remove_all(dir);
  std::printf("results %d events %llu log %.*s\n", n, static_cast<unsigned long long>(events),
              static_cast<int>(log_kind.size()), log_kind.data());
  return 0;
}

}  // namespace
}  // namespace orvel

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench_passive_path N [memory|file]\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  if (n < 0) return 2;
  return orvel::Run(n, argc == 3 ? argv[2] : "memory");
}
