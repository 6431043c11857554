#include "engine/spare_facts.h"

#include <atomic>
#include <cstdint>
#include <utility>
#include <variant>

namespace orvel::engine {

namespace {

// Where a fact's count of holders most likely is: make_shared puts it in
// the 8 bytes before the payload. Only a hint for prefetching, never read
// through.
const void* CountOf(const commit::Fact& fact) {
  return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(fact.get()) - 8);
}

}  // namespace

std::vector<commit::Fact> SpareFacts::TakeList() {
  if (lists_.empty()) {
    std::vector<commit::Fact> facts;
    facts.reserve(2);
    return facts;
  }
  std::vector<commit::Fact> facts = std::move(lists_.back());
  lists_.pop_back();
  return facts;
}

commit::Fact SpareFacts::NewFact(eventlog::Payload p) {
  if (payloads_.empty()) return std::make_shared<eventlog::Payload>(std::move(p));
  std::shared_ptr<eventlog::Payload> fact = std::move(payloads_.back());
  payloads_.pop_back();
  *fact = std::move(p);
  return fact;
}

commit::Fact SpareFacts::NewCheckExecuted(const state::CheckResult& result,
                                          eventlog::Origin origin) {
  if (!payloads_.empty()) {
    if (auto* c = std::get_if<eventlog::CheckExecuted>(payloads_.back().get())) {
      c->result = result;
      c->origin = origin;
      commit::Fact fact = std::move(payloads_.back());
      payloads_.pop_back();
      return fact;
    }
  }
  return NewFact(eventlog::CheckExecuted{result, origin});
}

void SpareFacts::Keep(std::span<CommitDecision> committed) {
  // Committed facts come back after thousands of others, far from the
  // cache: the lists and then the counts of their facts are asked for
  // first, so that the waits for them overlap.
  for (const CommitDecision& d : committed) __builtin_prefetch(d.facts.data());
  for (const CommitDecision& d : committed) {
    for (const commit::Fact& fact : d.facts) __builtin_prefetch(CountOf(fact));
  }
  for (CommitDecision& d : committed) Keep(d.facts);
}

void SpareFacts::Keep(std::vector<commit::Fact>& facts) {
  for (commit::Fact& fact : facts) {
    // A fact nobody else holds any more: whoever let it go last did so
    // before the count read here, and the fence orders their reads of it
    // before its reuse. NewFact made it, so it is not a const object.
    if (payloads_.size() < kMost && fact.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      payloads_.push_back(std::const_pointer_cast<eventlog::Payload>(std::move(fact)));
    }
  }
  if (lists_.size() >= kMost || facts.capacity() == 0) return;
  facts.clear();
  lists_.push_back(std::move(facts));
}

}  // namespace orvel::engine
