// bench_httpclient: webhook deliveries through the shared HTTP client to the
// loopback recorder, from 4 threads at once: with the connections kept for
// reuse, and with the recorder closing each one after its answer, so that
// every delivery connects anew. items_per_second is deliveries per second.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.h"
#include "deliver/delivery.h"
#include "deliver/webhook/webhook.h"
#include "platform/httpclient/client.h"
#include "state/object_id.h"
#include "testutil/http_recorder.h"

namespace {

namespace base = orvel::base;
namespace deliver = orvel::deliver;
namespace testutil = orvel::testutil;

testutil::HTTPRecorder& Recorder() {
  static testutil::HTTPRecorder* const rec = [] {
    auto r = testutil::HTTPRecorder::Start();
    if (!r.ok()) std::abort();
    (*r)->Script("/reuse", {{.code = 204}});
    (*r)->Script("/close", {{.code = 204, .close = true}});
    return r->release();
  }();
  return *rec;
}

deliver::Delivery Sample() {
  deliver::Delivery d;
  d.notification_id = "web1/http|PROBLEM|1|1|2026-01-01T00:00:00Z";
  d.object_id = orvel::state::NewServiceID("web1", "http");
  d.level = 1;
  d.contact = "oncall";
  d.status = orvel::state::Status::kCritical;
  d.output = "CRITICAL - connection refused";
  d.perfdata = "time=0.5s;1;2";
  return d;
}

void Deliver(benchmark::State& state, const std::string& path) {
  static const std::shared_ptr<const orvel::httpclient::Client> client =
      orvel::httpclient::NewClient();
  deliver::webhook::Adapter adapter;
  adapter.client = client;
  adapter.url = Recorder().URL() + path;
  const deliver::Delivery d = Sample();
  const size_t connections = Recorder().Connections();
  for (auto _ : state) {
    const base::Status st = adapter.Deliver(base::Context(), d);
    if (!st.ok()) {
      state.SkipWithError(st.ToString().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["new_connections"] = static_cast<double>(Recorder().Connections() - connections);
  }
}

void BM_WebhookReuse(benchmark::State& state) { Deliver(state, "/reuse"); }
void BM_WebhookNoReuse(benchmark::State& state) { Deliver(state, "/close"); }

BENCHMARK(BM_WebhookReuse)->Threads(4)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WebhookNoReuse)->Threads(4)->UseRealTime()->MinTime(2);

}  // namespace
