#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/chan.h"
#include "eventlog/log.h"

namespace orvel::eventlog {
namespace {

// Closed (and replaced) at every flush that adds events, which wakes every
// reader waiting at the end of the log at once.
using WakeChan = base::Chan<std::monostate>;

// Shared by the transport and its streams, so that a stream stays safe to
// use after the transport object is gone.
struct MemoryLog {
  std::mutex mu;
  // Every flushed event; the one at index i is numbered i + 1. A deque, so
  // that growing never moves the events already kept.
  std::deque<Event> retained ABSL_GUARDED_BY(mu);
  bool closed ABSL_GUARDED_BY(mu) = false;
  WakeChan notify ABSL_GUARDED_BY(mu);
  Snapshot snapshot ABSL_GUARDED_BY(mu);
};

class MemoryWriteStream final : public WriteStream {
 public:
  explicit MemoryWriteStream(std::shared_ptr<MemoryLog> log) : log_(std::move(log)) {}

  base::Result<size_t> Write(const base::Context&, Event event) override {
    if (event.payload == nullptr) {
      return base::Error::Wrapping(kErrUnknownPayload.Text() + ": <nil>", {kErrUnknownPayload});
    }
    {
      std::lock_guard lock(log_->mu);
      if (log_->closed) return kErrLogClosed;
    }
    // The log keeps a copy of its own, made on the writing thread: the
    // writer's payload is freed once it is done with it, so a writer that
    // makes payloads at a high rate reuses its memory instead of growing.
    event.payload = std::make_shared<const Payload>(*event.payload);
    staged_.push_back(std::move(event));
    return size_t{0};
  }

  base::Status Flush(const base::Context&) override {
    std::optional<WakeChan> fresh;
    if (!staged_.empty()) fresh.emplace();
    WakeChan woken;
    {
      std::lock_guard lock(log_->mu);
      if (log_->closed) return kErrLogClosed;
      if (staged_.empty()) return base::OkStatus();
      uint64_t seq = log_->retained.size();
      for (Event& e : staged_) {
        e.seq = ++seq;
        log_->retained.push_back(std::move(e));
      }
      woken = std::exchange(log_->notify, std::move(*fresh));
    }
    woken.Close();
    staged_.clear();
    return base::OkStatus();
  }

  base::Status Err() const override { return base::OkStatus(); }

  base::Status Close() override {
    staged_.clear();
    return base::OkStatus();
  }

 private:
  const std::shared_ptr<MemoryLog> log_;
  std::vector<Event> staged_;  // written since the last flush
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
  MemoryReadStream(std::shared_ptr<MemoryLog> log, const Position& position)
      : log_(std::move(log)),
        cursor_(position.seq),
        follow_(position.follow),
        wanted_(WantedKinds(position)) {}

  bool Next(const base::Context& ctx) override {
    if (!err_.ok()) return false;
    if (ready_pos_ < ready_.size()) return HandOut(ready_[ready_pos_++]);
    ready_.clear();
    ready_pos_ = 0;
    std::unique_lock lock(log_->mu);
    for (;;) {
      const uint64_t stored = log_->retained.size();
      if (cursor_ >= stored) {
        scanned_.store(stored, std::memory_order_relaxed);
        if (!follow_ || log_->closed) return false;
        const WakeChan wake = log_->notify;
        lock.unlock();
        base::Result<int> woken =
            base::Select(ctx, base::OnRecv(wake, [](std::optional<std::monostate>) {}));
        if (!woken.ok()) {
          err_ = ctx.Err();
          return false;
        }
        lock.lock();
        continue;
      }
      // Take a run of wanted events under one lock. Kept events never move
      // or change, so they are handed out by address.
      const uint64_t until = std::min(stored, cursor_ + kRun);
      for (; cursor_ < until; ++cursor_) {
        const Event& e = log_->retained[cursor_];
        if (wanted_ & (uint32_t{1} << e.payload->index())) ready_.push_back(&e);
      }
      if (!ready_.empty()) {
        lock.unlock();
        ready_pos_ = 1;
        return HandOut(ready_[0]);
      }
      scanned_.store(cursor_, std::memory_order_relaxed);
    }
  }

  const Event& Data() const override { return current_ != nullptr ? *current_ : empty_; }
  base::Status Err() const override { return err_; }
  base::Status Close() override { return base::OkStatus(); }
  uint64_t Scanned() const override { return scanned_.load(std::memory_order_relaxed); }

 private:
  // Events looked at per lock; bounds the time a reader holds the log.
  static constexpr uint64_t kRun = 256;

  bool HandOut(const Event* e) {
    current_ = e;
    scanned_.store(e->seq - 1, std::memory_order_relaxed);
    return true;
  }

  const std::shared_ptr<MemoryLog> log_;
  uint64_t cursor_;  // index into retained of the next event to look at
  const bool follow_;
  const uint32_t wanted_;
  // Wanted events taken from the log and not yet handed out.
  std::vector<const Event*> ready_;
  size_t ready_pos_ = 0;
  const Event* current_ = nullptr;
  const Event empty_;
  base::Status err_;
  std::atomic<uint64_t> scanned_{0};
};

class MemoryTransport final : public Transport {
 public:
  MemoryTransport() : log_(std::make_shared<MemoryLog>()) {}

  base::Status Close() override {
    WakeChan wake;
    {
      std::lock_guard lock(log_->mu);
      if (log_->closed) return base::OkStatus();
      log_->closed = true;
      wake = log_->notify;
    }
    wake.Close();
    return base::OkStatus();
  }

  eventlog::Durability Durability() const override { return {}; }

  base::Result<uint64_t> LastSeq(const base::Context&) override {
    std::lock_guard lock(log_->mu);
    return static_cast<uint64_t>(log_->retained.size());
  }

  base::Result<Snapshot> LoadSnapshot(const base::Context&) override {
    std::lock_guard lock(log_->mu);
    if (log_->closed) return kErrLogClosed;
    return log_->snapshot;
  }

  base::Status SaveSnapshot(const base::Context&, Snapshot snapshot) override {
    std::lock_guard lock(log_->mu);
    if (log_->closed) return kErrLogClosed;
    if (snapshot.seq > log_->snapshot.seq) log_->snapshot = std::move(snapshot);
    return base::OkStatus();
  }

  base::Result<std::unique_ptr<ReadStream>> Reader(const base::Context&,
                                                   const Position& position) override {
    {
      std::lock_guard lock(log_->mu);
      if (log_->closed) return kErrLogClosed;
    }
    return std::unique_ptr<ReadStream>(std::make_unique<MemoryReadStream>(log_, position));
  }

  base::Result<std::unique_ptr<WriteStream>> Writer(const base::Context&) override {
    {
      std::lock_guard lock(log_->mu);
      if (log_->closed) return kErrLogClosed;
    }
    return std::unique_ptr<WriteStream>(std::make_unique<MemoryWriteStream>(log_));
  }

 private:
  const std::shared_ptr<MemoryLog> log_;
};

}  // namespace

std::unique_ptr<Transport> NewMemoryTransport() { return std::make_unique<MemoryTransport>(); }

}  // namespace orvel::eventlog
