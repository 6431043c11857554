#pragma once
// The `check` subcommand: loads and validates everything a start would load
// (the configuration, its runners, its contact routes, the identity and
// realms documents) without opening any log, store or listener, so that an
// operator or a unit's ExecStartPre can test a file before a start or reload.

#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace orvel::cmd {

// Runs `orvel check` with the arguments after "check" (-config,
// -auth-config, -realms-config, -config-profile). Writes each problem on
// one line to out, positioned ("orvel.cue:12:5: message") where the
// problem has a position and else headed by the file's path, then a
// summary of what was loaded ("hosts 3, services 12, checks 15 (legacy
// 12, tcp 3), contacts 2, periods 1, sinks 0") and "configuration OK" or
// "configuration has N problem(s)". Returns ok when nothing is wrong;
// otherwise an error whose text is that last line, or a flag problem that
// carries the usage text (cmd/orvel/usage.h). -config names a file or a
// folder of .cue files. Errors:
//   check: -config or -realms-config is required   (carries the usage text)
//   check: configuration has 2 problem(s)
base::Status RunCheck(std::span<const std::string> args, base::Writer& out);

}  // namespace orvel::cmd
