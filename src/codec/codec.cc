/*
 * Holds the part of JSONCodec that does not depend on T: its failure paths call these functions to
 * wrap a cause.
 */
#include "codec/codec.h"

#include "absl/strings/str_format.h"

namespace orvel::codec::detail {

base::Error EncodeError(std::string_view name, const base::Error& cause) {
  return base::Wrap(cause, absl::StrFormat("codec: %s: encode", name));
}

base::Error DecodeError(std::string_view name, const base::Error& cause) {
  return base::Wrap(cause, absl::StrFormat("codec: %s: decode", name));
}

}  // namespace orvel::codec::detail
