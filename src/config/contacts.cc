#include "config/build.h"

namespace orvel::config::detail {

// Contacts and notification policies are built in a change of their own,
// into these functions; until then there are none, so a host or service
// that names a policy is refused as naming an unknown one.

base::Status BuildContacts(Draft&) { return base::OkStatus(); }

base::Status BuildPolicies(Draft&) { return base::OkStatus(); }

}  // namespace orvel::config::detail
