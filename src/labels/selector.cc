/*
 * Turns selector text into a list of requirements, tests that list against a label set, and writes
 * it back in canonical form. NewSelector turns away blank text and hands the rest to
 * SelectorParser, which reads comma-separated requirements one by one and stops at the first
 * error. The reading methods share one cursor and advance it past what they consume. Matches asks
 * every requirement in turn, and String writes text that the same parser accepts.
 */
#include "labels/selector.h"

#include <algorithm>

#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "labels/pattern.h"

namespace orvel::labels {
namespace {

// Works on decoded runes, so Unicode spaces such as U+00A0 count here, although the parser itself
// skips only space and tab. A malformed byte counts as text, which leaves it to the parser to
// report with an offset.
bool OnlySpace(std::string_view text) {
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    if (d.rune == base::kRuneError && d.size == 1) return false;
    if (!base::IsSpace(d.rune)) return false;
    text.remove_prefix(static_cast<size_t>(d.size));
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// "!" ends a token so that "env!=dev" yields the key "env". A newline does not, so in "a=b\nc" it
// stays inside the value, which is then rejected as a whole.
bool EndsToken(char c) {
  return IsBlank(c) || c == '!' || c == '(' || c == ')' || c == ',' || c == '=';
}

base::Error At(std::string_view what, size_t offset) {
  return base::Error(absl::StrFormat("labels: %s at offset %d", what, offset));
}

base::Error InvalidAt(std::string_view what, std::string_view token, size_t offset) {
  return base::Error(
      absl::StrFormat("labels: invalid %s %s at offset %d", what, base::Quote(token), offset));
}

}  // namespace

// A recursive-descent reader over the untrimmed text; pos_ is always a byte
// offset into that text, so every error points into what the user wrote.
class SelectorParser {
 public:
  explicit SelectorParser(std::string_view text) : text_(text) {}

  base::Result<Selector> Parse() {
    Selector sel;
    // A comma commits the loop to another requirement, so "a=b," fails with a missing key at
    // offset 4.
    for (;;) {
      SkipBlanks();
      base::Result<Selector::Requirement> req = ReadRequirement();
      if (!req.ok()) return req.error();
      sel.reqs_.push_back(std::move(req).value());
      SkipBlanks();
      if (AtEnd()) return sel;
      if (text_[pos_] != ',') return At("expected ','", pos_);
      ++pos_;
    }
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  // pos_ never passes the end of the text, as substr requires; every advance follows a check of
  // the characters it skips.
  bool LooksAt(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(text_[pos_])) ++pos_;
  }

  // Returns an empty view, without moving, at the end of the text or at a separator; ReadKey and
  // ReadValue turn that into their "expected" errors.
  std::string_view Token() {
    const size_t start = pos_;
    while (!AtEnd() && !EndsToken(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  base::Result<std::string> ReadKey() {
    const size_t start = pos_;
    std::string_view tok = Token();
    if (tok.empty()) return At("expected key", start);
    if (!detail::IsValidKey(tok)) return InvalidAt("key", tok, start);
    return std::string(tok);
  }

  base::Result<std::string> ReadValue() {
    // Blanks go before start is taken, so "env=  " is reported at offset 6, where the value should
    // have begun.
    SkipBlanks();
    const size_t start = pos_;
    std::string_view tok = Token();
    if (tok.empty()) return At("expected value", start);
    if (!detail::IsValidValue(tok)) return InvalidAt("value", tok, start);
    return std::string(tok);
  }

  // True when text at pos_ is word followed by a blank or "(".
  bool AtKeyword(std::string_view word) const {
    if (!LooksAt(word)) return false;
    const size_t next = pos_ + word.size();
    // At the end of the text the word is no keyword: "env in" is read as the bare key "env", and
    // Parse then expects a comma at offset 4.
    return next < text_.size() && (IsBlank(text_[next]) || text_[next] == '(');
  }

  base::Result<Selector::Requirement> ReadRequirement() {
    using Op = Selector::Operator;
    Selector::Requirement req;
    if (!AtEnd() && text_[pos_] == '!') {
      ++pos_;
      SkipBlanks();
      base::Result<std::string> key = ReadKey();
      if (!key.ok()) return key.error();
      req.key = std::move(key).value();
      req.op = Op::kAbsent;
      return req;
    }
    base::Result<std::string> key = ReadKey();
    if (!key.ok()) return key.error();
    req.key = std::move(key).value();
    SkipBlanks();
    if (LooksAt("!=") || LooksAt("=")) {
      req.op = LooksAt("!=") ? Op::kNotEquals : Op::kEquals;
      // Only one "=" is consumed, so "env==x" fails with a missing value at offset 4.
      pos_ += req.op == Op::kNotEquals ? 2 : 1;
      base::Result<std::string> value = ReadValue();
      if (!value.ok()) return value.error();
      req.values.push_back(std::move(value).value());
      return req;
    }
    // Keywords are looked for only after a key has been read, so "in in (in)" gives the key "in",
    // the operator and the value "in".
    if (AtKeyword("notin") || AtKeyword("in")) {
      req.op = AtKeyword("notin") ? Op::kNotIn : Op::kIn;
      pos_ += req.op == Op::kNotIn ? 5 : 2;
      base::Result<std::vector<std::string>> list = ReadList();
      if (!list.ok()) return list.error();
      req.values = std::move(list).value();
      return req;
    }
    // Whatever follows a bare key is left for the requirement list to judge.
    req.op = Op::kExists;
    return req;
  }

  base::Result<std::vector<std::string>> ReadList() {
    SkipBlanks();
    if (AtEnd() || text_[pos_] != '(') return At("expected '('", pos_);
    ++pos_;
    std::vector<std::string> values;
    // Each round starts with a value, so both "()" and a trailing comma as in "(a,)" fail with a
    // missing value.
    for (;;) {
      base::Result<std::string> value = ReadValue();
      if (!value.ok()) return value.error();
      values.push_back(std::move(value).value());
      SkipBlanks();
      if (AtEnd()) return At("unterminated value list", text_.size());
      // The cursor moves past the character before it is judged, hence pos_ - 1 in the error
      // below: "env in (a b)" reports offset 10, the "b".
      const char c = text_[pos_++];
      if (c == ')') return values;
      if (c != ',') return At("expected ',' or ')'", pos_ - 1);
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

base::Result<Selector> NewSelector(std::string_view text) {
  if (OnlySpace(text)) return base::Error("labels: empty selector");
  return SelectorParser(text).Parse();
}

bool Selector::Requirement::Holds(const Set& set) const {
  const std::optional<std::string_view> got = set.Get(key);
  // Dereferences got, so every use must first make sure that the key is present; the
  // short-circuiting conditions below do so.
  const auto listed = [&] { return std::find(values.begin(), values.end(), *got) != values.end(); };
  switch (op) {
    case Operator::kEquals:
      // values[0] relies on the parser storing exactly one value for "=" and "!=".
      return got && *got == values[0];
    case Operator::kNotEquals:
      return !got || *got != values[0];
    case Operator::kIn:
      return got && listed();
    case Operator::kNotIn:
      return !got || !listed();
    case Operator::kExists:
      return got.has_value();
    case Operator::kAbsent:
      return !got;
  }
  return false;
}

bool Selector::Matches(const Set& set) const {
  // Without this test the loop below would run zero times and the zero selector would match every
  // set.
  if (reqs_.empty()) return false;
  for (const Requirement& r : reqs_) {
    if (!r.Holds(set)) return false;
  }
  return true;
}

std::string Selector::String() const {
  std::string out;
  for (const Requirement& r : reqs_) {
    // Every parsed requirement writes at least its key, so an empty out means that this is the
    // first one.
    if (!out.empty()) out += ", ";
    switch (r.op) {
      case Operator::kEquals:
        out += r.key + "=" + r.values[0];
        break;
      case Operator::kNotEquals:
        out += r.key + "!=" + r.values[0];
        break;
      case Operator::kIn:
      case Operator::kNotIn:
        out += r.key;
        out += r.op == Operator::kIn ? " in (" : " notin (";
        for (size_t i = 0; i < r.values.size(); ++i) {
          if (i > 0) out += ", ";
          out += r.values[i];
        }
        out += ")";
        break;
      case Operator::kExists:
        out += r.key;
        break;
      case Operator::kAbsent:
        out += "!" + r.key;
        break;
    }
  }
  return out;
}

}  // namespace orvel::labels
