#pragma once
// Row: one item of plugin performance data of one check result, its value
// normalised to a base unit ("ms" to seconds, "KB" to bytes) by a fixed
// unit table. Pure functions over read-only tables; any thread.
//
//   for (const sink::Row& r : sink::NewRows(event)) ...  // a check_executed event

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/payload.h"

namespace orvel::sink {

struct Row {
  uint64_t seq = 0;       // of the check_executed event; shared by the rows of one result
  std::string object_id;  // the object's text: "web1", "web1/disk", "bp:shop"
  base::Time at;          // the event's time
  std::string origin;     // "active", "passive", "stale" or "unknown"
  std::string label;
  double value = 0;  // raw_value times the unit's factor
  std::string uom;   // the unit exactly as the plugin wrote it
  std::string unit;  // the normalised unit ("s", "By", "1", "%"), or the unit itself when unknown
  std::string kind;  // "gauge" or "counter"
  double raw_value = 0;
  std::string warn;  // the scaled threshold in range text; empty when none was given
  std::string crit;
  std::optional<double> min;  // scaled; absent when none was given
  std::optional<double> max;

  friend bool operator==(const Row&, const Row&) = default;
};

// The rows of a check_executed event, one per performance-data item that
// parses, in item order; none for empty performance data or for any other
// kind of event.
std::vector<Row> NewRows(const eventlog::Event& event);

namespace detail {
// The rows of check, written over rows[len] onwards (reusing their storage,
// growing rows when needed); gives the new length.
size_t AppendRows(const eventlog::CheckExecuted& check, uint64_t seq, const base::Time& at,
                  std::string_view object_text, std::vector<Row>& rows, size_t len);
}  // namespace detail

}  // namespace orvel::sink
