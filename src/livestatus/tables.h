#pragma once
// NewTables: the registry of the sixteen Livestatus tables ("columns",
// "commands", "comments", "contactgroups", "contacts", "downtimes",
// "hostgroups", "hosts", "hostsbygroup", "log", "servicegroups",
// "services", "servicesbygroup", "servicesbyhostgroup", "status",
// "timeperiods"). Tables keep no rows: every query builds them afresh from
// the current configuration, the projection, the log ring, the audit log
// and the clock, so a reload shows in the next query. Rows may be asked
// for on any number of threads at once; building them never fails.
//
//   auto store = config::NewStore(config);
//   auto projection = livestatus::NewProjection(projection::NewTable());
//   auto ring = livestatus::NewLogRing(500000);
//   livestatus::Tables tables = livestatus::NewTables(*store, *projection, clock->Now(), clock,
//                                                     *ring, *audit_log);
//   base::Result<livestatus::QueryResult> r = livestatus::Execute(tables, query);

#include <memory>

#include "audit/log.h"
#include "base/time.h"
#include "clock/clock.h"
#include "livestatus/activity.h"
#include "livestatus/log_ring.h"
#include "livestatus/read_model.h"
#include "livestatus/table.h"

namespace orvel::livestatus {

// The registry, built once; nothing is added to it or taken from it later.
// store, projection, ring and audit must outlive it. start is what "status"
// reports as "program_start" (the caller reads it once from clock); every
// table reads the current time from clock while it builds rows; the process
// id is read here, once, for "status". The "log" table reads audit newest
// first, up to the ring's capacity of records; a failed read only leaves
// its rows out. "status" counts from activity, when it is given (it must
// then outlive the registry); without it the counts are 0.
Tables NewTables(const ConfigStore& store, const Projection& projection, base::Time start,
                 std::shared_ptr<const clock::Clock> clock, const LogRing& ring,
                 const audit::Log& audit, Activity* activity = nullptr);

}  // namespace orvel::livestatus
