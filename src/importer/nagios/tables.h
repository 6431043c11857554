#pragma once
// Fixed tables that several steps of the Nagios mapping consult, and the
// quoting of every text the emitted CUE holds. Built on first use and only
// read afterwards (from any thread).

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "re2/re2.h"

namespace orvel::importer::nagios {

// Host state letters of dependency failure criteria and the status each
// stands for (a host's down state is "critical"): o d u p.
const std::map<char, std::string>& HostStateLetters();
// The same for service states: o w u c p. The letter n is in neither.
const std::map<char, std::string>& ServiceStateLetters();

// The directives of a time period that are not time ranges: timeperiod_name,
// alias and exclude.
const std::set<std::string, std::less<>>& TimeperiodNonRangeKeys();

// Directives with no counterpart in the emitted configuration, each with the
// detail text of the decision recorded when an object declares it. Hosts
// are scanned with the host table, services with the service table.
const std::map<std::string, std::string, std::less<>>& UnsupportedHostDirectives();
const std::map<std::string, std::string, std::less<>>& UnsupportedServiceDirectives();

// "^USER[0-9]+$": the resource names the emitted configuration accepts.
const re2::RE2& UserMacroPattern();
// "^[A-Z][A-Z0-9_]*$": the custom variable names it accepts.
const re2::RE2& VarNamePattern();

// text as a double-quoted CUE string literal that parses back to text:
// `"` and `\` escaped, printable characters (letters, marks, numbers,
// punctuation, symbols, U+0020) unchanged, \a \b \f \n \r \t \v for those,
// every other character as \u00xx, \uxxxx or \Uxxxxxxxx (so U+0001 is
// "\u0001" and U+00A0 "\u00a0"), and each byte that is not valid UTF-8 as
// \ufffd.
std::string QuoteCUEString(std::string_view text);

}  // namespace orvel::importer::nagios
