#pragma once
// The list texts of Nagios object definitions: comma lists, the leading
// integer of a flag, object lists with "*" and "!" expanded against the
// names of one kind, and "!"-separated command arguments.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "importer/nagios/reader.h"

namespace orvel::importer::nagios {

// text cut at every ",", each piece without surrounding white space, empty
// pieces dropped; nothing for the empty text. The views point into text.
std::vector<std::string_view> SplitTrimComma(std::string_view text);

// Leading spaces and tabs, one optional sign, then the longest run of
// digits; the rest is ignored and no digits give 0. Saturates at the
// bounds of int64_t.
int64_t AtoiPrefix(std::string_view text);

// names without repeats, in byte order.
std::vector<std::string> DedupSorted(std::vector<std::string> names);

// Whether an item reads as a regular expression: it holds "*", "?", "+" or
// a backslash followed by a dot.
bool IsRegexpElement(std::string_view item);

// Whether regular-expression matching engages for the items of one list:
// always with use_true_regexp; never for the lone item "*" or without
// use_regexp; otherwise when an item, a leading "!" removed, is not "*" and
// reads as a regular expression.
bool RegexpEngagedBy(std::span<const std::string_view> items, bool use_regexp,
                     bool use_true_regexp);
// The same for a list text, split as SplitTrimComma does.
bool RegexpEngaged(std::string_view text, bool use_regexp, bool use_true_regexp);

struct ObjectList {
  std::vector<std::string> names;  // in universe order
  // The names after "!", in byte order: a caller that joins several lists
  // takes them out of the union, as Nagios does.
  std::vector<std::string> excluded;
  bool engaged = false;  // regexp matching engaged: no names
  base::Status err;      // the list's problems joined; ok when none
};

// Expands a comma list against universe (sorted in byte order): "*" alone
// is every name, "!name" excludes, other names include. A name outside the
// universe, and "!*", record an error positioned at pos; a "*" beside
// other items is an ordinary name. A list of exclusions only gives nothing.
ObjectList ExpandObjectList(std::string_view text, bool use_regexp, bool use_true_regexp,
                            std::span<const std::string> universe, const Position& pos);

// The text before the first "!", or all of it.
std::string_view CommandName(std::string_view command);

struct BangArgs {
  std::string_view name;
  std::vector<std::string_view> args;  // after each "!", in order, empty ones kept
};
// "check_ping!100,20%!500,60%" -> {"check_ping", {"100,20%", "500,60%"}};
// the empty text gives no name and no arguments. The views point into
// command.
BangArgs SplitBangArgs(std::string_view command);

}  // namespace orvel::importer::nagios
