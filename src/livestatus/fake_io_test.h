#pragma once
// In-memory connections for the package's tests.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "base/error.h"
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

}  // namespace orvel::livestatus::testing
