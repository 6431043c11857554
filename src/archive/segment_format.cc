/*
 * Turns sequence numbers into segment file names and reads them back. The parsers check length and
 * fixed text first, then hand each digit field to one strict decimal reader.
 */
#include "archive/segment_format.h"

#include "absl/strings/str_format.h"

namespace orvel::archive {
namespace {

std::optional<uint64_t> ParseSeq(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: at v = 1844674407370955161 a next digit 5 still
    // fits, giving UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string PartialName(uint64_t first) {
  return absl::StrFormat("events-%020d.jsonl.partial", first);
}

std::string SealedName(uint64_t first, uint64_t last) {
  return absl::StrFormat("events-%020d-%020d.jsonl.zst", first, last);
}

std::optional<uint64_t> ParsePartialName(std::string_view name) {
  if (name.size() != kPartialNameSize || !name.starts_with(kSegmentPrefix) ||
      !name.ends_with(kPartialSuffix)) {
    return std::nullopt;
  }
  return ParseSeq(name.substr(kSegmentPrefix.size(), kSeqDigits));
}

std::optional<std::pair<uint64_t, uint64_t>> ParseSealedName(std::string_view name) {
  const size_t dash = kSegmentPrefix.size() + kSeqDigits;
  // The length test must come first: it guarantees that name[dash], index 27, lies inside the
  // name.
  if (name.size() != kSealedNameSize || !name.starts_with(kSegmentPrefix) ||
      !name.ends_with(kSealedSuffix) || name[dash] != '-') {
    return std::nullopt;
  }
  const std::optional<uint64_t> first = ParseSeq(name.substr(kSegmentPrefix.size(), kSeqDigits));
  const std::optional<uint64_t> last = ParseSeq(name.substr(dash + 1, kSeqDigits));
  if (!first || !last) return std::nullopt;
  return std::pair(*first, *last);
}

}  // namespace orvel::archive
