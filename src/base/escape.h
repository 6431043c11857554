#pragma once
// The backslash escapes that the quoting of Go and of CUE strings share.

#include <string>

namespace orvel::base {

// Appends the escape for r when it has one of its own: \" \\ \a \b \f \n
// \r \t \v. For any other rune, appends nothing and returns false.
bool AppendShortEscape(std::string& out, char32_t r);

}  // namespace orvel::base
