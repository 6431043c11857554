#pragma once
// Byte layouts shared by the gRPC and gRPC-Web framing.

#include <cstddef>
#include <cstdint>

namespace orvel::platform::connect::detail {

// frame = flags (1) | payload length (4, big-endian) | payload
inline constexpr size_t kFrameHeaderSize = 1 + 4;
inline constexpr uint8_t kFlagCompressed = 0x01;
// gRPC-Web only: the payload is the trailers as an HTTP/1 header block.
inline constexpr uint8_t kFlagTrailers = 0x80;

// Answers below this size are sent uncompressed: gzip would not pay.
inline constexpr size_t kCompressMinBytes = 1024;

}  // namespace orvel::platform::connect::detail
