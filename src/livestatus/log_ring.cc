/*
 * Turns engine events into log lines and keeps the newest in a ring of fixed capacity, copied out
 * newest first. Apply picks a branch by payload type, a builder shapes the line and Push stores
 * it, overwriting the oldest once the ring is full. Some events feed later lines instead: check
 * outputs are remembered per object for state changes, and notification requests are held until
 * their contacts are done. The mutex covers the ring but not those maps, so Size and Entries may
 * run beside Apply, while calls of Apply must not overlap and must follow event order.
 */
#include "livestatus/log_ring.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "eventlog/payload.h"

namespace orvel::livestatus {
namespace {

// The fixed texts of a line kind, host type first.
struct LineType {
  std::string_view host;
  std::string_view other;

  std::string_view For(const state::ObjectID& id) const { return id.IsHost() ? host : other; }
};

constexpr LineType kAlert{"HOST ALERT", "SERVICE ALERT"};
constexpr LineType kFlapping{"HOST FLAPPING ALERT", "SERVICE FLAPPING ALERT"};
constexpr LineType kPassive{"PASSIVE HOST CHECK", "PASSIVE SERVICE CHECK"};
constexpr LineType kNotification{"HOST NOTIFICATION", "SERVICE NOTIFICATION"};
constexpr LineType kAck{"HOST ACKNOWLEDGE ALERT", "SERVICE ACKNOWLEDGE ALERT"};
constexpr LineType kDowntime{"HOST DOWNTIME ALERT", "SERVICE DOWNTIME ALERT"};
constexpr LineType kHandler{"HOST EVENT HANDLER", "SERVICE EVENT HANDLER"};
constexpr std::string_view kReload = "CONFIG RELOAD";
constexpr std::string_view kReloadRejected = "CONFIG RELOAD REJECTED";

constexpr std::string_view kUnknown = "UNKNOWN";

absl::string_view A(std::string_view s) { return base::ToAbsl(s); }

// The enumeration's word, or "UNKNOWN" for a value without one. The words
// are static, so the view may be kept in an entry.
template <class E>
std::string_view Word(E value) {
  base::Result<std::string_view> w = state::MarshalText(value);
  return w.ok() ? *w : kUnknown;
}

// Pending shares 0 with the status whose enumerator is 1; the others are shifted down by one, so
// an enumerator of 3 gives 2.
int32_t StatusNumberLessOne(state::Status s) {
  return s == state::Status::kPending ? 0 : static_cast<int32_t>(s) - 1;
}

// The word and number of a status in log lines; reachability plays no part.
struct LogState {
  std::string_view word;
  int32_t number;
};

// A host collapses to two states, so different problem statuses all read DOWN with 1; a service
// keeps its own word and shifted number.
LogState StateOf(const state::ObjectID& id, state::Status s) {
  if (id.IsHost()) return state::IsProblem(s) ? LogState{"DOWN", 1} : LogState{"UP", 0};
  return {Word(s), StatusNumberLessOne(s)};
}

// "host;service", the service empty for a host.
void AppendObject(std::string& out, const state::ObjectID& id) {
  absl::StrAppend(&out, id.host, ";", id.service);
}

// Sets what the builders have in common. State, output, contact and the like keep LogEntry's
// defaults unless the builder assigns them afterwards.
LogEntry NewEntry(const eventlog::Event& event, int log_class, std::string_view type,
                  state::ObjectID id) {
  LogEntry e;
  e.seq = event.seq;
  e.at = event.at;
  e.log_class = static_cast<uint8_t>(log_class);
  e.type = type;
  e.id = std::move(id);
  return e;
}

// The message reads host;service;state;state type;attempt;output. The output is not part of this
// event: Apply passes the one remembered from the object's last check, empty if there was none.
LogEntry NewStateChangedEntry(const eventlog::Event& event, const eventlog::StateChanged& p,
                              std::string_view output) {
  LogEntry e = NewEntry(event, kLogClassAlert, kAlert.For(p.id), p.id);
  const LogState st = StateOf(p.id, p.to.status);
  e.state_type = Word(p.to.type);
  AppendObject(e.message, p.id);
  absl::StrAppend(&e.message, ";", A(st.word), ";", A(e.state_type), ";", p.to.attempt, ";",
                  A(output));
  e.state = st.number;
  e.attempt = p.to.attempt;
  e.output = std::string(output);
  return e;
}

// Comes in addition to the alert line of the same event, so two entries can carry the same seq.
LogEntry NewFlappingEntry(const eventlog::Event& event, const eventlog::StateChanged& p) {
  LogEntry e = NewEntry(event, kLogClassAlert, kFlapping.For(p.id), p.id);
  AppendObject(e.message, p.id);
  absl::StrAppend(&e.message, p.to.flapping ? ";STARTED;" : ";STOPPED;");
  e.state = StateOf(p.id, p.to.status).number;
  return e;
}

LogEntry NewPassiveCheckEntry(const eventlog::Event& event, const state::CheckResult& r) {
  LogEntry e = NewEntry(event, kLogClassPassive, kPassive.For(r.object_id), r.object_id);
  // The code is the plugin's, so a host shows the service numbering here
  // while its state number says UP or DOWN.
  AppendObject(e.message, r.object_id);
  // For a host and a status enumerator of 3 the message shows 2, while e.state can only be 0 or 1.
  absl::StrAppend(&e.message, ";", StatusNumberLessOne(r.status), ";", r.output);
  e.state = StateOf(r.object_id, r.status).number;
  e.output = r.output;
  return e;
}

LogEntry NewAckSetEntry(const eventlog::Event& event, const eventlog::AcknowledgementSet& p) {
  LogEntry e = NewEntry(event, kLogClassAlert, kAck.For(p.id), p.id);
  AppendObject(e.message, p.id);
  absl::StrAppend(&e.message, ";STARTED;", p.author, ";", p.comment);
  e.contact = p.author;
  return e;
}

LogEntry NewAckClearedEntry(const eventlog::Event& event,
                            const eventlog::AcknowledgementCleared& p) {
  LogEntry e = NewEntry(event, kLogClassAlert, kAck.For(p.id), p.id);
  AppendObject(e.message, p.id);
  // The trailing semicolon leaves the comment field empty, so this message has as many fields as
  // that of an acknowledgement being set.
  absl::StrAppend(&e.message, ";EXPIRED;", p.author, ";");
  e.contact = p.author;
  return e;
}

LogEntry NewDowntimeStartedEntry(const eventlog::Event& event, const eventlog::DowntimeStarted& p) {
  LogEntry e = NewEntry(event, kLogClassAlert, kDowntime.For(p.id), p.id);
  AppendObject(e.message, p.id);
  e.message += ";STARTED;";
  return e;
}

LogEntry NewDowntimeCancelledEntry(const eventlog::Event& event,
                                   const eventlog::DowntimeCancelled& p) {
  LogEntry e = NewEntry(event, kLogClassAlert, kDowntime.For(p.id), p.id);
  AppendObject(e.message, p.id);
  e.message += ";STOPPED;";
  // The author is kept in the contact field only; the message ends with an empty field, as it does
  // for a started downtime.
  e.contact = p.author;
  return e;
}

LogEntry NewHandlerExecutedEntry(const eventlog::Event& event, const eventlog::HandlerExecuted& p) {
  const state::CheckResult& r = p.result;
  LogEntry e = NewEntry(event, kLogClassHandler, kHandler.For(r.object_id), r.object_id);
  const LogState st = StateOf(r.object_id, r.status);
  AppendObject(e.message, r.object_id);
  // The status appears twice: first as the object's state, which is UP or DOWN for a host, and
  // last as the result's own word. The handler's output goes into e.output and stays out of the
  // message.
  absl::StrAppend(&e.message, ";", A(st.word), ";", A(Word(p.trigger)), ";", p.handler, ";",
                  A(Word(r.status)));
  e.state = st.number;
  e.output = r.output;
  e.command_name = p.handler;
  return e;
}

LogEntry NewConfigReloadedEntry(const eventlog::Event& event, const eventlog::ConfigReloaded& p) {
  // A reload concerns no host or service, hence the empty id. Generation 7 with 2 added, 0 removed
  // and 5 changed gives the message "7;2;0;5".
  LogEntry e = NewEntry(event, kLogClassProgram, kReload, {});
  e.message = absl::StrCat(p.generation, ";", p.added, ";", p.removed, ";", p.changed);
  return e;
}

}  // namespace

// A capacity of 0 becomes 1, because Push indexes entries_ and takes a remainder by capacity_ once
// the ring is full.
LogRing::LogRing(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

void LogRing::Push(LogEntry entry) {
  uint64_t oldest = 0;
  {
    base::MutexLock lock(mu_);
    if (entries_.size() < capacity_) {
      // Grown by hand so that the last step stops at the capacity instead of
      // doubling past it.
      if (entries_.size() == entries_.capacity()) {
        // A capacity of 40 is reserved in steps of 16, 32 and 40.
        entries_.reserve(std::min(capacity_, std::max<size_t>(16, entries_.size() * 2)));
      }
      entries_.push_back(std::move(entry));
      return;
    }
    // In a full ring start_ is the slot of the oldest line. With capacity 3 holding seq 1, 2, 3
    // and start_ 0, pushing 4 leaves 4, 2, 3 with start_ 1, and oldest becomes 2.
    entries_[start_] = std::move(entry);
    start_ = (start_ + 1) % capacity_;
    oldest = entries_[start_].seq;
  }
  // A request older than every line kept would otherwise be held for ever
  // when one of its contacts never finishes.
  while (!requests_by_seq_.empty() && requests_by_seq_.begin()->first < oldest) {
    // The id is read from the index entry, so that entry has to be erased second. This loop is
    // reached only when a line was overwritten; while the ring is still filling, no request is
    // dropped here.
    requests_.erase(requests_by_seq_.begin()->second);
    requests_by_seq_.erase(requests_by_seq_.begin());
  }
}

size_t LogRing::Size() const {
  base::MutexLock lock(mu_);
  return entries_.size();
}

std::vector<LogEntry> LogRing::Entries() const {
  base::MutexLock lock(mu_);
  std::vector<LogEntry> out;
  out.reserve(entries_.size());
  for (size_t i = entries_.size(); i-- > 0;) {
    // Before the ring is full start_ is 0 and this is plain reverse order. Slots 4, 2, 3 with
    // start_ 1 are read at 0, 2, 1, giving 4, 3, 2. An empty ring never enters the loop, so there
    // is no remainder by zero.
    out.push_back(entries_[(start_ + i) % entries_.size()]);
  }
  return out;
}

void LogRing::Hold(uint64_t seq, const eventlog::NotificationRequested& req) {
  auto [it, added] = requests_.try_emplace(req.notification_id);
  // A repeated notification id replaces the held request. Its old seq must leave the index first,
  // or trimming by that seq would later drop the new request.
  if (!added) requests_by_seq_.erase(it->second.seq);
  it->second = {.seq = seq,
                .status = req.status,
                .output = req.output,
                .remaining = req.contacts ? static_cast<int64_t>(req.contacts->size()) : 0};
  requests_by_seq_[seq] = req.notification_id;
}

void LogRing::Close(const std::string& notification_id) {
  auto it = requests_.find(notification_id);
  if (it == requests_.end()) return;
  // With two contacts the first call leaves 1 and keeps the request, the second reaches 0 and
  // drops it. A request without contacts starts at 0 and goes at the first call.
  if (--it->second.remaining > 0) return;
  requests_by_seq_.erase(it->second.seq);
  requests_.erase(it);
}

void LogRing::PushNotification(uint64_t seq, const base::Time& at,
                               const eventlog::NotificationSent& sent) {
  // A request that is not held reads as PENDING with no output.
  state::Status status = state::Status::kPending;
  std::string_view output;
  if (auto it = requests_.find(sent.notification_id); it != requests_.end()) {
    status = it->second.status;
    output = it->second.output;
  }
  const LogState st = StateOf(sent.id, status);
  LogEntry e;
  e.seq = seq;
  e.at = at;
  e.log_class = kLogClassNotification;
  e.type = kNotification.For(sent.id);
  e.id = sent.id;
  // A held request for host db1 in a problem state with output "no route", sent to ann, gives
  // "ann;db1;;DOWN;;no route"; the field between state and output stays empty.
  e.message = absl::StrCat(sent.contact, ";", sent.id.host, ";", sent.id.service, ";", A(st.word),
                           ";;", A(output));
  e.state = st.number;
  // Has to be a copy: output points into the held request, which Push may erase when it trims old
  // requests.
  e.output = std::string(output);
  e.contact = sent.contact;
  Push(std::move(e));
}

base::Status LogRing::Apply(const base::Context&, const eventlog::Event& event) {
  // An event without a payload is skipped as a success, as is a payload type that has no branch
  // below.
  if (!event.payload) return base::OkStatus();
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, eventlog::CheckExecuted>) {
          // Active checks are remembered too, although only passive ones get a line. A state
          // change takes its output from here, so the check must be applied before it.
          last_output_[p.result.object_id] = p.result.output;
          if (p.origin == eventlog::Origin::kPassive) {
            Push(NewPassiveCheckEntry(event, p.result));
          }
        } else if constexpr (std::is_same_v<P, eventlog::StateChanged>) {
          const auto it = last_output_.find(p.id);
          Push(NewStateChangedEntry(event, p,
                                    it == last_output_.end() ? std::string_view() : it->second));
          if (p.to.flapping != p.from.flapping) Push(NewFlappingEntry(event, p));
        } else if constexpr (std::is_same_v<P, eventlog::NotificationRequested>) {
          Hold(event.seq, p);
        } else if constexpr (std::is_same_v<P, eventlog::NotificationSent>) {
          // The line is built before Close, which may erase the request that supplies its status
          // and output. If Push has already trimmed that request, Close finds nothing and returns.
          PushNotification(event.seq, event.at, p);
          Close(p.notification_id);
        } else if constexpr (std::is_same_v<P, eventlog::NotificationFailed>) {
          // After a failure that is not terminal the request stays held, so a later
          // NotificationSent can still find its status and output.
          if (p.terminal) Close(p.notification_id);
        } else if constexpr (std::is_same_v<P, eventlog::AcknowledgementSet>) {
          Push(NewAckSetEntry(event, p));
        } else if constexpr (std::is_same_v<P, eventlog::AcknowledgementCleared>) {
          Push(NewAckClearedEntry(event, p));
        } else if constexpr (std::is_same_v<P, eventlog::DowntimeStarted>) {
          Push(NewDowntimeStartedEntry(event, p));
        } else if constexpr (std::is_same_v<P, eventlog::DowntimeCancelled>) {
          Push(NewDowntimeCancelledEntry(event, p));
        } else if constexpr (std::is_same_v<P, eventlog::HandlerExecuted>) {
          Push(NewHandlerExecutedEntry(event, p));
        } else if constexpr (std::is_same_v<P, eventlog::ConfigReloaded>) {
          Push(NewConfigReloadedEntry(event, p));
        } else if constexpr (std::is_same_v<P, eventlog::ConfigReloadRejected>) {
          LogEntry e = NewEntry(event, kLogClassProgram, kReloadRejected, {});
          e.message = p.err;
          Push(std::move(e));
        } else if constexpr (std::is_same_v<P, eventlog::ObjectRetired>) {
          // Keeps the map from growing with objects that are gone. If the same id returns, its
          // state changes have an empty output until a check is applied.
          last_output_.erase(p.id);
        }
      },
      *event.payload);
  return base::OkStatus();
}

std::unique_ptr<LogRing> NewLogRing(size_t capacity) { return std::make_unique<LogRing>(capacity); }

// Names the same types that Apply has branches for, including those that only update remembered
// state, such as NotificationRequested and ObjectRetired. Change both together.
std::vector<std::string> LogRingEventTypes() {
  return {std::string(eventlog::StateChanged::kType),
          std::string(eventlog::CheckExecuted::kType),
          std::string(eventlog::NotificationRequested::kType),
          std::string(eventlog::NotificationSent::kType),
          std::string(eventlog::NotificationFailed::kType),
          std::string(eventlog::AcknowledgementSet::kType),
          std::string(eventlog::AcknowledgementCleared::kType),
          std::string(eventlog::DowntimeStarted::kType),
          std::string(eventlog::DowntimeCancelled::kType),
          std::string(eventlog::HandlerExecuted::kType),
          std::string(eventlog::ConfigReloaded::kType),
          std::string(eventlog::ConfigReloadRejected::kType),
          std::string(eventlog::ObjectRetired::kType)};
}

}  // namespace orvel::livestatus
