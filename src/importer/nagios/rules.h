#pragma once
// How objects of each Nagios type inherit from the templates they use,
// which directive names a registered object of each type, and what the
// report's rule codes mean to an operator. Fixed tables, built on first use
// and only read afterwards (from any thread).

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "importer/importer.h"

namespace orvel::importer::nagios {

// How one field passes from a template to the object that uses it. The
// child is the object being resolved; "declared" means its own definition
// has the directive (any value) or an inheritance step marked it; a value
// is "empty" when absent or the empty text.
enum class Mechanism : int {
  // Nothing when the template has not declared the field. An undeclared
  // field takes the template's value (when not empty) and becomes declared;
  // a declared value "+x" becomes the template's value, ",", and "x" when
  // the template's value is not empty.
  kAdditive = 0,
  // Nothing when the child has declared the field or the template has not;
  // otherwise the template's value (when not empty), and declared.
  kInheritUndeclared = 1,
  // An empty child value takes the template's non-empty value; "declared"
  // is neither read nor set.
  kInheritEmpty = 2,
  // As kInheritUndeclared; used for numbers, flags and option letters.
  kInheritUndeclaredOption = 3,
};

template <class V>
using KeyMap = std::map<std::string, V, std::less<>>;
using KeySet = std::set<std::string, std::less<>>;

struct TypeRules {
  KeyMap<Mechanism> fields;
  // Keys that accept "null" (stored as the empty text); empty is an error.
  KeySet null_capable;
  // Every key outside `fields` (custom variables aside) inherits by
  // default_mechanism.
  bool has_default = false;
  Mechanism default_mechanism = Mechanism::kAdditive;
  // Custom variables (keys beginning with "_") are inherited.
  bool custom_vars_merge = false;
  // Additive keys whose leading "+" survives template resolution.
  KeySet defer_plus_strip;
};

// Object type (exactly as written) to its rules; a type not listed merges
// nothing and has no null-capable keys.
const KeyMap<TypeRules>& InheritanceRules();

// Object type to the directive that names a registered object of it.
// Escalations and dependencies have none.
const KeyMap<std::string>& NameDirectives();

// The words and the advice for each rule code the import's details carry,
// a code's general rule first and rules for one directive after it. New
// codes go at the end.
std::span<const importer::Rule> ReportRules();

}  // namespace orvel::importer::nagios
