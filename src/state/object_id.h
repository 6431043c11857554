#pragma once
// ObjectID, the identity of a monitored object (host, service or business
// process) and the key of nearly every map, event and row in the system.
//
// Its text is "web1", "web1/disk /" or "bp:shop". Two orders exist: Compare
// (and <, so std::map<ObjectID, T> walks in it) is the order of every sorted
// list of objects; the registry's id lists sort by text instead (Objects).

#include <compare>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "state/enums.h"

namespace orvel::state {

// Wrapped by the failure to read an id's text.
inline const base::Error kErrInvalidObjectID("state: invalid object id");

struct ObjectID {
  std::string host;     // host name; for a business process its name
  std::string service;  // service name; empty for a host or a process
  Kind kind = Kind::kHost;

  bool IsHost() const { return kind == Kind::kHost; }
  bool IsService() const { return kind == Kind::kService; }
  bool IsProcess() const { return kind == Kind::kProcess; }

  // "bp:" + host for a process; otherwise host when service is empty (a
  // service id with an empty service prints as its bare host), else
  // host + "/" + service. Names are not escaped.
  std::string String() const;
  // The bytes of String; never fails.
  std::string MarshalText() const { return String(); }

  // -1, 0 or +1: host byte by byte, then kind by number, then service byte
  // by byte.
  int Compare(const ObjectID& other) const;

  friend bool operator==(const ObjectID&, const ObjectID&) = default;
  // The order of Compare.
  friend std::strong_ordering operator<=>(const ObjectID& a, const ObjectID& b) {
    return a.Compare(b) <=> 0;
  }
  template <typename H>
  friend H AbslHashValue(H h, const ObjectID& id) {
    return H::combine(std::move(h), id.host, id.service, id.kind);
  }
};

inline ObjectID NewHostID(std::string host) { return {std::move(host), {}, Kind::kHost}; }
inline ObjectID NewServiceID(std::string host, std::string service) {
  return {std::move(host), std::move(service), Kind::kService};
}
inline ObjectID NewProcessID(std::string name) { return {std::move(name), {}, Kind::kProcess}; }

// Reads an id's text. A text of three or more bytes beginning "bp:" is a
// process named by the rest (possibly empty). Any other text is cut at its
// first "/" into host and service (which may hold further "/"); the kind is
// service when the service is not empty, so "web/" is the host "web" and ""
// a host with an empty name. An empty host before a non-empty service fails,
// wrapping kErrInvalidObjectID: state: invalid object id: object id "/disk".
base::Result<ObjectID> ParseObjectID(std::string_view text);

}  // namespace orvel::state
