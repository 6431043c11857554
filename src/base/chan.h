#pragma once
// Chan<T>: Go's channel. Capacity 0 is unbuffered: a Send completes only when
// a receiver has taken the value. A Chan is a cheap, copyable handle; all
// copies are one channel. Receiving after Close drains what is buffered and
// then reports kErrChanClosed; sending after Close fails with it.
//
// Select waits on several receives, sends and a context at once:
//   auto r = base::Select(ctx,
//       base::OnRecv(results, [&](std::optional<Result> v) { ... }),
//       base::OnSend(queue, item, [&](base::Status sent) { ... }));
// A receive handler gets std::nullopt when its channel is closed and
// drained; a send handler gets ok once the value is buffered, or
// kErrChanClosed. When several cases are ready any one of them may be taken.

#include <atomic>
#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/waiter.h"

namespace orvel::base {

inline const Error kErrChanClosed("chan: closed");

namespace detail {

// A FIFO on one block of memory that grows by doubling and never shrinks:
// values going through a channel cost no allocation once it has held as
// many at once before (a deque would allocate and free a node every few
// values, one thread allocating and another freeing).
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    while (size_ > 0) pop_front();
    if (data_ != nullptr) std::allocator<T>().deallocate(data_, cap_);
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& front() { return data_[head_]; }
  void push_back(T value) {
    if (size_ == cap_) Grow();
    std::construct_at(data_ + ((head_ + size_) & (cap_ - 1)), std::move(value));
    ++size_;
  }
  void pop_front() {
    std::destroy_at(data_ + head_);
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
  }

 private:
  void Grow() {
    const size_t cap = cap_ == 0 ? 4 : 2 * cap_;
    T* data = std::allocator<T>().allocate(cap);
    for (size_t i = 0; i < size_; ++i) {
      T* from = data_ + ((head_ + i) & (cap_ - 1));
      std::construct_at(data + i, std::move(*from));
      std::destroy_at(from);
    }
    if (data_ != nullptr) std::allocator<T>().deallocate(data_, cap_);
    data_ = data;
    cap_ = cap;
    head_ = 0;
  }

  T* data_ = nullptr;
  size_t cap_ = 0;  // 0 or a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace detail

template <class T>
class Chan : public detail::Waitable {
 public:
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<State>(capacity)) {}

  // Blocks until the value is buffered (or, unbuffered, taken by a receiver).
  // kErrChanClosed when the channel is or gets closed first, ctx.Err() when
  // ctx ends first; the value is then not delivered.
  Status Send(const Context& ctx, T value) const;
  // Delivers without blocking: true when buffered or handed to a waiting
  // receiver; false when full, closed, or unbuffered with nobody waiting.
  bool TrySend(T value) const;
  // As Send for each value in order, moving them in: one lock and one
  // wake-up of receivers for every run of values that finds room. On an
  // error (as Send's) the values from the first one not sent on are left
  // as they were.
  Status SendMany(const Context& ctx, std::span<T> values) const;
  // Buffers the first values that fit without blocking, moving them in,
  // and returns how many: one lock and one wake-up for them all. 0 when
  // closed, and always for an unbuffered channel.
  size_t TrySendMany(std::span<T> values) const;

  // Blocks for the next value. kErrChanClosed once closed and drained,
  // ctx.Err() when ctx ends first (a value that is ready wins over ctx).
  Result<T> Recv(const Context& ctx) const;
  // The next value if one is ready now.
  std::optional<T> TryRecv() const;
  // Moves up to max ready values, in order, to the end of out without
  // blocking and returns how many: one lock and one wake-up of blocked
  // senders for them all. 0 when none is ready, also once closed.
  size_t TryRecvMany(std::vector<T>& out, size_t max) const;

  // Idempotent. Wakes every blocked sender and receiver.
  void Close() const;
  bool IsClosed() const {
    base::MutexLock lock(s_->mu);
    return s_->closed;
  }
  // Buffered values (unbuffered: always 0).
  size_t Len() const {
    base::MutexLock lock(s_->mu);
    return s_->buf.size();
  }
  size_t Cap() const { return s_->cap; }

  // detail::Waitable: signaled when a value may be ready or the channel closed.
  void AddWaiter(detail::Waiter* w) const override {
    base::MutexLock lock(s_->mu);
    s_->receivers.Add(w);
  }
  void RemoveWaiter(detail::Waiter* w) const override {
    base::MutexLock lock(s_->mu);
    s_->receivers.Remove(w);
  }

  // One non-blocking receive attempt for Select: a value, or closed (an
  // empty optional inside), or nothing ready (empty outer optional).
  std::optional<std::optional<T>> Poll() const {
    base::MutexLock lock(s_->mu);
    std::optional<T> v = s_->TakeLocked();
    if (v) return std::optional<std::optional<T>>(std::move(v));
    if (s_->closed) return std::optional<std::optional<T>>(std::optional<T>());
    return std::nullopt;
  }

  // One non-blocking send attempt for Select on a buffered channel: ok when
  // value was buffered (it is moved from only then), kErrChanClosed when
  // closed, nothing when full.
  std::optional<Status> PollSend(T& value) const {
    base::MutexLock lock(s_->mu);
    if (s_->closed) return Status(kErrChanClosed);
    if (s_->buf.size() >= s_->cap) return std::nullopt;
    s_->buf.push_back(std::move(value));
    s_->receivers.SignalAll();
    return OkStatus();
  }
  // Waiters signaled when room may have appeared or the channel closed.
  void AddSendWaiter(detail::Waiter* w) const {
    base::MutexLock lock(s_->mu);
    s_->senders.Add(w);
  }
  void RemoveSendWaiter(detail::Waiter* w) const {
    base::MutexLock lock(s_->mu);
    s_->senders.Remove(w);
  }

 private:
  // An unbuffered sender parked with its value until a receiver takes it.
  struct Offer {
    T* value;
    detail::Waiter* waiter;
    bool taken = false;
  };

  struct State {
    explicit State(size_t c) : cap(c) {}
    const size_t cap;
    base::Mutex mu;
    detail::Ring<T> buf ABSL_GUARDED_BY(mu);
    std::deque<Offer*> offers ABSL_GUARDED_BY(mu);
    bool closed ABSL_GUARDED_BY(mu) = false;
    detail::WaiterList receivers ABSL_GUARDED_BY(mu);
    detail::WaiterList senders ABSL_GUARDED_BY(mu);  // buffered senders waiting for room

    std::optional<T> TakeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      if (!buf.empty()) {
        std::optional<T> v(std::move(buf.front()));
        buf.pop_front();
        senders.SignalAll();
        return v;
      }
      if (!offers.empty()) {
        Offer* o = offers.front();
        offers.pop_front();
        std::optional<T> v(std::move(*o->value));
        o->taken = true;
        // The sender re-checks `taken` under mu, so it cannot drop the offer
        // before this lock is released.
        o->waiter->Signal();
        return v;
      }
      return std::nullopt;
    }
  };

  std::shared_ptr<State> s_;
};

template <class T>
Status Chan<T>::Send(const Context& ctx, T value) const {
  State& s = *s_;
  detail::Waiter w;
  ctx.AddWaiter(&w);
  Status result;
  if (s.cap == 0) {
    Offer offer{&value, &w};
    {
      base::MutexLock lock(s.mu);
      if (s.closed) {
        ctx.RemoveWaiter(&w);
        return kErrChanClosed;
      }
      s.offers.push_back(&offer);
      s.receivers.SignalAll();
    }
    for (;;) {
      {
        base::MutexLock lock(s.mu);
        if (offer.taken) break;
        if (s.closed || ctx.Done()) {
          std::erase(s.offers, &offer);
          result = s.closed ? Status(kErrChanClosed) : ctx.Err();
          break;
        }
      }
      w.Wait();
    }
  } else {
    base::MutexLock lock(s.mu);
    bool registered = false;
    for (;;) {
      if (s.closed) {
        result = kErrChanClosed;
        break;
      }
      if (s.buf.size() < s.cap) {
        s.buf.push_back(std::move(value));
        s.receivers.SignalAll();
        break;
      }
      if (ctx.Done()) {
        result = ctx.Err();
        break;
      }
      if (!registered) {
        s.senders.Add(&w);
        registered = true;
      }
      lock.Unlock();
      w.Wait();
      lock.Lock();
    }
    if (registered) s.senders.Remove(&w);
  }
  ctx.RemoveWaiter(&w);
  return result;
}

template <class T>
bool Chan<T>::TrySend(T value) const {
  State& s = *s_;
  base::MutexLock lock(s.mu);
  if (s.closed) return false;
  if (s.buf.size() < s.cap) {
    s.buf.push_back(std::move(value));
    s.receivers.SignalAll();
    return true;
  }
  return false;
}

template <class T>
Status Chan<T>::SendMany(const Context& ctx, std::span<T> values) const {
  if (s_->cap == 0) {
    for (T& v : values) ORVEL_RETURN_IF_ERROR(Send(ctx, std::move(v)));
    return OkStatus();
  }
  State& s = *s_;
  size_t sent = 0;
  detail::Waiter w;
  bool waiting = false;  // w is registered with ctx and as a sender
  Status result;
  base::MutexLock lock(s.mu);
  for (;;) {
    if (s.closed) {
      result = kErrChanClosed;
      break;
    }
    const size_t before = sent;
    while (sent < values.size() && s.buf.size() < s.cap) s.buf.push_back(std::move(values[sent++]));
    if (sent > before) s.receivers.SignalAll();
    if (sent == values.size()) break;
    if (ctx.Done()) {
      result = ctx.Err();
      break;
    }
    if (!waiting) {
      // The context's lock is never taken under a channel's.
      lock.Unlock();
      ctx.AddWaiter(&w);
      lock.Lock();
      s.senders.Add(&w);
      waiting = true;
      continue;
    }
    lock.Unlock();
    w.Wait();
    lock.Lock();
  }
  if (waiting) s.senders.Remove(&w);
  lock.Unlock();
  if (waiting) ctx.RemoveWaiter(&w);
  return result;
}

template <class T>
size_t Chan<T>::TrySendMany(std::span<T> values) const {
  State& s = *s_;
  base::MutexLock lock(s.mu);
  if (s.closed) return 0;
  size_t sent = 0;
  while (sent < values.size() && s.buf.size() < s.cap) s.buf.push_back(std::move(values[sent++]));
  if (sent > 0) s.receivers.SignalAll();
  return sent;
}

template <class T>
Result<T> Chan<T>::Recv(const Context& ctx) const {
  State& s = *s_;
  {
    base::MutexLock lock(s.mu);
    if (std::optional<T> v = s.TakeLocked()) return std::move(*v);
    if (s.closed) return kErrChanClosed;
  }
  detail::Waiter w;
  ctx.AddWaiter(&w);
  AddWaiter(&w);
  std::optional<Result<T>> out;
  for (;;) {
    {
      base::MutexLock lock(s.mu);
      if (std::optional<T> v = s.TakeLocked()) {
        out.emplace(std::move(*v));
      } else if (s.closed) {
        out.emplace(kErrChanClosed);
      } else if (ctx.Done()) {
        out.emplace(ctx.Err().error());
      }
    }
    if (out) break;
    w.Wait();
  }
  RemoveWaiter(&w);
  ctx.RemoveWaiter(&w);
  return std::move(*out);
}

template <class T>
std::optional<T> Chan<T>::TryRecv() const {
  base::MutexLock lock(s_->mu);
  return s_->TakeLocked();
}

template <class T>
size_t Chan<T>::TryRecvMany(std::vector<T>& out, size_t max) const {
  State& s = *s_;
  base::MutexLock lock(s.mu);
  size_t n = 0;
  for (; n < max && !s.buf.empty(); ++n) {
    out.push_back(std::move(s.buf.front()));
    s.buf.pop_front();
  }
  if (n > 0) s.senders.SignalAll();
  for (; n < max && !s.offers.empty(); ++n) {
    Offer* o = s.offers.front();
    s.offers.pop_front();
    out.push_back(std::move(*o->value));
    o->taken = true;
    o->waiter->Signal();
  }
  return n;
}

template <class T>
void Chan<T>::Close() const {
  State& s = *s_;
  base::MutexLock lock(s.mu);
  if (s.closed) return;
  s.closed = true;
  s.receivers.SignalAll();
  s.senders.SignalAll();
  for (Offer* o : s.offers) o->waiter->Signal();
}

namespace detail {

template <class T, class F>
struct RecvCase {
  Chan<T> ch;
  F fn;
  const Waitable& waitable() const { return ch; }
  // Runs the handler and returns true when the channel had a value or was closed.
  bool TryFire() {
    std::optional<std::optional<T>> got = ch.Poll();
    if (!got) return false;
    fn(std::move(*got));
    return true;
  }
};

// The send side of a channel as something a Waiter can wait on.
template <class T>
struct SendSide final : Waitable {
  explicit SendSide(Chan<T> c) : ch(std::move(c)) {}
  void AddWaiter(Waiter* w) const override { ch.AddSendWaiter(w); }
  void RemoveWaiter(Waiter* w) const override { ch.RemoveSendWaiter(w); }
  Chan<T> ch;
};

template <class T, class F>
struct SendCase {
  SendSide<T> side;
  T value;
  F fn;
  const Waitable& waitable() const { return side; }
  // Runs the handler and returns true when the value was sent or the channel was closed.
  bool TryFire() {
    std::optional<Status> sent = side.ch.PollSend(value);
    if (!sent) return false;
    fn(std::move(*sent));
    return true;
  }
};

// Rotates the first case Select looks at, so that a busy channel cannot
// starve the others.
inline size_t NextSelectStart() {
  static std::atomic<size_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

template <class Tuple, size_t... I>
int TryCases(Tuple& cases, size_t start, std::index_sequence<I...>) {
  constexpr size_t n = sizeof...(I);
  int fired = -1;
  for (size_t k = 0; k < n && fired < 0; ++k) {
    const size_t want = (start + k) % n;
    ((fired < 0 && I == want && std::get<I>(cases).TryFire() ? (fired = static_cast<int>(I)) : 0),
     ...);
  }
  return fired;
}

}  // namespace detail

// A receive case for Select: fn(std::optional<T>) runs with the value, or
// with std::nullopt when the channel is closed and drained.
template <class T, class F>
detail::RecvCase<T, std::decay_t<F>> OnRecv(const Chan<T>& ch, F&& fn) {
  return {ch, std::forward<F>(fn)};
}

// A send case for Select on a buffered channel (capacity above 0; an
// unbuffered channel would need a parked receiver, which Select cannot
// offer): fn(Status) runs with ok once value is buffered, or with
// kErrChanClosed when the channel is closed. When another case fires
// first, value is not sent.
template <class T, class F>
detail::SendCase<T, std::decay_t<F>> OnSend(const Chan<T>& ch, T value, F&& fn) {
  assert(ch.Cap() > 0);
  return {detail::SendSide<T>(ch), std::move(value), std::forward<F>(fn)};
}

// Waits until one case is ready, runs its handler and returns its index (in
// the order given); ctx.Err() when ctx ends first with nothing ready.
template <class... Cases>
Result<int> Select(const Context& ctx, Cases... cases) {
  auto all = std::make_tuple(std::move(cases)...);
  constexpr auto idx = std::index_sequence_for<Cases...>{};
  const size_t start = detail::NextSelectStart();
  int fired = detail::TryCases(all, start, idx);
  if (fired >= 0) return fired;
  detail::Waiter w;
  // Register before looking again, so that no change after the look is missed.
  ctx.AddWaiter(&w);
  std::apply([&](auto&... c) { (c.waitable().AddWaiter(&w), ...); }, all);
  for (;;) {
    fired = detail::TryCases(all, start, idx);
    if (fired >= 0 || ctx.Done()) break;
    w.Wait();
  }
  std::apply([&](auto&... c) { (c.waitable().RemoveWaiter(&w), ...); }, all);
  ctx.RemoveWaiter(&w);
  if (fired >= 0) return fired;
  return ctx.Err().error();
}

// As Select without waiting: the index of the case run, or -1 when none was ready.
template <class... Cases>
int TrySelect(Cases... cases) {
  auto all = std::make_tuple(std::move(cases)...);
  return detail::TryCases(all, detail::NextSelectStart(), std::index_sequence_for<Cases...>{});
}

}  // namespace orvel::base
