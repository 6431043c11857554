#pragma once
// In-memory connections for the package's tests.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "base/error.h"
#include "livestatus/answer.h"
#include "livestatus/line_reader.h"

namespace orvel::livestatus::testing {

// Hands out text at most `chunk` bytes per read, then the end of the input,
// or `fail` once the text is used up when it is set.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string text, size_t chunk = 1 << 16,
                        std::optional<base::Error> fail = std::nullopt)
      : text_(std::move(text)), chunk_(chunk), fail_(std::move(fail)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == text_.size() && fail_) return *fail_;
    const size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t chunk_;
  std::optional<base::Error> fail_;
  size_t pos_ = 0;
};

// Collects what is written; fails the write numbered fail_at (from 0).
class StringWriter : public ByteWriter {
 public:
  explicit StringWriter(int fail_at = -1) : fail_at_(fail_at) {}

  base::Status Write(std::string_view bytes) override {
    if (writes_++ == fail_at_) return base::Error("broken pipe");
    out.append(bytes);
    return base::OkStatus();
  }

  std::string out;

 private:
  int fail_at_;
  int writes_ = 0;
};

}  // namespace orvel::livestatus::testing
