#pragma once
// The `migrate` subcommand: creates the tables of every configured
// ClickHouse sink, reporting each failing sink and still migrating the
// others.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/log.h"
#include "base/result.h"
#include "config/config.h"

namespace orvel::cmd {

// Loads the configuration file at path under the schema profile, logging
// "loading config" (field "path", at debug) before and "config loaded"
// (fields "hosts", "services", "checks") after. The loading error is returned
// unchanged.
base::Result<std::shared_ptr<const config::Config>> LoadConfig(const std::string& path,
                                                               std::string_view profile,
                                                               const base::log::Logger& logger);

// Runs `orvel migrate` with the arguments after "migrate"; logs go to out
// (coloured when color). -config names a file or a folder of .cue files.
// Errors:
//   migrate: <flag problem>         (also for -h; carries the usage text,
//                                    cmd/orvel/usage.h)
//   migrate: -config is required    (carries the usage text)
//   the configuration's loading error
//   sink "a": <cause>               one line per failing sink, joined
base::Status RunMigrate(std::span<const std::string> args, base::Writer& out, bool color = false);

}  // namespace orvel::cmd
