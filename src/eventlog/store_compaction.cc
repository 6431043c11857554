// The retention pass of the embedded store: it walks the type index of each
// kind with a retention and deletes old events with their entries, reading
// only the 8-byte index values.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/mutex.h"
#include "eventlog/payload.h"
#include "eventlog/store_format.h"
#include "eventlog/store_state.h"

namespace orvel::eventlog::detail {
namespace {

// Ends the pass's registration however the pass ends.
class PassGuard {
 public:
  explicit PassGuard(DiskState& s) : s_(s) {}
  ~PassGuard() {
    {
      base::MutexLock lock(s_.mu);
      --s_.compacting;
    }
    s_.compact_done.NotifyAll();
  }
  PassGuard(const PassGuard&) = delete;
  PassGuard& operator=(const PassGuard&) = delete;

 private:
  DiskState& s_;
};

base::Error CompactError(std::string_view what, const base::Error& cause) {
  return base::Wrap(cause, absl::StrFormat("eventlog: compact: %s", what));
}

}  // namespace

base::Result<int> CompactDisk(DiskState& s, const base::Context& ctx, const Retention& retention,
                              base::Time now) {
  {
    base::MutexLock lock(s.mu);
    if (s.closed) return kErrLogClosed;
    ++s.compacting;
  }
  const PassGuard guard(s);
  // handler_executed too: its retention is set like the others', and a
  // store that kept those events for ever would grow without bound.
  const std::array<std::pair<std::string_view, absl::Duration>, 4> kinds = {{
      {CheckExecuted::kType, retention.check_executed},
      {StateChanged::kType, retention.state_changed},
      {ReachabilityChanged::kType, retention.reachability_changed},
      {HandlerExecuted::kType, retention.handler_executed},
  }};
  store::KVBatch batch;
  int deleted = 0;
  for (const auto& [type, ttl] : kinds) {
    if (ttl <= absl::ZeroDuration()) continue;
    auto [lower, upper] = store::IndexBounds(type);
    base::Result<std::unique_ptr<store::KVIterator>> opened =
        s.store->NewIterator(std::move(lower), std::move(upper), store::Scan::kLong);
    if (!opened.ok()) return CompactError("open iterator", opened.error());
    store::KVIterator& it = **opened;
    // Entries are in number order, not time order: every one is looked at.
    for (it.SeekToFirst(); it.Valid(); it.Next()) {
      if (ctx.Done()) return ctx.Err().error();
      base::Result<int64_t> nanos = store::IndexValueNanos(it.value());
      if (!nanos.ok()) return CompactError("iterate", nanos.error());
      if (now.instant() - absl::FromUnixNanos(*nanos) <= ttl) continue;
      base::Result<uint64_t> seq = store::IndexKeySeq(it.key(), type);
      if (!seq.ok()) return CompactError("iterate", seq.error());
      batch.Delete(store::EventKey(*seq));
      batch.Delete(it.key());
      ++deleted;
    }
    if (base::Status st = it.status(); !st.ok()) return CompactError("iterate", st.error());
  }
  if (deleted == 0) return 0;
  if (base::Status st = s.store->Commit(batch, /*sync=*/true); !st.ok()) {
    return CompactError("apply", st.error());
  }
  return deleted;
}

}  // namespace orvel::eventlog::detail
