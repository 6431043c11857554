#pragma once
// Gzip members in memory, over zlib: what HTTP bodies with
// "Content-Encoding: gzip" carry. Pure functions; any thread.

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvel::gzip {

// in as one gzip member at zlib's default level. Fails only when zlib
// does ("gzip: <zlib's text>").
base::Result<std::string> Compress(std::string_view in);

// The bytes of the gzip member in. Fails on a damaged or cut member, or on
// bytes after it: "gzip: <zlib's text>", "gzip: unexpected end of input".
base::Result<std::string> Decompress(std::string_view in);

}  // namespace orvel::gzip
