#pragma once
// Lexical path arithmetic on "/"-separated paths, the rules of Go's
// path/filepath on Unix. Nothing here touches the file system except
// AbsPath, which reads the working directory.
// std::filesystem's lexically_* functions differ in small ways (a trailing
// "/" is kept, "a/.." becomes "." or "", "/.." is not reduced), so these
// are the ones to use where a path is shown to an operator or compared.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvel::base {

// The shortest path naming the same file: repeated "/" become one, "."
// elements go, ".." removes the element before it (at the root it is
// dropped; at the start of a relative path it stays), no trailing "/".
// "" gives ".".
//   CleanPath("a//b/./../c/") == "a/c", CleanPath("/../x") == "/x"
std::string CleanPath(std::string_view path);

// The elements joined with "/" and cleaned; empty elements are left out and
// "" is returned when all are empty.
//   JoinPath("/etc/nagios", "objects/../x.cfg") == "/etc/nagios/x.cfg"
std::string JoinPath(std::string_view a, std::string_view b);

// All but the last element, cleaned: DirPath("/a/b") == "/a",
// DirPath("b") == ".", DirPath("/") == "/".
std::string DirPath(std::string_view path);

// path cleaned when it is absolute, else joined to the working directory.
// Fails only when the working directory cannot be read.
Result<std::string> AbsPath(std::string_view path);

// A relative path that joined to base names target, with ".." steps where
// needed: RelPath("/etc/nagios", "/etc/nagios/objects/a.cfg") ==
// "objects/a.cfg", RelPath("/a/b", "/a/c") == "../c". Nothing when one path
// is absolute and the other is not, or when base climbs out with ".."
// further than target allows (RelPath("../a", "b")).
std::optional<std::string> RelPath(std::string_view base, std::string_view target);

}  // namespace orvel::base
