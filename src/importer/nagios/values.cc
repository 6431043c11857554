// Durations, time-outs, attempts, flapping, resource values, custom
// variables, event handlers and the directives nothing reads.

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "importer/nagios/builder.h"
#include "importer/nagios/rules.h"
#include "importer/nagios/tables.h"
#include "re2/re2.h"

namespace orvel::importer::nagios {

using detail::Has;
using detail::SourceOf;
using detail::Val;

namespace {

// Fractions, whereas the directives give percent. BuildFlap compares against these when a
// threshold is undeclared or dropped.
constexpr double kDefaultLowFlap = 0.15;
constexpr double kDefaultHighFlap = 0.3;

// A finite decimal number with optional sign, fraction and exponent, after
// trimming; "inf", "nan" and hexadecimal forms are not numbers here.
std::optional<double> DecimalNumber(std::string_view text) {
  text = base::TrimSpace(text);
  // This filter is what keeps out "inf" and "nan", which from_chars would accept.
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) {
    return std::nullopt;
  }
  // from_chars takes no leading "+", which the decimal form allows.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  // A "+" before another sign was left in place, so "+-5" fails in from_chars and is not read as
  // -5.
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so "5-3" parses as 5 with text left
  // over and is refused by the end check. An exponent too large for a double, as in "1e999", is
  // refused through ec.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// value units of unit, truncated toward zero to whole nanoseconds; nothing
// when that leaves the signed 64-bit range.
std::optional<absl::Duration> Scale(double value, absl::Duration unit) {
  // For example, 1.5 with a unit of 60 s gives 1.5 * 60000000000 = 90000000000 ns, which is 90 s.
  const double ns = value * static_cast<double>(absl::ToInt64Nanoseconds(unit));
  // The bound is 2^63, which a double holds exactly. Casting a double outside the int64 range is
  // undefined, so the check must come before the cast; written with the negation, it refuses NaN
  // too.
  if (!(std::fabs(ns) < 9223372036854775808.0)) return std::nullopt;
  return absl::Nanoseconds(static_cast<int64_t>(ns));
}

// present tells a missing key from one with an empty value, since both return an empty view. The
// view points into main and is valid only as long as that entry is.
std::string_view MainValue(const TextMap& main, std::string_view key, bool* present) {
  auto it = main.find(key);
  *present = it != main.end();
  return *present ? std::string_view(it->second) : std::string_view();
}

// Directives the mapping reads, by object type; custom variables of hosts
// and services are read as well.
const KeyMap<KeySet>& ReadDirectives() {
  // ReportProgramWide records every directive not found here as dropped, so a directive that a
  // mapping step starts to read has to be added. The directives that ScanUnsupported records are
  // listed as well, or they would be reported a second time with the general text.
  static const auto* const t = [] {
    // Shared by hosts and services, each of which gets a copy with its own directives added.
    const KeySet checked = {"check_command",
                            "check_interval",
                            "retry_interval",
                            "max_check_attempts",
                            "active_checks_enabled",
                            "passive_checks_enabled",
                            "check_freshness",
                            "freshness_threshold",
                            "check_period",
                            "flap_detection_enabled",
                            "low_flap_threshold",
                            "high_flap_threshold",
                            "flap_detection_options",
                            "event_handler",
                            "event_handler_enabled",
                            "event_handler_period",
                            "contacts",
                            "contact_groups",
                            "notification_options",
                            "notification_interval",
                            "notification_period",
                            "notifications_enabled",
                            "first_notification_delay",
                            "stalking_options"};
    KeySet host = checked;
    host.insert(
        {"host_name", "address", "parents", "obsess_over_host", "host_groups", "hostgroups"});
    KeySet service = checked;
    service.insert({"host_name", "hostgroup_name", "service_description", "obsess_over_service",
                    "servicegroups", "service_groups", "is_volatile"});
    const KeySet escalation = {"host_name",
                               "hostgroup_name",
                               "contacts",
                               "contact_groups",
                               "first_notification",
                               "last_notification",
                               "notification_interval",
                               "escalation_period",
                               "escalation_options"};
    KeySet service_escalation = escalation;
    service_escalation.insert({"service_description", "servicegroup_name"});
    const KeySet dependency = {"host_name",
                               "hostgroup_name",
                               "dependent_host_name",
                               "dependent_hostgroup_name",
                               "notification_failure_criteria",
                               "notification_failure_options",
                               "execution_failure_criteria",
                               "execution_failure_options",
                               "inherits_parent",
                               "dependency_period"};
    KeySet service_dependency = dependency;
    service_dependency.insert({"service_description", "dependent_service_description",
                               "servicegroup_name", "dependent_servicegroup_name"});
    return new KeyMap<KeySet>{
        {"host", std::move(host)},
        {"service", std::move(service)},
        {"contact",
         {"contact_name", "email", "host_notification_commands", "service_notification_commands",
          "host_notification_period", "service_notification_period", "contact_groups",
          "contactgroups", "host_notification_options", "service_notification_options"}},
        {"contactgroup", {"contactgroup_name", "members", "contactgroup_members"}},
        {"hostgroup", {"hostgroup_name", "alias", "members", "hostgroup_members"}},
        {"servicegroup", {"servicegroup_name", "alias", "members", "servicegroup_members"}},
        // Of a time period only the alias: every directive but the name
        // and exclude is a date expression.
        {"timeperiod", {"timeperiod_name", "exclude"}},
        {"command", {"command_name", "command_line"}},
        {"hostescalation", escalation},
        {"serviceescalation", std::move(service_escalation)},
        {"hostdependency", dependency},
        {"servicedependency", std::move(service_dependency)},
    };
  }();
  return *t;
}

}  // namespace

namespace detail {

absl::Duration IntervalLengthOf(const TextMap& main) {
  bool present = false;
  const std::string_view text = MainValue(main, "interval_length", &present);
  // An absent key is parsed as empty text; the result counts only when present is true.
  base::Result<int64_t> n = base::ParseInt64(base::TrimSpace(text));
  // Beyond this a single unit would not fit in int64 nanoseconds.
  if (present && n.ok() && *n > 0 && *n <= 9223372036) return absl::Seconds(*n);
  // A missing, unparsable, zero, negative or too large value falls back to 60 seconds without an
  // error. The largest accepted value, 9223372036 s, is 9223372036000000000 ns, just under the
  // int64 limit.
  return absl::Seconds(60);
}

}  // namespace detail

// The result tells three cases apart. An undeclared directive gives a default Scaled and no error;
// an unusable value calls Fail and gives zero with the flags true, false; a good one gives the
// duration with true, true. "0.5" with a unit of 60 s gives 30 s. The sign is not checked, so "-5"
// comes back as a negative duration and a caller that needs a positive one has to test for it.
EmitBuilder::Scaled EmitBuilder::ScaledDuration(const Resolved& obj, std::string_view key,
                                                absl::Duration unit) {
  const std::string* value = obj.Value(key);
  if (value == nullptr) return {};
  std::optional<double> n = DecimalNumber(*value);
  std::optional<absl::Duration> d = n ? Scale(*n, unit) : std::nullopt;
  if (!d) {
    Fail(SourceOf(obj, key),
         absl::StrCat(base::ToAbsl(key), ": invalid numeric value ", base::Quote(*value)));
    return {absl::ZeroDuration(), true, false};
  }
  return {*d, true, true};
}

void EmitBuilder::BuildTimeouts() {
  for (std::string_view key : {"host_check_timeout", "service_check_timeout"}) {
    bool present = false;
    const std::string_view text = MainValue(tree_.main, key, &present);
    // An undeclared time-out leaves its member at the value it already had and records nothing.
    if (!present) continue;
    std::optional<double> n = DecimalNumber(text);
    std::optional<absl::Duration> d = n ? Scale(*n, absl::Seconds(1)) : std::nullopt;
    if (!d) {
      Fail(base::Error(absl::StrCat("nagios.cfg: ", base::ToAbsl(key), ": invalid numeric value ",
                                    base::Quote(text))));
      // Goes on to the other key, so two bad time-outs are both reported in one run.
      continue;
    }
    (key == "host_check_timeout" ? host_check_timeout_ : service_check_timeout_) = *d;
    Record("", key, Kind::kMapped, Position(),
           absl::StrCat(base::ToAbsl(key), ": ", base::ToAbsl(text)));
  }
}

// Returns 0 for a missing or unusable value, after calling Fail. A valid count is at least 1, so 0
// cannot be mistaken for one.
int64_t EmitBuilder::MaxAttempts(const Resolved& obj, std::string_view object) {
  const std::string* value = obj.Value("max_check_attempts");
  if (value == nullptr) {
    Fail(obj.pos, absl::StrCat(base::ToAbsl(object),
                               ": max_check_attempts is required (M2); Nagios itself refuses to "
                               "start without it"));
    return 0;
  }
  base::Result<int64_t> n = base::ParseInt64(base::TrimSpace(*value));
  if (n.ok() && *n > 0) return *n;
  Fail(SourceOf(obj, "max_check_attempts"),
       absl::StrCat(base::ToAbsl(object), ": max_check_attempts must be a positive integer, got ",
                    base::Quote(*value)));
  return 0;
}

// Thresholds are turned from percent into fractions, so "20" becomes 0.2. The work runs in steps
// that must keep their order: parse both, check each range, compare the two, and only then record
// and clear what was dropped.
EmitFlap EmitBuilder::BuildFlap(const Resolved& obj, std::string_view object) {
  EmitFlap flap;
  if (const std::string* v = obj.Value("flap_detection_enabled")) {
    // Only a number above zero switches detection on; enabled_set separately notes that the
    // directive was declared at all.
    flap.enabled = AtoiPrefix(*v) > 0;
    flap.enabled_set = true;
    Record(object, "flap_detection_enabled", Kind::kMapped, SourceOf(obj, "flap_detection_enabled"),
           absl::StrCat("flap_detection_enabled: ", *v));
  }

  // Read both thresholds first: whether one is written depends on the
  // other, and its entry says which.
  struct Threshold {
    // value and set point into flap, so the loops below can treat both thresholds alike and write
    // straight to the result.
    std::string_view key;
    double* value;
    bool* set;
    double fallback;
    std::string drop;  // why it is not written; empty when it is
  };
  Threshold thresholds[] = {
      {"low_flap_threshold", &flap.low_threshold, &flap.low_threshold_set, kDefaultLowFlap, ""},
      {"high_flap_threshold", &flap.high_threshold, &flap.high_threshold_set, kDefaultHighFlap,
       ""}};
  for (Threshold& t : thresholds) {
    const std::string* v = obj.Value(t.key);
    if (v == nullptr) continue;
    std::optional<double> percent = DecimalNumber(*v);
    if (!percent) {
      Fail(SourceOf(obj, t.key),
           absl::StrCat(base::ToAbsl(t.key), ": invalid numeric value ", base::Quote(*v)));
      // set stays false, so the comparison below takes the default for this threshold and the last
      // loop adds no entry for it.
      continue;
    }
    *t.value = *percent / 100;
    *t.set = true;
    // Exactly 0 and 100 are accepted. set stays true even for a dropped threshold, because the
    // last loop uses it to find the declared ones that need an entry.
    if (*percent < 0 || *percent > 100) {
      t.drop = absl::StrCat(base::ToAbsl(t.key), " ", base::Quote(*v),
                            " lies outside 0 to 100 percent; not written, so the configuration's "
                            "default applies");
    }
  }
  // A dropped threshold is not written, so the default is what will apply beside the other one,
  // and the comparison has to use it. With low "40" and high undeclared, 0.4 is compared with 0.3
  // and low is dropped.
  const double low =
      flap.low_threshold_set && thresholds[0].drop.empty() ? flap.low_threshold : kDefaultLowFlap;
  const double high = flap.high_threshold_set && thresholds[1].drop.empty() ? flap.high_threshold
                                                                            : kDefaultHighFlap;
  // Equal thresholds pass.
  if (low > high) {
    const std::string why = absl::StrCat(
        "low threshold ", base::FormatFloatG(low), " lies above high threshold ",
        base::FormatFloatG(high),
        " (an undeclared one taken as the configuration's default); not written, so the "
        "configuration's default applies");
    for (Threshold& t : thresholds) {
      // Only declared thresholds get this reason, and one already dropped for its range keeps its
      // first reason. With low "50" and high "120", high is dropped for its range, then low
      // because 0.5 lies above the default 0.3.
      if (*t.set && t.drop.empty()) t.drop = why;
    }
  }
  for (Threshold& t : thresholds) {
    if (!*t.set) continue;
    const Position& pos = SourceOf(obj, t.key);
    if (t.drop.empty()) {
      // The value pointer cannot be null here: set became true only after Value returned one for
      // this key.
      Record(object, t.key, Kind::kMapped, pos,
             absl::StrCat(base::ToAbsl(t.key), ": ", *obj.Value(t.key)));
    } else {
      *t.set = false;
      *t.value = 0;
      Record(object, t.key, Kind::kUnsupported, pos, std::move(t.drop));
    }
  }

  // Recorded whether or not detection is enabled, and flap itself does not change.
  if (Has(obj, "flap_detection_options")) {
    Record(object, "flap_detection_options", Kind::kUnsupported,
           SourceOf(obj, "flap_detection_options"),
           "which states participate in flap detection has no representation in #Flap; flap "
           "detection runs against every state regardless (M1)");
  }
  return flap;
}

// A path or a number is written in place of its $USERn$; anything else may
// be a password or a community string, so it stays a macro that orvel
// fills from resources when it loads the configuration, and the command
// lines, check arguments and notification commands never carry it.
void EmitBuilder::BuildResources() {
  // FullMatch makes anchors unnecessary. "/usr/lib/nagios/plugins" and "5666" match; "public" does
  // not, and neither does "/opt/my dir", because the space is outside the allowed set.
  static const re2::RE2* const kPlain = new re2::RE2("(/[A-Za-z0-9._/+-]*|[0-9]+)");
  for (const auto& [name, value] : tree_.resources) {
    if (!re2::RE2::FullMatch(name, UserMacroPattern())) {
      Fail(base::Error(absl::StrCat("resources: ", base::Quote(name),
                                    " does not match the USER<digits> pattern the schema "
                                    "requires")));
      continue;
    }
    auto at = tree_.resource_positions.find(name);
    // Position() is a temporary, so the conditional yields a temporary on either branch; binding
    // it to a const reference keeps it alive to the end of this iteration.
    const Position& pos = at == tree_.resource_positions.end() ? Position() : at->second;
    const std::string object = absl::StrCat("resource/", name);
    if (re2::RE2::FullMatch(value, *kPlain)) {
      // Each accepted name goes into exactly one of inline_resources_ and model_.resources.
      // InlineResources reads only the first, so this method has to run before any text passes
      // through it; otherwise that text would keep its macros.
      inline_resources_.emplace(name, value);
      Record(object, "resources", Kind::kMapped, pos,
             absl::StrCat("$", name,
                          "$ is a path or a number; written in place into every "
                          "command line and argument that uses it"));
      continue;
    }
    model_.resources.emplace(name, value);
    Record(object, "resources", Kind::kApproximated, pos,
           absl::StrCat("$", name,
                        "$ may be a secret: the commands keep the macro and orvel fills it from "
                        "resources at load; the generated file carries the value, so give it "
                        "the permissions resource.cfg had (M8)"));
  }
}

// Replaces the macros found in inline_resources_ and leaves all others as they are. With USER1 set
// to /usr/lib, "$USER1$/check -p $ARG1$" becomes "/usr/lib/check -p $ARG1$".
std::string EmitBuilder::InlineResources(std::string_view text) const {
  // Skips the scan when nothing can change: the names in inline_resources_ all begin with USER.
  if (inline_resources_.empty() || text.find("$USER") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  // Macros pair up from the left, as Nagios reads them; "$$" is a dollar
  // sign and stays as written.
  while (!text.empty()) {
    const size_t open = text.find('$');
    // With no dollar left, or one without a partner, the rest stays in text and is appended after
    // the loop.
    if (open == std::string_view::npos) break;
    const size_t close = text.find('$', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    // For "$$" the name is empty. BuildResources admits only USER names to the map, so the lookup
    // misses and both dollars are copied.
    const std::string_view name = text.substr(open + 1, close - open - 1);
    auto it = inline_resources_.find(name);
    if (it != inline_resources_.end()) {
      out.append(it->second);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    // Moves past the closing dollar so that it cannot open the next pair. Inserted values go to
    // out and are not scanned again.
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

TextMap EmitBuilder::BuildVars(const Resolved& obj, std::string_view object) {
  TextMap vars;
  // The views point at keys in obj.fields, which does not change during the loop.
  std::map<std::string, std::string_view> first;  // upper-case name to the key that gave it
  // Fields are in byte order of their keys, so of names equal after
  // upper-casing the first in byte order is kept.
  for (const auto& [key, field] : obj.fields) {
    // Only keys with a leading underscore are custom variables; "_snmp_community" gives the name
    // SNMP_COMMUNITY.
    if (!key.starts_with('_')) continue;
    std::string name = absl::AsciiStrToUpper(key.substr(1));
    auto [it, inserted] = first.try_emplace(name, key);
    // Capitals sort before small letters, so with both "_SNMP" and "_snmp" declared the value of
    // "_SNMP" is kept and the other is recorded as dropped.
    if (!inserted) {
      Record(object, "vars", Kind::kUnsupported, obj.pos,
             absl::StrCat("custom variable ", key, " upper-cases to ", name, ", which ",
                          base::ToAbsl(it->second), " already gives; dropped (E6)"));
      continue;
    }
    // name may be moved from here because try_emplace copied it into first.
    vars.emplace(std::move(name), field.value);
  }
  return vars;
}

// Reads the program-wide settings, then registers the two global handlers. It should run before
// BuildHandler is called for any object, because RegisterHandler stores the handler_timeout_ it
// finds in each handler it creates.
void EmitBuilder::BuildEventHandlers() {
  EmitEventHandlers& eh = model_.event_handlers;
  bool present = false;
  const std::string_view enabled = MainValue(tree_.main, "enable_event_handlers", &present);
  if (present) {
    eh.enabled = AtoiPrefix(enabled) > 0;
    eh.enabled_set = true;
  }
  // Has to come before the two registrations below; a handler already created would keep the
  // earlier time-out.
  const std::string_view timeout = MainValue(tree_.main, "event_handler_timeout", &present);
  if (present) {
    std::optional<double> n = DecimalNumber(timeout);
    std::optional<absl::Duration> d = n ? Scale(*n, absl::Seconds(1)) : std::nullopt;
    if (d) {
      handler_timeout_ = *d;
    } else {
      // handler_timeout_ keeps its earlier value, and the handlers below are still registered with
      // it.
      Fail(base::Error(absl::StrCat("nagios.cfg: event_handler_timeout: invalid numeric value ",
                                    base::Quote(timeout))));
    }
  }
  // An undeclared global handler arrives as empty text, for which RegisterHandler returns "" and
  // records nothing, so present needs no check here.
  eh.host = RegisterHandler(MainValue(tree_.main, "global_host_event_handler", &present),
                            "nagios.cfg", Position());
  eh.service = RegisterHandler(MainValue(tree_.main, "global_service_event_handler", &present),
                               "nagios.cfg", Position());
}

// enabled is worked out even when the directive is absent, so it means something only together
// with enabled_set.
EmitBuilder::Handler EmitBuilder::BuildHandler(const Resolved& obj, std::string_view object) {
  Handler h;
  h.name = RegisterHandler(Val(obj, "event_handler"), object, SourceOf(obj, "event_handler"));
  h.enabled_set = Has(obj, "event_handler_enabled");
  h.enabled = AtoiPrefix(Val(obj, "event_handler_enabled")) > 0;
  return h;
}

// Returns the key of the handler in model_.handlers, or "" when there is none. model_.commands and
// inline_resources_ must be filled before the call: without the first every handler would be
// recorded as unsupported, without the second the text would keep its macros.
std::string EmitBuilder::RegisterHandler(std::string_view text, std::string_view object,
                                         const Position& pos) {
  if (text.empty()) return "";
  const std::string_view command = CommandName(text);
  if (!model_.commands.contains(command)) {
    Record(object, "event_handler", Kind::kUnsupported, pos,
           absl::StrCat("event_handler names command ", base::Quote(command),
                        ", which the tree does not define"));
    return "";
  }
  // The whole text after inlining is the key, arguments included. "restart!web" and "restart!db"
  // are therefore two handlers, while objects with the same text share one.
  std::string name = InlineResources(text);
  if (!model_.handlers.contains(name)) {
    // Splits name and not text, so that the arguments carry the inlined values.
    const BangArgs split = SplitBangArgs(name);
    model_.handlers.emplace(name, EmitHandler{name,
                                              std::string(split.name),
                                              {split.args.begin(), split.args.end()},
                                              handler_timeout_});
  }
  // Recorded for every object that names the handler, even if it already existed, and with the
  // text as declared, before inlining.
  Record(object, "event_handler", Kind::kMapped, pos,
         absl::StrCat("event_handler: ", base::ToAbsl(text)));
  return name;
}

// Any type other than service is matched against the host table, so this is meant for hosts and
// services only.
void EmitBuilder::ScanUnsupported(const Resolved& obj, std::string_view object) {
  const auto& table =
      obj.type == "service" ? UnsupportedServiceDirectives() : UnsupportedHostDirectives();
  // Walks the table and not the object, so the entries come in the key order of the table whatever
  // the object declares.
  for (const auto& [key, detail] : table) {
    if (Has(obj, key)) Record(object, key, Kind::kUnsupported, SourceOf(obj, key), detail);
  }
}

namespace {

// The object an unread directive sits on, so the operator can find it; a
// template-less object without its name directive has none.
std::string UnreadObjectName(const Resolved& obj) {
  // A service is identified by host and description together, so a description alone is not enough
  // to name it.
  if (obj.type == "service") {
    const std::string_view host = Val(obj, "host_name");
    const std::string_view desc = Val(obj, "service_description");
    if (host.empty() || desc.empty()) return "";
    return absl::StrCat("service/", base::ToAbsl(host), "/", base::ToAbsl(desc));
  }
  // A type "host" reads "host_name" and gives, say, "host/web01". A type that has no directive of
  // the form type plus "_name" ends up with an empty name.
  const std::string_view name = Val(obj, absl::StrCat(obj.type, "_name"));
  return name.empty() ? "" : absl::StrCat(obj.type, "/", base::ToAbsl(name));
}

}  // namespace

// Reads any_active_passive_truthy_ and its position, so these must have their final values before
// the call. The rest depends only on flat_ and the fixed table.
void EmitBuilder::ReportProgramWide() {
  if (any_active_passive_truthy_) {
    Record("", "passive_checks_enabled", Kind::kMapped, any_active_passive_truthy_pos_,
           "passive_checks_enabled is on for active-check objects, as it is by default: their "
           "checks are written with accept_passive: true (C3 case 3)");
  }
  static constexpr std::string_view kUnread = "not read by the import; dropped (M9)";
  const KeyMap<KeySet>& read = ReadDirectives();
  for (const Resolved& obj : flat_.objects) {
    auto it = read.find(obj.type);
    // A type missing from the table, such as hostextinfo, gets one entry for the whole object and
    // none for its directives.
    if (it == read.end()) {
      Record(UnreadObjectName(obj), absl::StrCat("define ", obj.type), Kind::kUnsupported, obj.pos,
             std::string(kUnread));
      continue;
    }
    // Custom variables on other types, such as contacts, are not read and are reported like any
    // unread directive.
    const bool vars_read = obj.type == "host" || obj.type == "service";
    const bool timeperiod = obj.type == "timeperiod";
    // Both are in byte order: one walk side by side instead of a lookup
    // per directive.
    auto next_read = it->second.begin();
    // next_read only moves forward. For a host with "address" and "alias", the first matches; for
    // the second it advances to "check_command", which differs, so "alias" is reported as dropped.
    for (const auto& [key, field] : obj.fields) {
      while (next_read != it->second.end() && *next_read < key) ++next_read;
      const bool listed = next_read != it->second.end() && *next_read == key;
      // The set of a time period is not consulted here; its table entry only keeps the type from
      // being reported as a whole.
      const bool is_read =
          timeperiod ? key != "alias" : listed || (vars_read && key.starts_with('_'));
      if (!is_read) {
        Record(UnreadObjectName(obj), key, Kind::kUnsupported, field.source, std::string(kUnread));
      }
    }
  }
}

}  // namespace orvel::importer::nagios
