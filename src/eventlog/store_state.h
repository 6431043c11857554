#pragma once
// What the embedded store transport's files share: the transport's state,
// which its streams hold too (so that a stream stays safe to use after the
// transport object is gone), and the type-index and compaction operations
// over it. Private to the package.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/store_kv.h"

namespace orvel::eventlog::detail {

// Closed (and replaced) at every successful flush, which wakes every reader
// waiting at the end of the log at once; closed for good by Close.
using DiskWake = base::Chan<std::monostate>;

struct DiskState {
  DiskState(std::unique_ptr<store::KVStore> kv, std::shared_ptr<const EventCodec> c, uint64_t next,
            std::string snapshot_path)
      : store(std::move(kv)),
        codec(std::move(c)),
        snapshot_file(std::move(snapshot_path)),
        next_seq(next) {}

  const std::unique_ptr<store::KVStore> store;
  const std::shared_ptr<const EventCodec> codec;
  // Where snapshots are saved, or empty to keep them under the store's
  // snapshot key.
  const std::string snapshot_file;

  // Held for every whole flush, snapshot call, stream creation and re-seek,
  // so that numbers follow commit order and a reader never misses a wake-up.
  base::Mutex mu;
  uint64_t next_seq ABSL_GUARDED_BY(mu);  // the number the next flushed event gets
  // The stored snapshot's seq, learnt by the first load or save (which
  // decode the stored one anyway) and set by every save, so that a later
  // save need not read and decode tens of megabytes only to compare it.
  // Empty when none is stored or the stored one does not decode: the next
  // save then replaces it.
  bool snapshot_known ABSL_GUARDED_BY(mu) = false;
  std::optional<uint64_t> snapshot_seq ABSL_GUARDED_BY(mu);
  // Whether the snapshot key holds a value (learnt with snapshot_seq), which
  // a save into snapshot_file then removes.
  bool snapshot_key_stored ABSL_GUARDED_BY(mu) = false;
  bool closed ABSL_GUARDED_BY(mu) = false;
  // A flush's batch and index key, kept for their room: at high rates a
  // flush is a few hundred events, each with two keys.
  store::KVBatch flush_batch ABSL_GUARDED_BY(mu);
  std::string flush_key ABSL_GUARDED_BY(mu);
  DiskWake notify ABSL_GUARDED_BY(mu);
  // The newest flushed events as they were written, numbered without gaps
  // up to next_seq - 1, at most kRecentEvents of them: a following reader
  // at the end takes them from here instead of opening an iterator and
  // decoding what the flush has just encoded. Empty while no stream
  // follows (followers == 0).
  std::deque<std::shared_ptr<const Event>> recent ABSL_GUARDED_BY(mu);
  int followers ABSL_GUARDED_BY(mu) = 0;   // following streams open (Following)
  int compacting ABSL_GUARDED_BY(mu) = 0;  // passes running
  base::CondVar compact_done;              // signalled when a pass ends
};

// How many flushed events DiskState keeps for following readers: more than
// the largest batch the committer writes, so that a reader that was waiting
// at the end takes a whole flush from memory.
inline constexpr size_t kRecentEvents = 4096;

// Moves the events a flush has just committed, numbered from first on, to
// the end of state.recent (leaving flushed empty) and drops the oldest
// beyond kRecentEvents; while no stream follows, empties state.recent
// instead.
void KeepRecent(DiskState& state, uint64_t first, std::vector<Event>& flushed)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu);

// Counts a following stream in DiskState::followers from its making, which
// happens under state.mu, until Leave or its end; a stream that does not
// follow is not counted.
class Following {
 public:
  Following(DiskState& state, bool follow) : state_(follow ? &state : nullptr) {
    // Streams are made in the transport's calls that hold it.
    state.mu.AssertHeld();
    if (follow) ++state.followers;
  }
  Following(const Following&) = delete;
  Following& operator=(const Following&) = delete;
  ~Following() { Leave(); }

  // Idempotent; takes state.mu.
  void Leave() {
    if (state_ == nullptr) return;
    base::MutexLock lock(state_->mu);
    --state_->followers;
    state_ = nullptr;
  }

 private:
  DiskState* state_;
};

// The kept events numbered above after, up to the last flushed one, appended
// to out in order; false (and out untouched) when the oldest of them is no
// longer kept, so that the reader must read the store. keep filters them.
template <class Keep>
bool TakeRecent(const DiskState& state, uint64_t after, Keep keep,
                std::vector<std::shared_ptr<const Event>>& out)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu) {
  const uint64_t last = state.next_seq - 1;
  if (after >= last) return true;
  if (state.recent.empty() || state.recent.front()->seq > after + 1) return false;
  for (auto it = state.recent.begin() +
                 static_cast<std::ptrdiff_t>(after + 1 - state.recent.front()->seq);
       it != state.recent.end(); ++it) {
    if (keep(**it)) out.push_back(*it);
  }
  return true;
}

// The event stored as bytes: the decoded envelope's number, stamp and
// payload; `at` from the payload. A codec failure comes back unwrapped.
base::Result<Event> DecodeEvent(const EventCodec& codec, std::string_view bytes);

// Whether the type index is complete (its marker key is present).
base::Result<bool> DiskIndexBuilt(store::KVStore& kv);

// Writes the index entry of every stored event, in batches of
// kIndexBuildBatch entries committed without a sync, then the marker in a
// final synchronous batch. A build cut short leaves no marker and runs
// again at the next open, rewriting equal entries.
inline constexpr size_t kIndexBuildBatch = 1000;
base::Status BuildDiskIndex(store::KVStore& kv, const EventCodec& codec,
                            const base::log::Logger& logger);

// The per-kind stream of position (types not empty). The caller holds
// state->mu.
base::Result<std::unique_ptr<ReadStream>> NewIndexReadStream(
    const std::shared_ptr<DiskState>& state, const Position& position)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state->mu);

// DiskTransport::Compact.
base::Result<int> CompactDisk(DiskState& state, const base::Context& ctx,
                              const Retention& retention, base::Time now);

}  // namespace orvel::eventlog::detail
