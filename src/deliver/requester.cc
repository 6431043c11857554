/*
 * Records a notification request as an event, at most once for each id the seen set still holds.
 * Request derives the id, marks it as seen, builds the event and appends it to the log; a failed
 * append takes the mark back. MemorySeen keeps the ids by object under one mutex.
 */
#include "deliver/requester.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "eventlog/payload.h"

namespace orvel::deliver {
namespace {

// Recorded texts are cut whole-character: a cut inside one would put invalid
// UTF-8 into the event, which the codecs either replace or store broken.
constexpr size_t kMaxRecordedText = 4096;

}  // namespace

// Drops the object's ids together, so an id requested earlier counts as new again.
void MemorySeen::Forget(const state::ObjectID& object) {
  base::MutexLock lock(mu_);
  seen_.erase(object);
}

bool MemorySeen::Mark(const state::ObjectID& object, const notify::NotificationID& id) {
  base::MutexLock lock(mu_);
  // Returns true when the id was there already. Test and insert happen under one lock, so of two
  // callers with the same id just one gets false.
  return !seen_[object].insert(id).second;
}

void MemorySeen::Unmark(const state::ObjectID& object, const notify::NotificationID& id) {
  base::MutexLock lock(mu_);
  auto it = seen_.find(object);
  if (it != seen_.end()) it->second.erase(id);
}

base::Status Requester::Request(const base::Context& ctx, const deliver::Request& request,
                                const eventlog::Stamp& stamp) {
  notify::NotificationID id =
      notify::NewNotificationID(request.object_id, request.kind, request.decision.level,
                                request.decision.count, request.anchor);
  if (seen_->Mark(request.object_id, id)) return kErrAlreadyRequested;

  std::vector<std::string> contacts(request.decision.contacts.begin(),
                                    request.decision.contacts.end());
  std::vector<eventlog::Payload> payloads;
  eventlog::NotificationRequested requested = eventlog::NewNotificationRequested(
      request.object_id, id, request.kind, request.decision.level, std::move(contacts), request.at,
      request.status, std::string(base::CutUTF8(request.output, kMaxRecordedText)),
      std::string(base::CutUTF8(request.perfdata, kMaxRecordedText)), request.problem_since,
      request.author, request.comment);
  requested.number = request.decision.number;
  payloads.push_back(std::move(requested));
  base::Status st = log_.Append(ctx, stamp, std::move(payloads));
  if (!st.ok()) {
    // Without this, a retry would be answered with kErrAlreadyRequested although no event was
    // recorded.
    seen_->Unmark(request.object_id, id);
    return base::Wrap(st, "deliver: append NotificationRequested");
  }
  return base::OkStatus();
}

}  // namespace orvel::deliver
