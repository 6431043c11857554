#include "exec/pool.h"

#include <atomic>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_format.h"

namespace orvel::exec {

// Permits are counters under mu_ rather than channels: a check waits in
// its host's queue for a host permit, then in the global queue for a global
// permit, each in arrival order. A submitted check waits without a thread;
// only a granted check is handed to a worker thread. Blocking callers
// (Acquire) park on a channel of their own that the grant signals.

struct Pool::HostState {
  absl::string_view name;  // the key in hosts_
  int held = 0;           // host permits given out
  int users = 0;          // tickets waiting for or holding this host's permit
  TicketQueue waiting;
};

struct Pool::Ticket {
  enum class Stage { kHost, kGlobal, kGranted };
  Ticket* prev = nullptr;
  Ticket* next = nullptr;
  HostState* host = nullptr;
  Stage stage = Stage::kHost;
  Task* task = nullptr;  // a submitted check, or null for a blocking Acquire
  std::optional<base::Chan<int>> granted;  // Acquire only: receives one value at the grant
};

struct Pool::Task {
  base::Context ctx;
  state::ObjectID id;
  std::shared_ptr<Runner> runner;
  Ticket ticket;
  state::CheckResult result;  // kept while it waits for room in results_
};

struct Slot::State {
  Pool* pool;
  Pool::HostState* host;
  std::atomic<bool> released{false};
};

void Pool::TicketQueue::PushBack(Ticket* t) {
  t->prev = tail;
  t->next = nullptr;
  (tail ? tail->next : head) = t;
  tail = t;
}

Pool::Ticket* Pool::TicketQueue::PopFront() {
  Ticket* t = head;
  Remove(t);
  return t;
}

void Pool::TicketQueue::Remove(Ticket* t) {
  (t->prev ? t->prev->next : head) = t->next;
  (t->next ? t->next->prev : tail) = t->prev;
  t->prev = t->next = nullptr;
}

Pool::Pool(int host_limit, int global_limit)
    : host_limit_(host_limit),
      global_limit_(global_limit),
      results_(static_cast<size_t>(global_limit)) {}

Pool::~Pool() { Close(); }

base::Result<std::unique_ptr<Pool>> NewPool(int host_limit, int global_limit) {
  if (host_limit < 1) {
    return base::Error(absl::StrFormat("exec: host limit %d: must be at least 1", host_limit));
  }
  if (global_limit < 1) {
    return base::Error(
        absl::StrFormat("exec: global limit %d: must be at least 1", global_limit));
  }
  return std::unique_ptr<Pool>(new Pool(host_limit, global_limit));
}

Pool::HostState* Pool::UseHostLocked(std::string_view host) {
  auto it = hosts_.find(absl::string_view(host.data(), host.size()));
  if (it == hosts_.end()) {
    it = hosts_.try_emplace(std::string(host)).first;
    it->second.name = it->first;
  }
  ++it->second.users;
  return &it->second;
}

void Pool::EnqueueLocked(Ticket* t) {
  t->stage = Ticket::Stage::kHost;
  t->host->waiting.PushBack(t);
  PumpHostLocked(t->host);
  PumpGlobalLocked();
}

// Moves tickets from the host's queue to the global queue while host
// permits are free. May erase hs: callers must not touch it afterwards.
void Pool::PumpHostLocked(HostState* hs) {
  while (hs->held < host_limit_ && !hs->waiting.empty()) {
    Ticket* t = hs->waiting.PopFront();
    if (t->task != nullptr && t->task->ctx.Done()) {
      --hs->users;
      FinishLocked(t->task);
      continue;
    }
    ++hs->held;
    t->stage = Ticket::Stage::kGlobal;
    global_waiting_.PushBack(t);
  }
  if (hs->users == 0) hosts_.erase(hs->name);
}

void Pool::PumpGlobalLocked() {
  while (global_held_ < global_limit_ && !global_waiting_.empty()) {
    Ticket* t = global_waiting_.PopFront();
    if (t->task != nullptr && t->task->ctx.Done()) {
      HostState* hs = t->host;
      --hs->held;
      --hs->users;
      FinishLocked(t->task);
      PumpHostLocked(hs);
      continue;
    }
    GrantLocked(t);
  }
}

void Pool::GrantLocked(Ticket* t) {
  ++global_held_;
  t->stage = Ticket::Stage::kGranted;
  if (t->task == nullptr) {
    t->granted->TrySend(0);
    return;
  }
  runnable_.push_back(t->task);
  // Granted checks never exceed the global limit, so that many threads
  // always suffice.
  if (runnable_.size() > idle_workers_ && workers_.size() < static_cast<size_t>(global_limit_)) {
    workers_.emplace_back([this] { WorkerLoop(); });
  } else {
    work_cv_.notify_one();
  }
}

void Pool::ReleaseLocked(HostState* hs) {
  --hs->held;
  --global_held_;
  --hs->users;
  PumpHostLocked(hs);
  PumpGlobalLocked();
}

// Takes a waiting or granted ticket out and gives back what it holds.
void Pool::AbandonLocked(Ticket* t) {
  HostState* hs = t->host;
  switch (t->stage) {
    case Ticket::Stage::kHost:
      hs->waiting.Remove(t);
      --hs->users;
      if (hs->users == 0) hosts_.erase(hs->name);
      return;
    case Ticket::Stage::kGlobal:
      global_waiting_.Remove(t);
      --hs->held;
      --hs->users;
      PumpHostLocked(hs);
      PumpGlobalLocked();
      return;
    case Ticket::Stage::kGranted:
      ReleaseLocked(hs);
      return;
  }
}

// Drops every submitted check whose context has ended while it waits. All
// are taken out before any queue moves on, since moving on may finish
// (and free) further dead checks.
void Pool::SweepLocked() {
  const auto dead = [](const Ticket* t) { return t->task != nullptr && t->task->ctx.Done(); };
  absl::flat_hash_set<HostState*> touched;
  for (Ticket* t = global_waiting_.head; t != nullptr;) {
    Ticket* next = t->next;
    if (dead(t)) {
      global_waiting_.Remove(t);
      --t->host->held;
      --t->host->users;
      touched.insert(t->host);
      FinishLocked(t->task);
    }
    t = next;
  }
  for (auto& [name, hs] : hosts_) {
    for (Ticket* t = hs.waiting.head; t != nullptr;) {
      Ticket* next = t->next;
      if (dead(t)) {
        hs.waiting.Remove(t);
        --hs.users;
        touched.insert(&hs);
        FinishLocked(t->task);
      }
      t = next;
    }
  }
  for (HostState* hs : touched) PumpHostLocked(hs);
  PumpGlobalLocked();
}

void Pool::FinishLocked(Task* task) {
  delete task;
  if (--tasks_ == 0) done_cv_.notify_all();
}

void Pool::Submit(const base::Context& ctx, state::ObjectID id, std::shared_ptr<Runner> runner) {
  if (ctx.Done()) return;
  auto* task = new Task{ctx, std::move(id), std::move(runner)};
  task->ticket.task = task;
  std::lock_guard lock(mu_);
  if (closed_) {
    delete task;
    return;
  }
  ++tasks_;
  task->ticket.host = UseHostLocked(task->id.host);
  EnqueueLocked(&task->ticket);
}

void Pool::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_workers_;
    work_cv_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return stopping_ || !runnable_.empty();
    });
    --idle_workers_;
    if (runnable_.empty()) return;
    Task* task = runnable_.front();
    runnable_.pop_front();
    if (task->ctx.Done()) {
      ReleaseLocked(task->ticket.host);
      FinishLocked(task);
      continue;
    }
    lock.unlock();
    state::CheckResult result = task->runner->Run(task->ctx, task->id);
    task->runner.reset();
    lock.lock();
    ReleaseLocked(task->ticket.host);
    // Workers send only under mu_ and only while the delivery thread is not
    // sending, so room seen here cannot vanish before the send (the reader
    // only makes more); TrySend, which consumes its argument, then cannot fail.
    if (!delivering_ && undelivered_.empty() && results_.Len() < results_.Cap()) {
      results_.TrySend(std::move(result));
      FinishLocked(task);
      continue;
    }
    if (task->ctx.Done()) {
      FinishLocked(task);
      continue;
    }
    task->result = std::move(result);
    undelivered_.push_back(task);
    if (!delivery_.joinable()) {
      delivery_ = std::thread([this] { DeliveryLoop(); });
    } else {
      delivery_cv_.notify_one();
    }
  }
}

// Waits for room in results_ for one result at a time: they all wait for
// the same reader, so one thread serves them as well as many.
void Pool::DeliveryLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    delivery_cv_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return stopping_ || !undelivered_.empty();
    });
    if (undelivered_.empty()) return;
    Task* task = undelivered_.front();
    undelivered_.pop_front();
    delivering_ = true;
    lock.unlock();
    if (!task->ctx.Done()) results_.Send(task->ctx, std::move(task->result)).IgnoreError();
    lock.lock();
    delivering_ = false;
    FinishLocked(task);
  }
}

void Pool::Close() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    SweepLocked();
    done_cv_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return tasks_ == 0; });
    stopping_ = true;
    threads.swap(workers_);
    if (delivery_.joinable()) threads.push_back(std::move(delivery_));
  }
  work_cv_.notify_all();
  delivery_cv_.notify_all();
  for (std::thread& t : threads) t.join();
  results_.Close();
}

std::optional<Slot> Pool::Acquire(const base::Context& ctx, std::string_view host,
                                  std::optional<base::Chan<base::Time>> deadline) {
  Ticket t;
  t.granted.emplace(1);
  bool got = false;
  {
    std::lock_guard lock(mu_);
    t.host = UseHostLocked(host);
    EnqueueLocked(&t);
    got = t.stage == Ticket::Stage::kGranted;
  }
  if (!got) {
    auto on_grant = base::OnRecv(*t.granted, [](std::optional<int>) {});
    base::Result<int> which =
        deadline ? base::Select(ctx, on_grant, base::OnRecv(*deadline, [](std::optional<base::Time>) {}))
                 : base::Select(ctx, on_grant);
    got = which.ok() && *which == 0;
  }
  if (!got) {
    std::lock_guard lock(mu_);
    AbandonLocked(&t);
    return std::nullopt;
  }
  auto state = std::make_shared<Slot::State>();
  state->pool = this;
  state->host = t.host;
  return Slot(std::move(state));
}

void Slot::Release() const {
  if (!s_ || s_->released.exchange(true)) return;
  std::lock_guard lock(s_->pool->mu_);
  s_->pool->ReleaseLocked(s_->host);
}

std::optional<state::CheckResult> Pool::Run(const base::Context& ctx, const state::ObjectID& id,
                                            Runner& runner) {
  std::optional<Slot> slot = Acquire(ctx, id.host);
  if (!slot) return std::nullopt;
  if (ctx.Done()) {
    slot->Release();
    return std::nullopt;
  }
  state::CheckResult result = runner.Run(ctx, id);
  slot->Release();
  return result;
}

size_t Pool::HostsInFlight() const {
  std::lock_guard lock(mu_);
  return hosts_.size();
}

}  // namespace orvel::exec
