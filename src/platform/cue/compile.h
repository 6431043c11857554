#pragma once
// Compiling syntax trees into the evaluator's expressions; internal to this
// folder.

#include <span>
#include <vector>

#include "base/result.h"
#include "platform/cue/model.h"

namespace orvel::cue::detail {

// Compiles the files (indexes into rt's files) as one package: every
// identifier is resolved to a field of an enclosing struct, a let, a
// comprehension variable, an imported builtin or a predeclared name. The
// result holds one struct literal per file, in order, each evaluated with
// no enclosing frame into the package's root vertex. Fails with a
// ProblemList error for unresolved references, unknown or unused imports
// and syntax the evaluator does not implement; all such problems are
// reported, in source order.
base::Result<std::vector<const StructExpr*>> CompilePackage(Runtime& rt,
                                                            std::span<const uint16_t> files);

}  // namespace orvel::cue::detail
