#include "eventlog/store_transport.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "eventlog/snapshot_file.h"
#include "eventlog/snapshot_json.h"
#include "eventlog/store_format.h"
#include "eventlog/store_state.h"

namespace orvel::eventlog {
namespace {

using detail::DiskState;
using detail::DiskWake;

std::string_view View(const auto& bytes) { return {bytes.data(), bytes.size()}; }

base::Status PutSync(store::KVStore& kv, std::string_view key, std::string_view value) {
  store::KVBatch b;
  b.Put(key, value);
  return kv.Commit(b, /*sync=*/true);
}

// Moves it to the first event numbered above seq.
void SeekAfter(store::KVIterator& it, uint64_t seq) {
  if (seq == std::numeric_limits<uint64_t>::max()) {
    it.Seek(store::kEventsUpper);
    return;
  }
  it.Seek(store::EventKey(seq + 1));
}

base::Result<std::unique_ptr<store::KVIterator>> OpenEvents(store::KVStore& kv, store::Scan scan) {
  base::Result<std::unique_ptr<store::KVIterator>> it =
      kv.NewIterator(std::string(store::kEventsLower), std::string(store::kEventsUpper), scan);
  if (!it.ok()) return base::Wrap(it.error(), "eventlog: open event iterator");
  return it;
}

base::Error UnknownPayload() {
  return base::Error::Wrapping(kErrUnknownPayload.Text() + ": <nil>", {kErrUnknownPayload});
}

// Above this a flush's batch is not kept for the next.
constexpr size_t kKeptBatchBytes = 4 << 20;

class DiskWriteStream final : public WriteStream {
 public:
  explicit DiskWriteStream(std::shared_ptr<DiskState> s) : s_(std::move(s)) {}

  base::Result<size_t> Write(const base::Context&, Event event) override {
    if (event.payload == nullptr) return UnknownPayload();
    {
      base::MutexLock lock(s_->mu);
      if (s_->closed) return kErrLogClosed;
    }
    staged_.push_back(std::move(event));
    return size_t{0};
  }

  base::Status Flush(const base::Context&) override {
    std::optional<DiskWake> woken;
    {
      base::MutexLock lock(s_->mu);
      if (s_->closed) return kErrLogClosed;
      if (staged_.empty()) return base::OkStatus();
      store::KVBatch& batch = s_->flush_batch;
      batch.Clear();
      const uint64_t first = s_->next_seq;
      uint64_t seq = first;
      for (const Event& e : staged_) {
        const Envelope env{kEnvelopeVersion, seq, e.epoch, e.writer, e.payload};
        base::Result<std::string> bytes = s_->codec->Encode(env);
        if (!bytes.ok()) return bytes.error();
        batch.Put(store::EventKey(seq), *bytes);
        store::AssignIndexKey(s_->flush_key, TypeOf(*e.payload), seq);
        batch.Put(s_->flush_key, View(store::IndexValue(OccurredAt(*e.payload))));
        ++seq;
      }
      batch.Put(store::kLastSeqKey, View(store::EncodeSeq(seq - 1)));
      if (base::Status st = s_->store->Commit(batch, /*sync=*/true); !st.ok()) {
        return base::Wrap(st, "eventlog: write batch");
      }
      s_->next_seq = seq;
      // A flush of a long backlog leaves no room that large behind.
      if (batch.Bytes() > kKeptBatchBytes) batch = store::KVBatch();
      detail::KeepRecent(*s_, first, staged_);
      // Only following streams wait on the channel: with none open it stays
      // as it is until one comes (a channel is an allocation or three).
      if (s_->followers > 0) woken = std::exchange(s_->notify, DiskWake());
    }
    if (woken) woken->Close();
    staged_.clear();
    return base::OkStatus();
  }

  base::Status Err() const override { return base::OkStatus(); }

  base::Status Close() override {
    staged_.clear();
    return base::OkStatus();
  }

 private:
  const std::shared_ptr<DiskState> s_;
  std::vector<Event> staged_;  // written since the last successful flush
};

// Every event after a number, walking the event keys in order.
class DiskReadStream final : public ReadStream, public Scanner {
 public:
  DiskReadStream(std::shared_ptr<DiskState> s, std::unique_ptr<store::KVIterator> it,
                 const Position& position)
      : s_(std::move(s)),
        following_(*s_, position.follow),
        it_(std::move(it)),
        follow_(position.follow),
        resume_after_(position.seq) {}

  bool Next(const base::Context& ctx) override {
    if (!err_.ok()) return false;
    for (;;) {
      if (live_pos_ < live_.size()) return HandOutLive();
      if (it_ != nullptr) {
        if (it_->Valid()) return HandOut();
        if (base::Status st = it_->status(); !st.ok()) {
          err_ = base::Wrap(st, "eventlog: iterate events");
          return false;
        }
      }
      DiskWake wake;
      {
        base::MutexLock lock(s_->mu);
        scanned_.store(s_->next_seq - 1, std::memory_order_relaxed);
        if (!follow_ || s_->closed) return false;
        // The channel is taken before the look at what was flushed, and a
        // flush swaps it only after its commit: a flush that this look
        // misses wakes us.
        wake = s_->notify;
        live_.clear();
        live_pos_ = 0;
        if (detail::TakeRecent(
                *s_, resume_after_, [](const Event&) { return true; }, live_)) {
          // The iterator would pin the store's memory for nothing.
          it_.reset();
        } else if (base::Status st = Reseek(); !st.ok()) {
          err_ = st;
          return false;
        }
      }
      if (live_pos_ < live_.size()) continue;
      if (it_ != nullptr && (it_->Valid() || !it_->status().ok())) continue;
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
    live_.clear();
    live_pos_ = 0;
    if (it_ == nullptr) return base::OkStatus();
    const base::Status st = it_->status();
    it_.reset();
    if (!st.ok()) return base::Wrap(st, "eventlog: close event iterator");
    return base::OkStatus();
  }

  uint64_t Scanned() const override { return scanned_.load(std::memory_order_relaxed); }

 private:
  bool HandOut() {
    // The key, not the envelope, says where the stream stands, so that a
    // re-seek resumes right after this entry whatever its bytes hold.
    base::Result<uint64_t> at = store::EventKeySeq(it_->key());
    if (!at.ok()) {
      err_ = base::Wrap(at.error(), "eventlog: iterate events");
      return false;
    }
    base::Result<Event> e = detail::DecodeEvent(*s_->codec, it_->value());
    if (!e.ok()) {
      err_ = e.error();
      return false;
    }
    resume_after_ = *at;
    decoded_ = std::move(e).value();
    current_ = &decoded_;
    it_->Next();
    scanned_.store(*at - 1, std::memory_order_relaxed);
    return true;
  }

  bool HandOutLive() {
    held_ = std::move(live_[live_pos_++]);
    current_ = held_.get();
    resume_after_ = current_->seq;
    scanned_.store(resume_after_ - 1, std::memory_order_relaxed);
    return true;
  }

  // A fresh iterator, which sees every commit so far, after resume_after_.
  base::Status Reseek() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s_->mu) {
    it_.reset();
    // A reader re-seeks only once it has read all there was, so what is
    // left to read is the newest few events.
    base::Result<std::unique_ptr<store::KVIterator>> it =
        OpenEvents(*s_->store, store::Scan::kShort);
    if (!it.ok()) return it.error();
    it_ = std::move(it).value();
    SeekAfter(*it_, resume_after_);
    return base::OkStatus();
  }

  const std::shared_ptr<DiskState> s_;
  detail::Following following_;
  // Null after a failed re-seek or Close, and while the stream reads what
  // flushes keep in DiskState::recent.
  std::unique_ptr<store::KVIterator> it_;
  const bool follow_;
  uint64_t resume_after_;  // the number of the last event handed out
  // Taken from DiskState::recent, handed out from live_pos_ on.
  std::vector<std::shared_ptr<const Event>> live_;
  size_t live_pos_ = 0;
  Event decoded_;                      // the last event read from the store
  std::shared_ptr<const Event> held_;  // the last taken from live_
  const Event* current_ = &decoded_;
  base::Status err_;
  std::atomic<uint64_t> scanned_{0};
};

base::Status CheckCodec(store::KVStore& kv, const EventCodec& codec) {
  base::Result<std::optional<std::string>> stored = kv.Get(store::kCodecKey);
  if (!stored.ok()) return base::Wrap(stored.error(), "eventlog: read codec key");
  if (!stored->has_value()) {
    return base::Wrap(PutSync(kv, store::kCodecKey, codec.Name()), "eventlog: write codec key");
  }
  if (**stored != codec.Name()) {
    return base::Error(
        absl::StrFormat("eventlog: store codec %s differs from the configured codec %s",
                        base::Quote(**stored), base::Quote(codec.Name())));
  }
  return base::OkStatus();
}

// One more than the larger of the recorded last number and the newest
// stored event's: compaction may have removed the newest events, and their
// numbers are never given again.
base::Result<uint64_t> RecoverNextSeq(store::KVStore& kv) {
  base::Result<std::optional<std::string>> stored = kv.Get(store::kLastSeqKey);
  if (!stored.ok()) return base::Wrap(stored.error(), "eventlog: read last sequence key");
  uint64_t last = 0;
  if (stored->has_value()) {
    base::Result<uint64_t> recorded = store::DecodeSeq(**stored);
    if (!recorded.ok()) return recorded.error();
    last = *recorded;
  }
  base::Result<std::unique_ptr<store::KVIterator>> it = OpenEvents(kv, store::Scan::kShort);
  if (!it.ok()) return it.error();
  (*it)->SeekToLast();
  if ((*it)->Valid()) {
    base::Result<uint64_t> newest = store::EventKeySeq((*it)->key());
    if (!newest.ok()) return base::Wrap(newest.error(), "eventlog: read newest event key");
    last = std::max(last, *newest);
  } else if (base::Status st = (*it)->status(); !st.ok()) {
    return base::Wrap(st.error(), "eventlog: iterate events");
  }
  return last + 1;
}

class DiskTransportImpl final : public DiskTransport, public CompactSnapshotSaver {
 public:
  explicit DiskTransportImpl(std::shared_ptr<DiskState> s) : s_(std::move(s)) {}

  base::Status Close() override {
    base::Status result;
    std::call_once(once_, [&] {
      DiskWake wake;
      {
        base::MutexLock lock(s_->mu);
        s_->closed = true;
        wake = s_->notify;
      }
      wake.Close();
      {
        base::MutexLock lock(s_->mu);
        s_->compact_done.Wait(
            lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s_->mu) { return s_->compacting == 0; });
      }
      result = s_->store->Close();
    });
    return result;
  }

  eventlog::Durability Durability() const override {
    return {.persistent = true, .replay_from_seq = true, .shared = false};
  }

  base::Result<uint64_t> LastSeq(const base::Context&) override {
    base::MutexLock lock(s_->mu);
    return s_->next_seq - 1;
  }

  base::Result<Snapshot> LoadSnapshot(const base::Context&) override {
    base::MutexLock lock(s_->mu);
    if (s_->closed) return kErrLogClosed;
    return ReadStoredSnapshot();
  }

  base::Status SaveSnapshot(const base::Context& ctx, Snapshot snapshot) override {
    return SaveSnapshotFrom(ctx, snapshot);
  }

  base::Status SaveSnapshotFrom(const base::Context&, const Snapshot& snapshot) override {
    return Save(snapshot, /*compact=*/false);
  }

  base::Status SaveCompactSnapshot(const base::Context&, const Snapshot& snapshot) override {
    return Save(snapshot, /*compact=*/true);
  }

  base::Result<std::unique_ptr<ReadStream>> Reader(const base::Context&,
                                                   const Position& position) override {
    base::MutexLock lock(s_->mu);
    if (s_->closed) return kErrLogClosed;
    if (!position.types.empty()) return detail::NewIndexReadStream(s_, position);
    base::Result<std::unique_ptr<store::KVIterator>> it =
        OpenEvents(*s_->store, store::Scan::kLong);
    if (!it.ok()) return it.error();
    SeekAfter(**it, position.seq);
    return std::unique_ptr<ReadStream>(
        std::make_unique<DiskReadStream>(s_, std::move(it).value(), position));
  }

  base::Result<std::unique_ptr<WriteStream>> Writer(const base::Context&) override {
    {
      base::MutexLock lock(s_->mu);
      if (s_->closed) return kErrLogClosed;
    }
    return std::unique_ptr<WriteStream>(std::make_unique<DiskWriteStream>(s_));
  }

  base::Result<int> Compact(const base::Context& ctx, const Retention& retention,
                            base::Time now) override {
    return detail::CompactDisk(*s_, ctx, retention, now);
  }

  base::Status CheckStorage() override {
    {
      base::MutexLock lock(s_->mu);
      if (s_->closed) return base::OkStatus();
    }
    return s_->store->CheckFiles();
  }

 private:
  // A snapshot whose state is vouched for as compact JSON skips the check
  // of the whole document (tens of megabytes from the engine's encoder).
  base::Status Save(const Snapshot& snapshot, bool compact) {
    base::MutexLock lock(s_->mu);
    if (s_->closed) return kErrLogClosed;
    if (!s_->snapshot_known) {
      // A stored snapshot that does not decode is replaced: keeping it would
      // fail this and every later save, and no start could use it anyway.
      base::Result<Snapshot> stored = ReadStoredSnapshot();
      if (!stored.ok() && !s_->snapshot_known) return stored.error();
    }
    const uint64_t seq = snapshot.seq;
    if (s_->snapshot_seq && *s_->snapshot_seq >= seq) return base::OkStatus();
    // A snapshot file written into a folder that replaced the store's
    // would belong to no store.
    if (base::Status st = s_->store->CheckFiles(); !st.ok()) {
      return base::Wrap(st, "eventlog: write snapshot");
    }
    base::Result<SnapshotRecord> record =
        compact ? SnapshotRecord::OfCompact(snapshot) : SnapshotRecord::Of(snapshot);
    if (!record.ok()) return base::Wrap(record.error(), "eventlog: encode snapshot");
    if (s_->snapshot_file.empty()) {
      store::KVBatch b;
      b.PutPieces(store::kSnapshotKey, record->Pieces());
      if (base::Status st = s_->store->Commit(b, /*sync=*/true); !st.ok()) {
        s_->snapshot_known = false;  // read it again rather than guess what the store kept
        return base::Wrap(st, "eventlog: write snapshot");
      }
      s_->snapshot_seq = seq;
      return base::OkStatus();
    }
    // A file of its own: put in the store, tens of megabytes would be
    // copied into its batch, its journal and its memory table, and written
    // out once more when that table is flushed.
    if (base::Status st = detail::WriteSnapshotFile(s_->snapshot_file, record->Pieces());
        !st.ok()) {
      s_->snapshot_known = false;
      return base::Wrap(st, "eventlog: write snapshot");
    }
    s_->snapshot_seq = seq;
    if (!s_->snapshot_key_stored) return base::OkStatus();
    // One left under the key by an earlier version is older now; the file
    // must stay after a crash before the key goes.
    if (base::Status st = base::SyncFolderOf(s_->snapshot_file); !st.ok()) {
      return base::Wrap(st, "eventlog: write snapshot");
    }
    store::KVBatch b;
    b.Delete(store::kSnapshotKey);
    if (base::Status st = s_->store->Commit(b, /*sync=*/true); !st.ok()) {
      return base::Wrap(st, "eventlog: delete snapshot key");
    }
    s_->snapshot_key_stored = false;
    return base::OkStatus();
  }

  // The stored snapshot (zero when none), noting its seq for later saves;
  // a read failure leaves that unknown, a decode failure notes none. With a
  // snapshot file, one under the key (saved there by an earlier build, or
  // by one started again on this store) counts too; the newer one wins.
  base::Result<Snapshot> ReadStoredSnapshot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s_->mu) {
    base::Result<std::optional<std::string>> stored = s_->store->Get(store::kSnapshotKey);
    if (!stored.ok()) return base::Wrap(stored.error(), "eventlog: read snapshot key");
    std::optional<std::string> file;
    if (!s_->snapshot_file.empty()) {
      base::Result<std::string> read = base::ReadFile(s_->snapshot_file);
      if (read.ok()) {
        file = std::move(read).value();
      } else if (!base::Is(read.error(), base::kErrNotExist)) {
        return base::Wrap(read.error(), "eventlog: read snapshot file");
      }
    }
    s_->snapshot_known = true;
    s_->snapshot_seq.reset();
    s_->snapshot_key_stored = stored->has_value();
    std::optional<Snapshot> newest;
    for (const std::optional<std::string>* bytes : {&*stored, &file}) {
      if (!bytes->has_value()) continue;
      base::Result<Snapshot> snapshot = SnapshotFromJSON(**bytes);
      if (!snapshot.ok()) return base::Wrap(snapshot.error(), "eventlog: decode snapshot");
      if (!newest || snapshot->seq >= newest->seq) newest = std::move(snapshot).value();
    }
    if (!newest) return Snapshot{};
    s_->snapshot_seq = newest->seq;
    return std::move(newest).value();
  }

  const std::shared_ptr<DiskState> s_;
  std::once_flag once_;
};

}  // namespace

namespace detail {

void KeepRecent(DiskState& state, uint64_t first, std::vector<Event>& flushed) {
  if (state.followers == 0) {
    // Nobody would take them, and kept they would hold the payloads whose
    // memory the writer reuses once the log lets go of them.
    state.recent.clear();
    flushed.clear();
    return;
  }
  for (Event& e : flushed) {
    e.seq = first++;
    state.recent.push_back(std::make_shared<const Event>(std::move(e)));
  }
  flushed.clear();
  while (state.recent.size() > kRecentEvents) state.recent.pop_front();
}

base::Result<Event> DecodeEvent(const EventCodec& codec, std::string_view bytes) {
  base::Result<Envelope> env = codec.Decode(bytes);
  if (!env.ok()) return env.error();
  if (env->payload == nullptr) return UnknownPayload();
  return NewEvent(env->seq, *env);
}

}  // namespace detail

base::Result<std::unique_ptr<DiskTransport>> NewDiskTransport(
    std::unique_ptr<store::KVStore> kv, std::shared_ptr<const EventCodec> codec,
    base::log::Logger logger) {
  return NewDiskTransport(std::move(kv), std::move(codec), std::move(logger), "");
}

base::Result<std::unique_ptr<DiskTransport>> NewDiskTransport(
    std::unique_ptr<store::KVStore> kv, std::shared_ptr<const EventCodec> codec,
    base::log::Logger logger, std::string snapshot_file) {
  auto fail = [&kv](const base::Error& err) -> base::Error {
    const base::Status close = kv->Close();
    return close.ok() ? err : base::Join(err, close.error());
  };
  if (codec == nullptr) return fail(base::Error("eventlog: disk transport: no codec"));
  if (base::Status st = CheckCodec(*kv, *codec); !st.ok()) return fail(st.error());
  base::Result<uint64_t> next = RecoverNextSeq(*kv);
  if (!next.ok()) return fail(next.error());
  base::Result<bool> built = detail::DiskIndexBuilt(*kv);
  if (!built.ok()) return fail(built.error());
  if (!*built) {
    if (base::Status st = detail::BuildDiskIndex(*kv, *codec, logger); !st.ok()) {
      return fail(st.error());
    }
  }
  if (!snapshot_file.empty()) detail::RemoveUnfinishedSnapshotFiles(snapshot_file, logger);
  auto state =
      std::make_shared<DiskState>(std::move(kv), std::move(codec), *next, std::move(snapshot_file));
  return std::unique_ptr<DiskTransport>(std::make_unique<DiskTransportImpl>(std::move(state)));
}

base::Result<std::unique_ptr<DiskTransport>> NewDiskTransport(
    std::string_view path, std::shared_ptr<const EventCodec> codec, base::log::Logger logger) {
  base::Result<std::unique_ptr<store::KVStore>> kv = store::OpenRocksStore(path, logger);
  if (!kv.ok()) return kv.error();
  return NewDiskTransport(std::move(kv).value(), std::move(codec), std::move(logger),
                          SnapshotFilePath(path));
}

std::string SnapshotFilePath(std::string_view store_dir) {
  std::string path(store_dir);
  path.append("/").append(kSnapshotFileName);
  return path;
}

}  // namespace orvel::eventlog
