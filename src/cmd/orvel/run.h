#pragma once
// The process runner: picks the role the settings name and runs it. The
// roles' shared wiring is in cmd/orvel/serve.h.

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/appconfig/appconfig.h"

namespace orvel::cmd {

// Runs the role cfg chooses until ctx is cancelled (an orderly stop, ok) or
// the role fails. -realms-config makes it the aggregator whatever the target.
base::Status Run(const base::Context& ctx, base::log::Logger logger, const appconfig::Config& cfg);

}  // namespace orvel::cmd
