/*
 * Keeps one entry per refused sink under a mutex and mirrors the entry count in an atomic, so
 * deliveries can skip the lock while nothing is refused. A refusal adds or refreshes an entry; a
 * delivery or a forget removes it. The observer is called with the lock held, so its calls come in
 * the order of the map's changes, while log lines are written after the lock is released.
 */
#include "sink/health.h"

#include <optional>
#include <utility>

#include "base/mutex.h"

namespace orvel::sink {
namespace {

// A sink that stays refused would otherwise log at every rebuild.
constexpr absl::Duration kLogEvery = absl::Minutes(1);

}  // namespace

Health::Health(std::shared_ptr<const clock::Clock> clk, base::log::Logger logger,
               std::shared_ptr<HealthObserver> obs)
    : clk_(std::move(clk)), logger_(std::move(logger)), obs_(std::move(obs)) {}

void Health::Refused(std::string_view sink, const base::Error& err) {
  const base::Time now = clk_->Now();
  std::optional<Entry> log;
  {
    base::MutexLock lock(mu_);
    auto it = refused_.find(sink);
    if (it == refused_.end()) {
      it = refused_
               .emplace(std::string(sink),
                        Entry{.problem = {.sink = std::string(sink), .since = now}})
               .first;
      count_.store(refused_.size(), std::memory_order_release);
      if (obs_ != nullptr) obs_->ObserveSinkMisconfigured(sink, true);
    } else if (now.instant() - it->second.logged.instant() < kLogEvery) {
      it->second.problem.error = err.Text();
      ++it->second.unlogged;
      return;
    }
    it->second.problem.error = err.Text();
    // Copied before the reset below, and because another thread may erase the entry once the lock
    // is gone.
    log = it->second;
    it->second.logged = now;
    it->second.unlogged = 0;
  }
  logger_.Error("sink misconfigured", {{"sink", sink},
                                       {"error", err},
                                       {"since", log->problem.since},
                                       {"refused_since_last_log", log->unlogged}});
}

void Health::Delivered(std::string_view sink) {
  if (count_.load(std::memory_order_acquire) == 0) return;
  base::Time since;
  {
    base::MutexLock lock(mu_);
    auto it = refused_.find(sink);
    if (it == refused_.end()) return;
    since = it->second.problem.since;
    refused_.erase(it);
    count_.store(refused_.size(), std::memory_order_release);
    if (obs_ != nullptr) obs_->ObserveSinkMisconfigured(sink, false);
  }
  logger_.Info("sink delivers again", {{"sink", sink}, {"refused_since", since}});
}

void Health::Started(std::string_view sink) {
  base::MutexLock lock(mu_);
  // Reports the present state, not a plain false: a sink restarted while refused keeps its gauge
  // at 1.
  if (obs_ != nullptr) obs_->ObserveSinkMisconfigured(sink, refused_.contains(sink));
}

void Health::Forget(std::string_view sink) {
  base::MutexLock lock(mu_);
  if (auto it = refused_.find(sink); it != refused_.end()) {
    refused_.erase(it);
    count_.store(refused_.size(), std::memory_order_release);
  }
  if (obs_ != nullptr) obs_->ObserveSinkMisconfigured(sink, false);
}

std::vector<SinkProblem> Health::Problems() const {
  std::vector<SinkProblem> out;
  base::MutexLock lock(mu_);
  for (const auto& [name, e] : refused_) out.push_back(e.problem);
  return out;
}

}  // namespace orvel::sink
