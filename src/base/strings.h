#pragma once
// Text helpers shared by every package: Go-style quoting, UTF-8 decoding and
// cleaning, and the "[a b c]" text of a list of strings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/string_view.h"

namespace orvel::base {

// Text in double quotes with Go's strconv.Quote escaping: printable Unicode
// kept, \a \b \f \n \r \t \v \\ \" for those, other ASCII controls and
// invalid UTF-8 bytes as \xNN, other non-printable characters as \uNNNN or
// \UNNNNNNNN. This is the %q of every error message.
std::string Quote(std::string_view s);

// One UTF-8 decoding step: the code point at the start of s and its length
// in bytes. An invalid or truncated sequence, an overlong form or a
// surrogate gives {kRuneError, 1}; an empty s gives {kRuneError, 0}.
inline constexpr char32_t kRuneError = 0xFFFD;
struct DecodedRune {
  char32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r (kRuneError for a surrogate or r > U+10FFFF).
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// s with each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// The longest prefix of s of at most max_bytes that does not end inside a
// UTF-8 character: a character that straddles the limit is left out whole.
// A run of stray continuation bytes moves the cut back by three bytes at
// most, the longest tail a valid character has.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// Unicode White_Space (Go's unicode.IsSpace): the ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// s without leading and trailing white space (IsSpace). An invalid byte
// decodes as U+FFFD, which is not white space, so it stays.
std::string_view TrimSpace(std::string_view s);

// The runs of non-space characters of s, in order; none for a text of only
// white space.
std::vector<std::string_view> Fields(std::string_view s);

// True when a and b are equal under Unicode simple case folding (Go's
// strings.EqualFold): "Straße" and "STRASSE" differ, "k" and the Kelvin sign
// "\u212A" match. Each invalid byte reads as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// Go's %v of a []string: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// Debian's Abseil has its own string_view, which std::string_view does not
// convert to: absl::StrCat(base::ToAbsl(sv)), absl::StrSplit(base::ToAbsl(sv), ',').
inline absl::string_view ToAbsl(std::string_view s) { return {s.data(), s.size()}; }
inline std::string_view FromAbsl(absl::string_view s) { return {s.data(), s.size()}; }

}  // namespace orvel::base
