#pragma once
// Parse: one line of the Nagios external-command syntax, as the command pipe
// and Livestatus "COMMAND" lines carry it, into a validated operator command:
//
//   [1700000000] ACKNOWLEDGE_SVC_PROBLEM;web1;disk;1;0;1;ops;looking
//
// Pure: no state, no I/O, no clock; safe to call from many threads at once
// as long as the identifier source is.

#include <string_view>

#include "base/result.h"
#include "command/command.h"
#include "ident/ident.h"

namespace orvel::extcmd {

// The command the line names, already through command::Validate, or the
// first thing wrong with it, as "extcmd: ..." text (for example
// "extcmd: unknown command \"FOO\"", "extcmd: want 4 fields, got 3: \"a;b;c\"").
// Names are compared byte for byte; free-text fields (author, comment,
// plugin output) are kept as written. ids is asked for exactly one new
// identifier when an ADD_HOST_COMMENT or ADD_SVC_COMMENT line parses, and
// never otherwise. Every time the command carries must lie in the years
// 0000 to 9999, which the event and audit logs can write.
base::Result<command::Command> Parse(std::string_view line, ident::Source& ids);

}  // namespace orvel::extcmd
