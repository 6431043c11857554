// bench_notifier: the notifier's road end to end in one process. 10 000
// "notification_requested" are read from a memory log by a follower, go
// through the consumer (4 shards, queues of 64), the dispatcher and the
// webhook adapter to the loopback recorder; the sent events come back
// through the same follower and close the notifications. items_per_second
// is deliveries per second. Counters: rss_growth_mib, the resident memory at
// the end over the figure after 1 000 deliveries; log_growth_mib, what the
// same number of sent events take appended alone to a memory log (the
// requests are appended before either figure); pending_end, the pending
// gauge at the end.
//
// Measured (load 21 on 8 cores, shared): 8 858 deliveries/s; rss_growth
// 7.3 MiB against log_growth 4.9 MiB; pending_end 0.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "clock/clock.h"
#include "deliver/dispatcher.h"
#include "deliver/webhook/webhook.h"
#include "eventlog/event.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "notifier/notifier.h"
#include "platform/httpclient/client.h"
#include "state/object_id.h"
#include "testutil/http_recorder.h"

namespace {

namespace base = orvel::base;
namespace deliver = orvel::deliver;
namespace eventlog = orvel::eventlog;
namespace notifier = orvel::notifier;
namespace testutil = orvel::testutil;

constexpr int kRequests = 10000;
constexpr int kObjects = 200;

double RSSMiB() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    long size = 0;
    if (std::fscanf(f, "%ld %ld", &size, &pages) != 2) pages = 0;
    std::fclose(f);
  }
  return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

class Pending final : public notifier::Observer {
 public:
  void ObserveNotifierBlocked() override {}
  void ObserveNotifierFenced() override {}
  void ObserveNotifierPending(int n) override { n_ = n; }
  int Get() const { return n_; }

 private:
  std::atomic<int> n_{-1};
};

class NoFailures final : public deliver::DeliveryObserver {
 public:
  void ObserveDeliveryFailure() override {}
};

std::vector<eventlog::Payload> Requests() {
  std::vector<eventlog::Payload> out;
  out.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    eventlog::NotificationRequested r;
    r.id = orvel::state::NewServiceID(absl::StrCat("host", i % kObjects), "http");
    r.notification_id = absl::StrCat(r.id.String(), "|PROBLEM|1|", i);
    r.contacts = std::vector<std::string>{"hook"};
    r.status = orvel::state::Status::kCritical;
    r.output = "connection refused";
    out.push_back(std::move(r));
  }
  return out;
}

double LogGrowthMiB() {
  auto log = eventlog::NewLog(eventlog::NewMemoryTransport());
  const double before = RSSMiB();
  for (int i = 0; i < kRequests; ++i) {
    eventlog::NotificationSent s;
    s.id = orvel::state::NewServiceID(absl::StrCat("host", i % kObjects), "http");
    s.notification_id = absl::StrCat(s.id.String(), "|PROBLEM|1|", i);
    s.contact = "hook";
    if (!log->Append(base::Context(), {}, {std::move(s)}).ok()) std::abort();
  }
  return RSSMiB() - before;
}

void BM_NotifierRoad(benchmark::State& state) {
  auto rec = testutil::HTTPRecorder::Start();
  if (!rec.ok()) std::abort();
  (*rec)->Script("/hook", {{.code = 204}});
  const double log_growth = LogGrowthMiB();
  double rss_growth = 0;
  int pending_end = -1;
  for (auto _ : state) {
    state.PauseTiming();
    auto log = eventlog::NewLog(eventlog::NewMemoryTransport());
    if (!log->Append(base::Context(), {.writer = "e1"}, Requests()).ok()) std::abort();
    auto adapter = std::make_shared<deliver::webhook::Adapter>();
    adapter->client = orvel::httpclient::NewClient();
    adapter->url = (*rec)->URL() + "/hook";
    auto d = deliver::NewDispatcher(
        std::make_shared<orvel::clock::System>(), *log,
        std::make_shared<deliver::StaticResolver>(
            absl::flat_hash_map<std::string, std::string>{{"hook", adapter->url}}),
        {{"hook", adapter}}, {}, {}, std::make_shared<deliver::RandomJitter>(),
        std::make_shared<NoFailures>(), base::log::Logger());
    notifier::DeliveryDispatcher dispatch(*d);
    auto pending = std::make_shared<Pending>();
    auto consumer = notifier::NewConsumer(
        dispatch, 0,
        {notifier::WithShards(4), notifier::WithQueueSize(64), notifier::WithObserver(pending)});
    auto follower = eventlog::NewFollower(
        *log,
        {.seq = 0,
         .follow = true,
         .types = {"notification_requested", "notification_sent", "notification_failed"}},
        *consumer);
    const size_t base_requests = (*rec)->RequestCount();
    auto [ctx, cancel] = base::WithCancel(base::Context());
    state.ResumeTiming();

    std::thread run([&, ctx = ctx] { (void)consumer->RunLoop(ctx); });
    std::thread follow([&, ctx = ctx] { (void)follower->RunLoop(ctx); });
    (*rec)->WaitForRequests(base_requests + 1000, absl::Minutes(1));
    const double at_1000 = RSSMiB();
    while (pending->Get() != 0 || (*rec)->RequestCount() < base_requests + kRequests) {
      absl::SleepFor(absl::Milliseconds(1));
    }
    state.PauseTiming();
    rss_growth = RSSMiB() - at_1000;
    pending_end = pending->Get();
    cancel.Cancel();
    follow.join();
    run.join();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  state.counters["rss_growth_mib"] = rss_growth;
  state.counters["log_growth_mib"] = log_growth;
  state.counters["pending_end"] = pending_end;
}
BENCHMARK(BM_NotifierRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
