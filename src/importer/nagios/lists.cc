/*
 * Parses the comma lists, integers and '!'-separated command lines found in directive values, and
 * resolves lists against the registered object names. Expansion splits the text, decides whether
 * regular expressions are in play, and only then looks up single items. Nothing here keeps state.
 * The string_view results point into the caller's text, which must outlive them.
 */
#include "importer/nagios/lists.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/strings.h"

namespace orvel::importer::nagios {

// Empty pieces vanish, so "a, ,b," gives "a" and "b".
std::vector<std::string_view> SplitTrimComma(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Saturates instead of wrapping, so that a long run of digits never turns a
// positive value negative.
int64_t AtoiPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // The lowest int64_t has a magnitude one larger than the highest, so the limit depends on the
  // sign.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // Tests n * 10 + digit against the limit without computing it, as the product could wrap. Once
    // n is at the limit, further digits keep it there.
    n = n > (limit - digit) / 10 ? limit : n * 10 + digit;
  }
  // Negates while still unsigned, because a magnitude of 2^63 has no positive int64_t to negate.
  return negative ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
}

std::vector<std::string> DedupSorted(std::vector<std::string> names) {
  // std::unique removes only neighbouring repeats, so sorting must come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A plain dot does not count, since host names contain dots; an escaped one does.
bool IsRegexpElement(std::string_view item) {
  return item.find_first_of("*?+") != std::string_view::npos ||
         item.find("\\.") != std::string_view::npos;
}

bool RegexpEngagedBy(std::span<const std::string_view> items, bool use_regexp,
                     bool use_true_regexp) {
  if (use_true_regexp) return true;
  // A lone "*" means every object, not a pattern.
  if (!use_regexp || (items.size() == 1 && items[0] == "*")) return false;
  return std::any_of(items.begin(), items.end(), [](std::string_view item) {
    if (item.starts_with('!')) item.remove_prefix(1);
    return item != "*" && IsRegexpElement(item);
  });
}

bool RegexpEngaged(std::string_view text, bool use_regexp, bool use_true_regexp) {
  return RegexpEngagedBy(SplitTrimComma(text), use_regexp, use_true_regexp);
}

// The universe must be sorted in byte order for the binary searches. Bad items are reported in err
// while the good ones are still expanded.
ObjectList ExpandObjectList(std::string_view text, bool use_regexp, bool use_true_regexp,
                            std::span<const std::string> universe, const Position& pos) {
  ObjectList out;
  const std::vector<std::string_view> items = SplitTrimComma(text);
  if (items.empty()) return out;
  if (RegexpEngagedBy(items, use_regexp, use_true_regexp)) {
    // Names stay empty here; the caller has to look at engaged to tell this from a list without
    // matches.
    out.engaged = true;
    return out;
  }
  if (items.size() == 1 && items[0] == "*") {
    out.names.assign(universe.begin(), universe.end());
    return out;
  }
  std::vector<base::Status> errs;
  auto at = [&] { return absl::StrCat(pos.File(), ":", pos.Line(), ": "); };
  // Lists are short: plain vectors beat hashing here.
  std::vector<std::string_view> included, excluded;
  included.reserve(items.size());
  for (const std::string_view item : items) {
    std::string_view name = item;
    const bool exclude = name.starts_with('!');
    if (exclude) name.remove_prefix(1);
    if (exclude && name == "*") {
      errs.push_back(base::Error(absl::StrCat(
          at(), base::Quote(item),
          ": '!' does not combine with '*'; '!*' looks up a literal object named \"*\"")));
      continue;
    }
    if (!std::binary_search(universe.begin(), universe.end(), name)) {
      errs.push_back(
          base::Error(absl::StrCat(at(), base::Quote(name), " matches no registered object")));
      continue;
    }
    if (exclude) {
      excluded.push_back(name);
    } else {
      included.push_back(name);
    }
  }
  // The universe is sorted, so its order is byte order: sorting the few
  // included names beats a walk over every name of a large universe.
  std::sort(included.begin(), included.end());
  included.erase(std::unique(included.begin(), included.end()), included.end());
  std::sort(excluded.begin(), excluded.end());
  out.names.reserve(included.size());
  for (const std::string_view name : included) {
    // Exclusions apply after all items are read, so their place does not matter: "!b,a,b" gives
    // only "a".
    if (!std::binary_search(excluded.begin(), excluded.end(), name)) out.names.emplace_back(name);
  }
  out.excluded.assign(excluded.begin(), excluded.end());
  out.err = base::Join(errs);
  return out;
}

std::string_view CommandName(std::string_view command) {
  // Without a '!' find gives npos, and substr then returns the whole text.
  return command.substr(0, command.find('!'));
}

// Empty arguments keep their position: "c!!x" gives name "c" with arguments "" and "x", and "c!"
// gives one empty argument.
BangArgs SplitBangArgs(std::string_view command) {
  BangArgs out;
  if (command.empty()) return out;
  size_t bang = command.find('!');
  out.name = command.substr(0, bang);
  while (bang != std::string_view::npos) {
    const size_t next = command.find('!', bang + 1);
    out.args.push_back(
        command.substr(bang + 1, next == std::string_view::npos ? next : next - bang - 1));
    bang = next;
  }
  return out;
}

}  // namespace orvel::importer::nagios
