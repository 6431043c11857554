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
// One value of a context; each WithValue adds a node before its parent's.
struct ContextValue {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ContextValue> next;
};
}  // namespace detail

// The key of one typed context value. Keys compare by address: declare each
// once, as a namespace-scope constant of the package that owns the value.
//   inline const base::ContextKey<Identity> kIdentityKey;
template <class T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context;
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
template <class T>
const T* ValueOf(const Context& ctx, const ContextKey<T>& key);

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
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  template <class T>
  friend const T* ValueOf(const Context&, const ContextKey<T>&);
  Context(std::shared_ptr<detail::ContextState> s,
          std::shared_ptr<const detail::ContextValue> values)
      : state_(std::move(s)), values_(std::move(values)) {}
  std::shared_ptr<detail::ContextState> state_;
  // Immutable and shared by every context derived from this one.
  std::shared_ptr<const detail::ContextValue> values_;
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

// A child of parent that also carries value under key (hiding a value of the
// same key further up). It shares parent's cancellation and deadline: it is
// done exactly when parent is. Contexts derived from it inherit the value.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  auto node = std::make_shared<const detail::ContextValue>(
      detail::ContextValue{&key, std::make_shared<const T>(std::move(value)), parent.values_});
  return Context(parent.state_, std::move(node));
}

// The value stored under key in ctx or its ancestors, nearest first; null
// when there is none. The pointer is valid while any copy of ctx lives.
template <class T>
const T* ValueOf(const Context& ctx, const ContextKey<T>& key) {
  for (const detail::ContextValue* n = ctx.values_.get(); n != nullptr; n = n->next.get()) {
    if (n->key == &key) return static_cast<const T*>(n->value.get());
  }
  return nullptr;
}

}  // namespace orvel::base
