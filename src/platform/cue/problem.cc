/*
 * Turns problems into text and puts lists of them in order. FormatMessage fills in a single
 * message, ChainMessage joins the messages along the wrapped chain, and Problem::Print adds the
 * path and the positions. That printed text is also the last sort key and the identity used for
 * removing duplicates, so a change to the printed form changes which problems count as equal. A
 * problem lacking a position or path takes it from the nearest wrapped problem that has one.
 */
#include "platform/cue/problem.h"

#include <algorithm>
#include <tuple>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_join.h"
#include "base/strings.h"
#include "platform/cue/text.h"

namespace orvel::cue {
using detail::Append;
using detail::Cat;
namespace {

bool IsAbsolute(std::string_view name) { return !name.empty() && name.front() == '/'; }

// The type held by the argument decides the form, and the verb matters just for quoting: an
// integer prints as digits even under %q. A null argument means that the format has more verbs
// than arguments.
void AppendArg(std::string& out, char verb, const ProblemArg* arg) {
  if (arg == nullptr) {
    Append(&out, "%!", std::string_view(&verb, 1), "(MISSING)");
    return;
  }
  if (const auto* s = std::get_if<std::string>(arg)) {
    out.append(verb == 'q' ? base::Quote(*s) : *s);
  } else if (const auto* n = std::get_if<int64_t>(arg)) {
    Append(&out, *n);
  } else {
    // Text and integer are ruled out above, so the variant holds the list here.
    const auto& list = std::get<std::vector<std::string>>(*arg);
    if (verb != 'q') {
      out.append(base::FormatList(list));
      return;
    }
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out.append(base::Quote(list[i]));
    }
    out.push_back(']');
  }
}

// Compares label by label, and a path that is a prefix of another comes first: {"x"} sorts before
// {"x", "b"}.
std::weak_ordering ComparePaths(std::span<const std::string> a, std::span<const std::string> b) {
  return std::lexicographical_compare_three_way(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const std::string& x, const std::string& y) { return x.compare(y) <=> 0; });
}

}  // namespace

std::string Position::String() const {
  if (line > 0) return Cat(filename, filename.empty() ? "" : ":", line, ":", column);
  return filename;
}

std::weak_ordering ComparePositions(const Position& a, const Position& b) {
  // Two default positions pass this test and come out equivalent at the end, as their names and
  // lines match.
  if (a.IsValid() != b.IsValid())
    return a.IsValid() ? std::weak_ordering::greater : std::weak_ordering::less;
  const bool abs_a = IsAbsolute(a.filename), abs_b = IsAbsolute(b.filename);
  if (abs_a != abs_b) return abs_a ? std::weak_ordering::less : std::weak_ordering::greater;
  if (auto c = a.filename.compare(b.filename) <=> 0; c != 0) return c;
  // Without a line the offset says nothing about the place, so a position naming just the file
  // goes before those with a line, and two such positions are equivalent whatever their offsets.
  if (a.line == 0 || b.line == 0) return (a.line > 0) <=> (b.line > 0);
  return a.offset <=> b.offset;
}

std::string FormatMessage(std::string_view format, std::span<const ProblemArg> args) {
  std::string out;
  out.reserve(format.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A percent sign at the very end has no verb after it and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // "%%" has been handled above and uses up no argument. Argument text goes straight to the
    // output and is not scanned again, so percent signs inside it are harmless; surplus arguments
    // are ignored.
    AppendArg(out, verb, next < args.size() ? &args[next] : nullptr);
    ++next;
  }
  return out;
}

Problem Problem::At(Position pos, std::string format, std::vector<ProblemArg> args) {
  Problem p;
  p.pos = std::move(pos);
  p.format = std::move(format);
  p.args = std::move(args);
  return p;
}

// The new problem's position and path stay empty, which lets the lookups below fall through to
// `inner`. The inner problem is held as shared and const, so copies of the wrapper share one
// chain.
Problem Problem::Wrap(Problem inner, std::string format, std::vector<ProblemArg> args) {
  Problem p;
  p.format = std::move(format);
  p.args = std::move(args);
  p.wrapped = std::make_shared<const Problem>(std::move(inner));
  return p;
}

std::string Problem::Message() const { return FormatMessage(format, args); }

std::string Problem::ChainMessage() const {
  std::string out = Message();
  for (const Problem* p = wrapped.get(); p != nullptr; p = p->wrapped.get()) {
    Append(&out, ": ", p->Message());
  }
  return out;
}

// When no position in the chain is valid, this returns the innermost problem's invalid one, so
// callers still have to test IsValid(). The reference points into this problem or its chain and
// must not outlive them.
const Position& Problem::EffectivePosition() const {
  const Problem* p = this;
  while (!p->pos.IsValid() && p->wrapped != nullptr) p = p->wrapped.get();
  return p->pos;
}

// Searched separately from the position, so the two can come from different levels of the chain.
// The span is a view into the problem that owns the path.
std::span<const std::string> Problem::EffectivePath() const {
  const Problem* p = this;
  while (p->path.empty() && p->wrapped != nullptr) p = p->wrapped.get();
  return p->path;
}

std::vector<Position> Problem::Positions() const {
  std::vector<Position> out;
  const Position& own = EffectivePosition();
  if (own.IsValid()) out.push_back(own);
  std::vector<Position> rest;
  for (const Problem* p = this; p != nullptr; p = p->wrapped.get()) {
    // The leading position is skipped wherever it turns up again, since it is already in `out`.
    if (p->pos.IsValid() && !(p->pos == own)) rest.push_back(p->pos);
    for (const Position& in : p->inputs) {
      if (in.IsValid() && !(in == own)) rest.push_back(in);
    }
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [](const Position& a, const Position& b) { return ComparePositions(a, b) < 0; });
  // std::unique drops neighbouring repeats alone, so the sort has to come first. With own position
  // a:3:5 and inputs b:1:1, a:1:2, a:3:5, b:1:1 the result is a:3:5, a:1:2, b:1:1.
  rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::string Problem::Print() const {
  std::string out;
  std::span<const std::string> p = EffectivePath();
  if (!p.empty()) Append(&out, absl::StrJoin(p, "."), ": ");
  out.append(ChainMessage());
  std::vector<Position> positions = Positions();
  if (positions.empty()) {
    out.push_back('\n');
    return out;
  }
  out.append(":\n");
  for (const Position& pos : positions) {
    Append(&out, "    ", pos.filename);
    if (pos.line > 0) Append(&out, ":", pos.line, ":", pos.column);
    out.push_back('\n');
  }
  return out;
}

void ProblemList::Append(const ProblemList& other) {
  problems_.insert(problems_.end(), other.problems_.begin(), other.problems_.end());
}

ProblemList ProblemList::Wrapped(std::string_view format, std::vector<ProblemArg> args) const {
  ProblemList out;
  for (const Problem& p : problems_) out.Add(Problem::Wrap(p, std::string(format), args));
  return out;
}

void ProblemList::Sort() {
  // Holds the printed text so that it is built once per problem and not in each comparison. The
  // pointers refer to elements of problems_, which must stay in place until the sorted copy is
  // complete.
  struct Keyed {
    const Problem* p;
    std::string text;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(problems_.size());
  for (const Problem& p : problems_) keyed.push_back({&p, p.Print()});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (auto c = ComparePositions(a.p->EffectivePosition(), b.p->EffectivePosition()); c != 0) {
      return c < 0;
    }
    if (auto c = ComparePaths(a.p->EffectivePath(), b.p->EffectivePath()); c != 0) return c < 0;
    return a.text < b.text;
  });
  std::vector<Problem> sorted;
  sorted.reserve(keyed.size());
  for (const Keyed& k : keyed) sorted.push_back(*k.p);
  problems_ = std::move(sorted);
}

void ProblemList::Deduplicate() {
  // The printed text holds the path, the messages and every position, so
  // equal texts mean equal problems.
  absl::flat_hash_set<std::string> seen;
  std::vector<Problem> kept;
  for (Problem& p : problems_) {
    // The text is taken before the problem is moved out, and insert reports false for a text seen
    // earlier, so the first of equal problems is kept.
    if (seen.insert(p.Print()).second) kept.push_back(std::move(p));
  }
  problems_ = std::move(kept);
}

std::string ProblemList::Print() const {
  std::string out;
  for (const Problem& p : problems_) out.append(p.Print());
  return out;
}

base::Error ProblemList::ToError() const {
  std::string text = Print();
  // Removes just the final line break; those between problems and positions remain in the error
  // text.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return base::WithPayload(std::move(text), *this);
}

}  // namespace orvel::cue
