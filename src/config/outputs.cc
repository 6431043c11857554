#include "config/build.h"

namespace orvel::config::detail {

// Sinks, data sources, panels, the availability view and SLOs are built in
// a change of their own, into these functions; until then none is
// configured and each step accepts the document as it is.

base::Status BuildSinks(Draft&) { return base::OkStatus(); }

base::Status BuildDatasources(Draft&) { return base::OkStatus(); }

base::Status BuildPanels(Draft&) { return base::OkStatus(); }

base::Status BuildAvailability(Draft&) { return base::OkStatus(); }

base::Status BuildSLOs(Draft&) { return base::OkStatus(); }

}  // namespace orvel::config::detail
