#pragma once
// The executable's entry: one of the subcommands chosen by the first
// argument, or a long-running process whose role the flags choose. Standard
// output carries only what a user asked for (usage text, version line,
// password hash); logs, the banner and failures go to standard error.

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "internal/appconfig/appconfig.h"

namespace orvel::cmd {

// Texts fixed when the executable is built.
std::string_view Version();
std::string_view Revision();   // 40 hexadecimal digits
std::string_view BuildTime();  // RFC 3339 in UTC

// The whole life of one start of the executable over the process's
// standard streams; args are the arguments after the program's name.
// Returns the exit status: 0 on success (a help request included), 1 on
// any failure. Must be called before any other thread starts.
int Main(std::span<const std::string> args);

// Reads a password from in up to and including the first line feed (or to
// the end), drops that one line feed and writes its bcrypt hash and a line
// feed to out. Errors:
//   hash-password: read password: <cause>
//   hash-password: no password given on stdin
//   hash-password: <cause of hashing>   (a password over 72 bytes)
//   hash-password: write hash: <cause>
base::Status RunHashPassword(base::Reader& in, base::Writer& out);

// Writes "orvel <version> (commit <revision>, built <time>)\n".
// Error: "version: <cause>".
base::Status RunVersion(base::Writer& out);

// The process logger over descriptor fd: JSON lines, or text lines
// coloured only when fd is a terminal (a character device).
base::log::Logger NewLogger(int fd, appconfig::LogFormat format, base::log::Level level);

}  // namespace orvel::cmd
