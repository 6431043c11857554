#pragma once
// RoleMetrics: the metrics of every package a role runs, each registering
// its own families. Every role makes all of them, so that each serves the
// same families at "/metrics" whichever parts it runs; the wiring hands each
// package its own.

#include <memory>

#include "internal/metrics/audit_metrics.h"
#include "internal/metrics/cmdbus_metrics.h"
#include "internal/metrics/commit_metrics.h"
#include "internal/metrics/coordination_metrics.h"
#include "internal/metrics/deliver_metrics.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/metrics/eventhandler_metrics.h"
#include "internal/metrics/eventlog_metrics.h"
#include "internal/metrics/exec_metrics.h"
#include "internal/metrics/livestatus_metrics.h"
#include "internal/metrics/notifier_metrics.h"
#include "internal/metrics/sink_metrics.h"
#include "internal/metrics/ui_metrics.h"
#include "internal/metrics/work_metrics.h"
#include "platform/metrics/registry.h"

namespace orvel::cmd {

struct RoleMetrics {
  std::shared_ptr<metrics::EngineMetrics> engine;
  std::shared_ptr<metrics::CommitMetrics> commit;
  std::shared_ptr<metrics::WorkMetrics> work;
  std::shared_ptr<metrics::CmdbusMetrics> cmdbus;
  std::shared_ptr<metrics::CoordinationMetrics> coordination;
  std::shared_ptr<metrics::AuditMetrics> audit;
  std::shared_ptr<metrics::DeliverMetrics> deliver;
  std::shared_ptr<metrics::NotifierMetrics> notifier;
  std::shared_ptr<metrics::EventHandlerMetrics> eventhandler;
  std::shared_ptr<metrics::ExecMetrics> exec;
  std::shared_ptr<metrics::LivestatusMetrics> livestatus;
  std::shared_ptr<metrics::UIMetrics> ui;
  std::shared_ptr<metrics::SinkMetrics> sink;
  std::shared_ptr<metrics::EventlogMetrics> eventlog;
};

// All of them, registered in registry. A name that is taken ends the
// process at start (Registry::MustRegister).
inline std::shared_ptr<const RoleMetrics> NewRoleMetrics(platform::metrics::Registry& registry) {
  return std::make_shared<const RoleMetrics>(RoleMetrics{
      .engine = metrics::NewEngineMetrics(registry),
      .commit = metrics::NewCommitMetrics(registry),
      .work = metrics::NewWorkMetrics(registry),
      .cmdbus = metrics::NewCmdbusMetrics(registry),
      .coordination = metrics::NewCoordinationMetrics(registry),
      .audit = metrics::NewAuditMetrics(registry),
      .deliver = metrics::NewDeliverMetrics(registry),
      .notifier = metrics::NewNotifierMetrics(registry),
      .eventhandler = metrics::NewEventHandlerMetrics(registry),
      .exec = metrics::NewExecMetrics(registry),
      .livestatus = metrics::NewLivestatusMetrics(registry),
      .ui = metrics::NewUIMetrics(registry),
      .sink = metrics::NewSinkMetrics(registry),
      .eventlog = metrics::NewEventlogMetrics(registry),
  });
}

}  // namespace orvel::cmd
