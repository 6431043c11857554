// Fuzz target of the external-command parser (libFuzzer): any line. A
// command the parser accepts must be recordable in the audit log, and one
// that acts on one object (or on none) must cross to another engine: its
// envelope must decode to the same command and encode to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "absl/strings/match.h"
#include "command/command.h"
#include "command/envelope.h"
#include "ident/ident.h"
#include "internal/extcmd/parse.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

class FixedIDs final : public orvel::ident::Source {
 public:
  std::string NewID() override { return "c1"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  FixedIDs ids;
  orvel::base::Result<orvel::command::Command> cmd = orvel::extcmd::Parse(line, ids);
  if (!cmd.ok()) return 0;
  if (!orvel::command::MarshalJSON(*cmd).ok())
    Fail("an accepted command has no audit record", line);
  orvel::base::Result<std::string> bytes = orvel::command::Encode(*cmd);
  if (!bytes.ok()) {
    // Only a selector target stays on its engine.
    if (absl::StrContains(bytes.error().Text(), "selector target")) return 0;
    Fail("an accepted command does not encode", bytes.error().Text());
  }
  orvel::base::Result<orvel::command::Command> back = orvel::command::Decode(*bytes);
  if (!back.ok()) Fail("an accepted command's envelope does not decode", back.error().Text());
  if (!(*back == *cmd)) Fail("the command changed on its way through the envelope", *bytes);
  orvel::base::Result<std::string> again = orvel::command::Encode(*back);
  if (!again.ok() || *again != *bytes) Fail("the envelope is not stable", *bytes);
  return 0;
}
