/*
 * Answers who owns an object by hashing its text over the member ids the last Refresh stored. Each
 * call sees one view whole, but two calls, such as Epoch then Owns, may straddle a Refresh.
 */
#include "engine/ownership.h"

#include <utility>

#include "base/mutex.h"
#include "coordination/owner.h"

namespace orvel::engine {

bool MembershipOwnership::Changed(const coordination::MembersView& view) {
  base::ReaderMutexLock lock(mu_);
  // Equal sizes keep the index below in range; ids are compared by position, so a reordered list
  // counts as changed.
  if (view.members.size() != members_.size()) return true;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (view.members[i].id != members_[i]) return true;
  }
  return false;
}

uint64_t MembershipOwnership::Epoch() const {
  base::ReaderMutexLock lock(mu_);
  return epoch_;
}

std::optional<std::string> MembershipOwnership::OwnerOf(const state::ObjectID& id) const {
  const std::string key = id.String();
  base::ReaderMutexLock lock(mu_);
  std::string owner = coordination::Owner(key, members_);
  if (owner.empty()) return std::nullopt;
  return owner;
}

bool MembershipOwnership::Owns(const state::ObjectID& id) const {
  const std::string key = id.String();
  base::ReaderMutexLock lock(mu_);
  // Without members an empty owner could equal an empty self id.
  if (members_.empty()) return false;
  return coordination::Owner(key, members_) == self_id_;
}

void MembershipOwnership::Refresh(const coordination::MembersView& view) {
  // Built outside the lock and swapped in whole.
  std::vector<std::string> members = view.IDs();
  base::WriterMutexLock lock(mu_);
  // The old list is freed after the lock's release, since the local was declared before it.
  members_.swap(members);
  epoch_ = view.epoch;
}

std::shared_ptr<MembershipOwnership> NewMembershipOwnership(std::string self_id) {
  return std::make_shared<MembershipOwnership>(std::move(self_id));
}

}  // namespace orvel::engine
