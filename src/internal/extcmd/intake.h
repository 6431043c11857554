#pragma once
// Where parsed external commands go. From the pipe, passive results travel
// straight to the engine's passive input unaudited, and every other command
// is recorded in the audit log first (source "extcmd"); a Livestatus
// "COMMAND" line is recorded whether it parses or not (source
// "livestatus"). Every hand-over is an unbuffered channel, so the pipe, the
// reader and the engine move in step; the passive results of the lines one
// read brought go together, as one batch. What the engine then did with a
// command it took is recorded as a second record (audit::OutcomeOf).
//
// A command whose send is cut short by the end of the context stays
// recorded as accepted: the audit log only appends.

#include <memory>
#include <string_view>
#include <vector>

#include "audit/log.h"
#include "audit/record.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "clock/clock.h"
#include "command/command.h"
#include "command/reply.h"
#include "ident/ident.h"
#include "internal/extcmd/reader.h"
#include "state/check_result.h"

namespace orvel::extcmd {

// A pipe command the engine has taken, its outcome not recorded yet.
struct Taken {
  audit::Record accepted;
  std::shared_ptr<command::Reply> reply;
};

// Reads stream until it ends or ctx does. A passive result's CheckResult
// goes to passive, with the others of its batch up to the next command as
// one batch; any other command is audited as accepted (the clock's time,
// rpc its verb, command its JSON) and then sent on commands, or, when its
// record cannot be made or appended, dropped with an error log ("extcmd:
// audit marshal failed" / "extcmd: audit append failed" with "verb"). Each
// send waits until the value is taken; a command taken goes on to taken,
// whose reader records its outcome. A stream that ends with an
// error other than the end of a context is logged as
// "extcmd: command stream stopped".
void Narrow(const base::Context& ctx, CommandStream stream,
            const base::Chan<std::vector<state::CheckResult>>& passive,
            const base::Chan<command::Request>& commands, const base::Chan<Taken>& taken,
            audit::Log& audit, const clock::Clock& clk, const base::log::Logger& logger);

// Records the outcome of each command of taken, in order, once the engine
// has answered it (audit::OutcomeOf at the clock's time), until taken is
// closed and drained. A record that cannot be appended is logged as
// "extcmd: audit outcome append failed" with "verb".
void RecordOutcomes(const base::Chan<Taken>& taken, audit::Log& audit, const clock::Clock& clk,
                    const base::log::Logger& logger);

// The Livestatus command intake. Keeps no state of its own: Submit may run
// on many threads at once.
class Submitter {
 public:
  Submitter(const Submitter&) = delete;
  Submitter& operator=(const Submitter&) = delete;

  // Parses line and records it, with peer (the client's address), as
  // accepted or rejected. A rejected line gives the parse error; an
  // accepted command is sent on the output channel, waiting until it is
  // taken (ctx's error when ctx ends first), and then for the engine's
  // answer, which is recorded as a second record and given back: ok once
  // applied, else the engine's error (command::kErrNotFound ...). When ctx
  // ends before the answer, ctx's error is given and the answer is still
  // recorded when it comes. When the record cannot be appended, nothing is
  // sent and the result is audit::LogUnavailable(append error):
  // base::Is(err, audit::kErrLogUnavailable).
  base::Status Submit(const base::Context& ctx, std::string_view peer, std::string_view line);

 private:
  friend std::unique_ptr<Submitter> NewSubmitter(base::Chan<command::Request> out,
                                                 ident::Source& ids, audit::Log& audit,
                                                 std::shared_ptr<const clock::Clock> clk);
  Submitter(base::Chan<command::Request> out, ident::Source& ids, audit::Log& audit,
            std::shared_ptr<const clock::Clock> clk)
      : out_(std::move(out)), ids_(ids), log_(audit), clk_(std::move(clk)) {}

  base::Chan<command::Request> out_;
  ident::Source& ids_;
  audit::Log& log_;
  std::shared_ptr<const clock::Clock> clk_;
};

// out is the engine's local command channel; ids and audit must outlive the
// submitter and be safe to share between threads.
std::unique_ptr<Submitter> NewSubmitter(base::Chan<command::Request> out, ident::Source& ids,
                                        audit::Log& audit, std::shared_ptr<const clock::Clock> clk);

// The pipe intake of the engine: a reader and Narrow run together.
class PassiveIngestService {
 public:
  PassiveIngestService(const PassiveIngestService&) = delete;
  PassiveIngestService& operator=(const PassiveIngestService&) = delete;

  // Call once. Runs the reader on a thread of its own, Narrow on the
  // calling one and RecordOutcomes on another until ctx ends (then ctx's
  // error) or the reader fails ("extcmd: command file reader stopped:
  // <reader error>"); before it returns, the outcome of every command taken
  // is recorded. Closes the command channel and then the passive channel on
  // every way out.
  base::Status RunLoop(base::Context ctx);

 private:
  friend std::unique_ptr<PassiveIngestService> NewPassiveIngestService(
      std::unique_ptr<Reader> reader, base::Chan<std::vector<state::CheckResult>> out,
      base::Chan<command::Request> commands, std::shared_ptr<const clock::Clock> clk,
      base::log::Logger logger, audit::Log& audit);
  PassiveIngestService(std::unique_ptr<Reader> reader,
                       base::Chan<std::vector<state::CheckResult>> out,
                       base::Chan<command::Request> commands,
                       std::shared_ptr<const clock::Clock> clk, base::log::Logger logger,
                       audit::Log& audit)
      : reader_(std::move(reader)),
        out_(std::move(out)),
        commands_(std::move(commands)),
        clk_(std::move(clk)),
        logger_(std::move(logger)),
        audit_(audit) {}

  std::unique_ptr<Reader> reader_;
  base::Chan<std::vector<state::CheckResult>> out_;
  base::Chan<command::Request> commands_;
  std::shared_ptr<const clock::Clock> clk_;
  base::log::Logger logger_;
  audit::Log& audit_;
};

// out is the engine's passive input and commands the pipe's queue into the
// command merge, both unbuffered; audit must outlive the service.
std::unique_ptr<PassiveIngestService> NewPassiveIngestService(
    std::unique_ptr<Reader> reader, base::Chan<std::vector<state::CheckResult>> out,
    base::Chan<command::Request> commands, std::shared_ptr<const clock::Clock> clk,
    base::log::Logger logger, audit::Log& audit);

}  // namespace orvel::extcmd
