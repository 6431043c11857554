#pragma once
// The native protocol's packet codes, the revision this client speaks and
// the revisions from which optional fields exist. Every optional field is
// written and read only when min(client, server) reaches its revision.

#include <cstdint>

namespace orvel::platform::clickhouse::protocol {

inline constexpr uint64_t kClientRevision = 54451;
inline constexpr uint64_t kClientMajor = 1;
inline constexpr uint64_t kClientMinor = 0;
inline constexpr uint64_t kClientPatch = 0;
inline constexpr char kClientName[] = "orvel";

// Revisions from which a field exists.
inline constexpr uint64_t kRevClientInfo = 54032;
inline constexpr uint64_t kRevServerTimezone = 54058;
inline constexpr uint64_t kRevQuotaKeyInClientInfo = 54060;
inline constexpr uint64_t kRevServerDisplayName = 54372;
inline constexpr uint64_t kRevVersionPatch = 54401;
inline constexpr uint64_t kRevLowCardinality = 54405;
inline constexpr uint64_t kRevClientWriteInfo = 54420;
inline constexpr uint64_t kRevSettingsAsStrings = 54429;
inline constexpr uint64_t kRevInterserverSecret = 54441;
inline constexpr uint64_t kRevOpenTelemetry = 54442;
inline constexpr uint64_t kRevDistributedDepth = 54448;
inline constexpr uint64_t kRevInitialQueryStartTime = 54449;
inline constexpr uint64_t kRevBlockInfo = 51903;
inline constexpr uint64_t kRevTotalRowsInProgress = 51554;

enum ClientPacket : uint64_t {
  kClientHello = 0,
  kClientQuery = 1,
  kClientData = 2,
  kClientCancel = 3,
  kClientPing = 4,
};

enum ServerPacket : uint64_t {
  kServerHello = 0,
  kServerData = 1,
  kServerException = 2,
  kServerProgress = 3,
  kServerPong = 4,
  kServerEndOfStream = 5,
  kServerProfileInfo = 6,
  kServerTotals = 7,
  kServerExtremes = 8,
  kServerTablesStatus = 9,
  kServerLog = 10,
  kServerTableColumns = 11,
  kServerPartUUIDs = 12,
  kServerReadTaskRequest = 13,
  kServerProfileEvents = 14,
};

// Query stage and kind, interface and compression as the client sends them.
inline constexpr uint64_t kStageComplete = 2;
inline constexpr uint8_t kQueryKindInitial = 1;
inline constexpr uint8_t kInterfaceTCP = 1;
inline constexpr uint64_t kCompressionOff = 0;

// LowCardinality column: the key-serialisation version in the column
// prefix, and the flags word in front of every dictionary-encoded block:
// key width in the low byte, then the bits below.
inline constexpr uint64_t kLowCardinalityKeysVersion = 1;
inline constexpr uint64_t kLowCardinalityNeedGlobalDictionary = 1u << 8;
inline constexpr uint64_t kLowCardinalityHasAdditionalKeys = 1u << 9;
inline constexpr uint64_t kLowCardinalityNeedUpdateDictionary = 1u << 10;

// Sanity bounds on lengths a peer announces.
inline constexpr uint64_t kMaxStringBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxColumns = 1u << 16;
inline constexpr uint64_t kMaxBlockRows = uint64_t{1} << 28;

}  // namespace orvel::platform::clickhouse::protocol
