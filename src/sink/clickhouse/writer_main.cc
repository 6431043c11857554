// Forwards the perfdata of an embedded-store event log into a ClickHouse
// table until the table holds the log's last event, printing "stored
// <seq>" as the table's highest seq grows, so that a test can kill it
// mid-way and start it again. A partial batch waits for the next event,
// so the log must fill whole batches from any stored seq on.
//
//   sink_clickhouse_writer <log dir> <clickhouse url> <batch size>

#include <cstdio>
#include <memory>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "clock/clock.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "sink/clickhouse/clickhouse.h"
#include "sink/clickhouse/url.h"
#include "sink/forwarder.h"

namespace {

namespace base = orvel::base;
namespace chs = orvel::sink::clickhouse;
namespace eventlog = orvel::eventlog;
namespace sink = orvel::sink;

int Fail(const base::Status& st) {
  std::fprintf(stderr, "%s\n", st.ToString().c_str());
  return 1;
}

int Run(const std::string& dir, const std::string& url_text, int64_t batch) {
  auto codec = eventlog::NewCodec("json");
  if (!codec.ok()) return Fail(codec.status());
  auto transport = eventlog::NewTransport(absl::StrCat("file://", dir), *codec, {}, {});
  if (!transport.ok()) return Fail(transport.status());
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(transport).value());
  const base::Context bg;
  auto last = log->LastSeq(bg);
  if (!last.ok()) return Fail(last.status());
  auto url = chs::ParseURL(url_text);
  if (!url.ok()) return Fail(url.status());
  auto conn = url->Open();
  if (!conn.ok()) return Fail(conn.status());
  auto out = std::make_shared<chs::Sink>(std::move(conn).value(), url->table, url->cluster);
  if (base::Status st = out->EnsureSchema(bg); !st.ok()) return Fail(st);
  sink::LogSource src(*log);
  auto fwd = sink::NewForwarder(src, out, std::make_shared<orvel::clock::System>(),
                                {sink::WithBatchSize(batch)});
  // The forwarder's own mark runs ahead of what is stored: ask the table.
  auto probe_conn = url->Open();
  if (!probe_conn.ok()) return Fail(probe_conn.status());
  chs::Sink probe(std::move(probe_conn).value(), url->table, url->cluster);
  auto [ctx, cancel] = base::WithCancel(bg);
  std::thread watch([&, ctx = ctx, cancel = cancel] {
    uint64_t shown = 0;
    while (!ctx.WaitFor(absl::Milliseconds(20))) {
      base::Result<uint64_t> stored = probe.LastSeq(ctx);
      if (!stored.ok() || *stored == shown) continue;
      shown = *stored;
      std::printf("stored %llu\n", static_cast<unsigned long long>(shown));
      std::fflush(stdout);
      if (shown >= *last) cancel();
    }
  });
  base::Status st = fwd->RunLoop(ctx);
  cancel();
  watch.join();
  base::Status closed = base::Join(out->Close(), probe.Close());
  log->Close().IgnoreError();
  if (!st.ok() && !base::Is(st, base::kErrCanceled)) return Fail(st);
  if (!closed.ok()) return Fail(closed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t batch = 0;
  if (argc != 4 || !absl::SimpleAtoi(argv[3], &batch) || batch <= 0) {
    std::fprintf(stderr, "usage: sink_clickhouse_writer <log dir> <clickhouse url> <batch size>\n");
    return 2;
  }
  return Run(argv[1], argv[2], batch);
}
