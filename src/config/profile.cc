/*
 * Maps a profile name to the embedded texts to load; the comparison is exact, so "Full" or an
 * empty name is an error.
 */
#include "config/profile.h"

#include "base/strings.h"
#include "config/schema_texts.h"

namespace orvel::config {

base::Result<std::vector<std::string_view>> SchemaSources(std::string_view profile) {
  if (profile == kProfileFull) return std::vector<std::string_view>{texts::kSchema};
  if (profile == kProfileDemo) return std::vector<std::string_view>{texts::kSchema, texts::kDemo};
  return base::Error("config: unknown profile " + base::Quote(profile));
}

}  // namespace orvel::config
