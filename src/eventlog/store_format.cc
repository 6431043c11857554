/*
 * Builds the byte strings of the event store's keys and values and takes them apart again.
 * AssignIndexKey is the one place that lays out an index key: IndexKey calls it on a fresh string,
 * and IndexBounds makes both ends of a range from IndexKey. The decoders check length, and for
 * keys also shape, before they read a number, because GetBigEndian64 reads 8 bytes without knowing
 * how many there are.
 */
#include "eventlog/store_format.h"

#include <limits>

#include "absl/strings/str_format.h"
#include "base/strings.h"

namespace orvel::eventlog::store {

base::Result<uint64_t> EventKeySeq(std::string_view key) {
  if (key.size() != kEventKeySize || key[0] != kEventPrefix) {
    return base::Error(absl::StrFormat("eventlog: malformed event key %s", base::Quote(key)));
  }
  return GetBigEndian64(key.data() + 1);
}

std::string IndexKey(std::string_view type_name, uint64_t seq) {
  std::string key;
  AssignIndexKey(key, type_name, seq);
  return key;
}

void AssignIndexKey(std::string& key, std::string_view type_name, uint64_t seq) {
  // For "check_executed" with its 14 characters the key is 24 bytes: the name at 1 to 14, the 0x00
  // at 15, the number from 16 on. Whatever an earlier key left in the string is overwritten in
  // full.
  key.resize(type_name.size() + kIndexKeyOverhead);
  key[0] = kIndexPrefix;
  type_name.copy(key.data() + 1, type_name.size());
  key[1 + type_name.size()] = '\0';
  PutBigEndian64(key.data() + 2 + type_name.size(), seq);
}

base::Result<uint64_t> IndexKeySeq(std::string_view key, std::string_view type_name) {
  // The length is compared first, which keeps the reads after it inside key.
  if (key.size() != type_name.size() + kIndexKeyOverhead || key[0] != kIndexPrefix ||
      key.substr(1, type_name.size()) != type_name || key[1 + type_name.size()] != '\0') {
    return base::Error(absl::StrFormat("eventlog: malformed index key %s of type %s",
                                       base::Quote(key), base::Quote(type_name)));
  }
  return GetBigEndian64(key.data() + key.size() - kSeqSize);
}

std::pair<std::string, std::string> IndexBounds(std::string_view type_name) {
  std::string upper = IndexKey(type_name, std::numeric_limits<uint64_t>::max());
  upper.push_back('\0');
  return {IndexKey(type_name, 0), std::move(upper)};
}

std::string_view AppendRun(std::string_view key) {
  if (key.empty()) return key;
  switch (key[0]) {
    case kEventPrefix:
      return key.substr(0, 1);
    case kIndexPrefix:
      // For a key shorter than 8 bytes the subtraction below would wrap around.
      if (key.size() < kIndexKeyOverhead) return {};
      return key.substr(0, key.size() - kSeqSize);
    default:
      return key;
  }
}

std::array<char, kIndexValueSize> IndexValue(const base::Time& at) {
  std::array<char, kIndexValueSize> out;
  // The cast keeps the bits, so -1 is stored as eight 0xff bytes and IndexValueNanos casts it back
  // to -1.
  PutBigEndian64(out.data(), static_cast<uint64_t>(at.UnixNanos()));
  return out;
}

base::Result<int64_t> IndexValueNanos(std::string_view value) {
  if (value.size() != kIndexValueSize) {
    return base::Error(absl::StrFormat("eventlog: index value holds %d bytes, want %d",
                                       value.size(), kIndexValueSize));
  }
  return static_cast<int64_t>(GetBigEndian64(value.data()));
}

std::array<char, kSeqSize> EncodeSeq(uint64_t seq) {
  std::array<char, kSeqSize> out;
  PutBigEndian64(out.data(), seq);
  return out;
}

base::Result<uint64_t> DecodeSeq(std::string_view value) {
  if (value.size() != kSeqSize) {
    return base::Error(absl::StrFormat("eventlog: last sequence key holds %d bytes, want %d",
                                       value.size(), kSeqSize));
  }
  return GetBigEndian64(value.data());
}

}  // namespace orvel::eventlog::store
