#pragma once
// Parsing CUE source files into syntax trees (platform/cue/ast.h).

#include <string_view>

#include "base/result.h"
#include "platform/cue/ast.h"

namespace orvel::cue {

// Parses one source file. Every node gets its offset; comments are attached
// to the declarations and list elements they stand before or after (one
// inside an expression goes to the next declaration, or to the end of the
// enclosing struct). On a syntax error the result is a ProblemList error
// (ProblemList::ToError) holding the first problem, positioned in
// `filename`. Sources of 4 GiB and more, and nesting deeper than 1000
// levels, are refused the same way.
base::Result<File> ParseFile(std::string_view filename, std::string_view source);

}  // namespace orvel::cue
