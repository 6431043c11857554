/*
 * Turns envelopes into single JSON objects and back. Encoding writes the header members, then
 * visits the payload and lets the matching WriteData overload fill the "data" object. Decoding has
 * two stages, because members may arrive in any order: ReadEnvelope collects everything into one
 * flat Wire, then the Build for the kind found picks the members it needs and makes the payload. A
 * change to a kind therefore touches both directions, and its member names must agree between
 * WriteData, the name lists and the enums that number them.
 */
#include "eventlog/json_codec.h"

#include <array>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/json.h"
#include "base/strings.h"

namespace orvel::eventlog {
namespace {

using base::JSONReader;
using base::JSONWriter;

// The one name NewCodec accepts, and what Name() reports.
constexpr std::string_view kCodecName = "json";

// The index of the kind named name in Payload, or -1.
int KindIndex(std::string_view name) {
  // The result doubles as the variant index with which DecodeEnvelope picks a builder, so
  // kTypeNames has to follow the order of Payload's alternatives. Names must match exactly; a
  // different case gives -1.
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i].size() == name.size() && kTypeNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// The error wraps kErrUnknownEnum, so callers can still test for it, while its text adds the
// field, for example "object toggle", and the quoted word that was refused.
base::Error UnknownEnum(std::string_view what, std::string_view text) {
  return base::Error::Wrapping(
      absl::StrFormat("%s: %s %s", state::kErrUnknownEnum.Text(), what, base::Quote(text)),
      {state::kErrUnknownEnum});
}

// --- encoding ---

// Each kind's "data" members. Text conversions that can fail run first, in
// the order that decides which failure is reported.

base::Status WriteData(JSONWriter& w, const CheckExecuted& p) {
  ORVEL_ASSIGN_OR_RETURN(std::string_view status, state::MarshalText(p.result.status));
  std::string_view origin;
  // The active origin is left out of the record, and Build takes a missing one as active, so both
  // directions share the default.
  if (p.origin != Origin::kActive) {
    ORVEL_ASSIGN_OR_RETURN(origin, MarshalText(p.origin));
  }
  w.Key("status").String(status);
  w.Key("output").String(p.result.output);
  w.Key("perfdata").String(p.result.perfdata);
  // Whole nanoseconds: 1.5 ms is written as 1500000. Any smaller fraction is dropped, and a
  // duration beyond the int64 range is written as the nearest int64 limit.
  w.Key("latency_ns").Int(absl::ToInt64Nanoseconds(p.result.latency));
  if (!origin.empty()) w.Key("origin").String(origin);
  return base::OkStatus();
}

// Takes both names already converted, so it has no failure to report halfway through the object.
// The caller writes the key first; this supplies only its value.
void WriteState(JSONWriter& w, const state::State& s, std::string_view status,
                std::string_view type) {
  w.BeginObject();
  w.Key("status").String(status);
  w.Key("type").String(type);
  w.Key("attempt").Int(s.attempt);
  w.Key("last_change").Instant(s.last_change);
  w.Key("flap_value").Double(s.flap_value);
  w.Key("flapping").Bool(s.flapping);
  w.EndObject();
}

base::Status WriteData(JSONWriter& w, const StateChanged& p) {
  // All four names are converted before the first key is written. With a bad from.type and a bad
  // to.status, the error returned is the one for from.type.
  ORVEL_ASSIGN_OR_RETURN(std::string_view from_status, state::MarshalText(p.from.status));
  ORVEL_ASSIGN_OR_RETURN(std::string_view from_type, state::MarshalText(p.from.type));
  ORVEL_ASSIGN_OR_RETURN(std::string_view to_status, state::MarshalText(p.to.status));
  ORVEL_ASSIGN_OR_RETURN(std::string_view to_type, state::MarshalText(p.to.type));
  w.Key("from");
  WriteState(w, p.from, from_status, from_type);
  w.Key("to");
  WriteState(w, p.to, to_status, to_type);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const ReachabilityChanged& p) {
  w.Key("reachable").Bool(p.reachable);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const HandlerExecuted& p) {
  // The status is converted ahead of the trigger although it is written after it. Build parses
  // them in the same order, so both directions report a bad status first.
  ORVEL_ASSIGN_OR_RETURN(std::string_view status, state::MarshalText(p.result.status));
  ORVEL_ASSIGN_OR_RETURN(std::string_view trigger, state::MarshalText(p.trigger));
  w.Key("handler").String(p.handler);
  w.Key("trigger").String(trigger);
  w.Key("status").String(status);
  w.Key("output").String(p.result.output);
  w.Key("perfdata").String(p.result.perfdata);
  w.Key("latency_ns").Int(absl::ToInt64Nanoseconds(p.result.latency));
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const NotificationRequested& p) {
  ORVEL_ASSIGN_OR_RETURN(std::string_view kind, state::MarshalText(p.kind));
  ORVEL_ASSIGN_OR_RETURN(std::string_view status, state::MarshalText(p.status));
  w.Key("notification_id").String(p.notification_id);
  w.Key("kind").String(kind);
  w.Key("level").Int(p.level);
  w.Key("contacts");
  // No list and an empty list are different values: the first is written as null, the second as
  // []. ReadContacts keeps them apart, so a round trip does not turn one into the other.
  if (p.contacts.has_value()) {
    w.BeginArray();
    for (const std::string& c : *p.contacts) w.String(c);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("status").String(status);
  w.Key("output").String(p.output);
  w.Key("perfdata").String(p.perfdata);
  w.Key("problem_since").Instant(p.problem_since);
  w.Key("author").String(p.author);
  w.Key("comment").String(p.comment);
  // Only when known, so that records without it read and write the same.
  if (p.number != 0) w.Key("number").Int(p.number);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const NotificationSent& p) {
  w.Key("notification_id").String(p.notification_id);
  w.Key("contact").String(p.contact);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const NotificationFailed& p) {
  w.Key("notification_id").String(p.notification_id);
  w.Key("contact").String(p.contact);
  w.Key("attempt").Int(p.attempt);
  // The failure text is "err" here but "error" in ConfigReloadRejected. Both names are part of the
  // record format, and Wire has a separate field for each.
  w.Key("err").String(p.err);
  w.Key("terminal").Bool(p.terminal);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const AcknowledgementSet& p) {
  w.Key("author").String(p.author);
  w.Key("comment").String(p.comment);
  w.Key("sticky").Bool(p.sticky);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const AcknowledgementCleared& p) {
  w.Key("author").String(p.author);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const CommentAdded& p) {
  w.Key("comment_id").String(p.comment_id);
  w.Key("author").String(p.author);
  w.Key("text").String(p.text);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const CommentDeleted& p) {
  w.Key("comment_id").String(p.comment_id);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const DowntimeScheduled& p) {
  w.Key("downtime_id").String(p.downtime_id);
  w.Key("author").String(p.author);
  w.Key("comment").String(p.comment);
  w.Key("start").Instant(p.start);
  w.Key("end").Instant(p.end);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const FlexibleDowntimeScheduled& p) {
  w.Key("downtime_id").String(p.downtime_id);
  w.Key("author").String(p.author);
  w.Key("comment").String(p.comment);
  w.Key("start").Instant(p.start);
  w.Key("end").Instant(p.end);
  // A duration of two hours is written as 7200000000000; Build reverses this with
  // absl::Nanoseconds.
  w.Key("duration_ns").Int(absl::ToInt64Nanoseconds(p.duration));
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const TriggeredDowntimeScheduled& p) {
  w.Key("downtime_id").String(p.downtime_id);
  w.Key("by").String(p.by);
  w.Key("author").String(p.author);
  w.Key("comment").String(p.comment);
  w.Key("start").Instant(p.start);
  w.Key("end").Instant(p.end);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const DowntimeStarted& p) {
  w.Key("downtime_id").String(p.downtime_id);
  // The time of the start is not a data member: Build passes the header's occurred_at along with
  // until.
  w.Key("until").Instant(p.until);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const DowntimeCancelled& p) {
  w.Key("downtime_id").String(p.downtime_id);
  w.Key("author").String(p.author);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const ObjectNotificationsSet& p) {
  w.Key("enabled").Bool(p.enabled);
  w.Key("author").String(p.author);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const ObjectToggleSet& p) {
  // state::String returns the word directly, with no failure to pass on as MarshalText has.
  // Unknown words are refused on the decoding side, through UnknownEnum.
  w.Key("toggle").String(state::String(p.toggle));
  w.Key("enabled").Bool(p.enabled);
  w.Key("author").String(p.author);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const ProgramNotificationsSet& p) {
  w.Key("enabled").Bool(p.enabled);
  w.Key("author").String(p.author);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const ProgramToggleSet& p) {
  w.Key("toggle").String(state::String(p.toggle));
  w.Key("enabled").Bool(p.enabled);
  w.Key("author").String(p.author);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const ContactNotificationsSet& p) {
  w.Key("contact").String(p.contact);
  // Build reads this back by comparing with the literals "host" and "service", so state::String
  // has to keep returning exactly those words for the two kinds.
  w.Key("kind").String(state::String(p.kind));
  w.Key("enabled").Bool(p.enabled);
  w.Key("author").String(p.author);
  return base::OkStatus();
}

// Nothing to add: the record still gets an empty data object, and Build needs only the header's id
// and time.
base::Status WriteData(JSONWriter&, const ObjectRetired&) { return base::OkStatus(); }

base::Status WriteData(JSONWriter& w, const ConfigReloaded& p) {
  w.Key("added").Int(p.added);
  w.Key("removed").Int(p.removed);
  w.Key("changed").Int(p.changed);
  w.Key("unchanged").Int(p.unchanged);
  w.Key("generation").String(p.generation);
  return base::OkStatus();
}

base::Status WriteData(JSONWriter& w, const ConfigReloadRejected& p) {
  w.Key("error").String(p.err);
  return base::OkStatus();
}

base::Result<std::string> EncodeEnvelope(const Envelope& env) {
  // A default-made envelope has no payload and so no type name to write; it is refused before any
  // output is produced.
  if (env.payload == nullptr) {
    return base::Error::Wrapping(kErrUnknownPayload.Text() + ": <nil>", {kErrUnknownPayload});
  }
  const Payload& p = *env.payload;
  std::string out;
  // A starting capacity, not a limit; longer records make the string grow.
  out.reserve(320);
  JSONWriter w(out);
  w.BeginObject();
  // The envelope's own version is written, not kEnvelopeVersion, so a record read as version 1 is
  // encoded as version 1 again.
  w.Key("v").Int(env.version);
  w.Key("type").String(TypeOf(p));
  w.Key("seq").Uint(env.seq);
  // A zero epoch and an empty writer are left out. Wire starts with the same values, so an
  // envelope with the zero stamp comes back equal.
  if (env.epoch != 0) w.Key("epoch").Uint(env.epoch);
  if (!env.writer.empty()) w.Key("writer").String(env.writer);
  // Envelope has no fields for the id and the time. Both are derived from the payload here, and on
  // decoding they are handed to the Build that makes the payload.
  w.Key("object_id").String(ObjectID(p).String());
  w.Key("occurred_at").Instant(OccurredAt(p));
  w.Key("data").BeginObject();
  // Overload resolution picks the WriteData for the alternative held, so each kind in Payload
  // needs one. If it fails, the half-written text is discarded with out.
  base::Status st = std::visit([&w](const auto& kind) { return WriteData(w, kind); }, p);
  if (!st.ok()) return st.error();
  w.EndObject();
  w.EndObject();
  // The writer calls above are chained without checks, so a failure in any of them surfaces only
  // here. Without this test, incomplete text could be returned as a record.
  if (!w.status().ok()) return base::Wrap(w.status().error(), "eventlog: json encode envelope");
  return out;
}

// --- decoding ---

// A string member as read: a view of the input when the text needed no
// unescaping, else a copy of its own (the reader's views of unescaped text
// last only until its next string).
class Text {
 public:
  // Keeps s as a view when it lies wholly inside input, and copies it otherwise. In an input of
  // 100 bytes, a view of bytes 10 to 14 is kept, while text unescaped into the reader's own buffer
  // lies outside and must be copied before the next string replaces it.
  void Set(std::string_view s, std::string_view input) {
    // std::less orders pointers into different buffers consistently, which the built-in comparison
    // does not promise.
    const std::less<const char*> before;
    if (!before(s.data(), input.data()) &&
        !before(input.data() + input.size(), s.data() + s.size())) {
      view_ = s;
    } else {
      owned_.assign(s);
      // From here on view_ points into owned_, and a short string may keep its characters inside
      // the object itself. A Text must therefore not be copied or moved once set, which is why
      // Wire is passed by reference throughout.
      view_ = owned_;
    }
  }
  std::string_view view() const { return view_; }
  bool empty() const { return view_.empty(); }
  // Hands the text over as a string, moving it when view_ refers to owned_. The pointers are
  // compared because a later Set may have pointed view_ into the input while owned_ still holds an
  // older text. Call it once per record: after the move, view_ no longer stands for the text.
  std::string Take() {
    if (!owned_.empty() && view_.data() == owned_.data()) return std::move(owned_);
    return std::string(view_);
  }

 private:
  std::string_view view_;
  std::string owned_;
};

// A state as read, with its words still unparsed; BuildState turns them into enums once the whole
// record has been read.
struct WireState {
  Text status;
  Text type;
  int attempt = 0;
  base::Time last_change;
  double flap_value = 0;
  bool flapping = false;
};

// Every header and data member of every kind, read before the type is known.
struct Wire {
  int64_t version = 0;
  uint64_t seq = 0;
  uint64_t epoch = 0;
  int kind = -1;  // index into Payload; -1 for a missing or unknown type
  Text type;      // the text of an unknown type
  Text writer;
  Text object_id;
  base::Time occurred_at;

  // Kinds share a field where their member names agree: status serves checks, handlers and
  // notification requests, and kind_word holds the "kind" of both notification requests and
  // contact switches. Presence is not recorded, so a missing member and one with the default value
  // look alike to Build.
  Text status, output, perfdata, origin, handler, trigger, notification_id, kind_word,
      problem_since, author, comment, contact, err, comment_id, text, downtime_id, by, toggle,
      generation, error;
  int64_t latency_ns = 0, level = 0, attempt = 0, duration_ns = 0, number = 0;
  int64_t added = 0, removed = 0, changed = 0, unchanged = 0;
  bool reachable = false, terminal = false, sticky = false, enabled = false;
  base::Time start, end, until;
  std::optional<std::vector<std::string>> contacts;
  WireState from, to;
};

// A null leaves the field untouched, so it counts as a missing member. The input passed in must be
// the whole buffer the reader was made for, since Text::Set tests the string's position against
// it.
base::Status ReadText(JSONReader& r, Text& out, std::string_view input) {
  if (r.Null()) return base::OkStatus();
  base::Result<std::string_view> s = r.String();
  if (!s.ok()) return s.error();
  out.Set(*s, input);
  return base::OkStatus();
}

// For members that are int in memory. With a 32-bit int, 3000000000 is a valid int64 but above
// INT_MAX, so it is refused instead of being cut to a different number.
base::Status ReadInt(JSONReader& r, int& out) {
  if (r.Null()) return base::OkStatus();
  base::Result<int64_t> v = r.Int64();
  if (!v.ok()) return v.error();
  if (*v < INT_MIN || *v > INT_MAX) {
    return base::Error(absl::StrFormat("number %d out of range of int", *v));
  }
  out = static_cast<int>(*v);
  return base::OkStatus();
}

// A null leaves the optional unset, while [] sets it to an empty list. Items gather in a local
// vector, so a failure in the middle of the array does not leave a partial list behind.
base::Status ReadContacts(JSONReader& r, std::optional<std::vector<std::string>>& out) {
  if (r.Null()) return base::OkStatus();
  if (base::Status st = r.BeginArray(); !st.ok()) return st;
  std::vector<std::string> list;
  for (;;) {
    base::Result<bool> more = r.NextElement();
    if (!more.ok()) return more.error();
    if (!*more) break;
    std::string& item = list.emplace_back();
    if (base::Status st = r.Read(item); !st.ok()) return st;
  }
  out = std::move(list);
  return base::OkStatus();
}

// Positions in ReadState's name list. "attempt" is third there, so kSAttempt has to be 2.
enum StateMember { kSStatus, kSType, kSAttempt, kSLastChange, kSFlapValue, kSFlapping };

base::Status ReadState(JSONReader& r, WireState& s, std::string_view input) {
  // Static, so the name table is built once, at the first state read, and then reused.
  static const base::JSONMembers kMembers(
      base::JSONNames::kExact,
      {"status", "type", "attempt", "last_change", "flap_value", "flapping"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case kSStatus:
        return ReadText(r, s.status, input);
      case kSType:
        return ReadText(r, s.type, input);
      case kSAttempt:
        return ReadInt(r, s.attempt);
      case kSLastChange:
        return r.Read(s.last_change);
      case kSFlapValue:
        return r.Read(s.flap_value);
      case kSFlapping:
        return r.Read(s.flapping);
    }
    return base::OkStatus();
  });
}

// The data members in one list; the enum numbers them in its order.
// clang-format off
enum DataMember {
  kStatus, kOutput, kPerfdata, kLatencyNs, kOrigin, kFrom, kTo, kReachable, kHandler, kTrigger,
  kNotificationID, kKind, kLevel, kContacts, kProblemSince, kAuthor, kComment, kContact, kAttempt,
  kErr, kTerminal, kSticky, kCommentID, kText, kDowntimeID, kStart, kEnd, kDurationNs, kBy, kUntil,
  kEnabled, kToggle, kAdded, kRemoved, kChanged, kUnchanged, kGeneration, kError, kNumber,
};

base::Status ReadData(JSONReader& r, Wire& w, std::string_view input) {
  // Only the position links a name to its DataMember: "kind" is at index 11 here, and kKind is 11
  // there. A name inserted in the middle of just one of the two lists would send the members after
  // it to the wrong cases. A new member needs its name, its enumerator and a case below.
  static const base::JSONMembers kMembers(base::JSONNames::kExact, {
      "status", "output", "perfdata", "latency_ns", "origin", "from", "to", "reachable", "handler",
      "trigger", "notification_id", "kind", "level", "contacts", "problem_since", "author",
      "comment", "contact", "attempt", "err", "terminal", "sticky", "comment_id", "text",
      "downtime_id", "start", "end", "duration_ns", "by", "until", "enabled", "toggle", "added",
      "removed", "changed", "unchanged", "generation", "error", "number"});
  // clang-format on
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    // Members are read without looking at the type, which may come later in the record. Build then
    // ignores those its kind does not use.
    switch (m) {
      case kStatus:
        return ReadText(r, w.status, input);
      case kOutput:
        return ReadText(r, w.output, input);
      case kPerfdata:
        return ReadText(r, w.perfdata, input);
      case kLatencyNs:
        return r.Read(w.latency_ns);
      case kOrigin:
        return ReadText(r, w.origin, input);
      case kFrom:
        return ReadState(r, w.from, input);
      case kTo:
        return ReadState(r, w.to, input);
      case kReachable:
        return r.Read(w.reachable);
      case kHandler:
        return ReadText(r, w.handler, input);
      case kTrigger:
        return ReadText(r, w.trigger, input);
      case kNotificationID:
        return ReadText(r, w.notification_id, input);
      case kKind:
        return ReadText(r, w.kind_word, input);
      case kLevel:
        return r.Read(w.level);
      case kContacts:
        return ReadContacts(r, w.contacts);
      case kProblemSince:
        // Kept as text, unlike the other times, because Build accepts an empty string here and
        // leaves the time at its default.
        return ReadText(r, w.problem_since, input);
      case kAuthor:
        return ReadText(r, w.author, input);
      case kComment:
        return ReadText(r, w.comment, input);
      case kContact:
        return ReadText(r, w.contact, input);
      case kAttempt:
        return r.Read(w.attempt);
      case kErr:
        return ReadText(r, w.err, input);
      case kTerminal:
        return r.Read(w.terminal);
      case kSticky:
        return r.Read(w.sticky);
      case kCommentID:
        return ReadText(r, w.comment_id, input);
      case kText:
        return ReadText(r, w.text, input);
      case kDowntimeID:
        return ReadText(r, w.downtime_id, input);
      case kStart:
        return r.Read(w.start);
      case kEnd:
        return r.Read(w.end);
      case kDurationNs:
        return r.Read(w.duration_ns);
      case kBy:
        return ReadText(r, w.by, input);
      case kUntil:
        return r.Read(w.until);
      case kEnabled:
        return r.Read(w.enabled);
      case kToggle:
        return ReadText(r, w.toggle, input);
      case kAdded:
        return r.Read(w.added);
      case kRemoved:
        return r.Read(w.removed);
      case kChanged:
        return r.Read(w.changed);
      case kUnchanged:
        return r.Read(w.unchanged);
      case kGeneration:
        return ReadText(r, w.generation, input);
      case kError:
        return ReadText(r, w.error, input);
      case kNumber:
        return r.Read(w.number);
    }
    return base::OkStatus();
  });
}

// Paired by position with the name list in ReadEnvelope, as above: "data" comes last there and is
// number 7 here.
enum HeaderMember { kV, kType, kSeq, kEpoch, kWriter, kObjectID, kOccurredAt, kData };

base::Status ReadEnvelope(JSONReader& r, Wire& w, std::string_view input) {
  static const base::JSONMembers kMembers(
      base::JSONNames::kExact,
      {"v", "type", "seq", "epoch", "writer", "object_id", "occurred_at", "data"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case kV:
        return r.Read(w.version);
      // The name is looked up at once, while the reader's view of it still holds, and only an
      // unknown one is stored, for the error message. A null type leaves kind at -1, which
      // DecodeEnvelope reports like an unknown name.
      case kType: {
        if (r.Null()) return base::OkStatus();
        base::Result<std::string_view> name = r.String();
        if (!name.ok()) return name.error();
        w.kind = KindIndex(*name);
        if (w.kind < 0) w.type.Set(*name, input);
        return base::OkStatus();
      }
      case kSeq:
        return r.Read(w.seq);
      case kEpoch:
        return r.Read(w.epoch);
      case kWriter:
        return ReadText(r, w.writer, input);
      case kObjectID:
        return ReadText(r, w.object_id, input);
      case kOccurredAt:
        return r.Read(w.occurred_at);
      case kData:
        return ReadData(r, w, input);
    }
    return base::OkStatus();
  });
}

// --- building the payload from the flat record ---

base::Result<state::State> BuildState(WireState& s) {
  // The status word is parsed before the type word, matching the order in which WriteData converts
  // them.
  ORVEL_ASSIGN_OR_RETURN(state::Status status, state::ParseStatus(s.status.view()));
  ORVEL_ASSIGN_OR_RETURN(state::StateType type, state::ParseStateType(s.type.view()));
  return state::State{status, type, s.attempt, s.last_change, s.flap_value, s.flapping};
}

// Shared by checks and handlers. The id and the time come from the header, not from data. It takes
// output and perfdata out of w, so it can run only once per record; a bad status word returns
// before anything is taken.
base::Result<state::CheckResult> BuildResult(Wire& w, state::ObjectID id) {
  ORVEL_ASSIGN_OR_RETURN(state::Status status, state::ParseStatus(w.status.view()));
  return state::NewCheckResult(std::move(id), status, w.output.Take(), w.perfdata.Take(),
                               w.occurred_at, absl::Nanoseconds(w.latency_ns));
}

// One Build per kind; `id` is the parsed "object_id", ignored by the
// program-level kinds.
template <class K>
base::Result<K> Build(Wire& w, state::ObjectID& id);

template <>
base::Result<CheckExecuted> Build(Wire& w, state::ObjectID& id) {
  ORVEL_ASSIGN_OR_RETURN(state::CheckResult result, BuildResult(w, std::move(id)));
  // The default for records without an origin, which is how active checks are written. An origin
  // that is present and not empty has to parse.
  Origin origin = Origin::kActive;
  if (!w.origin.empty()) {
    ORVEL_ASSIGN_OR_RETURN(origin, ParseOrigin(w.origin.view()));
  }
  return NewCheckExecuted(std::move(result), WithOrigin(origin));
}

template <>
base::Result<StateChanged> Build(Wire& w, state::ObjectID& id) {
  ORVEL_ASSIGN_OR_RETURN(state::State from, BuildState(w.from));
  ORVEL_ASSIGN_OR_RETURN(state::State to, BuildState(w.to));
  return NewStateChanged(std::move(id), from, to, w.occurred_at);
}

template <>
base::Result<ReachabilityChanged> Build(Wire& w, state::ObjectID& id) {
  return NewReachabilityChanged(std::move(id), w.reachable, w.occurred_at);
}

template <>
base::Result<HandlerExecuted> Build(Wire& w, state::ObjectID& id) {
  ORVEL_ASSIGN_OR_RETURN(state::CheckResult result, BuildResult(w, std::move(id)));
  ORVEL_ASSIGN_OR_RETURN(state::HandlerTrigger trigger,
                         state::ParseHandlerTrigger(w.trigger.view()));
  return NewHandlerExecuted(w.handler.Take(), trigger, std::move(result));
}

template <>
base::Result<NotificationRequested> Build(Wire& w, state::ObjectID& id) {
  ORVEL_ASSIGN_OR_RETURN(state::NotifyKind kind, state::ParseNotifyKind(w.kind_word.view()));
  // The kind above must parse, but status and problem_since may be missing or empty: the status is
  // then kPending, and problem_since stays a default Time. Text that is present but malformed
  // still fails the record.
  state::Status status = state::Status::kPending;
  if (!w.status.empty()) {
    ORVEL_ASSIGN_OR_RETURN(status, state::ParseStatus(w.status.view()));
  }
  base::Time problem_since;
  if (!w.problem_since.empty()) {
    base::Result<base::Time> t = base::ParseRFC3339(w.problem_since.view());
    if (!t.ok()) return base::Wrap(t.error(), "eventlog: parse problem_since");
    problem_since = *t;
  }
  NotificationRequested out = NewNotificationRequested(
      std::move(id), w.notification_id.Take(), kind, w.level, std::move(w.contacts), w.occurred_at,
      status, w.output.Take(), w.perfdata.Take(), problem_since, w.author.Take(), w.comment.Take());
  // Set separately because the call above takes no number. A record without one leaves 0 here,
  // which WriteData omits again.
  out.number = w.number;
  return out;
}

template <>
base::Result<NotificationSent> Build(Wire& w, state::ObjectID& id) {
  return NewNotificationSent(std::move(id), w.notification_id.Take(), w.contact.Take(),
                             w.occurred_at);
}

template <>
base::Result<NotificationFailed> Build(Wire& w, state::ObjectID& id) {
  return NewNotificationFailed(std::move(id), w.notification_id.Take(), w.contact.Take(), w.attempt,
                               w.err.Take(), w.occurred_at, w.terminal);
}

template <>
base::Result<AcknowledgementSet> Build(Wire& w, state::ObjectID& id) {
  return NewAcknowledgementSet(std::move(id), w.author.Take(), w.comment.Take(), w.sticky,
                               w.occurred_at);
}

template <>
base::Result<AcknowledgementCleared> Build(Wire& w, state::ObjectID& id) {
  return NewAcknowledgementCleared(std::move(id), w.author.Take(), w.occurred_at);
}

template <>
base::Result<CommentAdded> Build(Wire& w, state::ObjectID& id) {
  return NewCommentAdded(std::move(id), w.comment_id.Take(), w.author.Take(), w.text.Take(),
                         w.occurred_at);
}

template <>
base::Result<CommentDeleted> Build(Wire& w, state::ObjectID& id) {
  return NewCommentDeleted(std::move(id), w.comment_id.Take(), w.occurred_at);
}

template <>
base::Result<DowntimeScheduled> Build(Wire& w, state::ObjectID& id) {
  return NewDowntimeScheduled(std::move(id), w.downtime_id.Take(), w.author.Take(),
                              w.comment.Take(), w.start, w.end, w.occurred_at);
}

template <>
base::Result<FlexibleDowntimeScheduled> Build(Wire& w, state::ObjectID& id) {
  return NewFlexibleDowntimeScheduled(std::move(id), w.downtime_id.Take(), w.author.Take(),
                                      w.comment.Take(), w.start, w.end,
                                      absl::Nanoseconds(w.duration_ns), w.occurred_at);
}

template <>
base::Result<TriggeredDowntimeScheduled> Build(Wire& w, state::ObjectID& id) {
  return NewTriggeredDowntimeScheduled(std::move(id), w.downtime_id.Take(), w.by.Take(),
                                       w.author.Take(), w.comment.Take(), w.start, w.end,
                                       w.occurred_at);
}

template <>
base::Result<DowntimeStarted> Build(Wire& w, state::ObjectID& id) {
  return NewDowntimeStarted(std::move(id), w.downtime_id.Take(), w.occurred_at, w.until);
}

template <>
base::Result<DowntimeCancelled> Build(Wire& w, state::ObjectID& id) {
  return NewDowntimeCancelled(std::move(id), w.downtime_id.Take(), w.author.Take(), w.occurred_at);
}

template <>
base::Result<ObjectNotificationsSet> Build(Wire& w, state::ObjectID& id) {
  return NewObjectNotificationsSet(std::move(id), w.enabled, w.author.Take(), w.occurred_at);
}

template <>
base::Result<ObjectToggleSet> Build(Wire& w, state::ObjectID& id) {
  base::Result<state::ObjectToggle> toggle = state::ParseObjectToggle(w.toggle.view());
  // The parser's own error is replaced, so callers find kErrUnknownEnum here just as they do for a
  // bad program toggle or contact kind.
  if (!toggle.ok()) return UnknownEnum("object toggle", w.toggle.view());
  return NewObjectToggleSet(std::move(id), *toggle, w.enabled, w.author.Take(), w.occurred_at);
}

template <>
base::Result<ProgramNotificationsSet> Build(Wire& w, state::ObjectID&) {
  return NewProgramNotificationsSet(w.enabled, w.author.Take(), w.occurred_at);
}

template <>
base::Result<ProgramToggleSet> Build(Wire& w, state::ObjectID&) {
  base::Result<state::ProgramToggle> toggle = state::ParseProgramToggle(w.toggle.view());
  if (!toggle.ok()) return UnknownEnum("program toggle", w.toggle.view());
  return NewProgramToggleSet(*toggle, w.enabled, w.author.Take(), w.occurred_at);
}

template <>
base::Result<ContactNotificationsSet> Build(Wire& w, state::ObjectID&) {
  // Left unset because each branch below either assigns it or returns. Only the two exact words
  // are accepted; a missing "kind" is an error, with no default.
  state::Kind kind;
  if (w.kind_word.view() == "host") {
    kind = state::Kind::kHost;
  } else if (w.kind_word.view() == "service") {
    kind = state::Kind::kService;
  } else {
    return UnknownEnum("kind", w.kind_word.view());
  }
  return NewContactNotificationsSet(w.contact.Take(), kind, w.enabled, w.author.Take(),
                                    w.occurred_at);
}

template <>
base::Result<ObjectRetired> Build(Wire& w, state::ObjectID& id) {
  return NewObjectRetired(std::move(id), w.occurred_at);
}

template <>
base::Result<ConfigReloaded> Build(Wire& w, state::ObjectID&) {
  return NewConfigReloaded(w.added, w.removed, w.changed, w.unchanged, w.occurred_at,
                           w.generation.Take());
}

template <>
base::Result<ConfigReloadRejected> Build(Wire& w, state::ObjectID&) {
  return NewConfigReloadRejected(w.error.Take(), w.occurred_at);
}

using BuildFn = base::Result<std::shared_ptr<const Payload>> (*)(Wire&, state::ObjectID&);

// Gives all kinds one signature, so that their builders fit in a single array. The alternative is
// chosen by index and not by type, which keeps it tied to the name KindIndex matched.
template <size_t I>
base::Result<std::shared_ptr<const Payload>> BuildKind(Wire& w, state::ObjectID& id) {
  using K = std::variant_alternative_t<I, Payload>;
  base::Result<K> kind = Build<K>(w, id);
  if (!kind.ok()) return kind.error();
  return std::make_shared<const Payload>(std::in_place_index<I>, std::move(kind).value());
}

// Expands the indices 0, 1, 2 and so on into one BuildKind pointer each, so entry 2 builds
// alternative 2. The general Build template has no body, so a kind added without its own
// specialization fails to link.
template <size_t... I>
constexpr std::array<BuildFn, kPayloadKinds> BuildTable(std::index_sequence<I...>) {
  return {&BuildKind<I>...};
}
constexpr std::array<BuildFn, kPayloadKinds> kBuild =
    BuildTable(std::make_index_sequence<kPayloadKinds>{});

// Reads the whole record into w, then builds from it. w may hold views of input, so input has to
// stay alive until this returns; Take gives the texts that go into the result their own storage.
base::Result<Envelope> DecodeEnvelope(std::string_view input) {
  Wire w;
  JSONReader r(input);
  base::Status st = ReadEnvelope(r, w, input);
  // A complete object is not enough: End() must also accept what follows it. It is asked only
  // after a successful read, so the first error is the one reported.
  if (st.ok()) st = r.End();
  if (!st.ok()) return base::Wrap(st.error(), "eventlog: json decode envelope");
  // Parsed for every kind, even the program-level ones that ignore it, so a malformed id fails any
  // record. With both a bad id and an unknown type, the error is about the id.
  ORVEL_ASSIGN_OR_RETURN(state::ObjectID id, state::ParseObjectID(w.object_id.view()));
  // Also protects the table lookup below, where -1 converted to size_t would be a huge index. For
  // a missing type the quoted text is empty.
  if (w.kind < 0) {
    return base::Error::Wrapping(kErrUnknownPayload.Text() + ": " + base::Quote(w.type.view()),
                                 {kErrUnknownPayload});
  }
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const Payload> payload,
                         kBuild[static_cast<size_t>(w.kind)](w, id));
  // Version and seq are passed on as read; no version is refused here.
  return Envelope{w.version, w.seq, w.epoch, w.writer.Take(), std::move(payload)};
}

// Has no fields: both directions work on local data, so one codec can serve many callers.
class JSONEventCodec final : public EventCodec {
 public:
  base::Result<Envelope> Decode(std::string_view bytes) const override {
    return DecodeEnvelope(bytes);
  }
  base::Result<std::string> Encode(const Envelope& envelope) const override {
    return EncodeEnvelope(envelope);
  }
  std::string_view Name() const override { return kCodecName; }
};

}  // namespace

base::Result<std::shared_ptr<const EventCodec>> NewCodec(std::string_view name) {
  // The match is exact, so "JSON" and an empty name are errors.
  if (name != kCodecName) {
    return base::Error(absl::StrFormat("eventlog: unknown codec %s", base::Quote(name)));
  }
  return std::shared_ptr<const EventCodec>(std::make_shared<JSONEventCodec>());
}

}  // namespace orvel::eventlog
