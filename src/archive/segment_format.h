#pragma once
// The names of the spool's segment files. Numbers are decimal sequence
// numbers padded to 20 digits:
//   events-<first>.jsonl.partial          7 + 20 + 14 = 41 characters
//   events-<first>-<last>.jsonl.zst       7 + 20 + 1 + 20 + 10 = 58 characters
// A partial segment is plain text, one encoded envelope and a newline per
// event; a sealed one is a single Zstandard stream of exactly those bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvel::archive {

inline constexpr std::string_view kSegmentPrefix = "events-";
inline constexpr std::string_view kPartialSuffix = ".jsonl.partial";
inline constexpr std::string_view kSealedSuffix = ".jsonl.zst";
inline constexpr size_t kSeqDigits = 20;
inline constexpr size_t kPartialNameSize = 7 + kSeqDigits + 14;
inline constexpr size_t kSealedNameSize = 7 + kSeqDigits + 1 + kSeqDigits + 10;

// "events-00000000000000000001.jsonl.partial" for first = 1.
std::string PartialName(uint64_t first);
// "events-00000000000000000001-00000000000000000003.jsonl.zst".
std::string SealedName(uint64_t first, uint64_t last);

// The first sequence number of a partial segment's name; nothing for any
// other name (wrong length, literal parts or a non-digit among the digits,
// or a number beyond 64 bits).
std::optional<uint64_t> ParsePartialName(std::string_view name);
// The first and last sequence numbers of a sealed segment's name, under the
// same rules.
std::optional<std::pair<uint64_t, uint64_t>> ParseSealedName(std::string_view name);

}  // namespace orvel::archive
