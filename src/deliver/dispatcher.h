#pragma once
// The delivery dispatcher. Dispatch delivers one requested notification to
// each of its contacts through the contact's adapter, with bounded retries
// and randomised back-off, or buffers it for the contact's digest when the
// contact has a group wait; RunGroupLoop sends each digest as one batch when
// its window closes. Every attempt is recorded in the event log with the
// zero stamp, one event per delivery: "notification_sent" on success,
// "notification_failed" (terminal when no attempt follows) on failure. Those
// events are the only record of what was delivered.
//
//   auto d = deliver::NewDispatcher(clk, *log, resolver, routes, group_waits, {},
//                                   std::make_shared<deliver::RandomJitter>(), recorder,
//                                   logger);
//   std::jthread grouper([&] { d->RunGroupLoop(ctx); });
//   base::Status st = d->Dispatch(ctx, pending);  // from any shard thread
//
// Adapters, resolvers, jitters and observers given to the dispatcher are
// called from several threads at once and must allow it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/strings.h"
#include "clock/clock.h"
#include "deliver/delivery.h"
#include "eventlog/log.h"
#include "notify/contact_id.h"

namespace orvel::deliver {

// Marks a delivery failure that no further attempt can cure. Whoever fails
// (an adapter, the resolver, the dispatcher) wraps it as the last cause of
// its error ("deliver: webhook status 400: deliver: permanent delivery
// failure"); the dispatcher recognises it with base::Is through any wrapping
// and retries every other failure.
inline const base::Error kErrPermanent("deliver: permanent delivery failure");

// "prefix: <cause>: deliver: permanent delivery failure", wrapping both.
inline base::Error WrapPermanent(const base::Error& cause, std::string_view prefix) {
  return base::Error::Wrapping(
      absl::StrCat(base::ToAbsl(prefix), ": ", cause.Text(), ": ", kErrPermanent.Text()),
      {cause, kErrPermanent});
}

// Sends one notification to one contact (the HTTP, mail and command
// adapters). Deliver is called once per attempt, under a context that ends
// at the attempt's deadline, which the adapter must honour; an error that
// must not be retried wraps kErrPermanent.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual base::Status Deliver(const base::Context& ctx, const Delivery& delivery) = 0;
};

// Offered beside Adapter by the adapters that can send a digest (one class
// deriving from both): several notifications for one contact as one
// message. The batch holds at least two deliveries, all for one contact,
// sorted by At, earliest first; the first one's Address is the contact's.
// A contact with a group wait needs such an adapter; otherwise its digests
// fail terminally on the first attempt.
class BatchAdapter {
 public:
  virtual ~BatchAdapter() = default;
  virtual base::Status DeliverBatch(const base::Context& ctx, std::span<const Delivery> batch) = 0;
};

// Gives a contact's address. An error fails the contact's delivery
// terminally without a further attempt.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual base::Result<std::string> Resolve(const notify::ContactID& contact) const = 0;
};

// Answers from a fixed map. An unknown contact gives
//   deliver: unknown contact "ops": deliver: permanent delivery failure
class StaticResolver final : public Resolver {
 public:
  explicit StaticResolver(absl::flat_hash_map<notify::ContactID, std::string> addresses)
      : addresses_(std::move(addresses)) {}

  // deliver::Resolver
  base::Result<std::string> Resolve(const notify::ContactID& contact) const override;

 private:
  absl::flat_hash_map<notify::ContactID, std::string> addresses_;
};

// Randomises a retry delay.
class Jitter {
 public:
  virtual ~Jitter() = default;
  // A duration in [0, d); 0 when d is 0 or less.
  virtual absl::Duration Duration(absl::Duration d) const = 0;
};

// Uniformly random durations from a generator of each thread's own, seeded
// from std::random_device; not reproducible.
class RandomJitter final : public Jitter {
 public:
  // deliver::Jitter
  absl::Duration Duration(absl::Duration d) const override;
};

// Told of every failed attempt, one call per attempt whatever the number of
// deliveries it carried, and of every terminal failure recorded without an
// attempt (no address, no route). Must not block.
class DeliveryObserver {
 public:
  virtual ~DeliveryObserver() = default;
  virtual void ObserveDeliveryFailure() = 0;
};

// The defaults are the process's settings.
struct RetryPolicy {
  int max_attempts = 4;  // below 1 counts as 1
  // The limit of one attempt; 0 or less leaves an attempt to the caller's
  // context alone.
  absl::Duration timeout = absl::Seconds(30);
  // The wait after attempt n is uniform in [0, min(base * 2^(n-1), max)).
  absl::Duration base = absl::Seconds(1);
  absl::Duration max = absl::Seconds(30);
};

using Routes = absl::flat_hash_map<notify::ContactID, std::shared_ptr<Adapter>>;
using GroupWaits = absl::flat_hash_map<notify::ContactID, absl::Duration>;

class Dispatcher {
 public:
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Delivers or buffers the notification for every contact of pending, one
  // after the other in the order of its contacts, on the calling thread (a
  // slow or retried contact delays those after it). For each contact:
  //  - an address the resolver does not give: one terminal failure event,
  //    attempt 1, error
  //      resolve contact "ops": <resolver's error>
  //  - no route: likewise, with
  //      deliver: no route for contact "ops": deliver: permanent delivery failure
  //  - a group wait: the delivery joins the contact's digest and its outcome
  //    is recorded later by RunGroupLoop; once that loop has returned it is
  //    delivered at once instead, here, with a warning logged;
  //  - otherwise up to max_attempts attempts through the adapter's Deliver,
  //    each recorded. An attempt fails terminally when its error wraps
  //    kErrPermanent or it is the last; between attempts the dispatcher
  //    waits on the clock.
  // Returns ok when every contact succeeded or was buffered, else the
  // contacts' errors joined in contact order: the failure of the last
  // attempt, as `contact "<name>": <cause>`; ctx's error when ctx ended during a back-off (the last
  // failure recorded stays non-terminal); or, when the log refuses an append, at once and with no
  // further attempt,
  //   deliver: append NotificationSent: <log's error>
  //   deliver: append NotificationFailed: <log's error>
  // No contacts: nothing is appended and the result is ok.
  base::Status Dispatch(const base::Context& ctx, const Pending& pending);

  // Gives up pending without an attempt: one terminal "notification_failed"
  // per contact, attempt 0, with reason as its error, for a notification
  // that is no longer worth sending. Not counted as a delivery failure: no
  // adapter or address failed. Ok, or at once when the log refuses an
  // append:
  //   deliver: append NotificationFailed: <log's error>
  base::Status Expire(const base::Context& ctx, const Pending& pending, std::string_view reason);

  // The digest loop, on a thread of its own. A contact's window opens with
  // its first buffered delivery and closes at that delivery's At plus the
  // contact's group wait; later deliveries join without moving it. At the
  // close the buffer goes out through the retry procedure: one delivery
  // through Deliver, several, sorted by At (equal instants in arrival
  // order), through DeliverBatch, with one event per delivery and attempt.
  // Failures are logged, not returned. When ctx ends, every open window is
  // sent at once, whatever its deadline, under a context that is never
  // cancelled (each attempt still limited by the policy's timeout); the loop
  // returns after that. Holds no timer while no window is open.
  void RunGroupLoop(const base::Context& ctx);

 private:
  using Action = std::function<base::Status(const base::Context&)>;

  friend std::unique_ptr<Dispatcher> NewDispatcher(std::shared_ptr<const clock::Clock>,
                                                   eventlog::Log&, std::shared_ptr<const Resolver>,
                                                   Routes, GroupWaits, RetryPolicy,
                                                   std::shared_ptr<const Jitter>,
                                                   std::shared_ptr<DeliveryObserver>,
                                                   base::log::Logger);
  Dispatcher(std::shared_ptr<const clock::Clock> clk, eventlog::Log& log,
             std::shared_ptr<const Resolver> resolver, Routes routes, GroupWaits group_waits,
             RetryPolicy policy, std::shared_ptr<const Jitter> jitter,
             std::shared_ptr<DeliveryObserver> metrics, base::log::Logger logger);

  base::Status DeliverToContact(const base::Context& ctx, const Pending& pending,
                                const notify::ContactID& contact);
  base::Status FailPermanently(const base::Context& ctx, const Pending& pending,
                               const notify::ContactID& contact, const base::Error& cause);
  base::Status Attempt(const base::Context& ctx, const notify::ContactID& contact,
                       std::span<const Delivery> deliveries, const Action& action);
  base::Status BoundedAttempt(const base::Context& ctx, const Action& action) const;
  absl::Duration Backoff(int attempt) const;

  // False when the digest loop has stopped and the delivery was not taken.
  bool Add(const Delivery& delivery, absl::Duration group_wait);
  std::optional<base::Time> EarliestDeadline();
  void FlushExpired(const base::Context& ctx);
  void FlushAll(const base::Context& ctx);
  void FlushContact(const base::Context& ctx, const notify::ContactID& contact,
                    std::vector<Delivery> deliveries);

  const std::shared_ptr<const clock::Clock> clk_;
  eventlog::Log& log_;
  const std::shared_ptr<const Resolver> resolver_;
  const Routes routes_;
  const GroupWaits group_waits_;  // non-zero waits only
  const RetryPolicy policy_;
  const std::shared_ptr<const Jitter> jitter_;
  const std::shared_ptr<DeliveryObserver> metrics_;
  const base::log::Logger logger_;

  // The digest buffers.
  base::Mutex mu_;
  absl::flat_hash_map<notify::ContactID, std::vector<Delivery>> buffers_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<notify::ContactID, base::Time> deadlines_ ABSL_GUARDED_BY(mu_);
  // Set when the loop takes its final flush, so that later deliveries go
  // out at once instead of waiting in a buffer nobody flushes.
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  // Tells the loop that a window opened; a signal already waiting is enough.
  const base::Chan<std::monostate> wake_{1};
};

// A dispatcher over log (which must outlive it, used only to append), with
// one adapter per contact in routes and each contact's group wait (a zero
// or negative wait means none).
std::unique_ptr<Dispatcher> NewDispatcher(std::shared_ptr<const clock::Clock> clk,
                                          eventlog::Log& log,
                                          std::shared_ptr<const Resolver> resolver, Routes routes,
                                          GroupWaits group_waits, RetryPolicy policy,
                                          std::shared_ptr<const Jitter> jitter,
                                          std::shared_ptr<DeliveryObserver> metrics,
                                          base::log::Logger logger);

// The whole seconds of d, truncated, as "%dd %dh %dm %ds": one day, one
// hour, one minute and 1.5 seconds print "1d 1h 1m 1s". d of 0 or less
// prints "0d 0h 0m 0s"; d beyond the largest count of nanoseconds a signed
// 64-bit integer holds prints as that largest count, "106751d 23h 47m 16s".
std::string FormatDuration(absl::Duration d);

}  // namespace orvel::deliver
