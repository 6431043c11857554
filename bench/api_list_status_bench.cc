// bench_api_list_status: ListStatus over 50 000 objects (5 000 hosts with 9
// services each; a tenth of the rows with a downtime or a comment; every
// object with check and notification period names; 1 000 hosts under a
// recurring downtime) through the query service on a real listener with one
// handler thread.
//
//   bench_api_list_status [--calls N]
//       [--only rows,service,writer,library,binary,identity,json,gzip]
//
// Prints p50, p99 and the calling thread's processor time of N calls
// (default 200) for the projection's Rows() alone, the service alone (no
// sockets), the JSON writer alone on the service's answer (and libprotobuf's
// printer beside it), binary protobuf through our own client (which offers
// gzip, as every own client does; "identity": the same client asking for no
// compression), Connect JSON through libcurl, and Connect JSON with gzip
// accepted; the answer sizes; and the growth of the resident set during one
// binary and one JSON call (client and server share this process). --only
// measures the named parts alone, for a profiler. Exits 2 when binary p50 >
// 40 ms or p99 > 80 ms, or JSON p50 > 150 ms or p99 > 250 ms.

#include <curl/curl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/file.h"
#include "base/time.h"
#include "clock/clock.h"
#include "config/config.h"
#include "config/store.h"
#include "datasource/registry.h"
#include "internal/api/query_service.h"
#include "notify/downtime.h"
#include "orvel/v1/orvelv1connect/query.connect.h"
#include "platform/connect/client.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/httpclient/client.h"
#include "platform/protojson/json.h"
#include "projection/object.h"
#include "projection/projection.h"
#include "projection/table.h"
#include "state/object_id.h"

namespace {

namespace api = orvel::api;
namespace base = orvel::base;
namespace config = orvel::config;
namespace connect = orvel::platform::connect;
namespace http = orvel::platform::http;
namespace notify = orvel::notify;
namespace projection = orvel::projection;
namespace state = orvel::state;
namespace v1 = orvel::v1;

constexpr int kHosts = 5000;
constexpr int kServicesPerHost = 9;

constexpr double kBinaryP50Ms = 40, kBinaryP99Ms = 80;
constexpr double kJSONP50Ms = 150, kJSONP99Ms = 250;

std::string LoadAverage() {
  base::Result<std::string> text = base::ReadFile("/proc/loadavg");
  if (!text.ok()) return "?";
  std::vector<std::string> parts = absl::StrSplit(*text, ' ');
  return parts.size() >= 3 ? absl::StrCat(parts[0], " ", parts[1], " ", parts[2]) : "?";
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 when absent.
long StatusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      long kb = -1;
      std::vector<std::string> parts = absl::StrSplit(line, ' ', absl::SkipEmpty());
      if (parts.size() >= 2) (void)absl::SimpleAtoi(parts[1], &kb);
      return kb;
    }
  }
  return -1;
}

// Sets the peak resident set back to the current one, after handing the
// allocator's free pages back so that a call's allocations show.
bool ResetPeak() {
  malloc_trim(0);
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

std::string Schedule() {
  return R"("check_interval":"60s","retry_interval":"15s","timeout":"10s","max_attempts":3,)"
         R"("flap":{"enabled":true,"alpha":0.1,"high_threshold":0.3,"low_threshold":0.15},)"
         R"("check_period":"work")";
}

// The validated value of the configuration, as JSON.
std::string Document() {
  std::string doc =
      R"({"timezone":"UTC","contacts":{"ops":{"type":"email","address":"ops@example.com"}},)"
      R"("notifications":{"ops":{"levels":[{"contacts":["ops"],"renotify_interval":"1h"}],)"
      R"("period":"work"}},)"
      R"("timeperiods":{"work":{"ranges":{"monday":"09:00-17:00","tuesday":"09:00-17:00"}},)"
      R"("nightly":{"ranges":{"sunday":"02:00-04:00"}}},)"
      R"("downtimes":{"nightly":{"selector":"maint=yes","scope":"host","period":"nightly",)"
      R"("comment":"backup window"}},"hosts":{)";
  for (int h = 0; h < kHosts; ++h) {
    if (h > 0) doc.append(",");
    absl::StrAppend(&doc, "\"host-", h, "\":{\"address\":\"10.0.", h / 256, ".", h % 256,
                    "\",\"notification\":\"ops\",\"labels\":{\"env\":\"", h % 2 ? "prod" : "dev",
                    "\"", h % 5 == 0 ? ",\"maint\":\"yes\"" : "",
                    "},\"check\":{\"type\":\"icmp\",\"host\":\"10.0.0.1\",", Schedule(),
                    "},\"services\":{");
    for (int s = 0; s < kServicesPerHost; ++s) {
      if (s > 0) doc.append(",");
      absl::StrAppend(&doc, "\"svc-", s,
                      "\":{\"notification\":\"ops\",\"check\":{\"type\":\"http\",\"url\":"
                      "\"https://example.org/healthz\",",
                      Schedule(), "}}");
    }
    doc.append("}}");
  }
  doc.append("}}");
  return doc;
}

std::vector<projection::Object> Rows(base::Time now) {
  std::vector<projection::Object> rows;
  rows.reserve(kHosts * (kServicesPerHost + 1));
  int i = 0;
  auto add = [&](state::ObjectID id, std::string output) {
    projection::Object row = projection::NewObject(std::move(id));
    row.state.status = i % 17 == 0 ? state::Status::kCritical : state::Status::kOk;
    row.state.type = state::StateType::kHard;
    row.state.last_change = now - absl::Minutes(i % 600);
    row.output = std::move(output);
    row.perfdata = "time=0.003s;;;0.000000 size=512B;;;0";
    if (i % 10 == 0) {
      row.suppression.downtimes.push_back(notify::NewFixedDowntime(
          notify::NewDowntimeMeta(absl::StrCat(row.id.String(), "|dt"), "ann", "maintenance"),
          now - absl::Hours(1), now + absl::Hours(1)));
    } else if (i % 10 == 5) {
      row.comments.push_back(
          projection::NewComment(absl::StrCat("c", i), "bob", "looking into it", now));
    }
    rows.push_back(std::move(row));
    ++i;
  };
  for (int h = 0; h < kHosts; ++h) {
    const std::string host = absl::StrCat("host-", h);
    add(state::NewHostID(host), "PING OK - Packet loss = 0%, RTA = 0.52 ms");
    for (int s = 0; s < kServicesPerHost; ++s) {
      add(state::NewServiceID(host, absl::StrCat("svc-", s)),
          "HTTP OK: HTTP/1.1 200 OK - 512 bytes in 0.003 second response time");
    }
  }
  return rows;
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Processor time of the calling thread, user and system.
double ThreadCPUMs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The growth of the resident set during call(), client and server together.
template <class F>
void PrintPeak(const char* name, F call) {
  const bool reset = ResetPeak();
  const long before = StatusKB("VmRSS");
  call();
  const long peak = StatusKB("VmHWM");
  if (reset && before >= 0 && peak >= 0) {
    std::printf("peak resident set during one %s call: +%.1f MB (over %.1f MB)\n", name,
                static_cast<double>(peak - before) / 1024, static_cast<double>(before) / 1024);
  }
}

struct Figures {
  double p50_ms = 0, p99_ms = 0;
  double cpu_ms = 0;  // per call, of the calling thread
  size_t bytes = 0;   // of the last answer, as received
  int failures = 0;
};

template <class F>
Figures Measure(int calls, F call) {
  std::vector<double> ms;
  Figures f;
  const double cpu_start = ThreadCPUMs();
  for (int i = 0; i < calls; ++i) {
    const absl::Time start = absl::Now();
    const base::Result<size_t> bytes = call();
    const double took = absl::ToDoubleMilliseconds(absl::Now() - start);
    if (!bytes.ok()) {
      if (f.failures++ == 0) std::fprintf(stderr, "failure: %s\n", bytes.error().Text().c_str());
      continue;
    }
    f.bytes = *bytes;
    ms.push_back(took);
  }
  f.cpu_ms = (ThreadCPUMs() - cpu_start) / calls;
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    f.p50_ms = ms[ms.size() / 2];
    f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  return f;
}

// One Connect JSON call with libcurl on a kept connection.
class JSONCaller {
 public:
  JSONCaller(const std::string& url, bool gzip) : c_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(c_, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(c_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(c_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
    if (gzip) curl_easy_setopt(c_, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  ~JSONCaller() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(c_);
  }
  JSONCaller(const JSONCaller&) = delete;
  JSONCaller& operator=(const JSONCaller&) = delete;

  // The bytes on the wire.
  base::Result<size_t> Call() {
    body_.clear();
    long status = 0;
    const CURLcode rc = curl_easy_perform(c_);
    if (rc != CURLE_OK) return base::Error(curl_easy_strerror(rc));
    curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
      return base::Error(absl::StrCat("status ", status, ": ", body_.substr(0, 200)));
    curl_off_t wire = 0;
    curl_easy_getinfo(c_, CURLINFO_SIZE_DOWNLOAD_T, &wire);
    return static_cast<size_t>(wire);
  }
  const std::string& Body() const { return body_; }

 private:
  CURL* c_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// Asks for the answer uncompressed: the own client offers gzip, and on a
// loopback connection compressing costs more than the bytes it saves.
class AskIdentity final : public connect::Interceptor {
 public:
  connect::UnaryFunc WrapUnary(connect::UnaryFunc next) const override {
    return [next = std::move(next)](const base::Context& ctx, const connect::AnyRequest& req) {
      connect::AnyRequest copy = req;
      copy.Header().Set("Accept-Encoding", "identity");
      return next(ctx, copy);
    };
  }
};

// cpu: the calling thread's processor time per call, which tells the
// service's own cost apart from the machine's load (for the calls over
// sockets it is the client's share only).
void Print(const char* name, const Figures& f) {
  std::printf("%-22s p50 %7.1f ms  p99 %7.1f ms  cpu %6.1f ms  answer %6.2f MB%s\n", name, f.p50_ms,
              f.p99_ms, f.cpu_ms, static_cast<double>(f.bytes) / 1e6,
              f.failures ? absl::StrCat("  failures ", f.failures).c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 200;
  std::vector<std::string> only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--calls") (void)absl::SimpleAtoi(argv[++i], &calls);
    if (std::string(argv[i]) == "--only") only = absl::StrSplit(argv[++i], ',');
  }
  auto wanted = [&](std::string_view part) {
    return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
  };
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto clk = std::make_shared<orvel::clock::System>();
  base::Result<std::shared_ptr<const config::Config>> cfg = config::NewConfigFromJSON(Document());
  if (!cfg.ok()) {
    std::fprintf(stderr, "config: %s\n", cfg.error().Text().c_str());
    return 1;
  }
  auto table = projection::NewTable();
  table->Restore(Rows(clk->Now()));
  std::shared_ptr<projection::Projection> p = projection::NewProjection(table);
  std::shared_ptr<api::QueryService> svc = api::NewQueryService(
      api::NewProjectionReadModel(p), api::NewStoreConfigSource(config::NewStore(*cfg)),
      orvel::datasource::NewRegistry(
          [](const config::DatasourceSpec*)
              -> base::Result<std::shared_ptr<orvel::datasource::Datasource>> {
            return base::Error("bench: no data sources");
          }),
      clk, {.version = "bench"});

  auto mux = std::make_shared<http::Mux>();
  auto [prefix, router] = v1::orvelv1connect::NewQueryServiceHandler(svc);
  if (auto st = mux->Handle(prefix, router); !st.ok()) {
    std::fprintf(stderr, "mux: %s\n", st.error().Text().c_str());
    return 1;
  }
  auto server = http::NewServer("127.0.0.1:0", mux, {.max_handler_threads = 1});
  if (!server.ok() || !(*server)->Listen().ok()) {
    std::fprintf(stderr, "server does not listen\n");
    return 1;
  }
  std::thread serving([&] { (void)(*server)->Serve(base::Context::Background()); });
  const std::string base_url = absl::StrCat("http://", (*server)->Addr().String());
  const std::string url = base_url + v1::orvelv1connect::kQueryServiceListStatusProcedure;
  const base::Context ctx = base::Context::Background();
  const connect::Request<v1::ListStatusRequest> req{v1::ListStatusRequest()};

  std::printf("ListStatus over %d objects, %d calls each, load %s\n",
              kHosts * (kServicesPerHost + 1), calls, LoadAverage().c_str());
  Figures binary, plain;
  if (wanted("rows")) {
    Print("projection Rows()",
          Measure(calls, [&]() -> base::Result<size_t> { return p->Rows().size(); }));
  }
  if (wanted("service")) {
    Print("service alone", Measure(calls, [&]() -> base::Result<size_t> {
            auto r = svc->ListStatus(ctx, req);
            if (!r.ok()) return r.error();
            // An answer given as its encoding is not parsed here: the
            // handler sends those bytes. One given as their writer is
            // written whole, as for a JSON answer; sent in binary, its
            // pieces leave as they are written.
            return r->Encoding() != nullptr ? r->Encoding()->size() : r->Msg().ByteSizeLong();
          }));
  }
  if (wanted("writer") || wanted("library")) {
    auto answer = svc->ListStatus(ctx, req);
    if (!answer.ok()) {
      std::fprintf(stderr, "ListStatus: %s\n", answer.error().Text().c_str());
      return 1;
    }
    if (wanted("writer")) {
      Print("JSON writer alone", Measure(calls, [&]() -> base::Result<size_t> {
              base::Result<std::string> json =
                  answer->Encoding() != nullptr
                      ? orvel::protojson::ToJSON(*answer->Descriptor(), *answer->Encoding())
                      : orvel::protojson::ToJSON(answer->Msg());
              if (!json.ok()) return json.error();
              return json->size();
            }));
    }
    if (wanted("library")) {
      Print("libprotobuf printer", Measure(calls, [&]() -> base::Result<size_t> {
              base::Result<std::string> json = orvel::protojson::ToJSONByLibrary(answer->Msg());
              if (!json.ok()) return json.error();
              return json->size();
            }));
    }
  }

  auto client = v1::orvelv1connect::NewQueryServiceClient(
      connect::NewHTTPClient(orvel::httpclient::NewClient()), base_url);
  auto identity_client = v1::orvelv1connect::NewQueryServiceClient(
      connect::NewHTTPClient(orvel::httpclient::NewClient()), base_url,
      {connect::WithClientInterceptors({std::make_shared<AskIdentity>()})});
  size_t objects = kHosts * (kServicesPerHost + 1);
  // The answer's size is measured once, on the first call: sizing 50 000
  // parsed rows is no part of a call.
  auto binary_call = [&](const v1::orvelv1connect::QueryServiceClient& c) {
    return [&, bytes = size_t{0}]() mutable -> base::Result<size_t> {
      auto r = c.ListStatus(ctx, req);
      if (!r.ok()) return r.error();
      objects = static_cast<size_t>(r->Msg().objects_size());
      if (bytes == 0) bytes = r->Msg().ByteSizeLong();
      return bytes;
    };
  };
  if (wanted("binary")) {
    binary = Measure(calls, binary_call(*client));
    Print("binary, own client", binary);
    PrintPeak("binary", [&] { (void)client->ListStatus(ctx, req); });
  }
  if (wanted("identity")) {
    Print("binary, no gzip", Measure(calls, binary_call(*identity_client)));
  }

  JSONCaller json(url, false);
  if (wanted("json")) {
    plain = Measure(calls, [&] { return json.Call(); });
    Print("JSON, libcurl", plain);
  }

  if (wanted("gzip")) {
    JSONCaller zipped(url, true);
    Print("JSON gzip, libcurl", Measure(calls, [&] { return zipped.Call(); }));
  }

  if (wanted("json")) PrintPeak("JSON", [&] { (void)json.Call(); });

  (void)(*server)->Shutdown(base::Context::Background());
  serving.join();
  curl_global_cleanup();

  if (objects != static_cast<size_t>(kHosts * (kServicesPerHost + 1))) {
    std::fprintf(stderr, "answer has %zu objects\n", objects);
    return 1;
  }
  const bool slow = binary.p50_ms > kBinaryP50Ms || binary.p99_ms > kBinaryP99Ms ||
                    plain.p50_ms > kJSONP50Ms || plain.p99_ms > kJSONP99Ms;
  if (slow) {
    std::printf(
        "over target: binary p50 <= %.0f, p99 <= %.0f ms; JSON p50 <= %.0f, p99 <= %.0f ms\n",
        kBinaryP50Ms, kBinaryP99Ms, kJSONP50Ms, kJSONP99Ms);
    return 2;
  }
  return 0;
}
