#pragma once
// JSON on the wire. JSONWriter appends compact JSON to a string with the
// system's escaping and number rules; JSONReader is a pull tokenizer over
// one text, and ReadObject walks an object's members for the hand-written
// FromJSON of a record. Neither is safe for concurrent use; each is cheap to
// make per record.
//
//   std::string out;
//   base::JSONWriter w(out);
//   w.BeginObject().Key("status").String("OK").Key("latency_ns").Int(12).EndObject();
//   ORVEL_RETURN_IF_ERROR(w.status());

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace orvel::base {

// Appends s as a JSON string: `"` `\` and controls escaped (\b \f \n \r \t,
// others as \u00XX), "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029
// as \u2028 \u2029, and each byte that is not valid UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// Whether AppendJSONString copies s as it is between the quotes: every byte
// printable ASCII other than `"` `\` `<` `>` `&`. Checks 16 bytes at a time
// where the processor can, for writers that copy such text themselves.
bool JSONPlain(std::string_view s);

// Writes one JSON value, compact (no white space), appending to a string
// that must outlive the writer. Members come out in the order they are
// written; the caller pairs Begin/End and puts a Key before each member.
// A value that cannot be written (a float that is not finite, a raw value
// that is not JSON) is recorded in status() and the output is then
// unusable; later calls still append but never clear the error.
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) {}
  // Indented instead of compact: every member and element on a line of its
  // own, indent repeated once per level, ": " after a name; an empty object
  // or array stays "{}" or "[]". Raw values are still written compact.
  JSONWriter(std::string& out, std::string_view indent) : out_(out), indent_(indent) {}
  JSONWriter(const JSONWriter&) = delete;
  JSONWriter& operator=(const JSONWriter&) = delete;

  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  // A member name, escaped as a string.
  JSONWriter& Key(std::string_view key);

  JSONWriter& String(std::string_view s);
  JSONWriter& Int(int64_t v);
  JSONWriter& Uint(uint64_t v);
  // Shortest text that reads back to v: plain for magnitudes in [1e-6, 1e21)
  // and 0, else exponent form "1e-7", "1.5e+21". NaN and infinities fail
  // with "json: unsupported value: NaN" ("+Inf", "-Inf").
  JSONWriter& Double(double v);
  JSONWriter& Bool(bool v);
  JSONWriter& Null();
  // A value that is JSON text already, written compact with the string
  // escaping of "<" ">" "&" U+2028 U+2029; empty text writes null. Text
  // that is not one JSON value fails with "json: invalid raw value: ...".
  JSONWriter& Raw(std::string_view json);
  // The instant as an RFC 3339 string in its own zone (FormatRFC3339Nano).
  JSONWriter& Instant(const Time& t);

  // The first failure, or ok.
  Status status() const { return status_; }

 private:
  void Separate() {
    if (indent_.empty()) {
      if (comma_) out_.push_back(',');
      return;
    }
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (comma_) out_.push_back(',');
    if (depth_ > 0) NewLine();
  }
  void NewLine();
  void Open(char c);
  void Close(char c);

  std::string& out_;
  const std::string indent_;  // empty: compact
  int depth_ = 0;             // containers open, for the indent
  bool after_key_ = false;    // indented: the value follows its ": " on the same line
  bool comma_ = false;        // a value was written at this level: the next needs ','
  Status status_;
};

// What a JSONReader finds next.
enum class JSONType { kNone, kObject, kArray, kString, kNumber, kBool, kNull };

// How member names of input are matched to a record's keys.
enum class JSONNames {
  // Exact match preferred, else without regard to letter case (as Unicode
  // folds it, so "ſ" matches "s" and the Kelvin sign "k").
  kFoldCase,
  // Byte for byte.
  kExact,
};

// The member keys of one record, numbered in the order given. Keys must be
// ASCII. Build once (a static) and share; it is immutable.
//   const base::JSONMembers kMembers(base::JSONNames::kExact, {"status", "output"});
class JSONMembers {
 public:
  JSONMembers(JSONNames rule, std::initializer_list<std::string_view> keys);

  // The number of the key that name matches under the rule, or -1.
  int Find(std::string_view name) const;
  std::string_view key(int i) const { return keys_[static_cast<size_t>(i)]; }
  size_t size() const { return keys_.size(); }

 private:
  static constexpr size_t kBuckets = 48;  // keys of this length or more share the last
  int FindFolded(std::string_view name) const;

  JSONNames rule_;
  std::vector<std::string> keys_;
  std::vector<std::string> folded_;  // keys in upper case, for kFoldCase
  std::vector<int> by_length_;       // key numbers ordered by bucket
  std::array<uint16_t, kBuckets + 1> bucket_start_{};
};

// A pull tokenizer over one JSON text, which must outlive the reader. Each
// call skips white space (space, tab, CR, LF), then reads one token or value.
// Failures are errors "json: <what> at offset N"; after one the reader is
// unusable. Texts it returns are views valid until the next call.
//
//   base::JSONReader r(text);
//   ORVEL_RETURN_IF_ERROR(r.BeginObject());
//   for (;;) {
//     ORVEL_ASSIGN_OR_RETURN(bool more, r.NextMember());
//     if (!more) break;
//     if (r.member() == "seq") { ORVEL_ASSIGN_OR_RETURN(seq, r.Uint64()); }
//     else ORVEL_RETURN_IF_ERROR(r.Skip());
//   }
//   ORVEL_RETURN_IF_ERROR(r.End());
class JSONReader {
 public:
  explicit JSONReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
  JSONReader(const JSONReader&) = delete;
  JSONReader& operator=(const JSONReader&) = delete;

  // The type of the next value, without consuming it; kNone at the end of
  // the text or at a character that starts no value.
  JSONType Peek();
  // Bytes consumed so far.
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  // "{"; then NextMember until it gives false, reading each member's value.
  Status BeginObject();
  // True with the next member's name in member() and the ":" consumed;
  // false when the object ends (its "}" consumed).
  Result<bool> NextMember();
  // The name of the current member, unescaped; valid until the next value
  // or member is read (Skip keeps it).
  std::string_view member() const { return member_; }

  // "["; then NextElement until it gives false, reading each element.
  Status BeginArray();
  Result<bool> NextElement();

  // A string, unescaped: \uXXXX pairs joined, a lone surrogate and each
  // byte that is not valid UTF-8 replaced by U+FFFD.
  Result<std::string_view> String();
  // A number that is an integer in range: "1.0", "1e3", "-1" for Uint64
  // and overflow fail.
  Result<int64_t> Int64();
  Result<uint64_t> Uint64();
  // A number as the nearest double; beyond the double range fails.
  Result<double> Double();
  Result<bool> Bool();
  // True (and consumed) when the next value is null.
  bool Null();
  // Consumes the next value whole, checking that it is well formed.
  Status Skip();
  // The text of the next value as written, consumed and checked.
  Result<std::string_view> Raw();
  // Succeeds when only white space is left.
  Status End();

  // Reads the next value into out; null leaves out unchanged, as for a
  // missing member. A Time is read from an RFC 3339 string (ParseRFC3339).
  Status Read(std::string& out);
  Status Read(int64_t& out);
  Status Read(uint64_t& out);
  Status Read(double& out);
  Status Read(bool& out);
  Status Read(Time& out);

  // Reads an object, calling on_member(i) for each member whose name
  // matches key i of members; on_member reads that value (null included)
  // and returns a Status. Other members are skipped. A repeated member is
  // read each time, so the last one wins if on_member assigns. A null in
  // place of the object is read as an object without members. An error
  // inside a member names it, nested members joined by ".":
  //   json: member "data.latency_ns": expected number, found string at offset 57
  // and keeps the error on_member returned as its cause.
  template <class F>
  Status ReadObject(const JSONMembers& members, F&& on_member);

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  Error SyntaxError(const char* at, std::string_view what) const;
  Error EndError() const;
  // The error for a value at p_ that is not of type `want`.
  Error TypeError(std::string_view want);
  Result<std::string_view> ScanString();
  Result<std::string_view> UnescapeString(const char* from);
  Status SkipString();
  Result<std::string_view> ScanNumber();
  Status ScanLiteral(std::string_view word);
  Error NumberError(std::string_view number, std::string_view type) const;
  static Error MemberError(std::string_view key, const Error& cause);

  const char* begin_;
  const char* p_;
  const char* end_;
  bool first_ = false;  // inside a container, before its first element
  std::string_view member_;
  std::string buf_;  // unescaped text of the last string or name with escapes
};

template <class F>
Status JSONReader::ReadObject(const JSONMembers& members, F&& on_member) {
  if (Null()) return OkStatus();
  if (Status st = BeginObject(); !st.ok()) return st;
  for (;;) {
    Result<bool> more = NextMember();
    if (!more.ok()) return more.error();
    if (!*more) return OkStatus();
    const int i = members.Find(member_);
    if (i < 0) {
      if (Status st = Skip(); !st.ok()) return MemberError(member_, st.error());
      continue;
    }
    if (Status st = on_member(i); !st.ok()) return MemberError(members.key(i), st.error());
  }
}

}  // namespace orvel::base
