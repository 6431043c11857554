/*
 * Decodes JSON text into plain records, checking structure and value types but not whether names
 * or values make sense together. An entry point makes sure the text is one object, then calls the
 * Decode overload of the record wanted. That overload holds a static table pairing keys with
 * members, and each member is read by the Decode overload for its own type, so nested records,
 * lists and maps recurse through overload resolution. All of them advance the same reader, so a
 * value must be consumed in full before the next one, and the first error is passed straight up.
 */
#include "config/raw.h"

#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/json.h"

namespace orvel::config::detail {
namespace {

// These forward to the reader so that scalars go through the same name as records. The templates
// below can then call Decode without knowing what kind of value they hold.
base::Status Decode(base::JSONReader& r, std::string& out) { return r.Read(out); }
base::Status Decode(base::JSONReader& r, bool& out) { return r.Read(out); }
base::Status Decode(base::JSONReader& r, double& out) { return r.Read(out); }
base::Status Decode(base::JSONReader& r, int64_t& out) { return r.Read(out); }

// The reader delivers 64-bit integers, so narrower members need this overload with its own range
// check.
base::Status Decode(base::JSONReader& r, int& out) {
  // A null counts as not given: the member keeps the value it already had.
  if (r.Null()) return base::OkStatus();
  r.Peek();
  // Taken before Int64 consumes the number, so that a range error points at the number and not
  // past it.
  const size_t at = r.offset();
  base::Result<int64_t> v = r.Int64();
  if (!v.ok()) return v.error();
  // Without this check the cast below would change the value silently. With a 32-bit int,
  // 3000000000 is a valid int64 but is refused here, while 2147483647 still passes.
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return base::Error(absl::StrFormat("cannot read number %d as int at offset %d", *v, at));
  }
  out = static_cast<int>(*v);
  return base::OkStatus();
}

// These must stand ahead of the templates. A template finds an overload either where it is defined
// or through argument-dependent lookup, and the latter does not look into an unnamed namespace. A
// new record type that is used inside a list, map or optional therefore needs its declaration
// here, or the code does not compile.
base::Status Decode(base::JSONReader& r, RawFlap& out);
base::Status Decode(base::JSONReader& r, RawCheck& out);
base::Status Decode(base::JSONReader& r, RawService& out);
base::Status Decode(base::JSONReader& r, RawHost& out);
base::Status Decode(base::JSONReader& r, RawCommand& out);
base::Status Decode(base::JSONReader& r, RawView& out);
base::Status Decode(base::JSONReader& r, RawContact& out);
base::Status Decode(base::JSONReader& r, RawEscalationLevel& out);
base::Status Decode(base::JSONReader& r, RawNotificationPolicy& out);
base::Status Decode(base::JSONReader& r, RawTimePeriod& out);
base::Status Decode(base::JSONReader& r, RawDowntime& out);
base::Status Decode(base::JSONReader& r, RawSink& out);
base::Status Decode(base::JSONReader& r, RawDatasource& out);
base::Status Decode(base::JSONReader& r, RawPanelQuery& out);
base::Status Decode(base::JSONReader& r, RawPanel& out);
base::Status Decode(base::JSONReader& r, RawAvailability& out);
base::Status Decode(base::JSONReader& r, RawUI& out);
base::Status Decode(base::JSONReader& r, RawSLO& out);
base::Status Decode(base::JSONReader& r, RawRule& out);
base::Status Decode(base::JSONReader& r, RawProcess& out);
base::Status Decode(base::JSONReader& r, RawDependencyTarget& out);
base::Status Decode(base::JSONReader& r, RawDependency& out);
base::Status Decode(base::JSONReader& r, RawHandler& out);
base::Status Decode(base::JSONReader& r, RawEventHandlers& out);
base::Status Decode(base::JSONReader& r, RawConfig& out);
base::Status Decode(base::JSONReader& r, RawIdentity& out);
base::Status Decode(base::JSONReader& r, RawAuthDocument& out);
base::Status Decode(base::JSONReader& r, RawRealm& out);
base::Status Decode(base::JSONReader& r, RawRealmsDocument& out);

// Stands before the templates for the same reason as the declarations above. A null leaves the
// pointer as it was, so a member that is never given stays unset.
base::Status Decode(base::JSONReader& r, std::shared_ptr<RawCheck>& out) {
  if (r.Null()) return base::OkStatus();
  // Allocates a new record each time, so a repeated key starts from defaults and does not mix with
  // what the first one held.
  out = std::make_shared<RawCheck>();
  return Decode(r, *out);
}

// Declared early so that an optional can hold a list. The map overload comes later and is not
// declared here, so a map inside an optional or a list would not find it.
template <class T>
base::Status Decode(base::JSONReader& r, std::vector<T>& out);

template <class T>
base::Status Decode(base::JSONReader& r, std::optional<T>& out) {
  // Null must be handled before emplace, which would make the optional look present. That way a
  // missing value can be told apart from one given as zero or empty.
  if (r.Null()) return base::OkStatus();
  // Replaces any earlier value with a fresh one, so nothing from a previous use of the key
  // remains.
  out.emplace();
  return Decode(r, *out);
}

template <class T>
base::Status Decode(base::JSONReader& r, std::vector<T>& out) {
  // A null leaves the list untouched, while an empty array goes on to clear it.
  if (r.Null()) return base::OkStatus();
  if (base::Status st = r.BeginArray(); !st.ok()) return st;
  // A repeated key replaces the list and does not extend it: "args":["a"] followed by "args":["b"]
  // gives just b.
  out.clear();
  for (;;) {
    base::Result<bool> more = r.NextElement();
    if (!more.ok()) return more.error();
    // The array has been closed, and the reader stands behind it, ready for the next member.
    if (!*more) return base::OkStatus();
    // The element is added first and then filled in place. A null element therefore still takes a
    // slot: in a list of int, [1,null] becomes 1 and 0.
    if (base::Status st = Decode(r, out.emplace_back()); !st.ok()) return st;
  }
}

// A map's errors carry the member path without the map's keys, as ReadObject
// can only name fixed members; the offset in the message locates the entry.
template <class T>
base::Status Decode(base::JSONReader& r, std::map<std::string, T>& out) {
  // As with lists, null keeps what is there, while an object replaces the whole map.
  if (r.Null()) return base::OkStatus();
  if (base::Status st = r.BeginObject(); !st.ok()) return st;
  // Entries from an earlier use of the same member are dropped, so two "hosts" objects in one
  // document are not merged.
  out.clear();
  for (;;) {
    base::Result<bool> more = r.NextMember();
    if (!more.ok()) return more.error();
    if (!*more) return base::OkStatus();
    // Decoded in place: the records are large, and a repeated key starts over.
    auto [it, inserted] = out.try_emplace(std::string(r.member()));
    // try_emplace keeps an existing entry, so on a repeated key the old value has to be reset by
    // hand. Otherwise {"web":{"zone":"a"},"web":{"address":"b"}} would end with both members set,
    // where now just the address remains.
    if (!inserted) it->second = T{};
    if (base::Status st = Decode(r, it->second); !st.ok()) return st;
  }
}

// One member of a record: its key in the document and how it is read.
template <class T>
struct Field {
  // A view that is not copied here, so it must point to text that outlives the table; the keys in
  // use are string literals.
  std::string_view key;
  // A plain function pointer, which lets members of different types sit in one table of one
  // element type.
  base::Status (*read)(base::JSONReader&, T&);
};

// Finds the record type from the type of a member pointer: &RawFlap::alpha gives RawFlap. The
// primary template has no definition, so anything but a member pointer is refused at compile time.
template <class M>
struct MemberOf;
template <class T, class V>
struct MemberOf<V T::*> {
  using Record = T;
};

// Pairs a key with the function that reads one member. The member pointer is a template argument
// and not a run-time value, so the lambda captures nothing and can convert to the function pointer
// that Field stores.
template <auto kMember>
Field<typename MemberOf<decltype(kMember)>::Record> F(std::string_view key) {
  using Record = typename MemberOf<decltype(kMember)>::Record;
  // The type of the member selects the Decode overload during compilation. Changing a member's
  // type in the record thus changes how it is read, with no edit to the table.
  return {key, [](base::JSONReader& r, Record& out) { return Decode(r, out.*kMember); }};
}

// The members of one record type; built once per type and shared.
template <class T>
class Shape {
 public:
  // Keys and readers are expanded from the same argument list, which keeps them in the same order.
  // Read depends on this, as the position of a key is also the position of its reader.
  template <class... Fields>
  explicit Shape(Fields... fields)
      : members_(base::JSONNames::kExact, {fields.key...}), reads_{fields.read...} {}

  // The reader reports a known key by its index, and the reader function at that index consumes
  // the value. Nothing here resets out: a member that the object leaves out keeps the value the
  // record was created with, which is where defaults come from.
  base::Status Read(base::JSONReader& r, T& out) const {
    return r.ReadObject(members_, [&](int i) { return reads_[static_cast<size_t>(i)](r, out); });
  }

 private:
  base::JSONMembers members_;
  std::vector<base::Status (*)(base::JSONReader&, T&)> reads_;
};

// The pattern for the records below. The table is a static local, built on the first call and
// shared by later ones, and the language makes sure it is built once even when threads arrive
// together. A member added to a record needs its own F entry, as otherwise nothing fills it from
// the document.
base::Status Decode(base::JSONReader& r, RawFlap& out) {
  static const Shape<RawFlap> kShape(F<&RawFlap::enabled>("enabled"), F<&RawFlap::alpha>("alpha"),
                                     F<&RawFlap::high_threshold>("high_threshold"),
                                     F<&RawFlap::low_threshold>("low_threshold"),
                                     F<&RawFlap::notify_on_flap_stop>("notify_on_flap_stop"));
  return kShape.Read(r, out);
}

// One flat record takes the members of the different check types. The type is read as an ordinary
// member, and nothing here compares it with the others, so a member that does not suit the type
// still decodes.
base::Status Decode(base::JSONReader& r, RawCheck& out) {
  static const Shape<RawCheck> kShape(
      F<&RawCheck::type>("type"), F<&RawCheck::check_interval>("check_interval"),
      F<&RawCheck::retry_interval>("retry_interval"), F<&RawCheck::timeout>("timeout"),
      F<&RawCheck::max_attempts>("max_attempts"), F<&RawCheck::flap>("flap"),
      F<&RawCheck::check_period>("check_period"), F<&RawCheck::address>("address"),
      F<&RawCheck::url>("url"), F<&RawCheck::server>("server"), F<&RawCheck::name>("name"),
      F<&RawCheck::host>("host"), F<&RawCheck::warn_within>("warn_within"),
      F<&RawCheck::crit_within>("crit_within"), F<&RawCheck::oid>("oid"),
      F<&RawCheck::community>("community"), F<&RawCheck::user>("user"),
      F<&RawCheck::auth_proto>("auth_proto"), F<&RawCheck::auth_pass>("auth_pass"),
      F<&RawCheck::priv_proto>("priv_proto"), F<&RawCheck::priv_pass>("priv_pass"),
      F<&RawCheck::warn>("warn"), F<&RawCheck::crit>("crit"), F<&RawCheck::expect>("expect"),
      F<&RawCheck::label>("label"), F<&RawCheck::uom>("uom"), F<&RawCheck::path>("path"),
      F<&RawCheck::args>("args"), F<&RawCheck::module>("module"), F<&RawCheck::command>("command"),
      F<&RawCheck::freshness_threshold>("freshness_threshold"),
      F<&RawCheck::stale_status>("stale_status"), F<&RawCheck::env>("env"),
      F<&RawCheck::environment_macros>("environment_macros"),
      F<&RawCheck::stale_check>("stale_check"), F<&RawCheck::warning_is_down>("warning_is_down"),
      F<&RawCheck::accept_passive>("accept_passive"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawService& out) {
  static const Shape<RawService> kShape(
      F<&RawService::vars>("vars"), F<&RawService::check>("check"),
      F<&RawService::notification>("notification"), F<&RawService::notifications>("notifications"),
      F<&RawService::labels>("labels"), F<&RawService::zone>("zone"),
      F<&RawService::handler>("handler"), F<&RawService::handler_enabled>("handler_enabled"));
  return kShape.Read(r, out);
}

// Services nest inside their host: "services":{"sql":{...}} goes through the map overload, which
// calls the RawService decoder once for each name.
base::Status Decode(base::JSONReader& r, RawHost& out) {
  static const Shape<RawHost> kShape(
      F<&RawHost::address>("address"), F<&RawHost::parents>("parents"), F<&RawHost::vars>("vars"),
      F<&RawHost::check>("check"), F<&RawHost::notification>("notification"),
      F<&RawHost::notifications>("notifications"), F<&RawHost::services>("services"),
      F<&RawHost::labels>("labels"), F<&RawHost::zone>("zone"), F<&RawHost::handler>("handler"),
      F<&RawHost::handler_enabled>("handler_enabled"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawCommand& out) {
  static const Shape<RawCommand> kShape(F<&RawCommand::line>("line"),
                                        F<&RawCommand::shell>("shell"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawView& out) {
  static const Shape<RawView> kShape(F<&RawView::selector>("selector"),
                                     F<&RawView::description>("description"));
  return kShape.Read(r, out);
}

// The key and the member name may differ: template_text is filled from "template", which is a C++
// keyword and cannot name a member.
base::Status Decode(base::JSONReader& r, RawContact& out) {
  static const Shape<RawContact> kShape(
      F<&RawContact::type>("type"), F<&RawContact::address>("address"),
      F<&RawContact::subject_template>("subject_template"),
      F<&RawContact::body_template>("body_template"), F<&RawContact::group_wait>("group_wait"),
      F<&RawContact::url>("url"), F<&RawContact::command>("command"), F<&RawContact::args>("args"),
      F<&RawContact::chat_id>("chat_id"), F<&RawContact::template_text>("template"),
      F<&RawContact::routing_key>("routing_key"), F<&RawContact::webhook_url>("webhook_url"),
      F<&RawContact::alert_source_config_id>("alert_source_config_id"),
      F<&RawContact::labels>("labels"), F<&RawContact::notification_period>("notification_period"),
      F<&RawContact::host_notifications>("host_notifications"),
      F<&RawContact::service_notifications>("service_notifications"),
      F<&RawContact::host_command>("host_command"), F<&RawContact::host_args>("host_args"));
  return kShape.Read(r, out);
}

// Contacts and the period are read as the document gives them; looking them up is not part of
// decoding.
base::Status Decode(base::JSONReader& r, RawEscalationLevel& out) {
  static const Shape<RawEscalationLevel> kShape(
      F<&RawEscalationLevel::contacts>("contacts"), F<&RawEscalationLevel::threshold>("threshold"),
      F<&RawEscalationLevel::renotify_interval>("renotify_interval"),
      F<&RawEscalationLevel::disabled_kinds>("disabled_kinds"),
      F<&RawEscalationLevel::period>("period"));
  return kShape.Read(r, out);
}

// The levels are an array, so their document order is kept in the record.
base::Status Decode(base::JSONReader& r, RawNotificationPolicy& out) {
  static const Shape<RawNotificationPolicy> kShape(F<&RawNotificationPolicy::levels>("levels"),
                                                   F<&RawNotificationPolicy::period>("period"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawTimePeriod& out) {
  static const Shape<RawTimePeriod> kShape(F<&RawTimePeriod::timezone>("timezone"),
                                           F<&RawTimePeriod::ranges>("ranges"),
                                           F<&RawTimePeriod::exclude>("exclude"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawDowntime& out) {
  static const Shape<RawDowntime> kShape(
      F<&RawDowntime::selector>("selector"), F<&RawDowntime::scope>("scope"),
      F<&RawDowntime::period>("period"), F<&RawDowntime::comment>("comment"));
  return kShape.Read(r, out);
}

// As with checks, the members for different sink types lie side by side, and type has no effect on
// how the others are read.
base::Status Decode(base::JSONReader& r, RawSink& out) {
  static const Shape<RawSink> kShape(
      F<&RawSink::type>("type"), F<&RawSink::input>("input"), F<&RawSink::selector>("selector"),
      F<&RawSink::batch_size>("batch_size"), F<&RawSink::flush_interval>("flush_interval"),
      F<&RawSink::url>("url"), F<&RawSink::table>("table"), F<&RawSink::cluster>("cluster"),
      F<&RawSink::cursor>("cursor"), F<&RawSink::segment_bytes>("segment_bytes"),
      F<&RawSink::headers>("headers"), F<&RawSink::command>("command"), F<&RawSink::path>("path"),
      F<&RawSink::rotate_bytes>("rotate_bytes"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawDatasource& out) {
  static const Shape<RawDatasource> kShape(F<&RawDatasource::type>("type"),
                                           F<&RawDatasource::url>("url"),
                                           F<&RawDatasource::table>("table"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawPanelQuery& out) {
  static const Shape<RawPanelQuery> kShape(
      F<&RawPanelQuery::selector>("selector"), F<&RawPanelQuery::metric>("metric"),
      F<&RawPanelQuery::agg>("agg"), F<&RawPanelQuery::sql>("sql"),
      F<&RawPanelQuery::promql>("promql"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawPanel& out) {
  static const Shape<RawPanel> kShape(F<&RawPanel::ds>("ds"), F<&RawPanel::query>("query"),
                                      F<&RawPanel::range>("range"), F<&RawPanel::type>("type"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawAvailability& out) {
  static const Shape<RawAvailability> kShape(F<&RawAvailability::ds>("ds"),
                                             F<&RawAvailability::target>("target"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawUI& out) {
  static const Shape<RawUI> kShape(F<&RawUI::datasource>("datasource"), F<&RawUI::panels>("panels"),
                                   F<&RawUI::availability>("availability"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawSLO& out) {
  static const Shape<RawSLO> kShape(F<&RawSLO::selector>("selector"), F<&RawSLO::target>("target"),
                                    F<&RawSLO::period>("period"),
                                    F<&RawSLO::exclude_downtimes>("exclude_downtimes"),
                                    F<&RawSLO::down_statuses>("down_statuses"));
  return kShape.Read(r, out);
}

// The type is recursive: the operands in "of" are rules again, so this function is entered once
// per nesting level. {"op":"not","of":[{"ref":"db"}]} enters it twice. A rule that sets several of
// ref, process, select and op decodes without error, and the choice between them is made when the
// rule is compiled.
base::Status Decode(base::JSONReader& r, RawRule& out) {
  static const Shape<RawRule> kShape(F<&RawRule::ref>("ref"), F<&RawRule::process>("process"),
                                     F<&RawRule::select>("select"), F<&RawRule::op>("op"),
                                     F<&RawRule::of>("of"), F<&RawRule::need>("need"),
                                     F<&RawRule::warn>("warn"));
  return kShape.Read(r, out);
}

// The process has no name of its own in the record; it is the key under which the map holds it.
// The same goes for dependencies.
base::Status Decode(base::JSONReader& r, RawProcess& out) {
  static const Shape<RawProcess> kShape(F<&RawProcess::impact>("impact"),
                                        F<&RawProcess::notification>("notification"),
                                        F<&RawProcess::rule>("rule"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawDependencyTarget& out) {
  static const Shape<RawDependencyTarget> kShape(F<&RawDependencyTarget::ref>("ref"),
                                                 F<&RawDependencyTarget::select>("select"));
  return kShape.Read(r, out);
}

// Options such as suppress, states and the statuses stay text here. A list like
// "fails_on":["down"] decodes, and the unknown status is refused when dependencies are built,
// where the message can name the dependency.
base::Status Decode(base::JSONReader& r, RawDependency& out) {
  static const Shape<RawDependency> kShape(
      F<&RawDependency::dependents>("dependents"), F<&RawDependency::on>("on"),
      F<&RawDependency::fails_on>("fails_on"), F<&RawDependency::suppress>("suppress"),
      F<&RawDependency::states>("states"), F<&RawDependency::inherits>("inherits"),
      F<&RawDependency::period>("period"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawHandler& out) {
  static const Shape<RawHandler> kShape(
      F<&RawHandler::type>("type"), F<&RawHandler::timeout>("timeout"),
      F<&RawHandler::path>("path"), F<&RawHandler::args>("args"),
      F<&RawHandler::command>("command"), F<&RawHandler::module>("module"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawEventHandlers& out) {
  static const Shape<RawEventHandlers> kShape(F<&RawEventHandlers::enabled>("enabled"),
                                              F<&RawEventHandlers::host>("host"),
                                              F<&RawEventHandlers::service>("service"));
  return kShape.Read(r, out);
}

// The root of the configuration document. Names that point from one section into another are not
// followed while decoding, so the sections may come in any order.
base::Status Decode(base::JSONReader& r, RawConfig& out) {
  static const Shape<RawConfig> kShape(
      F<&RawConfig::resources>("resources"), F<&RawConfig::commands>("commands"),
      F<&RawConfig::hosts>("hosts"), F<&RawConfig::contacts>("contacts"),
      F<&RawConfig::notifications>("notifications"), F<&RawConfig::views>("views"),
      F<&RawConfig::sinks>("sinks"), F<&RawConfig::datasources>("datasources"),
      F<&RawConfig::ui>("ui"), F<&RawConfig::processes>("processes"),
      F<&RawConfig::timezone>("timezone"), F<&RawConfig::timeperiods>("timeperiods"),
      F<&RawConfig::downtimes>("downtimes"), F<&RawConfig::slos>("slos"),
      F<&RawConfig::dependencies>("dependencies"), F<&RawConfig::handlers>("handlers"),
      F<&RawConfig::event_handlers>("event_handlers"),
      F<&RawConfig::host_check_horizon>("host_check_horizon"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawIdentity& out) {
  static const Shape<RawIdentity> kShape(F<&RawIdentity::role>("role"),
                                         F<&RawIdentity::password_hash>("password_hash"),
                                         F<&RawIdentity::token_hash>("token_hash"));
  return kShape.Read(r, out);
}

// A record with a single member, so that the generic document decoder can treat this document like
// the others.
base::Status Decode(base::JSONReader& r, RawAuthDocument& out) {
  static const Shape<RawAuthDocument> kShape(F<&RawAuthDocument::auth>("auth"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawRealm& out) {
  static const Shape<RawRealm> kShape(F<&RawRealm::url>("url"), F<&RawRealm::token>("token"),
                                      F<&RawRealm::proxy>("proxy"));
  return kShape.Read(r, out);
}

base::Status Decode(base::JSONReader& r, RawRealmsDocument& out) {
  static const Shape<RawRealmsDocument> kShape(F<&RawRealmsDocument::realms>("realms"));
  return kShape.Read(r, out);
}

// One JSON object and nothing after it; a top-level null would otherwise
// read as an empty document.
template <class T>
base::Result<T> DecodeDocument(std::string_view json) {
  // The reader moves forward through the text, so the three checks below have to run in this
  // order.
  base::JSONReader r(json);
  T doc;
  // Peek does not consume the value, so Decode can still open the object itself. For any other
  // value BeginObject is called for the sake of the error it returns.
  if (r.Peek() != base::JSONType::kObject) {
    if (base::Status st = r.BeginObject(); !st.ok()) return st.error();
  }
  if (base::Status st = Decode(r, doc); !st.ok()) return st.error();
  // Decode stops after the closing brace, so text such as {} {} is noticed here and nowhere
  // earlier.
  if (base::Status st = r.End(); !st.ok()) return st.error();
  // Reached after all checks have passed; a record filled before an error never gets to the
  // caller.
  return doc;
}

}  // namespace

// The public entry points give the private template a fixed record type, which keeps the decoding
// machinery out of the header.
base::Result<RawAuthDocument> DecodeRawAuthDocument(std::string_view json) {
  return DecodeDocument<RawAuthDocument>(json);
}

base::Result<RawRealmsDocument> DecodeRawRealmsDocument(std::string_view json) {
  return DecodeDocument<RawRealmsDocument>(json);
}

// Follows the same three steps as DecodeDocument but is written out separately, so a change to how
// documents are opened or closed has to be made in both places.
base::Result<RawConfig> DecodeRawConfig(std::string_view json) {
  base::JSONReader r(json);
  RawConfig raw;
  // The whole value must be one object: a top-level null would otherwise
  // read as an empty configuration.
  if (r.Peek() != base::JSONType::kObject) {
    if (base::Status st = r.BeginObject(); !st.ok()) return st.error();
  }
  // On failure the partly filled record is dropped and just the error is returned.
  if (base::Status st = Decode(r, raw); !st.ok()) return st.error();
  if (base::Status st = r.End(); !st.ok()) return st.error();
  return raw;
}

}  // namespace orvel::config::detail
