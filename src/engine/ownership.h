#pragma once
// Ownership: which engine acts for which object, the epoch and the writer id
// stamped on an engine's appends. OwnAll is the lone engine's; a cluster
// member's is MembershipOwnership, refreshed with every membership view and
// shared with the threads of the notifier, the event-handler consumer and
// the perfdata sinks.
//
//   std::shared_ptr<engine::MembershipOwnership> own = engine::NewMembershipOwnership("e1");
//   own->Refresh(view);                       // the membership wiring, any thread
//   if (own->Owns(state::NewHostID("web"))) ...

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/mutex.h"
#include "coordination/membership.h"
#include "state/object_id.h"

namespace orvel::engine {

// Who owns which object, the epoch and the writer id of this engine's
// appends. Which threads may call it is the implementation's to say.
class Ownership {
 public:
  virtual ~Ownership() = default;
  // Whether the view's member ids differ from the current ones; the epoch
  // is not compared.
  virtual bool Changed(const coordination::MembersView& view) = 0;
  virtual uint64_t Epoch() const = 0;
  // The engine that owns the object, if there is one.
  virtual std::optional<std::string> OwnerOf(const state::ObjectID& id) const = 0;
  virtual bool Owns(const state::ObjectID& id) const = 0;
  // Takes the view's member ids and epoch as current.
  virtual void Refresh(const coordination::MembersView& view) = 0;
  virtual std::string Writer() const = 0;
};

// The ownership of a lone engine: owns everything, no owner to forward to,
// epoch 0, an empty writer id, never changed. Stateless; any thread.
class OwnAll final : public Ownership {
 public:
  // engine::Ownership
  bool Changed(const coordination::MembersView&) override { return false; }
  uint64_t Epoch() const override { return 0; }
  std::optional<std::string> OwnerOf(const state::ObjectID&) const override { return std::nullopt; }
  bool Owns(const state::ObjectID&) const override { return true; }
  void Refresh(const coordination::MembersView&) override {}
  std::string Writer() const override { return {}; }
};

// The ownership of a cluster member: an object belongs to the live member
// that rendezvous hashing (coordination::Owner) picks for the object's text
// ("web", "web/http", "bp:shop"). Until the first Refresh it has no members,
// owns nothing and names no owner. Every operation may be called from any
// thread; readers never see a member list being built.
class MembershipOwnership final : public Ownership {
 public:
  explicit MembershipOwnership(std::string self_id) : self_id_(std::move(self_id)) {}
  MembershipOwnership(const MembershipOwnership&) = delete;
  MembershipOwnership& operator=(const MembershipOwnership&) = delete;

  // engine::Ownership
  bool Changed(const coordination::MembersView& view) override;
  uint64_t Epoch() const override;
  std::optional<std::string> OwnerOf(const state::ObjectID& id) const override;
  bool Owns(const state::ObjectID& id) const override;
  // Refreshes on every view, changed or not, so the epoch follows the newest.
  void Refresh(const coordination::MembersView& view) override;
  // The self id, read without the lock: it never changes.
  std::string Writer() const override { return self_id_; }

 private:
  const std::string self_id_;
  mutable base::SharedMutex mu_;
  std::vector<std::string> members_ ABSL_GUARDED_BY(mu_);  // sorted, as the view lists them
  uint64_t epoch_ ABSL_GUARDED_BY(mu_) = 0;
};

// A membership ownership for the engine `self_id` (its -engine-id), with no
// members and epoch 0.
std::shared_ptr<MembershipOwnership> NewMembershipOwnership(std::string self_id);

}  // namespace orvel::engine
