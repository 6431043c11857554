#pragma once
// The whole-text patterns of label keys and values, shared by sets,
// selectors and group keys.

#include <string_view>

namespace orvel::labels::detail {

// A lower-case letter, then lower-case letters, digits, "_", "." and "-".
constexpr bool IsValidKey(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s.substr(1)) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A letter or digit, then letters, digits, "_", ".", ":", "/" and "-".
constexpr bool IsValidValue(std::string_view s) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (s.empty() || !alnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!alnum(c) && c != '_' && c != '.' && c != ':' && c != '/' && c != '-') return false;
  }
  return true;
}

}  // namespace orvel::labels::detail
