#pragma once
// The file sink: appends each batch of JSON lines to one file, renaming it
// to "<path>.<unix ns>" when the next batch would make it larger than the
// rotation size. With a cursor it remembers the last written seq, syncing
// the file first. Used by one forwarder thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/time.h"
#include "eventlog/json_codec.h"
#include "sink/options.h"
#include "sink/sink.h"

namespace orvel::sink::file {

struct Options {
  std::string path;  // its folder is not made
  // A file holding something is rotated before a batch that would take it
  // past this size; 0 or less never rotates. A batch is never split.
  int64_t rotate_bytes = 0;
  OutputOptions output;
};

class Sink final : public sink::Sink, public sink::EventSink {
 public:
  explicit Sink(Options options);
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() override;

  // sink::Sink, sink::EventSink. The batch goes whole into the file with
  // one write; a failed batch leaves the cursor where it was (some of its
  // lines may be in the file). Errors:
  //   sink: file: open "/p": <cause>, stat, write, sync, close, rotate
  //   sink: file: events write with no codec configured
  //   sink: file: sink: encode event: <cause>
  //   sink: file: <cursor store failure>
  base::Status Write(const base::Context& ctx, std::span<const Row> rows) override;
  base::Status WriteEvents(const base::Context& ctx,
                           std::span<const eventlog::Event> events) override;
  // The cursor's number (0 without a cursor); ctx is not used.
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override;
  // Closes the file when one is open: sink: file: close "/p": <cause>.
  base::Status Close() override;

 private:
  base::Status Deliver(std::string_view bytes, const base::Time& first, uint64_t seq);
  base::Status EnsureOpen();
  base::Status Rotate(const base::Time& t);

  std::string path_;
  int64_t rotate_bytes_;
  std::unique_ptr<Cursor> cursor_;
  std::shared_ptr<const eventlog::EventCodec> codec_;
  base::log::Logger logger_;
  int fd_ = -1;
  int64_t size_ = 0;  // bytes in the open file
};

}  // namespace orvel::sink::file
