/*
 * Decodes and encodes the native protocol's primitive values. Every read drains one fixed buffer,
 * whose unread bytes lie between begin_ and end_, and refills it from the Source once it is empty.
 * A read that fails midway does not give back the bytes it took. Writing only appends to a string.
 */
#include "platform/clickhouse/wire.h"

#include <algorithm>

#include "absl/strings/str_format.h"
#include "platform/clickhouse/protocol_format.h"

namespace orvel::platform::clickhouse {

base::Result<size_t> BytesSource::Read(char* buf, size_t n) {
  const size_t k = std::min(n, rest_.size());
  std::memcpy(buf, rest_.data(), k);
  rest_.remove_prefix(k);
  return k;
}

base::Status Reader::Fill() {
  // Callers come here with an empty buffer, so the rewind frees all of it; with no room left, the
  // read would ask for 0 bytes and its 0 would pass for end of stream.
  if (begin_ == end_) begin_ = end_ = 0;
  ORVEL_ASSIGN_OR_RETURN(size_t n, src_->Read(buf_ + end_, sizeof buf_ - end_));
  if (n == 0) return kErrUnexpectedEOF;
  end_ += n;
  return base::OkStatus();
}

base::Status Reader::Bytes(char* dst, size_t n) {
  while (n > 0) {
    if (begin_ == end_) ORVEL_RETURN_IF_ERROR(Fill());
    const size_t k = std::min(n, end_ - begin_);
    std::memcpy(dst, buf_ + begin_, k);
    begin_ += k;
    dst += k;
    n -= k;
  }
  return base::OkStatus();
}

base::Status Reader::Skip(size_t n) {
  while (n > 0) {
    if (begin_ == end_) ORVEL_RETURN_IF_ERROR(Fill());
    const size_t k = std::min(n, end_ - begin_);
    begin_ += k;
    n -= k;
  }
  return base::OkStatus();
}

base::Result<uint8_t> Reader::U8() {
  if (begin_ == end_) ORVEL_RETURN_IF_ERROR(Fill());
  return static_cast<uint8_t>(buf_[begin_++]);
}

base::Result<uint64_t> Reader::Uvarint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    ORVEL_ASSIGN_OR_RETURN(uint8_t b, U8());
    // The tenth byte has room for bit 63 alone, so a larger value or a continuation bit is an
    // overflow.
    if (shift == 63 && b > 1) break;
    v |= uint64_t{b & 0x7fu} << shift;
    if (b < 0x80) return v;
  }
  return base::Error("clickhouse: varint overflows 64 bits");
}

base::Status Reader::String(std::string& out) {
  ORVEL_ASSIGN_OR_RETURN(uint64_t n, Uvarint());
  if (n > protocol::kMaxStringBytes) {
    return base::Error(absl::StrFormat("clickhouse: string of %d bytes is too long", n));
  }
  // The length is the peer's word: the string grows with the bytes that
  // arrive (doubling, from 64 KiB), so a few bytes cannot claim a gigabyte.
  out.clear();
  // 200 KiB arrives as 64, 64 and 72 KiB. On an error, out keeps a partial value.
  while (out.size() < n) {
    const size_t at = out.size();
    out.resize(at +
               static_cast<size_t>(std::min<uint64_t>(n - at, std::max<size_t>(at, 64 << 10))));
    ORVEL_RETURN_IF_ERROR(Bytes(out.data() + at, out.size() - at));
  }
  return base::OkStatus();
}

base::Result<std::string> Reader::String() {
  std::string s;
  ORVEL_RETURN_IF_ERROR(String(s));
  return s;
}

void Writer::Uvarint(uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low eight bits: 300 goes out as 0xAC 0x02, and 0 as one zero byte.
    out_.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void Writer::String(std::string_view s) {
  Uvarint(s.size());
  out_.append(s);
}

}  // namespace orvel::platform::clickhouse
