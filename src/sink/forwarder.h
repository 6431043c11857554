#pragma once
// Forwarders follow the event log and feed one output: Forwarder turns the
// performance data of check_executed events into Row batches for a Sink;
// EventForwarder hands every event, unchanged, in batches to an EventSink.
//
//   sink::LogSource src(*log);
//   auto f = sink::NewForwarder(src, output, clk, {sink::WithBatchSize(500)});
//   base::Status st = f->RunLoop(ctx);   // once, on a thread of its own
//   f->AppliedSeq();                     // from any thread
//
// A batch is written when, after an event is taken, the buffer holds at
// least the batch size, or the last write (or the run's start) lies at
// least the flush interval back; no timer runs. Nothing else queues: the
// buffer holds at most one batch plus the rows of one event, and a failed
// write ends the run, so a rebuilt forwarder reads those events again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "clock/clock.h"
#include "eventlog/event.h"
#include "eventlog/log.h"
#include "sink/health.h"
#include "sink/row.h"
#include "sink/sink.h"

namespace orvel::sink {

// The event log as a forwarder reads it.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual eventlog::Durability Durability() const = 0;
  // A stream from position; one that cannot be opened ends at once with
  // the failure as its Err.
  virtual std::unique_ptr<eventlog::ReadStream> Read(const base::Context& ctx,
                                                     const eventlog::Position& position) = 0;
};

// An EventSource over a log, which must outlive it.
class LogSource final : public EventSource {
 public:
  explicit LogSource(eventlog::Log& log) : log_(log) {}
  eventlog::Durability Durability() const override { return log_.Durability(); }
  std::unique_ptr<eventlog::ReadStream> Read(const base::Context& ctx,
                                             const eventlog::Position& position) override {
    return log_.Read(ctx, position);
  }

 private:
  eventlog::Log& log_;
};

// Which objects this process forwards. Called on forwarder threads while
// another thread may refresh it, so implementations must be thread-safe.
class Ownership {
 public:
  virtual ~Ownership() = default;
  virtual bool Owns(std::string_view object_text) const = 0;
};

// Which objects a sink wants; thread-safe as Ownership.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Matches(std::string_view object_text) const = 0;
};

// Measurements of one sink, called on its forwarder's thread.
class Observer {
 public:
  virtual ~Observer() = default;
  // An event for an object this process does not own.
  virtual void ObserveSinkDropped() = 0;
  // Every write: the rows (or events) handed over, the time it took, and
  // its error (ok on success; a refused batch is an error too).
  virtual void ObserveSinkWrite(size_t rows, absl::Duration elapsed, const base::Status& err) = 0;
};

// How far this process has delivered to an output that several processes
// share, kept where the other processes cannot overwrite it.
class Progress {
 public:
  virtual ~Progress() = default;
  // The recorded sequence number; none when nothing was recorded.
  virtual base::Result<std::optional<uint64_t>> Load(const base::Context& ctx) = 0;
  // Records seq. A failure leaves an older record, which costs only
  // duplicates at the next start, so the implementation reports it itself.
  virtual void Store(const base::Context& ctx, uint64_t seq) = 0;
};

namespace detail {

struct ForwarderSettings {
  int64_t batch_size = 1000;
  absl::Duration flush_interval = absl::Seconds(5);
  std::shared_ptr<const Ownership> ownership;  // null: owns every object
  std::shared_ptr<Observer> observer;          // null: observes nothing
  std::shared_ptr<const Matcher> selector;     // null: matches every object
  std::shared_ptr<Progress> progress;          // null: none
  std::shared_ptr<Health> health;              // null: none
  std::string name;                            // the sink's, for health
};

// How far a run has read: the last event taken, or the stream's Scanned()
// when that is higher, from the run's start position on.
class ReadMark {
 public:
  uint64_t AppliedSeq() const;
  base::Time AppliedAt() const;

  void Start(uint64_t seq) { applied_seq_.store(seq, std::memory_order_release); }
  void Took(const eventlog::Event& e);
  void Watch(const eventlog::ReadStream* stream);

 private:
  std::atomic<uint64_t> applied_seq_{0};
  std::atomic<int64_t> applied_at_{0};  // Unix nanoseconds; 0 before the first event
  mutable base::Mutex mu_;
  const eventlog::Scanner* scanner_ ABSL_GUARDED_BY(mu_) = nullptr;
};

}  // namespace detail

// An option of NewForwarder, applied in the order given after the defaults.
struct ForwarderOption {
  std::function<void(detail::ForwarderSettings&)> apply;
};
// Rows that trigger a write; default 1000.
ForwarderOption WithBatchSize(int64_t n);
// Age of the last write that triggers one; default 5 s.
ForwarderOption WithFlushInterval(absl::Duration d);
// Objects this process forwards; an event for any other is counted as
// dropped. Default: every object.
ForwarderOption WithOwnership(std::shared_ptr<const Ownership> o);
ForwarderOption WithObserver(std::shared_ptr<Observer> o);
// Objects the sink wants; events for others are skipped and counted
// nowhere. Default: every object.
ForwarderOption WithSelector(std::shared_ptr<const Matcher> m);
// With a log that survives restarts, the run resumes after the lower of
// the output's LastSeq and the recorded progress (after LastSeq when none
// is recorded), and records the last event of each delivered batch, at
// most once a second on the forwarder's clock. Default: none.
ForwarderOption WithProgress(std::shared_ptr<Progress> p);

// Tells health of every successful write, under the sink's name.
ForwarderOption WithHealth(std::shared_ptr<Health> health, std::string name);

struct EventForwarderOption {
  std::function<void(detail::ForwarderSettings&)> apply;
};
// Events that trigger a write; default 1000.
EventForwarderOption WithEventBatchSize(int64_t n);
EventForwarderOption WithEventFlushInterval(absl::Duration d);
EventForwarderOption WithEventObserver(std::shared_ptr<Observer> o);
EventForwarderOption WithEventHealth(std::shared_ptr<Health> health, std::string name);

class Forwarder {
 public:
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Follows the log's check_executed events from the start position (0,
  // or after the output's LastSeq when the log survives restarts) until
  // ctx ends, the stream ends or a write fails. A refused batch
  // (kErrBatchRejected) is dropped and the run goes on. At the end the
  // buffer is written under a context of its own that ignores ctx and
  // expires after 10 s. Results:
  //   sink: forwarder: last seq: <cause>       before reading
  //   sink: forwarder: progress: <cause>       before reading
  //   sink: forwarder: flush: <cause>          joined with the stream's close error
  //   sink: forwarder: final flush: <cause>    after a stream error that is not a cancellation
  // or, when the final write succeeds, the stream's own error (ok, the
  // cancellation, or a read failure). Call once.
  base::Status RunLoop(const base::Context& ctx);

  // The sequence number of the last event taken (buffered counts), or the
  // stream's scanned position when higher, so a log whose newest events are
  // of other kinds still counts as read. Any thread.
  uint64_t AppliedSeq() const { return mark_.AppliedSeq(); }
  // The time of the last event taken; the zero time before the first.
  base::Time AppliedAt() const { return mark_.AppliedAt(); }

 private:
  friend std::unique_ptr<Forwarder> NewForwarder(EventSource&, std::shared_ptr<Sink>,
                                                 std::shared_ptr<const clock::Clock>,
                                                 std::vector<ForwarderOption>);
  Forwarder(EventSource& src, std::shared_ptr<Sink> sink, std::shared_ptr<const clock::Clock> clk,
            detail::ForwarderSettings settings);

  void Take(const eventlog::Event& e);
  base::Status Flush(const base::Context& ctx);

  EventSource& src_;
  const std::shared_ptr<Sink> sink_;
  const std::shared_ptr<const clock::Clock> clk_;
  const detail::ForwarderSettings s_;
  // Rows buf_[0, len_) wait to be written; slots past len_ keep their
  // storage for the next batch.
  std::vector<Row> buf_;
  size_t len_ = 0;
  base::Time last_flush_;
  uint64_t taken_seq_ = 0;
  std::optional<base::Time> last_record_;
  detail::ReadMark mark_;
};

// src must outlive the forwarder.
std::unique_ptr<Forwarder> NewForwarder(EventSource& src, std::shared_ptr<Sink> sink,
                                        std::shared_ptr<const clock::Clock> clk,
                                        std::vector<ForwarderOption> options = {});

class EventForwarder {
 public:
  EventForwarder(const EventForwarder&) = delete;
  EventForwarder& operator=(const EventForwarder&) = delete;

  // As Forwarder::RunLoop over every event, with no gate, the batch size
  // counting events, and "sink: eventforwarder: ..." messages.
  base::Status RunLoop(const base::Context& ctx);
  uint64_t AppliedSeq() const { return mark_.AppliedSeq(); }
  base::Time AppliedAt() const { return mark_.AppliedAt(); }

 private:
  friend std::unique_ptr<EventForwarder> NewEventForwarder(EventSource&, std::shared_ptr<EventSink>,
                                                           std::shared_ptr<const clock::Clock>,
                                                           std::vector<EventForwarderOption>);
  EventForwarder(EventSource& src, std::shared_ptr<EventSink> sink,
                 std::shared_ptr<const clock::Clock> clk, detail::ForwarderSettings settings);

  base::Status Flush(const base::Context& ctx);

  EventSource& src_;
  const std::shared_ptr<EventSink> sink_;
  const std::shared_ptr<const clock::Clock> clk_;
  const detail::ForwarderSettings s_;
  std::vector<eventlog::Event> buf_;  // cleared by length, its storage kept
  base::Time last_flush_;
  detail::ReadMark mark_;
};

// src must outlive the forwarder.
std::unique_ptr<EventForwarder> NewEventForwarder(EventSource& src, std::shared_ptr<EventSink> sink,
                                                  std::shared_ptr<const clock::Clock> clk,
                                                  std::vector<EventForwarderOption> options = {});

}  // namespace orvel::sink
