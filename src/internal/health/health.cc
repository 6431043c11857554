/*
 * Gathers problem lines from registered checks and turns them into an HTTP answer; the handler
 * shares ownership of the checks and asks them anew at each request, so a recovery shows at the
 * next one.
 */
#include "internal/health/health.h"

#include <utility>

#include "absl/strings/str_join.h"
#include "base/mutex.h"

namespace orvel::internal::health {

void Checks::Add(std::string name, Check check) {
  base::MutexLock lock(mu_);
  checks_.emplace_back(std::move(name), std::move(check));
}

std::vector<std::string> Checks::Problems() const {
  std::vector<std::pair<std::string, Check>> checks;
  {
    // Held just for the copy: the checks run unlocked, so one that calls Add does not deadlock,
    // and a check added meanwhile is first asked at the next call.
    base::MutexLock lock(mu_);
    checks = checks_;
  }
  std::vector<std::string> out;
  for (const auto& [name, check] : checks) {
    for (std::string& p : check()) out.push_back(std::move(p));
  }
  return out;
}

std::shared_ptr<platform::http::Handler> NewHandler(std::shared_ptr<const Checks> checks) {
  return std::make_shared<platform::http::HandlerFunc>(
      [checks = std::move(checks)](const platform::http::Request&,
                                   platform::http::ResponseWriter& w) {
        const std::vector<std::string> problems =
            checks != nullptr ? checks->Problems() : std::vector<std::string>{};
        if (problems.empty()) {
          w.WriteHeader(200);
          w.Write("ok").IgnoreError();
          return;
        }
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(503);
        w.Write(absl::StrJoin(problems, "\n") + "\n").IgnoreError();
      });
}

}  // namespace orvel::internal::health
