/*
 * Decodes the raw text of string and bytes literals into values, and writes a string value back as
 * a quoted literal. CheckEscapes and DecodeLiteral both drive a Decoder: the first in syntax-only
 * mode on a single fragment, dropping the decoded text, the second over the fragments in order,
 * once the closing line of a multi-line literal has set the indentation to strip. A syntax error
 * stops decoding with false, while a value error is reported and decoding goes on. QuoteString
 * stands apart and uses no Decoder.
 */
#include "platform/cue/literal.h"

#include <algorithm>

#include "absl/strings/str_format.h"
#include "base/escape.h"
#include "base/strings.h"
#include "platform/cue/quote.h"

namespace orvel::cue::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Words the error for a bad digit at text[i]; an index at or past the end means the text ran out
// inside the escape. A space is given by its code point alone.
std::string IllegalInEscape(std::string_view text, size_t i) {
  if (i >= text.size()) return "escape sequence not terminated";
  const base::DecodedRune d = base::DecodeRune(text.substr(i));
  std::string ch;
  if (base::IsPrint(d.rune) && d.rune != ' ') {
    base::AppendRune(ch, d.rune);
    return absl::StrFormat("illegal character U+%04X '%s' in escape sequence",
                           static_cast<uint32_t>(d.rune), ch);
  }
  return absl::StrFormat("illegal character U+%04X in escape sequence",
                         static_cast<uint32_t>(d.rune));
}

// Holds the state of one literal and refers to the token and error sink, which must outlive it.
// Syntax-only mode turns multiline_ off too, since a lone fragment does not tell the closing
// indentation.
class Decoder {
 public:
  Decoder(const Token& open, ErrorSink& errors, bool syntax_only = false)
      : open_(open),
        bytes_((open.quote & kQuoteSingle) != 0),
        multiline_(!syntax_only && (open.quote & kQuoteMultiline) != 0),
        syntax_only_(syntax_only),
        errors_(errors) {}

  bool Check(const RawFragment& f) {
    std::string buf;
    return DecodeFragment(f, false, false, buf);
  }

  // Needs a slot in out for each fragment, and at least one fragment when the literal is
  // multi-line, as TrimLastLine reads the last. Trimming works on a copy of the fragments, so the
  // caller's stay as they were.
  bool Run(std::span<const RawFragment> raws, Arena& arena, std::span<std::string_view> out) {
    std::vector<RawFragment> frags(raws.begin(), raws.end());
    if (multiline_) TrimLastLine(frags);
    bool plain = !multiline_;
    for (const RawFragment& f : frags) {
      if (f.text.find('\\') != std::string_view::npos) plain = false;
    }
    for (size_t i = 0; i < frags.size(); ++i) {
      // With no backslash in any fragment and no indentation to strip, the views are handed out
      // uncopied and live only as long as the raw text.
      if (plain) {
        out[i] = frags[i].text;
        continue;
      }
      std::string buf;
      if (!DecodeFragment(frags[i], i == 0, i + 1 == frags.size(), buf)) return false;
      out[i] = arena.CopyString(buf);
    }
    return true;
  }

 private:
  // The closing line of a multi-line literal, when it holds only blanks, is
  // the indentation that every line must start with; it and the line break
  // before it are not content.
  void TrimLastLine(std::vector<RawFragment>& frags) {
    RawFragment& last = frags.back();
    size_t line_start;
    const size_t nl = last.text.rfind('\n');
    if (nl != std::string_view::npos) {
      line_start = nl + 1;
    } else if (frags.size() == 1) {
      line_start = 0;
    } else {
      // The closing quotes share their line with an interpolation, so there is no indentation line
      // to remove.
      return;
    }
    const std::string_view tail = last.text.substr(line_start);
    for (char c : tail) {
      // Content before the closing quotes leaves prefix_ empty, which matches at the start of any
      // line.
      if (!IsBlank(c)) return;
    }
    prefix_ = tail;
    // For "  a\n  " the break is at 3 and line_start is 4: prefix_ becomes two blanks and the cut
    // at 3 leaves "  a".
    size_t cut = line_start == 0 ? 0 : line_start - 1;
    if (cut > 0 && last.text[cut - 1] == '\r') --cut;
    last.text = last.text.substr(0, cut);
  }

  bool DecodeFragment(const RawFragment& f, bool first, bool last, std::string& buf) {
    const std::string_view t = f.text;
    buf.reserve(t.size());
    // Later fragments go on in the line of an interpolation, so only the first begins at a line
    // start.
    bool line_start = multiline_ && first;
    size_t i = 0;
    // The bound includes t.size() so that a line start at the very end is still checked: after
    // "a\n" an interpolation opens the next line and needs the indentation before it.
    while (i <= t.size()) {
      if (line_start) {
        line_start = false;
        const std::string_view rest = t.substr(i);
        // Blank lines may lack the indentation, and so may the empty end of the last fragment.
        if (rest.substr(0, prefix_.size()) == prefix_) {
          i += prefix_.size();
        } else if (!(rest.empty() && last) && !rest.starts_with('\n') &&
                   !rest.starts_with("\r\n")) {
          errors_.ReportValue(open_.offset,
                              "multi-line string: line does not start with the indentation of "
                              "the closing quotes");
        }
      }
      if (i >= t.size()) break;
      const char c = t[i];
      if (pending_high_ != 0 && c != '\\') Surrogate();
      if (c == '\n') {
        if (multiline_) line_start = true;
        buf.push_back('\n');
        ++i;
        continue;
      }
      // Drops the carriage return of a CRLF, so a multi-line value holds plain line feeds whatever
      // the source uses.
      if (c == '\r' && multiline_ && i + 1 < t.size() && t[i + 1] == '\n') {
        ++i;
        continue;
      }
      if (c == '\\' && HashesAt(t, i + 1)) {
        // The letter sits after the backslash and the hashes. With one hash in the opening quote,
        // \#n is an escape while \n stays two ordinary characters.
        const size_t e = i + 1 + open_.hashes;
        if (!Escape(f, e, buf, &i)) return false;
        continue;
      }
      buf.push_back(c);
      ++i;
    }
    if (pending_high_ != 0) Surrogate();
    return true;
  }

  bool HashesAt(std::string_view t, size_t at) const {
    if (at + open_.hashes > t.size()) return false;
    for (size_t k = 0; k < open_.hashes; ++k) {
      if (t[at + k] != '#') return false;
    }
    return true;
  }

  // Drops a half pair without writing anything for it. Syntax-only mode stays silent, leaving the
  // report to the full decode.
  void Surrogate() {
    if (!syntax_only_)
      errors_.ReportValue(open_.offset, "invalid string: unmatched surrogate pair");
    pending_high_ = 0;
  }

  bool Syntax(const RawFragment& f, size_t i, std::string msg) {
    errors_.Report(f.offset + static_cast<Offset>(i), std::move(msg));
    return false;
  }

  // Decodes the escape whose letter is at f.text[e]; sets *next past it.
  bool Escape(const RawFragment& f, size_t e, std::string& buf, size_t* next) {
    const std::string_view t = f.text;
    if (e >= t.size()) return Syntax(f, e, "escape sequence not terminated");
    const char c = t[e];
    *next = e + 1;
    if (pending_high_ != 0 && c != 'u') Surrogate();
    switch (c) {
      case 'a':
        buf.push_back('\a');
        return true;
      case 'b':
        buf.push_back('\b');
        return true;
      case 'f':
        buf.push_back('\f');
        return true;
      case 'n':
        buf.push_back('\n');
        return true;
      case 'r':
        buf.push_back('\r');
        return true;
      case 't':
        buf.push_back('\t');
        return true;
      case 'v':
        buf.push_back('\v');
        return true;
      case '\\':
        buf.push_back('\\');
        return true;
      case '/':
        buf.push_back('/');
        return true;
      case '"':
        // Each kind of literal may escape only its own quote; the other one falls out of the
        // switch as an unknown escape.
        if (bytes_) break;
        buf.push_back('"');
        return true;
      case '\'':
        if (!bytes_) break;
        buf.push_back('\'');
        return true;
      case 'u':
      case 'U':
      case 'x': {
        const int digits = c == 'u' ? 4 : c == 'U' ? 8 : 2;
        uint32_t v = 0;
        for (int k = 1; k <= digits; ++k) {
          // Running out of text counts as a bad digit. Eight hex digits just fill 32 bits, so v
          // cannot overflow.
          const int h = e + k < t.size() ? HexValue(t[e + k]) : -1;
          if (h < 0) return Syntax(f, e + k, IllegalInEscape(t, e + k));
          v = v * 16 + static_cast<uint32_t>(h);
        }
        *next = e + 1 + digits;
        if (c == 'x') {
          if (!bytes_ && !syntax_only_) {
            errors_.ReportValue(open_.offset,
                                "invalid string: \\x escapes are only allowed in bytes literals");
          }
          // The byte is written even after the value error, so decoding can go on and find later
          // problems.
          buf.push_back(static_cast<char>(v));
          return true;
        }
        if (v > 0x10FFFF) {
          return Syntax(f, e, "escape sequence is invalid Unicode code point");
        }
        return Rune(v, buf);
      }
      default:
        if (c >= '0' && c <= '7') {
          // Octal escapes take exactly three digits, the first being the letter itself: \101 gives
          // 1*64 + 0*8 + 1 = 65, while \400 gives 256 and is refused below.
          uint32_t v = 0;
          for (int k = 0; k < 3; ++k) {
            const char d = e + k < t.size() ? t[e + k] : '\0';
            if (d < '0' || d > '7') return Syntax(f, e + k, IllegalInEscape(t, e + k));
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          *next = e + 3;
          if (v > 255) return Syntax(f, e, "escape sequence is invalid Unicode code point");
          if (!bytes_ && !syntax_only_) {
            errors_.ReportValue(open_.offset,
                                "invalid string: octal escapes are only allowed in bytes literals");
          }
          buf.push_back(static_cast<char>(v));
          return true;
        }
        break;
    }
    return Syntax(f, e, "unknown escape sequence");
  }

  bool Rune(uint32_t v, std::string& buf) {
    if (pending_high_ != 0) {
      if (v >= 0xDC00 && v < 0xE000) {
        // For D83D followed by DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        const char32_t r = 0x10000 + ((pending_high_ - 0xD800) << 10) + (v - 0xDC00);
        pending_high_ = 0;
        base::AppendRune(buf, r);
        return true;
      }
      // The earlier half is reported here; v is then judged afresh and may itself begin a new
      // pair.
      Surrogate();
    }
    if (v >= 0xD800 && v < 0xDC00) {
      // Nothing is written until the next escape shows whether the pair is completed;
      // DecodeFragment reports a half still waiting at its end, so a pair cannot span an
      // interpolation.
      pending_high_ = v;
      return true;
    }
    if (v >= 0xDC00 && v < 0xE000) {
      Surrogate();
      return true;
    }
    base::AppendRune(buf, static_cast<char32_t>(v));
    return true;
  }

  const Token& open_;
  const bool bytes_;
  const bool multiline_;
  const bool syntax_only_;
  ErrorSink& errors_;
  std::string_view prefix_;
  // Zero means no half is waiting, which is unambiguous because a high surrogate is at least
  // 0xD800.
  uint32_t pending_high_ = 0;
};

}  // namespace

bool CheckEscapes(const RawFragment& raw, const Token& open, ErrorSink& errors) {
  if (raw.text.find('\\') == std::string_view::npos) return true;
  Decoder d(open, errors, true);
  return d.Check(raw);
}

bool DecodeLiteral(std::span<const RawFragment> raws, const Token& open, Arena& arena,
                   std::span<std::string_view> out, ErrorSink& errors) {
  Decoder d(open, errors);
  return d.Run(raws, arena, out);
}

}  // namespace orvel::cue::detail

namespace orvel::cue {

std::string QuoteString(std::string_view value) {
  using detail::kHex;
  std::string out;
  // Room for a few escapes, so that most values are written without growing.
  out.reserve(std::max<size_t>(32, value.size() + value.size() / 2));
  out.push_back('"');
  size_t i = 0;
  while (i < value.size()) {
    const base::DecodedRune d = base::DecodeRune(value.substr(i));
    const char32_t r = d.rune;
    // A decoding error of size 1 is a malformed byte, as a real U+FFFD takes three bytes in UTF-8.
    // The byte itself is lost in the output.
    if (r == base::kRuneError && d.size == 1) {
      // The next branch is empty because AppendShortEscape has already written to out when it
      // returns true. It is asked before IsPrint, which would let a printable character through
      // unescaped.
      out.append("\\ufffd");
    } else if (base::AppendShortEscape(out, r)) {
    } else if (base::IsPrint(r)) {
      out.append(value.substr(i, d.size));
    } else {
      const int digits = r < 0x10000 ? 4 : 8;
      out.append(digits == 4 ? "\\u" : "\\U");
      // Writes the highest digit first: for 0x7f, shifts of 12, 8, 4 and 0 give 007f.
      for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(r >> (4 * k)) & 0xF]);
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace orvel::cue
