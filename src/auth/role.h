#pragma once
// Roles of the API and console, ranked viewer < operator < admin, and the
// named identity that holds one.

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace orvel::auth {

// A role's text. Any text can be held; only "viewer", "operator" and
// "admin" rank (0, 1, 2), every other text ranks -1.
class Role {
 public:
  Role() = default;
  explicit Role(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  // 0, 1, 2 for viewer, operator, admin; -1 for any other text.
  int Rank() const;

  // Whether a holder of this role may do what `required` guards: both roles
  // rank and this one ranks at least as high. A role that does not rank
  // allows nothing and is allowed to nobody, so a guard misspelt in code
  // or configuration shuts everyone out rather than letting everyone in.
  bool Allows(const Role& required) const;

  friend bool operator==(const Role&, const Role&) = default;

 private:
  std::string text_;
};

inline const Role kViewer("viewer");
inline const Role kOperator("operator");
inline const Role kAdmin("admin");

// The role for exactly "viewer", "operator" or "admin" (case matters);
// any other text fails with: auth: unknown role "Admin".
base::Result<Role> NewRole(std::string_view text);

// A named holder of a role.
struct Identity {
  std::string name;
  Role role;

  friend bool operator==(const Identity&, const Identity&) = default;
};

}  // namespace orvel::auth
