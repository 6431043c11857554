/*
 * Runs an HTTP server's blocking serve call on a thread of its own and waits for that call's
 * result or the end of the caller's context, whichever comes first. The result crosses threads
 * through a one-slot channel. Both paths join the thread before returning, because its lambda
 * refers to locals of RunLoop.
 */
#include "internal/ui/server_service.h"

#include <optional>
#include <thread>

#include "base/chan.h"
#include "platform/http/http.h"

namespace orvel::internal::ui {
namespace {

namespace http = platform::http;

// The serving's result without its normal end.
base::Status Failure(const base::Status& served) {
  if (served.ok() || base::Is(served, http::kErrServerClosed)) return base::OkStatus();
  return served;
}

}  // namespace

Server::Server(std::string address, std::unique_ptr<platform::http::Server> server,
               absl::Duration shutdown_timeout, base::log::Logger logger)
    : address_(std::move(address)),
      server_(std::move(server)),
      shutdown_timeout_(shutdown_timeout),
      logger_(std::move(logger)) {}

base::Status Server::RunLoop(const base::Context& ctx) {
  // The slot lets TrySend leave the result while no one is receiving, as during the shutdown
  // below; TryRecv then finds it after the join.
  base::Chan<base::Status> served(1);
  // Serving runs under a context that never ends: stopping is the graceful
  // Shutdown below, not cutting every connection.
  std::thread serving([&] {
    logger_.Info("ui server listening", {{"addr", address_}});
    served.TrySend(server_->ListenAndServe(base::Context::Background()));
  });
  std::optional<base::Status> early;
  base::Select(ctx, base::OnRecv(served,
                                 [&](std::optional<base::Status> st) {
                                   early = st.value_or(base::OkStatus());
                                 }))
      .status()
      .IgnoreError();
  if (early) {
    serving.join();
    // A serve call that ends normally before ctx does yields an OK status here, not ctx's error.
    return Failure(*early);
  }
  logger_.Info("ui server shutting down");
  auto [shutdown_ctx, cancel] = base::WithTimeout(base::Context::Background(), shutdown_timeout_);
  base::Status shutdown = server_->Shutdown(shutdown_ctx);
  cancel();
  serving.join();
  base::Status result = base::OkStatus();
  std::optional<base::Status> last = served.TryRecv();
  if (last) result = Failure(*last);
  if (!result.ok()) return base::Join(shutdown, result);
  if (!shutdown.ok()) return shutdown;
  return ctx.Err();
}

}  // namespace orvel::internal::ui
