#pragma once
// A realm for the aggregator's tests and benchmark: a real API server
// (QueryService and CommandService over its own projection, memory audit
// log and command channel, whose engine side applies every command at once)
// on 127.0.0.1 with a free port. It can be told
// to answer every call with 503 ("down"), to hold every call for a while
// before serving it, and to accept only one bearer token.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "audit/log.h"
#include "auth/role.h"
#include "auth/session.h"
#include "auth/token.h"
#include "base/chan.h"
#include "base/mutex.h"
#include "base/time.h"
#include "clock/fake.h"
#include "command/command.h"
#include "command/reply.h"
#include "config/auth_config.h"
#include "config/config.h"
#include "config/store.h"
#include "datasource/registry.h"
#include "ident/ident.h"
#include "internal/api/auth_service.h"
#include "internal/api/command_service.h"
#include "internal/api/handler.h"
#include "internal/api/query_service.h"
#include "platform/connect/echo_testing.h"
#include "platform/http/http.h"
#include "projection/object.h"
#include "projection/projection.h"
#include "projection/table.h"
#include "state/object_id.h"

namespace orvel::internal::aggregator::testing {

struct RealmOptions {
  std::string version = "1.0.0";
  // Hosts "<prefix>0", "<prefix>1", ... each with one service "svc".
  std::string host_prefix = "h";
  int hosts = 1;
  // Calls without "Bearer <token>" are refused: commands in token mode,
  // and with identities also the queries (as "authentication required").
  std::string token = "realm-token";
  bool identities = false;
  // The role of the identity that holds the token.
  auth::Role role = auth::kAdmin;
  // Every request waits this long (or until its client goes) first.
  absl::Duration delay = absl::ZeroDuration();
};

class Realm {
 public:
  static std::unique_ptr<Realm> Start(RealmOptions opts) {
    auto r = std::unique_ptr<Realm>(new Realm());
    r->opts_ = opts;
    std::tie(r->held_, r->release_) = base::WithCancel(base::Context::Background());
    r->engine_ = std::thread([raw = r.get(), ctx = r->held_] {
      for (;;) {
        base::Result<command::Request> req = raw->commands_.Recv(ctx);
        if (!req.ok()) return;
        {
          base::MutexLock lock(raw->mu_);
          raw->taken_.push_back(req->command);
        }
        req->Answer(base::OkStatus());
      }
    });
    std::vector<projection::Object> rows;
    auto conf = std::make_shared<config::Config>();
    for (int i = 0; i < opts.hosts; ++i) {
      const std::string host = opts.host_prefix + std::to_string(i);
      conf->hosts.push_back({.name = host});
      conf->services.push_back({.host = host, .name = "svc"});
      projection::Object h = projection::NewObject(state::NewHostID(host));
      h.output = "UP " + host;
      rows.push_back(std::move(h));
      rows.push_back(projection::NewObject(state::NewServiceID(host, "svc")));
    }
    auto table = projection::NewTable();
    table->Restore(rows);
    std::shared_ptr<projection::Projection> p = projection::NewProjection(table);
    auto queries = api::NewQueryService(
        api::NewProjectionReadModel(p),
        api::NewStoreConfigSource(config::NewStore(std::move(conf))),
        datasource::NewRegistry([](const config::DatasourceSpec*)
                                    -> base::Result<std::shared_ptr<datasource::Datasource>> {
          return base::Error("no data sources here");
        }),
        r->clk_, {.version = opts.version, .auth_enabled = opts.identities});
    auto commands =
        api::NewCommandService(r->commands_, r->clk_, std::make_shared<ident::Random>(), r->audit_);
    std::optional<api::AuthOptions> auth;
    if (opts.identities) {
      config::AuthConfig ids;
      ids.identities["someone"] = {.role = opts.role, .token_hash = auth::HashToken(opts.token)};
      base::Result<api::AuthOptions> made =
          api::NewAuthOptions(std::move(ids), std::string(32, 's'), r->clk_);
      if (made.ok()) auth = *std::move(made);
    }
    std::shared_ptr<platform::http::Handler> api_handler =
        api::NewHandler(std::move(commands), std::move(queries), opts.token, std::move(auth),
                        nullptr, r->audit_, r->clk_);
    Realm* self = r.get();
    auto gate = std::make_shared<platform::http::HandlerFunc>(
        [self, api_handler](const platform::http::Request& req, platform::http::ResponseWriter& w) {
          if (self->opts_.delay > absl::ZeroDuration()) self->held_.WaitFor(self->opts_.delay);
          if (self->down_.load()) {
            w.WriteHeader(503);
            return;
          }
          api_handler->Serve(req, w);
        });
    base::Result<std::unique_ptr<platform::connect::testing::TestServer>> server =
        platform::connect::testing::TestServer::Start(gate);
    if (!server.ok()) return nullptr;
    r->server_ = *std::move(server);
    return r;
  }

  ~Realm() {
    release_();
    server_.reset();
    engine_.join();
  }

  std::string URL() const { return server_->URL(); }
  const std::string& Token() const { return opts_.token; }
  void SetDown(bool down) { down_.store(down); }
  // The commands that reached the realm's engine side, oldest first.
  std::vector<command::Command> TakeCommands() {
    base::MutexLock lock(mu_);
    std::vector<command::Command> out;
    out.swap(taken_);
    return out;
  }
  audit::Log& Audit() { return *audit_; }

 private:
  Realm() = default;

  RealmOptions opts_;
  // Held calls wait on this until the realm stops.
  base::Context held_;
  base::Canceler release_;
  std::atomic<bool> down_{false};
  const std::shared_ptr<clock::Fake> clk_ =
      std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(1'780'000'000));
  base::Chan<command::Request> commands_;
  std::thread engine_;
  base::Mutex mu_;
  std::vector<command::Command> taken_;  // guarded by mu_
  const std::shared_ptr<audit::Log> audit_ = audit::NewMemoryLog(64);
  std::unique_ptr<platform::connect::testing::TestServer> server_;
};

}  // namespace orvel::internal::aggregator::testing
