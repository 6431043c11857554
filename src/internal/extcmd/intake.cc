#include "internal/extcmd/intake.h"

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "absl/time/time.h"
#include "audit/record.h"
#include "base/strings.h"
#include "internal/extcmd/parse.h"

namespace orvel::extcmd {
namespace {

// Pipe commands taken and not yet answered, at most; the pipe waits beyond.
constexpr size_t kOutcomesDue = 256;

// How long a Livestatus command whose client has gone keeps its thread
// waiting for the engine's answer, so that the answer is recorded there and
// not on the engine's thread.
constexpr absl::Duration kLateAnswer = absl::Seconds(30);

// The ordinary way for a stream or a reader to end.
bool IsStop(const base::Status& st) {
  return base::Is(st, base::kErrCanceled) || base::Is(st, base::kErrDeadlineExceeded);
}

// Records a pipe command as accepted: the record, or none when the command
// must not go on.
std::optional<audit::Record> AuditAndForward(const base::Context& ctx, const command::Command& cmd,
                                             audit::Log& audit, const clock::Clock& clk,
                                             const base::log::Logger& logger) {
  const command::Verb verb = command::VerbOf(cmd);
  base::Result<std::string> json = command::MarshalJSON(cmd);
  if (!json.ok()) {
    logger.Error("extcmd: audit marshal failed", {{"error", json.error()}, {"verb", verb}});
    return std::nullopt;
  }
  audit::Record record{
      .at = clk.Now(),
      .source = std::string(audit::kSourceExtcmd),
      .rpc = std::string(verb),
      .command = std::move(json).value(),
      .outcome = std::string(audit::kOutcomeAccepted),
  };
  if (base::Status st = audit.Append(ctx, record); !st.ok()) {
    logger.Error("extcmd: audit append failed", {{"error", st}, {"verb", verb}});
    return std::nullopt;
  }
  return record;
}

void RecordOutcome(audit::Log& audit, const clock::Clock& clk, const base::log::Logger& logger,
                   audit::Record accepted, const base::Status& outcome) {
  const audit::Record rec = audit::OutcomeOf(std::move(accepted), outcome, clk.Now());
  if (base::Status st = audit.Append(base::Context::Background(), rec); !st.ok()) {
    logger.Error("extcmd: audit outcome append failed", {{"error", st}, {"verb", rec.rpc}});
  }
}

// The command name as the line writes it, whether or not it is one we know.
std::string_view VerbOf(std::string_view line) {
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return {};
  std::string_view rest = line.substr(close + 1);
  return base::TrimSpace(rest.substr(0, rest.find(';')));
}

}  // namespace

void Narrow(const base::Context& ctx, CommandStream stream,
            const base::Chan<std::vector<state::CheckResult>>& passive,
            const base::Chan<command::Request>& commands, const base::Chan<Taken>& taken,
            audit::Log& audit, const clock::Clock& clk, const base::log::Logger& logger) {
  // The passive results of a batch go on together, and always before the
  // command that follows them: each send waits until the engine has taken
  // them, and it decides them before it takes anything else.
  std::vector<state::CheckResult> results;
  while (stream.NextBatch(ctx)) {
    for (command::Command& cmd : stream.Batch()) {
      if (auto* result = std::get_if<command::ProcessCheckResult>(&cmd)) {
        results.push_back(std::move(result->result));
        continue;
      }
      if (!results.empty() && !passive.Send(ctx, std::exchange(results, {})).ok()) return;
      std::optional<audit::Record> accepted = AuditAndForward(ctx, cmd, audit, clk, logger);
      if (!accepted) continue;
      auto [request, reply] = command::NewRequest(cmd);
      if (!commands.Send(ctx, std::move(request)).ok()) return;
      // The recorder always gets on (every request is answered), so this
      // wait ends also after ctx has.
      taken.Send(base::Context::Background(), Taken{*std::move(accepted), std::move(reply)})
          .IgnoreError();
    }
    if (!results.empty() && !passive.Send(ctx, std::exchange(results, {})).ok()) return;
  }
  if (const base::Status st = stream.Err(); !st.ok() && !IsStop(st)) {
    logger.Error("extcmd: command stream stopped", {{"error", st}});
  }
}

void RecordOutcomes(const base::Chan<Taken>& taken, audit::Log& audit, const clock::Clock& clk,
                    const base::log::Logger& logger) {
  for (;;) {
    base::Result<Taken> t = taken.Recv(base::Context::Background());
    if (!t.ok()) return;
    const base::Status outcome = t->reply->Wait(base::Context::Background());
    RecordOutcome(audit, clk, logger, std::move(t->accepted), outcome);
  }
}

std::unique_ptr<Submitter> NewSubmitter(base::Chan<command::Request> out, ident::Source& ids,
                                        audit::Log& audit,
                                        std::shared_ptr<const clock::Clock> clk) {
  return std::unique_ptr<Submitter>(new Submitter(std::move(out), ids, audit, std::move(clk)));
}

base::Status Submitter::Submit(const base::Context& ctx, std::string_view peer,
                               std::string_view line) {
  base::Result<command::Command> cmd = Parse(line, ids_);
  if (!cmd.ok()) {
    const audit::Record rejected{
        .at = clk_->Now(),
        .source = std::string(audit::kSourceLivestatus),
        .peer = std::string(peer),
        .rpc = std::string(VerbOf(line)),
        .outcome = std::string(audit::kOutcomeRejected),
        .reason = cmd.error().Text(),
    };
    if (base::Status st = log_.Append(ctx, rejected); !st.ok()) {
      return audit::LogUnavailable(st.error());
    }
    return cmd.error();
  }
  ORVEL_ASSIGN_OR_RETURN(std::string json, command::MarshalJSON(*cmd));
  const audit::Record accepted{
      .at = clk_->Now(),
      .source = std::string(audit::kSourceLivestatus),
      .peer = std::string(peer),
      .rpc = std::string(command::VerbOf(*cmd)),
      .command = std::move(json),
      .outcome = std::string(audit::kOutcomeAccepted),
  };
  if (base::Status st = log_.Append(ctx, accepted); !st.ok()) {
    return audit::LogUnavailable(st.error());
  }
  auto [request, reply] = command::NewRequest(std::move(cmd).value());
  ORVEL_RETURN_IF_ERROR(out_.Send(ctx, std::move(request)));
  const base::Status waited = reply->Wait(ctx);
  if (std::optional<base::Status> outcome = reply->Outcome()) {
    RecordOutcome(log_, *clk_, {}, accepted, *outcome);
    return *outcome;
  }
  // The client cannot be answered any more; the engine's answer is recorded
  // all the same.
  auto [late, cancel] = base::WithTimeout(base::Context::Background(), kLateAnswer);
  reply->Wait(late).IgnoreError();
  cancel();
  if (std::optional<base::Status> outcome = reply->Outcome()) {
    RecordOutcome(log_, *clk_, {}, accepted, *outcome);
  } else {
    reply->OnComplete([&log = log_, clk = clk_, accepted](const base::Status& outcome) {
      RecordOutcome(log, *clk, {}, accepted, outcome);
    });
  }
  return waited;
}

std::unique_ptr<PassiveIngestService> NewPassiveIngestService(
    std::unique_ptr<Reader> reader, base::Chan<std::vector<state::CheckResult>> out,
    base::Chan<command::Request> commands, std::shared_ptr<const clock::Clock> clk,
    base::log::Logger logger, audit::Log& audit) {
  return std::unique_ptr<PassiveIngestService>(
      new PassiveIngestService(std::move(reader), std::move(out), std::move(commands),
                               std::move(clk), std::move(logger), audit));
}

base::Status PassiveIngestService::RunLoop(base::Context ctx) {
  base::Status reader_err;
  {
    const base::Chan<Taken> taken(kOutcomesDue);
    std::jthread recorder([&] { RecordOutcomes(taken, audit_, *clk_, logger_); });
    {
      // Narrow may also stop on a channel closed under it; the reader must
      // not then wait for ever to hand over its next command.
      auto [run_ctx, stop] = base::WithCancel(ctx);
      std::jthread reader([&, run_ctx = run_ctx] { reader_err = reader_->RunLoop(run_ctx); });
      Narrow(run_ctx, reader_->Read(), out_, commands_, taken, audit_, *clk_, logger_);
      stop();
    }
    taken.Close();
  }
  commands_.Close();
  out_.Close();
  if (!reader_err.ok() && !IsStop(reader_err)) {
    return base::Wrap(reader_err.error(), "extcmd: command file reader stopped");
  }
  return ctx.Err();
}

}  // namespace orvel::extcmd
