#pragma once
// Mux: a Handler that routes each request by its path to the handler of the
// longest registered pattern that matches. Register every pattern before
// the server starts; serving is then safe from any number of threads.
//
//   http::Mux mux;
//   ORVEL_RETURN_IF_ERROR(mux.Handle("/metrics", metrics));
//   ORVEL_RETURN_IF_ERROR(mux.Handle("/", console));

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/http.h"

namespace orvel::platform::http {

class Mux final : public Handler {
 public:
  // Registers handler for pattern, which starts with "/". A pattern that
  // ends in "/" serves its whole subtree ("/debug/pprof/" serves
  // "/debug/pprof/heap"), any other only its own path. Errors:
  //   http: invalid pattern "x"
  //   http: nil handler for "/x"
  //   http: multiple registrations for "/x"
  base::Status Handle(std::string_view pattern, std::shared_ptr<Handler> handler);
  base::Status HandleFunc(std::string_view pattern, HandlerFunc::Func fn);

  // Serves with the longest matching pattern's handler. A path that only a
  // subtree's root without its slash would match ("/debug/pprof" beside
  // "/debug/pprof/") is redirected there with 301, the query kept. Without
  // any match: 404 with the body "404 page not found\n".
  void Serve(const Request& req, ResponseWriter& w) override;

 private:
  // Every pattern; subtree patterns are also found by prefix.
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> patterns_;
};

// Answers 404 with the body "404 page not found\n" as plain text.
void NotFound(ResponseWriter& w);

}  // namespace orvel::platform::http
