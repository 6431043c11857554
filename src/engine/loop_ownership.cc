// The loop's ownership test with its epoch fence, and dropped and
// forwarded inputs.

#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "base/strings.h"
#include "engine/command_outcome.h"
#include "engine/loop_internal.h"

namespace orvel::engine {

using detail::LoopCore;

// Not a pure query: a refusal by epoch counts in the metrics and leaves id in fenced_ for
// RearmFenced. At epoch 4 with 5 seen the answer is false, and equal epochs pass. An object the
// ownership itself denies returns before that and is not fenced.
bool LoopCore::Owns(const state::ObjectID& id) {
  if (!ownership_->Owns(id)) return false;
  // Another engine with a newer view has written for the object: wait until
  // this engine's epoch catches up.
  if (ownership_->Epoch() >= replay_.SeenEpoch(id)) return true;
  metrics_->ObserveEpochBehind();
  fenced_.insert(id);
  return false;
}

bool LoopCore::OwnsAt(const state::ObjectID& id, uint32_t slot) {
  if (!ownership_->Owns(id)) return false;
  Slot& s = slots_[slot];
  // The slot keeps the pointer once one is found, so later calls skip the look-up by id. A null is
  // looked up again next time and counts as epoch 0, which passes.
  if (s.seen_epoch == nullptr) s.seen_epoch = replay_.SeenEpochOf(id);
  const uint64_t seen = s.seen_epoch == nullptr ? 0 : *s.seen_epoch;
  if (ownership_->Epoch() >= seen) return true;
  metrics_->ObserveEpochBehind();
  fenced_.insert(id);
  return false;
}

void LoopCore::DropNotOwned(const state::ObjectID& id, std::string_view label) {
  metrics_->ObserveNotOwned();
  slogger_.Warn("engine: " + std::string(label) + " for an object this engine does not own",
                {{"object", id.String()}});
}

void LoopCore::ForwardOrDrop(const base::Context& ctx, const state::ObjectID& id, bool may_forward,
                             std::string_view label, const command::Command& command) {
  std::optional<std::string> owner;
  // Stays empty when forwarding is not allowed, there is no forwarder or no owner is known; each
  // of these ends in the drop below.
  if (may_forward && fwd_) owner = ownership_->OwnerOf(id);
  if (!owner) {
    DropNotOwned(id, label);
    if (applying_) {
      applying_->NotApplied(command::NewOutcomeError(
          command::kErrUnavailable,
          absl::StrCat("engine: ", base::ToAbsl(label), " for an object this engine does not own ",
                       base::Quote(id.String()))));
    }
    return;
  }
  // The owner's answer is the command's for this object.
  command::Request request(command);
  if (applying_) {
    auto reply = std::make_shared<command::Reply>();
    request.responder = std::make_shared<command::Responder>(reply);
    // Held before the callback is set and the request leaves, so that no answer can release the
    // outcome first. The callback keeps its own reference, since applying_ may have moved on by
    // then.
    applying_->Hold();
    reply->OnComplete([outcome = applying_](const base::Status& st) { outcome->Release(st); });
  }
  if (base::Status st = fwd_->Forward(ctx, *owner, request); !st.ok()) {
    slogger_.Warn("engine: forward " + std::string(label) + " to owner failed",
                  {{"object", id.String()}, {"owner", *owner}, {"error", st}});
    metrics_->ObserveForwarded("error");
    // Answering the request here completes the reply, which ends the hold taken above with this
    // error.
    request.Answer(
        command::WrapOutcomeError(command::kErrUnavailable, st.error(),
                                  absl::StrCat("engine: forward ", base::ToAbsl(label), " of ",
                                               base::Quote(id.String()), " to owner failed")));
    return;
  }
  metrics_->ObserveForwarded("sent");
}

}  // namespace orvel::engine
