/*
 * Builds the JSON request bodies and parses the JSON answers of the JetStream API, and maps
 * payloads to subjects and headers, without any network calls. Each parser reads the whole answer
 * first, so malformed or trailing text is reported ahead of an error object from the server, and
 * that ahead of a member that should be there but is absent. A parsed stream info keeps the
 * server's config text unchanged, and the update request is made by rewriting that text member by
 * member, so settings unknown to this code survive.
 */
#include "eventlog/nats_format.h"

#include <algorithm>
#include <cctype>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/nats/error.h"

namespace orvel::eventlog {
namespace {

// JetStream's codes for the answers the transport tells apart.
constexpr int64_t kStreamNotFoundCode = 10059;
// Compared with err_code, not with code: a missing stream and a missing message can both come with
// a code of 404.
constexpr int64_t kNoMessageFoundCode = 10037;

// The "error" object of an answer. A member the server leaves out keeps its zero or empty default,
// which ErrorOf allows for.
struct APIError {
  int64_t code = 0;
  int64_t err_code = 0;
  std::string description;
};

// Marks a failure to understand the answer, as opposed to ErrorOf, which passes on a failure that
// the server reported.
base::Error ResponseError(const base::Error& cause) {
  return base::Wrap(cause, "nats: api response");
}

// A missing stream becomes the shared error value, so callers can test for it with base::Is; the
// server's description is not used then. Any other error is worded from the description, or from
// the code when that is empty: code 500 without a description gives "status 500". The text must be
// built before detail is moved into the payload.
base::Error ErrorOf(const APIError& e) {
  if (e.err_code == kStreamNotFoundCode) return nats::kErrStreamNotFound;
  std::string detail = e.description.empty() ? absl::StrCat("status ", e.code) : e.description;
  std::string text = absl::StrFormat("nats: %s (jetstream error %d)", detail, e.err_code);
  return base::WithPayload(std::move(text),
                           nats::ClientError{0, static_cast<int>(e.err_code), std::move(detail)});
}

// Sets out only once the whole object has been read, so a set value means the server answered with
// an error. The callers decide by that and not by the codes, so an error object without members
// counts too.
base::Status ReadAPIError(base::JSONReader& r, std::optional<APIError>& out) {
  static const base::JSONMembers kMembers(base::JSONNames::kExact,
                                          {"code", "err_code", "description"});
  // The lambda's number is the position of the name in kMembers, here and in the other readers, so
  // the names and the case labels must change together.
  APIError e;
  ORVEL_RETURN_IF_ERROR(r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return r.Read(e.code);
      case 1:
        return r.Read(e.err_code);
      default:
        return r.Read(e.description);
    }
  }));
  out = std::move(e);
  return base::OkStatus();
}

void WriteSubjects(base::JSONWriter& w) {
  w.Key("subjects").BeginArray().String(kNATSBareSubject).String(kNATSTypedSubjects).EndArray();
}

// The value of the word "orvel_codec=..." in a description, or nullopt.
std::optional<std::string> CodecInDescription(std::string_view description) {
  // Each search resumes one character after the last hit, so a marker inside a longer word does
  // not hide a proper one later in the text.
  for (size_t at = description.find(kNATSCodecMarker); at != std::string_view::npos;
       at = description.find(kNATSCodecMarker, at + 1)) {
    // The marker must start a word: in "xorvel_codec=json" it is found at 1 after an "x" and
    // passed over.
    if (at > 0 && !std::isspace(static_cast<unsigned char>(description[at - 1]))) continue;
    std::string_view rest = description.substr(at + kNATSCodecMarker.size());
    size_t end = 0;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    // The value runs to the next white space or the end. A marker with nothing behind it gives an
    // empty string, not nullopt.
    return std::string(rest.substr(0, end));
  }
  return std::nullopt;
}

// Fills info from the config text. That text is a view into info.config when ReadStreamInfo calls,
// so nothing here may assign to info.config while the reader is in use.
base::Status ReadConfig(std::string_view config, NATSStreamInfo& info) {
  static const base::JSONMembers kMembers(
      base::JSONNames::kExact,
      {"subjects", "description", "metadata", "allow_msg_ttl", "num_replicas"});
  base::JSONReader r(config);
  std::string description;
  // Held apart from the description until the object is read, because the two members can come in
  // either order and the metadata has to win.
  std::optional<std::string> in_metadata;
  ORVEL_RETURN_IF_ERROR(r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0: {
        // Starting from empty makes a repeated member replace the earlier list, and lets null
        // stand for no subjects.
        info.subjects.clear();
        if (r.Null()) return base::OkStatus();
        ORVEL_RETURN_IF_ERROR(r.BeginArray());
        for (;;) {
          ORVEL_ASSIGN_OR_RETURN(bool more, r.NextElement());
          if (!more) return base::OkStatus();
          ORVEL_ASSIGN_OR_RETURN(std::string_view s, r.String());
          info.subjects.emplace_back(s);
        }
      }
      case 1:
        return r.Read(description);
      case 2: {
        if (r.Null()) return base::OkStatus();
        ORVEL_RETURN_IF_ERROR(r.BeginObject());
        for (;;) {
          ORVEL_ASSIGN_OR_RETURN(bool more, r.NextMember());
          if (!more) return base::OkStatus();
          if (r.member() != kNATSCodecKey) {
            // Other metadata keys belong to the server or to other users; their values are stepped
            // over whatever their type.
            ORVEL_RETURN_IF_ERROR(r.Skip());
            continue;
          }
          ORVEL_ASSIGN_OR_RETURN(std::string_view codec, r.String());
          in_metadata = std::string(codec);
        }
      }
      case 3:
        return r.Read(info.allow_msg_ttl);
      default:
        return r.Read(info.replicas);
    }
  }));
  // A count of 0 or below is read as one replica, so callers never see less than 1.
  if (info.replicas < 1) info.replicas = 1;
  // The metadata value is taken whenever the key is there, even if it is empty; only without the
  // key does the description count.
  if (in_metadata) {
    info.codec = std::move(*in_metadata);
  } else if (std::optional<std::string> in_description = CodecInDescription(description)) {
    info.codec = std::move(*in_description);
  }
  return base::OkStatus();
}

// Reads the outer answer and then, unless the server reported an error, the config inside it. A
// missing config is not an error here: info.config stays empty and ParseNATSStreamInfo reports it.
base::Status ReadStreamInfo(std::string_view response, NATSStreamInfo& info,
                            std::optional<APIError>& api_error) {
  static const base::JSONMembers kMembers(base::JSONNames::kExact,
                                          {"error", "config", "state", "cluster"});
  static const base::JSONMembers kState(base::JSONNames::kExact, {"first_seq", "last_seq"});
  static const base::JSONMembers kCluster(base::JSONNames::kExact, {"name"});
  base::JSONReader r(response);
  ORVEL_RETURN_IF_ERROR(r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return ReadAPIError(r, api_error);
      case 1: {
        // Only the raw text is taken at this point. It is copied into info because the update
        // request needs it later, and it is parsed after the loop.
        ORVEL_ASSIGN_OR_RETURN(std::string_view raw, r.Raw());
        info.config.assign(raw);
        return base::OkStatus();
      }
      case 2:
        return r.ReadObject(kState, [&](int s) -> base::Status {
          return r.Read(s == 0 ? info.first_seq : info.last_seq);
        });
      default:
        return r.ReadObject(kCluster, [&](int) -> base::Status {
          std::string name;
          ORVEL_RETURN_IF_ERROR(r.Read(name));
          // An empty name counts as no cluster, the same as an answer without the "cluster"
          // object.
          info.clustered = !name.empty();
          return base::OkStatus();
        });
    }
  }));
  // Text after the closing brace makes the answer malformed, as in {"config":{}} {}.
  ORVEL_RETURN_IF_ERROR(r.End());
  if (api_error || info.config.empty()) return base::OkStatus();
  return ReadConfig(info.config, info);
}

}  // namespace

std::string NATSSubjectFor(std::string_view type_name) {
  return absl::StrCat(base::ToAbsl(kNATSSubjectPrefix), base::ToAbsl(type_name));
}

// The prefix ends in a dot, so neither "orvel.events" nor "orvel.eventsx" matches. The rest is
// returned whole, dots included: "orvel.events.a.b" gives "a.b". The result is a view into subject
// and is valid only as long as that text.
std::optional<std::string_view> NATSTypeOfSubject(std::string_view subject) {
  if (!subject.starts_with(kNATSSubjectPrefix)) return std::nullopt;
  return subject.substr(kNATSSubjectPrefix.size());
}

std::vector<std::pair<std::string, std::string>> NATSHeadersFor(const Payload& payload,
                                                                const Retention& retention,
                                                                NATSFeatures features) {
  if (!features.message_ttl) return {};
  const absl::Duration ttl = retention.ForPayload(payload);
  // Zero or a negative retention means the message is kept without a time limit, so it must not
  // reach the rounding below, which would turn it into one second.
  if (ttl <= absl::ZeroDuration()) return {};
  // The server counts a message's time to live in whole seconds and
  // refuses less than one.
  const absl::Duration seconds = std::max(absl::Ceil(ttl, absl::Seconds(1)), absl::Seconds(1));
  return {{std::string(kNATSTTLHeader), base::FormatDuration(seconds)}};
}

std::string NATSStreamCreateRequest(std::string_view codec_name, NATSFeatures features,
                                    int replicas) {
  std::string out;
  base::JSONWriter w(out);
  w.BeginObject().Key("name").String(kNATSStream);
  WriteSubjects(w);
  w.Key("retention").String("limits").Key("storage").String("file");
  if (replicas > 0) w.Key("num_replicas").Int(replicas);
  // The codec is written in exactly one place. The time-to-live permission is looked at only
  // inside this branch, so message_ttl without metadata has no effect on the request.
  if (features.metadata) {
    if (features.message_ttl) w.Key("allow_msg_ttl").Bool(true);
    w.Key("metadata").BeginObject().Key(kNATSCodecKey).String(codec_name).EndObject();
  } else {
    w.Key("description")
        .String(absl::StrCat(base::ToAbsl(kNATSCodecMarker), base::ToAbsl(codec_name)));
  }
  w.EndObject();
  return out;
}

// Copies config member by member in its own order and swaps values on the way. The three flags
// record which of the replaced members were met; those not met are appended at the end, so each
// setting is present either way. The codec marker is copied like any other member, never added or
// moved.
base::Result<std::string> NATSStreamUpdateRequest(std::string_view config, NATSFeatures features,
                                                  int replicas) {
  std::string out;
  base::JSONWriter w(out);
  base::JSONReader r(config);
  ORVEL_RETURN_IF_ERROR(r.BeginObject());
  w.BeginObject();
  bool subjects = false;
  bool ttl = false;
  bool replicas_set = false;
  for (;;) {
    ORVEL_ASSIGN_OR_RETURN(bool more, r.NextMember());
    if (!more) break;
    // A copy, because the name is still needed after the reader has gone on to the value.
    const std::string name(r.member());
    if (name == "subjects") {
      ORVEL_RETURN_IF_ERROR(r.Skip());
      WriteSubjects(w);
      subjects = true;
    } else if (name == "allow_msg_ttl" && features.message_ttl) {
      ORVEL_RETURN_IF_ERROR(r.Skip());
      w.Key(name).Bool(true);
      ttl = true;
    } else if (name == "num_replicas" && replicas > 0) {
      ORVEL_RETURN_IF_ERROR(r.Skip());
      w.Key(name).Int(replicas);
      replicas_set = true;
    } else {
      // Also taken by "allow_msg_ttl" and "num_replicas" when the caller asks for no change to
      // them, so the server's present values stay.
      ORVEL_ASSIGN_OR_RETURN(std::string_view raw, r.Raw());
      w.Key(name).Raw(raw);
    }
  }
  ORVEL_RETURN_IF_ERROR(r.End());
  if (!subjects) WriteSubjects(w);
  if (features.message_ttl && !ttl) w.Key("allow_msg_ttl").Bool(true);
  if (replicas > 0 && !replicas_set) w.Key("num_replicas").Int(replicas);
  w.EndObject();
  // The writer calls return no status of their own, so a failure while writing shows up only here.
  ORVEL_RETURN_IF_ERROR(w.status());
  return out;
}

// Looks for the wildcard subject by exact text; a stream that lists single typed subjects instead
// does not count.
bool NATSStreamInfo::HasTypedSubjects() const {
  for (const std::string& s : subjects) {
    if (s == kNATSTypedSubjects) return true;
  }
  return false;
}

// The order of checks matters: an error answer has no config, so testing for the config first
// would hide the server's own message.
base::Result<NATSStreamInfo> ParseNATSStreamInfo(std::string_view response) {
  NATSStreamInfo info;
  std::optional<APIError> api_error;
  if (base::Status st = ReadStreamInfo(response, info, api_error); !st.ok()) {
    return ResponseError(st.error());
  }
  if (api_error) return ErrorOf(*api_error);
  if (info.config.empty()) return ResponseError(base::Error("stream info without config"));
  return info;
}

std::string NATSMsgGetRequest(uint64_t seq, std::string_view subject) {
  std::string out;
  base::JSONWriter w(out);
  w.BeginObject().Key("seq").Uint(seq).Key("next_by_subj").String(subject).EndObject();
  return out;
}

// Has three outcomes: a message, an empty optional when the server says there is none, and an
// error. Only the "no message found" code becomes the empty optional; a missing stream stays an
// error.
base::Result<std::optional<NATSStoredMsg>> ParseNATSMsgGet(std::string_view response) {
  static const base::JSONMembers kMembers(base::JSONNames::kExact, {"error", "message"});
  static const base::JSONMembers kMessage(base::JSONNames::kExact, {"seq", "time"});
  base::JSONReader r(response);
  std::optional<APIError> api_error;
  NATSStoredMsg msg;
  bool found = false;
  base::Status st = r.ReadObject(kMembers, [&](int m) -> base::Status {
    if (m == 0) return ReadAPIError(r, api_error);
    // Set apart from the values, since a sequence number of 0 could not tell an absent message
    // from one without "seq".
    found = true;
    return r.ReadObject(kMessage, [&](int f) -> base::Status {
      return f == 0 ? r.Read(msg.seq) : r.Read(msg.time);
    });
  });
  if (st.ok()) st = r.End();
  if (!st.ok()) return ResponseError(st.error());
  if (api_error) {
    if (api_error->err_code == kNoMessageFoundCode) return std::optional<NATSStoredMsg>();
    return ErrorOf(*api_error);
  }
  if (!found) return ResponseError(base::Error("message get without message"));
  return std::optional<NATSStoredMsg>(msg);
}

std::string NATSPurgeRequest(std::string_view subject, uint64_t keep_from) {
  std::string out;
  base::JSONWriter w(out);
  w.BeginObject().Key("filter").String(subject);
  if (keep_from > 0) w.Key("seq").Uint(keep_from);
  w.EndObject();
  return out;
}

// The answer must say "success": true; a count alone is refused. With success but no "purged" the
// result is 0.
base::Result<uint64_t> ParseNATSPurge(std::string_view response) {
  static const base::JSONMembers kMembers(base::JSONNames::kExact, {"error", "success", "purged"});
  base::JSONReader r(response);
  std::optional<APIError> api_error;
  bool success = false;
  uint64_t purged = 0;
  base::Status st = r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return ReadAPIError(r, api_error);
      case 1:
        return r.Read(success);
      default:
        return r.Read(purged);
    }
  });
  if (st.ok()) st = r.End();
  if (!st.ok()) return ResponseError(st.error());
  if (api_error) return ErrorOf(*api_error);
  if (!success) return ResponseError(base::Error("purge without success"));
  return purged;
}

}  // namespace orvel::eventlog
