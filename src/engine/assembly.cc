/*
 * Builds an engine's Assembly from a configuration and works out the check rate it asks for.
 * NewAssembly first collects the checks of hosts, services and processes, then walks the specs to
 * make runners with the time-outs found there. Only after that are the checks moved into the
 * shared registry. ChecksPerSecond joins the two results by looking up each runner's object in the
 * registry.
 */
#include "engine/assembly.h"

#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/error.h"
#include "config/spec_wire.h"

namespace orvel::engine {

state::Check ProcessCheck() {
  return state::NewCheck(absl::Seconds(60), absl::Seconds(60), absl::Seconds(60), 1,
                         state::WithFlap(state::FlapSettings{}));
}

base::Result<Assembly> NewAssembly(RunnerFactory& factory, const config::Config& cfg) {
  const std::vector<bp::Process>& processes = cfg.processes.Ordered();
  absl::flat_hash_map<state::ObjectID, state::Check> checks;
  checks.reserve(cfg.hosts.size() + cfg.services.size() + processes.size());
  for (const state::Host& host : cfg.hosts) checks.emplace(host.ID(), host.check);
  for (const state::Service& service : cfg.services) checks.emplace(service.ID(), service.check);
  for (const bp::Process& process : processes) {
    checks.emplace(state::NewProcessID(process.name), ProcessCheck());
  }

  Assembly assembly;
  absl::flat_hash_map<state::ObjectID, state::Freshness> freshness;
  assembly.runners.reserve(cfg.specs.size());
  assembly.types.reserve(cfg.specs.size());
  for (const auto& [id, spec] : cfg.specs) {
    // Points at the spec that will really run: the object's own, or the stale check of a passive
    // one.
    const config::CheckSpec* run = &spec;
    if (const auto* passive = std::get_if<config::PassiveSpec>(&spec)) {
      // Recorded before the skip below, so a passive object without a stale check still gets its
      // freshness into the registry.
      freshness.emplace(id, passive->freshness);
      if (passive->stale_check == nullptr) continue;
      run = &passive->stale_check->spec;  // its runner runs when results go stale
    }
    const auto check = checks.find(id);
    // An id with a spec but no collected check gets a zero time-out.
    const absl::Duration timeout =
        check == checks.end() ? absl::ZeroDuration() : check->second.timeout;
    const auto zone = cfg.zones.find(id);
    base::Result<std::shared_ptr<exec::Runner>> runner = factory.NewRunner(
        id, *run, timeout, zone == cfg.zones.end() ? std::string_view() : zone->second);
    // Returning here drops the runners built so far along with the local assembly.
    if (!runner.ok())
      return base::Wrap(runner.error(), absl::StrCat("engine: object ", id.String()));
    assembly.runners.emplace(id, *std::move(runner));
    // Taken from *run, so a passive object with a stale check shows that check's kind.
    assembly.types.emplace(id, config::SpecType(*run));
  }
  // Reserved for every configured check, passive ones too, which get no runner: fit
  // the tables to what they hold, half the slots at 50 000 active checks
  // and 10 000 passive hosts.
  assembly.runners.rehash(0);
  assembly.types.rehash(0);

  // Copied because cfg is const, while the registry takes over its own map.
  absl::flat_hash_map<state::ObjectID, std::vector<state::RecurringDowntime>> downtimes(
      cfg.downtimes.begin(), cfg.downtimes.end());
  // checks is moved from here, so the time-out lookups in the loop above have to come first.
  assembly.objects = std::make_shared<const state::Objects>(
      state::NewObjects(std::move(checks), std::move(freshness),
                        state::WithRecurringDowntimes(std::move(downtimes))));
  return assembly;
}

double ChecksPerSecond(const Assembly& a) {
  double rate = 0;
  for (const auto& [id, runner] : a.runners) {
    const state::Check* check = a.objects->Find(id);
    // Also keeps the division below from a zero interval. An interval of 30 s adds 1/30 to the
    // rate.
    if (check == nullptr || check->check_interval <= absl::ZeroDuration()) continue;
    rate += 1 / absl::ToDoubleSeconds(check->check_interval);
  }
  return rate;
}

}  // namespace orvel::engine
