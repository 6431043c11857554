#pragma once
// CommandService: the 15 procedures of orvel.v1.CommandService. Each turns
// its request into a command (ProcessCheckResults into one per item),
// checking every field on the way, and hands it over: validate, record in
// the audit log, offer it on the command channel until the engine's side
// takes it or the call's context ends, then wait for the engine's answer
// and record that too. Success means the engine applied the command and its
// facts are durable. Conversion errors are answered invalid_argument and
// neither audited nor sent. Safe from any number of threads.
//
//   base::Chan<command::Request> commands;   // unbuffered, read by the engine
//   auto svc = api::NewCommandService(commands, clk, std::make_shared<ident::Random>(), log);

#include <memory>
#include <string>

#include "absl/time/time.h"
#include "audit/log.h"
#include "audit/record.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "clock/clock.h"
#include "command/command.h"
#include "command/reply.h"
#include "ident/ident.h"
#include "orvel/v1/command.pb.h"
#include "orvel/v1/orvelv1connect/command.connect.h"
#include "platform/connect/envelope.h"

namespace orvel::api {

struct CommandServiceOptions {
  // When not empty, a command aimed at a label selector is refused with
  // failed_precondition and this message, recorded as rejected with it:
  // for a process that can hand on only commands for single objects.
  std::string refuse_selectors;
  // Where an outcome record that cannot be written is told; nowhere unless
  // set.
  base::log::Logger logger;
  // How long a call whose context has ended keeps waiting for the engine's
  // answer, so that its record is written on the call's thread; an answer
  // later than that is recorded on the thread that gives it. Short: a stop
  // of the server ends every call's context and then waits for its thread.
  absl::Duration late_answer = absl::Seconds(1);
};

// Every procedure takes the author from the identity the role check left in
// the context when there is one (so a caller cannot act under another name),
// else from the request. The hand-over's audit records carry that identity
// and the procedure and peer of the audit interceptor (empty without them).
// Answers of the hand-over:
//   invalid_argument with Validate's message ("target: must name one
//     object"), recorded as rejected;
//   internal with the encoder's message, not recorded;
//   unavailable "audit log unavailable: <cause>" when the accepted record
//     cannot be written; nothing is sent;
//   deadline_exceeded or canceled with the context's text when the context
//     ends before the command is taken; a second record, rejected with
//     "hand-over: <the context's text>", follows the accepted one.
// Once the engine has taken the command, the call answers what the engine
// did, and a second record says the same (applied, or rejected with the
// engine's text as the reason):
//   ok when applied and committed;
//   not_found, failed_precondition or unavailable with the engine's text for
//     a command it did not apply (command::kErrNotFound ...), unavailable for
//     any other answer;
//   deadline_exceeded or canceled when the call's context ends first; the
//     engine's answer is still recorded when it comes.
class CommandService final : public v1::orvelv1connect::CommandServiceHandler {
 public:
  // Prefer NewCommandService.
  CommandService(base::Chan<command::Request> out, std::shared_ptr<const clock::Clock> clk,
                 std::shared_ptr<ident::Source> ids, std::shared_ptr<audit::Log> log,
                 CommandServiceOptions options = {});
  CommandService(const CommandService&) = delete;
  CommandService& operator=(const CommandService&) = delete;

  // v1::orvelv1connect::CommandServiceHandler
  // A result stamped with executed_at, else the current time.
  base::Result<platform::connect::Response<v1::ProcessCheckResultResponse>> ProcessCheckResult(
      const base::Context& ctx,
      const platform::connect::Request<v1::ProcessCheckResultRequest>& req) override;
  // Converts every item before sending any ("results[1]: status: ..."),
  // then sends them in order, stopping at the first failing hand-over, and
  // waits for the engine's answer to each that was taken; answers the first
  // failure in the items' order.
  base::Result<platform::connect::Response<v1::ProcessCheckResultsResponse>> ProcessCheckResults(
      const base::Context& ctx,
      const platform::connect::Request<v1::ProcessCheckResultsRequest>& req) override;
  base::Result<platform::connect::Response<v1::AcknowledgeProblemResponse>> AcknowledgeProblem(
      const base::Context& ctx,
      const platform::connect::Request<v1::AcknowledgeProblemRequest>& req) override;
  base::Result<platform::connect::Response<v1::RemoveAcknowledgementResponse>>
  RemoveAcknowledgement(
      const base::Context& ctx,
      const platform::connect::Request<v1::RemoveAcknowledgementRequest>& req) override;
  // Fixed without a kind, flexible or triggered with one.
  base::Result<platform::connect::Response<v1::ScheduleDowntimeResponse>> ScheduleDowntime(
      const base::Context& ctx,
      const platform::connect::Request<v1::ScheduleDowntimeRequest>& req) override;
  base::Result<platform::connect::Response<v1::DeleteDowntimeResponse>> DeleteDowntime(
      const base::Context& ctx,
      const platform::connect::Request<v1::DeleteDowntimeRequest>& req) override;
  base::Result<platform::connect::Response<v1::SendCustomNotificationResponse>>
  SendCustomNotification(
      const base::Context& ctx,
      const platform::connect::Request<v1::SendCustomNotificationRequest>& req) override;
  base::Result<platform::connect::Response<v1::SetProgramNotificationsResponse>>
  SetProgramNotifications(
      const base::Context& ctx,
      const platform::connect::Request<v1::SetProgramNotificationsRequest>& req) override;
  base::Result<platform::connect::Response<v1::SetObjectNotificationsResponse>>
  SetObjectNotifications(
      const base::Context& ctx,
      const platform::connect::Request<v1::SetObjectNotificationsRequest>& req) override;
  base::Result<platform::connect::Response<v1::SetContactNotificationsResponse>>
  SetContactNotifications(
      const base::Context& ctx,
      const platform::connect::Request<v1::SetContactNotificationsRequest>& req) override;
  base::Result<platform::connect::Response<v1::SetProgramToggleResponse>> SetProgramToggle(
      const base::Context& ctx,
      const platform::connect::Request<v1::SetProgramToggleRequest>& req) override;
  base::Result<platform::connect::Response<v1::SetObjectToggleResponse>> SetObjectToggle(
      const base::Context& ctx,
      const platform::connect::Request<v1::SetObjectToggleRequest>& req) override;
  // At `at` when given, else the zero time (as soon as possible).
  base::Result<platform::connect::Response<v1::ScheduleCheckResponse>> ScheduleCheck(
      const base::Context& ctx,
      const platform::connect::Request<v1::ScheduleCheckRequest>& req) override;
  // Answers the new comment's identifier.
  base::Result<platform::connect::Response<v1::AddCommentResponse>> AddComment(
      const base::Context& ctx,
      const platform::connect::Request<v1::AddCommentRequest>& req) override;
  base::Result<platform::connect::Response<v1::DeleteCommentResponse>> DeleteComment(
      const base::Context& ctx,
      const platform::connect::Request<v1::DeleteCommentRequest>& req) override;

 private:
  // A command the engine has taken, with its accepted record.
  struct Handed {
    audit::Record accepted;
    std::shared_ptr<command::Reply> reply;
  };
  base::Result<Handed> HandOver(const base::Context& ctx, command::Command c);
  base::Status Await(const base::Context& ctx, Handed handed);
  base::Status Send(const base::Context& ctx, command::Command c);

  const base::Chan<command::Request> out_;
  const std::shared_ptr<const clock::Clock> clk_;
  const std::shared_ptr<ident::Source> ids_;
  const std::shared_ptr<audit::Log> log_;
  const CommandServiceOptions options_;
};

// A service sending on out (unbuffered in the process, so that each call
// waits for the engine); clk, ids and log must be non-null.
std::shared_ptr<CommandService> NewCommandService(base::Chan<command::Request> out,
                                                  std::shared_ptr<const clock::Clock> clk,
                                                  std::shared_ptr<ident::Source> ids,
                                                  std::shared_ptr<audit::Log> log,
                                                  CommandServiceOptions options = {});

}  // namespace orvel::api
