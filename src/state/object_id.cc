/*
 * Turns object ids into text and back, orders them, and judges which host names survive that trip.
 * String and ParseObjectID rely on the same prefix and on the first '/', and CheckHostName refuses
 * names that would collide with either. Neither of the two calls CheckHostName, so whoever builds
 * an id from a raw name has to check it first.
 */
#include "state/object_id.h"

#include "absl/strings/str_cat.h"
#include "base/strings.h"
#include "state/host_name.h"

namespace orvel::state {
namespace {

constexpr std::string_view kProcessPrefix = "bp:";

// string_view::compare promises only a sign, while Compare promises exactly -1, 0 or +1: a c of -5
// gives 0 - 1 = -1.
int Sign(int c) { return (c > 0) - (c < 0); }

}  // namespace

std::string ObjectID::String() const {
  std::string out;
  if (kind == Kind::kProcess) {
    out.reserve(kProcessPrefix.size() + host.size());
    out.append(kProcessPrefix).append(host);
    return out;
  }
  if (service.empty()) return host;
  out.reserve(host.size() + 1 + service.size());
  out.append(host).append(1, '/').append(service);
  return out;
}

int ObjectID::Compare(const ObjectID& other) const {
  // string_view::compare orders bytes as unsigned char.
  if (int c = std::string_view(host).compare(other.host); c != 0) return Sign(c);
  if (kind != other.kind) return kind < other.kind ? -1 : 1;
  return Sign(std::string_view(service).compare(other.service));
}

base::Status CheckHostName(std::string_view name) {
  if (name.empty()) return base::Error("empty host name");
  if (name.find('/') != std::string_view::npos) {
    return base::Error(absl::StrCat("host name ", base::Quote(name),
                                    ": an object id cannot hold a '/' in a host name"));
  }
  if (name.starts_with(kProcessPrefix)) {
    return base::Error(absl::StrCat("host name ", base::Quote(name), ": the prefix ",
                                    base::Quote(kProcessPrefix), " marks a business process"));
  }
  return base::OkStatus();
}

base::Result<ObjectID> ParseObjectID(std::string_view text) {
  // The prefix is tested before the slash, so "bp:a/b" is the process "a/b" and not a service.
  if (text.starts_with(kProcessPrefix)) {
    return NewProcessID(std::string(text.substr(kProcessPrefix.size())));
  }
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return NewHostID(std::string(text));
  std::string_view host = text.substr(0, slash);
  std::string_view service = text.substr(slash + 1);
  // This must precede the empty host test: "/" has both parts empty and reads as the host with an
  // empty name, not as a failure.
  if (service.empty()) return NewHostID(std::string(host));
  if (host.empty()) {
    return base::Error::Wrapping(kErrInvalidObjectID.Text() + ": object id " + base::Quote(text),
                                 {kErrInvalidObjectID});
  }
  return NewServiceID(std::string(host), std::string(service));
}

}  // namespace orvel::state
