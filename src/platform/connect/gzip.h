#pragma once
// gzip for request and answer bodies. Internal to this folder.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvel::platform::connect::detail {

// A bound on inflated size was passed; nothing past it was kept.
inline const base::Error kErrTooLarge("gzip: inflated size exceeds the limit");

// The bytes of one gzip stream in `in`, refused (kErrTooLarge) as soon as
// more than `limit` bytes come out, so memory stays near the limit however
// far the input would inflate. Errors for corrupt or truncated data and for
// bytes after the stream's end.
base::Result<std::string> Gunzip(std::string_view in, size_t limit);

// `in` as a gzip stream at the fastest level.
base::Result<std::string> Gzip(std::string_view in);

}  // namespace orvel::platform::connect::detail
