/*
 * Converts an Origin to and from its word through one shared table, and answers a Payload's type
 * name, object and time by dispatching on the alternative it holds.
 */
#include "eventlog/payload.h"

#include <array>

#include "absl/strings/str_format.h"
#include "base/strings.h"

namespace orvel::eventlog {
namespace {

// Indexed by Origin's numeric value, so the order must match the enum: 2 (kStale) gives "stale".
constexpr std::array<std::string_view, 3> kOriginWords = {"active", "passive", "stale"};

}  // namespace

std::string_view String(Origin o) {
  const size_t i = static_cast<uint8_t>(o);
  return i < kOriginWords.size() ? kOriginWords[i] : "unknown";
}

base::Result<std::string_view> MarshalText(Origin o) {
  const size_t i = static_cast<uint8_t>(o);
  if (i < kOriginWords.size()) return kOriginWords[i];
  return base::Error::Wrapping(absl::StrFormat("%s: origin %d", state::kErrUnknownEnum.Text(), i),
                               {state::kErrUnknownEnum});
}

base::Result<Origin> ParseOrigin(std::string_view text) {
  for (size_t i = 0; i < kOriginWords.size(); ++i) {
    if (text == kOriginWords[i]) return static_cast<Origin>(i);
  }
  return base::Error::Wrapping(
      absl::StrFormat("%s: origin %s", state::kErrUnknownEnum.Text(), base::Quote(text)),
      {state::kErrUnknownEnum});
}

// The object is never destroyed, so references to it stay valid even while other statics are torn
// down at exit.
const state::ObjectID& detail::NoObject() {
  static const state::ObjectID* const kZero = new state::ObjectID();
  return *kZero;
}

std::string_view TypeOf(const Payload& p) { return kTypeNames[p.index()]; }

const state::ObjectID& ObjectID(const Payload& p) {
  // The explicit reference return type avoids a copy, which would leave the caller with a dangling
  // reference; the result lives only as long as p.
  return std::visit([](const auto& kind) -> const state::ObjectID& { return kind.ObjectID(); }, p);
}

const base::Time& OccurredAt(const Payload& p) {
  return std::visit([](const auto& kind) -> const base::Time& { return kind.OccurredAt(); }, p);
}

}  // namespace orvel::eventlog
