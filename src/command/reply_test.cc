#include "command/reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace command = orvel::command;

command::Command Remove() {
  return command::NewRemoveAcknowledgement(
      command::NewObjectTarget(orvel::state::NewHostID("web1")));
}

// The first answer stands, whoever gives it and on whatever thread, and
// every waiter and every function told of it sees that one.
TEST(Reply, TheFirstAnswerStandsForEveryWaiter) {
  auto [req, reply] = command::NewRequest(Remove());
  std::vector<std::string> told;
  reply->OnComplete([&](const base::Status& st) { told.push_back("before: " + st.ToString()); });
  base::Status waited;
  std::thread waiter([&, r = reply] { waited = r->Wait(base::Context::Background()); });
  const base::Error first = command::NewOutcomeError(command::kErrNotFound, "engine: gone");
  std::thread answerer([req = req, first] { req.Answer(first); });
  answerer.join();
  waiter.join();
  req.Answer(base::OkStatus());
  reply->OnComplete([&](const base::Status& st) { told.push_back("after: " + st.ToString()); });
  EXPECT_EQ(waited.ToString(), "engine: gone");
  EXPECT_TRUE(base::Is(waited, command::kErrNotFound));
  EXPECT_THAT(told, ::testing::ElementsAre("before: engine: gone", "after: engine: gone"));
  ASSERT_TRUE(reply->Outcome().has_value());
  EXPECT_TRUE(base::Is(*reply->Outcome(), command::kErrNotFound));
}

// A waiter whose context ends first gets the context's error, and the reply
// stays open for the answer that comes later.
TEST(Reply, AWaitCutShortLeavesTheReplyOpen) {
  auto [req, reply] = command::NewRequest(Remove());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Milliseconds(5));
  EXPECT_TRUE(base::Is(reply->Wait(ctx), base::kErrDeadlineExceeded));
  cancel();
  EXPECT_FALSE(reply->Outcome().has_value());
  req.Answer(base::OkStatus());
  EXPECT_TRUE(reply->Wait(ctx).ok()) << "an answer there wins over the ended context";
}

// Whatever path a request takes, it cannot be lost unanswered: the last copy
// going answers unavailable; a copy answered before it keeps its answer.
TEST(Reply, ARequestDroppedUnansweredAnswersUnavailable) {
  struct Case {
    const char* name;
    bool answer_first;
  };
  for (const Case c : {Case{"dropped", false}, Case{"answered, then dropped", true}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<command::Reply> reply;
    {
      auto [req, r] = command::NewRequest(Remove());
      reply = r;
      command::Request copy = req;
      if (c.answer_first) copy.Answer(base::OkStatus());
    }
    ASSERT_TRUE(reply->Outcome().has_value());
    if (c.answer_first) {
      EXPECT_TRUE(reply->Outcome()->ok());
    } else {
      EXPECT_TRUE(base::Is(*reply->Outcome(), command::kErrUnavailable));
      EXPECT_EQ(reply->Outcome()->ToString(), "command: dropped before it was applied");
    }
  }
  // A bare command has nobody to answer.
  command::Request bare(Remove());
  EXPECT_EQ(bare.responder, nullptr);
  bare.Answer(base::OkStatus());
}

TEST(Reply, WrappedOutcomesKeepBothKindAndCause) {
  const base::Error cause("commit: batch of 2: disk full");
  const base::Error e =
      command::WrapOutcomeError(command::kErrUnavailable, cause, "engine: stopped");
  EXPECT_EQ(e.Text(), "engine: stopped: commit: batch of 2: disk full");
  EXPECT_TRUE(base::Is(e, command::kErrUnavailable));
  EXPECT_TRUE(base::Is(e, cause));
  EXPECT_FALSE(base::Is(e, command::kErrNotFound));
}

}  // namespace
