/*
 * Turns engine, projection and configuration values into the API's protobuf form, and timestamps
 * and durations back again. An object's status has two routes that must agree: the To functions
 * fill message objects, while the Append functions write the same fields straight to a WireWriter
 * under hand-written field numbers. Both rest on the same helpers for time splitting and enum
 * mapping, so a field added to one route has to be added to the other. The functions keep no state
 * between calls; lookups read the configuration or label index handed in and cope with a null
 * index.
 */
#include "internal/api/convert.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "base/overloaded.h"
#include "labels/selector.h"
#include "platform/connect/code.h"
#include "platform/connect/error.h"

namespace orvel::api {

namespace {

// Carries both points in time and spans, and the sign rule differs: for a point nanos is never
// negative, for a span it has the sign of the whole.
struct Instant {
  int64_t seconds;
  int32_t nanos;
};

// A quarter second before the epoch becomes seconds -1 and nanos 750000000, the form protobuf's
// Timestamp requires.
Instant InstantOf(const base::Time& t) {
  const absl::Time at = t.instant();
  // ToUnixSeconds rounds toward the past, so the remainder is in [0, 1s).
  const int64_t seconds = absl::ToUnixSeconds(at);
  return {seconds,
          static_cast<int32_t>(absl::ToInt64Nanoseconds(at - absl::FromUnixSeconds(seconds)))};
}

// Division truncates toward zero and the remainder keeps the sign of d, so -1.5s becomes seconds
// -1 and nanos -500000000. Duration wants both parts to agree in sign, which is why InstantOf's
// rounding down would be wrong here.
Instant SpanOf(absl::Duration d) {
  absl::Duration rem;
  const int64_t seconds = absl::IDivDuration(d, absl::Seconds(1), &rem);
  return {seconds, static_cast<int32_t>(absl::ToInt64Nanoseconds(rem))};
}

// The field numbers below are those of orvel/v1/query.proto.
void AppendTimestamp(uint32_t field, const base::Time& t, proto::WireWriter& w) {
  const Instant i = InstantOf(t);
  w.Timestamp(field, i.seconds, i.nanos);
}

// Serves flexible and triggered downtimes alike because both status messages use numbers 2 and 3
// for these fields. A zero interval writes neither, which is how a reader tells that the downtime
// has not begun.
void AppendActive(const notify::Interval& active, proto::WireWriter& w) {
  if (active.IsZero()) return;
  AppendTimestamp(2, active.from, w);   // active_from
  AppendTimestamp(3, active.until, w);  // active_until
}

// Downtime: id 1, author 2, comment 3, start 4, end 5, then one of fixed 6,
// flexible 7, triggered 8, recurring 9.
void AppendMeta(const notify::DowntimeMeta& meta, proto::WireWriter& w) {
  w.String(1, meta.id);
  w.String(2, meta.author);
  w.String(3, meta.comment);
}

// Declared ahead because AppendObjectStatus uses them before their definitions, which stand in the
// second unnamed namespace below.
void AppendDowntime(const notify::Downtime& downtime, proto::WireWriter& w);
void AppendRecurring(const state::RecurringDowntime& recurring,
                     const notify::FixedDowntime& occurrence, proto::WireWriter& w);

// Only once a flexible or triggered downtime has begun.
template <class Status>
void SetActive(const notify::Interval& active, Status* out) {
  // Returning before any mutable_ call matters: that call alone would mark the field as present,
  // even with no value set.
  if (active.IsZero()) return;
  ToTimestamp(active.from, out->mutable_active_from());
  ToTimestamp(active.until, out->mutable_active_until());
}

void SetMeta(const notify::DowntimeMeta& meta, v1::Downtime* out) {
  out->set_id(meta.id);
  out->set_author(meta.author);
  out->set_comment(meta.comment);
}

}  // namespace

void ToTimestamp(const base::Time& t, google::protobuf::Timestamp* out) {
  const Instant i = InstantOf(t);
  out->set_seconds(i.seconds);
  out->set_nanos(i.nanos);
}

void ToDuration(absl::Duration d, google::protobuf::Duration* out) {
  const Instant i = SpanOf(d);
  out->set_seconds(i.seconds);
  out->set_nanos(i.nanos);
}

// Undoes InstantOf: seconds -1 with nanos 750000000 gives a quarter second before the epoch again.
base::Time FromTimestamp(const google::protobuf::Timestamp& ts) {
  return base::Time(absl::FromUnixSeconds(ts.seconds()) + absl::Nanoseconds(ts.nanos()));
}

// Undoes SpanOf; adding the parts works for negative spans because both carry the same sign.
absl::Duration FromDuration(const google::protobuf::Duration& d) {
  return absl::Seconds(d.seconds()) + absl::Nanoseconds(d.nanos());
}

// A value outside the three kinds falls out of the switch and is reported as unspecified.
v1::ObjectKind ToObjectKind(state::Kind kind) {
  switch (kind) {
    case state::Kind::kHost:
      return v1::OBJECT_KIND_HOST;
    case state::Kind::kService:
      return v1::OBJECT_KIND_SERVICE;
    case state::Kind::kProcess:
      return v1::OBJECT_KIND_PROCESS;
  }
  return v1::OBJECT_KIND_UNSPECIFIED;
}

// A plain cast, so both enums must give each status the same number. Renumbering or inserting a
// value on one side alone would silently change what clients see.
v1::Status ToStatus(state::Status status) { return static_cast<v1::Status>(status); }

// Relies on matching numbers in the same way as ToStatus.
v1::StateType ToStateType(state::StateType type) { return static_cast<v1::StateType>(type); }

// Keeps three results apart: an empty text gives nullopt, meaning no selector was asked for; a
// malformed one gives an invalid-argument error; a valid one gives a set, which may be empty when
// nothing matches. Callers must not treat nullopt and an empty set as the same.
base::Result<std::optional<MemberSet>> SelectorMembers(const labels::Index* index,
                                                       std::string_view text) {
  if (text.empty()) return std::optional<MemberSet>();
  // Parsed before the index is looked at, so a malformed selector is an error even when there is
  // no index.
  base::Result<labels::Selector> sel = labels::NewSelector(text);
  if (!sel.ok()) {
    return platform::connect::NewError(platform::connect::Code::kInvalidArgument, sel.error());
  }
  MemberSet members;
  // With no index a valid selector yields an empty set, not nullopt.
  if (index != nullptr) {
    std::vector<state::ObjectID> ids = index->Select(*sel);
    members.reserve(ids.size());
    for (state::ObjectID& id : ids) members.insert(std::move(id));
  }
  return std::optional<MemberSet>(std::move(members));
}

// Fills the message counterpart of AppendObjectStatus. periods is taken by value so that its names
// can be moved into the message at the end.
void ToObjectStatus(const projection::Object& row, config::PeriodNames periods,
                    std::span<const state::RecurringDowntime> recurring, const base::Time& now,
                    v1::ObjectStatus* out) {
  out->set_kind(ToObjectKind(row.id.kind));
  // An upper bound: with 2 downtimes and 3 recurring ones it reserves 5, though a recurring
  // downtime without an occurrence adds nothing.
  out->mutable_downtimes()->Reserve(
      static_cast<int>(row.suppression.downtimes.size() + recurring.size()));
  for (const notify::Downtime& d : row.suppression.downtimes) ToDowntime(d, out->add_downtimes());
  for (const state::RecurringDowntime& r : recurring) {
    // The occurrence is worked out for this object at now; when there is none, the recurring
    // downtime is left out of the list.
    if (std::optional<notify::FixedDowntime> occurrence =
            notify::NewRecurringOccurrence(row.id, now, r)) {
      ToRecurringDowntime(r, *occurrence, out->add_downtimes());
    }
  }
  // An empty text is the field's default: setting it anyway would allocate.
  if (!row.id.host.empty()) out->set_host(row.id.host);
  if (!row.id.service.empty()) out->set_service(row.id.service);
  out->set_status(ToStatus(row.state.status));
  out->set_state_type(ToStateType(row.state.type));
  out->set_flapping(row.state.flapping);
  out->set_reachable(row.reachable);
  if (!row.output.empty()) out->set_output(row.output);
  ToTimestamp(row.state.last_change, out->mutable_last_change());
  out->set_acked(row.suppression.acked);
  out->set_ack_sticky(row.suppression.ack_sticky);
  if (!row.ack_author.empty()) out->set_ack_author(row.ack_author);
  if (!row.ack_comment.empty()) out->set_ack_comment(row.ack_comment);
  out->mutable_comments()->Reserve(static_cast<int>(row.comments.size()));
  for (const projection::Comment& c : row.comments) {
    v1::Comment* comment = out->add_comments();
    comment->set_id(c.id);
    comment->set_author(c.author);
    comment->set_text(c.text);
    ToTimestamp(c.at, comment->mutable_at());
  }
  if (!periods.check.empty()) out->set_check_period(std::move(periods.check));
  if (!periods.notification.empty()) out->set_notification_period(std::move(periods.notification));
}

// Writes what ToObjectStatus would set, without building a message. The numbers must match the
// schema, as the compiler cannot check them, and the output is appended to whatever w already
// holds.
void AppendObjectStatus(const projection::Object& row, std::string_view check_period,
                        std::string_view notification_period,
                        std::span<const state::RecurringDowntime> recurring, const base::Time& now,
                        proto::WireWriter& w) {
  // ObjectStatus, in field order.
  w.String(1, row.id.host);
  w.String(2, row.id.service);
  // Enums go through the same mapping as on the message route, so both send the same numbers.
  w.Int(3, ToStatus(row.state.status));
  w.Int(4, ToStateType(row.state.type));
  w.Bool(5, row.state.flapping);
  w.Bool(6, row.reachable);
  w.String(7, row.output);
  AppendTimestamp(8, row.state.last_change, w);
  w.Bool(9, row.suppression.acked);
  w.String(10, row.ack_author);
  w.String(11, row.ack_comment);
  w.Bool(12, row.suppression.ack_sticky);
  for (const notify::Downtime& d : row.suppression.downtimes) {
    // Begin opens a nested message under the field number and End closes it with the mark Begin
    // returned. A repeated field takes one such pair per element, and pairs opened inside must be
    // closed before the outer one.
    const proto::WireWriter::Mark at = w.Begin(13);
    AppendDowntime(d, w);
    w.End(at);
  }
  // Uses number 13 again, so recurring downtimes join the same repeated field after the ordinary
  // ones, in the order ToObjectStatus gives them.
  for (const state::RecurringDowntime& r : recurring) {
    if (std::optional<notify::FixedDowntime> occurrence =
            notify::NewRecurringOccurrence(row.id, now, r)) {
      const proto::WireWriter::Mark at = w.Begin(13);
      AppendRecurring(r, *occurrence, w);
      w.End(at);
    }
  }
  w.Int(14, ToObjectKind(row.id.kind));
  // Each comment is its own nested message under 16, with numbers 1 to 4 counted inside it.
  for (const projection::Comment& c : row.comments) {
    const proto::WireWriter::Mark at = w.Begin(16);
    w.String(1, c.id);
    w.String(2, c.author);
    w.String(3, c.text);
    AppendTimestamp(4, c.at, w);
    w.End(at);
  }
  w.String(17, check_period);
  w.String(18, notification_period);
}

// Start and end come from the common window whatever the kind; the kind itself shows in which of
// the status messages is set.
void ToDowntime(const notify::Downtime& downtime, v1::Downtime* out) {
  SetMeta(notify::Meta(downtime), out);
  const notify::Interval window = notify::Window(downtime);
  ToTimestamp(window.from, out->mutable_start());
  ToTimestamp(window.until, out->mutable_end());
  // A fixed downtime has nothing more to say, but mutable_fixed must still be called, as its
  // presence is what names the kind. There is no catch-all case, so a new kind of downtime does
  // not compile until it is handled here and in AppendDowntime.
  std::visit(base::Overloaded{
                 [&](const notify::FixedDowntime&) { out->mutable_fixed(); },
                 [&](const notify::FlexibleDowntime& d) {
                   v1::FlexibleDowntimeStatus* flexible = out->mutable_flexible();
                   ToDuration(d.duration, flexible->mutable_duration());
                   SetActive(d.active, flexible);
                 },
                 [&](const notify::TriggeredDowntime& d) {
                   v1::TriggeredDowntimeStatus* triggered = out->mutable_triggered();
                   triggered->set_triggered_by(d.by);
                   SetActive(d.active, triggered);
                 },
             },
             downtime);
}

// Presents a recurring downtime through one of its occurrences: id, author, comment and times come
// from the occurrence, the name and period from the recurring definition.
void ToRecurringDowntime(const state::RecurringDowntime& recurring,
                         const notify::FixedDowntime& occurrence, v1::Downtime* out) {
  SetMeta(occurrence.meta, out);
  ToTimestamp(occurrence.start, out->mutable_start());
  ToTimestamp(occurrence.end, out->mutable_end());
  v1::RecurringDowntimeStatus* status = out->mutable_recurring();
  status->set_name(recurring.name);
  // A definition may have no period; the field then stays unset.
  if (recurring.period != nullptr) status->set_period(recurring.period->name());
}

namespace {

void AppendDowntime(const notify::Downtime& downtime, proto::WireWriter& w) {
  AppendMeta(notify::Meta(downtime), w);
  const notify::Interval window = notify::Window(downtime);
  AppendTimestamp(4, window.from, w);
  AppendTimestamp(5, window.until, w);
  // Begin followed at once by End writes an empty nested message, which is how a fixed downtime
  // still announces its kind under field 6.
  std::visit(base::Overloaded{
                 [&](const notify::FixedDowntime&) { w.End(w.Begin(6)); },
                 [&](const notify::FlexibleDowntime& d) {
                   const proto::WireWriter::Mark at = w.Begin(7);
                   const Instant span = SpanOf(d.duration);
                   // The Timestamp writer fits a duration because both protobuf types hold seconds
                   // in field 1 and nanos in field 2. The split still has to come from SpanOf for
                   // its sign rule.
                   w.Timestamp(1, span.seconds, span.nanos);  // duration
                   AppendActive(d.active, w);
                   w.End(at);
                 },
                 [&](const notify::TriggeredDowntime& d) {
                   const proto::WireWriter::Mark at = w.Begin(8);
                   w.String(1, d.by);  // triggered_by
                   AppendActive(d.active, w);
                   w.End(at);
                 },
             },
             downtime);
}

// The wire twin of ToRecurringDowntime. Fields 1 to 5 belong to the downtime itself, so they are
// written before field 9 is opened; name and period go inside it.
void AppendRecurring(const state::RecurringDowntime& recurring,
                     const notify::FixedDowntime& occurrence, proto::WireWriter& w) {
  AppendMeta(occurrence.meta, w);
  AppendTimestamp(4, occurrence.start, w);
  AppendTimestamp(5, occurrence.end, w);
  const proto::WireWriter::Mark at = w.Begin(9);
  w.String(1, recurring.name);
  if (recurring.period != nullptr) w.String(2, recurring.period->name());
  w.End(at);
}

}  // namespace

// Describes a state change. It shares its message type with ToActivityEntry but leaves event
// unset, whereas that one sets event and leaves the status, state type and attempt fields alone.
void ToHistoryEntry(const projection::HistoryEntry& entry, v1::HistoryEntry* out) {
  out->set_host(entry.id.host);
  out->set_service(entry.id.service);
  out->set_from_status(ToStatus(entry.from_status));
  out->set_to_status(ToStatus(entry.to_status));
  out->set_from_state_type(ToStateType(entry.from_state_type));
  out->set_to_state_type(ToStateType(entry.to_state_type));
  out->set_attempt(static_cast<uint32_t>(entry.attempt));
  out->set_flapping(entry.flapping);
  ToTimestamp(entry.at, out->mutable_at());
  out->set_kind(ToObjectKind(entry.id.kind));
}

void ToActivityEntry(const projection::Activity& activity, const config::Config& cfg,
                     v1::HistoryEntry* out) {
  out->set_host(activity.id.host);
  out->set_service(activity.id.service);
  out->set_kind(ToObjectKind(activity.id.kind));
  out->set_event(std::string(activity.kind));
  out->set_author(activity.author);
  out->set_contact(activity.contact);
  if (!activity.contact.empty()) {
    // The kind is looked up in the configuration passed in, not stored with the activity. A
    // contact no longer configured there keeps its name in the entry but gets no kind.
    if (const auto it = cfg.contacts.find(activity.contact); it != cfg.contacts.end()) {
      out->set_contact_kind(std::string(ContactKind(it->second)));
    }
  }
  out->set_text(activity.text);
  out->set_detail(activity.detail);
  // Both ends are written as soon as either is set, so an activity with a start and a zero end
  // still carries both fields; only when both are zero are they absent.
  if (!activity.start.IsZero() || !activity.end.IsZero()) {
    ToTimestamp(activity.start, out->mutable_start());
    ToTimestamp(activity.end, out->mutable_end());
  }
  ToTimestamp(activity.at, out->mutable_at());
}

// Finds the check by binary search, so hosts must be sorted by name and services by host and then
// name; in any other order existing entries can be missed. The pointer leads into cfg and is good
// only while cfg lives and its lists are unchanged. A process has no check here and gives null.
const state::Check* ConfiguredCheck(const config::Config& cfg, const state::ObjectID& id) {
  if (id.kind == state::Kind::kHost) {
    const auto it = std::lower_bound(
        cfg.hosts.begin(), cfg.hosts.end(), id.host,
        [](const state::Host& h, const std::string& name) { return h.name < name; });
    // lower_bound stops at the first name not below the wanted one. With hosts a and c, looking
    // for b lands on c, so the equality test is what turns a miss into null.
    return it != cfg.hosts.end() && it->name == id.host ? &it->check : nullptr;
  }
  if (id.kind == state::Kind::kService) {
    // The host decides first and the service name only breaks ties, so b/http sorts after a/ssh.
    const auto it =
        std::lower_bound(cfg.services.begin(), cfg.services.end(), id,
                         [](const state::Service& s, const state::ObjectID& want) {
                           return s.host != want.host ? s.host < want.host : s.name < want.service;
                         });
    return it != cfg.services.end() && it->host == id.host && it->name == id.service ? &it->check
                                                                                     : nullptr;
  }
  return nullptr;
}

void ToObjectInfo(const state::ObjectID& id, const labels::Index* index, v1::ObjectInfo* out) {
  out->set_host(id.host);
  out->set_service(id.service);
  out->set_kind(ToObjectKind(id.kind));
  // Takes the address of what Of returns, without copying the set; with no index the labels come
  // out empty.
  ToLabelsMap(index != nullptr ? &index->Of(id) : nullptr, out->mutable_labels());
}

void ToLabelsMap(const labels::Set* set, google::protobuf::Map<std::string, std::string>* out) {
  // Cleared before the null test, so a reused message does not keep labels from an earlier object.
  out->clear();
  if (set == nullptr) return;
  set->All([&](std::string_view key, std::string_view value) {
    (*out)[std::string(key)] = std::string(value);
    return true;
  });
}

// The views point at string literals and therefore outlive spec. Without a catch-all case, a new
// contact type fails to compile until it is given a name.
std::string_view ContactKind(const config::ContactSpec& spec) {
  return std::visit(
      base::Overloaded{
          [](const config::EmailSpec&) { return std::string_view("email"); },
          [](const config::WebhookSpec&) { return std::string_view("webhook"); },
          [](const config::SlackSpec&) { return std::string_view("slack"); },
          [](const config::TelegramSpec&) { return std::string_view("telegram"); },
          [](const config::PagerDutySpec&) { return std::string_view("pagerduty"); },
          [](const config::IncidentIOSpec&) { return std::string_view("incidentio"); },
          [](const config::CommandContactSpec&) { return std::string_view("command"); },
      },
      spec);
}

void ToContactInfo(const notify::ContactID& id, const config::ContactSpec& spec,
                   const labels::Set* labels, v1::ContactInfo* out) {
  out->set_id(id);
  out->set_kind(std::string(ContactKind(spec)));
  // labels may be null, which gives an empty map.
  ToLabelsMap(labels, out->mutable_labels());
}

void ToSink(const std::string& name, const config::SinkSpec& spec, v1::Sink* out) {
  // Every sink type must have a common member for this to compile. The spelled-out return type
  // keeps it a reference into spec; plain deduction would return a copy.
  const config::SinkCommon& common =
      std::visit([](const auto& s) -> const config::SinkCommon& { return s.common; }, spec);
  out->set_name(name);
  out->set_type(std::string(config::SinkKind(spec)));
  out->set_input(common.input);
  out->set_selector(common.selector);
}

// Copies the tree depth first and keeps the order of children, so recursion goes as deep as the
// tree. A leaf reserves nothing and ends the descent.
void ToTraceNode(const bp::Node& node, v1::TraceNode* out) {
  out->set_op(std::string(bp::String(node.op)));
  out->set_ref_host(node.ref.host);
  out->set_ref_service(node.ref.service);
  out->set_need(node.need);
  out->set_warn(node.warn);
  out->set_status(ToStatus(node.status));
  out->mutable_children()->Reserve(static_cast<int>(node.children.size()));
  for (const bp::Node& child : node.children) ToTraceNode(child, out->add_children());
}

}  // namespace orvel::api
