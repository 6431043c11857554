/*
 * Turns rows or events into one JSON-lines body and posts it as a single request. Both write paths
 * meet in Send, which compresses long bodies and merges headers; the poster then judges the answer
 * and moves the cursor to the batch's seq.
 */
#include "sink/http/http_sink.h"

#include <utility>

#include "base/error.h"
#include "platform/http/gzip.h"
#include "sink/batch.h"
#include "sink/internal/jsonl/jsonl.h"

namespace orvel::sink::http {
namespace {

constexpr char kComponent[] = "sink: http";

}  // namespace

// The poster borrows the raw cursor pointer, so cursor_ has to be declared, and thus filled,
// before poster_; it is then also destroyed after it.
Sink::Sink(Options o)
    : endpoint_(httpsend::NormalizeURL(o.post.endpoint)),
      headers_(std::move(o.post.headers)),
      cursor_(std::move(o.output.cursor)),
      codec_(std::move(o.output.codec)),
      poster_(
          httpsend::ForEndpoint(kComponent, o.post, cursor_.get(), std::move(o.output.logger))) {}

base::Status Sink::Write(const base::Context& ctx, std::span<const Row> rows) {
  return Send(ctx, jsonl::EncodeRows(rows), BatchSeq(rows));
}

base::Status Sink::WriteEvents(const base::Context& ctx, std::span<const eventlog::Event> events) {
  if (codec_ == nullptr) return base::Error("sink: http: events write with no codec configured");
  base::Result<std::string> body = jsonl::EncodeEvents(*codec_, events);
  if (!body.ok()) return base::Wrap(body.error(), kComponent);
  return Send(ctx, *body, BatchSeq(events));
}

base::Status Sink::Send(const base::Context& ctx, const std::string& body, uint64_t seq) {
  std::vector<httpclient::Header> fixed = {{"Content-Type", "application/x-ndjson"}};
  std::string_view sent = body;
  // Declared outside the branch because sent may view its bytes until Post returns.
  base::Result<std::string> compressed = std::string();
  if (body.size() > kGzipAbove) {
    compressed = platform::http::Gzip(body);
    if (!compressed.ok()) return base::Wrap(compressed.error(), "sink: http: gzip");
    sent = *compressed;
    fixed.push_back({"Content-Encoding", "gzip"});
  }
  // Configured headers are merged last, so they can replace even the Content-Encoding set above.
  return poster_.Post(ctx, endpoint_, httpsend::MergeHeaders(std::move(fixed), headers_), sent,
                      seq);
}

base::Result<uint64_t> Sink::LastSeq(const base::Context&) { return poster_.LastSeq(); }

base::Status Sink::Close() {
  poster_.CloseIdle();
  return base::OkStatus();
}

}  // namespace orvel::sink::http
