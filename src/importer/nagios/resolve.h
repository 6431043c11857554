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
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/btree_map.h"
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

// One registered object after resolution.
struct Resolved {
  std::string type;
  // Every directive but name, use and register, by key in byte order.
  absl::btree_map<std::string, Field, std::less<>> fields;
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

}  // namespace orvel::importer::nagios
