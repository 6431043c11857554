#include "cmdbus/cmdbus.h"

#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "base/strings.h"
#include "command/envelope.h"

namespace orvel::cmdbus {
namespace {

constexpr absl::Duration kDefaultHandOffWait = absl::Seconds(20);

class NoObserver final : public Observer {
 public:
  void ObserveReceived(std::string_view, std::string_view) override {}
};

std::shared_ptr<Observer> OrNoObserver(std::shared_ptr<Observer> obs) {
  return obs ? std::move(obs) : std::make_shared<NoObserver>();
}

base::Status Publish(queue::Queue& q, const base::Context& ctx, std::string_view subject,
                     const command::Command& c, const command::ReplyTo* to, std::string_view what) {
  base::Result<std::string> data = to != nullptr ? command::Encode(c, *to) : command::Encode(c);
  if (!data.ok()) return base::Wrap(data.error(), absl::StrCat("cmdbus: ", base::ToAbsl(what)));
  base::Status st = q.Publish(ctx, subject, *data);
  if (!st.ok()) {
    return base::Wrap(st.error(), absl::StrCat("cmdbus: ", base::ToAbsl(what), ": publish"));
  }
  return base::OkStatus();
}

// How a receiving loop ends: ok once its context has ended, else the
// stream's error, else the error of closing the stream.
base::Status EndLoop(const base::Context& ctx, queue::Subscription& sub) {
  base::Status kept = sub.Err();
  base::Status closed = sub.Close();
  if (kept.ok()) kept = closed;
  if (ctx.Done()) return base::OkStatus();
  return kept;
}

// Publishes r's command and, when r waits for an answer, arranges for the
// receiver's to come back through answers.
base::Status PublishRequest(queue::Queue& q, Answers* answers, const base::Context& ctx,
                            std::string_view subject, const command::Request& r,
                            std::string_view what) {
  if (!r.responder) return Publish(q, ctx, subject, r.command, nullptr, what);
  if (answers == nullptr) {
    ORVEL_RETURN_IF_ERROR(Publish(q, ctx, subject, r.command, nullptr, what));
    r.Answer(command::NewOutcomeError(command::kErrUnavailable,
                                      "cmdbus: sent with no way back for its answer"));
    return base::OkStatus();
  }
  const command::ReplyTo to = answers->Expect(r.responder);
  base::Status st = Publish(q, ctx, subject, r.command, &to, what);
  if (!st.ok()) answers->Forget(to.request_id);
  return st;
}

}  // namespace

std::string Subject(std::string_view engine_id) {
  return absl::StrCat(base::ToAbsl(kSubjectPrefix), base::ToAbsl(engine_id));
}

Bus::Bus(std::shared_ptr<queue::Queue> q, std::string self_id, base::log::Logger logger,
         std::shared_ptr<Observer> obs, std::shared_ptr<Answers> answers)
    : q_(std::move(q)),
      self_id_(std::move(self_id)),
      logger_(std::move(logger)),
      obs_(OrNoObserver(std::move(obs))),
      answers_(std::move(answers)),
      commands_(kQueueSize) {}

base::Status Bus::Forward(const base::Context& ctx, std::string_view engine_id,
                          const command::Request& r) {
  return PublishRequest(*q_, answers_.get(), ctx, Subject(engine_id), r, "forward");
}

base::Status Bus::RunLoop(const base::Context& ctx) {
  base::Result<std::unique_ptr<queue::Subscription>> sub =
      q_->Subscribe(ctx, Subject(self_id_), "");
  if (!sub.ok()) return base::Wrap(sub.error(), "cmdbus: run loop: subscribe");
  while ((*sub)->Next(ctx)) {
    base::Result<command::Received> c = command::DecodeReceived((*sub)->Data().data);
    if (!c.ok()) {
      logger_.Error("cmdbus: run loop: decode command", {{"error", c.error()}});
      obs_->ObserveReceived("bus", "decode_error");
      continue;
    }
    obs_->ObserveReceived("bus", "decoded");
    // Lost from here on when it is not taken, which its responder answers.
    command::Request r(std::move(c->command),
                       answers_ ? answers_->ResponderFor(std::move(c->reply_to)) : nullptr);
    if (!commands_.Send(ctx, std::move(r)).ok()) break;
  }
  return EndLoop(ctx, **sub);
}

std::unique_ptr<Bus> NewBus(std::shared_ptr<queue::Queue> q, std::string self_id,
                            base::log::Logger logger, std::shared_ptr<Observer> obs,
                            std::shared_ptr<Answers> answers) {
  return std::unique_ptr<Bus>(new Bus(std::move(q), std::move(self_id), std::move(logger),
                                      std::move(obs), std::move(answers)));
}

// A received command waiting for the engine loop, with the message to
// acknowledge once it is taken, the time by which it must be and where its
// answer goes.
struct Ingress::Held {
  command::Command command;
  command::ReplyTo reply_to;
  queue::Message msg;
  absl::Time deadline;
};

IngressOption WithHandOffWait(absl::Duration d) {
  return {[d](Ingress& in) { in.hand_off_wait_ = d; }};
}

IngressOption WithAnswers(std::shared_ptr<Answers> answers) {
  return {[answers = std::move(answers)](Ingress& in) { in.answers_ = answers; }};
}

Ingress::Ingress(std::shared_ptr<queue::Queue> q, base::log::Logger logger,
                 std::shared_ptr<Observer> obs)
    : q_(std::move(q)),
      logger_(std::move(logger)),
      obs_(OrNoObserver(std::move(obs))),
      hand_off_wait_(kDefaultHandOffWait),
      commands_(0) {}

base::Status Ingress::Submit(const base::Context& ctx, const command::Request& r) {
  return PublishRequest(*q_, answers_.get(), ctx, kIngressSubject, r, "submit");
}

base::Status Ingress::RunLoop(const base::Context& ctx) {
  // The queue holds back what exceeds the room of held commands, so a
  // message never waits unseen while its acknowledgement wait runs.
  base::Result<std::unique_ptr<queue::Subscription>> sub = q_->Subscribe(
      ctx, kIngressSubject, kIngressGroup, {.max_in_flight = static_cast<int>(kQueueSize)});
  if (!sub.ok()) return base::Wrap(sub.error(), "cmdbus: run loop: subscribe");

  const base::Chan<Held> held(kQueueSize);
  auto [feed_ctx, stop_feeding] = base::WithCancel(ctx);
  std::thread feeder([this, &held, feed_ctx = feed_ctx] { Feed(feed_ctx, held); });

  while ((*sub)->Next(ctx)) {
    const queue::Message& m = (*sub)->Data();
    base::Result<command::Received> c = command::DecodeReceived(m.data);
    if (!c.ok()) {
      logger_.Error("cmdbus: run loop: decode command", {{"error", c.error()}});
      obs_->ObserveReceived("ingress", "decode_error");
      if (base::Status st = m.Ack(); !st.ok()) {
        logger_.Error("cmdbus: run loop: ack decode error", {{"error", st}});
      }
      continue;
    }
    obs_->ObserveReceived("ingress", "decoded");
    const absl::Time deadline = absl::Now() + hand_off_wait_;
    auto [room_ctx, cancel] = base::WithDeadline(ctx, deadline);
    const base::Status st =
        held.Send(room_ctx, Held{std::move(c->command), std::move(c->reply_to), m, deadline});
    cancel();
    if (st.ok()) continue;
    if (ctx.Done()) break;
    HandBack(m);
  }

  stop_feeding();
  feeder.join();
  return EndLoop(ctx, **sub);
}

void Ingress::Feed(const base::Context& ctx, const base::Chan<Held>& held) {
  for (;;) {
    base::Result<Held> h = held.Recv(ctx);
    if (!h.ok()) return;
    auto [take_ctx, cancel] = base::WithDeadline(ctx, h->deadline);
    std::shared_ptr<command::Responder> responder =
        answers_ ? answers_->ResponderFor(h->reply_to) : nullptr;
    const base::Status st =
        commands_.Send(take_ctx, command::Request(std::move(h->command), responder));
    cancel();
    // Not taken: the queue delivers it again, and its next taker answers.
    if (!st.ok() && responder) responder->Pass();
    responder.reset();
    if (st.ok()) {
      if (base::Status ack = h->msg.Ack(); !ack.ok()) {
        logger_.Error("cmdbus: run loop: ack", {{"error", ack}});
      }
      continue;
    }
    // Stopping: left unacknowledged for the queue to deliver again.
    if (ctx.Done()) return;
    HandBack(h->msg);
  }
}

// Past its hand-off wait a command goes back to the group at once rather
// than when the queue's acknowledgement wait runs out, which would also
// deliver it a second time if this engine took it late.
void Ingress::HandBack(const queue::Message& m) {
  logger_.Warn("cmdbus: run loop: command not taken in time",
               {{"waited", hand_off_wait_}, {"delivered", m.delivered}});
  if (base::Status st = m.Nak(); !st.ok()) {
    logger_.Error("cmdbus: run loop: nak", {{"error", st}});
  }
}

std::unique_ptr<Ingress> NewIngress(std::shared_ptr<queue::Queue> q, base::log::Logger logger,
                                    std::shared_ptr<Observer> obs,
                                    std::initializer_list<IngressOption> options) {
  auto in = std::unique_ptr<Ingress>(new Ingress(std::move(q), std::move(logger), std::move(obs)));
  for (const IngressOption& o : options) o.apply(*in);
  return in;
}

}  // namespace orvel::cmdbus
