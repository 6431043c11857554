/*
 * Draws the start-up banner from a 7 by 7 grid of characters: Banner turns each grid cell into two
 * columns, and BannerAuto picks blocks or "##" from the locale variables and TERM.
 */
#include "internal/brand/brand.h"

#include <cstdlib>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"

namespace orvel::brand {
namespace {

// An open eye over a base as wide as the grid.
constexpr const char* kFigure[7] = {
    "..###..", ".#...#.", "#..#..#", "#.###.#", "#..#..#", ".#...#.", "#######",
};

}  // namespace

std::string Banner(bool ascii) {
  const std::string set = ascii ? "##" : "\u2588\u2588";
  std::string out;
  for (int row = 0; row < 7; ++row) {
    if (row > 0) out.push_back('\n');
    for (int col = 0; col < 7; ++col) out.append(kFigure[row][col] == '#' ? set : "  ");
  }
  return out;
}

bool HasUTF8Locale() {
  for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    std::string lowered = absl::AsciiStrToLower(v);
    if (absl::StrContains(lowered, "utf-8") || absl::StrContains(lowered, "utf8")) return true;
  }
  return false;
}

bool IsDumbOrEmptyTerm(std::string_view term) { return term.empty() || term == "dumb"; }

std::string BannerAuto() {
  const char* term = std::getenv("TERM");
  // getenv gives null for an unset TERM, and a string_view can't be built from null, so it is
  // passed on as empty text and treated like a dumb terminal.
  const bool blocks = HasUTF8Locale() && !IsDumbOrEmptyTerm(term == nullptr ? "" : term);
  return Banner(!blocks);
}

}  // namespace orvel::brand
