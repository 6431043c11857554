/*
 * Turns a plugin's performance data into a list of points. The text is cut into tokens, each token
 * into a label and up to five fields separated by semicolons, and the fields into numbers and
 * thresholds. A token that fails at some step is dropped whole while the others are kept, in their
 * order and with repeated labels. Tokens are views into the input, but the label and unit of a
 * point are copies.
 */
#include "exec/perfdata.h"

#include "base/strconv.h"
#include "exec/number.h"

namespace orvel::exec {
namespace {

// Cuts text at blanks and tabs outside single quotes. Quotes stay in the
// tokens; a doubled quote inside a quoted part is one escaped quote.
std::vector<std::string_view> Tokens(std::string_view text) {
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '\'') {
        // Both quotes are passed over at once, so quoted stays true and a blank after them does
        // not end the token.
        i += 2;
        continue;
      }
      quoted = !quoted;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
    ++i;
  }
  if (i > start) out.push_back(text.substr(start));
  return out;
}

// Empty text passes, so a value without a unit is accepted.
bool IsUnit(std::string_view s) {
  for (char c : s) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && c != '%' && c != '/') return false;
  }
  return true;
}

// The label and the text after its "=", or nullopt.
std::optional<std::pair<std::string, std::string_view>> SplitLabel(std::string_view token) {
  std::string label;
  size_t rest = 0;
  if (!token.empty() && token[0] == '\'') {
    size_t i = 1;
    for (;;) {
      if (i >= token.size()) return std::nullopt;  // no closing quote
      if (token[i] == '\'') {
        if (i + 1 < token.size() && token[i + 1] == '\'') {
          label.push_back('\'');
          i += 2;
          continue;
        }
        break;
      }
      label.push_back(token[i++]);
    }
    // The closing quote must be followed directly by "=": 'a b'=1 is accepted, 'a b'c=1 is not.
    if (i + 1 >= token.size() || token[i + 1] != '=') return std::nullopt;
    rest = i + 2;
  } else {
    const size_t eq = token.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    label = std::string(token.substr(0, eq));
    rest = eq + 1;
  }
  if (label.empty()) return std::nullopt;
  return std::make_pair(std::move(label), token.substr(rest));
}

std::optional<PerfdataPoint> ReadItem(std::string_view token) {
  auto labelled = SplitLabel(token);
  if (!labelled) return std::nullopt;
  std::vector<std::string_view> fields;
  for (std::string_view rest = labelled->second;;) {
    const size_t semi = rest.find(';');
    fields.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (fields.size() > 5) return std::nullopt;
  // Missing trailing fields become empty, so the indexes up to 4 below are valid for a short item
  // such as "5;1".
  fields.resize(5);

  PerfdataPoint p;
  p.label = std::move(labelled->first);
  // For "5ms" n is 1, which gives the value 5 and the unit "ms".
  const size_t n = detail::MatchNumberPrefix(fields[0]);
  if (n == 0) return std::nullopt;
  base::Result<double> value = base::ParseFloat(fields[0].substr(0, n));
  if (!value.ok() || !IsUnit(fields[0].substr(n))) return std::nullopt;
  p.value = *value;
  p.uom = std::string(fields[0].substr(n));

  base::Result<Threshold> warn = NewThreshold(fields[1]);
  base::Result<Threshold> crit = NewThreshold(fields[2]);
  if (!warn.ok() || !crit.ok()) return std::nullopt;
  p.warn = *warn;
  p.crit = *crit;

  for (auto [field, slot] : {std::pair{fields[3], &p.min}, std::pair{fields[4], &p.max}}) {
    // An absent limit leaves its slot untouched: "5;;;;10" sets only max.
    if (field.empty()) continue;
    base::Result<double> v = detail::ReadNumber(field);
    if (!v.ok()) return std::nullopt;
    *slot = *v;
  }
  return p;
}

}  // namespace

std::vector<PerfdataPoint> ParsePerfdata(std::string_view text) {
  std::vector<PerfdataPoint> out;
  for (std::string_view token : Tokens(text)) {
    if (auto p = ReadItem(token)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace orvel::exec
