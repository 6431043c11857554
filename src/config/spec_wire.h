#pragma once
// The wire form of a CheckSpec, in which a check's parameters travel to a
// remote worker: a type name and the body, one compact JSON object
//   "tcp"  {"Address":"db:5432"}
//   "tls"  {"Address":"web:443","WarnWithin":1209600000000000,"CritWithin":259200000000000}
//   "wasm" {"Module":"/opt/probe.wasm","Args":null}
// with the keys in a fixed order, spans as integer nanoseconds and an empty
// list as null. Equal CheckSpecs give equal bodies, so a body may serve as a
// cache key. Pure; safe from any thread.

#include <string>
#include <string_view>

#include "base/result.h"
#include "config/check_spec.h"

namespace orvel::config {

// "tcp", "http", "dns", "icmp", "tls", "snmp", "legacy" or "wasm"; empty for
// a PassiveSpec, which runs nowhere.
std::string_view SpecType(const CheckSpec& spec);

struct EncodedSpec {
  std::string type;  // SpecType of the check
  std::string body;  // JSON object

  friend bool operator==(const EncodedSpec&, const EncodedSpec&) = default;
};

// The wire form of `spec`. A PassiveSpec fails with
//   config: encode spec: unsupported spec type config.PassiveSpec
// SNMP credentials are written as configured.
base::Result<EncodedSpec> EncodeSpec(const CheckSpec& spec);

// The CheckSpec of kind `type` read from `body`: keys are matched without regard
// to letter case, unknown keys are ignored, a missing key (or null) leaves
// its field empty. A body that is not one JSON object of that shape fails
// with the type in the text:
//   config: decode spec: tls: json: member "WarnWithin": expected number, ...
// Any other type name, "passive" included, fails with
//   config: decode spec: unknown type "passive"
base::Result<CheckSpec> DecodeSpec(std::string_view type, std::string_view body);

}  // namespace orvel::config
