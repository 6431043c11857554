#pragma once
// The RPC API of the engine's listener: the query, command, auth and admin
// services over the process's projection, configuration store, reload
// service, audit log and command channel, behind the access mode that
// -auth-config and -api-token choose.

#include <memory>
#include <optional>

#include "audit/log.h"
#include "base/chan.h"
#include "base/log.h"
#include "base/result.h"
#include "clock/clock.h"
#include "command/command.h"
#include "command/reply.h"
#include "config/store.h"
#include "datasource/registry.h"
#include "internal/api/auth_service.h"
#include "internal/api/command_service.h"
#include "internal/appconfig/appconfig.h"
#include "internal/reload/reload.h"
#include "platform/http/http.h"
#include "projection/projection.h"

namespace orvel::cmd {

// Identity mode's options when -auth-config is set (the identity document
// loaded with -session-secret, "main: -auth-config: %w"); none otherwise.
base::Result<std::optional<api::AuthOptions>> NewAuthOptionsOf(
    const appconfig::Config& cfg, std::shared_ptr<const clock::Clock> clk);

struct APIParts {
  std::shared_ptr<const projection::Projection> status;
  std::shared_ptr<const config::Store> store;
  // The query service's sources, looked up under the store's current
  // declarations, so a reload's new or changed source is built at its first
  // query; the composition closes it at the end.
  std::shared_ptr<datasource::Registry> datasources;
  // Applies, validates and serves configuration texts for the admin service;
  // without it there is no admin service.
  std::shared_ptr<reload::Service> reload;
  std::shared_ptr<audit::Log> audit;
  // Unbuffered; the engine loop reads it.
  base::Chan<command::Request> commands;
  api::CommandServiceOptions command_options;
  std::shared_ptr<const clock::Clock> clk;
  base::log::Logger logger;
};

// The API handler for every "/orvel.v1.*" prefix. With -auth-config the
// identity document is loaded with -session-secret ("main: -auth-config:
// %w"); -read-only builds neither the command nor the admin service. Warns
// at start, as api::ExposureWarning says, for token mode on a listener that
// is not loopback (open mode is WarnOpenListener's).
base::Result<std::shared_ptr<platform::http::Handler>> NewAPIHandler(const appconfig::Config& cfg,
                                                                     APIParts parts);

}  // namespace orvel::cmd
