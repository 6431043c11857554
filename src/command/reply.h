#pragma once
// Request: a command on its way to the engine with the one-shot Reply in
// which the engine says what it did with it. The intake keeps the Reply and
// waits on it; whoever holds the Request answers it once: ok when the
// command was applied and every fact it made is durable, else an error that
// carries one of the sentinels below. When the last copy of a Request goes
// unanswered it answers kErrUnavailable itself, so no waiter hangs on a
// command that was lost on its way.
//
//   auto [req, reply] = command::NewRequest(std::move(c));
//   ORVEL_RETURN_IF_ERROR(out.Send(ctx, std::move(req)));  // the engine has it
//   base::Status outcome = reply->Wait(ctx);

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "command/command.h"

namespace orvel::command {

// The kinds of a command the engine did not apply, tested with base::Is.
// An object, downtime or comment the command names does not exist.
inline const base::Error kErrNotFound("command: not found");
// The object is in no state the command applies to: an acknowledgement
// without an open problem, a passive result for an actively checked object.
inline const base::Error kErrFailedPrecondition("command: failed precondition");
// Not known to be applied: the engine stopped or failed to commit, no owner
// took it or answered.
inline const base::Error kErrUnavailable("command: unavailable");

// An error of kind (one of the three above) whose text is text alone.
base::Error NewOutcomeError(const base::Error& kind, std::string text);
// As NewOutcomeError with cause's text after text and ": ", cause testable too.
base::Error WrapOutcomeError(const base::Error& kind, const base::Error& cause,
                             std::string_view text);

// One command's outcome. Safe from any thread.
class Reply {
 public:
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Records outcome unless one is recorded already, wakes the waiters and
  // runs the OnComplete functions on this thread; true when this call did.
  bool Complete(base::Status outcome);
  // The outcome, waiting for it; ctx's error when ctx ends first (the reply
  // stays open and may be waited on again).
  base::Status Wait(const base::Context& ctx) const;
  // The outcome once there is one.
  std::optional<base::Status> Outcome() const;
  // Calls f with the outcome: at once on this thread when there is one,
  // else on the thread that completes the reply, which f must not hold up.
  void OnComplete(std::function<void(const base::Status&)> f);

 private:
  mutable base::Mutex mu_;
  std::optional<base::Status> outcome_ ABSL_GUARDED_BY(mu_);
  std::vector<std::function<void(const base::Status&)>> then_ ABSL_GUARDED_BY(mu_);
  // Closed once there is an outcome; never carries a value.
  const base::Chan<int> done_{0};
};

// The answering side of a Reply, shared by the copies of one Request.
class Responder {
 public:
  explicit Responder(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // Answers unavailable when nothing answered before, unless passed on.
  ~Responder();

  // Completes the reply unless it is complete; true when this call did.
  bool Answer(base::Status outcome) const { return reply_->Complete(std::move(outcome)); }
  // Leaves the answer to another holder of the reply (a command handed
  // back for another process to take): this responder gives none, not even
  // when it goes.
  void Pass() { passed_.store(true, std::memory_order_release); }
  const std::shared_ptr<Reply>& reply() const { return reply_; }

 private:
  const std::shared_ptr<Reply> reply_;
  std::atomic<bool> passed_{false};
};

struct Request {
  Request() = default;
  // A command nobody waits for: a Command or any one of its records.
  template <class C>
  requires(std::is_constructible_v<Command, C&&> &&
           !std::is_same_v<std::remove_cvref_t<C>, Request>) Request(C&& c)
      : command(std::forward<C>(c)) {}  // NOLINT(google-explicit-constructor)
  Request(Command c, std::shared_ptr<Responder> r)
      : command(std::move(c)), responder(std::move(r)) {}

  // Answers the request; nothing when nobody waits.
  void Answer(base::Status outcome) const {
    if (responder) responder->Answer(std::move(outcome));
  }

  Command command;
  std::shared_ptr<Responder> responder;  // null when nobody waits
};

// A request for c and the reply it is answered in.
std::pair<Request, std::shared_ptr<Reply>> NewRequest(Command c);

}  // namespace orvel::command
