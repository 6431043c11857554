#pragma once
// RealmsConfig: the remote installations an aggregator presents side by
// side, built from the realms document, whose schema is schema/realms.cue.
// Immutable once built.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "realm/realm.h"

namespace orvel::config {

struct RealmsConfig {
  std::vector<realm::Realm> realms;  // by name in byte order; never empty
};

// Builds the realms from the JSON export of a validated realms document,
// walking them in byte order of their names; the first bad realm ends the
// build. A url or proxy must be an http or https URL with a host; since the
// realm's token goes with every call, a url may use plain http only for a
// loopback host ("localhost", 127.0.0.0/8, ::1):
//   config: decode: json: member "realms.url": expected string, found number at offset 23
//   config: realm "eu": url: parse "http://a b": invalid character " " in host name
//   config: realm "eu": url: "ftp://eu": scheme must be http or https
//   config: realm "eu": proxy: "http://": missing host
//   config: realm "eu": url: "http://e": plain http is accepted only for a loopback host; use https
//   config: realms config declares no realms
base::Result<RealmsConfig> NewRealmsConfigFromJSON(std::string_view value_json);

// Loads the realms document at `path` with schema/realms.cue as the only
// embedded text (config/load.h reports the load and schema problems, as
// "config: invalid:" and the list for a bad name or an empty url, token or
// proxy), then builds it as NewRealmsConfigFromJSON does.
base::Result<RealmsConfig> NewRealmsConfig(const std::string& path);

}  // namespace orvel::config
