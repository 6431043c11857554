#pragma once
// LineReader: the buffered line reader of one Livestatus connection. The
// connection keeps one LineReader for all its requests, so that bytes read
// ahead of one request stay for the next. Not safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "livestatus/wire_format.h"

namespace orvel::livestatus {

// A stream of bytes, such as a connection.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at most buf.size() bytes into buf and returns how many: more than
  // 0, or 0 at the end of the input. Failures are returned as errors.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// The identity of the error of a line over the limit.
inline const base::Error kErrLineTooLong("livestatus: request line too long");

class LineReader {
 public:
  // `source` must outlive the reader. Lines longer than max_line bytes
  // (without their line end) fail.
  explicit LineReader(ByteReader& source, size_t max_line = kMaxLineBytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed and then without one carriage
  // return, so LF and CR LF both end a line; the bytes after the last line
  // feed are a last line. nullopt at the end of the input. The view is valid
  // until the next call. Errors: the source's failure, unchanged, or, with
  // base::Is(err, kErrLineTooLong),
  //   livestatus: request line longer than 1048576 bytes
  // (with max_line). After an error the reader is unusable.
  base::Result<std::optional<std::string_view>> ReadLine();

  // Bytes consumed by the lines returned so far, line ends included.
  uint64_t consumed() const { return consumed_; }

  // Reads once from the source into the buffer, as a connection does when
  // it is told that bytes arrived: how many came, 0 at the end of the
  // input (after which at_end() holds). The source's failure, unchanged.
  base::Result<size_t> Fill();
  // The bytes read and not yet returned as lines; valid until the next call.
  std::string_view buffered() const { return std::string_view(buf_).substr(begin_); }
  bool at_end() const { return eof_; }
  // The memory the buffer holds: about the bytes not yet returned, whatever
  // the size of the reads that brought them.
  size_t held() const { return buf_.capacity(); }

 private:
  base::Error TooLong() const;
  // Drops the returned bytes; gives back a large buffer that emptied.
  void Compact();

  ByteReader& source_;
  size_t max_line_;
  std::string buf_;
  size_t begin_ = 0;    // start of the bytes not yet returned
  size_t scanned_ = 0;  // bytes from begin_ known to hold no line feed
  bool eof_ = false;
  uint64_t consumed_ = 0;
};

}  // namespace orvel::livestatus
