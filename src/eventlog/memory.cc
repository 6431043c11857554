#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/inlined_vector.h"
#include "absl/strings/str_format.h"
#include "base/chan.h"
#include "base/mutex.h"
#include "eventlog/log.h"

namespace orvel::eventlog {
namespace {

// Closed (and replaced) at every flush that adds events, which wakes every
// reader waiting at the end of the log at once.
using WakeChan = base::Chan<std::monostate>;

// Events per chunk: small beside any useful limit, large enough that a
// reader takes one chunk reference per run of events.
constexpr size_t kChunkEvents = 1024;

// A run of kept events in number order. Only the newest chunk takes new
// events, into room reserved when it was made, so an event never moves; a
// thinned chunk is replaced by a new one with the survivors. A reader holds
// the chunk it hands out from, so its events outlive a thinning.
struct Chunk {
  std::vector<Event> events;  // never empty once in the log
  size_t bytes = 0;           // the footprint of events (EventBytes)
  // Every check_executed numbered at or below it is gone from this chunk.
  uint64_t thinned_through = 0;

  uint64_t first_seq() const { return events.front().seq; }
  uint64_t last_seq() const { return events.back().seq; }
};

// Shared by the transport and its streams, so that a stream stays safe to
// use after the transport object is gone.
struct MemoryLog {
  explicit MemoryLog(size_t limit) : limit(limit) {}

  base::Mutex mu;
  std::deque<std::shared_ptr<Chunk>> chunks ABSL_GUARDED_BY(mu);
  uint64_t last_seq ABSL_GUARDED_BY(mu) = 0;
  size_t bytes ABSL_GUARDED_BY(mu) = 0;   // of every kept event
  size_t events ABSL_GUARDED_BY(mu) = 0;  // kept
  // The number of the newest check_executed dropped, 0 before the first;
  // every check_executed at or below it is gone.
  uint64_t dropped_through ABSL_GUARDED_BY(mu) = 0;
  const size_t limit;  // 0: none
  bool closed ABSL_GUARDED_BY(mu) = false;
  WakeChan notify ABSL_GUARDED_BY(mu);
  Snapshot snapshot ABSL_GUARDED_BY(mu);
};

// What malloc takes for a block of n bytes: glibc rounds a request and its
// 8-byte header up to 16 bytes.
size_t Block(size_t n) { return std::max<size_t>((n + 8 + 15) & ~size_t{15}, 32); }

size_t Heap(const std::string& s) {
  static const size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? Block(s.capacity() + 1) : 0;
}

template <class... Strings>
size_t Heap(const std::string& first, const Strings&... rest) {
  return Heap(first) + (Heap(rest) + ...);
}

size_t Heap(const state::ObjectID& id) { return Heap(id.host, id.service); }
size_t Heap(const state::CheckResult& r) { return Heap(r.object_id) + Heap(r.output, r.perfdata); }

// The heap bytes a payload holds beyond its own block.
struct PayloadHeap {
  size_t operator()(const CheckExecuted& p) const { return Heap(p.result); }
  size_t operator()(const StateChanged& p) const { return Heap(p.id); }
  size_t operator()(const ReachabilityChanged& p) const { return Heap(p.id); }
  size_t operator()(const HandlerExecuted& p) const { return Heap(p.handler) + Heap(p.result); }
  size_t operator()(const NotificationRequested& p) const {
    size_t n = Heap(p.id) + Heap(p.notification_id, p.output, p.perfdata, p.author, p.comment);
    if (p.contacts) {
      n += Block(p.contacts->capacity() * sizeof(std::string));
      for (const std::string& c : *p.contacts) n += Heap(c);
    }
    return n;
  }
  size_t operator()(const NotificationSent& p) const {
    return Heap(p.id) + Heap(p.notification_id, p.contact);
  }
  size_t operator()(const NotificationFailed& p) const {
    return Heap(p.id) + Heap(p.notification_id, p.contact, p.err);
  }
  size_t operator()(const AcknowledgementSet& p) const {
    return Heap(p.id) + Heap(p.author, p.comment);
  }
  size_t operator()(const AcknowledgementCleared& p) const { return Heap(p.id) + Heap(p.author); }
  size_t operator()(const CommentAdded& p) const {
    return Heap(p.id) + Heap(p.comment_id, p.author, p.text);
  }
  size_t operator()(const CommentDeleted& p) const { return Heap(p.id) + Heap(p.comment_id); }
  size_t operator()(const DowntimeScheduled& p) const {
    return Heap(p.id) + Heap(p.downtime_id, p.author, p.comment);
  }
  size_t operator()(const FlexibleDowntimeScheduled& p) const {
    return Heap(p.id) + Heap(p.downtime_id, p.author, p.comment);
  }
  size_t operator()(const TriggeredDowntimeScheduled& p) const {
    return Heap(p.id) + Heap(p.downtime_id, p.by, p.author, p.comment);
  }
  size_t operator()(const DowntimeStarted& p) const { return Heap(p.id) + Heap(p.downtime_id); }
  size_t operator()(const DowntimeCancelled& p) const {
    return Heap(p.id) + Heap(p.downtime_id, p.author);
  }
  size_t operator()(const ObjectNotificationsSet& p) const { return Heap(p.id) + Heap(p.author); }
  size_t operator()(const ObjectToggleSet& p) const { return Heap(p.id) + Heap(p.author); }
  size_t operator()(const ProgramNotificationsSet& p) const { return Heap(p.author); }
  size_t operator()(const ProgramToggleSet& p) const { return Heap(p.author); }
  size_t operator()(const ContactNotificationsSet& p) const { return Heap(p.contact, p.author); }
  size_t operator()(const ObjectRetired& p) const { return Heap(p.id); }
  size_t operator()(const ConfigReloaded& p) const { return Heap(p.generation); }
  size_t operator()(const ConfigReloadRejected& p) const { return Heap(p.err); }
};

// What keeping the event costs: its slot in a chunk, its writer's text and
// its payload's block (made by make_shared, so with the control block) with
// the texts the payload holds.
size_t EventBytes(const Event& e) {
  // libstdc++'s make_shared block: two counts and a vtable pointer.
  constexpr size_t kControl = 16;
  return sizeof(Event) + Heap(e.writer) + Block(kControl + sizeof(Payload)) +
         std::visit(PayloadHeap{}, *e.payload);
}

bool IsCheck(const Event& e) { return std::holds_alternative<CheckExecuted>(*e.payload); }

std::shared_ptr<Chunk> NewChunk(size_t room) {
  auto c = std::make_shared<Chunk>();
  c->events.reserve(room);
  return c;
}

// Drops the oldest check_executed events that the stored snapshot covers
// until the kept bytes are within the limit, a chunk at a time, never in
// the newest chunk (which takes the flushes). The replaced chunks go to
// freed, to be released once the lock is let go.
void Thin(MemoryLog& log, std::vector<std::shared_ptr<Chunk>>& freed)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(log.mu) {
  if (log.limit == 0) return;
  const uint64_t covered = log.snapshot.seq;
  size_t i = 0;
  while (log.bytes > log.limit && i + 1 < log.chunks.size()) {
    Chunk& old = *log.chunks[i];
    if (old.first_seq() > covered) return;
    const uint64_t cut = std::min(old.last_seq(), covered);
    size_t survivors = 0;
    if (old.thinned_through < cut) {
      for (const Event& e : old.events) survivors += e.seq > cut || !IsCheck(e);
    }
    if (old.thinned_through >= cut || survivors == old.events.size()) {
      old.thinned_through = std::max(old.thinned_through, cut);
      ++i;
      continue;
    }
    // A thinned chunk before it takes the survivors too while they fit, so
    // that a long log of kinds that are never dropped stays in few chunks.
    Chunk* before = nullptr;
    if (i > 0 && log.chunks[i - 1]->thinned_through >= log.chunks[i - 1]->last_seq() &&
        log.chunks[i - 1]->events.size() + survivors <= kChunkEvents) {
      before = log.chunks[i - 1].get();
    }
    std::shared_ptr<Chunk> fresh =
        NewChunk(survivors + (before != nullptr ? before->events.size() : 0));
    if (before != nullptr) {
      fresh->events = before->events;
      fresh->bytes = before->bytes;
      log.bytes -= before->bytes;
    }
    log.bytes -= old.bytes;
    for (const Event& e : old.events) {
      if (e.seq <= cut && IsCheck(e)) {
        --log.events;
        log.dropped_through = std::max(log.dropped_through, e.seq);
        continue;
      }
      // Counted as copied: a copy's texts may take less room than the
      // original's.
      fresh->events.push_back(e);
      fresh->bytes += EventBytes(fresh->events.back());
    }
    fresh->thinned_through = cut;
    log.bytes += fresh->bytes;
    freed.push_back(log.chunks[i]);
    if (before != nullptr) {
      freed.push_back(log.chunks[i - 1]);
      log.chunks[i - 1] = std::move(fresh);
      log.chunks.erase(log.chunks.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (fresh->events.empty()) {
      log.chunks.erase(log.chunks.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      log.chunks[i] = std::move(fresh);
      ++i;
    }
  }
}

class MemoryWriteStream final : public WriteStream {
 public:
  explicit MemoryWriteStream(std::shared_ptr<MemoryLog> log) : log_(std::move(log)) {}

  base::Result<size_t> Write(const base::Context&, Event event) override {
    if (event.payload == nullptr) {
      return base::Error::Wrapping(kErrUnknownPayload.Text() + ": <nil>", {kErrUnknownPayload});
    }
    {
      base::MutexLock lock(log_->mu);
      if (log_->closed) return kErrLogClosed;
    }
    // The log keeps a copy of its own, made on the writing thread: the
    // writer's payload is freed once it is done with it, so a writer that
    // makes payloads at a high rate reuses its memory instead of growing.
    event.payload = std::make_shared<const Payload>(*event.payload);
    staged_bytes_.push_back(EventBytes(event));
    staged_.push_back(std::move(event));
    return size_t{0};
  }

  base::Status Flush(const base::Context&) override {
    std::optional<WakeChan> fresh;
    if (!staged_.empty()) fresh.emplace();
    WakeChan woken;
    std::vector<std::shared_ptr<Chunk>> freed;
    {
      base::MutexLock lock(log_->mu);
      if (log_->closed) return kErrLogClosed;
      if (staged_.empty()) return base::OkStatus();
      uint64_t seq = log_->last_seq;
      for (size_t i = 0; i < staged_.size(); ++i) {
        if (log_->chunks.empty() || log_->chunks.back()->events.size() == kChunkEvents) {
          log_->chunks.push_back(NewChunk(kChunkEvents));
        }
        Chunk& newest = *log_->chunks.back();
        staged_[i].seq = ++seq;
        newest.events.push_back(std::move(staged_[i]));
        newest.bytes += staged_bytes_[i];
        log_->bytes += staged_bytes_[i];
      }
      log_->last_seq = seq;
      log_->events += staged_.size();
      Thin(*log_, freed);
      woken = std::exchange(log_->notify, std::move(*fresh));
    }
    woken.Close();
    staged_.clear();
    staged_bytes_.clear();
    return base::OkStatus();
  }

  base::Status Err() const override { return base::OkStatus(); }

  base::Status Close() override {
    staged_.clear();
    staged_bytes_.clear();
    return base::OkStatus();
  }

 private:
  const std::shared_ptr<MemoryLog> log_;
  std::vector<Event> staged_;  // written since the last flush
  // Their footprints (EventBytes); inline, as most flushes carry a few.
  absl::InlinedVector<size_t, 16> staged_bytes_;
};

// The kinds a position wants, one bit per index of Payload.
uint32_t WantedKinds(const Position& position) {
  static_assert(kPayloadKinds <= 32);
  uint32_t mask = 0;
  for (size_t i = 0; i < kPayloadKinds; ++i) {
    if (position.Wants(kTypeNames[i])) mask |= uint32_t{1} << i;
  }
  return mask;
}

class MemoryReadStream final : public ReadStream, public Scanner {
 public:
  MemoryReadStream(std::shared_ptr<MemoryLog> log, const Position& position, uint64_t dropped)
      : log_(std::move(log)),
        cursor_(position.seq),
        opened_after_(dropped),
        follow_(position.follow),
        wanted_(WantedKinds(position)),
        wants_checks_(position.Wants(CheckExecuted::kType)) {}

  bool Next(const base::Context& ctx) override {
    if (!err_.ok()) return false;
    if (ready_pos_ < ready_.size()) return HandOut(ready_[ready_pos_++]);
    ready_.clear();
    ready_pos_ = 0;
    base::MutexLock lock(log_->mu);
    for (;;) {
      // Events dropped before the stream opened are simply not there, as
      // after a compaction; one dropped after it, ahead of the stream, would
      // be a silent gap.
      if (wants_checks_ && log_->dropped_through > std::max(cursor_, opened_after_)) {
        err_ = FellBehind(log_->dropped_through);
        return false;
      }
      const uint64_t stored = log_->last_seq;
      if (cursor_ >= stored) {
        scanned_.store(stored, std::memory_order_relaxed);
        if (!follow_ || log_->closed) return false;
        const WakeChan wake = log_->notify;
        lock.Unlock();
        base::Result<int> woken =
            base::Select(ctx, base::OnRecv(wake, [](std::optional<std::monostate>) {}));
        if (!woken.ok()) {
          err_ = ctx.Err();
          return false;
        }
        lock.Lock();
        continue;
      }
      // Take a run of wanted events of one chunk under one lock. Kept
      // events never move or change, and held_ keeps them alive, so they
      // are handed out by address. The chunk held goes on serving while it
      // has the next event: even once thinned away it holds every event
      // above cursor_ that the log still has, since dropping one of those
      // fails the stream above.
      std::shared_ptr<Chunk> found;
      const Chunk* chunk = held_.get();
      size_t at = held_next_;
      if (chunk == nullptr || !NextIn(*chunk, at)) {
        found = ChunkAfter(cursor_);
        chunk = found.get();
        at = static_cast<size_t>(
            std::partition_point(chunk->events.begin(), chunk->events.end(),
                                 [&](const Event& e) { return e.seq <= cursor_; }) -
            chunk->events.begin());
      }
      const size_t end = std::min(chunk->events.size(), at + kRun);
      for (; at < end; ++at) {
        const Event& e = chunk->events[at];
        cursor_ = e.seq;
        if (wanted_ & (uint32_t{1} << e.payload->index())) ready_.push_back(&e);
      }
      if (!ready_.empty()) {
        lock.Unlock();
        // Only now: until ready_[0] is handed out, current_ may point into
        // the chunk held before.
        if (found != nullptr) held_ = std::move(found);
        held_next_ = at;
        ready_pos_ = 1;
        return HandOut(ready_[0]);
      }
      if (found == nullptr) held_next_ = at;
      scanned_.store(cursor_, std::memory_order_relaxed);
    }
  }

  const Event& Data() const override { return current_ != nullptr ? *current_ : empty_; }
  base::Status Err() const override { return err_; }
  base::Status Close() override { return base::OkStatus(); }
  uint64_t Scanned() const override { return scanned_.load(std::memory_order_relaxed); }

 private:
  // Events looked at per lock; bounds the time a reader holds the log.
  static constexpr size_t kRun = 256;

  // Whether the event at index at of chunk is the first above cursor_.
  bool NextIn(const Chunk& chunk, size_t at) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(log_->mu) {
    return at < chunk.events.size() && chunk.events[at].seq > cursor_ &&
           (at == 0 || chunk.events[at - 1].seq <= cursor_);
  }

  // The chunk with the first event numbered above seq, which exists.
  std::shared_ptr<Chunk> ChunkAfter(uint64_t seq) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(log_->mu) {
    auto it = std::partition_point(
        log_->chunks.begin(), log_->chunks.end(),
        [seq](const std::shared_ptr<Chunk>& c) { return c->last_seq() <= seq; });
    return *it;
  }

  base::Error FellBehind(uint64_t dropped) const {
    return base::Error::Wrapping(
        absl::StrFormat("%s: check_executed events up to %d were dropped, the reader is at %d",
                        kErrFellBehind.Text(), dropped, cursor_),
        {kErrFellBehind});
  }

  bool HandOut(const Event* e) {
    current_ = e;
    scanned_.store(e->seq - 1, std::memory_order_relaxed);
    return true;
  }

  const std::shared_ptr<MemoryLog> log_;
  uint64_t cursor_;              // the number of the last event looked at
  const uint64_t opened_after_;  // dropped_through when the stream opened
  const bool follow_;
  const uint32_t wanted_;
  const bool wants_checks_;
  // The chunk that ready_ and current_ point into, and the index in it of
  // the event after the last one looked at there.
  std::shared_ptr<Chunk> held_;
  size_t held_next_ = 0;
  // Wanted events taken from the log and not yet handed out.
  std::vector<const Event*> ready_;
  size_t ready_pos_ = 0;
  const Event* current_ = nullptr;
  const Event empty_;
  base::Status err_;
  std::atomic<uint64_t> scanned_{0};
};

class MemoryTransportImpl final : public MemoryTransport {
 public:
  explicit MemoryTransportImpl(size_t limit) : log_(std::make_shared<MemoryLog>(limit)) {}

  base::Status Close() override {
    WakeChan wake;
    {
      base::MutexLock lock(log_->mu);
      if (log_->closed) return base::OkStatus();
      log_->closed = true;
      wake = log_->notify;
    }
    wake.Close();
    return base::OkStatus();
  }

  eventlog::Durability Durability() const override { return {}; }

  base::Result<uint64_t> LastSeq(const base::Context&) override {
    base::MutexLock lock(log_->mu);
    return log_->last_seq;
  }

  base::Result<Snapshot> LoadSnapshot(const base::Context&) override {
    base::MutexLock lock(log_->mu);
    if (log_->closed) return kErrLogClosed;
    return log_->snapshot;
  }

  base::Status SaveSnapshot(const base::Context&, Snapshot snapshot) override {
    std::vector<std::shared_ptr<Chunk>> freed;
    base::MutexLock lock(log_->mu);
    if (log_->closed) return kErrLogClosed;
    if (snapshot.seq > log_->snapshot.seq) {
      log_->snapshot = std::move(snapshot);
      // The snapshot may cover events that the limit is waiting to drop.
      if (log_->bytes > log_->limit) Thin(*log_, freed);
    }
    return base::OkStatus();
  }

  base::Result<std::unique_ptr<ReadStream>> Reader(const base::Context&,
                                                   const Position& position) override {
    base::MutexLock lock(log_->mu);
    if (log_->closed) return kErrLogClosed;
    return std::unique_ptr<ReadStream>(
        std::make_unique<MemoryReadStream>(log_, position, log_->dropped_through));
  }

  base::Result<std::unique_ptr<WriteStream>> Writer(const base::Context&) override {
    {
      base::MutexLock lock(log_->mu);
      if (log_->closed) return kErrLogClosed;
    }
    return std::unique_ptr<WriteStream>(std::make_unique<MemoryWriteStream>(log_));
  }

  MemoryUse Use() const override {
    base::MutexLock lock(log_->mu);
    return {.bytes = log_->bytes, .events = log_->events, .dropped_through = log_->dropped_through};
  }

 private:
  const std::shared_ptr<MemoryLog> log_;
};

}  // namespace

std::unique_ptr<MemoryTransport> NewMemoryTransport(size_t limit) {
  return std::make_unique<MemoryTransportImpl>(limit);
}

}  // namespace orvel::eventlog
