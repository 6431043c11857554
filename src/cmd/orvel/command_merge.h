#pragma once
// The command merge: the commands of the external-command pipe and those
// of the API and Livestatus, handed to the engine loop on one unbuffered
// output.

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "command/reply.h"
#include "internal/lifecycle/supervisor.h"

namespace orvel::cmd {

class CommandMerge final : public lifecycle::Service {
 public:
  CommandMerge(base::Chan<command::Request> fifo, base::Chan<command::Request> api,
               base::Chan<command::Request> out)
      : fifo_(std::move(fifo)), api_(std::move(api)), out_(std::move(out)) {}

  // The merged commands; closed when RunLoop returns.
  base::Chan<command::Request> Out() const { return out_; }

  // lifecycle::Service
  // Forwards whatever arrives on either input (either may be taken when
  // both are ready) until ctx ends, which gives ctx's error; an input found
  // closed is no longer waited on. With both closed it waits for nothing
  // and returns ctx's error (ok while ctx lives: a service that stopped on
  // its own). The output is closed on every way out. A request taken and
  // not handed on is dropped, which answers it unavailable.
  base::Status RunLoop(base::Context ctx) override;

 private:
  const base::Chan<command::Request> fifo_;
  const base::Chan<command::Request> api_;
  const base::Chan<command::Request> out_;
};

}  // namespace orvel::cmd
