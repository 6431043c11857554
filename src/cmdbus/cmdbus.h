#pragma once
// The command bus between the processes of a cluster, over the queue:
//   Bus      point to point: an engine forwards a command to the engine that
//            owns its object, on "orvel.cmd." + that engine's id.
//   Ingress  one shared intake on "orvel.work.cmd.ingress": exactly one
//            engine of the group "engine" takes each command.
// Both hand what they receive to the engine loop through Commands(). Only
// the command envelope travels; the subject is not looked at on receipt.
// With Answers, a command whose sender waits for its outcome carries where
// the outcome goes, and the receiving side's answer is sent back there.
//
//   auto bus = cmdbus::NewBus(q, "web.example.org", log, obs, answers);
//   supervisor: bus->RunLoop(ctx)                  // service "cmdbus"
//   engine:     bus->Forward(ctx, owner, cmd); ... OnRecv(bus->Commands(), ...)
//
// Forward, Submit and Commands may be used from any thread, also while
// RunLoop runs; RunLoop is called once.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmdbus/answers.h"
#include "command/command.h"
#include "command/reply.h"
#include "queue/queue.h"

namespace orvel::cmdbus {

inline constexpr std::string_view kSubjectPrefix = "orvel.cmd.";
inline constexpr std::string_view kIngressSubject = "orvel.work.cmd.ingress";
inline constexpr std::string_view kIngressGroup = "engine";
// Commands received and not yet taken by the engine loop, at most.
inline constexpr size_t kQueueSize = 64;

// "orvel.cmd." + engine_id.
std::string Subject(std::string_view engine_id);

// Told of every received message: source "bus" or "ingress", outcome
// "decoded" or "decode_error". Cheap, never failing, any thread.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void ObserveReceived(std::string_view source, std::string_view outcome) = 0;
};

class Bus {
 public:
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Publishes the request's command to Subject(engine_id). Nothing is
  // retried; no error does not mean the engine received it. Once published,
  // a request that waits for an answer gets the owner's, through Answers
  // (unavailable when it does not come in time, or at once without
  // Answers); on an error it is left unanswered.
  //   cmdbus: forward: command: encode: selector target cannot be forwarded
  //   cmdbus: forward: publish: <cause>
  base::Status Forward(const base::Context& ctx, std::string_view engine_id,
                       const command::Request& r);

  // Receives on Subject(self id) until ctx ends (then ok) or the stream
  // ends (its error, else the error of closing it, else ok). A message that
  // does not decode is logged ("cmdbus: run loop: decode command"), observed
  // and dropped. While Commands() is full the loop waits; a command waiting
  // when ctx ends is lost, as are those still in Commands(), and answered
  // unavailable to a sender that waits.
  //   cmdbus: run loop: subscribe: <cause>
  base::Status RunLoop(const base::Context& ctx);

  // Forwarded commands, up to kQueueSize of them waiting; the engine loop
  // applies them and never forwards them again.
  const base::Chan<command::Request>& Commands() const { return commands_; }

 private:
  friend std::unique_ptr<Bus> NewBus(std::shared_ptr<queue::Queue>, std::string, base::log::Logger,
                                     std::shared_ptr<Observer>, std::shared_ptr<Answers>);
  Bus(std::shared_ptr<queue::Queue> q, std::string self_id, base::log::Logger logger,
      std::shared_ptr<Observer> obs, std::shared_ptr<Answers> answers);

  const std::shared_ptr<queue::Queue> q_;
  const std::string self_id_;
  const base::log::Logger logger_;
  const std::shared_ptr<Observer> obs_;
  const std::shared_ptr<Answers> answers_;  // null: outcomes neither awaited nor sent
  const base::Chan<command::Request> commands_;
};

// Only assembles; obs and answers may be null.
std::unique_ptr<Bus> NewBus(std::shared_ptr<queue::Queue> q, std::string self_id,
                            base::log::Logger logger, std::shared_ptr<Observer> obs,
                            std::shared_ptr<Answers> answers = nullptr);

class Ingress;

// An option of NewIngress, applied in the order given.
struct IngressOption {
  std::function<void(Ingress&)> apply;
};

// How long a received command may wait for the engine loop to take it
// (default 20 s, below the NATS queue's 30 s acknowledgement wait).
IngressOption WithHandOffWait(absl::Duration d);
// Outcomes of submitted commands are awaited, and those of received ones
// sent, through answers; neither without it.
IngressOption WithAnswers(std::shared_ptr<Answers> answers);

class Ingress {
 public:
  Ingress(const Ingress&) = delete;
  Ingress& operator=(const Ingress&) = delete;

  // Publishes the request's command to kIngressSubject; its answer, as
  // Bus::Forward's, is the one of the engine that takes it.
  //   cmdbus: submit: command: encode: selector target cannot be forwarded
  //   cmdbus: submit: publish: <cause>
  base::Status Submit(const base::Context& ctx, const command::Request& r);

  // Takes commands from kIngressSubject as a member of kIngressGroup until
  // ctx ends (then ok) or the stream ends (as Bus::RunLoop). A command is
  // acknowledged only once the engine loop has taken it from Commands(); up
  // to kQueueSize wait for that. One not taken within the hand-off wait of
  // its arrival is handed back to the group (logged, "cmdbus: run loop:
  // command not taken in time"); those still waiting when ctx ends are left
  // unacknowledged, so the queue delivers them again. A command handed back
  // or left is not answered here: whichever engine takes it again answers. A message that does
  // not decode is logged, observed and acknowledged (not delivered again).
  //   cmdbus: run loop: subscribe: <cause>
  base::Status RunLoop(const base::Context& ctx);

  // Intake commands, handed over one at a time as the engine loop takes
  // them; it applies them like local commands.
  const base::Chan<command::Request>& Commands() const { return commands_; }

 private:
  friend IngressOption WithHandOffWait(absl::Duration d);
  friend IngressOption WithAnswers(std::shared_ptr<Answers> answers);
  friend std::unique_ptr<Ingress> NewIngress(std::shared_ptr<queue::Queue>, base::log::Logger,
                                             std::shared_ptr<Observer>,
                                             std::initializer_list<IngressOption>);
  struct Held;

  Ingress(std::shared_ptr<queue::Queue> q, base::log::Logger logger, std::shared_ptr<Observer> obs);
  void Feed(const base::Context& ctx, const base::Chan<Held>& held);
  void HandBack(const queue::Message& m);

  const std::shared_ptr<queue::Queue> q_;
  const base::log::Logger logger_;
  const std::shared_ptr<Observer> obs_;
  absl::Duration hand_off_wait_;
  std::shared_ptr<Answers> answers_;  // null: outcomes neither awaited nor sent
  // Unbuffered: a send completes when the engine loop takes the command.
  const base::Chan<command::Request> commands_;
};

// Only assembles; obs may be null.
std::unique_ptr<Ingress> NewIngress(std::shared_ptr<queue::Queue> q, base::log::Logger logger,
                                    std::shared_ptr<Observer> obs,
                                    std::initializer_list<IngressOption> options = {});

}  // namespace orvel::cmdbus
