#include "engine/tail.h"

#include <utility>
#include <variant>

#include "eventlog/payload.h"

namespace orvel::engine {

bool TailLeaves(const eventlog::Event& event, std::string_view own) {
  if (event.payload == nullptr) return true;
  const eventlog::Payload& p = *event.payload;
  if (std::holds_alternative<eventlog::ConfigReloaded>(p) ||
      std::holds_alternative<eventlog::ProgramNotificationsSet>(p) ||
      std::holds_alternative<eventlog::ProgramToggleSet>(p) ||
      std::holds_alternative<eventlog::ContactNotificationsSet>(p)) {
    return false;
  }
  const state::ObjectID& id = eventlog::ObjectID(p);
  if (id.host.empty() && id.service.empty() && id.kind == state::Kind::kHost) return true;
  if (std::holds_alternative<eventlog::ObjectRetired>(p)) return true;
  return event.writer == own;
}

void Tail::Own(std::string writer) {
  base::MutexLock lock(own_mu_);
  own_ = std::move(writer);
}

uint64_t Tail::CaughtUp(uint64_t applied) const {
  // left_ before handed_: whatever was handed over before the event left
  // was handed by the time left_ is read, so handed_ read afterwards is at
  // least that event's number, and an applied one at least as high covers it.
  const uint64_t left = left_.load(std::memory_order_acquire);
  const uint64_t handed = handed_.load(std::memory_order_acquire);
  if (applied < handed || left <= applied) return applied;
  return left;
}

base::Status Tail::Apply(const base::Context& ctx, const eventlog::Event& event) {
  bool leave = false;
  {
    base::MutexLock lock(own_mu_);
    leave = own_.has_value() && TailLeaves(event, *own_);
  }
  if (leave) {
    left_.store(event.seq, std::memory_order_release);
    return base::OkStatus();
  }
  handed_.store(event.seq, std::memory_order_release);
  return events_.Send(ctx, event);
}

}  // namespace orvel::engine
