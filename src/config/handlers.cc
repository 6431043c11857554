#include "config/build.h"

namespace orvel::config::detail {

// Event handlers are built in a change of their own, into this function;
// until then no object has one.
base::Status BuildHandlers(Draft&) { return base::OkStatus(); }

}  // namespace orvel::config::detail
