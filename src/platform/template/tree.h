#pragma once
// The parsed form of a template, shared by the parser, the renderer and the
// checker. Not part of the package's surface.

#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/string_view.h"

namespace orvel::tmpl::detail {

// This Abseil build has a string_view of its own, which StrCat does not
// take from std::string_view.
inline absl::string_view Sv(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Line and column from 1; the column counts characters.
struct Pos {
  int line = 1;
  int col = 1;
};

struct Operand {
  enum Type { kDot, kField, kString };
  Type type = kDot;
  std::vector<std::string> fields;  // kField: the chain ".A.B" as {"A", "B"}
  std::string str;                  // kString: the unquoted text
  std::string source;               // as written, for error texts
  Pos pos;
};

// An operand and, for a method call at the end of a field chain, its
// arguments.
struct Command {
  Operand head;
  std::vector<Operand> args;
};

struct Node;

struct Branch {
  Command cond;
  std::vector<Node> body;
};

struct Node {
  enum Type { kText, kAction, kIf, kRange };
  Type type = kText;
  std::string_view text;         // kText, into Tree::text
  Command cmd;                   // kAction: what to print; kRange: the list
  std::vector<Branch> branches;  // kIf: the if and its else-ifs, in order
  std::vector<Node> body;        // kRange
  std::vector<Node> else_body;   // kIf, kRange: the {{else}} part
};

struct Tree {
  std::string name;
  std::string text;  // the source; text nodes point into it
  std::vector<Node> root;
};

}  // namespace orvel::tmpl::detail
