#pragma once
// The HTTP sink: POSTs each batch as JSON lines ("application/x-ndjson",
// gzip above 1400 bytes) to one endpoint and, with a cursor, remembers the
// last delivered seq. Used by one forwarder thread at a time.

#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/log.h"
#include "clock/clock.h"
#include "eventlog/json_codec.h"
#include "platform/httpclient/client.h"
#include "sink/internal/httpsend/httpsend.h"
#include "sink/options.h"
#include "sink/sink.h"

namespace orvel::sink::http {

// Bodies longer than this are gzip-compressed.
inline constexpr size_t kGzipAbove = 1400;

struct Options {
  // endpoint: the URL every batch is posted to, runs of "/" in its path
  // made one. headers: sent after the fixed headers under their canonical
  // names, replacing a fixed one of the same name.
  httpsend::EndpointOptions post;
  OutputOptions output;
};

class Sink final : public sink::Sink, public sink::EventSink {
 public:
  explicit Sink(Options options);

  // sink::Sink, sink::EventSink. A batch is one request; the status decides
  // as httpsend::Poster::Post says, with messages "sink: http: ...".
  //   sink: http: events write with no codec configured
  //   sink: http: sink: encode event: <cause>
  //   sink: http: gzip: <cause>
  base::Status Write(const base::Context& ctx, std::span<const Row> rows) override;
  base::Status WriteEvents(const base::Context& ctx,
                           std::span<const eventlog::Event> events) override;
  // The cursor's number (0 without a cursor); ctx is not used.
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override;
  // Closes the idle connections; always ok.
  base::Status Close() override;

 private:
  base::Status Send(const base::Context& ctx, const std::string& body, uint64_t seq);

  std::string endpoint_;
  std::map<std::string, std::string> headers_;
  std::unique_ptr<Cursor> cursor_;
  std::shared_ptr<const eventlog::EventCodec> codec_;
  httpsend::Poster poster_;
};

}  // namespace orvel::sink::http
