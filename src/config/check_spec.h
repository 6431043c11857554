#pragma once
// CheckSpec: what to run for one host or service, a closed set of plain
// records that every user switches on with std::visit or std::get_if.
//
// A command check of the configuration is built into a LegacySpec (its
// template expanded), so no record names a command template. The SNMP
// record is held as Boxed<SNMPSpec>; a visitor taking const SNMPSpec& is
// called with it as it stands.

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/time/time.h"
#include "state/objects.h"

namespace orvel::config {

// A record held behind a pointer, so that a variant of it is as big as its
// other members rather than this one (there is a CheckSpec per object, and
// SNMPSpec is four times the size of the next largest). Copies share the
// record, which is never changed once boxed.
template <class T>
class Boxed {
 public:
  Boxed(T value) : p_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: implicit
  // Only copies: a moved-from box would hold nothing.
  Boxed(const Boxed&) = default;
  Boxed& operator=(const Boxed&) = default;

  const T& get() const { return *p_; }
  operator const T&() const { return *p_; }  // NOLINT: implicit
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return a.p_ == b.p_ || *a.p_ == *b.p_; }

 private:
  std::shared_ptr<const T> p_;
};

// The record a CheckSpec member holds: T itself, or T of a Boxed<T>.
template <class T>
struct Unboxed {
  using type = T;
};
template <class T>
struct Unboxed<Boxed<T>> {
  using type = T;
};
template <class T>
using UnboxedT = typename Unboxed<T>::type;

struct TCPSpec {
  std::string address;  // "host:port"

  friend bool operator==(const TCPSpec&, const TCPSpec&) = default;
};

struct HTTPSpec {
  std::string url;

  friend bool operator==(const HTTPSpec&, const HTTPSpec&) = default;
};

struct DNSSpec {
  std::string server;  // "host:port" of the server to ask
  std::string name;    // the record to resolve

  friend bool operator==(const DNSSpec&, const DNSSpec&) = default;
};

struct ICMPSpec {
  std::string host;

  friend bool operator==(const ICMPSpec&, const ICMPSpec&) = default;
};

// Certificate expiry: WARNING when the chain expires within warn_within,
// CRITICAL within crit_within. Zero and negative spans are allowed.
struct TLSSpec {
  std::string address;
  absl::Duration warn_within;
  absl::Duration crit_within;

  friend bool operator==(const TLSSpec&, const TLSSpec&) = default;
};

// One SNMP GET. Either community (v2c) or user with its protocols (v3) is
// set. warn and crit are threshold texts, already checked to parse; they
// exclude expect.
struct SNMPSpec {
  std::string address;
  std::string community;
  std::string user;
  std::string auth_proto;
  std::string auth_pass;
  std::string priv_proto;
  std::string priv_pass;
  std::string oid;
  std::string warn;
  std::string crit;
  std::string expect;
  std::string label;
  std::string uom;

  friend bool operator==(const SNMPSpec&, const SNMPSpec&) = default;
};

// A plugin program and its arguments, run without a shell.
struct LegacySpec {
  std::string path;
  std::vector<std::string> args;
  // "NAME=value" entries, sorted by name, that the plugin gets beyond the
  // plugin environment: the NAGIOS_* macros when the check asks for them,
  // and the check's own env over them.
  std::vector<std::string> env;
  // path and args are macro templates (macro::ExpandTemplate) whose time
  // macros are filled at each run.
  bool timed = false;

  friend bool operator==(const LegacySpec&, const LegacySpec&) = default;
};

struct WASMSpec {
  std::string module;  // path of the module file
  std::vector<std::string> args;

  friend bool operator==(const WASMSpec&, const WASMSpec&) = default;
};

struct StaleCheck;

// Results are submitted from outside; the engine only watches freshness.
struct PassiveSpec {
  // Threshold zero: results never go stale. run_check is set exactly when
  // stale_check is.
  state::Freshness freshness;
  // What runs when results go stale (never a PassiveSpec); null: a result
  // of the stale status is decided instead.
  std::shared_ptr<const StaleCheck> stale_check;

  friend bool operator==(const PassiveSpec& a, const PassiveSpec& b);
};

using CheckSpec = std::variant<TCPSpec, HTTPSpec, DNSSpec, ICMPSpec, TLSSpec, Boxed<SNMPSpec>,
                               LegacySpec, WASMSpec, PassiveSpec>;

struct StaleCheck {
  CheckSpec spec;
};

inline bool operator==(const PassiveSpec& a, const PassiveSpec& b) {
  if (a.freshness.threshold != b.freshness.threshold ||
      a.freshness.stale_status != b.freshness.stale_status ||
      a.freshness.run_check != b.freshness.run_check) {
    return false;
  }
  if (a.stale_check == nullptr || b.stale_check == nullptr) return a.stale_check == b.stale_check;
  return a.stale_check->spec == b.stale_check->spec;
}

}  // namespace orvel::config
