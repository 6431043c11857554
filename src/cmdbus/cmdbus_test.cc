// The bus and the ingress over the memory queue.

#include "cmdbus/cmdbus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "cmdbus/test_helpers.h"
#include "command/command.h"
#include "command/envelope.h"
#include "command/reply.h"
#include "labels/selector.h"
#include "queue/queue.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace cmdbus = orvel::cmdbus;
namespace command = orvel::command;
namespace queue = orvel::queue;
using cmdbus::testing::Ack;
using cmdbus::testing::CommentOf;
using cmdbus::testing::CountingObserver;
using cmdbus::testing::Running;
using cmdbus::testing::SignalingQueue;
using cmdbus::testing::Take;
using ::testing::HasSubstr;

// An envelope of a version no reader takes.
constexpr std::string_view kOldEnvelope =
    R"({"version":1,"verb":"remove_acknowledgement","remove_acknowledgement":{"object_id":"web1"}})";

// Each test gets a queue, log and observer of its own, and the buses and ingresses it makes
// through these helpers share them. Counts therefore add up over the loops of a test: three buses
// decoding one command each give 3.
class CmdbusTest : public ::testing::Test {
 protected:
  std::unique_ptr<cmdbus::Bus> NewBus(std::string id) {
    return cmdbus::NewBus(q_, std::move(id), logger_, obs_);
  }
  std::unique_ptr<cmdbus::Ingress> NewIngress(std::initializer_list<cmdbus::IngressOption> o = {}) {
    return cmdbus::NewIngress(q_, logger_, obs_, o);
  }
  // Starts the loop on its own thread and returns once a subscription was reported, so a message
  // published afterwards finds its receiver. The signal does not say who subscribed, so loops are
  // started one after another. The service is held by reference and has to outlive the returned
  // Running.
  template <class T>
  std::unique_ptr<Running> Run(T& service) {
    auto r = std::make_unique<Running>(
        [&service](const base::Context& ctx) { return service.RunLoop(ctx); });
    EXPECT_TRUE(q_->WaitSubscribed());
    return r;
  }
  // The first message a fresh member of the group "engine" gets: what the
  // group still holds, else the fence published after subscribing.
  std::string FirstForAnotherMember() {
    // Subscribing goes before publishing the fence, so that what the group still holds can come
    // ahead of it.
    auto sub = q_->Subscribe(ctx_, cmdbus::kIngressSubject, cmdbus::kIngressGroup);
    EXPECT_TRUE(sub.ok());
    if (!sub.ok()) return "";
    // Takes the signal of the subscription just made; left in the channel, it would let a later
    // Run return before its own loop has subscribed.
    EXPECT_TRUE(q_->WaitSubscribed());
    EXPECT_TRUE(q_->Publish(ctx_, cmdbus::kIngressSubject, *command::Encode(Ack("fence"))).ok());
    // On a timeout got stays empty, which equals no comment the tests expect.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(10));
    std::string got;
    if ((*sub)->Next(ctx)) {
      base::Result<command::Command> c = command::Decode((*sub)->Data().data);
      // Bytes that do not decode are returned as they are, so a bad envelope delivered again shows
      // up in the failed comparison.
      got = c.ok() ? CommentOf(*c) : (*sub)->Data().data;
    }
    cancel();
    (*sub)->Close().IgnoreError();
    return got;
  }

  const base::Context ctx_;
  // The wrapper is what makes WaitSubscribed possible; messages still travel through the memory
  // queue inside it.
  std::shared_ptr<SignalingQueue> q_ =
      std::make_shared<SignalingQueue>(std::shared_ptr<queue::Queue>(queue::NewMemoryQueue()));
  // Stands before logger_, whose initializer reads it: members are initialized in the order of
  // their declaration.
  std::shared_ptr<base::log::MemorySink> logs_ = std::make_shared<base::log::MemorySink>();
  base::log::Logger logger_ = base::log::NewLogger(logs_);
  std::shared_ptr<CountingObserver> obs_ = std::make_shared<CountingObserver>();
};

TEST_F(CmdbusTest, AForwardedCommandReachesOnlyTheNamedEngine) {
  // The id goes into the subject as it is, dots included. The subject of e1 is thus a prefix of
  // that of e1.x, and the commands below show that the two are still kept apart.
  EXPECT_EQ(cmdbus::Subject("web.example.org"), "orvel.cmd.web.example.org");
  auto e1 = NewBus("e1");
  auto e1x = NewBus("e1.x");
  auto e2 = NewBus("e2");
  auto r1 = Run(*e1);
  auto r1x = Run(*e1x);
  auto r2 = Run(*e2);

  ORVEL_ASSERT_OK(e2->Forward(ctx_, "e1", Ack("for e1")));
  ORVEL_ASSERT_OK(e1->Forward(ctx_, "e2", Ack("for e2")));
  // Sent last, so a command that had strayed to e1.x would be taken before it.
  ORVEL_ASSERT_OK(e1->Forward(ctx_, "e1.x", Ack("fence")));
  ORVEL_ASSERT_OK_AND_ASSIGN(command::Command c1, Take(e1->Commands()));
  EXPECT_EQ(c1, Ack("for e1"));
  ORVEL_ASSERT_OK_AND_ASSIGN(command::Command c2, Take(e2->Commands()));
  EXPECT_EQ(CommentOf(c2), "for e2");
  ORVEL_ASSERT_OK_AND_ASSIGN(command::Command cx, Take(e1x->Commands()));
  EXPECT_EQ(CommentOf(cx), "fence") << "nothing else came to e1.x";
  EXPECT_EQ(obs_->Count("bus", "decoded"), 3);

  // Stopped by hand because the destructor of Running ignores the loop's result.
  ORVEL_EXPECT_OK(r1->Stop());
  ORVEL_EXPECT_OK(r1x->Stop());
  ORVEL_EXPECT_OK(r2->Stop());
}

TEST_F(CmdbusTest, TheBusDropsAndCountsWhatDoesNotDecode) {
  auto bus = NewBus("e1");
  auto running = Run(*bus);
  // Put on the queue directly, since Forward encodes a command itself and could not produce this
  // envelope.
  ORVEL_ASSERT_OK(q_->Publish(ctx_, cmdbus::Subject("e1"), kOldEnvelope));
  // Follows the bad envelope on the same subject. Once it has been taken, the loop is past the bad
  // one and both counts can be read without waiting.
  ORVEL_ASSERT_OK(bus->Forward(ctx_, "e1", Ack("after")));
  ORVEL_ASSERT_OK_AND_ASSIGN(command::Command c, Take(bus->Commands()));
  EXPECT_EQ(CommentOf(c), "after");
  EXPECT_EQ(obs_->Count("bus", "decode_error"), 1);
  EXPECT_EQ(obs_->Count("bus", "decoded"), 1);
  EXPECT_THAT(logs_->Text(), HasSubstr("level=ERROR msg=\"cmdbus: run loop: decode command\" "
                                       "error=\"command: decode: unsupported wire version 1\""));
  ORVEL_EXPECT_OK(running->Stop());
}

TEST_F(CmdbusTest, TheBusHoldsSixtyFourAndEndsWellWhileTheNextWaitsForRoom) {
  auto bus = NewBus("e1");
  auto running = Run(*bus);
  // The memory queue's own buffer for a subscriber also holds 64, so the
  // 65th is sent once the loop has taken the others from it.
  for (int i = 0; i < 64; ++i) ORVEL_ASSERT_OK(bus->Forward(ctx_, "e1", Ack(absl::StrCat(i))));
  ASSERT_TRUE(obs_->WaitFor("bus", "decoded", 64));
  ORVEL_ASSERT_OK(bus->Forward(ctx_, "e1", Ack("64")));
  // A command is counted as decoded before it is handed over. The count reaches 65 while
  // Commands() holds 64, so the last one is in the hands of the blocked loop.
  ASSERT_TRUE(obs_->WaitFor("bus", "decoded", 65));
  EXPECT_EQ(bus->Commands().Len(), 64u) << "the 65th waits";
  // Cancelling has to free a loop that is blocked on a full channel, and the loop still ends with
  // an ok status.
  ORVEL_EXPECT_OK(running->Stop());
  // What was buffered before the stop can still be read after it, oldest first.
  ORVEL_ASSERT_OK_AND_ASSIGN(command::Command first, Take(bus->Commands()));
  EXPECT_EQ(CommentOf(first), "0");
}

TEST_F(CmdbusTest, TheBusEndsWellWhenItsStreamEnds) {
  auto bus = NewBus("e1");
  auto running = Run(*bus);
  // Ends the stream while the loop's context stays live. Wait is used below because Stop would
  // cancel the context, and the test could not tell which of the two ended the loop.
  ORVEL_ASSERT_OK(q_->Close());
  ORVEL_EXPECT_OK(running->Wait());
}

TEST_F(CmdbusTest, ForwardAndSubmitReportEncodingAndPublishingFailures) {
  auto bus = NewBus("e1");
  auto ingress = NewIngress();
  // A command with a selector target cannot be encoded, so it fails before anything reaches the
  // queue.
  const command::Command selector = command::NewAcknowledgeProblem(
      command::NewSelectorTarget(orvel::labels::NewSelector("env=prod").value(),
                                 command::Kind::kHost),
      false, false, "op", "all of prod");
  auto running = Run(*bus);

  base::Status st = bus->Forward(ctx_, "e1", selector);
  EXPECT_EQ(st.ToString(), "cmdbus: forward: command: encode: selector target cannot be forwarded");
  st = ingress->Submit(ctx_, selector);
  EXPECT_EQ(st.ToString(), "cmdbus: submit: command: encode: selector target cannot be forwarded");
  // Had the refused command been published, it would be taken ahead of this one.
  ORVEL_ASSERT_OK(bus->Forward(ctx_, "e1", Ack("fence")));
  ORVEL_ASSERT_OK_AND_ASSIGN(command::Command c, Take(bus->Commands()));
  EXPECT_EQ(CommentOf(c), "fence") << "the refused command was not published";
  // No ingress loop runs in this test, so a command left behind by the refused Submit would still
  // be waiting for the group.
  EXPECT_EQ(FirstForAnotherMember(), "fence");

  // From here on the commands encode well and publishing is what fails. The text names that step,
  // and the queue's own error is still found through the wrapping.
  ORVEL_ASSERT_OK(q_->Close());
  st = bus->Forward(ctx_, "e1", Ack("late"));
  EXPECT_EQ(st.ToString(), "cmdbus: forward: publish: queue: closed");
  EXPECT_TRUE(base::Is(st, queue::kErrQueueClosed));
  EXPECT_EQ(ingress->Submit(ctx_, Ack("late")).ToString(),
            "cmdbus: submit: publish: queue: closed");
  ORVEL_EXPECT_OK(running->Wait());
}

// RunLoop is called on the test's own thread. Run would wait ten seconds for a subscription
// signal, which SignalingQueue sends only when subscribing succeeds.
TEST_F(CmdbusTest, AFailedSubscriptionEndsTheLoopAtOnce) {
  ORVEL_ASSERT_OK(q_->Close());
  base::Status st = NewBus("e1")->RunLoop(ctx_);
  EXPECT_EQ(st.ToString(), "cmdbus: run loop: subscribe: queue: closed");
  st = NewIngress()->RunLoop(ctx_);
  EXPECT_EQ(st.ToString(), "cmdbus: run loop: subscribe: queue: closed");
  EXPECT_TRUE(base::Is(st, queue::kErrQueueClosed));
}

TEST_F(CmdbusTest, TheIngressAcknowledgesOnlyWhatTheEngineLoopTook) {
  auto first = NewIngress();
  auto running = Run(*first);
  ORVEL_ASSERT_OK(first->Submit(ctx_, Ack("untaken")));
  // Shows that the ingress has received the command; stopping earlier could leave it unread in the
  // queue and prove nothing about acknowledgement.
  ASSERT_TRUE(obs_->WaitFor("ingress", "decoded", 1));
  ORVEL_EXPECT_OK(running->Stop()) << "stopped while the command waits for the engine loop";

  auto second = NewIngress();
  // The old Running is destroyed by this assignment. Stop has already joined its thread, so its
  // destructor has nothing left to do.
  running = Run(*second);
  ORVEL_ASSERT_OK_AND_ASSIGN(command::Command c, Take(second->Commands()));
  EXPECT_EQ(CommentOf(c), "untaken") << "delivered again to the next member";
  ORVEL_EXPECT_OK(running->Stop());
  // With the command acknowledged the group holds nothing, and the fence comes first.
  EXPECT_EQ(FirstForAnotherMember(), "fence") << "the taken command was acknowledged";
}

TEST_F(CmdbusTest, TheIngressHandsBackACommandNotTakenInTime) {
  // A short wait keeps the test quick: the command has to go untaken for the whole of it once.
  auto ingress = NewIngress({cmdbus::WithHandOffWait(absl::Milliseconds(200))});
  auto running = Run(*ingress);
  ORVEL_ASSERT_OK(ingress->Submit(ctx_, Ack("slow")));
  // Nobody reads Commands() yet, so after 200 ms the command goes back to the group. This ingress
  // is the only member, receives it again and counts a second decode.
  ASSERT_TRUE(obs_->WaitFor("ingress", "decoded", 2)) << "handed back and delivered again";
  // If this take misses the second wait as well, the command comes round again within the ten
  // seconds Take allows.
  ORVEL_ASSERT_OK_AND_ASSIGN(command::Command c, Take(ingress->Commands()));
  EXPECT_EQ(CommentOf(c), "slow");
  EXPECT_THAT(logs_->Text(), HasSubstr("level=WARN msg=\"cmdbus: run loop: command not taken in "
                                       "time\" waited=200ms delivered=1"));
  ORVEL_EXPECT_OK(running->Stop());
}

TEST_F(CmdbusTest, TheIngressAcknowledgesWhatDoesNotDecode) {
  auto ingress = NewIngress();
  auto running = Run(*ingress);
  ORVEL_ASSERT_OK(q_->Publish(ctx_, cmdbus::kIngressSubject, kOldEnvelope));
  ASSERT_TRUE(obs_->WaitFor("ingress", "decode_error", 1));
  ORVEL_EXPECT_OK(running->Stop());
  // An envelope left unacknowledged would be held for the group, and the helper would return its
  // raw text in place of the fence.
  EXPECT_EQ(FirstForAnotherMember(), "fence") << "not delivered again";
  EXPECT_THAT(logs_->Text(), HasSubstr("msg=\"cmdbus: run loop: decode command\""));
}

TEST_F(CmdbusTest, TheIngressHoldsSixtyFourAndReceivesTheNextOnlyAfterATake) {
  auto ingress = NewIngress();
  auto running = Run(*ingress);
  for (int i = 0; i < 65; ++i) ORVEL_ASSERT_OK(ingress->Submit(ctx_, Ack(absl::StrCat(i))));
  ASSERT_TRUE(obs_->WaitFor("ingress", "decoded", 64));
  // WaitFor is content with 64 or more; the exact count shows that the 65th has not been received.
  EXPECT_EQ(obs_->Count("ingress", "decoded"), 64);
  // Taking the first command makes room for the last one, and the order of submission is kept
  // throughout.
  for (int i = 0; i < 65; ++i) {
    ORVEL_ASSERT_OK_AND_ASSIGN(command::Command c, Take(ingress->Commands()));
    EXPECT_EQ(CommentOf(c), absl::StrCat(i));
  }
  // A count above 65 would mean that some command was delivered twice.
  EXPECT_EQ(obs_->Count("ingress", "decoded"), 65);
  ORVEL_EXPECT_OK(running->Stop());
  EXPECT_EQ(FirstForAnotherMember(), "fence") << "all 65 acknowledged";
}

// What the receiver of a forwarded request does with it is the sender's
// answer: applied, refused with its reason, or lost.
TEST_F(CmdbusTest, AForwardedRequestIsAnsweredWithWhatItsReceiverSays) {
  auto answers1 = cmdbus::NewAnswers(q_, "a1", logger_);
  auto answers2 = cmdbus::NewAnswers(q_, "a2", logger_);
  EXPECT_EQ(answers1->Subject(), "orvel.cmd.answer.a1");
  auto e1 = cmdbus::NewBus(q_, "e1", logger_, obs_, answers1);
  auto e2 = cmdbus::NewBus(q_, "e2", logger_, obs_, answers2);
  // The answers loops subscribe before anything is forwarded, so an answer finds the sender's
  // subject already listened to.
  auto ra1 = Run(*answers1);
  auto ra2 = Run(*answers2);
  auto r1 = Run(*e1);
  auto r2 = Run(*e2);
  const struct {
    const char* name;
    std::optional<base::Status> answer;  // none: the receiver drops it
    const base::Error* kind;             // null: ok
    std::string text;
  } cases[] = {
      {"applied", base::OkStatus(), nullptr, ""},
      {"refused",
       command::NewOutcomeError(command::kErrNotFound,
                                R"(engine: acknowledge for an unknown object "web1")"),
       &command::kErrNotFound, R"(engine: acknowledge for an unknown object "web1")"},
      {"lost", std::nullopt, &command::kErrUnavailable, "command: dropped before it was applied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request travels to the receiver, while reply stays with the sender and is completed by
    // the answer that comes back.
    auto [req, reply] = command::NewRequest(Ack(c.name));
    ORVEL_ASSERT_OK(e1->Forward(ctx_, "e2", req));
    {
      // This scope ends the life of the received request before the sender waits. In the "lost"
      // case got is destroyed unanswered, and that is what sends the unavailable answer; kept
      // alive, it would leave the sender waiting.
      auto [ctx, cancel] = base::WithTimeout(ctx_, absl::Seconds(10));
      base::Result<command::Request> got = e2->Commands().Recv(ctx);
      cancel();
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(CommentOf(got->command), c.name);
      if (c.answer) got->Answer(*c.answer);
    }
    auto [ctx, cancel] = base::WithTimeout(ctx_, absl::Seconds(10));
    const base::Status answer = reply->Wait(ctx);
    cancel();
    // Tells an answer that came from a wait that merely ran out after ten seconds.
    ASSERT_TRUE(reply->Outcome().has_value());
    EXPECT_EQ(answer.ToString(), c.text);
    // The kind is checked besides the text, because an error that crossed the queue has to remain
    // testable with base::Is.
    if (c.kind != nullptr) {
      EXPECT_TRUE(base::Is(answer, *c.kind));
    }
  }
  for (auto* r : {r1.get(), r2.get(), ra1.get(), ra2.get()}) ORVEL_EXPECT_OK(r->Stop());
}

// A sender never waits without bound: no answer within the wait, or the
// answers stopping, answers unavailable.
TEST_F(CmdbusTest, ARequestNobodyAnswersIsAnsweredUnavailable) {
  // The two waits separate the two endings: 50 ms runs out during the test, while a request
  // waiting an hour can only be ended here by stopping its answers. Both buses merely send, so
  // their loops are not run.
  auto quick = cmdbus::NewAnswers(q_, "quick", logger_, absl::Milliseconds(50));
  auto patient = cmdbus::NewAnswers(q_, "patient", logger_, absl::Hours(1));
  auto to_quick = cmdbus::NewBus(q_, "e1", logger_, obs_, quick);
  auto to_patient = cmdbus::NewBus(q_, "e1", logger_, obs_, patient);
  auto rq = Run(*quick);
  auto rp = Run(*patient);
  auto [first, first_reply] = command::NewRequest(Ack("to nobody"));
  auto [second, second_reply] = command::NewRequest(Ack("to nobody either"));
  ORVEL_ASSERT_OK(to_quick->Forward(ctx_, "nobody", first));
  ORVEL_ASSERT_OK(to_patient->Forward(ctx_, "nobody", second));
  auto [ctx, cancel] = base::WithTimeout(ctx_, absl::Seconds(10));
  base::Status st = first_reply->Wait(ctx);
  EXPECT_EQ(st.ToString(), "cmdbus: no answer within 50ms");
  EXPECT_TRUE(base::Is(st, command::kErrUnavailable));
  // The first request's wait has run out, yet the second is still open: each Answers keeps its own
  // bound.
  EXPECT_FALSE(second_reply->Outcome().has_value());
  ORVEL_EXPECT_OK(rp->Stop());
  st = second_reply->Wait(ctx);
  cancel();
  EXPECT_EQ(st.ToString(), "cmdbus: stopped before the answer came");
  ORVEL_EXPECT_OK(rq->Stop());
}

// An ingress command handed back to the group gets no answer from the
// member that let it go: the member that takes it answers.
TEST_F(CmdbusTest, AnIngressCommandHandedBackIsAnsweredOnlyByItsTaker) {
  auto console_answers = cmdbus::NewAnswers(q_, "console", logger_);
  auto engine_answers = cmdbus::NewAnswers(q_, "engine", logger_);
  // The console only submits and its loop is not run, so the engine's ingress is the sole member
  // of the group and gets the command both times.
  auto console = NewIngress({cmdbus::WithAnswers(console_answers)});
  auto engine = NewIngress(
      {cmdbus::WithHandOffWait(absl::Milliseconds(200)), cmdbus::WithAnswers(engine_answers)});
  auto rc = Run(*console_answers);
  auto re = Run(*engine_answers);
  auto running = Run(*engine);
  auto [req, reply] = command::NewRequest(Ack("slow"));
  ORVEL_ASSERT_OK(console->Submit(ctx_, req));
  ASSERT_TRUE(obs_->WaitFor("ingress", "decoded", 2)) << "handed back and delivered again";
  // Letting the command go back to the group must not count as dropping it, which would have
  // answered unavailable by now.
  EXPECT_FALSE(reply->Outcome().has_value());
  auto [ctx, cancel] = base::WithTimeout(ctx_, absl::Seconds(10));
  // Received whole rather than through Take, which keeps the command alone and would drop the
  // request without an answer.
  base::Result<command::Request> got = engine->Commands().Recv(ctx);
  ASSERT_TRUE(got.ok());
  got->Answer(base::OkStatus());
  ORVEL_EXPECT_OK(reply->Wait(ctx));
  cancel();
  for (auto* r : {running.get(), re.get(), rc.get()}) ORVEL_EXPECT_OK(r->Stop());
}

}  // namespace
