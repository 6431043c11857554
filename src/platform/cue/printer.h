#pragma once
// Formatting syntax trees as CUE text.

#include <string>

#include "platform/cue/ast.h"

namespace orvel::cue {

// The text of `file` in the language's standard layout, as its formatter
// writes it for such a tree: tab indentation, one declaration per line, a
// blank line after the package clause and after each import declaration,
// `{}` for an empty struct, and a final line break (an empty file prints as
// one line break). Within runs of consecutive fields the values, attributes
// and trailing comments line up in columns. Structs and lists written on
// one line stay on one line; a built list of literals is printed on one
// line, other built structs and lists one element per line. Literals and
// attributes are printed as written, single empty lines between
// declarations are kept, and comments stay where they were attached.
// Parsing the text gives the same tree.
std::string Print(const File& file);

}  // namespace orvel::cue
