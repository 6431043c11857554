#pragma once
// String building for this folder. The system's Abseil is built with its own
// string_view type, so absl::StrCat does not take std::string_view.

#include <concepts>
#include <string>
#include <string_view>

namespace orvel::cue::detail {

inline void AppendPiece(std::string& out, std::string_view s) { out.append(s); }
inline void AppendPiece(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void AppendPiece(std::string& out, T v) {
  out.append(std::to_string(v));
}

template <class... A>
void Append(std::string* out, const A&... pieces) {
  (AppendPiece(*out, pieces), ...);
}

template <class... A>
std::string Cat(const A&... pieces) {
  std::string out;
  Append(&out, pieces...);
  return out;
}

}  // namespace orvel::cue::detail
