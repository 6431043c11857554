/*
 * Returns the values of three build-information macros as string views.
 */
#include "cmd/orvel/entry.h"

namespace orvel::cmd {

std::string_view Version() { return ORVEL_VERSION; }
std::string_view Revision() { return ORVEL_REVISION; }
std::string_view BuildTime() { return ORVEL_BUILD_TIME; }

}  // namespace orvel::cmd
