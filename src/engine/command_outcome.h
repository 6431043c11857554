#pragma once
// CommandOutcome: what one operator command did, gathered while the loop
// applies it and answered once every part of it is back. A part is a
// decision handed to the committer (back when committed) or a command
// forwarded to the engine that owns its object (back with that engine's
// answer). The loop makes and seals it on its thread; forwarded parts come
// back on other threads, so every operation locks.

#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/error.h"
#include "base/mutex.h"
#include "command/reply.h"

namespace orvel::engine {

class CommandOutcome {
 public:
  explicit CommandOutcome(std::shared_ptr<command::Responder> responder)
      : responder_(std::move(responder)) {}
  CommandOutcome(const CommandOutcome&) = delete;
  CommandOutcome& operator=(const CommandOutcome&) = delete;

  // n more objects reached: the count the answer's text gives failures of.
  void Reached(int n);
  // One more part that comes back later.
  void Hold();
  // A held part is back: ok once committed, or a forwarded command's answer,
  // whose error counts as one object not applied.
  void Release(const base::Status& part);
  // An object the command reached and did not change; why carries one of
  // the command sentinels.
  void NotApplied(base::Error why);
  // The command is answered with why at once, whatever is still held: its
  // facts are not known to be committed. why carries kErrUnavailable.
  void Fail(base::Error why);
  // Nothing more is added; answers as soon as nothing is held: ok when every
  // object reached was applied, else the one failure, or one error listing
  // them all that carries the first one's kind.
  void Seal();
  bool Answered() const;

 private:
  const std::shared_ptr<command::Responder> responder_;
  mutable base::Mutex mu_;
  int held_ ABSL_GUARDED_BY(mu_) = 0;
  int reached_ ABSL_GUARDED_BY(mu_) = 0;
  bool sealed_ ABSL_GUARDED_BY(mu_) = false;
  bool answered_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<base::Error> failures_ ABSL_GUARDED_BY(mu_);
};

}  // namespace orvel::engine
