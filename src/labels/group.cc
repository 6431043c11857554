/*
 * Builds label keys from free-form group names. The name is decoded rune by rune, folded to a
 * small ASCII alphabet and trimmed; GroupKey then puts the prefix before it and has the whole key
 * validated.
 */
#include "labels/group.h"

#include "base/strings.h"
#include "labels/pattern.h"

namespace orvel::labels {
namespace {

bool Kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

}  // namespace

std::string NormalizeGroupIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  auto put = [&out](char c) {
    if (!Kept(c)) c = '-';
    // Checked as characters are added, so "a - b" gives "a-b" without a second pass.
    if (c == '-' && !out.empty() && out.back() == '-') return;
    out.push_back(c);
  };
  while (!name.empty()) {
    const base::DecodedRune d = base::DecodeRune(name);
    name.remove_prefix(static_cast<size_t>(d.size));
    const char32_t r = d.rune;
    if (r >= 'A' && r <= 'Z') {
      put(static_cast<char>(r - 'A' + 'a'));
    } else if (r < 0x80) {
      put(static_cast<char>(r));
    } else if (r == 0x212A) {  // KELVIN SIGN lower-cases to "k"
      put('k');
    } else if (r == 0x0130) {  // capital I with dot above: "i" and a combining dot
      // A name starting with this letter and "zmir" becomes "i-zmir"; at the end of a name the "-"
      // is trimmed again.
      put('i');
      put('-');
    } else {
      // Every other character lower-cases to characters outside ASCII.
      put('-');
    }
  }
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::optional<std::string> GroupKey(std::string_view prefix, std::string_view name) {
  const std::string norm = NormalizeGroupIdentifier(name);
  if (norm.empty()) return std::nullopt;
  std::string key;
  key.reserve(prefix.size() + 1 + norm.size());
  key.append(prefix).append(".").append(norm);
  // The prefix is not normalised, so the joined key is what has to be checked.
  if (!detail::IsValidKey(key)) return std::nullopt;
  return key;
}

}  // namespace orvel::labels
