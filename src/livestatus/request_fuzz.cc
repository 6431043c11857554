// Fuzz target of the request reader (libFuzzer): the input is what a client
// sends on one connection, delivered in reads of sizes taken from its first
// bytes. Beyond not crashing, every request must end where FindRequestEnd
// says it does, so that the server cuts the stream where the reader reads it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "livestatus/line_reader.h"
#include "livestatus/request.h"

namespace {

namespace ls = orvel::livestatus;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Hands out the bytes in reads of 1 to 16 bytes or of all that fits, the
// sizes cycling through `sizes`.
class ChunkedReader final : public ls::ByteReader {
 public:
  ChunkedReader(std::string_view bytes, std::string_view sizes) : rest_(bytes), sizes_(sizes) {}
  orvel::base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = buf.size();
    if (!sizes_.empty()) {
      const uint8_t s = static_cast<uint8_t>(sizes_[next_++ % sizes_.size()]);
      if (s < 0xf0) n = std::min<size_t>(n, 1 + s % 16);
    }
    n = std::min(n, rest_.size());
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  std::string_view sizes_;
  size_t next_ = 0;
};

// FindRequestEnd over bytes arriving `step` at a time, as the server scans
// them, must end where one scan of them all does.
void CheckIncrementalScan(std::string_view rest, size_t step) {
  const std::optional<size_t> whole = ls::FindRequestEnd(rest);
  ls::RequestScan scan;
  for (size_t have = std::min(step, rest.size());; have = std::min(have + step, rest.size())) {
    const std::optional<size_t> end = ls::FindRequestEnd(rest.substr(0, have), scan);
    if (end.has_value()) {
      if (end != whole) Fail("the scan ends elsewhere when the bytes come in pieces", rest);
      return;
    }
    if (have == rest.size()) break;
  }
  if (whole.has_value()) Fail("the scan never ends when the bytes come in pieces", rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte says how many of the next bytes are read sizes.
  std::string_view sizes;
  if (!input.empty()) {
    const size_t n = std::min<size_t>(static_cast<uint8_t>(input[0]) % 8, input.size() - 1);
    sizes = input.substr(1, n);
    input.remove_prefix(1 + n);
  }
  ChunkedReader source(input, sizes);
  ls::LineReader lines(source);
  for (int k = 0; k < 64; ++k) {
    const uint64_t before = lines.consumed();
    const std::optional<size_t> end = ls::FindRequestEnd(input.substr(before));
    CheckIncrementalScan(input.substr(before),
                         sizes.empty() ? 7 : 1 + static_cast<uint8_t>(sizes[0]) % 64);
    orvel::base::Result<std::optional<ls::Request>> req = ls::ParseRequest(lines);
    if (!req.ok() || !*req) break;
    const uint64_t read = lines.consumed() - before;
    // Without a last line feed the reader takes the rest as a last line,
    // which the scan cannot call an end yet.
    if (end.has_value() && *end != read) {
      Fail("the request scan and the reader end the request at different bytes",
           input.substr(before));
    }
  }
  return 0;
}
