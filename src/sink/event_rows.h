#pragma once
// The database rows derived from events: state changes, downtimes and
// reachability changes. NewEventRows is a pure function.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "eventlog/event.h"

namespace orvel::sink {

struct StateChangedRow {
  uint64_t seq = 0;
  std::string object_id;
  base::Time ts;
  std::string from_status;  // upper-case words: "CRITICAL", "HARD"
  std::string from_type;
  int32_t from_attempt = 0;
  std::string to_status;
  std::string to_type;
  int32_t to_attempt = 0;
  bool to_flapping = false;

  friend bool operator==(const StateChangedRow&, const StateChangedRow&) = default;
};

enum class DowntimeAction { kScheduled, kStarted, kCancelled };

// "scheduled", "started", "cancelled".
std::string_view String(DowntimeAction a);

struct DowntimeRow {
  uint64_t seq = 0;
  std::string object_id;
  base::Time ts;
  std::string downtime_id;
  DowntimeAction action = DowntimeAction::kScheduled;
  std::string author;
  std::string comment;
  base::Time start_at;
  base::Time end_at;

  friend bool operator==(const DowntimeRow&, const DowntimeRow&) = default;
};

struct ReachabilityRow {
  uint64_t seq = 0;
  std::string object_id;
  base::Time ts;
  bool reachable = false;

  friend bool operator==(const ReachabilityRow&, const ReachabilityRow&) = default;
};

struct EventRows {
  std::vector<StateChangedRow> state_changed;
  std::vector<DowntimeRow> downtimes;
  std::vector<ReachabilityRow> reachability;
};

// The rows of the events, each list in the order of the events. Kinds
// other than state_changed, reachability_changed and the five downtime
// kinds give no row. A scheduled downtime carries its window; a started one
// starts at the event's time and ends when it runs out; a cancelled one has
// no author or comment and both times at the Unix epoch.
EventRows NewEventRows(std::span<const eventlog::Event> events);

}  // namespace orvel::sink
