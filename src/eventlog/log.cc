/*
 * Builds the Log that NewLog returns as a thin layer over one owned Transport, to which it
 * forwards most calls unchanged. Append turns payloads into stamped events on a fresh write stream
 * and flushes them as one batch, while Read turns a failed open into a stream that reports the
 * failure from Err. The log keeps no state besides the transport pointer, so numbering, locking
 * and storage are the transport's concern. Position's type filter and Retention's lookup by
 * payload kind are defined here too.
 */
#include "eventlog/log.h"

#include <utility>

#include "eventlog/snapshot_json.h"

namespace orvel::eventlog {
namespace {

// Stands in for a stream that could not be opened.
class ErrStream final : public ReadStream {
 public:
  explicit ErrStream(base::Error err) : err_(std::move(err)) {}
  bool Next(const base::Context&) override { return false; }
  const Event& Data() const override { return empty_; }
  base::Status Err() const override { return err_; }
  base::Status Close() override { return base::OkStatus(); }

 private:
  const base::Error err_;
  const Event empty_;
};

class TransportLog final : public Log, public CompactSnapshotSaver {
 public:
  explicit TransportLog(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  base::Status Append(const base::Context& ctx, const Stamp& stamp,
                      std::vector<Payload> payloads) override {
    base::Result<std::unique_ptr<WriteStream>> stream = transport_->Writer(ctx);
    if (!stream.ok()) return stream.error();
    WriteStream& w = **stream;
    for (Payload& p : payloads) {
      // Seq 0 is a placeholder, since numbers are given at the flush. The payload is moved, not
      // copied, into shared const storage, which works because Append takes the vector by value.
      base::Result<size_t> n =
          w.Write(ctx, NewEvent(0, stamp, std::make_shared<const Payload>(std::move(p))));
      if (!n.ok()) {
        // Close drops what was staged, so if the third payload fails the first two are not stored
        // either. The write error comes first in the join.
        base::Status close = w.Close();
        if (close.ok()) return n.error();
        return base::Join(n.error(), close);
      }
    }
    return w.Flush(ctx);
  }

  base::Status Close() override { return transport_->Close(); }
  eventlog::Durability Durability() const override { return transport_->Durability(); }
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override {
    return transport_->LastSeq(ctx);
  }
  base::Result<Snapshot> LoadSnapshot(const base::Context& ctx) override {
    return transport_->LoadSnapshot(ctx);
  }
  base::Status SaveSnapshot(const base::Context& ctx, Snapshot snapshot) override {
    return transport_->SaveSnapshot(ctx, std::move(snapshot));
  }
  base::Status SaveSnapshotFrom(const base::Context& ctx, const Snapshot& snapshot) override {
    return transport_->SaveSnapshotFrom(ctx, snapshot);
  }
  // A cast of the log to CompactSnapshotSaver succeeds whatever the transport is, so the
  // transport's own support is looked up at each call, with the plain save as fallback.
  base::Status SaveCompactSnapshot(const base::Context& ctx, const Snapshot& snapshot) override {
    if (auto* saver = dynamic_cast<CompactSnapshotSaver*>(transport_.get())) {
      return saver->SaveCompactSnapshot(ctx, snapshot);
    }
    return transport_->SaveSnapshotFrom(ctx, snapshot);
  }
  base::Result<std::unique_ptr<WriteStream>> Writer(const base::Context& ctx) override {
    return transport_->Writer(ctx);
  }

  std::unique_ptr<ReadStream> Read(const base::Context& ctx, const Position& position) override {
    base::Result<std::unique_ptr<ReadStream>> stream = transport_->Reader(ctx, position);
    if (!stream.ok()) return std::make_unique<ErrStream>(stream.error());
    return std::move(stream).value();
  }

 private:
  const std::unique_ptr<Transport> transport_;
};

}  // namespace

bool Position::Wants(std::string_view type_name) const {
  if (types.empty()) return true;
  for (const std::string& t : types) {
    if (t == type_name) return true;
  }
  return false;
}

absl::Duration Retention::ForPayload(const Payload& p) const {
  if (std::holds_alternative<CheckExecuted>(p)) return check_executed;
  if (std::holds_alternative<StateChanged>(p)) return state_changed;
  if (std::holds_alternative<ReachabilityChanged>(p)) return reachability_changed;
  if (std::holds_alternative<HandlerExecuted>(p)) return handler_executed;
  return absl::ZeroDuration();
}

std::unique_ptr<Log> NewLog(std::unique_ptr<Transport> transport) {
  return std::make_unique<TransportLog>(std::move(transport));
}

}  // namespace orvel::eventlog
