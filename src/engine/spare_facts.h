#pragma once
// SpareFacts: the memory of committed facts kept for the next decisions, so
// that a loop running warm decides a result without allocating: the room of
// the facts lists, and the payloads nobody else holds any more. One thread
// only (the loop's); not copyable.
//
//   std::vector<commit::Fact> facts = spare.TakeList();
//   facts.push_back(spare.NewFact(eventlog::NewObjectRetired(id, now)));
//   ... once committed: spare.Keep(decision.facts);

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "commit/commit.h"
#include "engine/ports.h"
#include "eventlog/payload.h"
#include "state/check_result.h"

namespace orvel::engine {

class SpareFacts {
 public:
  // How many lists, and how many payloads, are kept at most: enough for
  // the decisions of a few passes; more would only hold memory.
  static constexpr size_t kMost = 4096;

  SpareFacts() = default;
  SpareFacts(const SpareFacts&) = delete;
  SpareFacts& operator=(const SpareFacts&) = delete;

  // An empty facts list, with the room of a kept one when there is one.
  std::vector<commit::Fact> TakeList();
  // A fact holding p, in the memory of a kept payload when there is one.
  commit::Fact NewFact(eventlog::Payload p);
  // As NewFact(eventlog::CheckExecuted{result, origin}), but copying result
  // straight into a kept payload of that kind, whose texts keep their room.
  commit::Fact NewCheckExecuted(const state::CheckResult& result, eventlog::Origin origin);
  // Keeps each fact of facts that nobody else holds, and then the list's
  // room. Every fact handed here must have been made by NewFact or
  // NewCheckExecuted (a kept payload is written again). Afterwards facts
  // holds null in place of every fact kept; it is empty when its room was
  // kept.
  void Keep(std::vector<commit::Fact>& facts);
  // As Keep for the facts of each decision.
  void Keep(std::span<CommitDecision> committed);

 private:
  std::vector<std::vector<commit::Fact>> lists_;
  std::vector<std::shared_ptr<eventlog::Payload>> payloads_;
};

}  // namespace orvel::engine
