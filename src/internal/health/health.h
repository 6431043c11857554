#pragma once
// The process's health checks, which "/healthz" asks at every request: each
// part that can be unhealthy registers a check that lists what is wrong
// with it, one line per problem, and nothing when it is well.
//
//   auto checks = std::make_shared<health::Checks>();
//   checks->Add("sinks", [h] { return SinkProblems(*h); });
//   mux->Handle("/healthz", health::NewHandler(checks));

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/mutex.h"
#include "platform/http/http.h"

namespace orvel::internal::health {

// Thread-safe; checks are called from the HTTP handler's threads and must
// not block.
class Checks {
 public:
  using Check = std::function<std::vector<std::string>()>;

  void Add(std::string name, Check check);
  // Every check's problems, in the order the checks were added.
  std::vector<std::string> Problems() const;

 private:
  mutable base::Mutex mu_;
  std::vector<std::pair<std::string, Check>> checks_ ABSL_GUARDED_BY(mu_);
};

// Answers 200 "ok" while no check reports a problem (and always when checks
// is null); otherwise 503 with one problem per line, as plain text.
std::shared_ptr<platform::http::Handler> NewHandler(std::shared_ptr<const Checks> checks);

}  // namespace orvel::internal::health
