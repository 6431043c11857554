/*
 * Builds one error that puts the general refusal before the append failure and wraps both causes.
 */
#include "audit/log.h"

#include "absl/strings/str_cat.h"

namespace orvel::audit {

base::Error LogUnavailable(const base::Error& append_failure) {
  return base::Error::Wrapping(absl::StrCat(kErrLogUnavailable.Text(), ": ", append_failure.Text()),
                               {kErrLogUnavailable, append_failure});
}

}  // namespace orvel::audit
