#pragma once
// The settings that every output which keeps its own place shares: each
// sink's Options embeds them as `output`, so a new one is added once.

#include <memory>

#include "base/log.h"
#include "eventlog/json_codec.h"
#include "sink/sink.h"

namespace orvel::sink {

struct OutputOptions {
  // Null: none; LastSeq is 0 (and the file sink syncs nothing).
  std::unique_ptr<Cursor> cursor;
  // Null: WriteEvents is refused.
  std::shared_ptr<const eventlog::EventCodec> codec;
  base::log::Logger logger;
};

}  // namespace orvel::sink
