#include "config/build.h"

namespace orvel::config::detail {

// Recurring downtimes are built in a change of their own, into this
// function; until then no object has one.
base::Status BuildDowntimes(Draft&) { return base::OkStatus(); }

}  // namespace orvel::config::detail
