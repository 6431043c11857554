/*
 * Turns a command into its JSON envelope and back, and does the same for the small answer that may
 * follow. Encoding visits the command variant with BodyWriter, which adds the members of one body
 * to the objects EncodeEnvelope has opened. Decoding takes two steps: ReadEnvelope fills one plain
 * Body slot per verb from the JSON, then DecodeReceived checks the version, finds the verb's slot
 * and has Build make a typed command of it. The steps are tied together by position, so Shapes,
 * the slots of Envelope and the names in EnvelopeMembers must keep the same order.
 */
#include "command/envelope.h"

#include <array>
#include <cassert>
#include <optional>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/json.h"
#include "base/strings.h"
#include "command/instant.h"
#include "command/reply.h"

namespace orvel::command {
namespace {

// --- encoding ---

// Refuses a targeted command without one object; unlike a write failure,
// it is reported as it is.
const base::Error& SelectorTargetError() {
  // Built once and not destroyed, so the reference stays valid until the process ends and
  // EncodeEnvelope can recognise the error with SameAs.
  static const auto* const kErr =
      new base::Error("command: encode: selector target cannot be forwarded");
  return *kErr;
}

// Writes the body of one command, members in wire order.
class BodyWriter {
 public:
  // Keeps a reference, so the writer must outlive the visitor. The body object is already open
  // when an overload runs and is closed by EncodeEnvelope, so overloads add members only.
  explicit BodyWriter(base::JSONWriter& w) : w_(w) {}

  base::Status operator()(const ProcessCheckResult& c) {
    // Looked up before the first key, so a status without a name fails with nothing of the body
    // written. Latency and the time-out flag have no member and are lost on the way.
    base::Result<std::string_view> status = state::MarshalText(c.result.status);
    if (!status.ok()) return status.error();
    w_.Key("object_id").String(c.result.object_id.String());
    w_.Key("status").String(*status);
    w_.Key("output").String(c.result.output).Key("perfdata").String(c.result.perfdata);
    return Instant("executed_at", c.result.executed_at);
  }
  base::Status operator()(const AcknowledgeProblem& c) {
    // Goes first because it both checks the target and writes "object_id", the leading member of
    // the body.
    ORVEL_RETURN_IF_ERROR(Object(c.target));
    w_.Key("sticky").Bool(c.sticky).Key("notify").Bool(c.notify);
    w_.Key("author").String(c.author).Key("comment").String(c.comment);
    // Only when set, so that what older engines wrote reads the same.
    if (c.persistent) w_.Key("persistent").Bool(true);
    return base::OkStatus();
  }
  base::Status operator()(const RemoveAcknowledgement& c) { return Object(c.target); }
  base::Status operator()(const ScheduleDowntime& c) {
    ORVEL_RETURN_IF_ERROR(Object(c.target));
    w_.Key("author").String(c.author).Key("comment").String(c.comment);
    ORVEL_RETURN_IF_ERROR(Instant("start", c.start));
    return Instant("end", c.end);
  }
  base::Status operator()(const ScheduleFlexibleDowntime& c) {
    ORVEL_RETURN_IF_ERROR(Object(c.target));
    w_.Key("author").String(c.author).Key("comment").String(c.comment);
    ORVEL_RETURN_IF_ERROR(Instant("start", c.start));
    ORVEL_RETURN_IF_ERROR(Instant("end", c.end));
    // An integer count of nanoseconds: 90 minutes goes out as 5400000000000. Negative lengths are
    // written as they are, and Abseil clamps what does not fit in 64 bits.
    w_.Key("duration_ns").Int(absl::ToInt64Nanoseconds(c.duration));
    return base::OkStatus();
  }
  base::Status operator()(const ScheduleTriggeredDowntime& c) {
    ORVEL_RETURN_IF_ERROR(Object(c.target));
    // The text that names the triggering downtime is copied unparsed; Build hands it on the same
    // way.
    w_.Key("by").String(c.by);
    w_.Key("author").String(c.author).Key("comment").String(c.comment);
    ORVEL_RETURN_IF_ERROR(Instant("start", c.start));
    return Instant("end", c.end);
  }
  base::Status operator()(const DeleteDowntime& c) {
    // The downtime is found by its id alone. With no target and no instant to write, this overload
    // has nothing to refuse.
    w_.Key("downtime_id").String(c.downtime_id).Key("author").String(c.author);
    return base::OkStatus();
  }
  base::Status operator()(const SendCustomNotification& c) {
    ORVEL_RETURN_IF_ERROR(Object(c.target));
    w_.Key("author").String(c.author).Key("comment").String(c.comment);
    return base::OkStatus();
  }
  base::Status operator()(const SetProgramNotifications& c) {
    w_.Key("enabled").Bool(c.enabled).Key("author").String(c.author);
    return base::OkStatus();
  }
  base::Status operator()(const SetObjectNotifications& c) {
    ORVEL_RETURN_IF_ERROR(Object(c.target));
    w_.Key("enabled").Bool(c.enabled).Key("author").String(c.author);
    return base::OkStatus();
  }
  base::Status operator()(const SetContactNotifications& c) {
    // Written without a check, so a process kind goes out as "process", although Build takes only
    // "host" and "service" back.
    w_.Key("contact").String(c.contact).Key("kind").String(state::String(c.kind));
    w_.Key("enabled").Bool(c.enabled).Key("author").String(c.author);
    return base::OkStatus();
  }
  base::Status operator()(const SetProgramToggle& c) {
    w_.Key("toggle").String(state::String(c.toggle));
    w_.Key("enabled").Bool(c.enabled).Key("author").String(c.author);
    return base::OkStatus();
  }
  base::Status operator()(const SetObjectToggle& c) {
    ORVEL_RETURN_IF_ERROR(Object(c.target));
    w_.Key("toggle").String(state::String(c.toggle));
    w_.Key("enabled").Bool(c.enabled).Key("author").String(c.author);
    return base::OkStatus();
  }
  base::Status operator()(const ScheduleCheck& c) {
    ORVEL_RETURN_IF_ERROR(Object(c.target));
    ORVEL_RETURN_IF_ERROR(Instant("at", c.at));
    // Left out when false; the reader then keeps the false that Body starts with.
    if (c.forced) w_.Key("forced").Bool(true);
    return base::OkStatus();
  }
  base::Status operator()(const AddComment& c) {
    // Written ahead of the target check, so a selector target fails with "id" already in the
    // buffer. EncodeEnvelope returns the error instead of that text.
    w_.Key("id").String(c.id);
    ORVEL_RETURN_IF_ERROR(Object(c.target));
    w_.Key("author").String(c.author).Key("text").String(c.text);
    return base::OkStatus();
  }
  base::Status operator()(const DeleteComment& c) {
    w_.Key("comment_id").String(c.comment_id);
    return base::OkStatus();
  }

 private:
  // Writes the target as "object_id". A selector target and one that was never set both yield no
  // object, and both end in the shared error.
  base::Status Object(const Target& t) {
    std::optional<state::ObjectID> id = t.Object();
    if (!id) return SelectorTargetError();
    w_.Key("object_id").String(id->String());
    return base::OkStatus();
  }
  // The key is written before the instant is checked. If WriteInstant refuses it, as for the year
  // 10000, the key stands without a value, so callers must pass the error up and not go on
  // writing.
  base::Status Instant(std::string_view key, const base::Time& t) {
    w_.Key(key);
    return detail::WriteInstant(w_, t);
  }

  // Not owned; belongs to EncodeEnvelope.
  base::JSONWriter& w_;
};

// --- decoding ---

// The members any body may have; each body reads its own subset.
enum class Field {
  // The order of the enumerators has no meaning. Shapes decides which index of a body leads to
  // which field.
  kObjectID,
  kStatus,
  kOutput,
  kPerfdata,
  kExecutedAt,
  kSticky,
  kNotify,
  kAuthor,
  kComment,
  kStart,
  kEnd,
  kDurationNS,
  kBy,
  kDowntimeID,
  kEnabled,
  kContact,
  kKind,
  kToggle,
  kAt,
  kID,
  kText,
  kCommentID,
  kPersistent,
  kForced,
};

// One body as read, before its texts are parsed into ids and enumerations.
struct Body {
  // Tells {} from a body that was never sent; the other fields hold the same defaults in both
  // cases.
  bool present = false;
  std::string object_id;
  // A check result sent without a status is therefore built as pending.
  state::Status status = state::Status::kPending;
  std::string output, perfdata;
  // An absent instant stays base::Time(), and Build passes it on without telling it from one that
  // was sent.
  base::Time executed_at;
  bool sticky = false, notify = false;
  std::string author, comment;
  base::Time start, end;
  int64_t duration_ns = 0;
  std::string by, downtime_id;
  bool enabled = false;
  // Kept as text until Build, so a wrong kind or toggle matters only in the body of the verb that
  // was asked for.
  std::string contact, kind, toggle;
  base::Time at;
  std::string id, text, comment_id;
  bool persistent = false, forced = false;
};

// Stores the value the reader stands at in the field f names. Each read overwrites, which makes
// the last of several equal members win, while a null leaves the field as it was.
base::Status ReadField(base::JSONReader& r, Body& b, Field f) {
  switch (f) {
    case Field::kObjectID:
      return r.Read(b.object_id);
    case Field::kStatus: {
      // The text is fetched with String rather than Read, so null has to be taken here to behave
      // as in the other members: the status stays pending, or what an earlier member set.
      if (r.Null()) return base::OkStatus();
      base::Result<std::string_view> text = r.String();
      if (!text.ok()) return text.error();
      // Parsed during the read and not in Build. The reader can then name the member in the error,
      // and an unknown status fails the envelope even when it stands in a body that is not used.
      base::Result<state::Status> s = state::ParseStatus(*text);
      if (!s.ok()) return s.error();
      b.status = *s;
      return base::OkStatus();
    }
    case Field::kOutput:
      return r.Read(b.output);
    case Field::kPerfdata:
      return r.Read(b.perfdata);
    case Field::kExecutedAt:
      return r.Read(b.executed_at);
    case Field::kSticky:
      return r.Read(b.sticky);
    case Field::kNotify:
      return r.Read(b.notify);
    case Field::kAuthor:
      return r.Read(b.author);
    case Field::kComment:
      return r.Read(b.comment);
    case Field::kStart:
      return r.Read(b.start);
    case Field::kEnd:
      return r.Read(b.end);
    case Field::kDurationNS:
      return r.Read(b.duration_ns);
    case Field::kBy:
      return r.Read(b.by);
    case Field::kDowntimeID:
      return r.Read(b.downtime_id);
    case Field::kEnabled:
      return r.Read(b.enabled);
    case Field::kContact:
      return r.Read(b.contact);
    case Field::kKind:
      return r.Read(b.kind);
    case Field::kToggle:
      return r.Read(b.toggle);
    case Field::kAt:
      return r.Read(b.at);
    case Field::kID:
      return r.Read(b.id);
    case Field::kText:
      return r.Read(b.text);
    case Field::kCommentID:
      return r.Read(b.comment_id);
    case Field::kPersistent:
      return r.Read(b.persistent);
    case Field::kForced:
      return r.Read(b.forced);
  }
  // Every enumerator returns above, so only a value outside the enum gets here. The switch has no
  // default label, which lets a compiler warn about a new field without a case.
  return base::OkStatus();
}

// The members of one verb's body, in wire order.
struct BodyShape {
  Verb verb;
  // Runs parallel to members: the name at index i there is stored in fields[i]. The two lists must
  // have equal length and order, or values land in the wrong field.
  std::vector<Field> fields;
  base::JSONMembers members;
};

// Folding case lets "OBJECT_ID" find "object_id".
base::JSONMembers MembersOf(std::initializer_list<std::string_view> names) {
  return base::JSONMembers(base::JSONNames::kFoldCase, names);
}

// One row per verb. A row's index is also its slot in Envelope::bodies and, plus 2, its place in
// EnvelopeMembers. A new verb needs a row here, a name at the same place there, a larger kBodies,
// an overload in BodyWriter and a branch in Build.
const std::vector<BodyShape>& Shapes() {
  using F = Field;
  // Filled on the first call, which C++ runs once even with several threads, and never freed, so
  // references to it do not expire.
  static const auto* const kShapes = new std::vector<BodyShape>{
      {kVerbProcessCheckResult,
       {F::kObjectID, F::kStatus, F::kOutput, F::kPerfdata, F::kExecutedAt},
       MembersOf({"object_id", "status", "output", "perfdata", "executed_at"})},
      {kVerbAcknowledgeProblem,
       {F::kObjectID, F::kSticky, F::kNotify, F::kAuthor, F::kComment, F::kPersistent},
       MembersOf({"object_id", "sticky", "notify", "author", "comment", "persistent"})},
      {kVerbRemoveAcknowledgement, {F::kObjectID}, MembersOf({"object_id"})},
      {kVerbScheduleDowntime,
       {F::kObjectID, F::kAuthor, F::kComment, F::kStart, F::kEnd},
       MembersOf({"object_id", "author", "comment", "start", "end"})},
      {kVerbScheduleFlexibleDowntime,
       {F::kObjectID, F::kAuthor, F::kComment, F::kStart, F::kEnd, F::kDurationNS},
       MembersOf({"object_id", "author", "comment", "start", "end", "duration_ns"})},
      {kVerbScheduleTriggeredDowntime,
       {F::kObjectID, F::kBy, F::kAuthor, F::kComment, F::kStart, F::kEnd},
       MembersOf({"object_id", "by", "author", "comment", "start", "end"})},
      {kVerbDeleteDowntime, {F::kDowntimeID, F::kAuthor}, MembersOf({"downtime_id", "author"})},
      {kVerbSendCustomNotification,
       {F::kObjectID, F::kAuthor, F::kComment},
       MembersOf({"object_id", "author", "comment"})},
      {kVerbSetProgramNotifications, {F::kEnabled, F::kAuthor}, MembersOf({"enabled", "author"})},
      {kVerbSetObjectNotifications,
       {F::kObjectID, F::kEnabled, F::kAuthor},
       MembersOf({"object_id", "enabled", "author"})},
      {kVerbSetContactNotifications,
       {F::kContact, F::kKind, F::kEnabled, F::kAuthor},
       MembersOf({"contact", "kind", "enabled", "author"})},
      {kVerbSetProgramToggle,
       {F::kToggle, F::kEnabled, F::kAuthor},
       MembersOf({"toggle", "enabled", "author"})},
      {kVerbSetObjectToggle,
       {F::kObjectID, F::kToggle, F::kEnabled, F::kAuthor},
       MembersOf({"object_id", "toggle", "enabled", "author"})},
      {kVerbScheduleCheck,
       {F::kObjectID, F::kAt, F::kForced},
       MembersOf({"object_id", "at", "forced"})},
      {kVerbAddComment,
       {F::kID, F::kObjectID, F::kAuthor, F::kText},
       MembersOf({"id", "object_id", "author", "text"})},
      {kVerbDeleteComment, {F::kCommentID}, MembersOf({"comment_id"})},
  };
  return *kShapes;
}

// Must equal the number of rows in Shapes: it sizes the slots that DecodeReceived indexes by row.
constexpr size_t kBodies = 16;
// The members of the envelope after its bodies.
constexpr int kReplyToMember = 2 + kBodies;
// With 16 bodies, version and verb are members 0 and 1, the bodies 2 to 17, "reply_to" 18 and this
// one 19.
constexpr int kRequestIDMember = 3 + kBodies;

// "version", "verb", the bodies in the order of Shapes, then where the
// answer goes.
const base::JSONMembers& EnvelopeMembers() {
  static const auto* const kMembers =
      new base::JSONMembers(base::JSONNames::kFoldCase, {"version",
                                                         "verb",
                                                         kVerbProcessCheckResult,
                                                         kVerbAcknowledgeProblem,
                                                         kVerbRemoveAcknowledgement,
                                                         kVerbScheduleDowntime,
                                                         kVerbScheduleFlexibleDowntime,
                                                         kVerbScheduleTriggeredDowntime,
                                                         kVerbDeleteDowntime,
                                                         kVerbSendCustomNotification,
                                                         kVerbSetProgramNotifications,
                                                         kVerbSetObjectNotifications,
                                                         kVerbSetContactNotifications,
                                                         kVerbSetProgramToggle,
                                                         kVerbSetObjectToggle,
                                                         kVerbScheduleCheck,
                                                         kVerbAddComment,
                                                         kVerbDeleteComment,
                                                         "reply_to",
                                                         "request_id"});
  // Runs on each call in builds with assertions on. It expects 20 names, with the verb of row i at
  // member i + 2; schedule_downtime, row 3, must be member 5. A slip in the order would otherwise
  // read one verb's body with another's shape.
  assert(kMembers->size() == 4 + kBodies);
  for (size_t i = 0; i < kBodies; ++i) {
    assert(kMembers->key(static_cast<int>(i + 2)) == Shapes()[i].verb);
  }
  return *kMembers;
}

// Holds all that was read before any of it is judged. A body may precede "verb" in the JSON, so
// which slot counts is known only at the end.
struct Envelope {
  // Stays 0 when the member is absent, which differs from kWireVersion, so such an envelope is
  // refused.
  int64_t version = 0;
  std::string verb;
  std::array<Body, kBodies> bodies;
  ReplyTo reply_to;
};

base::Status ReadBody(base::JSONReader& r, const BodyShape& shape, Body& b) {
  // A null body is absent, and one that follows starts afresh; a repeated
  // body adds its members to the earlier one.
  if (r.Null()) {
    b = Body();
    return base::OkStatus();
  }
  // Set for an empty object too. {} thus passes the check for a missing body, and its verb then
  // works with the defaults.
  b.present = true;
  return r.ReadObject(shape.members,
                      [&](int i) { return ReadField(r, b, shape.fields[static_cast<size_t>(i)]); });
}

// Reads the whole text in one pass, parsing each known body into its slot whatever the verb says.
// A malformed body therefore fails the envelope even if another one is asked for.
base::Status ReadEnvelope(std::string_view data, Envelope& env) {
  base::JSONReader r(data);
  const std::vector<BodyShape>& shapes = Shapes();
  ORVEL_RETURN_IF_ERROR(r.ReadObject(EnvelopeMembers(), [&](int i) -> base::Status {
    if (i == 0) return r.Read(env.version);
    if (i == 1) return r.Read(env.verb);
    if (i == kReplyToMember) return r.Read(env.reply_to.subject);
    if (i == kRequestIDMember) return r.Read(env.reply_to.request_id);
    // The four other members have returned above, so i is 2 to 17 here and the index 0 to 15.
    // "schedule_check" is member 15 and lands in slot 13.
    const auto body = static_cast<size_t>(i - 2);
    return ReadBody(r, shapes[body], env.bodies[body]);
  }));
  // Refuses anything but the end of input after the top-level value, such as a stray x behind the
  // closing brace.
  return r.End();
}

// Parses the id and puts the quoted text in front of the parser's error, so the message shows what
// was sent.
base::Result<state::ObjectID> ObjectOf(const Body& b) {
  base::Result<state::ObjectID> id = state::ParseObjectID(b.object_id);
  if (!id.ok()) {
    return base::Wrap(id.error(),
                      absl::StrFormat("command: decode: object id %s", base::Quote(b.object_id)));
  }
  return id;
}

// Makes the command of one body. The verb must come from Shapes, since the last return takes
// whatever is left. Verbs without an object are handled first, so that ObjectOf runs only for
// bodies that have one.
base::Result<Command> Build(Verb verb, const Body& b) {
  if (verb == kVerbDeleteDowntime) return Command(DeleteDowntime{b.downtime_id, b.author});
  if (verb == kVerbSetProgramNotifications) {
    return Command(SetProgramNotifications{b.enabled, b.author});
  }
  if (verb == kVerbSetContactNotifications) {
    state::Kind kind;
    // Compared exactly, unlike member names: "Host" is refused, and so is an absent kind, which is
    // the empty string.
    if (b.kind == "host") {
      kind = state::Kind::kHost;
    } else if (b.kind == "service") {
      kind = state::Kind::kService;
    } else {
      return base::Error(absl::StrFormat("command: decode: bad kind %s", base::Quote(b.kind)));
    }
    return Command(NewSetContactNotifications(b.contact, kind, b.enabled, b.author));
  }
  if (verb == kVerbSetProgramToggle) {
    // The parser's error leaves as it is, without the "command: decode" prefix.
    ORVEL_ASSIGN_OR_RETURN(state::ProgramToggle toggle, state::ParseProgramToggle(b.toggle));
    return Command(SetProgramToggle{toggle, b.enabled, b.author});
  }
  if (verb == kVerbDeleteComment) return Command(DeleteComment{b.comment_id});

  // Every other body names its object.
  ORVEL_ASSIGN_OR_RETURN(state::ObjectID id, ObjectOf(b));
  if (verb == kVerbProcessCheckResult) {
    // The zero stands for the latency, which the body does not carry.
    return Command(NewProcessCheckResult(state::NewCheckResult(
        std::move(id), b.status, b.output, b.perfdata, b.executed_at, absl::ZeroDuration())));
  }
  // The id is moved away here, and each branch below moves target once and returns, so neither is
  // read after its move.
  Target target = NewObjectTarget(std::move(id));
  if (verb == kVerbAcknowledgeProblem) {
    AcknowledgeProblem ack =
        NewAcknowledgeProblem(std::move(target), b.sticky, b.notify, b.author, b.comment);
    // Set on the finished command because NewAcknowledgeProblem is not given it; an absent member
    // leaves it false.
    ack.persistent = b.persistent;
    return Command(std::move(ack));
  }
  if (verb == kVerbRemoveAcknowledgement) {
    return Command(NewRemoveAcknowledgement(std::move(target)));
  }
  if (verb == kVerbScheduleDowntime) {
    return Command(NewScheduleDowntime(std::move(target), b.start, b.end, b.author, b.comment));
  }
  if (verb == kVerbScheduleFlexibleDowntime) {
    // Reverses the count written by BodyWriter, sign included: -7 becomes a duration of minus
    // seven nanoseconds.
    return Command(NewScheduleFlexibleDowntime(
        std::move(target), b.start, b.end, absl::Nanoseconds(b.duration_ns), b.author, b.comment));
  }
  if (verb == kVerbScheduleTriggeredDowntime) {
    return Command(
        NewScheduleTriggeredDowntime(std::move(target), b.by, b.start, b.end, b.author, b.comment));
  }
  if (verb == kVerbSendCustomNotification) {
    return Command(NewSendCustomNotification(std::move(target), b.author, b.comment));
  }
  if (verb == kVerbSetObjectNotifications) {
    return Command(NewSetObjectNotifications(std::move(target), b.enabled, b.author));
  }
  if (verb == kVerbSetObjectToggle) {
    // Comes after the object id, so a body with both wrong reports the id.
    ORVEL_ASSIGN_OR_RETURN(state::ObjectToggle toggle, state::ParseObjectToggle(b.toggle));
    return Command(NewSetObjectToggle(std::move(target), toggle, b.enabled, b.author));
  }
  if (verb == kVerbScheduleCheck) {
    ScheduleCheck check = NewScheduleCheck(std::move(target), b.at);
    check.forced = b.forced;
    return Command(std::move(check));
  }
  // Of the 16 verbs only add_comment is left. A new verb with an object but no branch above would
  // end up here and turn into a comment.
  return Command(NewAddComment(b.id, std::move(target), b.author, b.text));
}

// The kinds of answer as they travel, with their sentinels.
struct AnswerKind {
  std::string_view name;
  // Points at the shared sentinel; base::Is compares an outcome with it.
  const base::Error* kind;
};
// Kept out of the table because a success has no sentinel to match.
constexpr std::string_view kAnswerOK = "ok";
// Serves both directions: EncodeAnswer goes from sentinel to name, DecodeAnswer from name to
// sentinel.
const std::array<AnswerKind, 3>& AnswerKinds() {
  static const std::array<AnswerKind, 3> kKinds = {{
      {"not_found", &kErrNotFound},
      {"failed_precondition", &kErrFailedPrecondition},
      {"unavailable", &kErrUnavailable},
  }};
  return kKinds;
}

// Does the work of both Encode overloads; a null to leaves out the two reply members. The envelope
// object and the body object are both open while the visitor runs and are closed only if it
// succeeds.
base::Result<std::string> EncodeEnvelope(const Command& c, const ReplyTo* to) {
  std::string out;
  base::JSONWriter w(out);
  const Verb verb = VerbOf(c);
  w.BeginObject().Key("version").Int(kWireVersion).Key("verb").String(verb);
  if (to != nullptr) {
    w.Key("reply_to").String(to->subject).Key("request_id").String(to->request_id);
  }
  // The same verb is the value of "verb" and the name of the body, so the two cannot disagree.
  w.Key(verb).BeginObject();
  base::Status st = std::visit(BodyWriter(w), c);
  // Closes the body, then the envelope, and asks the writer for its status, as the chained calls
  // before it were not checked one by one.
  if (st.ok()) st = w.EndObject().EndObject().status();
  if (st.ok()) return out;
  // This text already begins with "command: encode", so wrapping it would repeat the prefix. Other
  // causes get it below, as in "command: encode: state: unknown enum value: status 9".
  if (st.error().SameAs(SelectorTargetError())) return st.error();
  return base::Wrap(st.error(), "command: encode");
}

}  // namespace

base::Result<std::string> Encode(const Command& c) { return EncodeEnvelope(c, nullptr); }

base::Result<std::string> Encode(const Command& c, const ReplyTo& to) {
  return EncodeEnvelope(c, &to);
}

base::Result<Command> Decode(std::string_view data) {
  // Goes through the full decoder and drops the reply members, so both entry points accept and
  // refuse the same input.
  ORVEL_ASSIGN_OR_RETURN(Received r, DecodeReceived(data));
  return std::move(r.command);
}

// Checks in a fixed order: the JSON, the version, the verb, the presence of its body, then the
// contents. An envelope of version 1 with an unknown verb thus reports the version.
base::Result<Received> DecodeReceived(std::string_view data) {
  Envelope env;
  if (base::Status st = ReadEnvelope(data, env); !st.ok()) {
    return base::Wrap(st.error(), "command: decode");
  }
  if (env.version != kWireVersion) {
    return base::Error(
        absl::StrFormat("command: decode: unsupported wire version %d", env.version));
  }
  const std::vector<BodyShape>& shapes = Shapes();
  for (size_t i = 0; i < shapes.size(); ++i) {
    // Verbs are distinct, so at most one row matches, and its index picks the slot. Running off
    // the end of the table means that the verb is unknown.
    if (shapes[i].verb != env.verb) continue;
    if (!env.bodies[i].present) {
      return base::Error(
          absl::StrFormat("command: decode: verb %s: missing body", base::Quote(env.verb)));
    }
    ORVEL_ASSIGN_OR_RETURN(Command c, Build(shapes[i].verb, env.bodies[i]));
    return Received{std::move(c), std::move(env.reply_to)};
  }
  return base::Error(absl::StrFormat("command: decode: unknown verb %s", base::Quote(env.verb)));
}

std::string EncodeAnswer(std::string_view request_id, const base::Status& outcome) {
  std::string_view kind = kAnswerOK;
  if (!outcome.ok()) {
    // The fallback is set first and replaced by the first sentinel that matches.
    kind = "unavailable";
    for (const AnswerKind& k : AnswerKinds()) {
      if (base::Is(outcome, *k.kind)) {
        kind = k.name;
        break;
      }
    }
  }
  std::string out;
  base::JSONWriter w(out);
  w.BeginObject().Key("version").Int(kWireVersion).Key("request_id").String(request_id);
  // The outcome travels as flat text: an error that wraps "disk full" under "engine: x" is sent as
  // "engine: x: disk full".
  w.Key("kind").String(kind).Key("message").String(outcome.ToString()).EndObject();
  return out;
}

// Checks the JSON, then the version, then the id, and only then looks at the kind.
base::Result<Answer> DecodeAnswer(std::string_view data) {
  static const auto* const kMembers = new base::JSONMembers(
      base::JSONNames::kFoldCase, {"version", "request_id", "kind", "message"});
  int64_t version = 0;
  std::string id, kind, message;
  base::JSONReader r(data);
  // The index is the position in kMembers, so the cases must follow the order of that list;
  // default is "message", the only one left.
  base::Status st = r.ReadObject(*kMembers, [&](int i) -> base::Status {
    switch (i) {
      case 0:
        return r.Read(version);
      case 1:
        return r.Read(id);
      case 2:
        return r.Read(kind);
      default:
        return r.Read(message);
    }
  });
  if (st.ok()) st = r.End();
  if (!st.ok()) return base::Wrap(st.error(), "command: decode answer");
  if (version != kWireVersion) {
    return base::Error(
        absl::StrFormat("command: decode answer: unsupported wire version %d", version));
  }
  // An absent id and an empty one are treated alike: neither tells which request was answered.
  if (id.empty()) return base::Error("command: decode answer: missing request_id");
  // A message sent along with "ok" is dropped.
  if (kind == kAnswerOK) return Answer{std::move(id), base::OkStatus()};
  // Stays in place when no row matches, so a kind such as "aborted" still gives an error with its
  // message kept.
  const base::Error* sentinel = &kErrUnavailable;
  for (const AnswerKind& k : AnswerKinds()) {
    if (kind == k.name) sentinel = k.kind;
  }
  return Answer{std::move(id), NewOutcomeError(*sentinel, std::move(message))};
}

}  // namespace orvel::command
