#pragma once
// The native protocol's primitive encodings: unsigned LEB128 varints,
// length-prefixed strings and little-endian fixed-width numbers. Writer
// appends to a byte string; Reader consumes from a Source (a socket, or
// bytes in a test) and never reads past what the peer announced.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace orvel::platform::clickhouse {

// Where a Reader's bytes come from.
class Source {
 public:
  virtual ~Source() = default;
  // Reads at least one byte into buf (at most n); 0 means the peer closed.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A Source over fixed bytes, for decoding golden bytes.
class BytesSource final : public Source {
 public:
  explicit BytesSource(std::string_view bytes) : rest_(bytes) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view rest_;
};

inline const base::Error kErrUnexpectedEOF("clickhouse: unexpected end of stream");

class Reader {
 public:
  explicit Reader(Source* src) : src_(src) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  base::Status Bytes(char* dst, size_t n);
  base::Status Skip(size_t n);
  base::Result<uint64_t> Uvarint();
  // A length-prefixed string; lengths above protocol::kMaxStringBytes fail.
  base::Result<std::string> String();
  base::Status String(std::string& out);
  base::Result<uint8_t> U8();

  template <class T>
  base::Result<T> Fixed() {
    char b[sizeof(T)];
    ORVEL_RETURN_IF_ERROR(Bytes(b, sizeof b));
    T v;
    std::memcpy(&v, b, sizeof v);  // the protocol and this host are little-endian
    return v;
  }
  // Drops what is buffered, after the peer's stream was cut.
  void Reset() { begin_ = end_ = 0; }
  // What has arrived and is not read yet.
  std::string_view Buffered() const { return std::string_view(buf_ + begin_, end_ - begin_); }

 private:
  base::Status Fill();

  Source* src_;
  char buf_[64 * 1024];
  size_t begin_ = 0;
  size_t end_ = 0;
};

class Writer {
 public:
  void Uvarint(uint64_t v);
  void String(std::string_view s);
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  template <class T>
  void Fixed(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    out_.append(b, sizeof b);
  }
  void Raw(std::string_view s) { out_.append(s); }

  const std::string& bytes() const { return out_; }
  std::string& mutable_bytes() { return out_; }
  void Clear() { out_.clear(); }

 private:
  std::string out_;
};

}  // namespace orvel::platform::clickhouse
