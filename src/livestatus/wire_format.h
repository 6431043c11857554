#pragma once
// Sizes and bounds of the Livestatus wire form, shared by the request reader
// and the answer writer.

#include <cstddef>

namespace orvel::livestatus {

// status line = code (3 digits) | blank | body length (11, right-aligned) | line feed
inline constexpr size_t kFixed16Size = 3 + 1 + 11 + 1;

// Bounds on one request, so that a client can make the reader neither buffer
// nor recurse without end. Each breach fails the request.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;      // without the line end
inline constexpr size_t kMaxRequestBytes = size_t{16} << 20;  // every line, line ends included
inline constexpr size_t kMaxColumns = 1024;                   // names in one "Columns" header
inline constexpr size_t kMaxStats = 1024;                     // "Stats" headers
inline constexpr int kMaxFilterDepth = 1000;                  // a leaf is 1, each combinator adds 1

}  // namespace orvel::livestatus
