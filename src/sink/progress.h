#pragma once
// KVProgress: a Progress kept in the coordination store under
// "sink/progress/<sink>/<sink-id>", one record per sink and process, so
// processes that share one output each resume where they themselves got.
// The record lives as long as the store keeps keys: a store whose keys age
// out loses it, and the forwarder then resumes after the output's LastSeq.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "coordination/kv.h"
#include "sink/forwarder.h"

namespace orvel::sink {

// "sink/progress/" + sink + "/" + sink_id.
std::string ProgressKey(std::string_view sink, std::string_view sink_id);

class KVProgress final : public Progress {
 public:
  // kv must outlive this.
  KVProgress(coordination::KV& kv, std::string_view sink, std::string_view sink_id,
             base::log::Logger logger)
      : kv_(kv), sink_(sink), key_(ProgressKey(sink, sink_id)), logger_(std::move(logger)) {}

  // The recorded number; none without a record. Fails when the store
  // fails or the record is not decimal digits:
  //   sink: progress: load "sink/progress/ch/a": <cause>
  base::Result<std::optional<uint64_t>> Load(const base::Context& ctx) override;
  // A failure is logged at warning level "sink progress: store".
  void Store(const base::Context& ctx, uint64_t seq) override;

 private:
  coordination::KV& kv_;
  const std::string sink_;
  const std::string key_;
  const base::log::Logger logger_;
};

}  // namespace orvel::sink
