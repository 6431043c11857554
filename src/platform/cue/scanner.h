#pragma once
// The tokenizer behind ParseFile; not for use outside this folder.
//
// The scanner inserts a comma at the end of a line (or before a line
// comment, or at the end of the input) that ends with an identifier, a
// keyword, a literal, `)`, `]`, `}`, `...`, `?`, `_|_` or an attribute,
// unless the next text after blanks and line breaks is a `,` or a `:`. It
// records every comment and line start, and reports the first error it meets
// to its sink.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cue/ast.h"

namespace orvel::cue::detail {

enum class Tok : uint8_t {
  kEOF,
  kComma,
  kIdent,
  kInt,
  kFloat,
  kString,       // a whole string or bytes literal
  kInterpStart,  // from the opening quote to `\(`
  kInterpMid,    // from `)` to the next `\(`
  kInterpEnd,    // from `)` to the closing quote
  kAttribute,
  kLParen,
  kRParen,
  kLBrack,
  kRBrack,
  kLBrace,
  kRBrace,
  kColon,
  kQuestion,
  kNot,  // !
  kDot,
  kEllipsis,
  kBind,        // =
  kBottom,      // _|_
  kOr,          // |
  kAnd,         // &
  kLogicalOr,   // ||
  kLogicalAnd,  // &&
  kEqual,       // ==
  kNotEqual,    // !=
  kLess,
  kLessEqual,
  kGreater,
  kGreaterEqual,
  kMatch,     // =~
  kNotMatch,  // !~
  kAdd,
  kSub,
  kMul,
  kDiv,
  // Keywords; each may also be a label, and all but package and import a name.
  kPackage,
  kImport,
  kFor,
  kIn,
  kIf,
  kLet,
  kNull,
  kTrue,
  kFalse,
};

// Quoting of a string token.
inline constexpr uint8_t kQuoteSingle = 1 << 0;     // '...': bytes
inline constexpr uint8_t kQuoteMultiline = 1 << 1;  // """ or '''

struct Token {
  Tok kind = Tok::kEOF;
  bool implicit = false;  // a comma inserted at a line end
  uint8_t quote = 0;      // kQuote* bits of a string token
  uint32_t hashes = 0;    // number of `#` around a string token
  Offset offset = 0;
  Offset end = 0;         // one past the last byte
  uint32_t line = 0;      // line of the first byte, from 1
  uint32_t end_line = 0;  // line of the last byte
};

// The errors of a parse. A syntax error stops the parse; of several the one
// at the smallest offset wins. A value error (a literal that is well formed
// but cannot stand for a value) is kept, the earliest one, and reported only
// when there is no syntax error.
struct ErrorSink {
  bool failed = false;
  Offset offset = 0;
  std::string message;
  bool value_failed = false;
  Offset value_offset = 0;
  std::string value_message;

  void Report(Offset at, std::string msg);
  void ReportValue(Offset at, std::string msg);
};

class Scanner {
 public:
  // `src` must outlive the scanner. Line starts after the first are
  // appended to `line_starts`, comments to `comments`.
  Scanner(std::string_view src, std::vector<Offset>* line_starts, std::vector<Comment>* comments,
          ErrorSink* errors);

  Token Next();
  // Scans the rest of a string after the `)` that closes an interpolation;
  // `open` is the kInterpStart token of the literal.
  Token ContinueString(const Token& open);
  // Stops the scan: every later token is kEOF at the end of the input.
  void Halt() { halted_ = true; }

 private:
  char Peek(size_t ahead = 0) const {
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
  }
  void Newline(size_t at);
  Token Make(Tok kind, size_t start);
  void Error(size_t at, std::string msg);
  bool SkipSpace(Token* comma);
  void ScanIdentifier();
  Tok ScanNumber(size_t start);
  void ScanDigits(int base);
  Token ScanString(size_t start, uint32_t hashes);
  Token ScanStringBody(size_t start, Tok whole, Tok interp, uint8_t quote, uint32_t hashes);
  Token ScanAttribute(size_t start);

  std::string_view src_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t tok_line_ = 1;
  bool insert_comma_ = false;
  bool halted_ = false;
  std::vector<Offset>* line_starts_;
  std::vector<Comment>* comments_;
  ErrorSink* errors_;
};

// Whether `r` may start or continue an identifier beyond ASCII.
bool IsUnicodeLetter(char32_t r);
bool IsUnicodeDigit(char32_t r);

}  // namespace orvel::cue::detail
