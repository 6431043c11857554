#pragma once
// Tail: hands the events other writers append to the engine loop. It is the
// Applier of the follower "engine-tail"; the loop receives from Events().
// The hand-over has no room, so the follower never runs ahead of the loop.
// Once the loop has said which writer it is (engine::WithTail(Tail&)), the
// events it has nothing to do for, its own facts above all, are not handed
// over at all: the loop folded them when it submitted them.
//
//   auto tail = engine::NewTail();
//   auto follower = eventlog::NewFollower(*log, {.seq = seed.LastSeq(), .follow = true}, *tail);
//   loop option: engine::WithTail(*tail)

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "eventlog/event.h"
#include "eventlog/follower.h"

namespace orvel::engine {

// Whether the loop of the engine writing as `own` leaves event as it is:
// one without a payload, one about no object or a retired one, or one of
// its own object facts (written by `own`). Program-wide facts (a reload, a
// program or contact switch) are folded whoever wrote them, so never left.
bool TailLeaves(const eventlog::Event& event, std::string_view own);

class Tail final : public eventlog::Applier {
 public:
  Tail() = default;
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;

  // The receive side of the unbuffered hand-over.
  base::Chan<eventlog::Event> Events() const { return events_; }

  // From then on, Apply returns at once for every event TailLeaves(event,
  // writer) holds for, without handing it over. The loop's thread; the
  // last call wins.
  void Own(std::string writer);

  // How far a loop that has applied every handed-over event through
  // `applied` is caught up: `applied`, or the last event left since when
  // everything handed over before it is applied. Any thread.
  uint64_t CaughtUp(uint64_t applied) const;

  // eventlog::Applier
  // Returns once the loop has taken event, or at once when the loop leaves
  // it; ctx's error when ctx ends first (the event is then not handed over).
  base::Status Apply(const base::Context& ctx, const eventlog::Event& event) override;

 private:
  const base::Chan<eventlog::Event> events_{0};
  mutable base::Mutex own_mu_;
  std::optional<std::string> own_ ABSL_GUARDED_BY(own_mu_);
  // The last event Apply began to hand over, and the last it left; the
  // follower's thread writes both.
  std::atomic<uint64_t> handed_{0};
  std::atomic<uint64_t> left_{0};
};

inline std::unique_ptr<Tail> NewTail() { return std::make_unique<Tail>(); }

}  // namespace orvel::engine
