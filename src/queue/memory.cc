// The memory backend. One mutex guards the whole queue; every hand-over into
// a delivery buffer is a TrySend that gives up at once when the buffer is
// full, so nothing ever waits while holding the mutex.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/chan.h"
#include "base/mutex.h"
#include "queue/queue.h"

namespace orvel::queue {
namespace {

// A delivery buffer holds this many messages; past that a broadcast
// subscriber misses messages and a group member gets none until it reads.
constexpr size_t kBufferSize = 64;
// A message is not handed out a sixth time.
constexpr int kMaxDeliveries = 5;

struct PendingItem {
  uint64_t id = 0;
  std::string data;
  int delivered = 0;  // deliveries so far
};

struct Stream;

struct Group {
  std::deque<PendingItem> pending;  // waiting for room, oldest first
  std::vector<std::shared_ptr<Stream>> subscribers;
  size_t next = 0;  // where the next rotating search starts
};

struct Subject {
  std::vector<std::shared_ptr<Stream>> broadcast;
  std::map<std::string, Group, std::less<>> groups;
  std::deque<PendingItem> orphan_pending;  // published while no group existed
};

struct State;

struct Stream {
  Stream(std::string subj, Subject* s, std::string grp, Group* gr, int max_in_flight)
      : subject(std::move(subj)),
        subj(s),
        group(std::move(grp)),
        g(gr),
        max_in_flight(max_in_flight),
        ch(kBufferSize) {}

  const std::string subject;
  Subject* const subj;
  const std::string group;  // empty for broadcast
  Group* const g;           // null for broadcast
  const int max_in_flight;
  const base::Chan<Message> ch;
  // Guarded by State::mu.
  bool closed = false;
  std::map<uint64_t, PendingItem> unacked;
};

struct State : std::enable_shared_from_this<State> {
  base::Mutex mu;
  bool closed ABSL_GUARDED_BY(mu) = false;
  // Subjects and groups are never removed, so pointers to them stay valid.
  std::map<std::string, Subject, std::less<>> subjects ABSL_GUARDED_BY(mu);
  std::set<std::shared_ptr<Stream>> streams ABSL_GUARDED_BY(mu);
  uint64_t next_id ABSL_GUARDED_BY(mu) = 0;

  Subject& GetOrCreateSubjectLocked(std::string_view subject) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = subjects.find(subject);
    if (it == subjects.end()) it = subjects.emplace(std::string(subject), Subject()).first;
    return it->second;
  }

  bool TryDeliverLocked(Group& g, const std::string& subject, const PendingItem& item)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void DeliverOrQueueLocked(Group& g, const std::string& subject, PendingItem item)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!TryDeliverLocked(g, subject, item)) g.pending.push_back(std::move(item));
  }
  void DrainPendingLocked(Group& g, const std::string& subject) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    while (!g.pending.empty() && TryDeliverLocked(g, subject, g.pending.front())) {
      g.pending.pop_front();
    }
  }
  void CloseStreamLocked(const std::shared_ptr<Stream>& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
};

// Weak references: a buffered message must not keep its own queue alive,
// and acting on a message of a queue that is gone does nothing.
class GroupAck final : public Acknowledger {
 public:
  GroupAck(std::weak_ptr<State> q, std::weak_ptr<Stream> s, uint64_t id)
      : q_(std::move(q)), s_(std::move(s)), id_(id) {}

  base::Status Ack() override {
    const std::shared_ptr<State> q = q_.lock();
    const std::shared_ptr<Stream> s = s_.lock();
    if (!q || !s) return base::OkStatus();
    base::MutexLock lock(q->mu);
    // A bounded member has room again.
    if (s->unacked.erase(id_) > 0 && s->max_in_flight > 0 && !s->closed) {
      q->DrainPendingLocked(*s->g, s->subject);
    }
    return base::OkStatus();
  }

  base::Status Nak() override {
    const std::shared_ptr<State> q = q_.lock();
    const std::shared_ptr<Stream> s = s_.lock();
    if (!q || !s) return base::OkStatus();
    base::MutexLock lock(q->mu);
    auto it = s->unacked.find(id_);
    if (it == s->unacked.end()) return base::OkStatus();
    PendingItem item = std::move(it->second);
    s->unacked.erase(it);
    q->DeliverOrQueueLocked(*s->g, s->subject, std::move(item));
    return base::OkStatus();
  }

 private:
  const std::weak_ptr<State> q_;
  const std::weak_ptr<Stream> s_;
  const uint64_t id_;
};

bool State::TryDeliverLocked(Group& g, const std::string& subject, const PendingItem& item) {
  if (item.delivered >= kMaxDeliveries) return true;
  const size_t n = g.subscribers.size();
  for (size_t i = 0; i < n; ++i) {
    const size_t index = (g.next + i) % n;
    const std::shared_ptr<Stream>& s = g.subscribers[index];
    if (s->closed) continue;
    if (s->max_in_flight > 0 && s->unacked.size() >= static_cast<size_t>(s->max_in_flight)) {
      continue;
    }
    Message m{subject, item.data, item.delivered + 1,
              std::make_shared<GroupAck>(weak_from_this(), s, item.id)};
    if (!s->ch.TrySend(std::move(m))) continue;
    s->unacked[item.id] = PendingItem{item.id, item.data, item.delivered + 1};
    g.next = (index + 1) % n;
    return true;
  }
  return false;
}

void State::CloseStreamLocked(const std::shared_ptr<Stream>& s) {
  if (s->closed) return;
  s->closed = true;
  s->ch.Close();
  // What is still buffered is among the unacknowledged messages handed on
  // below; the closed reader must not see it as well.
  while (s->ch.TryRecv()) {
  }
  streams.erase(s);
  auto& list = s->g != nullptr ? s->g->subscribers : s->subj->broadcast;
  list.erase(std::remove(list.begin(), list.end(), s), list.end());
  if (s->g == nullptr) return;
  std::map<uint64_t, PendingItem> unacked = std::move(s->unacked);
  s->unacked.clear();
  for (auto& [id, item] : unacked) DeliverOrQueueLocked(*s->g, s->subject, std::move(item));
}

class MemoryStream final : public Subscription {
 public:
  MemoryStream(std::shared_ptr<State> q, std::shared_ptr<Stream> s)
      : q_(std::move(q)), s_(std::move(s)) {}
  ~MemoryStream() override { Close().IgnoreError(); }

  bool Next(const base::Context& ctx) override {
    if (!err_.ok()) return false;
    base::Result<Message> m = s_->ch.Recv(ctx);
    if (!m.ok()) {
      if (!base::Is(m.error(), base::kErrChanClosed)) err_ = m.error();
      return false;
    }
    current_ = std::move(m).value();
    if (s_->g != nullptr) {
      base::MutexLock lock(q_->mu);
      if (!s_->closed) q_->DrainPendingLocked(*s_->g, s_->subject);
    }
    return true;
  }

  const Message& Data() const override { return current_; }
  base::Status Err() const override { return err_; }

  base::Status Close() override {
    base::MutexLock lock(q_->mu);
    q_->CloseStreamLocked(s_);
    return base::OkStatus();
  }

 private:
  const std::shared_ptr<State> q_;
  const std::shared_ptr<Stream> s_;
  Message current_;
  base::Status err_;
};

class MemoryQueue final : public Queue {
 public:
  MemoryQueue() : q_(std::make_shared<State>()) {}

  base::Status Close() override {
    base::MutexLock lock(q_->mu);
    if (q_->closed) return base::OkStatus();
    q_->closed = true;
    // Readers still get what is buffered; nothing new reaches a closed stream.
    for (const std::shared_ptr<Stream>& s : q_->streams) {
      if (s->closed) continue;
      s->closed = true;
      s->ch.Close();
    }
    return base::OkStatus();
  }

  base::Status Publish(const base::Context&, std::string_view subject,
                       std::string_view data) override {
    base::MutexLock lock(q_->mu);
    if (q_->closed) return kErrQueueClosed;
    Subject& subj = q_->GetOrCreateSubjectLocked(subject);
    const std::string subject_text(subject);
    for (const std::shared_ptr<Stream>& s : subj.broadcast) {
      if (!s->closed) s->ch.TrySend(Message{subject_text, std::string(data), 1, nullptr});
    }
    PendingItem item{++q_->next_id, std::string(data), 0};
    if (subj.groups.empty()) {
      subj.orphan_pending.push_back(std::move(item));
      return base::OkStatus();
    }
    for (auto& [name, g] : subj.groups) q_->DeliverOrQueueLocked(g, subject_text, item);
    return base::OkStatus();
  }

 protected:
  base::Result<std::unique_ptr<Subscription>> OpenSubscription(
      const base::Context&, std::string_view subject, std::string_view group,
      const SubscribeOptions& options) override {
    base::MutexLock lock(q_->mu);
    if (q_->closed) return kErrQueueClosed;
    Subject& subj = q_->GetOrCreateSubjectLocked(subject);
    Group* g = nullptr;
    if (!group.empty()) {
      auto it = subj.groups.find(group);
      if (it == subj.groups.end()) {
        const bool first = subj.groups.empty();
        it = subj.groups.emplace(std::string(group), Group()).first;
        if (first) {
          it->second.pending = std::move(subj.orphan_pending);
          subj.orphan_pending.clear();
        }
      }
      g = &it->second;
    }
    auto s = std::make_shared<Stream>(std::string(subject), &subj, std::string(group), g,
                                      g != nullptr ? std::max(0, options.max_in_flight) : 0);
    q_->streams.insert(s);
    if (g != nullptr) {
      g->subscribers.push_back(s);
      q_->DrainPendingLocked(*g, s->subject);
    } else {
      subj.broadcast.push_back(s);
    }
    return std::unique_ptr<Subscription>(new MemoryStream(q_, std::move(s)));
  }

 private:
  const std::shared_ptr<State> q_;
};

}  // namespace

std::unique_ptr<Queue> NewMemoryQueue() { return std::make_unique<MemoryQueue>(); }

}  // namespace orvel::queue
