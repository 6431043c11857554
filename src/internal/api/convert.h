#pragma once
// How domain values become orvel.v1 messages for the query service:
// statuses and state types keep their numbers, object kinds count from 1
// (OBJECT_KIND_UNSPECIFIED for any other kind), every instant, the zero
// instant too, is a present Timestamp, and durations are cut toward zero.
// The To* functions fill a new, empty message that the caller owns (usually
// one just added to a repeated field) and never fail.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "absl/time/time.h"
#include "base/result.h"
#include "base/time.h"
#include "bp/rule.h"
#include "config/config.h"
#include "config/contact.h"
#include "config/output.h"
#include "google/protobuf/duration.pb.h"
#include "google/protobuf/map.h"
#include "google/protobuf/timestamp.pb.h"
#include "labels/index.h"
#include "labels/set.h"
#include "notify/downtime.h"
#include "orvel/v1/query.pb.h"
#include "projection/object.h"
#include "proto/wire.h"
#include "state/enums.h"
#include "state/object_id.h"
#include "state/objects.h"

namespace orvel::api {

// The objects a selector picks. An absent set filters nothing out; an
// empty one filters everything out.
using MemberSet = absl::flat_hash_set<state::ObjectID>;

// Seconds and nanoseconds since the Unix epoch, the seconds rounded down so
// that the nanoseconds are never negative: the zero instant is seconds
// -62135596800, nanos 0.
void ToTimestamp(const base::Time& t, google::protobuf::Timestamp* out);
// Whole seconds and the remaining nanoseconds, both truncated toward zero
// (and so of the same sign).
void ToDuration(absl::Duration d, google::protobuf::Duration* out);
// The instant of a Timestamp, in UTC; the inverse of ToTimestamp.
base::Time FromTimestamp(const google::protobuf::Timestamp& ts);
// The span of a Duration; the inverse of ToDuration.
absl::Duration FromDuration(const google::protobuf::Duration& d);

v1::ObjectKind ToObjectKind(state::Kind kind);
v1::Status ToStatus(state::Status status);
v1::StateType ToStateType(state::StateType type);

// No set for an empty text; otherwise the ids that `index` (null: an index
// of no objects) selects for the parsed text. A text that does not parse
// fails with invalid_argument and the parser's message
// ("labels: empty selector").
base::Result<std::optional<MemberSet>> SelectorMembers(const labels::Index* index,
                                                       std::string_view text);

// One status row: the row's own fields, its scheduled downtimes in stored
// order, then the current or next occurrence at `now` of each recurring
// downtime in the order given (none when its period never opens again),
// and the period names. The row's texts are copied once, into out.
void ToObjectStatus(const projection::Object& row, config::PeriodNames periods,
                    std::span<const state::RecurringDowntime> recurring, const base::Time& now,
                    v1::ObjectStatus* out);
// ToObjectStatus as the binary encoding of the message it fills, appended
// through w: the ObjectStatus fields alone, without a tag or length of its
// own. The bytes equal SerializeToString of that message; nothing of the
// row is copied on the way. check_period and notification_period are the
// names ToObjectStatus takes as periods.
void AppendObjectStatus(const projection::Object& row, std::string_view check_period,
                        std::string_view notification_period,
                        std::span<const state::RecurringDowntime> recurring, const base::Time& now,
                        proto::WireWriter& w);
// A scheduled downtime. A flexible or triggered one carries its active
// interval only once it has begun: both ends, or neither.
void ToDowntime(const notify::Downtime& downtime, v1::Downtime* out);
// One occurrence of a recurring downtime, named by its configured name and
// its period's name.
void ToRecurringDowntime(const state::RecurringDowntime& recurring,
                         const notify::FixedDowntime& occurrence, v1::Downtime* out);
void ToHistoryEntry(const projection::HistoryEntry& entry, v1::HistoryEntry* out);
// An activity as a history entry: the object, `event` and the activity's
// words; `contact_kind` from the contact's configuration; `start` and
// `end` only for a window. The state-change fields stay zero.
void ToActivityEntry(const projection::Activity& activity, const config::Config& cfg,
                     v1::HistoryEntry* out);
// The configured check of a host or service; null for any other id and
// for an object the configuration does not have. Lives as long as cfg.
const state::Check* ConfiguredCheck(const config::Config& cfg, const state::ObjectID& id);
// A configured host or service with its labels from `index` (null: none).
void ToObjectInfo(const state::ObjectID& id, const labels::Index* index, v1::ObjectInfo* out);
// Every label of `set` (null: none) into `out`, which is cleared first.
void ToLabelsMap(const labels::Set* set, google::protobuf::Map<std::string, std::string>* out);
// "email", "webhook", "slack", "telegram", "pagerduty", "incidentio" or
// "command".
std::string_view ContactKind(const config::ContactSpec& spec);
// `labels` null: the contact has none.
void ToContactInfo(const notify::ContactID& id, const config::ContactSpec& spec,
                   const labels::Set* labels, v1::ContactInfo* out);
// Name, kind, input and selector only: a sink's addresses, headers and
// other settings stay out of the answer.
void ToSink(const std::string& name, const config::SinkSpec& spec, v1::Sink* out);
// The evaluated tree, children in order. A reference carries the host and
// service of its object, not its kind.
void ToTraceNode(const bp::Node& node, v1::TraceNode* out);

}  // namespace orvel::api
