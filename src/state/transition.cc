/*
 * Computes the next state and its effects from values alone. Transition first settles status, type
 * and attempt while holding its notice and the delay in locals, then updates the flap value, and
 * only then queues the notice, because flapping decides whether it goes out. Nothing is kept
 * between calls, so the caller must pass the returned state back in as the next prev.
 * TriggerHandler is a separate step over a before and after pair.
 */
#include "state/transition.h"

namespace orvel::state {

TransitionOutcome Transition(const State& prev, const Check& check, const CheckResult& result,
                             Attempts attempts) {
  const Status r = result.status == Status::kPending ? Status::kUnknown : result.status;
  // A first result after PENDING is no change. Comparing with r, not result.status, keeps UNKNOWN
  // followed by a PENDING result from counting as one.
  const bool changed = prev.status != Status::kPending && prev.status != r;
  const bool prev_hard_problem = prev.type == StateType::kHard && IsProblem(prev.status);

  TransitionOutcome out;
  State& next = out.state;
  std::optional<NotifyKind> notice;
  absl::Duration after = check.check_interval;

  next.status = r;
  if (r == Status::kOk) {
    next.type = StateType::kHard;
    next.attempt = 0;
    next.last_change = prev.status != Status::kOk ? result.executed_at : prev.last_change;
    // A soft problem recovers without a notice.
    if (prev_hard_problem) notice = NotifyKind::kRecovery;
  } else {
    const int m = check.max_attempts < 1 ? 1 : check.max_attempts;
    next.last_change = prev.status != r ? result.executed_at : prev.last_change;
    // Tested before kHardAtOnce, so that a hard problem with a new status still yields
    // kStatusChange in that mode.
    if (prev_hard_problem) {
      next.type = StateType::kHard;
      next.attempt = m;
      notice = prev.status == r ? NotifyKind::kProblem : NotifyKind::kStatusChange;
    } else if (attempts == Attempts::kHardAtOnce) {
      next.type = StateType::kHard;
      next.attempt = IsProblem(prev.status) ? m : 1;
      notice = NotifyKind::kProblem;
    } else if (prev.attempt < m - 1) {  // prev.attempt + 1 < m, without overflow
      next.type = StateType::kSoft;
      next.attempt = prev.attempt + 1;
      after = check.retry_interval;
    } else {
      next.type = StateType::kHard;
      next.attempt = m;
      notice = NotifyKind::kProblem;
    }
  }

  const FlapSettings& flap = check.flap;
  if (!flap.enabled) {
    next.flap_value = 0;
    next.flapping = false;
    if (notice) out.effects.push_back(NotifyEffect{*notice});
    out.effects.push_back(ScheduleEffect{after});
    return out;
  }

  // Written term by term so that the bits match the documented sequence
  // (0.1, 0.19, 0.271, 0.3439 ...); contraction into fma is off project-wide.
  const double observed = changed ? 1.0 : 0.0;
  const double v = flap.alpha * observed + (1 - flap.alpha) * prev.flap_value;
  next.flap_value = v;
  next.flapping = prev.flapping;
  bool stopped = false;
  // Both comparisons are strict and look at the old flag, so a value between the thresholds leaves
  // flapping as it was.
  if (!prev.flapping && v > flap.high_threshold) {
    next.flapping = true;
    out.effects.push_back(NotifyEffect{NotifyKind::kFlappingStart});
  } else if (prev.flapping && v < flap.low_threshold) {
    next.flapping = false;
    stopped = true;
    out.effects.push_back(NotifyEffect{NotifyKind::kFlappingStop});
  }
  if (notice && !next.flapping &&
      (!stopped || flap.notify_on_stop || *notice == NotifyKind::kRecovery)) {
    out.effects.push_back(NotifyEffect{*notice});
  }
  out.effects.push_back(ScheduleEffect{after});
  return out;
}

std::optional<HandlerTrigger> TriggerHandler(const State& from, const State& to) {
  if (IsProblem(to.status)) {
    if (to.type == StateType::kSoft) return HandlerTrigger::kSoft;
    // The zero State is soft, so a new object that goes hard at once passes this test too.
    if (to.type == StateType::kHard &&
        (from.type == StateType::kSoft || from.status != to.status)) {
      return HandlerTrigger::kHard;
    }
    return std::nullopt;
  }
  if (to.status == Status::kOk && IsProblem(from.status)) return HandlerTrigger::kRecovery;
  return std::nullopt;
}

}  // namespace orvel::state
