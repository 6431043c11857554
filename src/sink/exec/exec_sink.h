#pragma once
// The exec sink: writes each batch of JSON lines to the standard input of a
// long-running child, started on the first write and again after a failed
// one. The child gets no shell, no process group of its own and none of
// this system's secrets; its output is logged. Used by one forwarder thread
// at a time.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/log.h"
#include "clock/clock.h"
#include "eventlog/json_codec.h"
#include "sink/options.h"
#include "sink/sink.h"

namespace orvel::sink::exec {

struct Options {
  // The program (looked up on PATH when it holds no "/") and its arguments;
  // at least the program.
  std::vector<std::string> command;
  OutputOptions output;
  // Null: the system clock. Measures how long Close waits for the child.
  std::shared_ptr<const clock::Clock> clock;
};

class Sink final : public sink::Sink, public sink::EventSink {
 public:
  explicit Sink(Options options);
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  // Kills a child that Close did not end.
  ~Sink() override;

  // sink::Sink, sink::EventSink. A write waits while the child does not
  // read, until ctx ends. A failed write (the child gone, or ctx ended)
  // kills the child and keeps the cursor; the next write starts a new one.
  //   sink: exec: start: <cause>
  //   sink: exec: write: <cause>
  //   sink: exec: events write with no codec configured
  //   sink: exec: sink: encode event: <cause>
  //   sink: exec: <cursor store failure>
  base::Status Write(const base::Context& ctx, std::span<const Row> rows) override;
  base::Status WriteEvents(const base::Context& ctx,
                           std::span<const eventlog::Event> events) override;
  // The cursor's number (0 without a cursor); ctx is not used.
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override;
  // Ends the child's input and waits 5 s (on the clock) for it to exit,
  // then kills it. Later calls give the first result:
  //   sink: exec: close stdin: <cause>
  //   sink: exec: wait: exit status 3    (or "signal: killed")
  base::Status Close() override;

 private:
  struct Child;

  base::Status Deliver(const base::Context& ctx, std::string_view bytes, uint64_t seq);
  base::Status Start();
  void Reset();
  base::Status CloseChild();

  std::vector<std::string> command_;
  std::unique_ptr<Cursor> cursor_;
  std::shared_ptr<const eventlog::EventCodec> codec_;
  base::log::Logger logger_;
  std::shared_ptr<const clock::Clock> clk_;
  std::unique_ptr<Child> child_;
  std::once_flag close_once_;
  base::Status close_err_;
};

}  // namespace orvel::sink::exec
