#pragma once
// The event log's names and wire forms on NATS JetStream: the stream and its
// subjects, the codec marker, the per-message time to live, the snapshot
// bucket, and the JetStream API requests that the transport sends itself
// because the client lacks their fields (stream metadata, the time-to-live
// permission) or their calls (a message by subject, a filtered purge).
// Pure functions over texts; nats_transport.cc does the talking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/result.h"
#include "base/time.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"

namespace orvel::eventlog {

inline constexpr std::string_view kNATSStream = "ORVEL_EVENTS";
// Readers also take messages on the bare subject; writers publish on the
// prefix plus the payload's type name: orvel.events.check_executed.
inline constexpr std::string_view kNATSBareSubject = "orvel.events";
inline constexpr std::string_view kNATSSubjectPrefix = "orvel.events.";
inline constexpr std::string_view kNATSTypedSubjects = "orvel.events.>";
// The stream metadata key that names the codec of the stored bodies.
inline constexpr std::string_view kNATSCodecKey = "orvel_codec";
// Servers without stream metadata keep the codec in the stream description
// as the word "orvel_codec=json" instead.
inline constexpr std::string_view kNATSCodecMarker = "orvel_codec=";
inline constexpr std::string_view kNATSSnapshotBucket = "orvel-snapshots";
inline constexpr std::string_view kNATSSnapshotKey = "engine";
// The id by which the server stores a message once within its duplicate
// window.
inline constexpr std::string_view kNATSMsgIDHeader = "Nats-Msg-Id";
// The per-message time to live, as Go duration text in whole seconds.
inline constexpr std::string_view kNATSTTLHeader = "Nats-TTL";

inline constexpr std::string_view kNATSStreamInfoAPI = "$JS.API.STREAM.INFO.ORVEL_EVENTS";
inline constexpr std::string_view kNATSStreamCreateAPI = "$JS.API.STREAM.CREATE.ORVEL_EVENTS";
inline constexpr std::string_view kNATSStreamUpdateAPI = "$JS.API.STREAM.UPDATE.ORVEL_EVENTS";
inline constexpr std::string_view kNATSMsgGetAPI = "$JS.API.STREAM.MSG.GET.ORVEL_EVENTS";
inline constexpr std::string_view kNATSPurgeAPI = "$JS.API.STREAM.PURGE.ORVEL_EVENTS";

// What the server keeps of the stream settings. Older servers accept the
// fields of newer ones and silently drop them.
struct NATSFeatures {
  bool metadata = false;     // stream metadata: 2.10 and later
  bool message_ttl = false;  // per-message time to live: 2.11 and later

  friend bool operator==(const NATSFeatures&, const NATSFeatures&) = default;
};

// "orvel.events." + type_name.
std::string NATSSubjectFor(std::string_view type_name);
// The type name in a subject under "orvel.events."; nullopt for the bare
// subject (and any other), whose messages are filtered by their payload.
std::optional<std::string_view> NATSTypeOfSubject(std::string_view subject);

// The headers a message of payload carries: the payload kind's retention,
// when above zero and the server has per-message time to live, rounded up
// to whole seconds (at least one, the server's smallest) as "Nats-TTL";
// otherwise none.
std::vector<std::pair<std::string, std::string>> NATSHeadersFor(const Payload& payload,
                                                                const Retention& retention,
                                                                NATSFeatures features);

// The body of the stream create request: the name, both subjects, limits
// retention and file storage; with metadata {"orvel_codec": codec_name}
// (and the time-to-live permission when the server has it), else the
// description "orvel_codec=<codec_name>"; "num_replicas" when replicas is
// above 0.
std::string NATSStreamCreateRequest(std::string_view codec_name, NATSFeatures features,
                                    int replicas = 0);

// The body of the stream update request made from the stream's current
// configuration (the "config" object of its info, every member kept as
// the server wrote it): the subjects replaced by both of ours, and with
// per-message time to live "allow_msg_ttl" set, and "num_replicas" set to
// replicas when that is above 0. Fails on malformed config.
base::Result<std::string> NATSStreamUpdateRequest(std::string_view config, NATSFeatures features,
                                                  int replicas = 0);

// What the transport reads of a stream info (or create or update) answer.
struct NATSStreamInfo {
  std::string config;  // the "config" object as the server wrote it
  std::vector<std::string> subjects;
  // The codec marker: the metadata key, else the word in the description
  // (a stream from before the server knew metadata); empty when neither.
  std::string codec;
  bool allow_msg_ttl = false;
  // "num_replicas" of the config; the server writes 1 for one.
  int64_t replicas = 1;
  // The answer names the JetStream cluster the stream is in; a server
  // alone names none.
  bool clustered = false;
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;

  bool HasTypedSubjects() const;
};

// An answer that is a JetStream API error fails with
//   nats: stream not found (jetstream error 10059)
// (the server's description and code, with a nats::ClientError payload);
// for a missing stream that is nats::kErrStreamNotFound itself. Malformed
// answers fail with "nats: api response: <cause>".
base::Result<NATSStreamInfo> ParseNATSStreamInfo(std::string_view response);

// {"seq":seq,"next_by_subj":subject}: the first message on subject at or
// after seq.
std::string NATSMsgGetRequest(uint64_t seq, std::string_view subject);
struct NATSStoredMsg {
  uint64_t seq = 0;
  base::Time time;  // when the server stored it
};
// nullopt when the server found no such message.
base::Result<std::optional<NATSStoredMsg>> ParseNATSMsgGet(std::string_view response);

// {"filter":subject,"seq":keep_from}: removes the messages on subject (a
// wildcard allowed) whose sequence number is below keep_from; without "seq"
// for a keep_from of 0, every message on it.
std::string NATSPurgeRequest(std::string_view subject, uint64_t keep_from);
// The number of messages the purge removed.
base::Result<uint64_t> ParseNATSPurge(std::string_view response);

}  // namespace orvel::eventlog
