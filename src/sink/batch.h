#pragma once
// The sequence number of a batch: the highest seq among its items, which an
// output stores as its cursor once the batch is delivered.

#include <algorithm>
#include <cstdint>
#include <span>

#include "eventlog/event.h"
#include "sink/row.h"

namespace orvel::sink {

// 0 for an empty batch; rows of one event share a seq, and a batch need not
// be in seq order.
inline uint64_t BatchSeq(std::span<const Row> rows) {
  uint64_t seq = 0;
  for (const Row& r : rows) seq = std::max(seq, r.seq);
  return seq;
}
inline uint64_t BatchSeq(std::span<const eventlog::Event> events) {
  uint64_t seq = 0;
  for (const eventlog::Event& e : events) seq = std::max(seq, e.seq);
  return seq;
}

}  // namespace orvel::sink
