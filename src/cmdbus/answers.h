#pragma once
// Answers: how a command handed to another process over the queue gets its
// outcome back. The sender registers the command's responder (Expect) and
// sends, with the command, this process's answer subject and a request id;
// the receiver answers through ResponderFor, which publishes the outcome on
// that subject. A request whose answer does not come within the wait is
// answered unavailable; a late answer is then ignored.
//
//   auto answers = cmdbus::NewAnswers(q, ids.NewID(), logger);
//   supervisor: answers->RunLoop(ctx)                  // service "cmdbus-answers"
//   sender:     command::ReplyTo to = answers->Expect(request.responder); ... publish
//   receiver:   command::Request(c, answers->ResponderFor(received.reply_to))
//
// Expect, Forget and ResponderFor may be called from any thread, also while
// RunLoop runs; RunLoop is called once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "command/envelope.h"
#include "command/reply.h"
#include "queue/queue.h"

namespace orvel::cmdbus {

// A process's answer subject is this prefix and its own id.
inline constexpr std::string_view kAnswerPrefix = "orvel.cmd.answer.";
// How long a sender waits for an answer by default.
inline constexpr absl::Duration kDefaultAnswerWait = absl::Seconds(10);
// Answers to publish that wait for the publisher, at most; more are dropped
// (their senders' waits run out).
inline constexpr size_t kAnswersQueued = 1024;

class Answers {
 public:
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;
  // Answers every request still waiting unavailable.
  ~Answers();

  // Keeps responder until its answer comes, the wait passes (unavailable
  // "cmdbus: no answer within <wait>") or RunLoop ends (unavailable
  // "cmdbus: stopped before the answer came"), and gives where the answer
  // must be sent.
  command::ReplyTo Expect(std::shared_ptr<command::Responder> responder);
  // The command of request_id was not sent after all: drops its responder
  // unanswered, for the sender to answer.
  void Forget(const std::string& request_id);
  // A responder that publishes its outcome to `to`; null when to names no
  // subject (nobody waits).
  std::shared_ptr<command::Responder> ResponderFor(command::ReplyTo to);

  // Receives answers on this process's subject and gives each to its
  // request, publishes the answers of ResponderFor's responders, and times
  // out requests past their wait, until ctx ends (then ok) or the
  // subscription ends (its error). Answers every request still waiting at
  // its end.
  //   cmdbus: answers: subscribe: <cause>
  base::Status RunLoop(const base::Context& ctx);

  // This process's answer subject.
  const std::string& Subject() const { return subject_; }

 private:
  friend std::shared_ptr<Answers> NewAnswers(std::shared_ptr<queue::Queue>, std::string,
                                             base::log::Logger, absl::Duration);
  Answers(std::shared_ptr<queue::Queue> q, std::string id, base::log::Logger logger,
          absl::Duration wait);

  struct Waiting {
    std::shared_ptr<command::Responder> responder;
    absl::Time deadline;
  };
  struct Outgoing {
    std::string subject;
    std::string data;
  };

  void Give(const command::Answer& answer);
  // Answers the requests past their deadline; the next deadline, if any.
  std::optional<absl::Time> Expire(absl::Time now);
  void AnswerAll(const base::Error& why);
  void Publish(const base::Context& ctx);

  const std::shared_ptr<queue::Queue> q_;
  const std::string subject_;
  const base::log::Logger logger_;
  const absl::Duration wait_;
  const base::Chan<Outgoing> outgoing_{kAnswersQueued};
  // Wakes the expiry when a request is added.
  const base::Chan<int> added_{1};
  base::Mutex mu_;
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<std::string, Waiting> waiting_ ABSL_GUARDED_BY(mu_);
};

// Only assembles. id tells this process's answer subject apart from every
// other process's (a random id); wait bounds each Expect.
std::shared_ptr<Answers> NewAnswers(std::shared_ptr<queue::Queue> q, std::string id,
                                    base::log::Logger logger,
                                    absl::Duration wait = kDefaultAnswerWait);

}  // namespace orvel::cmdbus
