/*
 * Keeps each cancellable context as a shared state in a tree whose links are weak both ways, so
 * only handles keep a state alive. An end, whether from a canceler, a timer or a parent, goes
 * through one cancel routine that records the error once, wakes waiters, schedules callbacks and
 * then recurses into the children. Contexts that only add a value reuse their parent's state.
 */
#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/mutex.h"
#include "base/timer.h"

namespace orvel::base {
namespace detail {

// The public fields are set before the state is shared and not changed afterwards, so they are
// read without the lock. No state calls into another one while holding its own mutex.
class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  bool Done() const { return done_.load(std::memory_order_acquire); }
  const std::atomic<bool>& done_flag() const { return done_; }

  // The error is stored before the flag is raised, so once Done() is true the optional is sure to
  // hold a value.
  Status Err() const {
    if (!Done()) return OkStatus();
    base::MutexLock lock(mu_);
    return *err_;
  }
  Status Cause() const {
    if (!Done()) return OkStatus();
    base::MutexLock lock(mu_);
    return cause_ ? Status(*cause_) : Status(*err_);
  }

  void AddWaiter(Waiter* w) {
    if (!cancelable) return;
    {
      // Checking and adding under one lock means that a concurrent cancel either sees this waiter
      // or has already set the error, so no wake-up is lost.
      base::MutexLock lock(mu_);
      if (!err_) {
        waiters_.Add(w);
        return;
      }
    }
    w->Signal();
  }
  // Registers fn to run when done; 0 when done already (the caller runs it).
  uint64_t AddCallback(std::function<void()> fn) {
    if (!cancelable) return UINT64_MAX;  // never done, never runs
    base::MutexLock lock(mu_);
    if (err_) return 0;
    // Ids start at 1, which keeps 0 free to mean that the context was done already.
    const uint64_t id = ++next_callback_;
    callbacks_.emplace_back(id, std::move(fn));
    return id;
  }
  bool RemoveCallback(uint64_t id) {
    base::MutexLock lock(mu_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
      if (it->first == id) {
        callbacks_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Cancel signals waiters under the same lock, so once this returns it no longer touches w, and a
  // waiter on the caller's stack may go away.
  void RemoveWaiter(Waiter* w) {
    if (!cancelable) return;
    base::MutexLock lock(mu_);
    waiters_.Remove(w);
  }

  // Links a new child; returns false (and cancels the child) when this
  // context is already done.
  void AddChild(const std::shared_ptr<ContextState>& child) {
    if (!cancelable) return;
    std::optional<Error> err, cause;
    {
      base::MutexLock lock(mu_);
      if (!err_) {
        // Children dropped without being cancelled leave expired entries.
        const size_t n = children_.size();
        // True only when n is a power of two from 16 up: 16 & 15 is 0, but 17 & 16 is 16. Sweeping
        // at such sizes keeps the cost per added child low.
        if (n >= 16 && (n & (n - 1)) == 0) {
          std::erase_if(children_, [](const auto& w) { return w.expired(); });
        }
        children_.push_back(child);
        return;
      }
      err = err_;
      cause = cause_;
    }
    // Must run after the lock is released, because the child's cancel calls RemoveChild on this
    // context, which takes the same mutex.
    child->Cancel(*err, cause);
  }
  void RemoveChild(const ContextState* child) {
    base::MutexLock lock(mu_);
    std::erase_if(children_, [child](const std::weak_ptr<ContextState>& w) {
      auto p = w.lock();
      return !p || p.get() == child;
    });
  }

  // The first end wins. The lists are moved to locals under the lock and worked through after it
  // is released, since children call back into RemoveChild.
  void Cancel(const Error& err, const std::optional<Error>& cause) {
    std::vector<std::weak_ptr<ContextState>> children;
    std::shared_ptr<ContextState> parent;
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
    {
      base::MutexLock lock(mu_);
      if (err_) return;
      err_ = err;
      cause_ = cause;
      // Raised before the waiters are signaled, so that one which wakes and rechecks Done() does
      // not go back to sleep.
      done_.store(true, std::memory_order_release);
      waiters_.SignalAll();
      waiters_ = WaiterList();
      children.swap(children_);
      callbacks.swap(callbacks_);
      parent = parent_.lock();
      timer_.Stop();
    }
    // Callbacks run on the timer thread, never under a lock the canceller holds.
    for (auto& [id, fn] : callbacks) AfterFunc(absl::ZeroDuration(), std::move(fn));
    for (auto& weak : children) {
      if (auto c = weak.lock()) c->Cancel(err, cause);
    }
    if (parent) parent->RemoveChild(this);
  }

  // Arms the deadline timer, or stops it at once when already done.
  void SetTimer(TimerHandle timer) {
    {
      // A cancel may come between linking the child and arming its timer. It could not stop this
      // timer, so that is done here.
      base::MutexLock lock(mu_);
      if (!err_) {
        timer_ = timer;
        return;
      }
    }
    timer.Stop();
  }

  bool cancelable = true;  // false for the background context only
  std::optional<absl::Time> deadline;
  std::weak_ptr<ContextState> parent_;

 private:
  mutable base::Mutex mu_;
  std::atomic<bool> done_{false};
  std::optional<Error> err_ ABSL_GUARDED_BY(mu_);
  std::optional<Error> cause_ ABSL_GUARDED_BY(mu_);
  WaiterList waiters_ ABSL_GUARDED_BY(mu_);
  std::vector<std::weak_ptr<ContextState>> children_ ABSL_GUARDED_BY(mu_);
  TimerHandle timer_ ABSL_GUARDED_BY(mu_);
  uint64_t next_callback_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_ ABSL_GUARDED_BY(mu_);
};

}  // namespace detail

namespace {
const std::shared_ptr<detail::ContextState>& BackgroundState() {
  // The state is never freed, so contexts used during static destruction still find it.
  static const auto* state = [] {
    auto s = std::make_shared<detail::ContextState>();
    s->cancelable = false;
    return new std::shared_ptr<detail::ContextState>(std::move(s));
  }();
  return *state;
}
}  // namespace

Context::Context() : state_(BackgroundState()) {}

bool Context::Done() const { return state_->Done(); }
Status Context::Err() const { return state_->Err(); }
Status Context::Cause() const { return state_->Cause(); }
std::optional<absl::Time> Context::Deadline() const { return state_->deadline; }
const std::atomic<bool>& Context::DoneFlag() const { return state_->done_flag(); }

void Context::AddWaiter(detail::Waiter* w) const { state_->AddWaiter(w); }
void Context::RemoveWaiter(detail::Waiter* w) const { state_->RemoveWaiter(w); }

bool Context::AfterFuncHandle::Stop() {
  auto s = state_.lock();
  // Zero marks a handle with nothing registered or already stopped, and the maximum marks the
  // background context, which never runs callbacks.
  if (!s || id_ == 0 || id_ == UINT64_MAX) return false;
  const bool stopped = s->RemoveCallback(id_);
  id_ = 0;
  return stopped;
}

Context::AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  AfterFuncHandle h;
  // Passes a copy, because fn is still needed below if the context turns out to be done.
  const uint64_t id = state_->AddCallback(fn);
  if (id == 0) {
    base::AfterFunc(absl::ZeroDuration(), std::move(fn));
    return h;
  }
  h.state_ = state_;
  h.id_ = id;
  return h;
}

void Context::Wait() const {
  if (Done()) return;
  detail::Waiter w;
  AddWaiter(&w);
  while (!Done()) w.Wait();
  RemoveWaiter(&w);
}

bool Context::WaitUntil(absl::Time deadline) const {
  if (Done()) return true;
  detail::Waiter w;
  AddWaiter(&w);
  while (!Done()) {
    if (!w.WaitUntil(deadline)) break;
  }
  RemoveWaiter(&w);
  // Checked again, so that an end which races with the timeout is still reported as done.
  return Done();
}

void Canceler::Cancel() const {
  if (state_) state_->Cancel(kErrCanceled, std::nullopt);
}
void Canceler::Cancel(const Error& cause) const {
  if (state_) state_->Cancel(kErrCanceled, cause);
}
void Canceler::Expire() const {
  if (state_) state_->Cancel(kErrDeadlineExceeded, std::nullopt);
}

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  auto state = std::make_shared<detail::ContextState>();
  state->deadline = parent.state_->deadline;
  // Deadline and parent must be set before AddChild, which may cancel the child at once or expose
  // it to other threads.
  state->parent_ = parent.state_;
  parent.state_->AddChild(state);
  return {Context(state, parent.values_), Canceler(state)};
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, absl::Time deadline) {
  auto state = std::make_shared<detail::ContextState>();
  const auto& inherited = parent.state_->deadline;
  // With a parent due in 20 ms and a request for one hour this is true: the child takes the
  // parent's deadline and needs no timer. Equal deadlines also count as the parent's.
  const bool parent_earlier = inherited && *inherited <= deadline;
  state->deadline = parent_earlier ? *inherited : deadline;
  state->parent_ = parent.state_;
  parent.state_->AddChild(state);
  if (!parent_earlier && !state->Done()) {
    // A weak pointer, so that a pending timer does not keep an abandoned context alive.
    std::weak_ptr<detail::ContextState> weak = state;
    state->SetTimer(AtFunc(deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(kErrDeadlineExceeded, std::nullopt);
    }));
  }
  return {Context(state, parent.values_), Canceler(state)};
}

}  // namespace orvel::base
