#pragma once
// Formatting syntax trees as CUE text.

#include <string>

#include "platform/cue/ast.h"

namespace orvel::cue {

// The text of `file` in the language's standard layout: tab indentation, one
// declaration per line, a blank line after the package clause and after
// each import declaration, the values of runs of single-line fields aligned
// in a column (as are their trailing comments), `{}` for an empty struct,
// and a final line break (an empty file prints as one line break). Structs and
// lists written on one line stay on one line; built lists of literals are
// printed on one line, other built structs and lists one element per line.
// Literals and attributes are printed as written; single empty lines
// between declarations are kept. Parsing the text gives the same tree.
std::string Print(const File& file);

}  // namespace orvel::cue
