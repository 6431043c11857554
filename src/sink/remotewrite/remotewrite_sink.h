#pragma once
// The remote-write sink: each batch of rows as one Prometheus WriteRequest
// (protocol 0.1.0) in a Snappy block, POSTed to one endpoint; with a cursor
// it remembers the last delivered seq. It takes no events. Used by one
// forwarder thread at a time.

#include <memory>
#include <span>
#include <string>

#include "base/log.h"
#include "clock/clock.h"
#include "platform/httpclient/client.h"
#include "sink/internal/httpsend/httpsend.h"
#include "sink/sink.h"

namespace orvel::sink::remotewrite {

// The WriteRequest of rows before compression: one TimeSeries per row in
// batch order, its labels sorted by name (__name__, host, label, origin,
// service, uom) and one Sample of the row's value at its time in
// milliseconds. The metric name follows the kind and unit:
// orvel_perfdata_total for a counter, else _percent, _seconds, _bytes or
// none for "%", "s", "By" and "1"; any other unit is orvel_perfdata with a
// "uom" label (when the uom is not empty).
std::string EncodeWriteRequest(std::span<const Row> rows);

struct Options {
  std::string name;  // the sink's, for the log
  // The receiver's URL, /api/v1/write for Prometheus; runs of "/" in its
  // path made one.
  std::string endpoint;
  std::unique_ptr<Cursor> cursor;  // null: none, LastSeq is 0
  base::log::Logger logger;
  // Null: a client of the sink's own with a 30 s time-out per request.
  std::shared_ptr<const httpclient::Client> client;
  // Null: the system clock. Spaces the warnings about given-up batches.
  const clock::Clock* clock = nullptr;
};

class Sink final : public sink::Sink {
 public:
  explicit Sink(Options options);

  // sink::Sink. The status decides as httpsend::Poster::Post says, with
  // messages "sink: remotewrite: ...". Prometheus refuses a whole request
  // with 400 when one sample is out of order or too old: the batch is
  // given up and the warning quotes Prometheus's reason.
  base::Status Write(const base::Context& ctx, std::span<const Row> rows) override;
  // The cursor's number (0 without a cursor); ctx is not used.
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override;
  // Closes the idle connections; always ok.
  base::Status Close() override;

 private:
  std::string endpoint_;
  std::unique_ptr<Cursor> cursor_;
  httpsend::Poster poster_;
};

}  // namespace orvel::sink::remotewrite
