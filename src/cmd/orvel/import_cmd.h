#pragma once
// The `import` subcommand: a Nagios object configuration or a Nautobot
// inventory becomes CUE text (on out, or in the -o file, which the import
// owns) and an import report on err, as text or as JSON (-report-format).
// No other file is read or written, so an operator's own file beside the
// -o file survives every re-import. Runs on the calling thread; only a
// Nautobot import with -url touches the network.

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace orvel::cmd {

// Runs `orvel import` with the arguments after "import" and the value of
// NAUTOBOT_TOKEN (empty when unset). A fetch is bounded by 60 s and by ctx.
// Nothing is printed for an argument error; a flag problem (help included)
// carries the usage text (cmd/orvel/usage.h). A Nagios import
// that reports an error still writes its text and report, then fails with
// "import: <joined error>"; a Nautobot failure writes nothing. The -o file
// is replaced whole, with mode 0600, or left as it was. Errors begin
// "import: " and never contain the token or user information of -url.
base::Status RunImport(const base::Context& ctx, std::span<const std::string> args,
                       std::string_view token, base::Writer& out, base::Writer& err);

}  // namespace orvel::cmd
