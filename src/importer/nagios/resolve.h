#pragma once
// Template resolution: turns the raw objects of a Tree into resolved
// objects. It reads name, use and register, "null" and custom variables,
// merges every object with the templates it uses by the per-type rules of
// rules.h, adds what Nagios implies without templates (a service takes
// contacts and notification settings from its single host, an escalation
// from its host or service), checks that every registered object can be
// named and drops the templates.
//
// Like the reader it never stops at a problem: the Flattened is complete
// also when errors are reported.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "importer/nagios/reader.h"

namespace orvel::importer::nagios {

// One directive of a resolved object.
struct Field {
  // The text after resolution; empty for a directive given as "null" (or a
  // custom variable given empty), which differs from an absent key.
  std::string value;
  // Where the value came from: the object's own line, a template's line,
  // its host's line, or the object's "define" line for an implied default.
  Position source;
};

// The directives of one object by key, in byte order of their keys: a
// sorted vector, which tens of thousands of objects hold with one
// allocation each.
class FieldMap {
 public:
  using value_type = std::pair<std::string, Field>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  FieldMap() = default;
  // items in any order, keys unique.
  explicit FieldMap(std::vector<value_type> items);

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // The entry of key, or end().
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  // Adds key unless it is there; the entry of key and whether it was added.
  std::pair<iterator, bool> Add(std::string key, Field field);
  // Removes key; the number of entries removed.
  size_t Remove(std::string_view key);

 private:
  std::vector<value_type> items_;
};

// One registered object after resolution.
struct Resolved {
  std::string type;
  // Every directive but name, use and register, by key in byte order.
  FieldMap fields;
  Position pos;  // of its "define" line

  // The value of key, or null when the object has no such directive.
  const std::string* Value(std::string_view key) const {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second.value;
  }
};

struct Flattened {
  // Registered objects only, in the order of the tree's objects.
  std::vector<Resolved> objects;
  // "define" positions of the service objects (templates included) that
  // name no single host and so got no values from one.
  std::vector<Position> skipped_group_services;
};

struct ResolveOutcome {
  Flattened flattened;
  // Joined in this order: for each object, its empty null-capable
  // directives and then its duplicate-template definition; the undefined
  // templates and inheritance cycles in the order the depth-first
  // resolution met them; the registered objects without a name. Ok when
  // there were none.
  base::Status err;
};

// Resolves tree.objects (nothing else of the tree is read).
ResolveOutcome Resolve(const Tree& tree);

// The number of registered objects of the tree, whatever their type: an
// object without a register line counts, one whose register value does not
// begin with a positive number is a template and does not.
int64_t CountSourceObjects(const Tree& tree);
// The same by object type, lower-cased as Nagios reads it.
std::map<std::string, int64_t, std::less<>> CountSourceKinds(const Tree& tree);

}  // namespace orvel::importer::nagios
