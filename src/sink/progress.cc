/*
 * Keeps a sink's progress as decimal text under one key of the coordination store: Store
 * overwrites the record, and Load finds it again by listing the key as a prefix.
 */
#include "sink/progress.h"

#include "absl/strings/str_cat.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace orvel::sink {

std::string ProgressKey(std::string_view sink, std::string_view sink_id) {
  return absl::StrCat("sink/progress/", base::ToAbsl(sink), "/", base::ToAbsl(sink_id));
}

base::Result<std::optional<uint64_t>> KVProgress::Load(const base::Context& ctx) {
  const std::string prefix = absl::StrCat("sink: progress: load ", base::Quote(key_));
  base::Result<coordination::Listing> listing = kv_.List(ctx, key_);
  if (!listing.ok()) return base::Wrap(listing.error(), prefix);
  // The listing holds every key that begins with ours.
  for (const coordination::Entry& e : listing->entries) {
    // For ".../ch/a" the listing can also hold ".../ch/ab", so only the exact key counts. An entry
    // without a value is passed over like a missing record.
    if (e.key != key_ || !e.value) continue;
    base::Result<uint64_t> seq = base::ParseUint64(*e.value);
    if (!seq.ok()) return base::Wrap(seq.error(), prefix);
    return std::optional<uint64_t>(*seq);
  }
  return std::optional<uint64_t>();
}

void KVProgress::Store(const base::Context& ctx, uint64_t seq) {
  // The failure ends here in the log: Store returns nothing, so callers carry on with the older
  // record in place.
  if (base::Result<uint64_t> put = kv_.Put(ctx, key_, absl::StrCat(seq)); !put.ok()) {
    logger_.Warn("sink progress: store", {{"sink", sink_}, {"error", put.error()}});
  }
}

}  // namespace orvel::sink
