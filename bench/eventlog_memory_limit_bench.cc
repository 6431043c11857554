// eventlog_memory_limit: the resident size of a process whose memory event
// log takes rounds of unchanged passive results, with the log's limit and
// without it, side by side.
//
//   bench_eventlog_memory_limit [RESULTS [ROUNDS [LIMIT_MIB]]]   defaults 55000 24 256
//
// Two child processes each keep one log, followed by eight followers as in
// an engine (projections, notifier, sinks, dump); they take their rounds in
// turn, so both see the same machine at the same time. A round is one result
// per object, appended in batches of 512 as the committer makes them, and
// then a snapshot of everything applied, as the snapshotter's five-minute
// interval gives at one result per object every five minutes. After each
// round a child reports its VmRSS once its followers have caught up. One
// line per round: the round, the minutes it stands for, both sizes in MiB,
// their ratio (limited / unlimited), the limited log's own count of the
// bytes it keeps, and the load average.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/time.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;

constexpr int kFollowers = 8;
constexpr size_t kBatch = 512;

double StatusMiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string status = ss.str();
  const size_t at = status.find(field + ":");
  if (at == std::string::npos) return 0;
  return std::strtod(status.c_str() + at + field.size() + 1, nullptr) / 1024.0;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

class Tip final : public eventlog::Applier {
 public:
  base::Status Apply(const base::Context&, const eventlog::Event& e) override {
    last_.store(e.seq, std::memory_order_release);
    return base::OkStatus();
  }
  uint64_t last() const { return last_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> last_{0};
};

eventlog::Payload Result(int i, base::Time at) {
  return eventlog::NewCheckExecuted(
      state::NewCheckResult(state::NewServiceID(absl::StrCat("host-", i / 10, ".dc1.example.com"),
                                                absl::StrCat("service-", i % 10)),
                            state::Status::kOk, "DISK OK - free space: / 3326 MB (56% inode=99%);",
                            "/=2643MB;5948;5958;0;5968 /boot=68MB;88;93;0;98", at,
                            absl::Milliseconds(3)),
      eventlog::WithOrigin(eventlog::Origin::kPassive));
}

// One child: reads a byte per round from in, writes "rss kept\n" to out.
int Child(int in, int out, int results, size_t limit) {
  std::unique_ptr<eventlog::MemoryTransport> t = eventlog::NewMemoryTransport(limit);
  eventlog::MemoryTransport& transport = *t;
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(t));
  const base::Context background;
  auto [ctx, cancel] = base::WithCancel(background);
  std::vector<std::unique_ptr<Tip>> tips;
  std::vector<std::unique_ptr<eventlog::Follower>> followers;
  std::vector<std::thread> threads;
  for (int i = 0; i < kFollowers; ++i) {
    tips.push_back(std::make_unique<Tip>());
    followers.push_back(eventlog::NewFollower(*log, {.follow = true}, *tips.back()));
    threads.emplace_back([&f = *followers.back(), ctx = ctx] { f.RunLoop(ctx).IgnoreError(); });
  }
  const eventlog::Stamp stamp{1, "engine-1"};
  base::Time now(absl::FromUnixSeconds(1772366400));
  char go = 0;
  while (::read(in, &go, 1) == 1) {
    std::vector<eventlog::Payload> batch;
    for (int i = 0; i < results; ++i) {
      batch.push_back(Result(i, now));
      if (batch.size() == kBatch || i + 1 == results) {
        if (!log->Append(ctx, stamp, std::move(batch)).ok()) return 1;
        batch.clear();
      }
    }
    const uint64_t last = log->LastSeq(ctx).value();
    for (const auto& tip : tips) {
      while (tip->last() < last) std::this_thread::yield();
    }
    if (!log->SaveSnapshot(ctx, {1, last, "{}"}).ok()) return 1;
    now = base::Time(now.instant() + absl::Minutes(5));
    const std::string line =
        absl::StrCat(StatusMiB("VmRSS"), " ", transport.Use().bytes / 1048576.0, "\n");
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
  cancel();
  for (std::thread& th : threads) th.join();
  return log->Close().ok() ? 0 : 1;
}

struct Running {
  pid_t pid;
  int to;
  FILE* from;
};

Running Spawn(int results, size_t limit) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) std::exit(2);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    std::_Exit(Child(down[0], up[1], results, limit));
  }
  ::close(down[0]);
  ::close(up[1]);
  return {pid, down[1], ::fdopen(up[0], "r")};
}

bool Round(Running& r, double& rss, double& kept) {
  const char go = 1;
  if (::write(r.to, &go, 1) != 1) return false;
  return std::fscanf(r.from, "%lf %lf", &rss, &kept) == 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int results = argc > 1 ? std::atoi(argv[1]) : 55000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 24;
  const size_t limit_mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 256;
  Running limited = Spawn(results, limit_mib << 20);
  Running unlimited = Spawn(results, 0);
  std::printf("results/round %d, limit %zu MiB\n", results, limit_mib);
  std::printf("round minutes limited_MiB unlimited_MiB ratio kept_MiB load\n");
  for (int r = 1; r <= rounds; ++r) {
    double a = 0, b = 0, kept = 0, ignored = 0;
    // Alternate which goes first, so neither always runs on a warmer machine.
    const bool ok = r % 2 == 0 ? Round(limited, a, kept) && Round(unlimited, b, ignored)
                               : Round(unlimited, b, ignored) && Round(limited, a, kept);
    if (!ok) {
      std::fprintf(stderr, "a child failed\n");
      return 1;
    }
    std::printf("%d %d %.1f %.1f %.3f %.1f %s\n", r, 5 * r, a, b, a / b, kept,
                LoadAverage().c_str());
    std::fflush(stdout);
  }
  // Each child holds a copy of the other's pipe: both must be told first.
  for (Running* c : {&limited, &unlimited}) ::close(c->to);
  for (Running* c : {&limited, &unlimited}) {
    int status = 0;
    ::waitpid(c->pid, &status, 0);
    std::fclose(c->from);
  }
  return 0;
}
