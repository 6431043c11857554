#pragma once
// LogRing: the Nagios-style log lines of the "log" table, folded from the
// event log into a bounded ring in memory, newest lines replacing the
// oldest. One follower thread applies events; any number of threads may
// read Entries meanwhile.
//
//   std::unique_ptr<livestatus::LogRing> ring = livestatus::NewLogRing(500000);
//   auto follower = eventlog::NewFollower(
//       *log, {.seq = 0, .follow = true, .types = livestatus::LogRingEventTypes()}, *ring);

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/follower.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::livestatus {

// Log classes.
inline constexpr int kLogClassHandler = 0;       // event-handler lines
inline constexpr int kLogClassAlert = 1;         // state, flapping, acknowledgement, downtime
inline constexpr int kLogClassProgram = 2;       // configuration reloaded or rejected
inline constexpr int kLogClassNotification = 3;  // notification lines
inline constexpr int kLogClassPassive = 4;       // passive check lines
inline constexpr int kLogClassCommand = 5;       // external commands, from the audit log

// One log line.
struct LogEntry {
  uint64_t seq = 0;  // of the event that produced the line
  base::Time at;     // the event's time
  // Such as "HOST ALERT"; always one of the ring's fixed texts, which live
  // as long as the program.
  std::string_view type;
  // The line's semicolon-separated details, such as "web1;;DOWN;HARD;3;ping
  // timed out" (a host line keeps the empty service field).
  std::string message;
  state::ObjectID id;     // the zero id for program lines
  int32_t state = 0;      // a Nagios state number, or 0
  int32_t attempt = 0;    // for alerts, else 0
  uint8_t log_class = 0;  // kLogClass...
  // "SOFT", "HARD" or "UNKNOWN" for alerts, else empty; a fixed text.
  std::string_view state_type;
  std::string output;        // plugin or handler output, where the line has one
  std::string contact;       // the contact or author, where the line has one
  std::string command_name;  // the handler, for event-handler lines

  // Every line's options are its message.
  const std::string& options() const { return message; }

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

class LogRing final : public eventlog::Applier {
 public:
  // Prefer NewLogRing.
  explicit LogRing(size_t capacity);
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // eventlog::Applier
  // Folds one event into the ring and always succeeds (ctx is not used).
  // Kinds outside LogRingEventTypes are ignored. Besides the lines, the
  // ring keeps the output of each object's last check (for its next
  // alert) until the object is retired, and each notification request
  // until all its contacts were sent or failed for good, or until the ring
  // drops every line older than the request.
  base::Status Apply(const base::Context& ctx, const eventlog::Event& event) override;

  // A copy of the held lines, newest first.
  std::vector<LogEntry> Entries() const;
  // How many lines are held.
  size_t Size() const;
  // The most lines held.
  size_t Capacity() const { return capacity_; }

 private:
  struct PendingNotification {
    uint64_t seq = 0;  // of its request
    state::Status status = state::Status::kPending;
    std::string output;
    int64_t remaining = 0;  // contacts not yet sent or failed for good
  };

  // Adds one line; when it replaces the oldest, also drops the requests
  // older than the oldest line left.
  void Push(LogEntry entry);
  void Hold(uint64_t seq, const eventlog::NotificationRequested& req);
  void Close(const std::string& notification_id);
  void PushNotification(uint64_t seq, const base::Time& at, const eventlog::NotificationSent& sent);

  const size_t capacity_;

  mutable base::Mutex mu_;
  // Slots are added as lines arrive, up to capacity_; then the oldest is
  // overwritten.
  std::vector<LogEntry> entries_ ABSL_GUARDED_BY(mu_);
  size_t start_ ABSL_GUARDED_BY(mu_) = 0;  // the slot of the oldest line

  // Only the applying thread touches these.
  absl::flat_hash_map<state::ObjectID, std::string> last_output_;
  absl::flat_hash_map<std::string, PendingNotification> requests_;
  std::map<uint64_t, std::string> requests_by_seq_;  // the ids of requests_, oldest first
};

// A ring of capacity lines (at least 1: a smaller capacity holds one),
// empty, allocating its slots as lines arrive.
std::unique_ptr<LogRing> NewLogRing(size_t capacity);

// The event kinds the ring folds, the twelve with lines or line details
// and "object_retired", which frees a retired object's last output: what
// the ring's follower should ask for.
std::vector<std::string> LogRingEventTypes();

}  // namespace orvel::livestatus
