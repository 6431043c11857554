/*
 * Implements the header map, address formatting and the building of requests. Header keeps its
 * fields in one flat vector, so each lookup is a linear scan that compares names through SameName.
 * NewRequest checks the target, splits off the query and decodes the path, and fills a Request
 * only once these steps have succeeded.
 */
#include "platform/http/http.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/strings.h"
#include "base/url.h"

namespace orvel::platform::http {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(base::ToAbsl(a), base::ToAbsl(b));
}

}  // namespace

std::string_view Header::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (SameName(f.first, name)) return f.second;
  }
  // A field with an empty value gives an equal result; Has tells the two apart.
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    // The views point into fields_, so they last only until the header changes.
    if (SameName(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return SameName(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  // Deleting first leaves exactly one field of this name, now last in the order.
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
}

std::string Addr::String() const {
  // An IPv6 address has colons itself; the brackets keep the port distinct.
  if (ip.find(':') != std::string::npos) return absl::StrCat("[", ip, "]:", port);
  return absl::StrCat(ip, ":", port);
}

base::Result<Request> NewRequest(Request::Init init) {
  std::string_view target = init.target;
  if (target.empty() || target[0] != '/') {
    return base::Error::Wrapping(absl::StrCat(kErrBadTarget.Text(), " ", base::Quote(target)),
                                 {kErrBadTarget});
  }
  std::string_view escaped = target;
  std::string_view query;
  // Splits at the first "?": "/a?b?c" gives path "/a" and query "b?c".
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    escaped = target.substr(0, q);
    query = target.substr(q + 1);
  }
  // Decoding after the split keeps an escaped "?" in the path: "/a%3Fb" becomes "/a?b" with no
  // query.
  base::Result<std::string> path = base::PathUnescape(escaped);
  if (!path.ok()) {
    return base::Error::Wrapping(absl::StrCat(kErrBadTarget.Text(), ": ", path.error().Text()),
                                 {kErrBadTarget, path.error()});
  }
  Request r;
  r.method_ = std::move(init.method);
  r.path_ = std::move(path).value();
  // escaped and query view init.target, which therefore is not moved from.
  r.escaped_path_ = std::string(escaped);
  r.raw_query_ = std::string(query);
  r.header_ = std::move(init.header);
  r.body_ = std::move(init.body);
  r.proto_ = std::move(init.proto);
  r.peer_ = std::move(init.peer);
  r.tls_ = init.tls;
  r.context_ = std::move(init.context);
  return r;
}

}  // namespace orvel::platform::http
