#pragma once
// Positioned problems of CUE sources and the list type that the parser, the
// evaluator and the loader report them in.
//
// A Problem is a plain value: a message (a format and its arguments), an
// optional position, further input positions, the path of labels from the
// root to the failing field, and optionally a wrapped problem whose message
// follows its own. A ProblemList travels inside a base::Error as a payload:
//   if (const auto* list = base::As<cue::ProblemList>(err)) ...

#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace orvel::cue {

// A resolved place in a source. `filename` is the name as the loader records
// it (the one given to the parser); `line` and `column` count from 1 (the
// column in bytes) and are 0 when unknown; `offset` counts bytes from 0.
struct Position {
  std::string filename;
  int line = 0;
  int column = 0;
  uint32_t offset = 0;

  // True when the position names a file or a line.
  bool IsValid() const { return !filename.empty() || line > 0; }
  // "file:line:column"; "file" without a line; "" when invalid.
  std::string String() const;

  friend bool operator==(const Position&, const Position&) = default;
};

// Orders positions by file (absolute names before relative ones, then by
// name) and then by offset. Invalid positions come first.
std::weak_ordering ComparePositions(const Position& a, const Position& b);

// One argument of a message: %s and %v print a text as it is, %q quotes it
// (base::Quote); %d and %v print an integer; %v prints a list of texts as
// "[a b c]" and %q as `["a" "b"]`.
using ProblemArg = std::variant<std::string, int64_t, std::vector<std::string>>;

// The message of `format` with `args` substituted; "%%" is a percent sign.
// A verb without an argument prints as "%!v(MISSING)".
std::string FormatMessage(std::string_view format, std::span<const ProblemArg> args);

struct Problem {
  Position pos;                            // invalid when the problem has no place of its own
  std::string format;                      // the message format, e.g. "field not allowed"
  std::vector<ProblemArg> args;            // arguments of `format`
  std::vector<Position> inputs;            // further input positions
  std::vector<std::string> path;           // labels from the root to the failing field
  std::shared_ptr<const Problem> wrapped;  // the problem this one wraps, or null

  // A problem with a position and a message.
  static Problem At(Position pos, std::string format, std::vector<ProblemArg> args = {});
  // A problem without a position of its own whose message `format` comes
  // before the message of `inner`.
  static Problem Wrap(Problem inner, std::string format, std::vector<ProblemArg> args = {});

  // The problem's own message with its arguments, without path and without
  // the messages it wraps.
  std::string Message() const;
  // The own message followed by ": " and each wrapped message in turn.
  std::string ChainMessage() const;
  // The own position, or when there is none the wrapped problem's.
  const Position& EffectivePosition() const;
  // The own path, or when it is empty the wrapped problem's.
  std::span<const std::string> EffectivePath() const;
  // EffectivePosition() first (when valid), then every other position of the
  // chain (its own and the wrapped problems' inputs and positions) in
  // position order, without repeats.
  std::vector<Position> Positions() const;
  // The problem as one entry of a printed list (see ProblemList::Print).
  std::string Print() const;
};

class ProblemList {
 public:
  ProblemList() = default;
  explicit ProblemList(std::vector<Problem> problems) : problems_(std::move(problems)) {}

  void Add(Problem p) { problems_.push_back(std::move(p)); }
  void Append(const ProblemList& other);

  // Each problem of the list wrapped under the message (Problem::Wrap).
  ProblemList Wrapped(std::string_view format, std::vector<ProblemArg> args = {}) const;

  // Problems without a position first, then by ComparePositions of their
  // effective positions, then by path element by element, then by printed
  // text. Stable: problems equal in all of these keep their order.
  void Sort();
  // Drops every problem equal to an earlier one in position, path and
  // printed text; the order of the others is kept.
  void Deduplicate();

  // Every problem in turn: the path joined with "." and ": " when there is
  // one; the chained message; then ":" and one line per position ("    "
  // file, and ":line:column" when the line is known), or a line break alone
  // when the problem has no position.
  std::string Print() const;

  // An error whose text is Print() without its final line break and whose
  // payload is a copy of this list. Precondition: !empty().
  base::Error ToError() const;

  bool empty() const { return problems_.empty(); }
  size_t size() const { return problems_.size(); }
  const Problem& operator[](size_t i) const { return problems_[i]; }
  std::vector<Problem>::const_iterator begin() const { return problems_.begin(); }
  std::vector<Problem>::const_iterator end() const { return problems_.end(); }

 private:
  std::vector<Problem> problems_;
};

}  // namespace orvel::cue
