/*
 * Turns one raw check of the document into the two things the engine needs: its schedule as a
 * state::Check and its CheckSpec, the record of what to run. NewCheck and NewCheckSpec read the
 * same RawCheck independently. NewCheckSpec picks the record by the type text and hands the kinds
 * that need checking to a builder of their own; a passive check comes back to it once for its
 * stale check. The first bad field ends the build, and its error text starts with the field's name
 * or the kind's, to which callers add their own prefix.
 */
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/build.h"
#include "exec/snmp_runner.h"
#include "exec/threshold.h"

namespace orvel::config::detail {
namespace {

// The spans go through ParseDurationField rather than NewPositiveDuration, so "0s" and "-1h" are
// accepted. warn_within is read first: with both texts bad, the error names it alone.
base::Result<CheckSpec> NewTLSSpec(const RawCheck& check) {
  base::Result<absl::Duration> warn = ParseDurationField("warn_within", check.warn_within);
  if (!warn.ok()) return warn.error();
  base::Result<absl::Duration> crit = ParseDurationField("crit_within", check.crit_within);
  if (!crit.ok()) return crit.error();
  return TLSSpec{.address = check.address, .warn_within = *warn, .crit_within = *crit};
}

// The exclusion is tested before the texts are parsed, so a warn of "x" beside an expect is
// reported as a conflict, not as a bad range. Empty texts count as left out, and NewThreshold has
// to accept them, since both are parsed unconditionally.
base::Result<CheckSpec> NewSNMPSpec(const RawCheck& check) {
  if ((!check.warn.empty() || !check.crit.empty()) && !check.expect.empty()) {
    return base::Error("snmp: warn/crit and expect are mutually exclusive");
  }
  // The runner parses the texts again; here they only have to be ranges.
  if (base::Result<exec::Threshold> t = exec::NewThreshold(check.warn); !t.ok()) {
    return base::Wrap(t.error(), "snmp: warn");
  }
  if (base::Result<exec::Threshold> t = exec::NewThreshold(check.crit); !t.ok()) {
    return base::Wrap(t.error(), "snmp: crit");
  }
  // A v3 user with privacy but no authentication would go out without
  // privacy; the runner would only find out at the first run.
  ORVEL_RETURN_IF_ERROR(exec::ValidateSNMPTarget({.addr = check.address,
                                                  .community = check.community,
                                                  .user = check.user,
                                                  .auth_proto = check.auth_proto,
                                                  .auth_pass = check.auth_pass,
                                                  .priv_proto = check.priv_proto,
                                                  .priv_pass = check.priv_pass}));
  // The texts are kept as written, so a warn of "@010:20" keeps its leading zero. The plain record
  // becomes a Boxed<SNMPSpec> through the box's implicit constructor as it enters the variant.
  return SNMPSpec{.address = check.address,
                  .community = check.community,
                  .user = check.user,
                  .auth_proto = check.auth_proto,
                  .auth_pass = check.auth_pass,
                  .priv_proto = check.priv_proto,
                  .priv_pass = check.priv_pass,
                  .oid = check.oid,
                  .warn = check.warn,
                  .crit = check.crit,
                  .expect = check.expect,
                  .label = check.label,
                  .uom = check.uom};
}

// Reads the threshold, then the stale status, then the stale check, and reports the first failure:
// "0s" with a status of "OK" gives the threshold error.
base::Result<CheckSpec> NewPassiveSpec(const RawCheck& check, const CommandContext& context) {
  PassiveSpec spec;
  // With a threshold of zero or below every submitted result would be stale
  // at once, and the object would swing between its submitted status and
  // the stale one; such a check is refused. Left out, results never go stale.
  if (!check.freshness_threshold.empty()) {
    base::Result<absl::Duration> threshold =
        NewPositiveDuration("freshness_threshold", check.freshness_threshold);
    if (!threshold.ok()) return threshold.error();
    spec.freshness.threshold = *threshold;
  }
  // The status is parsed even when there is no threshold or when a stale check would run in its
  // place, so a passive check has to carry a valid one.
  base::Result<state::Status> stale = ParseStaleStatus(check.stale_status);
  if (!stale.ok()) return stale.error();
  spec.freshness.stale_status = *stale;
  if (check.stale_check != nullptr) {
    // This refusal also bounds the recursion: the nested check is of another kind, so NewCheckSpec
    // cannot come back to this function for it.
    if (check.stale_check->type == "passive") {
      return base::Error("stale_check: a passive check cannot run when results go stale");
    }
    // The same context is passed on, so macros of a nested command or legacy check resolve for the
    // object that owns the passive check.
    base::Result<CheckSpec> run = NewCheckSpec(*check.stale_check, context);
    if (!run.ok()) return base::Wrap(run.error(), "stale_check");
    // stale_check and run_check are set together; PassiveSpec promises that one is set exactly
    // when the other is.
    spec.stale_check = std::make_shared<const StaleCheck>(StaleCheck{*std::move(run)});
    spec.freshness.run_check = true;
  }
  return spec;
}

}  // namespace

// Accepts a span of either sign; callers that need more than zero use NewPositiveDuration.
base::Result<absl::Duration> ParseDurationField(std::string_view field, std::string_view text) {
  base::Result<absl::Duration> d = base::ParseDuration(text);
  if (!d.ok()) {
    std::string out = absl::StrFormat("%s: %s is not a duration such as \"90s\" or \"1h30m\"",
                                      field, base::Quote(text));
    // The parser's reason when it says more than that.
    if (d.error().Text() != "time: invalid duration " + base::Quote(text)) {
      // For "15" this adds (time: missing unit in duration "15"); for "x" the parser only says
      // that it is invalid, and nothing is added.
      absl::StrAppend(&out, " (", d.error().Text(), ")");
    }
    return base::Error(std::move(out));
  }
  return d;
}

// The error shows the parsed span, not the text: "-90s" is reported as -1m30s and "0ms" as 0s.
base::Result<absl::Duration> NewPositiveDuration(std::string_view field, std::string_view text) {
  base::Result<absl::Duration> d = ParseDurationField(field, text);
  if (!d.ok()) return d.error();
  if (*d <= absl::ZeroDuration()) {
    return base::Error(
        absl::StrFormat("%s: must be positive, got %s", field, base::FormatDuration(*d)));
  }
  return d;
}

base::Result<state::Check> NewCheck(const PeriodTable& periods, const RawCheck& check) {
  base::Result<absl::Duration> interval =
      NewPositiveDuration("check_interval", check.check_interval);
  if (!interval.ok()) return interval.error();
  base::Result<absl::Duration> retry = NewPositiveDuration("retry_interval", check.retry_interval);
  if (!retry.ok()) return retry.error();
  base::Result<absl::Duration> timeout = NewPositiveDuration("timeout", check.timeout);
  if (!timeout.ok()) return timeout.error();
  base::Result<calendar::PeriodPtr> period = ResolvePeriod(check.check_period, periods);
  if (!period.ok()) return base::Wrap(period.error(), "check_period");

  const RawFlap& flap = check.flap;
  // The last option captures check by reference, so it has to be applied before this function
  // returns.
  return state::NewCheck(*interval, *retry, *timeout, check.max_attempts,
                         state::WithFlap({.enabled = flap.enabled,
                                          .alpha = flap.alpha,
                                          .high_threshold = flap.high_threshold,
                                          .low_threshold = flap.low_threshold,
                                          .notify_on_stop = flap.notify_on_flap_stop}),
                         state::WithCheckPeriod(std::move(period).value()),
                         state::CheckOption{[&](state::Check& c) {
                           c.warning_is_down = check.warning_is_down;
                           // A passive check takes them anyway.
                           c.accept_passive = check.accept_passive || check.type == "passive";
                         }});
}

// The type is matched exactly, case included, so "TCP" is unknown. The plain kinds are copied
// without a look at their fields.
base::Result<CheckSpec> NewCheckSpec(const RawCheck& check, const CommandContext& context) {
  const std::string& type = check.type;
  if (type == "tcp") return TCPSpec{.address = check.address};
  if (type == "http") return HTTPSpec{.url = check.url};
  if (type == "dns") return DNSSpec{.server = check.server, .name = check.name};
  if (type == "icmp") return ICMPSpec{.host = check.host};
  if (type == "tls") return NewTLSSpec(check);
  if (type == "snmp") return NewSNMPSpec(check);
  if (type == "legacy") {
    // Path and arguments are taken literally here and timed stays false; only the environment
    // draws on the macros.
    return LegacySpec{
        .path = check.path, .args = check.args, .env = PluginEnv(check, context.macros)};
  }
  if (type == "wasm") return WASMSpec{.module = check.module, .args = check.args};
  if (type == "passive") return NewPassiveSpec(check, context);
  if (type == "command") return NewCommandSpec(check, context);
  return base::Error(absl::StrFormat("unknown check type %s", base::Quote(type)));
}

// The map does two jobs: a later write to a name replaces the earlier one, and iteration gives the
// sorted order LegacySpec::env promises.
std::vector<std::string> PluginEnv(const RawCheck& check, const macro::Context& macros) {
  std::map<std::string, std::string> vars;
  if (check.environment_macros) {
    // The macros that follow from the configuration, under the names a
    // Nagios plugin reads; resources ($USERn$) stay out, as they hold
    // passwords.
    vars["NAGIOS_HOSTNAME"] = macros.host_name;
    vars["NAGIOS_HOSTALIAS"] = macros.host_name;
    vars["NAGIOS_HOSTADDRESS"] = macros.host_address;
    if (macros.is_service) vars["NAGIOS_SERVICEDESC"] = macros.service_desc;
    // Variable names follow the prefix directly: a host variable OWNER becomes NAGIOS__HOSTOWNER,
    // with two underscores.
    for (const auto& [name, value] : macros.host_vars) vars["NAGIOS__HOST" + name] = value;
    for (const auto& [name, value] : macros.service_vars) vars["NAGIOS__SERVICE" + name] = value;
    for (size_t i = 0; i < macros.args.size(); ++i) {
      // Plugins count arguments from one, so args[0] is NAGIOS_ARG1.
      vars[absl::StrCat("NAGIOS_ARG", i + 1)] = macros.args[i];
    }
  }
  // Has to come after the macros: an own NAGIOS_HOSTALIAS then replaces the one set above.
  for (const auto& [name, value] : check.env) vars[name] = value;
  std::vector<std::string> env;
  env.reserve(vars.size());
  for (const auto& [name, value] : vars) env.push_back(absl::StrCat(name, "=", value));
  return env;
}

// Only the three problem statuses pass. A status that parses but is no problem, such as OK, gets
// the same error as text that does not parse.
base::Result<state::Status> ParseStaleStatus(std::string_view text) {
  base::Result<state::Status> status = state::ParseStatus(text);
  if (status.ok() && (*status == state::Status::kWarning || *status == state::Status::kCritical ||
                      *status == state::Status::kUnknown)) {
    return *status;
  }
  return base::Error(absl::StrFormat("stale_status: unknown value %s", base::Quote(text)));
}

}  // namespace orvel::config::detail
