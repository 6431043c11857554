#pragma once
// SNMPRunner: a check that reads one object instance from an SNMP agent with
// a single GET (version 2c with a community, version 3 with a user) and
// judges the value by its presence, against an expected text, or against
// threshold ranges. Object identifiers are numeric; no MIB or configuration
// file is ever read. Communities and pass phrases never appear in results.
//
//   exec::SNMPTarget target{.addr = "switch1:161", .community = "public"};
//   auto runner = exec::NewSNMPRunner(clk, absl::Seconds(5), target,
//                                     ".1.3.6.1.2.1.1.3.0", exec::SNMPEval{});

#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "clock/clock.h"
#include "exec/probe.h"
#include "exec/runner.h"
#include "exec/threshold.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace orvel::exec {

struct SNMPTarget {
  std::string addr;       // host:port of the agent; the port must be given
  std::string community;  // version 2c, used when user is empty
  std::string user;       // version 3 when not empty
  // "" (none), "MD5", "SHA", "SHA224", "SHA256", "SHA384" or "SHA512".
  std::string auth_proto;
  std::string auth_pass;
  // "" (none), "DES", "AES", "AES192", "AES256", "AES192C" or "AES256C"; the
  // last two are the variants with the other key extension, as Cisco devices
  // implement them.
  std::string priv_proto;
  std::string priv_pass;
};

struct SNMPEval {
  Threshold warn;      // unset when not configured
  Threshold crit;      // unset when not configured
  std::string expect;  // the expected value text; empty when not configured
  std::string label;   // performance-data label; empty means the OID
  std::string uom;     // unit after gauge values; counters always get "c"
};

// Refuses a target that cannot go out as configured: an unknown protocol
// name, or (for a version 3 user) a privacy protocol without an
// authentication protocol, which would send the request without privacy.
//   snmp: unknown authentication protocol "SHA1"
//   snmp: unknown privacy protocol "3DES"
//   snmp: user "mon" has privacy protocol "AES" but no authentication protocol
// The configuration calls it when it builds an SNMP check.
base::Status ValidateSNMPTarget(const SNMPTarget& target);

// The name of an SNMP error status: "NoError", "TooBig", ... "InconsistentName"
// (0 to 18), otherwise "SNMPError(<n>)".
std::string SNMPErrorStatusText(long status);

// Immutable once made; any number of runs may go on at once (the SNMP
// library is entered by one run at a time, but runs wait for their agents
// side by side).
class SNMPRunner final : public Runner {
 public:
  SNMPRunner(const SNMPRunner&) = delete;
  SNMPRunner& operator=(const SNMPRunner&) = delete;

  // exec::Runner. One GET of the OID over UDP, no retries, under the
  // time-out; for version 3 the agent's engine is discovered first and the
  // keys of this target's user are the ones used, even when another target
  // with other keys for the same user and agent ran before. Results:
  //   UNKNOWN  "SNMP UNKNOWN - <ValidateSNMPTarget's error>", no perfdata
  //   CRITICAL "SNMP CRITICAL - <error>" for a bad address or port, a failed
  //            connect or GET (time-out, refused authentication), no perfdata
  //   UNKNOWN  "SNMP UNKNOWN - no such object: <oid>" (NoSuchName, or a
  //            noSuchObject, noSuchInstance or Null value)
  //   CRITICAL "SNMP CRITICAL - agent returned TooBig" (any other error status)
  //   otherwise by the value: "SNMP OK - <oid> = <value>"; with an expected
  //   text "SNMP CRITICAL - <oid> = "x" (expected "y")" when it differs; with
  //   thresholds "SNMP CRITICAL - <oid> = 1500 violates 0:1000", "SNMP
  //   WARNING - ...", or "SNMP UNKNOWN - non-numeric value for thresholds: <text>".
  // Perfdata after the failures above: the item time=0.001234s, preceded by
  // "<label>=<number><unit>;<warn>;<crit> " with thresholds, or by
  // "<label>=<number><unit> " for a numeric value without settings.
  // Integer values are written in full in outputs and as the nearest double
  // in numbers (a Counter64 above 2^53 may lose its last digits there).
  state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) override;

 private:
  friend std::unique_ptr<SNMPRunner> NewSNMPRunner(std::shared_ptr<const clock::Clock>,
                                                   absl::Duration, SNMPTarget, std::string,
                                                   SNMPEval);
  SNMPRunner(Probe probe, SNMPTarget target, std::string oid, SNMPEval eval)
      : probe_(std::move(probe)),
        target_(std::move(target)),
        oid_(std::move(oid)),
        eval_(std::move(eval)) {}

  const Probe probe_;
  const SNMPTarget target_;
  const std::string oid_;  // numeric, such as .1.3.6.1.2.1.1.3.0
  const SNMPEval eval_;
};

std::unique_ptr<SNMPRunner> NewSNMPRunner(std::shared_ptr<const clock::Clock> clk,
                                          absl::Duration timeout, SNMPTarget target,
                                          std::string oid, SNMPEval eval);

}  // namespace orvel::exec
