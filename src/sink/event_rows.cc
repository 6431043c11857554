#include "sink/event_rows.h"

#include <type_traits>
#include <variant>

#include "eventlog/payload.h"
#include "state/enums.h"

namespace orvel::sink {
namespace {

template <class T>
DowntimeRow Scheduled(const eventlog::Event& e, const T& p) {
  return {e.seq,    p.id.String(), e.at,    p.downtime_id, DowntimeAction::kScheduled,
          p.author, p.comment,     p.start, p.end};
}

}  // namespace

std::string_view String(DowntimeAction a) {
  switch (a) {
    case DowntimeAction::kScheduled:
      return "scheduled";
    case DowntimeAction::kStarted:
      return "started";
    case DowntimeAction::kCancelled:
      return "cancelled";
  }
  return "scheduled";
}

EventRows NewEventRows(std::span<const eventlog::Event> events) {
  EventRows out;
  for (const eventlog::Event& e : events) {
    if (e.payload == nullptr) continue;
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, eventlog::StateChanged>) {
            out.state_changed.push_back(
                {e.seq, p.id.String(), e.at, std::string(state::String(p.from.status)),
                 std::string(state::String(p.from.type)), static_cast<int32_t>(p.from.attempt),
                 std::string(state::String(p.to.status)), std::string(state::String(p.to.type)),
                 static_cast<int32_t>(p.to.attempt), p.to.flapping});
          } else if constexpr (std::is_same_v<T, eventlog::ReachabilityChanged>) {
            out.reachability.push_back({e.seq, p.id.String(), e.at, p.reachable});
          } else if constexpr (std::is_same_v<T, eventlog::DowntimeScheduled> ||
                               std::is_same_v<T, eventlog::FlexibleDowntimeScheduled> ||
                               std::is_same_v<T, eventlog::TriggeredDowntimeScheduled>) {
            out.downtimes.push_back(Scheduled(e, p));
          } else if constexpr (std::is_same_v<T, eventlog::DowntimeStarted>) {
            out.downtimes.push_back({e.seq, p.id.String(), e.at, p.downtime_id,
                                     DowntimeAction::kStarted, "", "", e.at, p.until});
          } else if constexpr (std::is_same_v<T, eventlog::DowntimeCancelled>) {
            const base::Time epoch = base::Time::FromUnixSeconds(0);
            out.downtimes.push_back({e.seq, p.id.String(), e.at, p.downtime_id,
                                     DowntimeAction::kCancelled, "", "", epoch, epoch});
          }
        },
        *e.payload);
  }
  return out;
}

}  // namespace orvel::sink
