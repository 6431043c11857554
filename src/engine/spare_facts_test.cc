/*
 * Checks the reuse of facts and lists by comparing addresses taken before Keep with those handed
 * out after it, then reads the contents to see that reused memory holds only the new values. Each
 * test makes its facts through SpareFacts, gives them back in a list or a decision, and asks for
 * new ones.
 */
#include "engine/spare_facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <variant>
#include <vector>

#include "base/time.h"
#include "engine/ports.h"
#include "eventlog/payload.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace orvel::engine {
namespace {

using ::testing::UnorderedElementsAre;

const base::Time kAt = base::Time::FromUnixSeconds(1'772'359'200);

state::CheckResult Result(std::string_view host, state::Status status, std::string_view output) {
  state::CheckResult r;
  r.object_id = state::NewHostID(std::string(host));
  r.status = status;
  r.output = std::string(output);
  r.executed_at = kAt;
  return r;
}

// The reference points into the payload, so it is good only while the fact is held. std::get
// throws when the fact is of another kind.
const state::ObjectID& RetiredID(const commit::Fact& fact) {
  return std::get<eventlog::ObjectRetired>(*fact).id;
}

TEST(SpareFacts, ReusesTheMemoryOfAFactNobodyElseHolds) {
  SpareFacts spare;
  commit::Fact first = spare.NewFact(eventlog::NewObjectRetired(state::NewHostID("a"), kAt));
  const eventlog::Payload* memory = first.get();
  // Moved, so that the list becomes the only holder. With a copy, first would still count as a
  // second holder and Keep would pass the fact over.
  std::vector<commit::Fact> facts{std::move(first)};
  spare.Keep(facts);

  commit::Fact again = spare.NewFact(eventlog::NewObjectRetired(state::NewHostID("b"), kAt));
  EXPECT_EQ(again.get(), memory);
  EXPECT_EQ(RetiredID(again), state::NewHostID("b"));
}

// A payload still shared with an event or a reader must never be written
// again under it.
TEST(SpareFacts, NeverReusesAFactHeldElsewhere) {
  SpareFacts spare;
  commit::Fact held = spare.NewFact(eventlog::NewObjectRetired(state::NewHostID("a"), kAt));
  // A copy this time: the count is 2 when Keep reads it, so the payload stays out of the spares
  // and only the list's room is kept.
  std::vector<commit::Fact> facts{held};
  spare.Keep(facts);

  commit::Fact next = spare.NewFact(eventlog::NewObjectRetired(state::NewHostID("b"), kAt));
  // held is still alive, so a newly allocated payload cannot have its address.
  EXPECT_NE(next.get(), held.get());
  EXPECT_EQ(RetiredID(held), state::NewHostID("a"));
  EXPECT_EQ(RetiredID(next), state::NewHostID("b"));
}

TEST(SpareFacts, TakeListGivesBackTheRoomOfAKeptList) {
  SpareFacts spare;
  EXPECT_TRUE(spare.TakeList().empty());

  std::vector<commit::Fact> facts = spare.TakeList();
  // A list made from nothing gets room for 2, so 16 tells a kept list from a new one at the end.
  facts.reserve(16);
  for (int i = 0; i < 3; ++i) {
    facts.push_back(spare.NewFact(eventlog::NewObjectRetired(state::NewHostID("a"), kAt)));
  }
  const commit::Fact* room = facts.data();
  spare.Keep(facts);
  EXPECT_TRUE(facts.empty());

  std::vector<commit::Fact> taken = spare.TakeList();
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(taken.data(), room);
  EXPECT_GE(taken.capacity(), 16u);
}

// Whatever the kept payload held, the new fact holds exactly the result
// and origin given.
TEST(SpareFacts, NewCheckExecutedHoldsWhatItWasGiven) {
  enum class Kept { kNothing, kOtherKind, kCheck };
  for (Kept kept : {Kept::kNothing, Kept::kOtherKind, Kept::kCheck}) {
    SCOPED_TRACE(static_cast<int>(kept));
    SpareFacts spare;
    const eventlog::Payload* memory = nullptr;
    // With nothing kept a new payload is allocated. One of another kind is assigned over by
    // NewFact, and a kept check has its fields written in place. The old check differs from the
    // wanted one in host, status, output and origin, so a field left unwritten in it would show.
    if (kept != Kept::kNothing) {
      commit::Fact old =
          kept == Kept::kCheck
              ? spare.NewCheckExecuted(
                    Result("old", state::Status::kCritical, "CRITICAL - a longer text than OK"),
                    eventlog::Origin::kActive)
              : spare.NewFact(eventlog::NewObjectRetired(state::NewHostID("old"), kAt));
      memory = old.get();
      std::vector<commit::Fact> facts{std::move(old)};
      spare.Keep(facts);
    }

    const state::CheckResult want = Result("web1", state::Status::kOk, "OK");
    commit::Fact fact = spare.NewCheckExecuted(want, eventlog::Origin::kPassive);
    if (memory != nullptr) {
      EXPECT_EQ(fact.get(), memory);
    }
    const auto* got = std::get_if<eventlog::CheckExecuted>(fact.get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->result.object_id, want.object_id);
    EXPECT_EQ(got->result.status, want.status);
    EXPECT_EQ(got->result.output, want.output);
    EXPECT_EQ(got->result.executed_at, want.executed_at);
    EXPECT_EQ(got->origin, eventlog::Origin::kPassive);
  }
}

TEST(SpareFacts, KeepsTheFactsOfEveryCommittedDecision) {
  SpareFacts spare;
  std::vector<CommitDecision> committed(2);
  committed[0].facts.push_back(
      spare.NewFact(eventlog::NewObjectRetired(state::NewHostID("a"), kAt)));
  committed[1].facts.push_back(
      spare.NewFact(eventlog::NewObjectRetired(state::NewHostID("b"), kAt)));
  // Read before Keep, which leaves both lists empty.
  const eventlog::Payload* a = committed[0].facts[0].get();
  const eventlog::Payload* b = committed[1].facts[0].get();
  spare.Keep(std::span(committed));

  commit::Fact x = spare.NewFact(eventlog::NewObjectRetired(state::NewHostID("x"), kAt));
  commit::Fact y = spare.NewFact(eventlog::NewObjectRetired(state::NewHostID("y"), kAt));
  // Spares are taken from the back, so x gets b's memory and y gets a's; the test does not depend
  // on that order.
  EXPECT_THAT((std::vector<const eventlog::Payload*>{x.get(), y.get()}),
              UnorderedElementsAre(a, b));
}

}  // namespace
}  // namespace orvel::engine
