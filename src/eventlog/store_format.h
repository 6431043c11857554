#pragma once
// The keys and values of the embedded event store. Every key lives in one
// keyspace ordered bytewise; big-endian numbers make keys sort by sequence
// number. The transport, the type index and compaction all build and read
// keys here and nowhere else.
//
//   key                                        value
//   0x00 'c'                                   the codec's name ("json")
//   0x00 's'                                   last assigned sequence number, 8 bytes big-endian
//   0x00 'p'                                   the stored Snapshot as JSON
//   0x00 'i'                                   0x01: the type index is complete (presence counts)
//   0x01 seq(8)                                the event: the codec's bytes of its Envelope
//   0x02 type-name 0x00 seq(8)                 index entry: OccurredAt as signed 64-bit
//                                              nanoseconds since the Unix epoch, big-endian

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/time.h"

namespace orvel::eventlog::store {

inline constexpr std::string_view kCodecKey(
    "\x00"
    "c",
    2);
inline constexpr std::string_view kLastSeqKey(
    "\x00"
    "s",
    2);
inline constexpr std::string_view kSnapshotKey(
    "\x00"
    "p",
    2);
inline constexpr std::string_view kIndexMarkerKey(
    "\x00"
    "i",
    2);
inline constexpr std::string_view kIndexMarkerValue("\x01", 1);

inline constexpr char kEventPrefix = '\x01';
inline constexpr char kIndexPrefix = '\x02';
// Every event key is in [kEventsLower, kEventsUpper).
inline constexpr std::string_view kEventsLower("\x01", 1);
inline constexpr std::string_view kEventsUpper("\x02", 1);

inline constexpr size_t kSeqSize = 8;
// prefix (1) | seq (8)
inline constexpr size_t kEventKeySize = 1 + kSeqSize;
// prefix (1) | name | 0x00 (1) | seq (8)
inline constexpr size_t kIndexKeyOverhead = 1 + 1 + kSeqSize;
inline constexpr size_t kIndexValueSize = 8;

inline void PutBigEndian64(char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}
inline uint64_t GetBigEndian64(const char* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// The 9-byte key of event seq, kept inline so that building one allocates
// nothing.
class EventKey {
 public:
  explicit EventKey(uint64_t seq) {
    bytes_[0] = kEventPrefix;
    PutBigEndian64(bytes_.data() + 1, seq);
  }
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  operator std::string_view() const { return view(); }  // NOLINT

 private:
  std::array<char, kEventKeySize> bytes_;
};

// The number in an event key; fails unless key is 0x01 and 8 more bytes.
base::Result<uint64_t> EventKeySeq(std::string_view key);

// The index key of an event of type type_name numbered seq.
std::string IndexKey(std::string_view type_name, uint64_t seq);
// The same into key, replacing what it held: a flush builds one for every
// event in the room of the last.
void AssignIndexKey(std::string& key, std::string_view type_name, uint64_t seq);
// The number in the last 8 bytes of an index key of type_name; fails unless
// key is exactly such a key.
base::Result<uint64_t> IndexKeySeq(std::string_view key, std::string_view type_name);

// [lower, upper): exactly the index entries of type_name, whatever their
// numbers. Upper is the key of the largest number and one 0x00 more, and the
// 0x00 after the name keeps the entries of a longer name that begins with
// this one outside.
std::pair<std::string, std::string> IndexBounds(std::string_view type_name);

// The leading part of key that the keys written after it share while they
// grow: the prefix of an event key, prefix, name and 0x00 of an index key,
// and the whole of any other key (the keys under 0x00 are written over and
// over). Empty for an index key too short to be one. The store uses it to
// insert each new key where the last one of its run went.
std::string_view AppendRun(std::string_view key);

// The index value of an occurrence time: nanoseconds since the Unix epoch,
// saturated to int64. The zero time (year 1) thus becomes the smallest
// value, so an event without a time counts as the oldest there is.
std::array<char, kIndexValueSize> IndexValue(const base::Time& at);
// The nanoseconds of an index value; fails unless it is 8 bytes.
base::Result<int64_t> IndexValueNanos(std::string_view value);

// The value of the last-sequence key, and back; decoding demands 8 bytes.
std::array<char, kSeqSize> EncodeSeq(uint64_t seq);
base::Result<uint64_t> DecodeSeq(std::string_view value);

}  // namespace orvel::eventlog::store
