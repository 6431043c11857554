/*
 * Builds the API's HTTP handler from the start's flags and the parts the process already holds.
 * NewAPIHandler settles the identity options first, because the access mode, the query service's
 * auth flag and the admin service all depend on whether they exist. It then builds the services
 * and hands them to the handler together. A bad identity document ends the call before any service
 * is built, and a disabled command or admin service reaches the handler as a null pointer.
 */
#include "cmd/orvel/api_wiring.h"

#include <optional>
#include <string>
#include <utility>

#include "cmd/orvel/entry.h"
#include "config/auth_config.h"
#include "ident/ident.h"
#include "internal/api/admin_service.h"
#include "internal/api/auth_service.h"
#include "internal/api/command_service.h"
#include "internal/api/handler.h"
#include "internal/api/query_service.h"

namespace orvel::cmd {
namespace {

// The reload service as the admin service's configuration applier.
class ReloadApplier final : public api::ConfigApplier {
 public:
  explicit ReloadApplier(std::shared_ptr<reload::Service> reload) : reload_(std::move(reload)) {}

  // api::ConfigApplier
  base::Status Validate(const base::Context& ctx, const std::string& cue) override {
    return reload_->Validate(ctx, cue);
  }
  base::Status Apply(const base::Context& ctx, const std::string& cue) override {
    return reload_->Apply(ctx, cue);
  }
  base::Result<std::string> Served(const base::Context& ctx) override {
    return reload_->Served(ctx);
  }

 private:
  // Shared, so the reload service lives at least as long as the admin service that applies through
  // it.
  const std::shared_ptr<reload::Service> reload_;
};

}  // namespace

base::Result<std::optional<api::AuthOptions>> NewAuthOptionsOf(
    const appconfig::Config& cfg, std::shared_ptr<const clock::Clock> clk) {
  // An ok result holding nothing means no identity mode; callers must keep that apart from an
  // error.
  if (cfg.auth_config.empty()) return std::optional<api::AuthOptions>();
  base::Result<config::AuthConfig> ids = config::NewAuthConfig(cfg.auth_config, cfg.session_secret);
  if (!ids.ok()) return base::Wrap(ids.error(), "main: -auth-config");
  ORVEL_ASSIGN_OR_RETURN(api::AuthOptions opts,
                         api::NewAuthOptions(*std::move(ids), cfg.session_secret, std::move(clk)));
  return std::optional<api::AuthOptions>(std::move(opts));
}

base::Result<std::shared_ptr<platform::http::Handler>> NewAPIHandler(const appconfig::Config& cfg,
                                                                     APIParts parts) {
  // The clock is copied, not moved, because the services and the handler below take it again.
  ORVEL_ASSIGN_OR_RETURN(std::optional<api::AuthOptions> auth, NewAuthOptionsOf(cfg, parts.clk));
  const api::Mode mode = api::ModeOf(auth.has_value(), cfg.api_token);
  if (mode == api::Mode::kToken) {
    if (std::string w = api::ExposureWarning(mode, cfg.listen_addr); !w.empty()) {
      parts.logger.Warn(w, {{"listen", cfg.listen_addr}});
    }
  }
  auto queries =
      api::NewQueryService(api::NewProjectionReadModel(parts.status),
                           api::NewStoreConfigSource(parts.store), parts.datasources, parts.clk,
                           {.version = std::string(Version()),
                            .read_only = cfg.read_only,
                            .auth_enabled = auth.has_value()});
  std::shared_ptr<api::CommandService> commands;
  std::shared_ptr<api::AdminService> admin;
  if (!cfg.read_only) {
    // The options are copied so that the API's logger can replace the one they came with.
    api::CommandServiceOptions options = parts.command_options;
    options.logger = parts.logger;
    commands = api::NewCommandService(parts.commands, parts.clk, std::make_shared<ident::Random>(),
                                      parts.audit, std::move(options));
    // Both are needed: in token or open mode there is no admin service, even with a reload
    // service.
    if (auth && parts.reload) {
      admin = api::NewAdminService(std::make_shared<ReloadApplier>(parts.reload),
                                   api::NewLogAuditReader(parts.audit), parts.audit, parts.clk,
                                   parts.logger);
    }
  }
  return api::NewHandler(std::move(commands), std::move(queries), cfg.api_token, std::move(auth),
                         std::move(admin), parts.audit, parts.clk);
}

}  // namespace orvel::cmd
