#pragma once
// CursorFile: a Cursor kept in one file as unsigned decimal digits without
// a line end. A store replaces the file crash-safely, so a power cut leaves
// the old or the new number, never an empty file. Used by one output's
// forwarder only.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "sink/sink.h"

namespace orvel::sink {

class CursorFile final : public Cursor {
 public:
  explicit CursorFile(std::string path) : path_(std::move(path)) {}

  // 0 when the file does not exist. Fails when it cannot be read, or when
  // its text, white space around it aside, is not an unsigned decimal
  // number (an empty file included):
  //   sink: cursor: read: open "/var/lib/c": permission denied
  //   sink: cursor: parse "/var/lib/c": <cause>
  base::Result<uint64_t> Load() override;
  // Replaces the file with the digits of seq (mode 0644 when new); the
  // folder must exist. Failure: sink: cursor: store: <cause naming the step>.
  base::Status Store(uint64_t seq) override;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace orvel::sink
