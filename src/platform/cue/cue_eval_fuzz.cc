// Fuzz target of the whole evaluator (libFuzzer): parse, build, validate
// and export one file. Whatever the input, each step must end with a value
// or a problem list; limits far below the defaults keep each run short.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/cue/parser.h"
#include "platform/cue/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cue = orvel::cue;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto file = cue::ParseFile("fuzz.cue", text);
  if (!file.ok()) return 0;
  std::vector<cue::File> files;
  files.push_back(std::move(*file));
  cue::Context ctx;
  cue::Limits limits;
  limits.eval_budget = 200'000;
  limits.built_bytes = 4 << 20;
  limits.max_string_bytes = 1 << 20;
  limits.max_list_length = 10'000;
  ctx.SetLimits(limits);
  auto pkg = ctx.BuildPackage(std::move(files));
  if (!pkg.ok()) return 0;
  (void)pkg->Validate();
  (void)pkg->ExportJSON();
  return 0;
}
