/*
 * Ranks role texts; a text counts as known exactly when its rank is not negative, for NewRole and
 * Allows alike.
 */
#include "auth/role.h"

#include "base/strings.h"

namespace orvel::auth {

int Role::Rank() const {
  if (text_ == "viewer") return 0;
  if (text_ == "operator") return 1;
  if (text_ == "admin") return 2;
  return -1;
}

bool Role::Allows(const Role& required) const {
  const int need = required.Rank();
  // Without the first test two unknown roles would pass, as -1 >= -1 holds.
  return need >= 0 && Rank() >= need;
}

base::Result<Role> NewRole(std::string_view text) {
  Role role{std::string(text)};
  if (role.Rank() < 0) return base::Error("auth: unknown role " + base::Quote(text));
  return role;
}

}  // namespace orvel::auth
