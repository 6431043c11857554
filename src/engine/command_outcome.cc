/*
 * Gathers the results of a command carried out in parts and answers its responder once. Hold and
 * Release count open parts, and Seal marks that the answer may go out. Whichever of Seal and the
 * last Release comes later sends it; Fail answers at once. The state is guarded by mu_, which is
 * let go before the responder is called.
 */
#include "engine/command_outcome.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/mutex.h"

namespace orvel::engine {

namespace {

// Failures named in the answer's text; the rest are counted.
constexpr size_t kListed = 10;

base::Status Combined(const std::vector<base::Error>& failures, int reached) {
  if (failures.empty()) return base::OkStatus();
  if (failures.size() == 1 && reached <= 1) return failures.front();
  // The max keeps the count from reading "3 of 2" when more failures than reached objects were
  // noted. Twelve failures list ten texts, then "and 2 more".
  std::string text = absl::StrFormat("engine: %d of %d objects not applied: ", failures.size(),
                                     std::max<int>(reached, static_cast<int>(failures.size())));
  for (size_t i = 0; i < failures.size() && i < kListed; ++i) {
    if (i > 0) text += "; ";
    text += failures[i].Text();
  }
  if (failures.size() > kListed)
    absl::StrAppend(&text, "; and ", failures.size() - kListed, " more");
  // The first failure's kind is the answer's.
  return base::Error::Wrapping(std::move(text), {failures.front()});
}

}  // namespace

void CommandOutcome::Reached(int n) {
  base::MutexLock lock(mu_);
  reached_ += n;
}

void CommandOutcome::Hold() {
  base::MutexLock lock(mu_);
  ++held_;
}

void CommandOutcome::Release(const base::Status& part) {
  std::optional<base::Status> answer;
  {
    base::MutexLock lock(mu_);
    --held_;
    if (!part.ok()) failures_.push_back(part.error());
    // Before Seal, a held count of zero is not the end, as more parts may follow.
    if (answered_ || !sealed_ || held_ > 0) return;
    // Set under the lock, so a concurrent Seal, Fail or Release cannot answer too.
    answered_ = true;
    answer = Combined(failures_, reached_);
  }
  responder_->Answer(*std::move(answer));
}

void CommandOutcome::NotApplied(base::Error why) {
  base::MutexLock lock(mu_);
  failures_.push_back(std::move(why));
}

void CommandOutcome::Fail(base::Error why) {
  {
    base::MutexLock lock(mu_);
    // Once an answer is out, why is dropped.
    if (answered_) return;
    answered_ = true;
  }
  responder_->Answer(std::move(why));
}

void CommandOutcome::Seal() {
  std::optional<base::Status> answer;
  {
    base::MutexLock lock(mu_);
    sealed_ = true;
    if (answered_ || held_ > 0) return;
    answered_ = true;
    answer = Combined(failures_, reached_);
  }
  responder_->Answer(*std::move(answer));
}

bool CommandOutcome::Answered() const {
  base::MutexLock lock(mu_);
  return answered_;
}

}  // namespace orvel::engine
