#pragma once
// Text written as a CUE string literal, for callers that emit CUE source.

#include <string>
#include <string_view>

namespace orvel::cue {

// `value` as a double-quoted literal that parses back to `value`: `"` and
// `\` escaped, \a \b \f \n \r \t \v for those, every other character that is
// not printable (other controls, U+007F, spaces other than U+0020, U+2028)
// as \uxxxx or \Uxxxxxxxx in lower-case hex, each invalid UTF-8 byte as
// \ufffd. The empty text gives `""`.
std::string QuoteString(std::string_view value);

}  // namespace orvel::cue
