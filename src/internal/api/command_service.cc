/*
 * Turns each RPC into one or more engine commands and keeps an audit trail of what became of them.
 * A handler checks and converts the request's fields, then Send runs the two halves: HandOver
 * validates the command, writes the accepted record and puts the request on out_, and Await waits
 * for the engine's reply, writes the outcome record and maps the outcome to an RPC error. Handed
 * carries the accepted record and the reply from one half to the other. ProcessCheckResults uses
 * the halves separately to hand over a whole batch before waiting. An accepted record has to be in
 * the log before its command reaches the engine.
 */
#include "internal/api/command_service.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "audit/record.h"
#include "base/error.h"
#include "command/target.h"
#include "google/protobuf/descriptor.h"
#include "internal/api/convert.h"
#include "internal/api/handler.h"
#include "labels/selector.h"
#include "platform/connect/code.h"
#include "platform/connect/error.h"
#include "state/check_result.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::api {

namespace {

namespace connect = platform::connect;

base::Error Invalid(std::string_view message) {
  return connect::NewError(connect::Code::kInvalidArgument, message);
}

// The answer to a call whose context ended first.
base::Error ContextAnswer(const base::Error& err) {
  if (base::Is(err, base::kErrDeadlineExceeded)) {
    return connect::NewError(connect::Code::kDeadlineExceeded, err);
  }
  if (base::Is(err, base::kErrCanceled)) return connect::NewError(connect::Code::kCanceled, err);
  // Anything that is neither a deadline nor a cancellation is reported as unavailable, which does
  // not blame the request.
  return connect::NewError(connect::Code::kUnavailable, err);
}

// The engine's answer as an RPC error.
base::Error OutcomeAnswer(const base::Error& outcome) {
  if (base::Is(outcome, command::kErrNotFound)) {
    return connect::NewError(connect::Code::kNotFound, outcome);
  }
  if (base::Is(outcome, command::kErrFailedPrecondition)) {
    return connect::NewError(connect::Code::kFailedPrecondition, outcome);
  }
  // Engine errors other than the two kinds above end here, so a new kind that callers should tell
  // apart needs its own test before this line.
  return connect::NewError(connect::Code::kUnavailable, outcome);
}

// Derives the second record from the accepted one, stamped with the present time. A failed append
// is logged and not returned, because the engine has already acted and the caller must still learn
// its answer. The background context keeps an ended call from preventing the record.
void RecordOutcome(audit::Log& log, const clock::Clock& clk, const base::log::Logger& logger,
                   audit::Record accepted, const base::Status& outcome) {
  const audit::Record rec = audit::OutcomeOf(std::move(accepted), outcome, clk.Now());
  if (base::Status st = log.Append(base::Context::Background(), rec); !st.ok()) {
    logger.Warn("api: audit command outcome", {{"error", st}, {"outcome", rec.outcome}});
  }
}

// The value's name in its enumeration, or its number when it has none.
std::string EnumText(const google::protobuf::EnumDescriptor* desc, int value) {
  // A proto3 enum field may carry a number that this build has no name for; such a number, say 9,
  // makes the message end in "got 9".
  const google::protobuf::EnumValueDescriptor* v = desc->FindValueByNumber(value);
  return v != nullptr ? v->name() : absl::StrCat(value);
}

// For responses without fields. AddComment fills its response in and so does not go through here.
template <class Resp>
base::Result<connect::Response<Resp>> Answer(const base::Status& st) {
  if (!st.ok()) return st.error();
  return connect::Response<Resp>(Resp());
}

// Names are checked before the ID is built, and the refusal gives the path of the field. A host
// that is set but empty is reported as "object.host.name: required", while an object with no
// choice made falls out of the switch to "object: required".
base::Result<state::ObjectID> ToObjectID(const v1::ObjectTarget& o) {
  switch (o.object_case()) {
    case v1::ObjectTarget::kHost:
      if (o.host().name().empty()) return Invalid("object.host.name: required");
      return state::NewHostID(o.host().name());
    case v1::ObjectTarget::kService:
      if (o.service().host().empty()) return Invalid("object.service.host: required");
      if (o.service().name().empty()) return Invalid("object.service.name: required");
      return state::NewServiceID(o.service().host(), o.service().name());
    case v1::ObjectTarget::kProcess:
      if (o.process().name().empty()) return Invalid("object.process.name: required");
      return state::NewProcessID(o.process().name());
    case v1::ObjectTarget::OBJECT_NOT_SET:
      break;
  }
  return Invalid("object: required");
}

// Takes an int so that numbers outside the enum, which proto3 lets through, reach the default
// branch and are refused with their value.
base::Result<command::Kind> ToKind(int kind) {
  switch (kind) {
    case v1::KIND_HOST:
      return command::Kind::kHost;
    case v1::KIND_SERVICE:
      return command::Kind::kService;
    default:
      return Invalid(absl::StrCat("target.selector.kind: out of range: ", kind));
  }
}

// present: whether the request carries a target at all.
base::Result<command::Target> ToTarget(bool present, const v1::Target& t) {
  // A missing target and a target with neither object nor selector both fall through to the same
  // refusal at the end.
  if (present && t.has_object()) {
    ORVEL_ASSIGN_OR_RETURN(state::ObjectID id, ToObjectID(t.object()));
    return command::NewObjectTarget(std::move(id));
  }
  if (present && t.has_selector()) {
    // The selector text is parsed before the kind is looked at, so when both are wrong the caller
    // hears about the text.
    base::Result<labels::Selector> sel = labels::NewSelector(t.selector().selector());
    if (!sel.ok()) {
      return connect::NewError(connect::Code::kInvalidArgument,
                               base::Wrap(sel.error(), "target.selector.selector"));
    }
    ORVEL_ASSIGN_OR_RETURN(command::Kind kind, ToKind(t.selector().kind()));
    return command::NewSelectorTarget(*std::move(sel), kind);
  }
  return Invalid("target: required");
}

base::Result<state::Kind> ToStateKind(int kind) {
  if (kind == v1::OBJECT_KIND_HOST) return state::Kind::kHost;
  if (kind == v1::OBJECT_KIND_SERVICE) return state::Kind::kService;
  return Invalid(absl::StrCat("kind: must be OBJECT_KIND_HOST or OBJECT_KIND_SERVICE, got ",
                              EnumText(v1::ObjectKind_descriptor(), kind)));
}

base::Result<state::ProgramToggle> ToProgramToggle(int toggle) {
  // The cast relies on state::ProgramToggle numbering its values 1 to 4 as the proto does. Adding
  // a toggle means changing both enums alike and raising this bound; until then its number is
  // refused.
  if (toggle >= 1 && toggle <= 4) return static_cast<state::ProgramToggle>(toggle);
  return Invalid(absl::StrCat("toggle: must not be PROGRAM_TOGGLE_UNSPECIFIED, got ",
                              EnumText(v1::ProgramToggle_descriptor(), toggle)));
}

base::Result<state::ObjectToggle> ToObjectToggle(int toggle) {
  // The same numbering rule as for program toggles, here with 1 to 3.
  if (toggle >= 1 && toggle <= 3) return static_cast<state::ObjectToggle>(toggle);
  return Invalid(absl::StrCat("toggle: must not be OBJECT_TOGGLE_UNSPECIFIED, got ",
                              EnumText(v1::ObjectToggle_descriptor(), toggle)));
}

base::Result<state::Status> ToStatus(int status) {
  // Relies on the proto and state::Status agreeing on 0 to 4. The range is tested before the cast,
  // so no value outside the enum gets further.
  if (status >= 0 && status <= 4) return static_cast<state::Status>(status);
  return Invalid(absl::StrCat("status: out of range: ", status));
}

base::Result<state::Status> ToResultStatus(int status) {
  ORVEL_ASSIGN_OR_RETURN(state::Status s, ToStatus(status));
  // ToStatus lets pending through because it is a valid status; it is refused here because a
  // finished check cannot have it.
  if (s == state::Status::kPending) {
    return Invalid("status: required (STATUS_PENDING is not a result)");
  }
  return s;
}

// Builds the command for one result, for the single call and for each item of a batch. Object
// presence is checked first, then the status, then the object's names, so a request with several
// mistakes is answered with the first of these.
base::Result<command::Command> ToProcessCheckResult(const v1::ProcessCheckResultRequest& req,
                                                    const clock::Clock& clk) {
  if (!req.has_object()) return Invalid("object: required");
  ORVEL_ASSIGN_OR_RETURN(state::Status status, ToResultStatus(req.status()));
  // A result without a time counts as executed now. Items of a batch read the clock one by one, so
  // their times may differ slightly.
  const base::Time at = req.has_executed_at() ? FromTimestamp(req.executed_at()) : clk.Now();
  ORVEL_ASSIGN_OR_RETURN(state::ObjectID id, ToObjectID(req.object()));
  return command::NewProcessCheckResult(state::CheckResult{.object_id = std::move(id),
                                                           .status = status,
                                                           .output = req.output(),
                                                           .perfdata = req.perfdata(),
                                                           .executed_at = at});
}

// Commands without a member called target, such as DeleteDowntime, count as not aimed at a
// selector. The member's name is what is tested at compile time, so a new command type has to call
// its target the same for refuse_selectors to apply to it.
bool AimsAtSelector(const command::Command& c) {
  return std::visit(
      [](const auto& cmd) {
        if constexpr (requires { cmd.target; }) return cmd.target.Selector().has_value();
        return false;
      },
      c);
}

// The author rule: the admitted identity's name, else the request's text.
std::string Author(const base::Context& ctx, const std::string& requested) {
  // With the identity "pam" in the context, a request that names "boss" as author is still
  // recorded as "pam". The request's text counts only when the context has no identity.
  const auth::Identity* id = IdentityFromContext(ctx);
  return id != nullptr ? id->name : requested;
}

}  // namespace

CommandService::CommandService(base::Chan<command::Request> out,
                               std::shared_ptr<const clock::Clock> clk,
                               std::shared_ptr<ident::Source> ids, std::shared_ptr<audit::Log> log,
                               CommandServiceOptions options)
    : out_(std::move(out)),
      clk_(std::move(clk)),
      ids_(std::move(ids)),
      log_(std::move(log)),
      options_(std::move(options)) {}

// The path of a single command. When HandOver refuses, its answer is returned as it is and nothing
// is awaited.
base::Status CommandService::Send(const base::Context& ctx, command::Command c) {
  ORVEL_ASSIGN_OR_RETURN(Handed handed, HandOver(ctx, std::move(c)));
  return Await(ctx, std::move(handed));
}

// Needs a Handed from a successful HandOver and uses it up, since the accepted record is moved
// out. Every Handed has to come through here, or its outcome is not recorded.
base::Status CommandService::Await(const base::Context& ctx, Handed handed) {
  const base::Status waited = handed.reply->Wait(ctx);
  // The outcome is asked for before looking at how the wait ended, so an answer that is there when
  // the context ends still reaches the caller.
  if (std::optional<base::Status> outcome = handed.reply->Outcome()) {
    RecordOutcome(*log_, *clk_, options_.logger, std::move(handed.accepted), *outcome);
    if (outcome->ok()) return base::OkStatus();
    return OutcomeAnswer(outcome->error());
  }
  // The caller cannot be answered any more, but what the engine did is
  // recorded all the same, on this thread rather than the engine's.
  auto [late, cancel] = base::WithTimeout(base::Context::Background(), options_.late_answer);
  // The context here is not the caller's, so this can hold the thread for up to late_answer after
  // the call has ended. Its result is ignored because Outcome below tells whether an answer came.
  handed.reply->Wait(late).IgnoreError();
  cancel();
  if (std::optional<base::Status> outcome = handed.reply->Outcome()) {
    RecordOutcome(*log_, *clk_, options_.logger, std::move(handed.accepted), *outcome);
  } else {
    // The last resort when the engine is still busy: whichever thread completes the reply writes
    // the record. The callback holds its own shares of the log and clock instead of this, so it
    // does not need the service to be alive by then.
    handed.reply->OnComplete([log = log_, clk = clk_, logger = options_.logger,
                              accepted = std::move(handed.accepted)](const base::Status& outcome) {
      RecordOutcome(*log, *clk, logger, accepted, outcome);
    });
  }
  // Answers with the context's error even if the engine succeeded during the late wait. The caller
  // cannot tell from it whether the command took effect; the audit record can.
  return ContextAnswer(waited.error());
}

// Returns a Handed only if the accepted record was written and the request is on the channel.
// Other than a command that cannot be written as JSON, each way out tries to leave a record: a
// rejected one for an invalid command or a refused selector, and an accepted one followed by a
// rejected one when the hand-over fails.
base::Result<CommandService::Handed> CommandService::HandOver(const base::Context& ctx,
                                                              command::Command c) {
  audit::Record rec{.at = clk_->Now(), .source = std::string(audit::kSourceAPI)};
  // Call details and identity are both optional in the context; without them peer, rpc and
  // principal stay empty in the record.
  if (const AuditCall* call = AuditCallFromContext(ctx)) {
    rec.peer = call->peer;
    rec.rpc = call->procedure;
  }
  if (const auth::Identity* id = IdentityFromContext(ctx)) {
    rec.principal = {.name = id->name, .role = id->role.String()};
  }
  // Comes before the JSON is made, so the record of an invalid command carries the reason but no
  // command text.
  if (base::Status invalid = command::Validate(c); !invalid.ok()) {
    rec.outcome = std::string(audit::kOutcomeRejected);
    rec.reason = invalid.error().Text();
    base::Error answer = Invalid(invalid.error().Text());
    // When the refusal cannot be recorded either, the caller gets both errors joined, with the
    // refusal first.
    if (base::Status st = log_->Append(ctx, rec); !st.ok()) return base::Join(answer, st.error());
    return answer;
  }
  // The option is switch and message in one: an empty text allows selectors, any other refuses
  // them and is used as the reason in both the record and the answer.
  if (!options_.refuse_selectors.empty() && AimsAtSelector(c)) {
    rec.outcome = std::string(audit::kOutcomeRejected);
    rec.reason = options_.refuse_selectors;
    // A failure to write the JSON is passed over here, as the command is refused in any case and
    // the record can do without it.
    if (base::Result<std::string> json = command::MarshalJSON(c); json.ok()) {
      rec.command = *std::move(json);
    }
    base::Error answer =
        connect::NewError(connect::Code::kFailedPrecondition, options_.refuse_selectors);
    if (base::Status st = log_->Append(ctx, rec); !st.ok()) return base::Join(answer, st.error());
    return answer;
  }
  base::Result<std::string> json = command::MarshalJSON(c);
  if (!json.ok()) return connect::NewError(connect::Code::kInternal, json.error().Text());
  rec.command = *std::move(json);
  rec.outcome = std::string(audit::kOutcomeAccepted);
  if (base::Status st = log_->Append(ctx, rec); !st.ok()) {
    // No command reaches the engine without its accepted record.
    return connect::NewError(connect::Code::kUnavailable,
                             base::Wrap(st.error(), "audit log unavailable"));
  }
  // The request goes to the engine and the reply stays here as the end on which its outcome
  // arrives.
  auto [request, reply] = command::NewRequest(std::move(c));
  // May block until the engine makes room, but no longer than the call's context lasts.
  base::Status sent = out_.Send(ctx, std::move(request));
  // The record goes along because Await derives the outcome record from it, with the same peer,
  // principal and command.
  if (sent.ok()) return Handed{std::move(rec), std::move(reply)};
  // The accepted record stays; this one tells that the engine never got it.
  rec.at = clk_->Now();
  // rec still holds peer, principal and command from the accepted record, so the two can be
  // matched; just time, outcome and reason change.
  rec.outcome = std::string(audit::kOutcomeRejected);
  rec.reason = absl::StrCat("hand-over: ", sent.error().Text());
  base::Error answer = ContextAnswer(sent.error());
  // The call's context is over; the log does not read it, but say so.
  if (base::Status st = log_->Append(base::Context::Background(), rec); !st.ok()) {
    return base::Join(answer, st.error());
  }
  return answer;
}

base::Result<connect::Response<v1::ProcessCheckResultResponse>> CommandService::ProcessCheckResult(
    const base::Context& ctx, const connect::Request<v1::ProcessCheckResultRequest>& req) {
  ORVEL_ASSIGN_OR_RETURN(command::Command c, ToProcessCheckResult(req.Msg(), *clk_));
  return Answer<v1::ProcessCheckResultResponse>(Send(ctx, std::move(c)));
}

base::Result<connect::Response<v1::ProcessCheckResultsResponse>>
CommandService::ProcessCheckResults(const base::Context& ctx,
                                    const connect::Request<v1::ProcessCheckResultsRequest>& req) {
  const auto& items = req.Msg().results();
  if (items.empty()) return Invalid("results: required");
  std::vector<command::Command> commands;
  commands.reserve(items.size());
  // The whole batch is converted before anything is handed over, so one malformed item refuses the
  // batch with nothing sent. If the second of three is bad, the answer starts with "results[1]: ".
  for (int i = 0; i < items.size(); ++i) {
    base::Result<command::Command> c = ToProcessCheckResult(items[i], *clk_);
    if (!c.ok()) {
      // Keeps the item's own error code and puts its position in front of the message.
      connect::Error e = connect::ErrorOf(c.error());
      return connect::NewError(e.code, absl::StrCat("results[", i, "]: ", e.message));
    }
    commands.push_back(*std::move(c));
  }
  // All are handed over before any answer is awaited, so that the engine
  // commits them together.
  std::vector<Handed> handed;
  handed.reserve(commands.size());
  base::Status refused;
  // Stops at the first refusal but does not return yet, as the items already handed over still
  // need their outcomes recorded. If the third of five is refused, the first two are awaited and
  // the last two are not tried.
  for (command::Command& c : commands) {
    base::Result<Handed> h = HandOver(ctx, std::move(c));
    if (!h.ok()) {
      refused = h.status();
      break;
    }
    handed.push_back(*std::move(h));
  }
  base::Status first;
  // Goes on after a failure, because Await also writes the record. The first failure in request
  // order is the one kept.
  for (Handed& h : handed) {
    base::Status st = Await(ctx, std::move(h));
    if (first.ok()) first = st;
  }
  // A refusal ranks after the awaited failures, since those items stand earlier in the request.
  // Success needs both to be clean of errors, so a failed batch may have been applied in part.
  if (first.ok()) first = refused;
  if (!first.ok()) return first.error();
  return connect::Response<v1::ProcessCheckResultsResponse>(v1::ProcessCheckResultsResponse());
}

base::Result<connect::Response<v1::AcknowledgeProblemResponse>> CommandService::AcknowledgeProblem(
    const base::Context& ctx, const connect::Request<v1::AcknowledgeProblemRequest>& req) {
  const v1::AcknowledgeProblemRequest& m = req.Msg();
  // Like the other handlers with a target, converts it first, so a bad target is answered before
  // an author is determined or anything is audited.
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ToTarget(m.has_target(), m.target()));
  return Answer<v1::AcknowledgeProblemResponse>(
      Send(ctx, command::NewAcknowledgeProblem(std::move(target), m.sticky(), m.notify(),
                                               Author(ctx, m.author()), m.comment())));
}

base::Result<connect::Response<v1::RemoveAcknowledgementResponse>>
CommandService::RemoveAcknowledgement(
    const base::Context& ctx, const connect::Request<v1::RemoveAcknowledgementRequest>& req) {
  const v1::RemoveAcknowledgementRequest& m = req.Msg();
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ToTarget(m.has_target(), m.target()));
  // This command carries no author; who asked is found in the principal of its audit record, if
  // the call had an identity.
  return Answer<v1::RemoveAcknowledgementResponse>(
      Send(ctx, command::NewRemoveAcknowledgement(std::move(target))));
}

base::Result<connect::Response<v1::ScheduleDowntimeResponse>> CommandService::ScheduleDowntime(
    const base::Context& ctx, const connect::Request<v1::ScheduleDowntimeRequest>& req) {
  const v1::ScheduleDowntimeRequest& m = req.Msg();
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ToTarget(m.has_target(), m.target()));
  // Only presence is tested here. The finished command, with its times, still goes through
  // command::Validate in HandOver.
  if (!m.has_start()) return Invalid("start: required");
  if (!m.has_end()) return Invalid("end: required");
  std::string author = Author(ctx, m.author());
  const base::Time start = FromTimestamp(m.start());
  const base::Time end = FromTimestamp(m.end());
  // Starts as the variant's first alternative, so each case below has to assign it; a new kind
  // without its own case would send that default command.
  command::Command c;
  switch (m.kind_case()) {
    case v1::ScheduleDowntimeRequest::kFlexible: {
      // A flexible downtime that leaves its duration out reads as zero and is refused here
      // together with negative ones.
      const absl::Duration d = FromDuration(m.flexible().duration());
      if (d <= absl::ZeroDuration()) {
        return Invalid("flexible.duration: required and must be positive");
      }
      c = command::NewScheduleFlexibleDowntime(std::move(target), start, end, d, std::move(author),
                                               m.comment());
      break;
    }
    case v1::ScheduleDowntimeRequest::kTriggered:
      if (m.triggered().triggered_by().empty()) {
        return Invalid("triggered.triggered_by: required");
      }
      c = command::NewScheduleTriggeredDowntime(std::move(target), m.triggered().triggered_by(),
                                                start, end, std::move(author), m.comment());
      break;
    // Making no choice is valid and gives a plain downtime from start to end.
    case v1::ScheduleDowntimeRequest::KIND_NOT_SET:
      c = command::NewScheduleDowntime(std::move(target), start, end, std::move(author),
                                       m.comment());
      break;
  }
  return Answer<v1::ScheduleDowntimeResponse>(Send(ctx, std::move(c)));
}

base::Result<connect::Response<v1::DeleteDowntimeResponse>> CommandService::DeleteDowntime(
    const base::Context& ctx, const connect::Request<v1::DeleteDowntimeRequest>& req) {
  // The request has no author to offer, so without an identity in the context the author is empty.
  return Answer<v1::DeleteDowntimeResponse>(Send(
      ctx,
      command::DeleteDowntime{.downtime_id = req.Msg().downtime_id(), .author = Author(ctx, "")}));
}

base::Result<connect::Response<v1::SendCustomNotificationResponse>>
CommandService::SendCustomNotification(
    const base::Context& ctx, const connect::Request<v1::SendCustomNotificationRequest>& req) {
  const v1::SendCustomNotificationRequest& m = req.Msg();
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ToTarget(m.has_target(), m.target()));
  return Answer<v1::SendCustomNotificationResponse>(Send(
      ctx,
      command::NewSendCustomNotification(std::move(target), Author(ctx, m.author()), m.comment())));
}

base::Result<connect::Response<v1::SetProgramNotificationsResponse>>
CommandService::SetProgramNotifications(
    const base::Context& ctx, const connect::Request<v1::SetProgramNotificationsRequest>& req) {
  // There is no target to convert, so a setting that refuses selectors does not affect this call.
  const v1::SetProgramNotificationsRequest& m = req.Msg();
  return Answer<v1::SetProgramNotificationsResponse>(Send(
      ctx,
      command::SetProgramNotifications{.enabled = m.enabled(), .author = Author(ctx, m.author())}));
}

base::Result<connect::Response<v1::SetObjectNotificationsResponse>>
CommandService::SetObjectNotifications(
    const base::Context& ctx, const connect::Request<v1::SetObjectNotificationsRequest>& req) {
  const v1::SetObjectNotificationsRequest& m = req.Msg();
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ToTarget(m.has_target(), m.target()));
  return Answer<v1::SetObjectNotificationsResponse>(Send(
      ctx,
      command::NewSetObjectNotifications(std::move(target), m.enabled(), Author(ctx, m.author()))));
}

base::Result<connect::Response<v1::SetContactNotificationsResponse>>
CommandService::SetContactNotifications(
    const base::Context& ctx, const connect::Request<v1::SetContactNotificationsRequest>& req) {
  const v1::SetContactNotificationsRequest& m = req.Msg();
  // Only hosts and services are accepted; any other kind is refused by name before the contact is
  // looked at.
  ORVEL_ASSIGN_OR_RETURN(state::Kind kind, ToStateKind(m.kind()));
  if (m.contact().empty()) return Invalid("contact: required");
  return Answer<v1::SetContactNotificationsResponse>(
      Send(ctx, command::NewSetContactNotifications(m.contact(), kind, m.enabled(),
                                                    Author(ctx, m.author()))));
}

base::Result<connect::Response<v1::SetProgramToggleResponse>> CommandService::SetProgramToggle(
    const base::Context& ctx, const connect::Request<v1::SetProgramToggleRequest>& req) {
  const v1::SetProgramToggleRequest& m = req.Msg();
  ORVEL_ASSIGN_OR_RETURN(state::ProgramToggle toggle, ToProgramToggle(m.toggle()));
  return Answer<v1::SetProgramToggleResponse>(
      Send(ctx, command::SetProgramToggle{
                    .toggle = toggle, .enabled = m.enabled(), .author = Author(ctx, m.author())}));
}

base::Result<connect::Response<v1::SetObjectToggleResponse>> CommandService::SetObjectToggle(
    const base::Context& ctx, const connect::Request<v1::SetObjectToggleRequest>& req) {
  const v1::SetObjectToggleRequest& m = req.Msg();
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ToTarget(m.has_target(), m.target()));
  // Checked after the target, so a request with both wrong is answered about the target.
  ORVEL_ASSIGN_OR_RETURN(state::ObjectToggle toggle, ToObjectToggle(m.toggle()));
  return Answer<v1::SetObjectToggleResponse>(
      Send(ctx, command::NewSetObjectToggle(std::move(target), toggle, m.enabled(),
                                            Author(ctx, m.author()))));
}

base::Result<connect::Response<v1::ScheduleCheckResponse>> CommandService::ScheduleCheck(
    const base::Context& ctx, const connect::Request<v1::ScheduleCheckRequest>& req) {
  const v1::ScheduleCheckRequest& m = req.Msg();
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ToTarget(m.has_target(), m.target()));
  // A request without a time passes on the default base::Time instead of the present one, unlike a
  // check result, which takes the clock's.
  const base::Time at = m.has_at() ? FromTimestamp(m.at()) : base::Time();
  return Answer<v1::ScheduleCheckResponse>(
      Send(ctx, command::NewScheduleCheck(std::move(target), at)));
}

base::Result<connect::Response<v1::AddCommentResponse>> CommandService::AddComment(
    const base::Context& ctx, const connect::Request<v1::AddCommentRequest>& req) {
  const v1::AddCommentRequest& m = req.Msg();
  ORVEL_ASSIGN_OR_RETURN(command::Target target, ToTarget(m.has_target(), m.target()));
  std::string author = Author(ctx, m.author());
  // The ID is made here because the engine's reply carries just a status. The command gets a copy,
  // and the original goes into the response once the engine has accepted the comment.
  std::string id = ids_->NewID();
  if (base::Status st =
          Send(ctx, command::NewAddComment(id, std::move(target), std::move(author), m.text()));
      !st.ok()) {
    return st.error();
  }
  v1::AddCommentResponse out;
  out.set_comment_id(std::move(id));
  return connect::Response<v1::AddCommentResponse>(std::move(out));
}

base::Result<connect::Response<v1::DeleteCommentResponse>> CommandService::DeleteComment(
    const base::Context& ctx, const connect::Request<v1::DeleteCommentRequest>& req) {
  // Carries nothing but the ID; unlike DeleteDowntime it has no author, so the audit record's
  // principal is what names the caller.
  return Answer<v1::DeleteCommentResponse>(
      Send(ctx, command::DeleteComment{.comment_id = req.Msg().comment_id()}));
}

std::shared_ptr<CommandService> NewCommandService(base::Chan<command::Request> out,
                                                  std::shared_ptr<const clock::Clock> clk,
                                                  std::shared_ptr<ident::Source> ids,
                                                  std::shared_ptr<audit::Log> log,
                                                  CommandServiceOptions options) {
  return std::make_shared<CommandService>(std::move(out), std::move(clk), std::move(ids),
                                          std::move(log), std::move(options));
}

}  // namespace orvel::api
