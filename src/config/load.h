#pragma once
// Loading CUE configuration files over embedded schema texts into one valid
// value: the common loader of the monitoring configuration and of the
// identity and realms documents. Pure: one evaluator context per call, safe
// to run on several threads at once.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/cue/value.h"

namespace orvel::config {

// A loaded value and the context that owns it; `value` stays valid as long
// as `ctx` does.
struct LoadedValue {
  std::unique_ptr<cue::Context> ctx;
  cue::Value value;
};

// Loads `paths` as one package together with `texts` (the schema first; the
// texts are named "orvel-embedded-schema.cue" and "orvel-embedded-schema-1.cue"
// and so on in the folder of the first file, shadowing real files of those
// names), unifies `#Schema` with the package and validates it. The result
// has every default applied and every regular field concrete. A path that
// names a folder stands for the .cue files directly in it (names beginning
// with "." left out) in byte order of their names, so that a generated file
// and an operator's own file beside it unify into one configuration.
//
// Fails with "config: no input files", "config: folder "x" holds no .cue
// file", "config: read folder "x": <cause>", "config: <cause>" when the first
// path cannot be made absolute, "config: inputs resolve to N CUE packages,
// want 1: ..." when the files declare different packages, "config: schema: #Schema
// definition missing", or a DiagnosticsError (config/diagnostics.h) headed
// "config: load:" (unreadable file, syntax error, files of different
// packages), "config: build:" (the files' own value is an error) or
// "config: invalid:" (the files do not satisfy the schema; a malformed
// check, contact, sink, data source or panel query is reported against its
// own branch of the schema). `profile`, when given, is the name that a
// problem uses when the profile's own texts refuse a value.
base::Result<LoadedValue> LoadValue(std::span<const std::string_view> texts,
                                    std::span<const std::string> paths,
                                    std::string_view profile = {});

// LoadValue's value exported as JSON, ready to decode. Fails as LoadValue
// does, or with a DiagnosticsError headed "config: invalid:" when the value
// cannot be exported.
base::Result<std::string> LoadJSON(std::span<const std::string_view> texts,
                                   std::span<const std::string> paths,
                                   std::string_view profile = {});

}  // namespace orvel::config
