#pragma once
// Pool: runs checks under a global limit and a per-host limit of checks
// running at once, and delivers the results of submitted checks on one
// channel. A check first waits for its host's slot and only then for a
// global slot, so a check of a busy host holds no global slot and never
// holds up the checks of other hosts. Waiting checks hold no thread: the
// pool runs granted checks on at most `global limit` threads of its own,
// plus one that waits for room in Results() when its reader falls behind;
// a check that can begin without a wait begins on the submitting thread.
//
//   ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<exec::Pool> pool, exec::NewPool(4, 50));
//   pool->Submit(ctx, id, runner);
//   auto result = pool->Results().Recv(ctx);
//   ...
//   pool->Close();  // after the last Submit

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/node_hash_map.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "clock/clock.h"
#include "exec/runner.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace orvel::exec {

class Pool;

// The pair of permits (host and global) of one running check. A value:
// copies share one release, so Release acts once over all of them. The
// default value holds nothing. Must not outlive its pool.
class Slot {
 public:
  Slot() = default;

  // Gives both permits back, once; further calls on this slot or its copies
  // do nothing.
  void Release() const;

 private:
  friend class Pool;
  struct State;
  explicit Slot(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Thread-safe: Submit, Run, Acquire and Results may be called from any
// thread; Close once, after the last Submit.
class Pool {
 public:
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues the check of id and returns at once. When its slots are granted
  // the pool runs runner->Run(ctx, id) on one of its threads, releases the
  // slots and puts the result on Results(), waiting for room until ctx
  // ends. A runner that Begins, granted its slots during this call, is
  // begun on the calling thread first (Runner::Begin never waits), and its
  // result is on Results() when this returns if it concluded there. Nothing is run or delivered
  // when ctx ends before the run starts (such a check is dropped at the latest when its host or the
  // pool next frees a slot, or at Close), and a result still waiting for room when ctx ends is
  // dropped. Ignored after Close.
  void Submit(const base::Context& ctx, state::ObjectID id, std::shared_ptr<Runner> runner);

  // One check of a SubmitAll.
  struct Submission {
    state::ObjectID id;
    std::shared_ptr<Runner> runner;
  };
  // As Submit for each check in order, in one trip through the pool's lock;
  // the ids and runners are moved out of checks.
  void SubmitAll(const base::Context& ctx, std::span<Submission> checks);

  // Where submitted checks deliver; capacity = the most the global limit may
  // be, so a reader that keeps pace never holds up a finished check. Closed
  // by Close.
  base::Chan<state::CheckResult> Results() const { return results_; }

  // Waits until every submitted check has finished or been dropped, stops
  // the pool's threads and closes Results(). Needs a reader of Results() or
  // the end of the checks' contexts to return. Idempotent.
  void Close();

  // Runs one check on the calling thread under both limits. nullopt when no
  // slot was granted before ctx ended, or ctx had ended once both were held.
  std::optional<state::CheckResult> Run(const base::Context& ctx, const state::ObjectID& id,
                                        Runner& runner);

  // Waits for the host's slot, then for a global slot. nullopt when ctx
  // ends or deadline (when given) delivers first; nothing is then held.
  // The caller must Release the slot it gets on every path.
  std::optional<Slot> Acquire(const base::Context& ctx, std::string_view host,
                              std::optional<base::Chan<base::Time>> deadline = std::nullopt);

  // Hosts with a check that waits for or holds a slot. An idle pool has none.
  size_t HostsInFlight() const;

  // Sets the global limit, clamped to [1, the most NewPool allowed]. A
  // higher limit grants waiting checks at once; a lower one lets running
  // checks finish and grants no more until fewer than it hold a slot.
  void SetGlobalLimit(int limit);

  // What the pool has done since it was made; the counters only grow.
  struct Load {
    int limit = 0;               // the global limit now
    int held = 0;                // global slots held now
    size_t waiting = 0;          // checks holding their host's slot, waiting for a global one
    absl::Duration oldest_wait;  // how long the first of those has waited
    uint64_t delayed = 0;        // grants that had to wait for a global slot
    absl::Duration delay;        // the waits of those, summed
    uint64_t ran = 0;            // submitted checks run
    absl::Duration run_time;     // their run times, summed
  };
  Load Measure() const;

 private:
  friend base::Result<std::unique_ptr<Pool>> NewPool(int host_limit, int global_limit,
                                                     int most_global,
                                                     std::shared_ptr<const clock::Clock> clk);
  friend class Slot;
  struct HostState;
  struct Task;
  struct Ticket;
  struct Batch;
  // An intrusive FIFO of tickets, so that a ticket leaves from any place at once.
  struct TicketQueue {
    Ticket* head = nullptr;
    Ticket* tail = nullptr;
    bool empty() const { return head == nullptr; }
    void PushBack(Ticket* t);
    Ticket* PopFront();
    void Remove(Ticket* t);
  };

  Pool(int host_limit, int global_limit, int most_global, std::shared_ptr<const clock::Clock> clk);

  HostState* UseHostLocked(std::string_view host) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Drops a host nothing waits for or holds any more.
  void DropHostLocked(HostState* hs) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void EnqueueLocked(Ticket* t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void PumpHostLocked(HostState* hs) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void PumpGlobalLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void GrantLocked(Ticket* t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Wakes or starts at most `most` threads; see the definition.
  void WakeWorkersLocked(size_t most = 1) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Wakes or starts one thread; false when every thread is busy.
  bool WakeOneLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void UnlockAndNotify(base::MutexLock& lock) ABSL_UNLOCK_FUNCTION(mu_);
  // Whether a thread's batch holds checks it has not started and will not
  // start next.
  bool BatchWaitingLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ReleaseLocked(HostState* hs) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void AbandonLocked(Ticket* t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void SweepLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void FinishLocked(Task* task) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A task for the check, reusing a finished one when there is one.
  Task* MakeTaskLocked(const base::Context& ctx, Submission& check)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Waits idle, or watches; see the definition.
  void IdleLocked(base::MutexLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Puts the checks of b that its thread has not started yet back at the
  // front of runnable_; true when there were any.
  bool HandBackLocked(Batch& b) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Delivers the results of the tasks that ran (results[i] is ran[i]'s) and
  // adds the tasks it is done with to delivered; the delivery thread
  // finishes those whose results wait for room. Leaves ran and results
  // for the caller to clear.
  void Deliver(std::vector<Task*>& ran, std::vector<state::CheckResult>& results,
               std::vector<Task*>& delivered);
  void BeginHere(std::vector<Task*>& tasks) ABSL_LOCKS_EXCLUDED(mu_);
  void WorkerLoop();
  void DeliveryLoop();

  const int host_limit_;
  const int most_global_;
  const std::shared_ptr<const clock::Clock> clk_;
  const base::Chan<state::CheckResult> results_;

  mutable base::Mutex mu_;
  absl::node_hash_map<std::string, HostState> hosts_ ABSL_GUARDED_BY(mu_);
  // Dropped hosts' entries kept for the next hosts: a host whose checks
  // all finished comes back with its next round.
  std::vector<absl::node_hash_map<std::string, HostState>::node_type> spare_hosts_
      ABSL_GUARDED_BY(mu_);
  static constexpr size_t kMaxSpareHosts = 1024;
  int global_limit_ ABSL_GUARDED_BY(mu_);
  int global_held_ ABSL_GUARDED_BY(mu_) = 0;
  TicketQueue global_waiting_ ABSL_GUARDED_BY(mu_);
  size_t global_waiting_size_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t delayed_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Duration delay_ ABSL_GUARDED_BY(mu_);
  // Run times of the threads that have stopped and of checks concluded by
  // their submitters; running threads keep theirs in their Batch.
  uint64_t ran_stopped_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t run_ns_stopped_ ABSL_GUARDED_BY(mu_) = 0;
  // Submitted, not yet finished or dropped; added to under mu_ only.
  std::atomic<size_t> tasks_{0};
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  base::CondVar done_cv_;  // tasks_ fell to 0
  // Finished tasks kept for reuse: a task made by the submitting thread and
  // freed by a worker would cost both an allocator trip per check.
  std::vector<Task*> spare_tasks_ ABSL_GUARDED_BY(mu_);
  static constexpr size_t kMaxSpareTasks = 4096;

  // While SubmitAll grants checks: where those that can begin without a
  // wait go, for the submitting thread; and that list's room between calls.
  std::vector<Task*>* begin_here_ ABSL_GUARDED_BY(mu_) = nullptr;
  std::vector<Task*> spare_here_ ABSL_GUARDED_BY(mu_);
  // Worker threads and the granted checks they take.
  std::deque<Task*> runnable_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ ABSL_GUARDED_BY(mu_);
  size_t idle_workers_ ABSL_GUARDED_BY(mu_) = 0;  // asleep, or woken and not yet back
  size_t wakeups_ ABSL_GUARDED_BY(mu_) = 0;       // notified, not yet back
  size_t starting_ ABSL_GUARDED_BY(mu_) = 0;      // made, not yet at the lock
  size_t looking_ ABSL_GUARDED_BY(mu_) = 0;       // out of the lock for one look before sleeping
  size_t notify_owed_ ABSL_GUARDED_BY(mu_) = 0;   // work_cv_ notifications to make
  size_t running_ ABSL_GUARDED_BY(mu_) = 0;       // took checks, not yet back
  uint64_t taken_ ABSL_GUARDED_BY(mu_) = 0;       // checks taken by threads, ever
  // Whether the check that finished last ran briefly; none has at first.
  bool brief_ ABSL_GUARDED_BY(mu_) = false;
  bool watching_ ABSL_GUARDED_BY(mu_) = false;        // an idle thread looks again by itself
  bool watch_asleep_ ABSL_GUARDED_BY(mu_) = false;    // it sleeps until checks wait again
  std::vector<Batch*> batches_ ABSL_GUARDED_BY(mu_);  // one per thread
  base::CondVar work_cv_;
  // The watching thread's own, so that waking a thread for work never
  // takes the watch away; notified only to stop.
  base::CondVar watch_cv_;
  // A check that runs no longer than this is brief (brief_, and a thread's
  // hand-back of the rest of its batch after one that is not).
  static constexpr absl::Duration kBriefCheck = absl::Microseconds(50);
  // While checks run briefly and a thread watches, a thread takes up to
  // this many in one trip through the lock, and a running thread counts for
  // as many granted checks as waking one would: it is back for them sooner.
  static constexpr size_t kBriefBatch = 16;
  // While checks run briefly, more running threads than this only contend
  // for the lock: further ones stand aside while one watches.
  static constexpr size_t kBriefThreads = 4;
  // How long granted checks may wait for a thread that does not come back
  // for them, before the watching thread takes them.
  static constexpr absl::Duration kRescue = absl::Milliseconds(1);
  static constexpr int kQuietLooks = 64;

  // Sending results; never held together with mu_.
  base::Mutex send_mu_;
  std::deque<Task*> undelivered_ ABSL_GUARDED_BY(send_mu_);  // found Results() full
  bool delivering_ ABSL_GUARDED_BY(send_mu_) = false;        // the delivery thread is in Send
  bool delivery_stop_ ABSL_GUARDED_BY(send_mu_) = false;
  std::thread delivery_ ABSL_GUARDED_BY(send_mu_);
  base::CondVar delivery_cv_;
};

// A pool with the given limits (the process defaults are 4 and 50). Each
// must be at least 1: with 0 no check could ever start. most_global bounds
// what SetGlobalLimit may set and sizes Results(); 0 means global_limit,
// otherwise it must be at least global_limit. clk times the waits and runs
// that Measure reports; null is the system's clock.
base::Result<std::unique_ptr<Pool>> NewPool(int host_limit, int global_limit, int most_global = 0,
                                            std::shared_ptr<const clock::Clock> clk = nullptr);

}  // namespace orvel::exec
