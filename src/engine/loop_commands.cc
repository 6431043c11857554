// The loop's operator commands and passive results: dispatch by type,
// target resolution, and the one-object operations, each appending at most
// one fact and then doing what must follow at once. Each object a command
// reaches and leaves alone is told to its outcome with the reason; what it
// appends is told once committed.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "base/overloaded.h"
#include "base/strings.h"
#include "command/command.h"
#include "command/reply.h"
#include "engine/command_outcome.h"
#include "engine/downtimes.h"
#include "engine/loop_internal.h"

namespace orvel::engine {

using detail::LoopCore;

namespace {

// How a targeted command is named in warnings and when passed on, and its
// warning for an object without a check.
struct Names {
  // Goes into the "command" field of the warnings ResolveTarget logs.
  std::string_view label;
  // Handed to ForwardOrDrop when the object belongs to another owner.
  std::string_view what;
  // Serves twice in Targeted: as the log message and, with the quoted object id added, as the text
  // of the not_found answer.
  std::string_view unknown;
};

constexpr Names kAcknowledge{"ACKNOWLEDGE_PROBLEM", "acknowledge",
                             "engine: acknowledge for an unknown object"};
constexpr Names kRemoveAck{"REMOVE_ACKNOWLEDGEMENT", "remove acknowledgement",
                           "engine: remove acknowledgement for an unknown object"};
constexpr Names kScheduleCheck{"SCHEDULE_CHECK", "schedule check",
                               "engine: schedule check for an unknown object"};
// Shared by the fixed, flexible and triggered downtime commands, so a warning about any of the
// three carries the same label.
constexpr Names kDowntime{"SCHEDULE_DOWNTIME", "downtime",
                          "engine: downtime for an unknown object"};
constexpr Names kComment{"ADD_COMMENT", "comment", "engine: comment for an unknown object"};
constexpr Names kCustom{"SEND_CUSTOM_NOTIFICATION", "custom notification",
                        "engine: custom notification for an unknown object"};
constexpr Names kObjectNotifications{"SET_OBJECT_NOTIFICATIONS", "notification toggle",
                                     "engine: notification toggle for an unknown object"};
constexpr Names kObjectToggle{"SET_OBJECT_TOGGLE", "toggle",
                              "engine: toggle for an unknown object"};

// The command for one object as it is passed to that object's owner.
template <class C>
command::Command Narrowed(const C& c, const state::ObjectID& id) {
  // The branch must be if constexpr: the untaken side is then not instantiated, so AddComment
  // needs no Retarget.
  if constexpr (std::is_same_v<C, command::AddComment>) {
    (void)id;
    return c;  // it names one object already
  } else {
    // The copy names this one object instead of the original target. Passing a selector on whole
    // would have the receiver resolve it again and reach objects this loop already handles itself.
    return c.Retarget(command::NewObjectTarget(id));
  }
}

// A warning's text as an answer: the message and the object it is about.
std::string About(std::string_view message, std::string_view what) {
  // The id is quoted so that it stands apart from the message, whatever characters it holds.
  return absl::StrCat(base::ToAbsl(message), " ", base::Quote(what));
}

// Answered commands taken off the middle once this many more are kept.
constexpr size_t kCompactAfter = 64;

}  // namespace

// The command operations over one Loop; made per command, holds nothing.
class CommandOps {
 public:
  // out: the outcome of the command; null when nobody waits for it.
  CommandOps(LoopCore& l, const base::Context& ctx, bool may_forward, CommandOutcome* out)
      : l_(l), ctx_(ctx), may_forward_(may_forward), out_(out) {}

  // An error returned from here ends the loop, so it is kept for failures of the engine's own
  // work. A command that cannot be carried out is logged, refused through the outcome and still
  // returns ok.
  base::Status Apply(const command::Command& c) {
    // std::visit throws on a variant that lost its value, so this case has to be caught before the
    // dispatch below.
    if (c.valueless_by_exception()) {
      l_.slogger_.Warn("engine: unsupported command on the command channel", {{"type", "none"}});
      Reach(1);
      Refuse(command::kErrFailedPrecondition, "engine: unsupported command");
      return base::OkStatus();
    }
    // There is no catch-all handler, so a command type added to the variant does not compile until
    // it gets a case here. Commands with a target go through Targeted, which handles lookup and
    // ownership once for them; the others count themselves as reaching one thing.
    return std::visit(
        base::Overloaded{
            [&](const command::AcknowledgeProblem& x) {
              return Targeted(x, kAcknowledge, &CommandOps::AcknowledgeProblemOne);
            },
            [&](const command::RemoveAcknowledgement& x) {
              return Targeted(x, kRemoveAck, &CommandOps::RemoveAcknowledgementOne);
            },
            [&](const command::ScheduleCheck& x) {
              return Targeted(x, kScheduleCheck, &CommandOps::ScheduleCheckOne);
            },
            [&](const command::ScheduleDowntime& x) {
              return Targeted(x, kDowntime, &CommandOps::ScheduleDowntimeOne);
            },
            [&](const command::ScheduleFlexibleDowntime& x) {
              return Targeted(x, kDowntime, &CommandOps::ScheduleFlexibleDowntimeOne);
            },
            [&](const command::ScheduleTriggeredDowntime& x) {
              return Targeted(x, kDowntime, &CommandOps::ScheduleTriggeredDowntimeOne);
            },
            [&](const command::DeleteDowntime& x) { return DeleteDowntime(x); },
            [&](const command::AddComment& x) {
              return Targeted(x, kComment, &CommandOps::AddCommentOne);
            },
            [&](const command::DeleteComment& x) { return DeleteComment(x); },
            [&](const command::SendCustomNotification& x) {
              return Targeted(x, kCustom, &CommandOps::SendCustomNotificationOne);
            },
            [&](const command::SetProgramNotifications& x) {
              // A program-wide switch has no object, hence no lookup and no ownership test: the
              // engine that receives it appends the fact itself.
              Reach(1);
              return Append(eventlog::NewProgramNotificationsSet(x.enabled, x.author, Now()));
            },
            [&](const command::SetObjectNotifications& x) {
              return Targeted(x, kObjectNotifications, &CommandOps::SetObjectNotificationsOne);
            },
            [&](const command::SetContactNotifications& x) {
              Reach(1);
              return Append(eventlog::NewContactNotificationsSet(x.contact, x.kind, x.enabled,
                                                                 x.author, Now()));
            },
            [&](const command::SetProgramToggle& x) {
              Reach(1);
              return Append(eventlog::NewProgramToggleSet(x.toggle, x.enabled, x.author, Now()));
            },
            [&](const command::SetObjectToggle& x) {
              return Targeted(x, kObjectToggle, &CommandOps::SetObjectToggleOne);
            },
            [&](const command::ProcessCheckResult& x) { return Passive(x.result); },
        },
        c);
  }

  // Serves both the ProcessCheckResult command and the passive channel (ApplyPassive). In the
  // second case there is no outcome, and a refused result shows only in the log.
  base::Status Passive(const state::CheckResult& result) {
    const state::ObjectID& id = result.object_id;
    Reach(1);
    const state::Check* check = l_.objects_->Find(id);
    // An object takes passive results if its check says so or if it has freshness settings; either
    // is enough. An object without a check entry is turned away here too.
    if (check == nullptr || !(check->accept_passive || l_.objects_->Freshness(id))) {
      constexpr std::string_view kNotPassive =
          "engine: passive result for an object not configured as passive";
      l_.slogger_.Warn(kNotPassive, {{"object", id.String()}});
      // The log line is the same for both cases, but the answer tells them apart: a known object
      // gets failed_precondition, an id the configuration does not hold gets not_found.
      if (IsKnown(id)) {
        Refuse(command::kErrFailedPrecondition, About(kNotPassive, id.String()));
      } else {
        Refuse(command::kErrNotFound,
               About("engine: passive result for an unknown object", id.String()));
      }
      return base::OkStatus();
    }
    // Only the owner decides a result. Deciding it here for a foreign object would put a second
    // writer on that object's state.
    if (l_.Owns(id)) return l_.Decide(ctx_, eventlog::Origin::kPassive, result);
    l_.ForwardOrDrop(ctx_, id, may_forward_, "passive result", command::ProcessCheckResult{result});
    return base::OkStatus();
  }

  // The objects a target names, in order, each once; none is the command's
  // answer not_found.
  std::vector<state::ObjectID> ResolveTarget(std::string_view label, const command::Target& t) {
    // An object named directly is returned without checking that it exists; Targeted does that, so
    // a wrong id is answered as an unknown object and not as an empty target.
    if (std::optional<state::ObjectID> id = t.Object()) return {*id};
    std::optional<command::SelectorTarget> sel = t.Selector();
    if (!sel) {
      l_.slogger_.Warn("engine: zero target resolved to nothing", {{"command", label}});
      Refuse(command::kErrNotFound, "engine: zero target resolved to nothing");
      return {};
    }
    // Without a label index the list stays empty, and a selector is answered as having matched
    // nothing.
    std::vector<state::ObjectID> matches;
    if (l_.label_index_) matches = l_.label_index_->Select(sel->selector);
    const std::string text = sel->selector.String();
    const std::string_view scope = command::String(sel->kind);
    if (matches.empty()) {
      l_.slogger_.Warn("engine: selector matched no objects",
                       {{"command", label}, {"selector", text}, {"scope", scope}});
      Refuse(command::kErrNotFound, absl::StrCat(About("engine: selector matched no objects", text),
                                                 " (scope ", base::ToAbsl(scope), ")"));
      return {};
    }
    // The selector may match hosts and services alike; the projection turns the matches into the
    // kind the command is meant for.
    std::vector<state::ObjectID> out = ProjectKind(matches, sel->kind);
    // Reached when there were matches but none of the wanted kind. One matched host with no
    // services, under service scope, gives matches = 1 and an empty result, and the separate
    // message tells this from a selector that matched nothing.
    if (out.empty()) {
      l_.slogger_.Warn(
          "engine: selector matched objects that project to nothing",
          {{"command", label}, {"selector", text}, {"scope", scope}, {"matches", matches.size()}});
      Refuse(command::kErrNotFound,
             absl::StrCat(About("engine: selector matched objects that project to nothing", text),
                          " (scope ", base::ToAbsl(scope), ")"));
    }
    return out;
  }

  // For kHost, a service stands for its host: web/http, web/ssh and db give web, db. For kService,
  // a host stands for its services: web and web/http, where web has http and ssh, give web/http
  // and web/ssh. Another kind gives an empty list.
  std::vector<state::ObjectID> ProjectKind(const std::vector<state::ObjectID>& ids,
                                           command::Kind kind) {
    std::vector<state::ObjectID> out;
    // Without this set a host with five matched services would be acted on five times, with five
    // facts appended.
    absl::flat_hash_set<state::ObjectID> taken;
    auto take = [&](state::ObjectID id) {
      // The set takes a copy first, and only then is the id moved to the list, so the order of
      // first appearance is kept.
      if (taken.insert(id).second) out.push_back(std::move(id));
    };
    for (const state::ObjectID& id : ids) {
      if (kind == command::Kind::kHost) {
        take(id.IsHost() ? id : state::NewHostID(id.host));
      } else if (kind == command::Kind::kService) {
        if (!id.IsHost()) {
          take(id);
          continue;
        }
        // Without a topology a host cannot be expanded and is skipped, while services matched
        // directly still get through.
        if (!l_.topology_) continue;
        for (const std::string& s : l_.topology_->Services(id.host)) {
          take(state::NewServiceID(id.host, s));
        }
      }
    }
    return out;
  }

 private:
  bool IsKnown(const state::ObjectID& id) const { return l_.objects_->Has(id); }
  // Does nothing when nobody waits for the command, so the operations need not test for an outcome
  // themselves.
  void Reach(int n) {
    if (out_ != nullptr) out_->Reached(n);
  }
  // The command left an object alone, for this reason of kind.
  void Refuse(const base::Error& kind, std::string why) {
    // Only the answer is produced here; callers log separately, because a command without a
    // responder would otherwise leave no trace of the refusal.
    if (out_ != nullptr) out_->NotApplied(command::NewOutcomeError(kind, std::move(why)));
  }
  base::Time Now() const { return l_.clk_->Now(); }
  // Hands over one fact per call, so an operation that needs two facts makes two calls, and the
  // first stands on its own if the second fails.
  base::Status Append(eventlog::Payload p) {
    return l_.AppendFacts(ctx_, {l_.spare_.NewFact(std::move(p))});
  }

  // Runs one operation over the objects of a target. If a selector yields three objects, one
  // unknown, one foreign and one owned, the outcome is told of three: the first is refused, the
  // second goes to ForwardOrDrop and the third is handled by the operation.
  template <class C>
  base::Status Targeted(const C& c, const Names& names,
                        base::Status (CommandOps::*one)(const state::ObjectID&, const C&)) {
    const std::vector<state::ObjectID> ids = ResolveTarget(names.label, c.target);
    // The count is told before the objects are worked on. When the target resolved to nothing it
    // is 0, and ResolveTarget has already given the reason.
    Reach(static_cast<int>(ids.size()));
    for (const state::ObjectID& id : ids) {
      // Tested before ownership, so an unknown id is refused here and not passed on. The loop then
      // continues: one bad object does not stop the others.
      if (!IsKnown(id)) {
        l_.slogger_.Warn(names.unknown, {{"object", id.String()}});
        Refuse(command::kErrNotFound, About(names.unknown, id.String()));
        continue;
      }
      if (!l_.Owns(id)) {
        l_.ForwardOrDrop(ctx_, id, may_forward_, names.what, Narrowed(c, id));
        continue;
      }
      // An error stops the walk at once. Objects handled before it keep what was appended for
      // them, and the later ones are not touched.
      ORVEL_RETURN_IF_ERROR((this->*one)(id, c));
    }
    return base::OkStatus();
  }

  // Needs an open problem: an object that is OK, pending or has no row yet is refused, and nothing
  // is appended for it.
  base::Status AcknowledgeProblemOne(const state::ObjectID& id,
                                     const command::AcknowledgeProblem& c) {
    auto row = l_.projected_->find(id);
    // A missing row reads as pending, which the next test refuses in the same way as OK.
    const state::Status status =
        row == l_.projected_->end() ? state::Status::kPending : row->second.state.status;
    if (status == state::Status::kPending || status == state::Status::kOk) {
      constexpr std::string_view kNoProblem =
          "engine: acknowledge for an object with no open problem";
      l_.slogger_.Warn(kNoProblem, {{"object", id.String()}});
      Refuse(command::kErrFailedPrecondition, About(kNoProblem, id.String()));
      return base::OkStatus();
    }
    // Read once, so that the acknowledgement, its comment and the notification carry the same
    // instant.
    const base::Time now = Now();
    ORVEL_RETURN_IF_ERROR(
        Append(eventlog::NewAcknowledgementSet(id, c.author, c.comment, c.sticky, now)));
    // A persistent acknowledgement with an empty text adds no comment, as there would be nothing
    // to keep.
    if (c.persistent && !c.comment.empty()) {
      // A comment of its own outlives the acknowledgement; its id follows
      // from the object and the instant, as the command carries none.
      ORVEL_RETURN_IF_ERROR(Append(eventlog::NewCommentAdded(
          id, absl::StrCat(id.String(), "|ack|", base::FormatRFC3339Nano(now)), c.author, c.comment,
          now)));
    }
    // Reached only after the appends succeeded, so nobody is notified of an acknowledgement that
    // could not be appended.
    if (!c.notify) return base::OkStatus();
    return NotifyAcknowledgement(id, c, now);
  }

  base::Status NotifyAcknowledgement(const state::ObjectID& id,
                                     const command::AcknowledgeProblem& c, const base::Time& at) {
    return NotifyAs(id, state::NotifyKind::kAcknowledgement, at, c.author, c.comment);
  }

  // A notification of kind from the object's row, at and anchored at `at`.
  base::Status NotifyAs(const state::ObjectID& id, state::NotifyKind kind, const base::Time& at,
                        const std::string& author, const std::string& comment) {
    // The notification describes the object as its row stands now; no new check result is
    // involved, which is why the instant has to come from the caller.
    const projection::Object& r = l_.Row(id);
    return l_.NotifyEval(ctx_, NotifyInput{id, kind, r.state, at, r.state.status, r.output,
                                           r.perfdata, at, author, comment});
  }

  // Does not look whether an acknowledgement is set: the clearing fact is appended either way, and
  // the command is not refused.
  base::Status RemoveAcknowledgementOne(const state::ObjectID& id,
                                        const command::RemoveAcknowledgement&) {
    return Append(eventlog::NewAcknowledgementCleared(id, "", Now()));
  }

  // Changes the schedule only and appends no fact. Configured processes are refused even when
  // forced; a passive object gets through only if forced and if its freshness settings have
  // run_check.
  base::Status ScheduleCheckOne(const state::ObjectID& id, const command::ScheduleCheck& c) {
    const std::optional<state::Freshness> passive = l_.objects_->Freshness(id);
    // A passive object runs only its stale check, and only when forced.
    if ((passive && !(c.forced && passive->run_check)) || l_.IsConfiguredProcess(id)) {
      constexpr std::string_view kNeverRuns =
          "engine: schedule check for an object this engine never runs";
      l_.slogger_.Debug(kNeverRuns, {{"object", id.String()}});
      Refuse(command::kErrFailedPrecondition, About(kNeverRuns, id.String()));
      return base::OkStatus();
    }
    const base::Time now = Now();
    // A time in the past becomes now, and then the regular due time caps it. At 10:00, a request
    // for 09:50 becomes 10:00, and a request for 10:30 with the regular check due at 10:05 becomes
    // 10:05.
    base::Time t = c.at < now ? now : c.at;
    // Never later than the object's regular due time, which stays as it is.
    if (std::optional<base::Time> due = l_.slots_.DueOf(id); due && *due < t) t = *due;
    // The forced mark lives on the slot, not on the schedule entry, so it is set before the entry
    // goes in. An unforced request leaves an earlier mark as it is.
    const uint32_t slot = l_.SlotOf(id);
    // Forced, it runs even while checks are switched off (SubmitDue).
    if (c.forced) l_.slots_[slot].forced = true;
    l_.sched_->Schedule({id, t, slot});
    return base::OkStatus();
  }

  // The downtime's id is built from the object, start and end; author and comment play no part in
  // it. The flexible and triggered forms use the same three inputs.
  base::Status ScheduleDowntimeOne(const state::ObjectID& id, const command::ScheduleDowntime& c) {
    return Scheduled(
        id, eventlog::NewDowntimeScheduled(id, notify::NewDowntimeID(id, c.start, c.end), c.author,
                                           c.comment, c.start, c.end, Now()));
  }
  // The duration travels in the fact only and does not enter the id.
  base::Status ScheduleFlexibleDowntimeOne(const state::ObjectID& id,
                                           const command::ScheduleFlexibleDowntime& c) {
    return Scheduled(id, eventlog::NewFlexibleDowntimeScheduled(
                             id, notify::NewDowntimeID(id, c.start, c.end), c.author, c.comment,
                             c.start, c.end, c.duration, Now()));
  }
  // Here c.by links the downtime to what triggers it. DeleteDowntime has to follow such links when
  // it cancels a downtime with triggered children.
  base::Status ScheduleTriggeredDowntimeOne(const state::ObjectID& id,
                                            const command::ScheduleTriggeredDowntime& c) {
    return Scheduled(id, eventlog::NewTriggeredDowntimeScheduled(
                             id, notify::NewDowntimeID(id, c.start, c.end), c.by, c.author,
                             c.comment, c.start, c.end, Now()));
  }
  // The append has to come first: ArmDowntimeTimers gets only the object id, so it can learn of
  // the new downtime only from the loop's state. If the append fails, no timers are armed.
  base::Status Scheduled(const state::ObjectID& id, eventlog::Payload fact) {
    ORVEL_RETURN_IF_ERROR(Append(std::move(fact)));
    l_.ArmDowntimeTimers(id, Now());
    return base::OkStatus();
  }

  // The command carries only a downtime id, so the object is looked up first. The variable owner
  // is the object the downtime belongs to; whether this engine owns that object is asked
  // separately below.
  base::Status DeleteDowntime(const command::DeleteDowntime& c) {
    Reach(1);
    std::optional<state::ObjectID> owner = l_.FindDowntimeOwner(c.downtime_id);
    if (!owner) {
      constexpr std::string_view kUnknown = "engine: cancel for an unknown downtime id";
      l_.slogger_.Warn(kUnknown, {{"downtime_id", c.downtime_id}});
      Refuse(command::kErrNotFound, About(kUnknown, c.downtime_id));
      return base::OkStatus();
    }
    const state::ObjectID id = *owner;
    if (!l_.Owns(id)) {
      // Passed on unchanged: the downtime id already narrows it to one object.
      l_.ForwardOrDrop(ctx_, id, may_forward_, "cancel", c);
      return base::OkStatus();
    }
    // Copied before the append, because the pointer leads into the row's suppression state, which
    // the cancelling fact changes; the notification still needs the window afterwards.
    std::optional<notify::Downtime> d;
    if (const notify::Downtime* found = l_.Row(id).suppression.FindDowntime(c.downtime_id)) {
      d = *found;
    }
    const base::Time now = Now();
    ORVEL_RETURN_IF_ERROR(Append(eventlog::NewDowntimeCancelled(id, c.downtime_id, c.author, now)));
    // Only a downtime in effect is announced as cancelled. For a window from 10:00 to 12:00,
    // cancelling at 11:00 notifies, while cancelling at 09:00 just removes it silently.
    if (d && notify::Window(*d).Contains(now)) {
      ORVEL_RETURN_IF_ERROR(NotifyDowntimeCancelled(id, *d, now));
    }
    // Starts with the downtime just cancelled, so a chain of triggers that leads back to it does
    // not cancel it again.
    absl::flat_hash_set<std::string> visited = {c.downtime_id};
    return l_.CancelTriggeredChildren(ctx_, c.downtime_id, now, visited);
  }

  base::Status NotifyDowntimeCancelled(const state::ObjectID& id, const notify::Downtime& d,
                                       const base::Time& at) {
    return l_.NotifyEval(
        ctx_, NewDowntimeNotifyInput(id, state::NotifyKind::kDowntimeCancelled, d, l_.Row(id), at));
  }

  // The comment's id comes from the command, unlike that of an acknowledgement's comment, which is
  // built from the object and the time.
  base::Status AddCommentOne(const state::ObjectID& id, const command::AddComment& c) {
    return Append(eventlog::NewCommentAdded(id, c.id, c.author, c.text, Now()));
  }

  // Works like DeleteDowntime: find the object from the id, pass the command on if another engine
  // owns it, otherwise append one fact.
  base::Status DeleteComment(const command::DeleteComment& c) {
    Reach(1);
    std::optional<state::ObjectID> owner = FindCommentOwner(c.comment_id);
    if (!owner) {
      constexpr std::string_view kUnknown = "engine: delete for an unknown comment id";
      l_.slogger_.Warn(kUnknown, {{"comment_id", c.comment_id}});
      Refuse(command::kErrNotFound, About(kUnknown, c.comment_id));
      return base::OkStatus();
    }
    if (!l_.Owns(*owner)) {
      l_.ForwardOrDrop(ctx_, *owner, may_forward_, "delete comment", c);
      return base::OkStatus();
    }
    return Append(eventlog::NewCommentDeleted(*owner, c.comment_id, Now()));
  }

  // Walks the comments of the projected rows one by one and stops at the first match, so the cost
  // grows with the number of rows and comments.
  std::optional<state::ObjectID> FindCommentOwner(std::string_view comment_id) const {
    for (const auto& [id, row] : *l_.projected_) {
      for (const projection::Comment& c : row.comments) {
        if (c.id == comment_id) return id;
      }
    }
    return std::nullopt;
  }

  // Needs no open problem, unlike an acknowledgement: the current row is sent whatever its status.
  base::Status SendCustomNotificationOne(const state::ObjectID& id,
                                         const command::SendCustomNotification& c) {
    return NotifyAs(id, state::NotifyKind::kCustom, Now(), c.author, c.comment);
  }

  base::Status SetObjectNotificationsOne(const state::ObjectID& id,
                                         const command::SetObjectNotifications& c) {
    return Append(eventlog::NewObjectNotificationsSet(id, c.enabled, c.author, Now()));
  }

  base::Status SetObjectToggleOne(const state::ObjectID& id, const command::SetObjectToggle& c) {
    return Append(eventlog::NewObjectToggleSet(id, c.toggle, c.enabled, c.author, Now()));
  }

  // Borrowed, like the context and the outcome below, so a CommandOps must not outlive the call
  // that made it.
  LoopCore& l_;
  const base::Context& ctx_;
  const bool may_forward_;
  CommandOutcome* const out_;
};

// Returns an error only when the loop has to end. Refusals and an unavailable log are told to the
// responder, and the loop goes on.
base::Status LoopCore::ApplyCommand(const base::Context& ctx, command::Request request,
                                    bool may_forward) {
  // With nobody waiting there is no answer to track, so the command is applied directly, without
  // the availability test below.
  if (!request.responder) {
    return CommandOps(*this, ctx, may_forward, nullptr).Apply(request.command);
  }
  auto outcome = std::make_shared<CommandOutcome>(std::move(request.responder));
  // Nothing can be made durable now: a command applied here would wait for
  // its answer until the log takes writes again, or be lost with the
  // engine if it never does.
  if (base::Status down = commit_->Unavailable(); !down.ok()) {
    outcome->Fail(command::WrapOutcomeError(command::kErrUnavailable, down.error(),
                                            "engine: event log unavailable"));
    return base::OkStatus();
  }
  // Names the command in progress while its operations run. It is cleared before the status is
  // looked at, so that neither the error path nor later work finds a finished command there.
  applying_ = outcome;
  base::Status st = CommandOps(*this, ctx, may_forward, outcome.get()).Apply(request.command);
  applying_.reset();
  if (!st.ok()) {
    // The loop ends with st; what the command did is not known to stand.
    outcome->Fail(
        command::WrapOutcomeError(command::kErrUnavailable, st.error(), "engine: command failed"));
    return st;
  }
  // Sealed only once Apply has returned, when the objects are counted and the direct refusals are
  // made. A command that merely collected refusals may be answered by now and then never enters
  // the queue.
  outcome->Seal();
  if (outcome->Answered()) return st;
  // Kept because the answer depends on commits or on other owners still to come; the queue is also
  // how the loop can find commands left open when it ends.
  unanswered_.push_back(std::move(outcome));
  // Commits come back in order, so answered commands gather at the front;
  // one held up by an owner's answer is passed by the rest now and then.
  while (!unanswered_.empty() && unanswered_.front()->Answered()) unanswered_.pop_front();
  // The limit moves with what the last sweep left behind. If 10 were still open, the next sweep
  // comes at 75 entries, so long-waiting commands do not cause a full pass for each new one.
  if (unanswered_.size() > unanswered_compacted_ + kCompactAfter) {
    std::erase_if(unanswered_, [](const auto& o) { return o->Answered(); });
    unanswered_compacted_ = unanswered_.size();
  }
  return st;
}

// Has no outcome and does not ask whether the log is available; a result that is not accepted is
// only logged.
base::Status LoopCore::ApplyPassive(const base::Context& ctx, const state::CheckResult& result,
                                    bool may_forward) {
  return CommandOps(*this, ctx, may_forward, nullptr).Passive(result);
}

}  // namespace orvel::engine
