/*
 * Matches outcomes arriving on this process's subject to the responders kept in waiting_, and
 * publishes the outcomes of commands taken from others. Whoever removes an entry from waiting_
 * under mu_ owns its responder, so Give, Expire and AnswerAll cannot answer the same request
 * twice; they answer after releasing the mutex. RunLoop receives on the calling thread while one
 * helper thread drains outgoing_ and another expires requests. Both helpers are joined before the
 * requests still waiting are answered.
 */
#include "cmdbus/answers.h"

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/time.h"

namespace orvel::cmdbus {
namespace {

// How long the answers still queued at the end get to go out.
constexpr absl::Duration kLastPublish = absl::Seconds(1);

}  // namespace

Answers::Answers(std::shared_ptr<queue::Queue> q, std::string id, base::log::Logger logger,
                 absl::Duration wait)
    : q_(std::move(q)),
      subject_(absl::StrCat(base::ToAbsl(kAnswerPrefix), id)),
      logger_(std::move(logger)),
      wait_(wait) {}

// Covers requests that RunLoop's own final pass did not see: those added after it ended, or when
// it never ran.
Answers::~Answers() {
  AnswerAll(
      command::NewOutcomeError(command::kErrUnavailable, "cmdbus: stopped before the answer came"));
}

// The entry is in the map before the id is returned, so even an immediate answer finds it. Ids are
// unique within this object only: the first is "1", the next "2".
command::ReplyTo Answers::Expect(std::shared_ptr<command::Responder> responder) {
  command::ReplyTo to{.subject = subject_};
  {
    base::MutexLock lock(mu_);
    to.request_id = absl::StrCat(++next_id_);
    waiting_[to.request_id] = Waiting{std::move(responder), absl::Now() + wait_};
  }
  // A full channel loses nothing: the wake-up already in its single slot makes the expiry thread
  // scan the whole map, this entry included.
  added_.TrySend(1);
  return to;
}

void Answers::Forget(const std::string& request_id) {
  // Declared before the lock and so destroyed after it: if this is the last reference, the
  // responder is destroyed with mu_ released.
  std::shared_ptr<command::Responder> gone;
  base::MutexLock lock(mu_);
  auto it = waiting_.find(request_id);
  if (it == waiting_.end()) return;
  gone = std::move(it->second.responder);
  waiting_.erase(it);
}

std::shared_ptr<command::Responder> Answers::ResponderFor(command::ReplyTo to) {
  if (to.subject.empty()) return nullptr;
  auto reply = std::make_shared<command::Reply>();
  // Completed on the engine's thread: the answer only joins the queue.
  reply->OnComplete(
      [out = outgoing_, logger = logger_, to = std::move(to)](const base::Status& outcome) {
        // The callback captures no `this`, so it may run after this object is gone. TrySend does
        // not wait for room, and a dropped answer is only logged.
        if (!out.TrySend(Outgoing{to.subject, command::EncodeAnswer(to.request_id, outcome)})) {
          logger.Warn("cmdbus: answer dropped",
                      {{"subject", to.subject}, {"request_id", to.request_id}});
        }
      });
  return std::make_shared<command::Responder>(std::move(reply));
}

void Answers::Give(const command::Answer& answer) {
  std::shared_ptr<command::Responder> responder;
  {
    base::MutexLock lock(mu_);
    auto it = waiting_.find(answer.request_id);
    // Reached by an answer that is late, forgotten or a duplicate, since the first answer erased
    // the entry.
    if (it == waiting_.end()) {
      logger_.Debug("cmdbus: answer for no waiting request", {{"request_id", answer.request_id}});
      return;
    }
    responder = std::move(it->second.responder);
    waiting_.erase(it);
  }
  // Called without mu_, so a completion that calls Expect or Forget does not meet a mutex its own
  // thread holds.
  responder->Answer(answer.outcome);
}

std::optional<absl::Time> Answers::Expire(absl::Time now) {
  std::vector<std::shared_ptr<command::Responder>> late;
  std::optional<absl::Time> next;
  {
    base::MutexLock lock(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      // A deadline equal to now counts as past. With now at 100 s and deadlines at 95, 100 and 103
      // s, the first two are removed and 103 s is returned.
      if (it->second.deadline <= now) {
        late.push_back(std::move(it->second.responder));
        it = waiting_.erase(it);
        continue;
      }
      if (!next || it->second.deadline < *next) next = it->second.deadline;
      ++it;
    }
  }
  if (!late.empty()) {
    const base::Error why = command::NewOutcomeError(
        command::kErrUnavailable,
        absl::StrCat("cmdbus: no answer within ", base::FormatDuration(wait_)));
    for (const auto& r : late) r->Answer(why);
  }
  return next;
}

void Answers::AnswerAll(const base::Error& why) {
  std::map<std::string, Waiting> all;
  {
    base::MutexLock lock(mu_);
    // The swap empties the map in one step, so a Give or Forget that comes later finds nothing and
    // a second AnswerAll repeats no answer.
    all.swap(waiting_);
  }
  for (const auto& [id, w] : all) w.responder->Answer(why);
}

// Sends until ctx ends, then drains what is queued without waiting for more. The drain shares a
// single kLastPublish deadline across all remaining answers. A failed publish is logged and not
// retried.
void Answers::Publish(const base::Context& ctx) {
  auto send = [&](const base::Context& c, const Outgoing& o) {
    if (base::Status st = q_->Publish(c, o.subject, o.data); !st.ok()) {
      logger_.Warn("cmdbus: publish answer", {{"subject", o.subject}, {"error", st}});
    }
  };
  for (;;) {
    base::Result<Outgoing> o = outgoing_.Recv(ctx);
    if (!o.ok()) break;
    send(ctx, *o);
  }
  // The answers given as the process stops are worth a last try.
  auto [last, cancel] = base::WithTimeout(base::Context::Background(), kLastPublish);
  while (std::optional<Outgoing> o = outgoing_.TryRecv()) send(last, *o);
  cancel();
}

base::Status Answers::RunLoop(const base::Context& ctx) {
  base::Result<std::unique_ptr<queue::Subscription>> sub = q_->Subscribe(ctx, subject_, "");
  if (!sub.ok()) return base::Wrap(sub.error(), "cmdbus: answers: subscribe");
  // A child of ctx, so the helpers can also be stopped when the subscription ends while ctx is
  // still live.
  auto [inner, stop] = base::WithCancel(ctx);
  std::thread publisher([this, inner = inner] { Publish(inner); });
  std::thread expiry([this, inner = inner] {
    while (!inner.Done()) {
      const std::optional<absl::Time> next = Expire(absl::Now());
      // With nothing waiting there is no deadline to sleep until, so only a new request or the
      // stop wakes the thread.
      if (!next) {
        base::Select(inner, base::OnRecv(added_, [](std::optional<int>) {})).status().IgnoreError();
        continue;
      }
      auto [until, cancel] = base::WithDeadline(inner, *next);
      // Deadline, new request or stop, whichever comes first: the result is ignored because the
      // next round checks inner and rescans anyway.
      base::Select(until, base::OnRecv(added_, [](std::optional<int>) {})).status().IgnoreError();
      cancel();
    }
  });
  while ((*sub)->Next(ctx)) {
    base::Result<command::Answer> a = command::DecodeAnswer((*sub)->Data().data);
    if (!a.ok()) {
      logger_.Error("cmdbus: answers: decode answer", {{"error", a.error()}});
      // Without a decoded request id no entry can be matched; the request stays in waiting_ until
      // its deadline.
      continue;
    }
    Give(*a);
  }
  // Must precede the joins, as both threads run until inner ends. Joining the publisher can take
  // as long as its last drain.
  stop();
  publisher.join();
  expiry.join();
  AnswerAll(
      command::NewOutcomeError(command::kErrUnavailable, "cmdbus: stopped before the answer came"));
  base::Status kept = (*sub)->Err();
  base::Status closed = (*sub)->Close();
  // The stream's own error takes precedence over the one from closing it.
  if (kept.ok()) kept = closed;
  if (ctx.Done()) return base::OkStatus();
  return kept;
}

std::shared_ptr<Answers> NewAnswers(std::shared_ptr<queue::Queue> q, std::string id,
                                    base::log::Logger logger, absl::Duration wait) {
  // The constructor is private, so std::make_shared could not call it; this function is a friend.
  return std::shared_ptr<Answers>(
      new Answers(std::move(q), std::move(id), std::move(logger), wait));
}

}  // namespace orvel::cmdbus
