// The type index of the embedded store: its backfill, and the per-kind read
// stream that walks the index entries of the wanted kinds and merges them by
// sequence number.

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "eventlog/store_format.h"
#include "eventlog/store_state.h"

namespace orvel::eventlog::detail {
namespace {

std::string_view View(const auto& bytes) { return {bytes.data(), bytes.size()}; }

base::Error BuildError(std::string_view what, const base::Error& cause) {
  return base::Wrap(cause, absl::StrFormat("eventlog: build type index: %s", what));
}

// The entries of one kind in the stream's snapshot.
struct KindIter {
  std::string type;
  std::unique_ptr<store::KVIterator> it;
  uint64_t seq = 0;  // the number of the current entry, when on one
  bool on_entry = false;
};

// Positions k.it at the first entry numbered above after and reads its
// number.
base::Status SeekKind(KindIter& k, uint64_t after) {
  if (after == std::numeric_limits<uint64_t>::max()) {
    k.it->Seek(store::IndexBounds(k.type).second);
  } else {
    k.it->Seek(store::IndexKey(k.type, after + 1));
  }
  k.on_entry = false;
  if (!k.it->Valid()) return base::OkStatus();
  base::Result<uint64_t> seq = store::IndexKeySeq(k.it->key(), k.type);
  if (!seq.ok()) return seq.error();
  k.seq = *seq;
  k.on_entry = true;
  return base::OkStatus();
}

base::Status AdvanceKind(KindIter& k) {
  k.it->Next();
  k.on_entry = false;
  if (!k.it->Valid()) return base::OkStatus();
  base::Result<uint64_t> seq = store::IndexKeySeq(k.it->key(), k.type);
  if (!seq.ok()) return seq.error();
  k.seq = *seq;
  k.on_entry = true;
  return base::OkStatus();
}

// One positioned iterator per name over a snapshot.
base::Result<std::vector<KindIter>> OpenKinds(const store::KVSnapshot& snap,
                                              const std::vector<std::string>& types, uint64_t after,
                                              store::Scan scan) {
  std::vector<KindIter> kinds;
  kinds.reserve(types.size());
  for (const std::string& type : types) {
    auto [lower, upper] = store::IndexBounds(type);
    base::Result<std::unique_ptr<store::KVIterator>> it =
        snap.NewIterator(std::move(lower), std::move(upper), scan);
    if (!it.ok()) {
      return base::Wrap(it.error(),
                        absl::StrFormat("eventlog: open index iterator %s", base::Quote(type)));
    }
    KindIter k{type, std::move(it).value()};
    if (base::Status st = SeekKind(k, after); !st.ok()) {
      return base::Wrap(st.error(), "eventlog: iterate type index");
    }
    kinds.push_back(std::move(k));
  }
  return kinds;
}

class DiskIndexReadStream final : public ReadStream, public Scanner {
 public:
  DiskIndexReadStream(std::shared_ptr<DiskState> s, std::unique_ptr<store::KVSnapshot> snap,
                      std::vector<std::string> types, std::vector<KindIter> kinds,
                      const Position& position)
      : s_(std::move(s)),
        following_(*s_, position.follow),
        snap_(std::move(snap)),
        types_(std::move(types)),
        kinds_(std::move(kinds)),
        follow_(position.follow),
        resume_after_(position.seq) {}

  bool Next(const base::Context& ctx) override {
    if (!err_.ok()) return false;
    for (;;) {
      if (live_pos_ < live_.size()) return HandOutLive();
      if (KindIter* k = Lowest(); k != nullptr) return HandOut(*k);
      for (const KindIter& k : kinds_) {
        if (base::Status st = k.it->status(); !st.ok()) {
          err_ = base::Wrap(st, "eventlog: iterate type index");
          return false;
        }
      }
      DiskWake wake;
      {
        base::MutexLock lock(s_->mu);
        scanned_.store(s_->next_seq - 1, std::memory_order_relaxed);
        if (!follow_ || s_->closed) return false;
        wake = s_->notify;
        live_.clear();
        live_pos_ = 0;
        if (detail::TakeRecent(
                *s_, resume_after_, [this](const Event& e) { return Wanted(e); }, live_)) {
          // Every kept event up to the last flushed one has been looked at.
          resume_after_ = std::max(resume_after_, s_->next_seq - 1);
          // The snapshot would pin the store's memory for nothing.
          kinds_.clear();
          snap_.reset();
        } else if (base::Status st = ReseekAll(); !st.ok()) {
          err_ = st;
          return false;
        }
      }
      if (live_pos_ < live_.size() || AnyValid()) continue;
      base::Result<int> woken =
          base::Select(ctx, base::OnRecv(wake, [](std::optional<std::monostate>) {}));
      if (!woken.ok()) {
        err_ = ctx.Err();
        return false;
      }
    }
  }

  const Event& Data() const override { return *current_; }
  base::Status Err() const override { return err_; }

  base::Status Close() override {
    following_.Leave();
    std::vector<base::Status> errs;
    for (const KindIter& k : kinds_) {
      if (base::Status st = k.it->status(); !st.ok()) {
        errs.push_back(base::Wrap(st, "eventlog: close index iterator"));
      }
    }
    kinds_.clear();
    snap_.reset();
    live_.clear();
    live_pos_ = 0;
    return base::Join(errs);
  }

  uint64_t Scanned() const override { return scanned_.load(std::memory_order_relaxed); }

 private:
  // The kind whose current entry has the smallest number; on equal numbers
  // the one named first.
  KindIter* Lowest() {
    KindIter* best = nullptr;
    for (KindIter& k : kinds_) {
      if (k.on_entry && (best == nullptr || k.seq < best->seq)) best = &k;
    }
    return best;
  }

  // True when some iterator is on an entry or has failed, so that Next
  // hands out or reports it without waiting.
  bool AnyValid() const {
    return std::any_of(kinds_.begin(), kinds_.end(),
                       [](const KindIter& k) { return k.on_entry || !k.it->status().ok(); });
  }

  bool HandOut(KindIter& k) {
    const uint64_t seq = k.seq;
    base::Result<Event> e = Fetch(seq);
    if (!e.ok()) {
      err_ = e.error();
      return false;
    }
    if (base::Status st = AdvanceKind(k); !st.ok()) {
      err_ = base::Wrap(st, "eventlog: iterate type index");
      return false;
    }
    resume_after_ = seq;
    decoded_ = std::move(e).value();
    current_ = &decoded_;
    scanned_.store(seq - 1, std::memory_order_relaxed);
    return true;
  }

  // Handed out from what was taken from DiskState::recent; resume_after_
  // is already past it.
  bool HandOutLive() {
    held_ = std::move(live_[live_pos_++]);
    current_ = held_.get();
    scanned_.store(current_->seq - 1, std::memory_order_relaxed);
    return true;
  }

  bool Wanted(const Event& e) const {
    const std::string_view type = TypeOf(*e.payload);
    return std::find(types_.begin(), types_.end(), type) != types_.end();
  }

  // The event from the stream's own snapshot, where it exists for as long as
  // its index entry does, even when a compaction pass has since removed it.
  base::Result<Event> Fetch(uint64_t seq) {
    base::Result<std::optional<std::string>> bytes = snap_->Get(store::EventKey(seq));
    if (!bytes.ok()) {
      return base::Wrap(bytes.error(), absl::StrFormat("eventlog: read event %d", seq));
    }
    if (!bytes->has_value()) {
      return base::Error(
          absl::StrFormat("eventlog: read event %d: index entry without event", seq));
    }
    base::Result<Event> e = DecodeEvent(*s_->codec, **bytes);
    if (!e.ok()) return base::Wrap(e.error(), absl::StrFormat("eventlog: decode event %d", seq));
    return e;
  }

  // A new snapshot and fresh iterators after resume_after_. Restarting every
  // kind there is sound: an exhausted stream has handed out every wanted
  // entry of its snapshot up to that number. On failure the old ones stay.
  base::Status ReseekAll() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s_->mu) {
    base::Result<std::unique_ptr<store::KVSnapshot>> snap = s_->store->NewSnapshot();
    if (!snap.ok()) return base::Wrap(snap.error(), "eventlog: take snapshot");
    base::Result<std::vector<KindIter>> kinds =
        OpenKinds(**snap, types_, resume_after_, store::Scan::kShort);
    if (!kinds.ok()) return kinds.error();
    kinds_ = std::move(kinds).value();
    snap_ = std::move(snap).value();
    return base::OkStatus();
  }

  const std::shared_ptr<DiskState> s_;
  Following following_;
  // Null, and kinds_ empty, while the stream reads what flushes keep in
  // DiskState::recent.
  std::unique_ptr<store::KVSnapshot> snap_;
  const std::vector<std::string> types_;  // as first named, each once
  std::vector<KindIter> kinds_;           // one per entry of types_, in its order
  const bool follow_;
  // The number of the last event handed out, or of the last one looked at
  // in DiskState::recent.
  uint64_t resume_after_;
  std::vector<std::shared_ptr<const Event>> live_;  // handed out from live_pos_ on
  size_t live_pos_ = 0;
  Event decoded_;                      // the last event read from the store
  std::shared_ptr<const Event> held_;  // the last taken from live_
  const Event* current_ = &decoded_;
  base::Status err_;
  std::atomic<uint64_t> scanned_{0};
};

}  // namespace

base::Result<bool> DiskIndexBuilt(store::KVStore& kv) {
  base::Result<std::optional<std::string>> marker = kv.Get(store::kIndexMarkerKey);
  if (!marker.ok()) return base::Wrap(marker.error(), "eventlog: read index marker key");
  return marker->has_value();
}

base::Status BuildDiskIndex(store::KVStore& kv, const EventCodec& codec,
                            const base::log::Logger& logger) {
  base::Result<std::unique_ptr<store::KVIterator>> opened = kv.NewIterator(
      std::string(store::kEventsLower), std::string(store::kEventsUpper), store::Scan::kLong);
  if (!opened.ok()) return BuildError("open iterator", opened.error());
  store::KVIterator& it = **opened;
  it.SeekToFirst();
  store::KVBatch batch;
  if (!it.Valid()) {
    if (base::Status st = it.status(); !st.ok()) return BuildError("iterate", st.error());
    batch.Put(store::kIndexMarkerKey, store::kIndexMarkerValue);
    return base::Wrap(kv.Commit(batch, /*sync=*/true), "eventlog: write index marker");
  }
  logger.Info("eventlog: building type index");
  uint64_t count = 0;
  for (; it.Valid(); it.Next()) {
    // The index points at the key the event is stored under.
    base::Result<uint64_t> seq = store::EventKeySeq(it.key());
    if (!seq.ok()) return BuildError("iterate", seq.error());
    base::Result<Event> e = DecodeEvent(codec, it.value());
    if (!e.ok()) return BuildError(absl::StrFormat("decode event %d", *seq), e.error());
    batch.Put(store::IndexKey(TypeOf(*e->payload), *seq), View(store::IndexValue(e->at)));
    if (batch.Count() >= kIndexBuildBatch) {
      if (base::Status st = kv.Commit(batch, /*sync=*/false); !st.ok()) {
        return BuildError("commit", st.error());
      }
      batch.Clear();
    }
    ++count;
  }
  if (base::Status st = it.status(); !st.ok()) return BuildError("iterate", st.error());
  // The marker travels only in the last, synchronous batch, so a build cut
  // short runs again at the next open.
  batch.Put(store::kIndexMarkerKey, store::kIndexMarkerValue);
  if (base::Status st = kv.Commit(batch, /*sync=*/true); !st.ok()) {
    return BuildError("commit", st.error());
  }
  logger.Info("eventlog: type index built", {{"count", count}});
  return base::OkStatus();
}

base::Result<std::unique_ptr<ReadStream>> NewIndexReadStream(
    const std::shared_ptr<DiskState>& state, const Position& position) {
  std::vector<std::string> types;
  for (const std::string& t : position.types) {
    if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  }
  base::Result<std::unique_ptr<store::KVSnapshot>> snap = state->store->NewSnapshot();
  if (!snap.ok()) return base::Wrap(snap.error(), "eventlog: take snapshot");
  base::Result<std::vector<KindIter>> kinds =
      OpenKinds(**snap, types, position.seq, store::Scan::kLong);
  if (!kinds.ok()) return kinds.error();
  return std::unique_ptr<ReadStream>(std::make_unique<DiskIndexReadStream>(
      state, std::move(snap).value(), std::move(types), std::move(kinds).value(), position));
}

}  // namespace orvel::eventlog::detail
