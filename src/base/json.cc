/*
 * Writes JSON token by token into a string and reads it from a byte range without building a tree.
 * The writer keeps its place in depth_ and comma_, and holds the first failure in status_ while it
 * goes on writing. The reader moves one pointer, p_, forward: a caller begins a container, then
 * takes or skips each value before it asks for the next member or element. One flag, first_,
 * serves all nesting levels, because finishing an inner container leaves it false, as the outer
 * one needs. JSONMembers turns member names into indices, and MemberError adds the path of members
 * to an error.
 */
#include "base/json.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strconv.h"
#include "base/strings.h"

namespace orvel::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes a writer copies as they are: printable ASCII except `"` `\` `<` `>` `&`.
constexpr std::array<bool, 256> kWriteSafe = [] {
  std::array<bool, 256> t{};
  // 0x7f is copied raw too. Bytes from 0x80 up stay false and are decoded by AppendJSONString
  // before they are copied.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Bytes a reader passes over inside a string without a second look.
constexpr std::array<bool, 256> kReadPlain = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, so ScanString stops at them and checks their UTF-8.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A byte of input as an error shows it: 'x', '\n', '"', '\xff'.
std::string QuoteChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  // A single byte from 0x80 up is not valid UTF-8 by itself, so it is shown by its hex value.
  if (b >= 0x80) return std::string("'\\x") + kHex[b >> 4] + kHex[b & 0xF] + "'";
  // Quote puts the text between double quotes; the substr drops those two, and single quotes take
  // their place.
  const std::string q = Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Marks an error made by the reader itself, whose text starts "json: ".
struct ReaderErrorMark {};

// The member path of an error from inside ReadObject and the text after it.
struct MemberPath {
  // Member names from the outermost in, joined with dots, as in a.b, and not yet quoted.
  std::string path;
  // The text of the innermost cause; a reader error has lost its "json: " here.
  std::string rest;
};

constexpr std::string_view kJSONPrefix = "json: ";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TypeName(JSONType t) {
  switch (t) {
    case JSONType::kObject:
      return "object";
    case JSONType::kArray:
      return "array";
    case JSONType::kString:
      return "string";
    case JSONType::kNumber:
      return "number";
    case JSONType::kBool:
      return "boolean";
    case JSONType::kNull:
      return "null";
    case JSONType::kNone:
      break;
  }
  return "nothing";
}

// Judges a value by its first byte alone: "nope" counts as null and "-" as a number until a scan
// reads the rest. kNone means that no value starts with this byte.
JSONType TypeAt(char c) {
  switch (c) {
    case '{':
      return JSONType::kObject;
    case '[':
      return JSONType::kArray;
    case '"':
      return JSONType::kString;
    case 't':
    case 'f':
      return JSONType::kBool;
    case 'n':
      return JSONType::kNull;
    default:
      return c == '-' || IsDigit(c) ? JSONType::kNumber : JSONType::kNone;
  }
}

// Upper-cases ASCII letters; maps the four non-ASCII letters whose case
// folding reaches ASCII to it. False when another non-ASCII letter stays,
// which can match no (ASCII) key.
bool FoldToASCII(std::string_view name, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < name.size()) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    // An invalid byte decodes to kRuneError and so ends in the default case as well.
    const DecodedRune d = DecodeRune(name.substr(i));
    switch (d.rune) {
      case 0x130:  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      case 0x131:  // LATIN SMALL LETTER DOTLESS I
        out.push_back('I');
        break;
      case 0x17F:  // LATIN SMALL LETTER LONG S
        out.push_back('S');
        break;
      case 0x212A:  // KELVIN SIGN
        out.push_back('K');
        break;
      default:
        return false;
    }
    i += static_cast<size_t>(d.size);
  }
  return true;
}

// Both texts must have the same length, which Find checks first, since the loop indexes folded_key
// by the length of name. folded_key is in upper case already, so only name is folded.
bool EqualFoldASCII(std::string_view name, std::string_view folded_key) {
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != folded_key[i]) return false;
  }
  return true;
}

// Copies one checked JSON value without white space, escaping "<" ">" "&"
// and U+2028/U+2029 even inside strings.
void AppendCompact(std::string& out, std::string_view json) {
  // Bytes pass through in runs; a run ends only where the output differs.
  size_t start = 0;  // first byte not yet copied
  const auto copy_to = [&](size_t i) { out.append(json.data() + start, i - start); };
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<' || c == '>' || c == '&') {
      copy_to(i);
      out.append("\\u00");
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[c & 0xF]);
      start = i + 1;
      continue;
    }
    if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      copy_to(i);
      out.append(json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
      // With the loop's own ++i this passes all three bytes of the character.
      i += 2;
      start = i + 1;
      continue;
    }
    if (in_string) {
      // Passing over the escaped byte keeps \" from ending the string.
      if (c == '\\') {
        ++i;  // checked text: an escape always has its next byte
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // Comes after the in_string branch, so blanks inside strings are kept.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      copy_to(i);
      start = i + 1;
      continue;
    }
    if (c == '"') in_string = true;
  }
  copy_to(json.size());
}

}  // namespace

// --- writing ---

bool JSONPlain(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
#if defined(__SSE2__)
  // Both ways give the same answer; this one tests sixteen bytes at once, and shorter texts go to
  // the table loop below.
  if (n >= 16) {
    const auto bad = [](const char* at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      // Signed: bytes at or above 0x80 are below 0x20 too.
      __m128i b = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
      b = _mm_or_si128(b, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      b = _mm_or_si128(b, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      b = _mm_or_si128(b, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      b = _mm_or_si128(b, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      b = _mm_or_si128(b, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
      return _mm_movemask_epi8(b) != 0;
    };
    // Stops with 1 to 16 bytes left. For 20 bytes the loop checks 0 to 15 and the last load covers
    // 4 to 19, so no load reaches past the end of the text.
    for (; n > 16; p += 16, n -= 16) {
      if (bad(p)) return false;
    }
    return !bad(p + n - 16);  // the last sixteen, overlapping what was checked
  }
#endif
  for (; n > 0; ++p, --n) {
    if (!kWriteSafe[static_cast<unsigned char>(*p)]) return false;
  }
  return true;
}

// Text that needs no escape is copied in one go. Otherwise the loop copies runs from start to i
// and puts escapes between them; start moves only when something is replaced, so valid UTF-8
// simply stays in the pending run.
void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  if (JSONPlain(s)) {
    out.append(s);
    out.push_back('"');
    return;
  }
  const char* const data = s.data();
  const size_t n = s.size();
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (kWriteSafe[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(data + start, i - start);
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // The size tells an invalid byte from a real U+FFFD in the text, which is three bytes long and
    // is copied unchanged. Each invalid byte gives an escape of its own.
    if (d.rune == kRuneError && d.size == 1) {
      out.append(data + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(data + start, i - start);
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += static_cast<size_t>(d.size);
      start = i;
      continue;
    }
    i += static_cast<size_t>(d.size);
  }
  // Copies the run that was still pending when the text ended.
  out.append(data + start, n - start);
  out.push_back('"');
}

void JSONWriter::NewLine() {
  out_.push_back('\n');
  for (int i = 0; i < depth_; ++i) out_.append(indent_);
}

void JSONWriter::Open(char c) {
  Separate();
  out_.push_back(c);
  ++depth_;
  // comma_ is false right after an opening bracket or a key and true after a finished value. Close
  // also uses it to tell whether the container holds anything.
  comma_ = false;
}

void JSONWriter::Close(char c) {
  // The depth drops before NewLine, so the closing bracket is indented like the line that opened
  // the container.
  --depth_;
  // Only a container that holds something puts its end on a line of its own.
  if (!indent_.empty() && comma_) NewLine();
  out_.push_back(c);
  comma_ = true;
}

JSONWriter& JSONWriter::BeginObject() {
  Open('{');
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  Close('}');
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  Open('[');
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  Close(']');
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
  Separate();
  AppendJSONString(out_, key);
  out_.push_back(':');
  if (!indent_.empty()) {
    out_.push_back(' ');
    after_key_ = true;
  }
  comma_ = false;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
  Separate();
  AppendJSONString(out_, s);
  comma_ = true;
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t v) {
  Separate();
  // The longest int64, -9223372036854775808, has 20 characters, so the buffer is large enough and
  // r.ec needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  comma_ = true;
  return *this;
}

JSONWriter& JSONWriter::Uint(uint64_t v) {
  Separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  comma_ = true;
  return *this;
}

JSONWriter& JSONWriter::Double(double v) {
  Separate();
  // JSON has no NaN or infinity. Writing null keeps the output well formed, and status_ holds the
  // first error, which later ones do not replace.
  if (!std::isfinite(v)) {
    if (status_.ok()) status_ = Error("json: unsupported value: " + FormatFloatG(v));
    out_.append("null");
  } else {
    out_.append(FormatFloatJSON(v));
  }
  comma_ = true;
  return *this;
}

JSONWriter& JSONWriter::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
  comma_ = true;
  return *this;
}

JSONWriter& JSONWriter::Null() {
  Separate();
  out_.append("null");
  comma_ = true;
  return *this;
}

// Passes ready-made JSON through after a second reader has checked all of it, since AppendCompact
// relies on checked text. Empty input writes null and is no error; broken input writes null too,
// but sets status_ unless an earlier error is there.
JSONWriter& JSONWriter::Raw(std::string_view json) {
  Separate();
  comma_ = true;
  if (json.empty()) {
    out_.append("null");
    return *this;
  }
  JSONReader r(json);
  Status st = r.Skip();
  // Skip stops after one value, so End is needed to refuse "1 2".
  if (st.ok()) st = r.End();
  if (!st.ok()) {
    if (status_.ok()) {
      std::string_view why = st.error().Text();
      // The new text starts with "json: " itself, so the reader's prefix is cut to keep it from
      // appearing twice.
      if (why.starts_with(kJSONPrefix)) why.remove_prefix(kJSONPrefix.size());
      status_ = Error::Wrapping("json: invalid raw value: " + std::string(why), {st.error()});
    }
    out_.append("null");
    return *this;
  }
  AppendCompact(out_, json);
  return *this;
}

JSONWriter& JSONWriter::Instant(const Time& t) {
  Separate();
  // The quotes are written directly, without AppendJSONString, because an RFC 3339 time has no
  // character that needs an escape.
  out_.push_back('"');
  AppendRFC3339Nano(out_, t);
  out_.push_back('"');
  comma_ = true;
  return *this;
}

// --- member names ---

JSONMembers::JSONMembers(JSONNames rule, std::initializer_list<std::string_view> keys)
    : rule_(rule) {
  for (std::string_view k : keys) {
    // Keys must be ASCII: folded names are compared as ASCII text. FoldToASCII cannot fail for
    // such a key, so its result is not looked at.
    assert(std::none_of(k.begin(), k.end(), [](char c) { return c & 0x80; }));
    keys_.emplace_back(k);
    std::string folded;
    FoldToASCII(k, folded);
    folded_.push_back(std::move(folded));
  }
  // A counting sort groups the key indices by length, so that Find looks only at keys of the right
  // size. With the keys id, name, no, and more than five buckets, bucket 2 spans positions 0 to 2,
  // bucket 4 spans 2 to 3, and by_length_ is 0, 2, 1.
  std::vector<int> count(kBuckets, 0);
  // Keys of kBuckets - 1 bytes or more share the last bucket, which is why Find still compares
  // sizes.
  for (const std::string& k : keys_) ++count[std::min(k.size(), kBuckets - 1)];
  for (size_t b = 0; b < kBuckets; ++b) {
    bucket_start_[b + 1] = static_cast<uint16_t>(bucket_start_[b] + count[b]);
  }
  by_length_.resize(keys_.size());
  std::vector<uint16_t> next(bucket_start_.begin(), bucket_start_.end() - 1);
  // Going through the keys in order keeps earlier keys first within a bucket, so the first of
  // several equal matches wins.
  for (size_t i = 0; i < keys_.size(); ++i) {
    by_length_[next[std::min(keys_[i].size(), kBuckets - 1)]++] = static_cast<int>(i);
  }
}

// Returns the key's position in the constructor's list, or -1. The whole bucket is tried for an
// exact match before any folding, so the exact spelling wins over an earlier key that differs only
// in case.
int JSONMembers::Find(std::string_view name) const {
  const size_t b = std::min(name.size(), kBuckets - 1);
  const int* first = by_length_.data() + bucket_start_[b];
  const int* last = by_length_.data() + bucket_start_[b + 1];
  for (const int* k = first; k != last; ++k) {
    const std::string& key = keys_[static_cast<size_t>(*k)];
    // Most misses differ in the first byte; spare them the call.
    if (key.size() == name.size() && (name.empty() || key[0] == name[0]) &&
        std::memcmp(key.data(), name.data(), name.size()) == 0) {
      return *k;
    }
  }
  if (rule_ == JSONNames::kExact) return -1;
  // Folding a non-ASCII letter changes the length: U+212A takes three bytes but becomes the single
  // K. The length buckets are of no use then, and FindFolded walks all keys.
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return FindFolded(name);
  }
  for (const int* k = first; k != last; ++k) {
    const std::string& folded = folded_[static_cast<size_t>(*k)];
    if (folded.size() == name.size() && EqualFoldASCII(name, folded)) return *k;
  }
  return -1;
}

int JSONMembers::FindFolded(std::string_view name) const {
  std::string folded_name;
  if (!FoldToASCII(name, folded_name)) return -1;
  for (size_t i = 0; i < folded_.size(); ++i) {
    if (folded_[i] == folded_name) return static_cast<int>(i);
  }
  return -1;
}

// --- reading ---

Error JSONReader::SyntaxError(const char* at, std::string_view what) const {
  // The offset counts bytes from the start of the input, beginning at 0. The mark lets MemberError
  // recognise the "json: " prefix as the reader's own.
  return WithPayload("json: " + std::string(what) + " at offset " + std::to_string(at - begin_),
                     ReaderErrorMark{});
}

Error JSONReader::EndError() const { return SyntaxError(end_, "unexpected end of input"); }

// Called at a value of the wrong type, a byte that starts no value, or the end of the input, and
// picks the error that fits. An array read as a string at the start of the input gives "json:
// expected string, found array at offset 0".
Error JSONReader::TypeError(std::string_view want) {
  if (p_ == end_) return EndError();
  const JSONType found = TypeAt(*p_);
  if (found == JSONType::kNone) {
    return SyntaxError(p_,
                       "invalid character " + QuoteChar(*p_) + " looking for beginning of value");
  }
  // A broken literal is a syntax error, not a value of the wrong type.
  if (found == JSONType::kBool || found == JSONType::kNull) {
    const std::string_view word = *p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null";
    const char* start = p_;
    if (Status st = ScanLiteral(word); !st.ok()) return st.error();
    // ScanLiteral moved p_ past the word; putting it back makes the offset below point at the
    // value's first byte.
    p_ = start;
  }
  return SyntaxError(p_,
                     "expected " + std::string(want) + ", found " + std::string(TypeName(found)));
}

// Passes white space only, so the value is still there to be read. kNone stands for the end as
// well as for a byte that starts no value; the next read tells them apart in its error.
JSONType JSONReader::Peek() {
  SkipSpace();
  return p_ == end_ ? JSONType::kNone : TypeAt(*p_);
}

Status JSONReader::BeginObject() {
  SkipSpace();
  if (p_ == end_ || *p_ != '{') return TypeError("object");
  ++p_;
  first_ = true;
  return OkStatus();
}

// Reads a name and its colon, so p_ ends up before the value, which the caller must consume before
// calling again. False means that the closing brace has been taken.
Result<bool> JSONReader::NextMember() {
  SkipSpace();
  if (p_ == end_) return EndError();
  if (*p_ == '}') {
    ++p_;
    // The closed object may sit inside another container, where it is a finished value and a comma
    // must come before the next one.
    first_ = false;
    return false;
  }
  if (!first_) {
    if (*p_ != ',') {
      return SyntaxError(p_,
                         "invalid character " + QuoteChar(*p_) + " after object key:value pair");
    }
    ++p_;
    // A key must follow the comma, so {"a":1,} is refused at the brace by the quote test below.
    SkipSpace();
    if (p_ == end_) return EndError();
  }
  first_ = false;
  if (*p_ != '"') {
    return SyntaxError(
        p_, "invalid character " + QuoteChar(*p_) + " looking for beginning of object key string");
  }
  Result<std::string_view> name = ScanString();
  if (!name.ok()) return name.error();
  member_ = *name;
  SkipSpace();
  if (p_ == end_) return EndError();
  if (*p_ != ':') {
    return SyntaxError(p_, "invalid character " + QuoteChar(*p_) + " after object key");
  }
  ++p_;
  return true;
}

Status JSONReader::BeginArray() {
  SkipSpace();
  if (p_ == end_ || *p_ != '[') return TypeError("array");
  ++p_;
  first_ = true;
  return OkStatus();
}

// Takes the comma but does not look at what follows it: in "[1,]" this returns true, and reading
// the element then fails at the bracket.
Result<bool> JSONReader::NextElement() {
  SkipSpace();
  if (p_ == end_) return EndError();
  if (*p_ == ']') {
    ++p_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (*p_ != ',') {
      return SyntaxError(p_, "invalid character " + QuoteChar(*p_) + " after array element");
    }
    ++p_;
  }
  first_ = false;
  return true;
}

// The view points into the input or, when the text had to be rebuilt, into buf_. In the second
// case it holds only until the next string is rebuilt there.
Result<std::string_view> JSONReader::String() {
  SkipSpace();
  if (p_ == end_ || *p_ != '"') return TypeError("string");
  return ScanString();
}

// p_ is at the opening quote. Text without escapes and with valid UTF-8 is
// returned as a view of the input; anything else is rebuilt in buf_.
Result<std::string_view> JSONReader::ScanString() {
  const char* s = p_ + 1;
  for (;;) {
    while (s < end_ && kReadPlain[static_cast<unsigned char>(*s)]) ++s;
    if (s == end_) return EndError();
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"') {
      std::string_view text(p_ + 1, static_cast<size_t>(s - p_ - 1));
      p_ = s + 1;
      return text;
    }
    if (c < 0x20) {
      return SyntaxError(s, "invalid character " + QuoteChar(*s) + " in string literal");
    }
    if (c >= 0x80) {
      const DecodedRune d = DecodeRune(std::string_view(s, static_cast<size_t>(end_ - s)));
      // A real U+FFFD decodes to the same rune but with size 3; only an invalid byte has size 1.
      if (d.rune != kRuneError || d.size != 1) {
        s += d.size;
        continue;
      }
    }
    // At a backslash or an invalid byte the text can no longer be a view of the input. All before
    // s is checked, and p_ is still at the opening quote.
    return UnescapeString(s);
  }
}

// Copies the checked part up to from, then decodes the rest into buf_. p_ moves only when the
// closing quote is found; an error carries the offset of the offending byte instead.
Result<std::string_view> JSONReader::UnescapeString(const char* from) {
  buf_.assign(p_ + 1, from);
  const char* s = from;
  auto read_u4 = [&](const char* at) -> int {
    if (end_ - at < 6 || at[0] != '\\' || at[1] != 'u') return -1;
    int v = 0;
    for (int k = 2; k < 6; ++k) {
      const int h = HexValue(at[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  while (s < end_) {
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"') {
      p_ = s + 1;
      return std::string_view(buf_);
    }
    if (c < 0x20) {
      return SyntaxError(s, "invalid character " + QuoteChar(*s) + " in string literal");
    }
    if (c >= 0x80) {
      const DecodedRune d = DecodeRune(std::string_view(s, static_cast<size_t>(end_ - s)));
      // Invalid UTF-8 is no error: each bad byte becomes U+FFFD and reading goes on.
      if (d.rune == kRuneError && d.size == 1) {
        AppendRune(buf_, kRuneError);
      } else {
        buf_.append(s, static_cast<size_t>(d.size));
      }
      s += d.size;
      continue;
    }
    if (c != '\\') {
      const char* run = s;
      while (s < end_ && kReadPlain[static_cast<unsigned char>(*s)]) ++s;
      buf_.append(run, static_cast<size_t>(s - run));
      continue;
    }
    if (end_ - s < 2) return EndError();
    switch (s[1]) {
      case '"':
      case '\\':
      case '/':
        buf_.push_back(s[1]);
        s += 2;
        continue;
      case 'b':
        buf_.push_back('\b');
        s += 2;
        continue;
      case 'f':
        buf_.push_back('\f');
        s += 2;
        continue;
      case 'n':
        buf_.push_back('\n');
        s += 2;
        continue;
      case 'r':
        buf_.push_back('\r');
        s += 2;
        continue;
      case 't':
        buf_.push_back('\t');
        s += 2;
        continue;
      case 'u':
        break;
      default:
        return SyntaxError(s + 1,
                           "invalid character " + QuoteChar(s[1]) + " in string escape code");
    }
    const int r = read_u4(s);
    if (r < 0) {
      // read_u4 does not tell what was wrong. This looks for the first byte that is no hex digit;
      // when there is none, the input ended inside the escape.
      for (const char* h = s + 2; h < s + 6 && h < end_; ++h) {
        if (HexValue(*h) < 0) {
          return SyntaxError(
              h, "invalid character " + QuoteChar(*h) + " in \\u hexadecimal character escape");
        }
      }
      return EndError();
    }
    s += 6;
    char32_t rune = static_cast<char32_t>(r);
    if (rune >= 0xD800 && rune < 0xE000) {
      // Only a high surrogate followed by an escaped low one makes a pair;
      // anything else stands for U+FFFD and the next escape is read alone.
      const int low = read_u4(s);
      if (rune < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        s += 6;
      } else {
        rune = kRuneError;
      }
    }
    AppendRune(buf_, rune);
  }
  return EndError();
}

// As ScanString, checking escapes but keeping nothing.
Status JSONReader::SkipString() {
  const char* s = p_ + 1;
  while (s < end_) {
    const auto c = static_cast<unsigned char>(*s);
    // Bytes from 0x80 up pass unchecked, which fits ScanString: it replaces invalid UTF-8 and does
    // not refuse it, so both accept the same strings.
    if (kReadPlain[c] || c >= 0x80) {
      ++s;
      continue;
    }
    if (c == '"') {
      p_ = s + 1;
      return OkStatus();
    }
    if (c < 0x20) {
      return SyntaxError(s, "invalid character " + QuoteChar(*s) + " in string literal");
    }
    if (end_ - s < 2) return EndError();
    const char e = s[1];
    if (e == 'u') {
      for (const char* h = s + 2; h < s + 6; ++h) {
        if (h >= end_) return EndError();
        if (HexValue(*h) < 0) {
          return SyntaxError(
              h, "invalid character " + QuoteChar(*h) + " in \\u hexadecimal character escape");
        }
      }
      s += 6;
    } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
      // The condition tests for NUL separately because strchr also finds the NUL that ends its
      // list.
      s += 2;
    } else {
      return SyntaxError(s + 1, "invalid character " + QuoteChar(e) + " in string escape code");
    }
  }
  return EndError();
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
Result<std::string_view> JSONReader::ScanNumber() {
  // Checks the grammar and returns the digits as a view of the input; converting them is left to
  // the caller. p_ moves only on success.
  const char* s = p_;
  auto bad = [&](std::string_view where) {
    if (s == end_) return EndError();
    return SyntaxError(s, "invalid character " + QuoteChar(*s) + " " + std::string(where));
  };
  if (s < end_ && *s == '-') ++s;
  if (s == end_) return EndError();
  // A leading zero stands alone: of "012" only "0" is taken, and "12" is left for the next step,
  // which expects a comma, a closing bracket or the end.
  if (*s == '0') {
    ++s;
  } else if (*s >= '1' && *s <= '9') {
    while (s < end_ && IsDigit(*s)) ++s;
  } else {
    return bad("in numeric literal");
  }
  if (s < end_ && *s == '.') {
    ++s;
    if (s == end_ || !IsDigit(*s)) return bad("after decimal point in numeric literal");
    while (s < end_ && IsDigit(*s)) ++s;
  }
  if (s < end_ && (*s == 'e' || *s == 'E')) {
    ++s;
    if (s < end_ && (*s == '+' || *s == '-')) ++s;
    if (s == end_ || !IsDigit(*s)) return bad("in exponent of numeric literal");
    while (s < end_ && IsDigit(*s)) ++s;
  }
  std::string_view text(p_, static_cast<size_t>(s - p_));
  p_ = s;
  return text;
}

// p_ moves along with the comparison, so an error points at the first byte that differs: "trux"
// fails at its fourth byte. What follows the word is not looked at.
Status JSONReader::ScanLiteral(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i, ++p_) {
    if (p_ == end_) return EndError();
    if (*p_ != word[i]) {
      return SyntaxError(
          p_, "invalid character " + QuoteChar(*p_) + " in literal " + std::string(word));
    }
  }
  return OkStatus();
}

// Relies on p_ standing right behind number, as ScanNumber leaves it, and steps back by its length
// to report where the number starts.
Error JSONReader::NumberError(std::string_view number, std::string_view type) const {
  return SyntaxError(p_ - number.size(),
                     "cannot read number " + std::string(number) + " as " + std::string(type));
}

Result<int64_t> JSONReader::Int64() {
  SkipSpace();
  if (p_ == end_ || TypeAt(*p_) != JSONType::kNumber) return TypeError("number");
  Result<std::string_view> text = ScanNumber();
  if (!text.ok()) return text.error();
  std::string_view t = *text;
  const bool neg = t[0] == '-';
  std::string_view digits = neg ? t.substr(1) : t;
  uint64_t u = 0;
  for (char c : digits) {
    // A fraction or an exponent stops here, so 1.0 and 1e3 are refused whatever their value. The
    // bound is 922337203685477580, so u can reach at most 9223372036854775809, which fits a uint64
    // and is judged by the limit below.
    if (!IsDigit(c) || u > (uint64_t{1} << 63) / 10) return NumberError(t, "int64");
    u = u * 10 + static_cast<uint64_t>(c - '0');
  }
  // A negative number may be larger by one: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (u > limit) return NumberError(t, "int64");
  // The subtraction is done in uint64, where wrapping is defined, so the smallest int64 needs no
  // special case.
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

Result<uint64_t> JSONReader::Uint64() {
  SkipSpace();
  if (p_ == end_ || TypeAt(*p_) != JSONType::kNumber) return TypeError("number");
  Result<std::string_view> text = ScanNumber();
  if (!text.ok()) return text.error();
  std::string_view t = *text;
  uint64_t u = 0;
  for (char c : t) {
    // The minus sign is no digit, so -1 and even -0 are refused, like 1.5 and 1e3.
    if (!IsDigit(c)) return NumberError(t, "uint64");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests whether u * 10 + d would pass UINT64_MAX before computing it: after
    // 1844674407370955161 a last digit of 5 still fits and 6 does not.
    if (u > (UINT64_MAX - d) / 10) return NumberError(t, "uint64");
    u = u * 10 + d;
  }
  return u;
}

Result<double> JSONReader::Double() {
  SkipSpace();
  if (p_ == end_ || TypeAt(*p_) != JSONType::kNumber) return TypeError("number");
  Result<std::string_view> text = ScanNumber();
  if (!text.ok()) return text.error();
  const std::string_view t = *text;
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return v;
  // Out of range: an underflow reads as (signed) zero, an overflow fails.
  const std::string copy(t);
  errno = 0;
  v = std::strtod(copy.c_str(), nullptr);
  // 1e400 has become infinity here and is refused; 1e-400 has become 0 and is returned.
  if (std::isinf(v)) return NumberError(t, "float64");
  return v;
}

Result<bool> JSONReader::Bool() {
  SkipSpace();
  if (p_ == end_ || (*p_ != 't' && *p_ != 'f')) return TypeError("boolean");
  const bool v = *p_ == 't';
  if (Status st = ScanLiteral(v ? "true" : "false"); !st.ok()) return st.error();
  return v;
}

// Takes the word only when all four bytes match. Otherwise just white space has been passed, and
// the caller can go on with another read.
bool JSONReader::Null() {
  SkipSpace();
  if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
    p_ += 4;
    return true;
  }
  return false;
}

// Checks and passes one value of any kind without recursion; open does the work of a call stack at
// one byte per level. Each outer round reads a value or enters a container, and the inner loop
// then closes what is finished or moves past a comma to the next value.
Status JSONReader::Skip() {
  constexpr size_t kMaxDepth = 10000;
  std::string open;  // the closing bracket of each container we are in
  for (;;) {
    // One value.
    SkipSpace();
    if (p_ == end_) return EndError();
    bool scalar = true;
    switch (*p_) {
      case '{':
      case '[': {
        if (open.size() == kMaxDepth) return SyntaxError(p_, "exceeded max depth");
        const bool object = *p_ == '{';
        open.push_back(object ? '}' : ']');
        ++p_;
        SkipSpace();
        // An empty container is finished at once. scalar stays true for it, so the closing step
        // below runs as after a number.
        if (p_ < end_ && *p_ == open.back()) {
          ++p_;
          open.pop_back();
          break;
        }
        // The first key and its colon are read here, so the next round starts at a value, just as
        // in an array.
        if (object) {
          if (p_ == end_) return EndError();
          if (*p_ != '"') {
            return SyntaxError(p_, "invalid character " + QuoteChar(*p_) +
                                       " looking for beginning of object key string");
          }
          if (Status st = SkipString(); !st.ok()) return st;
          SkipSpace();
          if (p_ == end_) return EndError();
          if (*p_ != ':') {
            return SyntaxError(p_, "invalid character " + QuoteChar(*p_) + " after object key");
          }
          ++p_;
        }
        scalar = false;
        break;
      }
      case '"':
        if (Status st = SkipString(); !st.ok()) return st;
        break;
      case 't':
        if (Status st = ScanLiteral("true"); !st.ok()) return st;
        break;
      case 'f':
        if (Status st = ScanLiteral("false"); !st.ok()) return st;
        break;
      case 'n':
        if (Status st = ScanLiteral("null"); !st.ok()) return st;
        break;
      default:
        if (TypeAt(*p_) != JSONType::kNumber) {
          return SyntaxError(
              p_, "invalid character " + QuoteChar(*p_) + " looking for beginning of value");
        }
        if (Result<std::string_view> n = ScanNumber(); !n.ok()) return n.error();
    }
    if (!scalar) continue;  // the first member or element comes next
    // After a value: close containers or move to the next member or element.
    for (;;) {
      // The outermost value is done. What follows it is not looked at; End does that.
      if (open.empty()) return OkStatus();
      SkipSpace();
      if (p_ == end_) return EndError();
      const char close = open.back();
      // A closed container is itself a value in its parent, so the loop goes on: in "[[1]]" both
      // brackets are taken here, one after the other.
      if (*p_ == close) {
        ++p_;
        open.pop_back();
        continue;
      }
      if (*p_ != ',') {
        return SyntaxError(
            p_, "invalid character " + QuoteChar(*p_) +
                    (close == '}' ? " after object key:value pair" : " after array element"));
      }
      ++p_;
      // An object's next key is read here, so the outer loop meets only values. For an array
      // nothing is checked yet: in "[1,]" the next round refuses the bracket.
      if (close == '}') {
        SkipSpace();
        if (p_ == end_) return EndError();
        if (*p_ != '"') {
          return SyntaxError(p_, "invalid character " + QuoteChar(*p_) +
                                     " looking for beginning of object key string");
        }
        if (Status st = SkipString(); !st.ok()) return st;
        SkipSpace();
        if (p_ == end_) return EndError();
        if (*p_ != ':') {
          return SyntaxError(p_, "invalid character " + QuoteChar(*p_) + " after object key");
        }
        ++p_;
      }
      break;
    }
  }
}

Result<std::string_view> JSONReader::Raw() {
  // Comes before start is taken, so the view begins at the value and not at the blanks before it.
  SkipSpace();
  const char* start = p_;
  if (Status st = Skip(); !st.ok()) return st.error();
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

Status JSONReader::End() {
  SkipSpace();
  if (p_ != end_) {
    return SyntaxError(p_, "invalid character " + QuoteChar(*p_) + " after top-level value");
  }
  return OkStatus();
}

// In each Read overload null leaves out as it was and counts as success. out is set only after the
// value has been read and converted, so a failure leaves it unchanged too.
Status JSONReader::Read(std::string& out) {
  if (Null()) return OkStatus();
  Result<std::string_view> s = String();
  if (!s.ok()) return s.error();
  // A copy is needed because the view may point into buf_, which a later string can overwrite.
  out.assign(s->data(), s->size());
  return OkStatus();
}

Status JSONReader::Read(int64_t& out) {
  if (Null()) return OkStatus();
  Result<int64_t> v = Int64();
  if (!v.ok()) return v.error();
  out = *v;
  return OkStatus();
}

Status JSONReader::Read(uint64_t& out) {
  if (Null()) return OkStatus();
  Result<uint64_t> v = Uint64();
  if (!v.ok()) return v.error();
  out = *v;
  return OkStatus();
}

Status JSONReader::Read(double& out) {
  if (Null()) return OkStatus();
  Result<double> v = Double();
  if (!v.ok()) return v.error();
  out = *v;
  return OkStatus();
}

Status JSONReader::Read(bool& out) {
  if (Null()) return OkStatus();
  Result<bool> v = Bool();
  if (!v.ok()) return v.error();
  out = *v;
  return OkStatus();
}

Status JSONReader::Read(Time& out) {
  if (Null()) return OkStatus();
  SkipSpace();
  // Tested here and not through String(), so that the error asks for an "RFC 3339 string".
  if (p_ == end_ || *p_ != '"') return TypeError("RFC 3339 string");
  Result<std::string_view> s = ScanString();
  if (!s.ok()) return s.error();
  Result<Time> t = ParseRFC3339(*s);
  // The string was well-formed JSON but no valid time; this error is passed on without an offset.
  if (!t.ok()) return t.error();
  out = *t;
  return OkStatus();
}

// Names the member in which cause arose. Called once per level on the way out, it puts each key in
// front of the path, so a failure in b inside a reads json: member "a.b": and then the innermost
// text.
Error JSONReader::MemberError(std::string_view key, const Error& cause) {
  std::string path(key);
  std::string rest;
  std::vector<Error> causes;
  // cause has a path already, so its text is not nested. Its causes are taken over in place of
  // cause itself, which keeps the list from growing with the depth.
  if (auto* inner = dynamic_cast<const detail::Payload<MemberPath>*>(cause.payload())) {
    path.append(".").append(inner->value.path);
    rest = inner->value.rest;
    causes.assign(cause.Causes().begin(), cause.Causes().end());
  } else {
    std::string_view text = cause.Text();
    // Only the reader's own prefix is cut; an error from elsewhere keeps its whole text.
    if (dynamic_cast<const detail::Payload<ReaderErrorMark>*>(cause.payload()) != nullptr &&
        text.starts_with(kJSONPrefix)) {
      text.remove_prefix(kJSONPrefix.size());
    }
    rest = std::string(text);
    causes.push_back(cause);
  }
  // The text must be built before path and rest are moved into the payload.
  std::string text = "json: member " + Quote(path) + ": " + rest;
  return WithPayload(std::move(text), MemberPath{std::move(path), std::move(rest)},
                     std::move(causes));
}

}  // namespace orvel::base
