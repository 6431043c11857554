// Fuzz target of the event decoder (libFuzzer). Beyond not crashing, every
// record the decoder accepts must encode, and its encoding must decode to
// the same envelope and encode to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "eventlog/event.h"
#include "eventlog/json_codec.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto codec = orvel::eventlog::NewCodec("json").value();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  orvel::base::Result<orvel::eventlog::Envelope> env = codec->Decode(input);
  if (!env.ok()) return 0;
  orvel::base::Result<std::string> bytes = codec->Encode(*env);
  if (!bytes.ok()) Fail("a decoded envelope does not encode", bytes.error().Text());
  orvel::base::Result<orvel::eventlog::Envelope> again = codec->Decode(*bytes);
  if (!again.ok()) Fail("an encoded envelope does not decode", again.error().Text());
  if (!(*again == *env)) Fail("the envelope changed on a round trip", *bytes);
  orvel::base::Result<std::string> bytes_again = codec->Encode(*again);
  if (!bytes_again.ok() || *bytes_again != *bytes) Fail("the encoding is not stable", *bytes);
  return 0;
}
