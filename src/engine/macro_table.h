#pragma once
// MacroTable: the loop's read-only view of every object's macro values,
// shared with the configuration it came from rather than copied: at 50 000
// services a copy is some 25 MiB. Copies of a table share one map.

#include <map>
#include <memory>
#include <utility>

#include "config/config.h"
#include "macro/macro.h"
#include "state/object_id.h"

namespace orvel::engine {

class MacroTable {
 public:
  using Map = std::map<state::ObjectID, macro::Context>;
  using const_iterator = Map::const_iterator;

  // An empty table.
  MacroTable() = default;
  // Shares `map`, which must not change while the table refers to it; null
  // is an empty table.
  explicit MacroTable(std::shared_ptr<const Map> map) : map_(std::move(map)) {}
  // A table of its own, copied from `map`.
  MacroTable(const Map& map) : map_(std::make_shared<const Map>(map)) {}        // NOLINT
  MacroTable(Map&& map) : map_(std::make_shared<const Map>(std::move(map))) {}  // NOLINT

  const_iterator find(const state::ObjectID& id) const { return Get().find(id); }
  const_iterator begin() const { return Get().begin(); }
  const_iterator end() const { return Get().end(); }
  size_t size() const { return Get().size(); }
  bool empty() const { return Get().empty(); }

 private:
  const Map& Get() const {
    static const Map kEmpty;
    return map_ ? *map_ : kEmpty;
  }

  std::shared_ptr<const Map> map_;
};

// The macro values of cfg, shared with it; the table keeps cfg alive.
inline MacroTable SharedMacros(const std::shared_ptr<const config::Config>& cfg) {
  return MacroTable(std::shared_ptr<const MacroTable::Map>(cfg, &cfg->macros));
}

}  // namespace orvel::engine
