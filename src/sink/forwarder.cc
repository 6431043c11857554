/*
 * Moves events from a log stream into a sink in batches. RunLoop of either forwarder picks the
 * start position and gives Run two callbacks: one buffers an event, the other writes the buffer.
 * Run decides when a write is due and, once the stream ends, writes what is left under a fresh
 * context. last_flush_ is shared: Run sets it at the start and compares against it, the flush
 * callbacks move it on. ReadMark may be read from other threads during a run; the buffers have no
 * lock and belong to the run's thread.
 */
#include "sink/forwarder.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "base/mutex.h"
#include "eventlog/payload.h"

namespace orvel::sink {
namespace {

constexpr absl::Duration kFinalFlushTimeout = absl::Seconds(10);
constexpr absl::Duration kProgressEvery = absl::Seconds(1);

class AlwaysOwns final : public Ownership {
 public:
  bool Owns(std::string_view) const override { return true; }
};
class AlwaysMatches final : public Matcher {
 public:
  bool Matches(std::string_view) const override { return true; }
};
class NoopObserver final : public Observer {
 public:
  void ObserveSinkDropped() override {}
  void ObserveSinkWrite(size_t, absl::Duration, const base::Status&) override {}
};

// Runs after the options were applied, so an option that passed null gets the default as well.
// Ownership, observer and selector can then be called without a check; progress and health may
// stay null and are tested at use.
detail::ForwarderSettings WithDefaults(detail::ForwarderSettings s) {
  if (s.ownership == nullptr) s.ownership = std::make_shared<AlwaysOwns>();
  if (s.observer == nullptr) s.observer = std::make_shared<NoopObserver>();
  if (s.selector == nullptr) s.selector = std::make_shared<AlwaysMatches>();
  return s;
}

// The loop both forwarders share. take(event) buffers the event and gives
// the buffered count; flush(ctx) writes the buffer.
template <class Take, class Flush>
base::Status Run(const base::Context& ctx, EventSource& src, const eventlog::Position& position,
                 const std::string& who, const clock::Clock& clk,
                 const detail::ForwarderSettings& s, base::Time& last_flush, detail::ReadMark& mark,
                 Take take, Flush flush) {
  mark.Start(position.seq);
  // The flush interval counts from here at first, so the first event is not due merely because
  // nothing was written before.
  last_flush = clk.Now();
  std::unique_ptr<eventlog::ReadStream> stream = src.Read(ctx, position);
  mark.Watch(stream.get());
  // AppliedSeq must stop looking at the stream before it is released.
  struct Forget {
    detail::ReadMark& mark;
    // forget is declared after stream and locals are destroyed in reverse order, so this runs
    // while the stream still exists, on every return path.
    ~Forget() { mark.Watch(nullptr); }
  } forget{mark};

  // Clamped before the cast: -1 would become a huge size_t and no batch would ever fill. Zero or
  // less means 1.
  const size_t batch = static_cast<size_t>(std::max<int64_t>(s.batch_size, 1));
  while (stream->Next(ctx)) {
    const eventlog::Event& event = stream->Data();
    // take may add no row or several: with a batch of 5 and three rows per event the count goes 3,
    // 6, and the write comes at 6.
    const size_t buffered = take(event);
    mark.Took(event);
    const bool due = buffered >= batch || clk.Now() - last_flush >= s.flush_interval;
    if (!due) continue;
    if (base::Status st = flush(ctx); !st.ok()) {
      // The failed batch is still buffered, but returning here skips the final flush, so it is not
      // written a second time.
      return base::Join(base::Wrap(st, absl::StrCat(who, "flush")), stream->Close());
    }
  }
  base::Status result = stream->Err();
  // ctx may be cancelled by now, and the last write must not fail for that reason.
  auto [final_ctx, cancel] = base::WithTimeout(base::Context::Background(), kFinalFlushTimeout);
  base::Status final_st = flush(final_ctx);
  cancel();
  if (!final_st.ok()) {
    base::Status wrapped =
        base::Error::Wrapping(absl::StrCat(who, "final flush: ", final_st.error().Text()),
                              {final_st.error(), kErrFinalFlush});
    // A plain end or a cancellation is a normal stop, so the flush failure replaces it; a read
    // failure is kept beside it.
    result =
        result.ok() || base::Is(result, base::kErrCanceled) ? wrapped : base::Join(result, wrapped);
  }
  return base::Join(result, stream->Close());
}

}  // namespace

namespace detail {

// Scanned() is called with mu_ held, so Watch(nullptr) cannot return while a reader is still
// inside the stream. Run relies on that to release the stream right afterwards.
uint64_t ReadMark::AppliedSeq() const {
  const uint64_t applied = applied_seq_.load(std::memory_order_acquire);
  base::MutexLock lock(mu_);
  if (scanner_ == nullptr) return applied;
  return std::max(applied, scanner_->Scanned());
}

base::Time ReadMark::AppliedAt() const {
  const int64_t ns = applied_at_.load(std::memory_order_acquire);
  return ns == 0 ? base::Time() : base::Time::FromUnixNanos(ns);
}

void ReadMark::Took(const eventlog::Event& e) {
  applied_seq_.store(e.seq, std::memory_order_release);
  applied_at_.store(e.at.UnixNanos(), std::memory_order_release);
}

void ReadMark::Watch(const eventlog::ReadStream* stream) {
  base::MutexLock lock(mu_);
  // Gives null both for a null stream and for one that is no Scanner; AppliedSeq then uses
  // applied_seq_ alone.
  scanner_ = dynamic_cast<const eventlog::Scanner*>(stream);
}

}  // namespace detail

ForwarderOption WithBatchSize(int64_t n) {
  return {[n](detail::ForwarderSettings& s) { s.batch_size = n; }};
}
ForwarderOption WithFlushInterval(absl::Duration d) {
  return {[d](detail::ForwarderSettings& s) { s.flush_interval = d; }};
}
ForwarderOption WithOwnership(std::shared_ptr<const Ownership> o) {
  return {[o = std::move(o)](detail::ForwarderSettings& s) { s.ownership = o; }};
}
ForwarderOption WithObserver(std::shared_ptr<Observer> o) {
  return {[o = std::move(o)](detail::ForwarderSettings& s) { s.observer = o; }};
}
ForwarderOption WithSelector(std::shared_ptr<const Matcher> m) {
  return {[m = std::move(m)](detail::ForwarderSettings& s) { s.selector = m; }};
}
ForwarderOption WithProgress(std::shared_ptr<Progress> p) {
  return {[p = std::move(p)](detail::ForwarderSettings& s) { s.progress = p; }};
}
ForwarderOption WithHealth(std::shared_ptr<Health> health, std::string name) {
  return {[health = std::move(health), name = std::move(name)](detail::ForwarderSettings& s) {
    s.health = health;
    s.name = name;
  }};
}
EventForwarderOption WithEventHealth(std::shared_ptr<Health> health, std::string name) {
  return {[health = std::move(health), name = std::move(name)](detail::ForwarderSettings& s) {
    s.health = health;
    s.name = name;
  }};
}
EventForwarderOption WithEventBatchSize(int64_t n) {
  return {[n](detail::ForwarderSettings& s) { s.batch_size = n; }};
}
EventForwarderOption WithEventFlushInterval(absl::Duration d) {
  return {[d](detail::ForwarderSettings& s) { s.flush_interval = d; }};
}
EventForwarderOption WithEventObserver(std::shared_ptr<Observer> o) {
  return {[o = std::move(o)](detail::ForwarderSettings& s) { s.observer = o; }};
}

Forwarder::Forwarder(EventSource& src, std::shared_ptr<Sink> sink,
                     std::shared_ptr<const clock::Clock> clk, detail::ForwarderSettings settings)
    : src_(src),
      sink_(std::move(sink)),
      clk_(std::move(clk)),
      s_(WithDefaults(std::move(settings))) {}

std::unique_ptr<Forwarder> NewForwarder(EventSource& src, std::shared_ptr<Sink> sink,
                                        std::shared_ptr<const clock::Clock> clk,
                                        std::vector<ForwarderOption> options) {
  detail::ForwarderSettings s;
  for (const ForwarderOption& o : options) o.apply(s);
  return std::unique_ptr<Forwarder>(
      new Forwarder(src, std::move(sink), std::move(clk), std::move(s)));
}

base::Status Forwarder::RunLoop(const base::Context& ctx) {
  eventlog::Position position{
      .seq = 0, .follow = true, .types = {std::string(eventlog::CheckExecuted::kType)}};
  // Without a persistent log seq stays 0 and neither the output nor the record is asked. Reading
  // begins after seq: LastSeq 500 with a record of 450 gives 450 and a first event 451, with a
  // record of 550 it gives 500 and 501.
  if (src_.Durability().persistent) {
    base::Result<uint64_t> last = sink_->LastSeq(ctx);
    if (!last.ok()) return base::Wrap(last.error(), "sink: forwarder: last seq");
    position.seq = *last;
    if (s_.progress != nullptr) {
      base::Result<std::optional<uint64_t>> recorded = s_.progress->Load(ctx);
      if (!recorded.ok()) return base::Wrap(recorded.error(), "sink: forwarder: progress");
      // Other processes' rows may have raised LastSeq past rows this one
      // never wrote.
      if (*recorded) position.seq = std::min(position.seq, **recorded);
    }
  }
  return Run(
      ctx, src_, position, std::string("sink: forwarder: "), *clk_, s_, last_flush_, mark_,
      [this](const eventlog::Event& e) {
        Take(e);
        return len_;
      },
      [this](const base::Context& c) { return Flush(c); });
}

void Forwarder::Take(const eventlog::Event& e) {
  // Set before any early return, so a progress record also covers skipped events and a restart
  // does not read them again.
  taken_seq_ = e.seq;
  if (e.payload == nullptr) return;
  const auto* check = std::get_if<eventlog::CheckExecuted>(e.payload.get());
  if (check == nullptr) return;
  const std::string object = check->result.object_id.String();
  // Asked before ownership, so an object the sink does not want is never counted as dropped, even
  // if not owned.
  if (!s_.selector->Matches(object)) return;
  if (!s_.ownership->Owns(object)) {
    s_.observer->ObserveSinkDropped();
    return;
  }
  len_ = detail::AppendRows(*check, e.seq, e.at, object, buf_, len_);
}

base::Status Forwarder::Flush(const base::Context& ctx) {
  // Leaves last_flush_ alone, so after a long stretch without rows the next event that has some is
  // written at once.
  if (len_ == 0) return base::OkStatus();
  const base::Time begin = clk_->Now();
  base::Status st = sink_->Write(ctx, std::span<const Row>(buf_.data(), len_));
  s_.observer->ObserveSinkWrite(len_, clk_->Now() - begin, st);
  // Other failures keep the rows and end the run. A refused batch is discarded below, but neither
  // clears health nor records progress.
  if (!st.ok() && !base::Is(st, kErrBatchRejected)) return st;
  if (st.ok() && s_.health != nullptr) s_.health->Delivered(s_.name);
  len_ = 0;
  last_flush_ = clk_->Now();
  // The first delivery is recorded, later ones only a second or more after the last record:
  // deliveries at 0 s, 0.4 s and 1 s record the first and third. No row up to taken_seq_ is still
  // buffered at this point.
  if (st.ok() && s_.progress != nullptr &&
      (!last_record_ || last_flush_ - *last_record_ >= kProgressEvery)) {
    s_.progress->Store(ctx, taken_seq_);
    last_record_ = last_flush_;
  }
  return base::OkStatus();
}

EventForwarder::EventForwarder(EventSource& src, std::shared_ptr<EventSink> sink,
                               std::shared_ptr<const clock::Clock> clk,
                               detail::ForwarderSettings settings)
    : src_(src),
      sink_(std::move(sink)),
      clk_(std::move(clk)),
      s_(WithDefaults(std::move(settings))) {}

std::unique_ptr<EventForwarder> NewEventForwarder(EventSource& src, std::shared_ptr<EventSink> sink,
                                                  std::shared_ptr<const clock::Clock> clk,
                                                  std::vector<EventForwarderOption> options) {
  detail::ForwarderSettings s;
  for (const EventForwarderOption& o : options) o.apply(s);
  return std::unique_ptr<EventForwarder>(
      new EventForwarder(src, std::move(sink), std::move(clk), std::move(s)));
}

// Resuming rests on LastSeq alone. The settings also have progress, ownership and selector fields,
// but nothing on this path reads them.
base::Status EventForwarder::RunLoop(const base::Context& ctx) {
  eventlog::Position position{.seq = 0, .follow = true, .types = {}};
  if (src_.Durability().persistent) {
    base::Result<uint64_t> last = sink_->LastSeq(ctx);
    if (!last.ok()) return base::Wrap(last.error(), "sink: eventforwarder: last seq");
    position.seq = *last;
  }
  return Run(
      ctx, src_, position, std::string("sink: eventforwarder: "), *clk_, s_, last_flush_, mark_,
      [this](const eventlog::Event& e) {
        buf_.push_back(e);
        return buf_.size();
      },
      [this](const base::Context& c) { return Flush(c); });
}

base::Status EventForwarder::Flush(const base::Context& ctx) {
  if (buf_.empty()) return base::OkStatus();
  const base::Time begin = clk_->Now();
  base::Status st = sink_->WriteEvents(ctx, buf_);
  s_.observer->ObserveSinkWrite(buf_.size(), clk_->Now() - begin, st);
  if (!st.ok() && !base::Is(st, kErrBatchRejected)) return st;
  if (st.ok() && s_.health != nullptr) s_.health->Delivered(s_.name);
  buf_.clear();
  last_flush_ = clk_->Now();
  return base::OkStatus();
}

}  // namespace orvel::sink
