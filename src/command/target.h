#pragma once
// Target: what an operator command acts on, either one object or every
// object of one kind that a label selector picks. Immutable value.
//
//   command::NewObjectTarget(state::NewHostID("web1"));
//   command::NewSelectorTarget(sel, command::Kind::kService);

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "labels/selector.h"
#include "state/object_id.h"

namespace orvel::command {

// Which objects a selector target picks. Not the object kind of state.
enum class Kind : uint8_t { kHost = 0, kService = 1 };

// "host", "service"; "unknown" for any other value.
std::string_view String(Kind k);

struct SelectorTarget {
  labels::Selector selector;
  Kind kind = Kind::kHost;

  friend bool operator==(const SelectorTarget&, const SelectorTarget&) = default;
};

class Target {
 public:
  // No target.
  Target() = default;

  // The object of an object target; nullopt otherwise.
  std::optional<state::ObjectID> Object() const;
  // The selector and kind of a selector target; nullopt otherwise.
  std::optional<SelectorTarget> Selector() const;

  // {"object":"web1/disk"} for an object target, {"selector":"env=prod",
  // "kind":"host"} for a selector target, {} for no target; a member whose
  // text is empty is left out.
  void WriteJSON(base::JSONWriter& w) const;
  // The text WriteJSON writes; never fails.
  base::Result<std::string> MarshalJSON() const;

  friend bool operator==(const Target&, const Target&) = default;

 private:
  enum class Mode : uint8_t { kNone = 0, kObject = 1, kSelector = 2 };

  friend Target NewObjectTarget(state::ObjectID id);
  friend Target NewSelectorTarget(labels::Selector selector, Kind kind);

  state::ObjectID id_;
  labels::Selector sel_;
  Kind kind_ = Kind::kHost;
  Mode mode_ = Mode::kNone;
};

Target NewObjectTarget(state::ObjectID id);
Target NewSelectorTarget(labels::Selector selector, Kind kind);

}  // namespace orvel::command
