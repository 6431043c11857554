/*
 * Keeps one member's key alive in a shared store and turns the keys under a prefix into sorted
 * views. RunLoop repeats the heartbeat on a timer until its context ends or the store has failed
 * for too long. Members and the watcher both go through ListMembers, so a watched view is built
 * just as a listed one. Pauses and the age of a failure use the injected clock; the deadline of
 * the final leave does not.
 */
#include "coordination/membership.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/chan.h"
#include "base/strings.h"
#include "base/time.h"

namespace orvel::coordination {
namespace {

// The leave at the end of the heartbeat loop runs after its context ended.
constexpr absl::Duration kLeaveTimeout = absl::Seconds(2);
// Between two listings of a watch that found the store unavailable.
constexpr absl::Duration kRelistFirstPause = absl::Milliseconds(250);
constexpr absl::Duration kRelistMaxPause = absl::Seconds(2);

class NoObserver final : public HeartbeatObserver {
 public:
  void HeartbeatFailed() override {}
};

// Under "membership/", the key "membership/web.b" becomes the id "web.b"; substr throws on a key
// shorter than the prefix, so the store must list none. The epoch is the listing's own revision,
// not the highest among the members, so a deletion can move it too.
base::Result<MembersView> ListMembers(KV& kv, const base::Context& ctx, std::string_view prefix) {
  ORVEL_ASSIGN_OR_RETURN(Listing listing, kv.List(ctx, prefix));
  MembersView view;
  view.epoch = listing.revision;
  view.members.reserve(listing.entries.size());
  for (Entry& e : listing.entries) {
    view.members.push_back({e.key.substr(prefix.size()), e.revision});
  }
  std::sort(view.members.begin(), view.members.end(),
            [](const Member& a, const Member& b) { return a.id < b.id; });
  return view;
}

// Has no lock, so it is for one reader at a time. Data returns a reference to current_, which the
// next successful Next overwrites; after a failure it still holds the last good view.
class MembersWatcher final : public Stream<MembersView> {
 public:
  MembersWatcher(std::shared_ptr<KV> kv, std::string prefix, std::unique_ptr<Stream<Entry>> entries,
                 std::shared_ptr<const clock::Clock> clk, base::log::Logger logger)
      : kv_(std::move(kv)),
        prefix_(std::move(prefix)),
        entries_(std::move(entries)),
        clk_(std::move(clk)),
        logger_(std::move(logger)) {}

  bool Next(const base::Context& ctx) override {
    if (!err_.ok()) return false;
    // The entry itself is not read, it just signals a change. A clean end leaves err_ ok, so false
    // from Next does not by itself mean an error.
    if (!entries_->Next(ctx)) {
      err_ = entries_->Err();
      return false;
    }
    // A change seen while the store is between servers is listed again
    // until the store answers: ending the watch would end the member's
    // process over an election of a few seconds.
    absl::Duration pause = kRelistFirstPause;
    // Retries the listing instead of going back to entries_: the change has been taken off that
    // stream, and without a listing it would not show until another one came.
    for (;;) {
      base::Result<MembersView> view = ListMembers(*kv_, ctx, prefix_);
      if (view.ok()) {
        current_ = std::move(view).value();
        return true;
      }
      if (!base::Is(view.error(), kErrUnavailable) || ctx.Done()) {
        err_ = ctx.Done() ? ctx.Err() : base::Status(view.error());
        return false;
      }
      logger_.Warn("membership: list", {{"error", view.error()}});
      if (!base::Select(ctx, base::OnRecv(clk_->After(pause), [](std::optional<base::Time>) {}))
               .ok()) {
        err_ = ctx.Err();
        return false;
      }
      pause = std::min(pause * 2, kRelistMaxPause);
    }
  }

  const MembersView& Data() const override { return current_; }
  base::Status Err() const override { return err_; }
  base::Status Close() override { return entries_->Close(); }

 private:
  const std::shared_ptr<KV> kv_;
  const std::string prefix_;
  const std::unique_ptr<Stream<Entry>> entries_;
  const std::shared_ptr<const clock::Clock> clk_;
  const base::log::Logger logger_;
  MembersView current_;
  base::Status err_;
};

}  // namespace

std::vector<std::string> MembersView::IDs() const {
  std::vector<std::string> ids;
  ids.reserve(members.size());
  for (const Member& m : members) ids.push_back(m.id);
  return ids;
}

// self_key_ is built from the members, as the parameters have been moved from by then; prefix_ and
// self_id_ must stay declared before it.
Membership::Membership(std::shared_ptr<KV> kv, std::string prefix, std::string self_id,
                       absl::Duration ttl, std::shared_ptr<const clock::Clock> clk,
                       base::log::Logger logger, std::shared_ptr<HeartbeatObserver> observer)
    : kv_(std::move(kv)),
      prefix_(std::move(prefix)),
      self_id_(std::move(self_id)),
      self_key_(prefix_ + self_id_),
      ttl_(ttl),
      clk_(std::move(clk)),
      logger_(std::move(logger)),
      observer_(observer ? std::move(observer) : std::make_shared<NoObserver>()) {}

base::Status Membership::Join(const base::Context& ctx) {
  return kv_->Put(ctx, self_key_, self_id_).status();
}

// The same put as Join, with no check that the key exists, so a heartbeat also brings in a member
// that is not listed.
base::Status Membership::Heartbeat(const base::Context& ctx) {
  return kv_->Put(ctx, self_key_, self_id_).status();
}

base::Status Membership::Leave(const base::Context& ctx) { return kv_->Delete(ctx, self_key_); }

base::Result<MembersView> Membership::Members(const base::Context& ctx) const {
  return ListMembers(*kv_, ctx, prefix_);
}

base::Result<std::unique_ptr<Stream<MembersView>>> Membership::Watch(
    const base::Context& ctx) const {
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<Stream<Entry>> entries, kv_->Watch(ctx, prefix_));
  return std::unique_ptr<Stream<MembersView>>(
      new MembersWatcher(kv_, prefix_, std::move(entries), clk_, logger_));
}

base::Status Membership::RunLoop(const base::Context& ctx) {
  // Whole nanoseconds, truncated: 10 s give 3.333333333 s.
  const absl::Duration interval = absl::Nanoseconds(absl::ToInt64Nanoseconds(ttl_) / 3);
  // Counts from the start until a put succeeds. With a TTL of 10 s, failures at 3.33, 6.67 and
  // 9.999999999 s are still short of it, and the one at 13.33 s ends the loop.
  absl::Time last_success = clk_->Now().instant();
  for (;;) {
    const base::Chan<base::Time> timer = clk_->After(interval);
    // Should the timer win although ctx has ended too, the second test keeps another heartbeat
    // from being sent.
    if (!base::Select(ctx, base::OnRecv(timer, [](std::optional<base::Time>) {})).ok() ||
        ctx.Done()) {
      break;
    }
    base::Status st = Heartbeat(ctx);
    if (st.ok()) {
      last_success = clk_->Now().instant();
      continue;
    }
    observer_->HeartbeatFailed();
    logger_.Warn("membership: heartbeat", {{"error", st}});
    if (clk_->Now().instant() - last_success >= ttl_) {
      // Returns past the leave below, so the key is not deleted here.
      return base::Wrap(st.error(), absl::StrFormat("membership: heartbeat failing for %s",
                                                    base::FormatDuration(ttl_)));
    }
  }
  auto [leave_ctx, cancel] = base::WithTimeout(base::Context(), kLeaveTimeout);
  base::Status st = Leave(leave_ctx);
  cancel();
  if (!st.ok()) logger_.Warn("membership: leave", {{"error", st}});
  return base::OkStatus();
}

std::unique_ptr<Membership> NewMembership(std::shared_ptr<KV> kv, std::string prefix,
                                          std::string self_id, absl::Duration ttl,
                                          std::shared_ptr<const clock::Clock> clk,
                                          base::log::Logger logger,
                                          std::shared_ptr<HeartbeatObserver> observer) {
  return std::unique_ptr<Membership>(new Membership(std::move(kv), std::move(prefix),
                                                    std::move(self_id), ttl, std::move(clk),
                                                    std::move(logger), std::move(observer)));
}

}  // namespace orvel::coordination
