#pragma once
// Parsing CUE source files into syntax trees (platform/cue/ast.h).

#include <string_view>

#include "base/result.h"
#include "platform/cue/ast.h"

namespace orvel::cue {

// Parses one source file. Every node gets its offset; comments are attached
// to the declarations and list elements they stand before or after (one
// inside an expression goes before its declaration, one inside an
// interpolation stays in the literal's text). On a syntax error the result
// is a ProblemList error (ProblemList::ToError) holding the first problem,
// positioned in `filename`; a literal that is well formed but cannot stand
// for a value (a `\x` escape outside bytes, a lone surrogate, a line short
// of its multi-line string's indentation) is refused the same way when
// there is no syntax error. Sources of 4 GiB and more, and nesting deeper
// than 1000 levels, are refused too. Names are not resolved here.
base::Result<File> ParseFile(std::string_view filename, std::string_view source);

}  // namespace orvel::cue
