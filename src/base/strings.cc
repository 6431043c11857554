/*
 * Decodes, validates, cuts, quotes, splits and compares UTF-8 text. DecodeRune is the shared step:
 * the forward loops advance by the size it returns, which is at least 1 for non-empty input, so
 * they end. kRuneError with size 1 marks a bad byte, whereas a genuine U+FFFD in the text has size
 * 3, which is why validation, cleaning and quoting test both fields. IsPrint and FoldRune answer
 * ASCII directly and binary-search a table for the rest.
 */
#include "base/strings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/escape.h"

namespace orvel::base {
namespace {

// Both bounds are inclusive. The binary search in IsPrint needs the ranges sorted by lo and
// disjoint.
struct RuneRange {
  char32_t lo, hi;
};
constexpr RuneRange kPrintRanges[] = {
#include "base/unicode_print.inc"
};

// Every stride-th rune from lo through hi folds by adding delta. With lo 0x100, stride 2 and delta
// 1, 0x100 becomes 0x101, while 0x101 lies at an odd distance and stays. The runs must be sorted
// by lo.
struct FoldRun {
  char32_t lo, hi;
  int stride, delta;
};
constexpr FoldRun kFoldRuns[] = {
#include "base/unicode_fold.inc"
};

// The simple case folding of r, or r when it has none.
char32_t FoldRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  // Finds the first run that starts after r; the one before it is the only run that can hold r,
  // and there is none when the search stops at the beginning.
  auto it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), r,
                             [](char32_t v, const FoldRun& run) { return v < run.lo; });
  if (it == std::begin(kFoldRuns)) return r;
  --it;
  if (r > it->hi || (r - it->lo) % static_cast<char32_t>(it->stride) != 0) return r;
  // The signed 64-bit sum lets a negative delta work on the unsigned rune.
  return static_cast<char32_t>(static_cast<int64_t>(r) + it->delta);
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first and pads with zeros: 0x1f with 4 digits gives "001f".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const RuneRange& range) { return v < range.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t r;
  char32_t min;
  // The lead byte fixes the length, and min is the smallest code point that needs that length. C0
  // and C1 could only begin overlong forms and F5 upwards would exceed U+10FFFF, so they fall to
  // the error branch. E2 82 AC builds 0x2, 0x82, then 0x20AC.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A failed sequence reports size 1, not the bytes examined, so callers resume at the very next
  // byte.
  if (s.size() < static_cast<size_t>(need) + 1) return {kRuneError, 1};
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // These can only be judged on the finished value: E0 80 AF decodes to 0x2F, below min 0x800, and
  // ED A0 80 to the surrogate 0xD800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Replacing first means the branches below encode only valid code points.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight bytes at a time while they are all ASCII, as most lines and
    // plugin outputs are.
    while (s.size() - i >= sizeof(uint64_t)) {
      uint64_t word;
      // memcpy reads the word without requiring s to be aligned.
      std::memcpy(&word, s.data() + i, sizeof word);
      // The mask holds the top bit of each byte, so byte order does not matter. After the break
      // the code below steps singly to the non-ASCII byte.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += sizeof word;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      // One bad byte becomes three bytes here, so the result can outgrow the reservation.
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[cut] is the first byte left out; it exists because s is longer than max_bytes. If it is a
  // continuation byte, the cut would split a character: "a\xC3\xA9" cut at 2 moves back to 1 and
  // keeps "a".
  size_t cut = max_bytes;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  return s.substr(0, cut);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    DecodedRune d = b < 0x80 ? DecodedRune{b, 1} : DecodeRune(s.substr(i));
    // The raw byte b is written, since the decoded rune is U+FFFD and would lose its value.
    if (d.rune == kRuneError && d.size == 1) {
      out.append("\\x");
      AppendHex(out, b, 2);
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    // This test must precede IsPrint, because the quote and the backslash are printable. The
    // branch is empty as the call has already appended the escape.
    if (AppendShortEscape(out, r)) {
    } else if (IsPrint(r)) {
      out.append(s.substr(i, d.size));
    } else if (r < ' ' || r == 0x7F) {
      out.append("\\x");
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out.append("\\u");
      AppendHex(out, r, 4);
    } else {
      out.append("\\U");
      AppendHex(out, r, 8);
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

// Returns false with out untouched when r has no short escape, leaving the choice to the caller.
bool AppendShortEscape(std::string& out, char32_t r) {
  char c;
  switch (r) {
    case '"':
      c = '"';
      break;
    case '\\':
      c = '\\';
      break;
    case '\a':
      c = 'a';
      break;
    case '\b':
      c = 'b';
      break;
    case '\f':
      c = 'f';
      break;
    case '\n':
      c = 'n';
      break;
    case '\r':
      c = 'r';
      break;
    case '\t':
      c = 't';
      break;
    case '\v':
      c = 'v';
      break;
    default:
      return false;
  }
  out.push_back('\\');
  out.push_back(c);
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(begin));
    if (!IsSpace(d.rune)) break;
    begin += static_cast<size_t>(d.size);
  }
  // From the end, the last rune begins at the nearest byte that is not a
  // continuation byte. A lead byte never continues an earlier sequence, so
  // a forward decoding starts a rune there too; when the bytes from it do
  // not decode as exactly one rune, the last byte is an invalid one, which
  // is not white space.
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedRune d = DecodeRune(s.substr(start, end - start));
    // For "x\x80\xE2\x80\xA8" the first pass removes the three-byte separator. The next pairs 'x'
    // with the stray \x80, decodes one byte out of two and stops, so "x\x80" remains.
    if (static_cast<size_t>(d.size) != end - start || !IsSpace(d.rune)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open; otherwise start is the offset of the open one. The views
  // point into s and live no longer than its bytes.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (IsSpace(d.rune)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<size_t>(d.size);
  }
  // A field that runs to the end of s has no space to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Separate positions are needed because matching runes may differ in length: "K" takes one byte,
  // the Kelvin sign three.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune ra = DecodeRune(a.substr(i));
    const DecodedRune rb = DecodeRune(b.substr(j));
    i += static_cast<size_t>(ra.size);
    j += static_cast<size_t>(rb.size);
    if (ra.rune != rb.rune && FoldRune(ra.rune) != FoldRune(rb.rune)) return false;
  }
  // Both texts must be used up, otherwise "web" would equal "web1".
  return i == a.size() && j == b.size();
}

// Items are neither quoted nor escaped, so one item "a b" prints like the two items "a" and "b".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace orvel::base
