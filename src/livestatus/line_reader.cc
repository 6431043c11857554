#include "livestatus/line_reader.h"

#include <cstring>

#include "absl/strings/str_format.h"

namespace orvel::livestatus {
namespace {

// Reads go through a chunk on the stack and keep only what came, so that a
// connection that sends a byte at a time holds bytes, not a chunk per read.
constexpr size_t kReadChunk = 16 * 1024;
// A buffer that grew past this for a large request is given back once empty.
constexpr size_t kKeptCapacity = 4 * 1024;

std::string_view TrimLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(ByteReader& source, size_t max_line)
    : source_(source), max_line_(max_line) {}

base::Error LineReader::TooLong() const {
  return base::Error::Wrapping(
      absl::StrFormat("livestatus: request line longer than %d bytes", max_line_),
      {kErrLineTooLong});
}

base::Result<std::optional<std::string_view>> LineReader::ReadLine() {
  for (;;) {
    const size_t avail = buf_.size() - begin_;
    const char* start = buf_.data() + begin_;
    size_t n = 0;  // bytes of the next line with its end, once known
    if (const void* nl = std::memchr(start + scanned_, '\n', avail - scanned_)) {
      n = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
    } else {
      scanned_ = avail;
      // One carriage return may still come off before the line feed.
      if (avail > max_line_ + 1) return TooLong();
      if (eof_) {
        if (avail == 0) return std::optional<std::string_view>();
        n = avail;
      }
    }
    if (n > 0) {
      const std::string_view line = TrimLineEnd(std::string_view(start, n));
      if (line.size() > max_line_) return TooLong();
      begin_ += n;
      scanned_ = 0;
      consumed_ += n;
      return std::optional<std::string_view>(line);
    }
    base::Result<size_t> got = Fill();
    if (!got.ok()) return got.error();
  }
}

void LineReader::Compact() {
  // Only the unreturned bytes are kept; earlier views are already invalid.
  buf_.erase(0, begin_);
  begin_ = 0;
  if (buf_.empty() && buf_.capacity() > kKeptCapacity) std::string().swap(buf_);
}

base::Result<size_t> LineReader::Fill() {
  Compact();
  char chunk[kReadChunk];
  base::Result<size_t> got = source_.Read(std::span<char>(chunk, sizeof chunk));
  if (!got.ok()) return got.error();
  buf_.append(chunk, *got);
  if (*got == 0) eof_ = true;
  return got;
}

}  // namespace orvel::livestatus
