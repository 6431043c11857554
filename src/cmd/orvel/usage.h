#pragma once
// The executable's subcommands and their usage texts. A subcommand reads
// its flags with ParseFlags and returns the error it gives unchanged; the
// entry point then prints the usage text that error carries: on standard
// output with status 0 for a help request, on standard error with status 1
// for a flag problem.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flag.h"
#include "base/io.h"

namespace orvel::cmd {

// One subcommand as `orvel -h` lists it.
struct Subcommand {
  std::string_view name;
  std::string_view summary;   // one line, lower case, no final period
  std::string_view synopsis;  // what follows "orvel " in its usage line(s)
  std::string_view about;     // a paragraph for its own usage text
};

// Every subcommand, in the order `orvel -h` lists them.
std::span<const Subcommand> Subcommands();

// The subcommand called name, or nullopt.
std::optional<Subcommand> FindSubcommand(std::string_view name);

// The usage text of the subcommand: its synopsis, its paragraph and one
// entry per flag of fs in ascending name order. A backquoted word in a
// flag's usage names its value, as in "write the CUE to `file`".
std::string SubcommandUsage(const Subcommand& sub, const base::flag::FlagSet& fs);

// What an error of ParseFlags carries: the usage text to print.
struct UsageText {
  std::string text;
};

// Parses args into fs, the flag set of the subcommand `name` (which must be
// one of Subcommands()). A parse failure, a help request included, comes
// back as "<name>: <cause>" carrying the usage text; base::Is(err,
// base::flag::kErrHelp) tells a help request. The arguments after the
// flags are fs.Args(); what they may be is the caller's to check, and its
// errors are one line without the usage text.
base::Status ParseFlags(std::string_view name, base::flag::FlagSet& fs,
                        std::span<const std::string> args);

// The error ParseFlags gives for problem: "<name>: <problem>" carrying the
// usage text of the subcommand with fs's flags.
base::Error UsageError(std::string_view name, const base::flag::FlagSet& fs,
                       const base::Error& problem);

// Writes the overview `orvel -h` and `orvel help` begin with: how the
// executable is called and one line per subcommand. Fails with the write's
// error.
base::Status WriteOverview(base::Writer& out);

// The exit status for a subcommand's result, after printing what it calls
// for: nothing for success; the usage text on out for a help request; the
// error and, when it carries one, the usage text on err for any other
// failure.
int FinishSubcommand(const base::Status& st, base::Writer& out, base::Writer& err);

}  // namespace orvel::cmd
