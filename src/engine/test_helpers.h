#pragma once
// For the tests of package engine: small configurations written object by
// object, and the real programs the checks run.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/strings.h"
#include "config/check_spec.h"
#include "config/config.h"
#include "state/check.h"
#include "state/object_id.h"
#include "state/objects.h"
#include "testutil/paths.h"

namespace orvel::engine::testing {

inline constexpr std::string_view kCheckDummy = "/usr/lib/nagios/plugins/check_dummy";

// A command module of the wasm package's tests: "exit CODE TEXT" prints TEXT
// and exits with CODE, "echo ARGS..." prints its arguments one per line.
inline std::string PluginModule() {
  return orvel::testutil::BinaryPath(ORVEL_WASM_TESTDATA_REL "/wasi_plugin_c.wasm");
}
// Another command module, which prints "OK - fine | t=1".
inline std::string OKModule() {
  return orvel::testutil::BinaryPath(ORVEL_WASM_TESTDATA_REL "/wasi_ok.wasm");
}

// A configuration built one object at a time; hosts and services stay
// sorted as the loader leaves them as long as they are added in order.
class ConfigBuilder {
 public:
  // A host with timeout as its check's time-out; zone nullopt leaves it out
  // of cfg.zones.
  ConfigBuilder& Host(std::string name, config::CheckSpec spec,
                      absl::Duration timeout = absl::Seconds(10),
                      std::optional<std::string> zone = "eu") {
    state::Host host = state::NewHost(name, "", {}, CheckOf(timeout));
    Record(host.ID(), std::move(spec), std::move(zone));
    cfg_.hosts.push_back(std::move(host));
    return *this;
  }
  ConfigBuilder& Service(std::string host, std::string name, config::CheckSpec spec,
                         absl::Duration timeout = absl::Seconds(10),
                         std::optional<std::string> zone = "eu") {
    state::Service service = state::NewService(std::move(host), std::move(name), CheckOf(timeout));
    Record(service.ID(), std::move(spec), std::move(zone));
    cfg_.services.push_back(std::move(service));
    return *this;
  }
  ConfigBuilder& Downtime(const state::ObjectID& id, std::string name) {
    cfg_.downtimes[id].push_back(state::NewRecurringDowntime(std::move(name), "", nullptr));
    return *this;
  }
  ConfigBuilder& Processes(bp::Program program) {
    cfg_.processes = std::move(program);
    return *this;
  }
  const config::Config& cfg() const { return cfg_; }

  // Every host and service gets this check but for its time-out.
  static state::Check CheckOf(absl::Duration timeout) {
    return state::NewCheck(absl::Seconds(30), absl::Seconds(10), timeout, 3);
  }

 private:
  void Record(const state::ObjectID& id, config::CheckSpec spec, std::optional<std::string> zone) {
    cfg_.specs.emplace(id, std::move(spec));
    if (zone) cfg_.zones.emplace(id, std::move(*zone));
  }
  config::Config cfg_;
};

}  // namespace orvel::engine::testing
