#include "exec/pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/mutex.h"
#include "clock/clock.h"

namespace orvel::exec {

// Permits are counters under mu_ rather than channels: a check waits in
// its host's queue for a host permit, then in the global queue for a global
// permit, each in arrival order. A submitted check waits without a thread;
// only a granted check is handed to a worker thread. Blocking callers
// (Acquire) park on a channel of their own that the grant signals.

struct Pool::HostState {
  absl::string_view name;  // the key in hosts_
  int held = 0;            // host permits given out
  int users = 0;           // tickets waiting for or holding this host's permit
  TicketQueue waiting;
};

struct Pool::Ticket {
  enum class Stage { kHost, kGlobal, kGranted };
  Ticket* prev = nullptr;
  Ticket* next = nullptr;
  HostState* host = nullptr;
  Stage stage = Stage::kHost;
  // Set only when the ticket had to queue for a global slot: reading the
  // time for every grant would cost brief checks more than the grant.
  absl::Time queued = absl::InfinitePast();
  Task* task = nullptr;                    // a submitted check, or null for a blocking Acquire
  std::optional<base::Chan<int>> granted;  // Acquire only: receives one value at the grant
};

struct Pool::Task {
  base::Context ctx;
  state::ObjectID id;
  std::shared_ptr<Runner> runner;
  Ticket ticket;
  std::unique_ptr<state::CheckResult> result;  // kept while it waits for room in results_
};

// The checks one thread took in one trip through the lock. The thread
// claims them one at a time through next; whoever hands back the rest
// (that thread, or the watching one while it holds mu_) claims all of them
// at once, so each is claimed once.
struct Pool::Batch {
  std::vector<Task*> tasks;        // changed by its thread under mu_ only
  std::atomic<size_t> next{0};     // the first not yet claimed
  std::atomic<uint64_t> runs{0};   // checks started, for the watching thread
  std::atomic<uint64_t> ran{0};    // checks run, for Measure
  std::atomic<int64_t> run_ns{0};  // their run times
  uint64_t seen_runs = 0;          // the watching thread's last look, under mu_
};

struct Slot::State {
  Pool* pool;
  Pool::HostState* host;
  std::atomic<bool> released{false};
};

namespace {

// Takes lock's mutex again. The analysis cannot tell which mutex a lock
// passed in holds, so this names it.
void Relock(base::MutexLock& lock, [[maybe_unused]] base::Mutex& mu)
    ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  lock.Lock();
}

}  // namespace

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

Pool::Pool(int host_limit, int global_limit, int most_global,
           std::shared_ptr<const clock::Clock> clk)
    : host_limit_(host_limit),
      most_global_(most_global),
      clk_(std::move(clk)),
      results_(static_cast<size_t>(most_global)),
      global_limit_(global_limit) {}

Pool::~Pool() {
  Close();
  base::MutexLock lock(mu_);
  for (Task* task : spare_tasks_) delete task;
}

base::Result<std::unique_ptr<Pool>> NewPool(int host_limit, int global_limit, int most_global,
                                            std::shared_ptr<const clock::Clock> clk) {
  if (host_limit < 1) {
    return base::Error(absl::StrFormat("exec: host limit %d: must be at least 1", host_limit));
  }
  if (global_limit < 1) {
    return base::Error(absl::StrFormat("exec: global limit %d: must be at least 1", global_limit));
  }
  if (most_global == 0) most_global = global_limit;
  if (most_global < global_limit) {
    return base::Error(absl::StrFormat("exec: most global limit %d: must be at least %d",
                                       most_global, global_limit));
  }
  if (clk == nullptr) clk = std::make_shared<clock::System>();
  return std::unique_ptr<Pool>(new Pool(host_limit, global_limit, most_global, std::move(clk)));
}

Pool::HostState* Pool::UseHostLocked(std::string_view host) {
  auto it = hosts_.find(absl::string_view(host.data(), host.size()));
  if (it == hosts_.end()) {
    if (spare_hosts_.empty()) {
      it = hosts_.try_emplace(std::string(host)).first;
    } else {
      auto node = std::move(spare_hosts_.back());
      spare_hosts_.pop_back();
      node.key().assign(host.data(), host.size());
      node.mapped() = HostState{};
      it = hosts_.insert(std::move(node)).position;
    }
    it->second.name = it->first;
  }
  ++it->second.users;
  return &it->second;
}

void Pool::DropHostLocked(HostState* hs) {
  auto it = hosts_.find(hs->name);
  if (spare_hosts_.size() < kMaxSpareHosts) {
    spare_hosts_.push_back(hosts_.extract(it));
  } else {
    hosts_.erase(it);
  }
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
    t->queued = global_held_ >= global_limit_ || !global_waiting_.empty() ? clk_->Now().instant()
                                                                          : absl::InfinitePast();
    global_waiting_.PushBack(t);
    ++global_waiting_size_;
  }
  if (hs->users == 0) DropHostLocked(hs);
}

void Pool::PumpGlobalLocked() {
  absl::Time now = absl::InfinitePast();
  while (global_held_ < global_limit_ && !global_waiting_.empty()) {
    Ticket* t = global_waiting_.PopFront();
    --global_waiting_size_;
    if (t->queued != absl::InfinitePast()) {
      if (now == absl::InfinitePast()) now = clk_->Now().instant();
      ++delayed_;
      delay_ += now - t->queued;
    }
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
  if (begin_here_ != nullptr && t->task->runner != nullptr && t->task->runner->Begins()) {
    begin_here_->push_back(t->task);
    return;
  }
  runnable_.push_back(t->task);
}

// Makes sure that enough threads are on their way to the runnable checks:
// those woken or starting, then sleepers, then new threads. Granted checks never exceed
// the global limit, so that many threads always suffice. Waking no more
// than needed keeps a busy pool from trading its lock among sleepers.
// Each call wakes at most `most`: a thread that takes a check calls this
// again before running it, so a burst of checks wakes threads in a chain,
// each woken thread paying for the next wake-up, rather than all from the
// submitter, which would pay one system call per thread.
void Pool::WakeWorkersLocked(size_t most) {
  size_t supply = looking_ + wakeups_ + starting_;
  // Waking a thread costs more than a brief check: while checks run briefly
  // the running threads take what is granted meanwhile, and an idle thread
  // watches in case they do not come back (IdleLocked).
  if (brief_ && watching_) supply += running_ * kBriefBatch;
  for (size_t made = 0; made < most && runnable_.size() > supply; ++made) {
    // Every thread is busy otherwise, and takes the next check when done.
    if (!WakeOneLocked()) break;
    ++supply;
  }
}

bool Pool::WakeOneLocked() {
  if (idle_workers_ > wakeups_) {
    ++wakeups_;
    ++notify_owed_;
    return true;
  }
  if (workers_.size() < static_cast<size_t>(global_limit_)) {
    ++starting_;
    workers_.emplace_back([this] { WorkerLoop(); });
    return true;
  }
  return false;
}

// Notifying inside the lock would hold it across a system call that every
// other thread then waits for, so notifications are owed until the lock is
// left.
// The analysis cannot tie a lock passed in to mu_: the declaration says it
// releases mu_, and callers are checked against that.
void Pool::UnlockAndNotify(base::MutexLock& lock) ABSL_NO_THREAD_SAFETY_ANALYSIS {
  const size_t workers = std::exchange(notify_owed_, 0);
  // Checks taken in a batch, or left to running threads, are what the
  // watching thread is for; while it sleeps for want of them it is told.
  bool watch = false;
  if (watch_asleep_ &&
      (runnable_.size() > looking_ + wakeups_ + starting_ || BatchWaitingLocked())) {
    watch_asleep_ = false;
    watch = true;
  }
  lock.Unlock();
  for (size_t i = 0; i < workers; ++i) work_cv_.NotifyOne();
  if (watch) watch_cv_.NotifyOne();
}

bool Pool::BatchWaitingLocked() const {
  for (const Batch* b : batches_) {
    // A thread claims the first of its batch at once; the rest wait for it.
    if (b->tasks.size() > std::max<size_t>(b->next.load(std::memory_order_relaxed), 1)) return true;
  }
  return false;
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
      if (hs->users == 0) DropHostLocked(hs);
      return;
    case Ticket::Stage::kGlobal:
      global_waiting_.Remove(t);
      --global_waiting_size_;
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
      --global_waiting_size_;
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
  if (spare_tasks_.size() < kMaxSpareTasks) {
    // What the task holds goes now, as deleting it would let it go; but
    // the context stays, since the next check most likely comes with the
    // same one, whose copy is then free (contexts are shared, and counting
    // their users from every thread would make them contended).
    task->runner.reset();
    task->result.reset();
    spare_tasks_.push_back(task);
  } else {
    delete task;
  }
  if (tasks_.fetch_sub(1, std::memory_order_acq_rel) == 1) done_cv_.NotifyAll();
}

void Pool::Submit(const base::Context& ctx, state::ObjectID id, std::shared_ptr<Runner> runner) {
  Submission one{std::move(id), std::move(runner)};
  SubmitAll(ctx, std::span(&one, 1));
}

Pool::Task* Pool::MakeTaskLocked(const base::Context& ctx, Submission& check) {
  Task* task;
  if (spare_tasks_.empty()) {
    task = new Task{ctx, std::move(check.id), std::move(check.runner)};
  } else {
    task = spare_tasks_.back();
    spare_tasks_.pop_back();
    task->ctx = ctx;
    task->id = std::move(check.id);
    task->runner = std::move(check.runner);
    task->ticket = Ticket{};
  }
  task->ticket.task = task;
  return task;
}

void Pool::SubmitAll(const base::Context& ctx, std::span<Submission> checks) {
  if (ctx.Done() || checks.empty()) return;
  base::MutexLock lock(mu_);
  if (closed_) return;
  tasks_.fetch_add(checks.size(), std::memory_order_relaxed);
  // Granted checks that can begin without a wait begin here: handing one
  // to a thread costs more than the check, in waking that thread and then
  // the reader of its result.
  std::vector<Task*> here = std::move(spare_here_);
  begin_here_ = &here;
  for (Submission& c : checks) {
    Task* task = MakeTaskLocked(ctx, c);
    task->ticket.host = UseHostLocked(task->id.host);
    EnqueueLocked(&task->ticket);
  }
  begin_here_ = nullptr;
  if (!here.empty()) {
    lock.Unlock();
    BeginHere(here);
    lock.Lock();
  }
  here.clear();
  spare_here_ = std::move(here);
  WakeWorkersLocked();
  UnlockAndNotify(lock);
}

// Begins granted checks on the calling thread, without mu_. Those that
// conclude deliver their results; the rest go to the threads, under the
// lock that the caller takes again afterwards (and so before it).
void Pool::BeginHere(std::vector<Task*>& tasks) {
  std::vector<Task*> ran;
  std::vector<HostState*> hosts;  // of ran, read before a delivered task can be reused
  std::vector<state::CheckResult> results;
  std::vector<Task*> later;
  std::vector<Task*> dead;
  std::vector<Task*> delivered;
  int64_t run_ns = 0;
  for (Task* task : tasks) {
    if (task->ctx.Done()) {
      dead.push_back(task);
      continue;
    }
    std::shared_ptr<Runner> rest;
    const base::Time began = clk_->Now();
    std::optional<state::CheckResult> r = task->runner->Begin(task->ctx, task->id, rest);
    if (!r) {
      if (rest != nullptr) task->runner = std::move(rest);
      later.push_back(task);
      continue;
    }
    run_ns += absl::ToInt64Nanoseconds(clk_->Now() - began);
    task->runner.reset();
    results.push_back(*std::move(r));
    ran.push_back(task);
    hosts.push_back(task->ticket.host);
  }
  const uint64_t n = ran.size();
  Deliver(ran, results, delivered);
  base::MutexLock lock(mu_);
  ran_stopped_ += n;
  run_ns_stopped_ += run_ns;
  for (HostState* hs : hosts) ReleaseLocked(hs);
  for (Task* task : delivered) FinishLocked(task);
  for (Task* task : dead) {
    ReleaseLocked(task->ticket.host);
    FinishLocked(task);
  }
  for (Task* task : later) runnable_.push_back(task);
  // The caller takes the lock again and wakes threads for what is left.
  lock.Unlock();
}

void Pool::WorkerLoop() {
  Batch mine;
  base::MutexLock lock(mu_);
  --starting_;
  batches_.push_back(&mine);
  bool open = false;       // took checks, counted in running_
  bool brief = true;       // the last check this thread ran was brief
  bool looked = false;     // looked for more once since it last ran or slept
  std::vector<Task*> ran;  // their slots go back at the next trip, then their results
  std::vector<state::CheckResult> results;  // of ran, in its order
  std::vector<Task*> dead;                  // claimed after their context ended
  std::vector<Task*> delivered;  // finished at the next trip, where they are kept for reuse
  for (;;) {
    // One trip through the lock per batch: what the last one ran gives its
    // slots back, what was delivered is finished, the next batch is taken.
    for (Task* task : delivered) FinishLocked(task);
    delivered.clear();
    if (open) {
      open = false;
      --running_;
      brief_ = brief;
      for (Task* task : ran) ReleaseLocked(task->ticket.host);
      for (Task* task : dead) {
        ReleaseLocked(task->ticket.host);
        FinishLocked(task);
      }
      dead.clear();
    }
    mine.tasks.clear();
    // Enough threads take brief checks; this one waits unless it is needed.
    const bool aside = brief_ && watching_ && running_ >= kBriefThreads;
    const size_t want = brief_ && watching_ ? kBriefBatch : 1;
    while (!aside && mine.tasks.size() < want && !runnable_.empty()) {
      Task* task = runnable_.front();
      runnable_.pop_front();
      if (!task->ctx.Done()) {
        mine.tasks.push_back(task);
        continue;
      }
      ReleaseLocked(task->ticket.host);
      FinishLocked(task);
    }
    if (mine.tasks.empty() && ran.empty()) {
      if (stopping_) {
        ran_stopped_ += mine.ran.load(std::memory_order_relaxed);
        run_ns_stopped_ += mine.run_ns.load(std::memory_order_relaxed);
        std::erase(batches_, &mine);
        return;
      }
      if (notify_owed_ > 0) {
        UnlockAndNotify(lock);
        lock.Lock();
        continue;
      }
      // After a brief check the next one is often being submitted right
      // now, by a thread that may be waiting for this core: letting it run
      // once before sleeping spares it waking this thread for that check.
      if (brief && !looked) {
        looked = true;
        ++looking_;
        lock.Unlock();
        std::this_thread::yield();
        lock.Lock();
        --looking_;
        continue;
      }
      IdleLocked(lock);
      looked = false;
      continue;
    }
    looked = false;
    if (!mine.tasks.empty()) {
      open = true;
      ++running_;
      taken_ += mine.tasks.size();
      mine.next.store(0, std::memory_order_relaxed);
    }
    WakeWorkersLocked();
    UnlockAndNotify(lock);
    Deliver(ran, results, delivered);
    ran.clear();
    results.clear();
    const size_t n = mine.tasks.size();
    for (;;) {
      const size_t i = mine.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) break;
      Task* task = mine.tasks[i];
      if (task->ctx.Done()) {
        dead.push_back(task);
        continue;
      }
      mine.runs.fetch_add(1, std::memory_order_relaxed);
      const base::Time began = clk_->Now();
      results.push_back(task->runner->Run(task->ctx, task->id));
      const absl::Duration took = clk_->Now() - began;
      brief = took < kBriefCheck;
      // Only this thread writes them, so plain stores spare a locked add.
      mine.ran.store(mine.ran.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      mine.run_ns.store(
          mine.run_ns.load(std::memory_order_relaxed) + absl::ToInt64Nanoseconds(took),
          std::memory_order_relaxed);
      task->runner.reset();
      ran.push_back(task);
      // The rest would wait for this thread's next check as long as this
      // one took: others take them instead.
      if (!brief) {
        lock.Lock();
        brief_ = false;
        if (HandBackLocked(mine)) WakeWorkersLocked(SIZE_MAX);
        UnlockAndNotify(lock);
        break;
      }
    }
    lock.Lock();
  }
}

bool Pool::HandBackLocked(Batch& b) {
  const size_t n = b.tasks.size();
  const size_t from = b.next.exchange(n, std::memory_order_relaxed);
  if (from >= n) return false;
  for (size_t i = n; i > from; --i) runnable_.push_front(b.tasks[i - 1]);
  return true;
}

// While brief checks run, granted checks may be left to the running threads
// (WakeWorkersLocked), which usually take them within microseconds. Should
// those threads be held up (by checks that turn out long, or by the
// system), one idle thread, the watching one, looks every kRescue: it hands
// back the rest of every batch whose thread has started nothing since its
// last look, and when that made checks wait, or checks wait that nobody
// took since then, it wakes a thread for them, or takes them itself when
// there is none to wake.
void Pool::IdleLocked(base::MutexLock& lock) {
  if (!watching_ && brief_) {
    watching_ = true;
    for (Batch* b : batches_) b->seen_runs = b->runs.load(std::memory_order_relaxed);
    // Looks that found nothing taken: a pool left without work stops
    // watching after kQuietLooks of them.
    int quiet = 0;
    for (;;) {
      if (runnable_.empty() && !BatchWaitingLocked()) {
        // Nothing waits for a thread: looking every kRescue would wake this
        // thread hundreds of times a second for nothing. It sleeps until
        // checks wait again (UnlockAndNotify), and is still the watching
        // one meanwhile.
        watch_asleep_ = true;
        watch_cv_.Wait(lock);
        watch_asleep_ = false;
        if (stopping_ || !brief_) break;
        for (Batch* b : batches_) b->seen_runs = b->runs.load(std::memory_order_relaxed);
        quiet = 0;
        continue;
      }
      const uint64_t taken = taken_;
      watch_cv_.WaitFor(lock, absl::ToChronoMicroseconds(kRescue));
      if (stopping_) break;
      bool waiting = false;
      for (Batch* b : batches_) {
        const uint64_t runs = b->runs.load(std::memory_order_relaxed);
        if (runs == b->seen_runs && HandBackLocked(*b)) waiting = true;
        b->seen_runs = runs;
      }
      quiet = taken_ == taken ? quiet + 1 : 0;
      if (quiet > 0 && !runnable_.empty()) waiting = true;
      if (waiting) {
        if (!WakeOneLocked()) break;
        UnlockAndNotify(lock);
        Relock(lock, mu_);
      }
      if (!brief_ || quiet >= kQuietLooks) break;
    }
    watching_ = false;
    // Batches are taken, and checks left to running threads, only while
    // someone watches them.
    for (Batch* b : batches_) HandBackLocked(*b);
    WakeWorkersLocked(SIZE_MAX);
    return;
  }
  ++idle_workers_;
  work_cv_.Wait(lock);
  --idle_workers_;
  if (wakeups_ > 0) --wakeups_;
}

// Sending happens outside mu_: putting a value on a channel may wake its
// reader, a system call that nobody should wait for.
void Pool::Deliver(std::vector<Task*>& ran, std::vector<state::CheckResult>& results,
                   std::vector<Task*>& delivered) {
  // A check whose context ended while it ran says so, not how the object
  // is: at a shutdown every check in flight would otherwise turn UNKNOWN
  // and alert. The next run gives the object's real state.
  size_t live = 0;
  for (size_t i = 0; i < ran.size(); ++i) {
    if (ran[i]->ctx.Done()) {
      delivered.push_back(ran[i]);
      continue;
    }
    if (live != i) {
      ran[live] = ran[i];
      results[live] = std::move(results[i]);
    }
    ++live;
  }
  if (live == 0) return;
  base::MutexLock lock(send_mu_);
  // Results are sent only under send_mu_, or by the delivery thread while
  // delivering_ says so, so room seen here cannot vanish before the send
  // (the reader only makes more). The same holds in DeliveryLoop.
  const size_t sent = delivering_ ? 0 : results_.TrySendMany(std::span(results.data(), live));
  for (size_t i = 0; i < sent; ++i) delivered.push_back(ran[i]);
  if (sent == live) return;
  for (size_t i = sent; i < live; ++i) {
    ran[i]->result = std::make_unique<state::CheckResult>(std::move(results[i]));
    undelivered_.push_back(ran[i]);
  }
  if (!delivery_.joinable()) {
    delivery_ = std::thread([this] { DeliveryLoop(); });
    return;
  }
  lock.Unlock();
  delivery_cv_.NotifyOne();
}

// Puts waiting results into whatever room results_ has, and waits for room
// only for the first of the rest: they all wait for the same reader, so one
// thread serves them as well as many.
void Pool::DeliveryLoop() {
  std::vector<Task*> finished;
  std::vector<state::CheckResult> fitting;
  for (;;) {
    {
      base::MutexLock lock(send_mu_);
      delivery_cv_.Wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(send_mu_) {
        return delivery_stop_ || !undelivered_.empty();
      });
      if (undelivered_.empty()) return;
      // Only the reader changes the room meanwhile, and it only makes more:
      // everything that fits now goes in one hand-over.
      for (size_t room = results_.Cap() - results_.Len(); room > 0 && !undelivered_.empty();
           --room) {
        Task* task = undelivered_.front();
        undelivered_.pop_front();
        fitting.push_back(std::move(*task->result));
        finished.push_back(task);
      }
      results_.TrySendMany(std::span(fitting));
      fitting.clear();
      if (!undelivered_.empty()) {
        Task* task = undelivered_.front();
        undelivered_.pop_front();
        if (!task->ctx.Done()) {
          delivering_ = true;
          lock.Unlock();
          results_.Send(task->ctx, std::move(*task->result)).IgnoreError();
          lock.Lock();
          delivering_ = false;
        }
        finished.push_back(task);
      }
    }
    // Kept for reuse under the pool's lock, all in one trip.
    if (!finished.empty()) {
      base::MutexLock lock(mu_);
      for (Task* task : finished) FinishLocked(task);
    }
    finished.clear();
  }
}

void Pool::Close() {
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    SweepLocked();
    WakeWorkersLocked(SIZE_MAX);
    while (tasks_.load(std::memory_order_acquire) > 0) {
      if (notify_owed_ > 0) {
        UnlockAndNotify(lock);
        lock.Lock();
        continue;
      }
      done_cv_.Wait(lock);
    }
    stopping_ = true;
    threads.swap(workers_);
  }
  {
    base::MutexLock lock(send_mu_);
    delivery_stop_ = true;
    if (delivery_.joinable()) threads.push_back(std::move(delivery_));
  }
  work_cv_.NotifyAll();
  watch_cv_.NotifyAll();
  delivery_cv_.NotifyAll();
  for (std::thread& t : threads) t.join();
  results_.Close();
}

std::optional<Slot> Pool::Acquire(const base::Context& ctx, std::string_view host,
                                  std::optional<base::Chan<base::Time>> deadline) {
  Ticket t;
  t.granted.emplace(1);
  bool got = false;
  {
    base::MutexLock lock(mu_);
    t.host = UseHostLocked(host);
    EnqueueLocked(&t);
    WakeWorkersLocked();
    got = t.stage == Ticket::Stage::kGranted;
    UnlockAndNotify(lock);
  }
  if (!got) {
    auto on_grant = base::OnRecv(*t.granted, [](std::optional<int>) {});
    base::Result<int> which =
        deadline
            ? base::Select(ctx, on_grant, base::OnRecv(*deadline, [](std::optional<base::Time>) {}))
            : base::Select(ctx, on_grant);
    got = which.ok() && *which == 0;
  }
  if (!got) {
    base::MutexLock lock(mu_);
    AbandonLocked(&t);
    WakeWorkersLocked();
    UnlockAndNotify(lock);
    return std::nullopt;
  }
  auto state = std::make_shared<Slot::State>();
  state->pool = this;
  state->host = t.host;
  return Slot(std::move(state));
}

void Slot::Release() const {
  if (!s_ || s_->released.exchange(true)) return;
  Pool& pool = *s_->pool;
  base::MutexLock lock(pool.mu_);
  pool.ReleaseLocked(s_->host);
  pool.WakeWorkersLocked();
  pool.UnlockAndNotify(lock);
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

void Pool::SetGlobalLimit(int limit) {
  base::MutexLock lock(mu_);
  global_limit_ = std::clamp(limit, 1, most_global_);
  PumpGlobalLocked();
  WakeWorkersLocked(SIZE_MAX);
  UnlockAndNotify(lock);
}

Pool::Load Pool::Measure() const {
  base::MutexLock lock(mu_);
  Load l{.limit = global_limit_,
         .held = global_held_,
         .waiting = global_waiting_size_,
         .delayed = delayed_,
         .delay = delay_,
         .ran = ran_stopped_,
         .run_time = absl::Nanoseconds(run_ns_stopped_)};
  // The head waits longest; a ticket that found room has no time to show.
  if (!global_waiting_.empty() && global_waiting_.head->queued != absl::InfinitePast()) {
    l.oldest_wait = clk_->Now().instant() - global_waiting_.head->queued;
  }
  for (const Batch* b : batches_) {
    l.ran += b->ran.load(std::memory_order_relaxed);
    l.run_time += absl::Nanoseconds(b->run_ns.load(std::memory_order_relaxed));
  }
  return l;
}

size_t Pool::HostsInFlight() const {
  base::MutexLock lock(mu_);
  return hosts_.size();
}

}  // namespace orvel::exec
