/*
 * Builds command targets and writes them as JSON. The two factory functions fill in one form and
 * set mode_, which the accessors and WriteJSON check before using the other fields, so a default
 * target yields neither form and writes {}.
 */
#include "command/target.h"

#include <utility>

namespace orvel::command {

std::string_view String(Kind k) {
  switch (k) {
    case Kind::kHost:
      return "host";
    case Kind::kService:
      return "service";
  }
  return "unknown";
}

std::optional<state::ObjectID> Target::Object() const {
  if (mode_ != Mode::kObject) return std::nullopt;
  return id_;
}

std::optional<SelectorTarget> Target::Selector() const {
  if (mode_ != Mode::kSelector) return std::nullopt;
  return SelectorTarget{sel_, kind_};
}

void Target::WriteJSON(base::JSONWriter& w) const {
  w.BeginObject();
  if (mode_ == Mode::kObject) {
    const std::string text = id_.String();
    if (!text.empty()) w.Key("object").String(text);
  } else if (mode_ == Mode::kSelector) {
    const std::string text = sel_.String();
    if (!text.empty()) w.Key("selector").String(text);
    // Written even when the selector text is empty, giving {"kind":"host"} for hosts.
    w.Key("kind").String(String(kind_));
  }
  w.EndObject();
}

base::Result<std::string> Target::MarshalJSON() const {
  std::string out;
  base::JSONWriter w(out);
  WriteJSON(w);
  if (base::Status st = w.status(); !st.ok()) return st.error();
  return out;
}

Target NewObjectTarget(state::ObjectID id) {
  // sel_ and kind_ keep their defaults; operator== compares them too, so two object targets differ
  // only by id_.
  Target t;
  t.id_ = std::move(id);
  t.mode_ = Target::Mode::kObject;
  return t;
}

Target NewSelectorTarget(labels::Selector selector, Kind kind) {
  Target t;
  t.sel_ = std::move(selector);
  t.kind_ = kind;
  t.mode_ = Target::Mode::kSelector;
  return t;
}

}  // namespace orvel::command
