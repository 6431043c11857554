#include "platform/cue/scanner.h"

#include <algorithm>
#include <iterator>

#include "absl/strings/str_format.h"
#include "base/strings.h"

namespace orvel::cue::detail {
namespace {

struct RuneRange {
  char32_t lo, hi;
};
#include "platform/cue/unicode_ident.inc"

template <size_t N>
bool InRanges(const RuneRange (&ranges)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                             [](char32_t v, const RuneRange& range) { return v < range.lo; });
  return it != std::begin(ranges) && r <= std::prev(it)->hi;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsDigitOf(char c, int base) {
  switch (base) {
    case 2:
      return c == '0' || c == '1';
    case 8:
      return c >= '0' && c <= '7';
    case 10:
      return IsDigit(c);
    default:
      return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
}

bool IsMultiplier(char c) { return c == 'K' || c == 'M' || c == 'G' || c == 'T' || c == 'P'; }

struct Keyword {
  std::string_view text;
  Tok tok;
};
constexpr Keyword kKeywords[] = {
    {"package", Tok::kPackage}, {"import", Tok::kImport}, {"for", Tok::kFor},
    {"in", Tok::kIn},           {"if", Tok::kIf},         {"let", Tok::kLet},
    {"null", Tok::kNull},       {"true", Tok::kTrue},     {"false", Tok::kFalse},
};

// Tokens after which a line end stands for a comma.
bool EndsOperand(Tok t) {
  switch (t) {
    case Tok::kIdent:
    case Tok::kInt:
    case Tok::kFloat:
    case Tok::kString:
    case Tok::kInterpEnd:
    case Tok::kAttribute:
    case Tok::kRParen:
    case Tok::kRBrack:
    case Tok::kRBrace:
    case Tok::kEllipsis:
    case Tok::kQuestion:
    case Tok::kBottom:
    case Tok::kNull:
    case Tok::kTrue:
    case Tok::kFalse:
    // Keywords may stand as names, so they end an operand too.
    case Tok::kPackage:
    case Tok::kImport:
    case Tok::kFor:
    case Tok::kIn:
    case Tok::kIf:
    case Tok::kLet:
      return true;
    default:
      return false;
  }
}

std::string IllegalCharacter(char32_t r) {
  if (base::IsPrint(r) && r != ' ') {
    std::string s;
    base::AppendRune(s, r);
    return absl::StrFormat("illegal character U+%04X '%s'", static_cast<uint32_t>(r), s);
  }
  return absl::StrFormat("illegal character U+%04X", static_cast<uint32_t>(r));
}

}  // namespace

bool IsUnicodeLetter(char32_t r) { return InRanges(kLetterRanges, r); }
bool IsUnicodeDigit(char32_t r) { return InRanges(kDigitRanges, r); }

void ErrorSink::Report(Offset at, std::string msg) {
  if (failed && at >= offset) return;
  failed = true;
  offset = at;
  message = std::move(msg);
}

void ErrorSink::ReportValue(Offset at, std::string msg) {
  if (value_failed && at >= value_offset) return;
  value_failed = true;
  value_offset = at;
  value_message = std::move(msg);
}

Scanner::Scanner(std::string_view src, std::vector<Offset>* line_starts,
                 std::vector<Comment>* comments, ErrorSink* errors)
    : src_(src), line_starts_(line_starts), comments_(comments), errors_(errors) {
  if (src_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

void Scanner::Newline(size_t at) {
  ++line_;
  // A line break that ends the input starts no line: the end of the input
  // stays on the last line.
  if (at + 1 < src_.size()) line_starts_->push_back(static_cast<Offset>(at + 1));
}

void Scanner::Error(size_t at, std::string msg) {
  errors_->Report(static_cast<Offset>(at), std::move(msg));
}

Token Scanner::Make(Tok kind, size_t start) {
  Token t;
  t.kind = kind;
  t.offset = static_cast<Offset>(start);
  t.end = static_cast<Offset>(pos_);
  t.end_line = line_;
  t.line = tok_line_;
  insert_comma_ = EndsOperand(kind);
  return t;
}

// Skips blanks, line breaks and comments. Returns true with `comma` set when
// a line end or a comment stands for a comma.
bool Scanner::SkipSpace(Token* comma) {
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\n') {
      if (insert_comma_) {
        size_t j = pos_ + 1;
        while (j < src_.size() &&
               (src_[j] == ' ' || src_[j] == '\t' || src_[j] == '\r' || src_[j] == '\n')) {
          ++j;
        }
        if (j >= src_.size() || (src_[j] != ',' && src_[j] != ':')) {
          insert_comma_ = false;
          comma->kind = Tok::kComma;
          comma->implicit = true;
          comma->offset = comma->end = static_cast<Offset>(pos_);
          comma->line = comma->end_line = line_;
          return true;
        }
      }
      Newline(pos_);
      ++pos_;
    } else if (c == '/' && Peek(1) == '/') {
      if (insert_comma_) {
        insert_comma_ = false;
        comma->kind = Tok::kComma;
        comma->implicit = true;
        comma->offset = comma->end = static_cast<Offset>(pos_);
        comma->line = comma->end_line = line_;
        return true;
      }
      const size_t start = pos_;
      while (pos_ < src_.size() && src_[pos_] != '\n') {
        if (src_[pos_] == '\0') Error(pos_, IllegalCharacter(0));
        ++pos_;
      }
      size_t end = pos_;
      while (end > start && src_[end - 1] == '\r') --end;
      if (comments_->empty() || comments_->back().pos < start) {
        Comment cm;
        cm.pos = static_cast<Offset>(start);
        cm.text = src_.substr(start, end - start);
        comments_->push_back(cm);
      }
    } else {
      break;
    }
  }
  return false;
}

Token Scanner::Next() {
  if (halted_ || errors_->failed) {
    pos_ = src_.size();
    Token t;
    t.offset = t.end = static_cast<Offset>(src_.size());
    t.line = t.end_line = line_;
    return t;
  }
  Token comma;
  if (SkipSpace(&comma)) return comma;
  const size_t start = pos_;
  tok_line_ = line_;
  if (pos_ >= src_.size()) {
    if (insert_comma_) {
      insert_comma_ = false;
      comma.kind = Tok::kComma;
      comma.implicit = true;
      comma.offset = comma.end = static_cast<Offset>(pos_);
      comma.line = comma.end_line = line_;
      return comma;
    }
    return Make(Tok::kEOF, start);
  }
  const char c = src_[pos_];
  const char c1 = Peek(1);
  if (IsAsciiLetter(c) || c == '$' || (c == '_' && !(c1 == '|' && Peek(2) == '_')) ||
      (c == '#' &&
       (IsAsciiLetter(c1) || c1 == '_' || c1 == '$' || static_cast<unsigned char>(c1) >= 0x80)) ||
      static_cast<unsigned char>(c) >= 0x80) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      const base::DecodedRune d = base::DecodeRune(src_.substr(pos_));
      if (!IsUnicodeLetter(d.rune)) {
        Error(pos_, d.rune == base::kRuneError && d.size <= 1 ? "illegal UTF-8 encoding"
                                                              : IllegalCharacter(d.rune));
        pos_ += std::max(d.size, 1);
        return Make(Tok::kIdent, start);
      }
    }
    ScanIdentifier();
    const std::string_view text = src_.substr(start, pos_ - start);
    for (const Keyword& k : kKeywords) {
      if (k.text == text) return Make(k.tok, start);
    }
    if (text.substr(0, 2) == "__") Error(start, "identifiers starting with '__' are reserved");
    return Make(Tok::kIdent, start);
  }
  if (IsDigit(c) || (c == '.' && IsDigit(c1))) return Make(ScanNumber(start), start);
  if (c == '"' || c == '\'') return ScanString(start, 0);
  if (c == '#') {
    size_t j = pos_;
    while (j < src_.size() && src_[j] == '#') ++j;
    if (j < src_.size() && (src_[j] == '"' || src_[j] == '\'')) {
      const auto hashes = static_cast<uint32_t>(j - pos_);
      pos_ = j;
      return ScanString(start, hashes);
    }
    Error(pos_, IllegalCharacter('#'));
    ++pos_;
    return Make(Tok::kIdent, start);
  }
  if (c == '@') return ScanAttribute(start);
  ++pos_;
  auto two = [&](char second, Tok yes, Tok no) {
    if (Peek() == second) {
      ++pos_;
      return Make(yes, start);
    }
    return Make(no, start);
  };
  switch (c) {
    case '(':
      return Make(Tok::kLParen, start);
    case ')':
      return Make(Tok::kRParen, start);
    case '[':
      return Make(Tok::kLBrack, start);
    case ']':
      return Make(Tok::kRBrack, start);
    case '{':
      return Make(Tok::kLBrace, start);
    case '}':
      return Make(Tok::kRBrace, start);
    case ',':
      return Make(Tok::kComma, start);
    case ':':
      return Make(Tok::kColon, start);
    case '?':
      return Make(Tok::kQuestion, start);
    case '+':
      return Make(Tok::kAdd, start);
    case '-':
      return Make(Tok::kSub, start);
    case '*':
      return Make(Tok::kMul, start);
    case '/':
      return Make(Tok::kDiv, start);
    case '_':  // `_|_`
      pos_ += 2;
      return Make(Tok::kBottom, start);
    case '.':
      if (Peek() == '.' && Peek(1) == '.') {
        pos_ += 2;
        return Make(Tok::kEllipsis, start);
      }
      if (Peek() == '.') {
        Error(start, "illegal token '..'");
        return Make(Tok::kEOF, start);
      }
      return Make(Tok::kDot, start);
    case '|':
      return two('|', Tok::kLogicalOr, Tok::kOr);
    case '&':
      return two('&', Tok::kLogicalAnd, Tok::kAnd);
    case '<':
      // `<-` is reserved: a bound below a negative number needs a blank.
      if (Peek() == '-') {
        Error(start, "illegal token '<-'");
        return Make(Tok::kEOF, start);
      }
      return two('=', Tok::kLessEqual, Tok::kLess);
    case '>':
      return two('=', Tok::kGreaterEqual, Tok::kGreater);
    case '=':
      if (Peek() == '~') {
        ++pos_;
        return Make(Tok::kMatch, start);
      }
      return two('=', Tok::kEqual, Tok::kBind);
    case '!':
      if (Peek() == '~') {
        ++pos_;
        return Make(Tok::kNotMatch, start);
      }
      return two('=', Tok::kNotEqual, Tok::kNot);
    default:
      break;
  }
  Error(start, IllegalCharacter(static_cast<unsigned char>(c)));
  return Make(Tok::kEOF, start);
}

void Scanner::ScanIdentifier() {
  if (src_[pos_] == '#') {
    ++pos_;
  } else if (src_[pos_] == '_' && Peek(1) == '#') {
    pos_ += 2;
  }
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (IsAsciiLetter(c) || IsDigit(c) || c == '_' || c == '$') {
      ++pos_;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) break;
    const base::DecodedRune d = base::DecodeRune(src_.substr(pos_));
    if (d.size <= 1 || !(IsUnicodeLetter(d.rune) || IsUnicodeDigit(d.rune))) break;
    pos_ += d.size;
  }
}

// Consumes digits of `base` with single `_` between them; a `_` that does not
// stand between two digits is an error at that `_`.
void Scanner::ScanDigits(int base) {
  size_t bad = std::string_view::npos;
  char prev = '\0';
  while (pos_ < src_.size() && (IsDigitOf(src_[pos_], base) || src_[pos_] == '_')) {
    if (src_[pos_] == '_' && prev == '_' && bad == std::string_view::npos) bad = pos_;
    prev = src_[pos_++];
  }
  if (prev == '_' && bad == std::string_view::npos) bad = pos_ - 1;
  if (bad != std::string_view::npos) Error(bad, "illegal '_' in number");
}

Tok Scanner::ScanNumber(size_t start) {
  auto fraction_and_rest = [&](bool fraction_seen) -> Tok {
    bool is_float = fraction_seen;
    if (!fraction_seen && Peek() == '.' && Peek(1) != '.') {
      ++pos_;
      if (IsDigit(Peek())) ScanDigits(10);
      is_float = true;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!IsDigit(Peek())) {
        errors_->ReportValue(static_cast<Offset>(start), "illegal exponent in number");
        return Tok::kFloat;
      }
      ScanDigits(10);
      return Tok::kFloat;
    }
    if (IsMultiplier(Peek())) {
      ++pos_;
      if (Peek() == 'i') ++pos_;
      return Tok::kInt;
    }
    return is_float ? Tok::kFloat : Tok::kInt;
  };

  if (src_[pos_] == '.') {
    ++pos_;
    ScanDigits(10);
    return fraction_and_rest(true);
  }
  if (src_[pos_] == '0') {
    const char p = Peek(1);
    int base = 0;
    const char* what = "";
    if (p == 'x' || p == 'X') {
      base = 16, what = "illegal hexadecimal number";
    } else if (p == 'o') {
      base = 8, what = "illegal octal number";
    } else if (p == 'b') {
      base = 2, what = "illegal binary number";
    }
    if (base != 0) {
      pos_ += 2;
      const size_t digits = pos_;
      ScanDigits(base);
      if (pos_ == digits) Error(start, what);
      return Tok::kInt;
    }
    ++pos_;
    const size_t more = pos_;
    while (IsDigit(Peek())) ++pos_;
    const bool leading_zero = pos_ > more;
    const Tok t = fraction_and_rest(false);
    if (t == Tok::kInt && leading_zero) Error(start, "illegal integer number");
    return t;
  }
  ScanDigits(10);
  return fraction_and_rest(false);
}

Token Scanner::ScanString(size_t start, uint32_t hashes) {
  const char q = src_[pos_];
  uint8_t quote = q == '\'' ? kQuoteSingle : 0;
  if (Peek(1) == q && Peek(2) == q) {
    quote |= kQuoteMultiline;
    pos_ += 3;
    if (Peek() == '\r' && Peek(1) == '\n') ++pos_;
    if (Peek() != '\n') {
      Error(start, absl::StrFormat("expected newline after multiline quote %c%c%c", q, q, q));
      return Make(Tok::kString, start);
    }
    Newline(pos_);
    ++pos_;
  } else {
    ++pos_;
  }
  return ScanStringBody(start, Tok::kString, Tok::kInterpStart, quote, hashes);
}

Token Scanner::ContinueString(const Token& open) {
  const size_t start = pos_;
  tok_line_ = line_;
  Token t = ScanStringBody(open.offset, Tok::kInterpEnd, Tok::kInterpMid, open.quote, open.hashes);
  t.offset = static_cast<Offset>(start);
  return t;
}

// Scans up to and including the closing quote (giving `whole`) or the `\(`
// of an interpolation (giving `interp`). `lit_start` is where the literal
// began, for errors.
Token Scanner::ScanStringBody(size_t lit_start, Tok whole, Tok interp, uint8_t quote,
                              uint32_t hashes) {
  const char q = (quote & kQuoteSingle) ? '\'' : '"';
  const bool multiline = (quote & kQuoteMultiline) != 0;
  const size_t quotes = multiline ? 3 : 1;
  auto hashes_at = [&](size_t at) {
    if (at + hashes > src_.size()) return false;
    for (size_t k = 0; k < hashes; ++k) {
      if (src_[at + k] != '#') return false;
    }
    return true;
  };
  auto finish = [&](Tok kind) {
    Token t = Make(kind, lit_start);
    t.quote = quote;
    t.hashes = hashes;
    return t;
  };
  while (true) {
    if (pos_ >= src_.size()) {
      Error(lit_start, "string literal not terminated");
      return finish(whole);
    }
    const char c = src_[pos_];
    if (c == '\0') Error(pos_, IllegalCharacter(0));
    if (c == '\n') {
      if (!multiline) {
        Error(lit_start, "string literal not terminated");
        return finish(whole);
      }
      Newline(pos_);
      ++pos_;
      continue;
    }
    if (c == q) {
      bool closes = true;
      for (size_t k = 1; k < quotes && closes; ++k) closes = Peek(k) == q;
      if (closes && hashes_at(pos_ + quotes)) {
        pos_ += quotes + hashes;
        return finish(whole);
      }
      ++pos_;
      continue;
    }
    if (c == '\\' && hashes_at(pos_ + 1)) {
      const size_t at = pos_ + 1 + hashes;
      const char e = at < src_.size() ? src_[at] : '\0';
      if (e == '(') {
        pos_ = at + 1;
        return finish(interp);
      }
      pos_ = at;
      // The escaped character is skipped so that `\"` does not end the
      // literal; a line break still ends a single-line one.
      if (pos_ < src_.size() && e != '\n') ++pos_;
      continue;
    }
    ++pos_;
  }
}

Token Scanner::ScanAttribute(size_t start) {
  ++pos_;
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (IsAsciiLetter(c) || IsDigit(c) || c == '_' || c == '$' || c == '#') {
      ++pos_;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) break;
    const base::DecodedRune d = base::DecodeRune(src_.substr(pos_));
    if (d.size <= 1 || !(IsUnicodeLetter(d.rune) || IsUnicodeDigit(d.rune))) break;
    pos_ += d.size;
  }
  while (Peek() == ' ' || Peek() == '\t') ++pos_;
  if (Peek() != '(') {
    // Reported past the character that is not a parenthesis.
    Error(pos_ < src_.size() ? pos_ + 1 : pos_, "invalid attribute: expected '('");
    return Make(Tok::kAttribute, start);
  }
  std::string closers;
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (c == '(' || c == '[' || c == '{') {
      closers.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
      ++pos_;
    } else if (c == ')' || c == ']' || c == '}') {
      if (closers.back() != c) {
        Error(pos_ + 1, absl::StrFormat("unexpected '%c' in attribute", c));
        ++pos_;
        return Make(Tok::kAttribute, start);
      }
      closers.pop_back();
      ++pos_;
      if (closers.empty()) return Make(Tok::kAttribute, start);
    } else if (c == '"' || c == '\'') {
      const size_t s = pos_++;
      while (pos_ < src_.size() && src_[pos_] != c && src_[pos_] != '\n') {
        pos_ += src_[pos_] == '\\' && pos_ + 1 < src_.size() && src_[pos_ + 1] != '\n' ? 2 : 1;
      }
      if (pos_ >= src_.size() || src_[pos_] != c) {
        Error(s, "string literal not terminated");
        return Make(Tok::kAttribute, start);
      }
      ++pos_;
    } else {
      if (c == '\n') Newline(pos_);
      ++pos_;
    }
  }
  Error(pos_, "attribute missing ')'");
  return Make(Tok::kAttribute, start);
}

}  // namespace orvel::cue::detail
