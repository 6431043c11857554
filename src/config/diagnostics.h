#pragma once
// Field-level diagnostics of a configuration that failed to load.
//
// A failed load returns one base::Error whose payload is a DiagnosticsError;
// find it, also inside wrapped errors, with
//   if (const auto* d = base::As<config::DiagnosticsError>(err)) ... d->diags
// The error's text equals DiagnosticsError::Error().

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/cue/problem.h"

namespace orvel::config {

// One positioned configuration problem.
struct Diagnostic {
  // The problem's own message, without its path and without the messages
  // it wraps; for a problem reported against a check, contact, sink, data
  // source or panel query, the label of that object (hosts.web.check).
  std::string message;
  // The last element of the file name; empty when there is no position.
  std::string file;
  int line = 0;    // from 1; 0 when there is no position
  int column = 0;  // from 1, in bytes; 0 when there is no position
  // The labels from the root to the failing field joined with "."
  // ("hosts.web.address"); empty for a problem of the whole document.
  std::string path;
};

class DiagnosticsError {
 public:
  DiagnosticsError(std::string text, std::vector<Diagnostic> diags)
      : diags(std::move(diags)), text_(std::move(text)) {}

  // The whole message: a header line such as "config: invalid:", then the
  // printed problem list, ending with a line break.
  const std::string& Error() const { return text_; }

  // One entry per printed problem, in the printed order.
  std::vector<Diagnostic> diags;

 private:
  std::string text_;
};

// The error of a failed load: the header ("config: load:" and the like),
// a line break and `problems` printed in their order, with one Diagnostic
// per problem. `problems` is used as it stands: sort it first where the
// order matters.
base::Error NewDiagnosticsError(std::string_view header, const cue::ProblemList& problems);

}  // namespace orvel::config
