#pragma once
// Context: cancellation with a cause, an optional deadline, and a tree of
// parents and children, as Go's context package. A Context is a cheap,
// copyable, thread-safe handle; every blocking call of ours takes one first.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, absl::Seconds(5));
//   ... pass ctx down ...
//   cancel();   // always, to release the deadline timer and the parent link

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "base/waiter.h"

namespace orvel::base {

inline const Error kErrCanceled("context canceled");
inline const Error kErrDeadlineExceeded("context deadline exceeded");

namespace detail {
class ContextState;
}

class Context : public detail::Waitable {
 public:
  // The background context: never cancelled, no deadline.
  Context();
  static Context Background() { return Context(); }

  // True once cancelled (by its canceler, its parent or its deadline).
  bool Done() const;
  // Ok while not done, then kErrCanceled or kErrDeadlineExceeded.
  Status Err() const;
  // The cause given to Cancel(cause), or Err() when none was given.
  Status Cause() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<absl::Time> Deadline() const;
  // A flag that turns true when the context is done (false forever for the
  // background context), for code that can only poll, such as an
  // interpreter's loop. Valid while any copy of this context lives.
  const std::atomic<bool>& DoneFlag() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or until `deadline` on the real clock; true when done.
  bool WaitUntil(absl::Time deadline) const;
  bool WaitFor(absl::Duration d) const { return WaitUntil(absl::Now() + d); }

  // Runs fn once on the timer thread soon after this context is done (at
  // once when it already is). Stop() on the handle keeps fn from running
  // if it has not been scheduled yet; true when it was kept from running.
  class AfterFuncHandle {
   public:
    AfterFuncHandle() = default;
    bool Stop();

   private:
    friend class Context;
    std::weak_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };
  AfterFuncHandle AfterFunc(std::function<void()> fn) const;

  // detail::Waitable: a registered waiter is signaled once when done (at
  // once if already done).
  void AddWaiter(detail::Waiter* w) const override;
  void RemoveWaiter(detail::Waiter* w) const override;

 private:
  friend class Canceler;
  friend std::pair<Context, class Canceler> WithCancel(const Context&);
  friend std::pair<Context, class Canceler> WithDeadline(const Context&, absl::Time);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels the context it came with, and its children. Idempotent; cheap to copy.
class Canceler {
 public:
  Canceler() = default;
  void operator()() const { Cancel(); }
  void Cancel() const;
  // Cancels with a cause that Context::Cause reports; Err stays kErrCanceled.
  void Cancel(const Error& cause) const;
  // Ends the context as a passed deadline does (Err is kErrDeadlineExceeded),
  // for a deadline kept on a clock other than the real one.
  void Expire() const;

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context&);
  friend std::pair<Context, Canceler> WithDeadline(const Context&, absl::Time);
  explicit Canceler(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// A child that is done when parent is, or when its canceler is called.
std::pair<Context, Canceler> WithCancel(const Context& parent);
// As WithCancel, also done (kErrDeadlineExceeded) at `deadline` on the real clock.
std::pair<Context, Canceler> WithDeadline(const Context& parent, absl::Time deadline);
inline std::pair<Context, Canceler> WithTimeout(const Context& parent, absl::Duration d) {
  return WithDeadline(parent, absl::Now() + d);
}

}  // namespace orvel::base
