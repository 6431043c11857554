#include "config/diagnostics.h"

#include <filesystem>

namespace orvel::config {

base::Error NewDiagnosticsError(std::string_view header, const cue::ProblemList& problems) {
  std::string text(header);
  text.push_back('\n');
  text.append(problems.Print());
  std::vector<Diagnostic> diags;
  diags.reserve(problems.size());
  for (const cue::Problem& p : problems) {
    Diagnostic d;
    d.message = p.Message();
    for (const std::string& label : p.EffectivePath()) {
      if (!d.path.empty()) d.path.push_back('.');
      d.path.append(label);
    }
    // A problem without a place of its own (one wrapped under a label) is
    // reported where the problem it wraps is.
    const cue::Position& pos = p.EffectivePosition();
    if (pos.IsValid()) {
      d.file = std::filesystem::path(pos.filename).filename().string();
      d.line = pos.line;
      d.column = pos.column;
    }
    diags.push_back(std::move(d));
  }
  DiagnosticsError payload(text, std::move(diags));
  return base::WithPayload(std::move(text), std::move(payload));
}

}  // namespace orvel::config
