#pragma once
// Decoding and writing string literals. Internal to this folder.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/cue/file_data.h"
#include "platform/cue/scanner.h"

namespace orvel::cue::detail {

// One piece of a literal's text between its quotes: from after the opening
// quote (after its line break for a multi-line literal) or after the `)` of
// an interpolation, up to the next `\(` or the closing quote.
struct RawFragment {
  std::string_view text;
  Offset offset;  // of text's first byte
};

// Decodes the fragments of the literal opened by `open` into `out` (one per
// fragment), removing a multi-line literal's indentation. Malformed escapes
// are syntax errors at their place; escapes that only bytes may hold, lone
// surrogates and lines short of the indentation are value errors at the
// literal's start. Returns false after reporting a syntax error.
bool DecodeLiteral(std::span<const RawFragment> raws, const Token& open, Arena& arena,
                   std::span<std::string_view> out, ErrorSink& errors);

// Checks the escapes of one fragment of the literal opened by `open`, as
// soon as it is scanned; returns false after reporting a syntax error.
bool CheckEscapes(const RawFragment& raw, const Token& open, ErrorSink& errors);

}  // namespace orvel::cue::detail
