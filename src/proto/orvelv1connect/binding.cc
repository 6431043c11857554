/*
 * Procedure dispatch is one exact look-up of the request path in a hash map that is filled at
 * construction and only read afterwards. NewRouter hands the route list to that map, and a miss is
 * answered here with a plain-text 404. The schema look-up and the base URL trimming keep no state.
 */
#include "proto/orvelv1connect/binding.h"

#include "absl/container/flat_hash_map.h"
#include "base/strings.h"
#include "google/protobuf/descriptor.h"

namespace orvel::v1::orvelv1connect::detail {
namespace {

namespace http = platform::http;
namespace pb = google::protobuf;

class Router final : public http::Handler {
 public:
  explicit Router(std::vector<std::pair<std::string, std::shared_ptr<http::Handler>>> routes) {
    // emplace keeps the first handler when a path occurs twice; later duplicates are dropped
    // silently.
    for (auto& [path, handler] : routes) routes_.emplace(std::move(path), std::move(handler));
  }

  // http::Handler
  void Serve(const http::Request& req, http::ResponseWriter& w) override {
    if (auto it = routes_.find(base::ToAbsl(req.Path())); it != routes_.end())
      return it->second->Serve(req, w);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n").IgnoreError();
  }

 private:
  absl::flat_hash_map<std::string, std::shared_ptr<http::Handler>> routes_;
};

}  // namespace

const pb::MethodDescriptor* FindMethod(const pb::FileDescriptor* file, std::string_view service,
                                       std::string_view procedure) {
  const pb::ServiceDescriptor* s = file->FindServiceByName(std::string(service));
  return s == nullptr ? nullptr : s->FindMethodByName(std::string(procedure));
}

std::shared_ptr<http::Handler> NewRouter(
    std::vector<std::pair<std::string, std::shared_ptr<http::Handler>>> routes) {
  return std::make_shared<Router>(std::move(routes));
}

// The result is a view into the caller's characters, so they must outlive it. "/realm/a//" gives
// "/realm/a", and "///" gives an empty view.
std::string_view TrimBaseURL(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return base_url;
}

}  // namespace orvel::v1::orvelv1connect::detail
