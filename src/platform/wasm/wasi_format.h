#pragma once
// The numbers and memory layouts of WASI preview 1 that the host functions
// read and write. All values in memory are little-endian.

#include <cstdint>

namespace orvel::wasm::wasi {

// Error numbers the host functions answer with.
enum Errno : uint16_t {
  kSuccess = 0,
  kBadf = 8,
  kFault = 21,
  kInval = 28,
  kIo = 29,
  kNosys = 52,
  kOverflow = 61,
  kSpipe = 70,
};

enum ClockId : uint32_t {
  kClockRealtime = 0,
  kClockMonotonic = 1,
};

// Resolutions the clocks report, in nanoseconds.
inline constexpr uint64_t kRealtimeResolutionNs = 1000;
inline constexpr uint64_t kMonotonicResolutionNs = 1;

inline constexpr uint32_t kStdin = 0;
inline constexpr uint32_t kStdout = 1;
inline constexpr uint32_t kStderr = 2;

// iovec = buf (4) | buf_len (4)
inline constexpr uint32_t kIovecSize = 4 + 4;

// fdstat = filetype (1) | pad (1) | fdflags (2) | pad (4) | rights_base (8) | rights_inheriting (8)
inline constexpr uint32_t kFdstatSize = 1 + 1 + 2 + 4 + 8 + 8;
inline constexpr uint32_t kFdstatFlagsOffset = 2;
inline constexpr uint32_t kFdstatRightsBaseOffset = 8;
inline constexpr uint8_t kFiletypeUnknown = 0;
inline constexpr uint64_t kRightFdRead = uint64_t{1} << 1;
inline constexpr uint64_t kRightFdWrite = uint64_t{1} << 6;
inline constexpr uint64_t kRightPollFdReadwrite = uint64_t{1} << 27;

enum EventType : uint8_t {
  kEventClock = 0,
  kEventFdRead = 1,
  kEventFdWrite = 2,
};

// subscription = userdata (8) | tag (1) | pad (7) | body (32), where the body is
//   clock: id (4) | pad (4) | timeout (8) | precision (8) | flags (2) | pad (6)
//   fd_read, fd_write: fd (4) | pad (28)
inline constexpr uint32_t kSubscriptionSize = 8 + 1 + 7 + 32;
inline constexpr uint32_t kSubscriptionTagOffset = 8;
inline constexpr uint32_t kSubscriptionBodyOffset = 8 + 1 + 7;
inline constexpr uint32_t kClockTimeoutOffset = kSubscriptionBodyOffset + 4 + 4;
inline constexpr uint32_t kClockFlagsOffset = kClockTimeoutOffset + 8 + 8;
inline constexpr uint16_t kSubclockAbstime = 1;

// event = userdata (8) | error (2) | type (1) | pad (5) | nbytes (8) | flags (2) | pad (6)
inline constexpr uint32_t kEventSize = 8 + 2 + 1 + 5 + 8 + 2 + 6;
inline constexpr uint32_t kEventErrorOffset = 8;
inline constexpr uint32_t kEventTypeOffset = 8 + 2;
inline constexpr uint32_t kEventNbytesOffset = 8 + 2 + 1 + 5;
inline constexpr uint32_t kEventFlagsOffset = kEventNbytesOffset + 8;
inline constexpr uint16_t kEventFdReadwriteHangup = 1;

}  // namespace orvel::wasm::wasi
