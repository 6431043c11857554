/*
 * Routes a request in three steps: an exact pattern, then a redirect to a subtree root that
 * differs by its final slash, then the longest subtree pattern that is a prefix of the path.
 * Registration fills a sorted map, and both the lookup and the prefix walk in Serve depend on that
 * order.
 */
#include "platform/http/mux.h"

#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/strings.h"

namespace orvel::platform::http {

base::Status Mux::Handle(std::string_view pattern, std::shared_ptr<Handler> handler) {
  if (pattern.empty() || pattern[0] != '/') {
    return base::Error(absl::StrCat("http: invalid pattern ", base::Quote(pattern)));
  }
  if (!handler) return base::Error(absl::StrCat("http: nil handler for ", base::Quote(pattern)));
  // On a duplicate, emplace leaves the earlier handler in place.
  if (!patterns_.emplace(std::string(pattern), std::move(handler)).second) {
    return base::Error(absl::StrCat("http: multiple registrations for ", base::Quote(pattern)));
  }
  return base::OkStatus();
}

base::Status Mux::HandleFunc(std::string_view pattern, HandlerFunc::Func fn) {
  return Handle(pattern, std::make_shared<HandlerFunc>(std::move(fn)));
}

void Mux::Serve(const Request& req, ResponseWriter& w) {
  const std::string_view path = req.Path();
  if (auto it = patterns_.find(path); it != patterns_.end()) {
    it->second->Serve(req, w);
    return;
  }
  if (!path.empty() && path.back() != '/' &&
      patterns_.contains(absl::StrCat(base::ToAbsl(path), "/"))) {
    // Matching used the decoded path, but the escaped one goes into the Location, so that encoded
    // bytes survive the redirect.
    std::string location = absl::StrCat(base::ToAbsl(req.EscapedPath()), "/");
    if (!req.RawQuery().empty()) absl::StrAppend(&location, "?", base::ToAbsl(req.RawQuery()));
    w.Header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }
  // The map is sorted, so a subtree pattern that is a prefix of the path
  // sorts at or before it; walking back from there meets the longest first.
  for (auto it = patterns_.upper_bound(path); it != patterns_.begin();) {
    --it;
    const std::string& pattern = it->first;
    if (pattern.back() == '/' && path.starts_with(pattern)) {
      it->second->Serve(req, w);
      return;
    }
  }
  NotFound(w);
}

void NotFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n").IgnoreError();
}

}  // namespace orvel::platform::http
