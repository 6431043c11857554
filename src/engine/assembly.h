#pragma once
// Assembly: what the engine needs to run one configuration's checks: the
// registry of checked objects, one prepared runner per actively checked host
// and service, and the check kind of each of those. NewAssembly builds it
// through a RunnerFactory (runners.h holds the local and the remote one).
// An Assembly is never changed once built; a reload builds a new one whole.

#include <memory>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "base/result.h"
#include "config/check_spec.h"
#include "config/config.h"
#include "exec/executor.h"
#include "exec/runner.h"
#include "state/check.h"
#include "state/object_id.h"
#include "state/objects.h"

namespace orvel::engine {

// Turns one object's check specification into its runner. NewAssembly calls
// it on its caller's thread, one object after another.
class RunnerFactory {
 public:
  virtual ~RunnerFactory() = default;
  // The runner of `id`'s check `spec` (never a PassiveSpec from
  // NewAssembly), whose runs end after `timeout`; `zone` names the workers
  // that run the object's checks remotely, empty for the default zone.
  virtual base::Result<std::shared_ptr<exec::Runner>> NewRunner(const state::ObjectID& id,
                                                                const config::CheckSpec& spec,
                                                                absl::Duration timeout,
                                                                std::string_view zone) = 0;
};

struct Assembly {
  // The Check of every host, service and business process, the Freshness of
  // every passive object and the recurring downtimes of every object that
  // has some. Never null in a built Assembly.
  std::shared_ptr<const state::Objects> objects;
  // One runner per actively checked host and service, and per passive one
  // with a stale check (that check); other passive objects and business
  // processes have none.
  exec::Runners runners;
  // The check kind of exactly the objects in `runners`: "tcp", "http",
  // "dns", "icmp", "tls", "snmp", "legacy" (also for command checks) or
  // "wasm".
  absl::flat_hash_map<state::ObjectID, std::string> types;
};

// The check of every business process, which is evaluated rather than run:
// every 60 s, retried after 60 s, time-out 60 s, one attempt (so every
// result is hard at once), flap detection off, no check period.
state::Check ProcessCheck();

// The assembly of cfg: hosts and services with their configured checks,
// business processes with ProcessCheck, and a runner from `factory` for
// every host and service whose check is not passive (for a passive one with
// a stale check, of that check), built with the time-out
// of the object's check and the object's zone (empty when cfg has none for
// it). The first runner the factory cannot build fails the whole assembly,
// and nothing of it is returned:
//   engine: object web1/http: <the factory's error>
base::Result<Assembly> NewAssembly(RunnerFactory& factory, const config::Config& cfg);

// The runs per second that the check intervals of a's runners ask for (in
// OK and hard states; retries come sooner). Runners of objects with no
// interval count for nothing.
double ChecksPerSecond(const Assembly& a);

}  // namespace orvel::engine
