#pragma once
// Tail: hands the events other writers append to the engine loop. It is the
// Applier of the follower "engine-tail"; the loop receives from Events().
// The hand-over has no room, so the follower never runs ahead of the loop.
//
//   auto tail = engine::NewTail();
//   auto follower = eventlog::NewFollower(*log, {.seq = seed.LastSeq(), .follow = true}, *tail);
//   loop option: engine::WithTail(tail->Events())

#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "eventlog/event.h"
#include "eventlog/follower.h"

namespace orvel::engine {

class Tail final : public eventlog::Applier {
 public:
  Tail() = default;
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;

  // The receive side of the unbuffered hand-over.
  base::Chan<eventlog::Event> Events() const { return events_; }

  // eventlog::Applier
  // Returns once the loop has taken event; ctx's error when ctx ends first
  // (the event is then not handed over).
  base::Status Apply(const base::Context& ctx, const eventlog::Event& event) override {
    return events_.Send(ctx, event);
  }

 private:
  const base::Chan<eventlog::Event> events_{0};
};

inline std::unique_ptr<Tail> NewTail() { return std::make_unique<Tail>(); }

}  // namespace orvel::engine
