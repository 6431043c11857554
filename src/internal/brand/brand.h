#pragma once
// The start-up banner: a 7 by 7 figure drawn in full blocks or in "##".

#include <string>
#include <string_view>

namespace orvel::brand {

// The banner, 7 rows of 14 cells joined by line feeds (no final one); a set
// cell is two U+2588 in UTF-8, or "##" when ascii is true.
std::string Banner(bool ascii);

// Banner in full blocks when the locale says UTF-8 and the terminal is real,
// in ASCII otherwise. Reads LANG, LC_ALL, LC_CTYPE and TERM.
std::string BannerAuto();

// True as soon as one of LANG, LC_ALL, LC_CTYPE (in that order), lowered,
// contains "utf-8" or "utf8".
bool HasUTF8Locale();
// True when term is empty or exactly "dumb".
bool IsDumbOrEmptyTerm(std::string_view term);

}  // namespace orvel::brand
