/*
 * Turns event log events into lines of JSON, one flat record per event, and reads such lines back.
 * On the way out, Dumper::Apply builds a Record with NewRecord, whose visitor FillRecord copies
 * the payload's fields, then WriteJSON encodes it and the finished line goes to the output in a
 * single Write. On the way back, ParseRecord fills a Record from one line and Record::Payload
 * rebuilds an event payload for six of the kinds. A new field has to be added in step to the
 * record, FillRecord, WriteJSON and the name list and switch of ParseRecord.
 */
#include "internal/eventdump/eventdump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <variant>

#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "state/check_result.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::eventdump {
namespace {

// Fills the fields of the six kinds the dump describes; the others add
// nothing to seq, at and object_id.
struct FillRecord {
  // A reference, so the const call operators can still write to the caller's record. That record
  // has to outlive the visitor, as it does in NewRecord.
  Record& r;

  void operator()(const eventlog::CheckExecuted& p) const {
    r.type = p.kType;
    r.status = state::String(p.result.status);
    r.output = p.result.output;
    r.perfdata = p.result.perfdata;
    // Cuts off fractions of a millisecond: 1.9 ms is stored as 1, so a result rebuilt by Payload
    // can have a slightly smaller latency.
    r.latency_ms = absl::ToInt64Milliseconds(p.result.latency);
  }
  void operator()(const eventlog::StateChanged& p) const {
    r.type = p.kType;
    r.status = state::String(p.to.status);
    r.state_type = state::String(p.to.type);
    r.attempt = p.to.attempt;
    r.flapping = p.to.flapping;
    r.last_change = p.to.last_change;
  }
  void operator()(const eventlog::ReachabilityChanged& p) const {
    r.type = p.kType;
    r.reachable = p.reachable;
  }
  void operator()(const eventlog::ConfigReloaded& p) const {
    r.type = p.kType;
    r.added = p.added;
    r.removed = p.removed;
    r.changed = p.changed;
    r.unchanged = p.unchanged;
    r.generation = p.generation;
  }
  void operator()(const eventlog::ConfigReloadRejected& p) const {
    r.type = p.kType;
    r.reload_error = p.err;
  }
  void operator()(const eventlog::ObjectRetired& p) const { r.type = p.kType; }
  void operator()(const eventlog::NotificationRequested& p) const {
    r.type = p.kType;
    r.notification_id = p.notification_id;
    r.kind = state::String(p.kind);
    r.level = p.level;
    r.number = p.number;
    // An absent list and an empty one both become an empty array, so the dump doesn't keep them
    // apart.
    r.contacts = p.contacts.value_or(std::vector<std::string>{});
    r.status = state::String(p.status);
    r.output = p.output;
    r.author = p.author;
    r.text = p.comment;
  }
  void operator()(const eventlog::NotificationSent& p) const {
    r.type = p.kType;
    r.notification_id = p.notification_id;
    r.contact = p.contact;
  }
  void operator()(const eventlog::NotificationFailed& p) const {
    r.type = p.kType;
    r.notification_id = p.notification_id;
    r.contact = p.contact;
    // Goes to delivery_attempt and not to attempt, which StateChanged uses for the attempt of the
    // object's state.
    r.delivery_attempt = p.attempt;
    r.error = p.err;
    r.terminal = p.terminal;
  }
  void operator()(const eventlog::AcknowledgementSet& p) const {
    r.type = p.kType;
    r.author = p.author;
    r.text = p.comment;
    r.sticky = p.sticky;
  }
  void operator()(const eventlog::AcknowledgementCleared& p) const {
    r.type = p.kType;
    r.author = p.author;
  }
  void operator()(const eventlog::CommentAdded& p) const {
    r.type = p.kType;
    r.comment_id = p.comment_id;
    r.author = p.author;
    r.text = p.text;
  }
  void operator()(const eventlog::CommentDeleted& p) const {
    r.type = p.kType;
    r.comment_id = p.comment_id;
  }
  void operator()(const eventlog::DowntimeScheduled& p) const {
    r.type = p.kType;
    Downtime(p.downtime_id, p.author, p.comment, p.start, p.end);
  }
  void operator()(const eventlog::FlexibleDowntimeScheduled& p) const {
    r.type = p.kType;
    Downtime(p.downtime_id, p.author, p.comment, p.start, p.end);
    // Whole seconds only; 1500 ms is stored as 1.
    r.duration_s = absl::ToInt64Seconds(p.duration);
  }
  void operator()(const eventlog::TriggeredDowntimeScheduled& p) const {
    r.type = p.kType;
    Downtime(p.downtime_id, p.author, p.comment, p.start, p.end);
    r.triggered_by = p.by;
  }
  void operator()(const eventlog::DowntimeStarted& p) const {
    r.type = p.kType;
    r.downtime_id = p.downtime_id;
    // The start is the time of the event itself, unlike the scheduled kinds, which record their
    // planned start.
    r.start = p.at;
    r.end = p.until;
  }
  void operator()(const eventlog::DowntimeCancelled& p) const {
    r.type = p.kType;
    r.downtime_id = p.downtime_id;
    r.author = p.author;
  }
  // Catches the payload types that have no overload above; for an exact match the plain overloads
  // win over a template. A new payload type with a kType therefore compiles without a change here,
  // but its record carries only its type besides seq, at and object_id.
  template <class Other>
  void operator()(const Other& p) const {
    r.type = Other::kType;
    (void)p;
  }

  // Shared by the three scheduled kinds. The comment lands in text, the same field that
  // notifications, acknowledgements and comments use.
  void Downtime(const std::string& id, const std::string& author, const std::string& comment,
                const base::Time& start, const base::Time& end) const {
    r.downtime_id = id;
    r.author = author;
    r.text = comment;
    r.start = start;
    r.end = end;
  }
};

Record NewRecord(const eventlog::Event& event) {
  Record r;
  r.seq = event.seq;
  r.at = event.at;
  // An event without a payload still gives a record, with just seq and at filled in; visiting it
  // would dereference null.
  if (event.payload == nullptr) return r;
  r.object_id = eventlog::ObjectID(*event.payload).String();
  std::visit(FillRecord{r}, *event.payload);
  return r;
}

// Writes the full set of keys for each record, whatever its kind, so unused fields appear with the
// value Record started with. The names must match those in ParseRecord, where a misspelled key
// would no longer reach its field.
void WriteJSON(base::JSONWriter& w, const Record& r) {
  w.BeginObject();
  w.Key("seq").Uint(r.seq);
  w.Key("at").Instant(r.at);
  w.Key("type").String(r.type);
  w.Key("object_id").String(r.object_id);
  w.Key("status").String(r.status);
  w.Key("state_type").String(r.state_type);
  w.Key("attempt").Int(r.attempt);
  w.Key("flapping").Bool(r.flapping);
  w.Key("last_change").Instant(r.last_change);
  w.Key("reachable").Bool(r.reachable);
  w.Key("output").String(r.output);
  w.Key("perfdata").String(r.perfdata);
  w.Key("latency_ms").Int(r.latency_ms);
  w.Key("added").Int(r.added);
  w.Key("removed").Int(r.removed);
  w.Key("changed").Int(r.changed);
  w.Key("unchanged").Int(r.unchanged);
  w.Key("generation").String(r.generation);
  w.Key("reload_error").String(r.reload_error);
  w.Key("notification_id").String(r.notification_id);
  w.Key("kind").String(r.kind);
  w.Key("level").Int(r.level);
  w.Key("number").Int(r.number);
  w.Key("contacts").BeginArray();
  for (const std::string& c : r.contacts) w.String(c);
  w.EndArray();
  w.Key("contact").String(r.contact);
  w.Key("delivery_attempt").Int(r.delivery_attempt);
  w.Key("error").String(r.error);
  w.Key("terminal").Bool(r.terminal);
  w.Key("author").String(r.author);
  w.Key("text").String(r.text);
  w.Key("sticky").Bool(r.sticky);
  w.Key("comment_id").String(r.comment_id);
  w.Key("downtime_id").String(r.downtime_id);
  w.Key("triggered_by").String(r.triggered_by);
  w.Key("start").Instant(r.start);
  w.Key("end").Instant(r.end);
  w.Key("duration_s").Int(r.duration_s);
  w.EndObject();
}

base::Error Wrapped(std::string_view prefix, const base::Error& cause) {
  return base::Wrap(cause, prefix);
}

}  // namespace

// --- File ---

File::~File() {
  // Closes a file that was never closed explicitly, but has no way to report an error. Callers
  // that need to know whether the close succeeded must call Close.
  if (fd_ >= 0) close(fd_);
}

// Writes everything or returns an error, and after an error part of the data may already be in the
// file.
base::Status File::Write(std::string_view data) {
  // After Close the descriptor is -1, so a late write is reported as a bad descriptor without a
  // system call.
  if (fd_ < 0) return base::PathError("write", path_, EBADF);
  while (!data.empty()) {
    const ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same data is tried again.
      if (errno == EINTR) continue;
      return base::PathError("write", path_, errno);
    }
    // write may take fewer bytes than offered: if 4 of 10 are taken, the loop goes on with the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::OkStatus();
}

base::Status File::Close() {
  if (fd_ < 0) return base::OkStatus();
  // fd_ is cleared before the close so that neither a second Close nor the destructor can close
  // the same number again, which by then may belong to another file. A second Close returns OK.
  const int fd = std::exchange(fd_, -1);
  // The descriptor is gone even when close reports an error; never retry it.
  if (close(fd) != 0 && errno != EINTR) return base::PathError("close", path_, errno);
  return base::OkStatus();
}

base::Result<std::unique_ptr<File>> OpenFile(const std::string& path) {
  int fd;
  do {
    // An existing file is emptied on opening. The mode 0640, less the umask, applies only when the
    // file is created, and O_CLOEXEC keeps the descriptor out of programs started later.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathError("open", path, errno);
  return std::unique_ptr<File>(new File(path, fd));
}

// --- Record ---

base::Result<eventlog::Payload> Record::Payload() const {
  // Parsed before the type is looked at, so an unreadable object id refuses the record even for
  // the two configuration kinds, whose payloads are built without it.
  base::Result<state::ObjectID> id = state::ParseObjectID(object_id);
  if (!id.ok()) return Wrapped("eventdump: object id", id.error());
  // A lambda and not a step done up front, because only state changes and executed checks need a
  // status; parsing it for the other kinds could refuse them over a field they don't use.
  const auto parse_status = [&]() -> base::Result<state::Status> {
    base::Result<state::Status> s = state::ParseStatus(status);
    if (!s.ok()) return Wrapped("eventdump: status", s.error());
    return s;
  };
  if (type == eventlog::StateChanged::kType) {
    ORVEL_ASSIGN_OR_RETURN(const state::Status s, parse_status());
    base::Result<state::StateType> t = state::ParseStateType(state_type);
    if (!t.ok()) return Wrapped("eventdump: state type", t.error());
    // The cast to int loses nothing for a record from ParseRecord, which refuses an attempt
    // outside the int range.
    const state::State to{s, *t, static_cast<int>(attempt), last_change, 0, flapping};
    // Moving the id out is fine in each branch, since every branch that does so returns at once.
    return eventlog::Payload(eventlog::NewStateChanged(std::move(id).value(), {}, to, at));
  }
  if (type == eventlog::CheckExecuted::kType) {
    ORVEL_ASSIGN_OR_RETURN(const state::Status s, parse_status());
    return eventlog::Payload(eventlog::NewCheckExecuted(state::NewCheckResult(
        std::move(id).value(), s, output, perfdata, at, absl::Milliseconds(latency_ms))));
  }
  if (type == eventlog::ObjectRetired::kType) {
    return eventlog::Payload(eventlog::NewObjectRetired(std::move(id).value(), at));
  }
  if (type == eventlog::ConfigReloaded::kType) {
    return eventlog::Payload(
        eventlog::NewConfigReloaded(added, removed, changed, unchanged, at, generation));
  }
  if (type == eventlog::ReachabilityChanged::kType) {
    return eventlog::Payload(
        eventlog::NewReachabilityChanged(std::move(id).value(), reachable, at));
  }
  if (type == eventlog::ConfigReloadRejected::kType) {
    return eventlog::Payload(eventlog::NewConfigReloadRejected(reload_error, at));
  }
  // Also reached by kinds that Dumper writes but this function doesn't rebuild, such as
  // notifications, acknowledgements, comments and downtimes.
  return base::Error(absl::StrFormat("eventdump: unknown record type %s", base::Quote(type)));
}

base::Result<Record> ParseRecord(std::string_view line) {
  // Built once, on the first call. The position of a name in this list is the number the switch
  // below receives: "type" is third, so it arrives as 2. Inserting a name anywhere but at the end
  // shifts the later case numbers.
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase,
                                          {"seq",          "at",
                                           "type",         "object_id",
                                           "status",       "state_type",
                                           "attempt",      "flapping",
                                           "last_change",  "reachable",
                                           "output",       "perfdata",
                                           "latency_ms",   "added",
                                           "removed",      "changed",
                                           "unchanged",    "generation",
                                           "reload_error", "notification_id",
                                           "kind",         "level",
                                           "number",       "contacts",
                                           "contact",      "delivery_attempt",
                                           "error",        "terminal",
                                           "author",       "text",
                                           "sticky",       "comment_id",
                                           "downtime_id",  "triggered_by",
                                           "start",        "end",
                                           "duration_s"});
  // Members that don't occur in the line keep the values this fresh record starts with.
  Record r;
  base::JSONReader reader(line);
  ORVEL_RETURN_IF_ERROR(reader.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return reader.Read(r.seq);
      case 1:
        return reader.Read(r.at);
      case 2:
        return reader.Read(r.type);
      case 3:
        return reader.Read(r.object_id);
      case 4:
        return reader.Read(r.status);
      case 5:
        return reader.Read(r.state_type);
      case 6: {
        // Read into a local first, so a value that is out of range never reaches the record. It
        // starts from the current value, so a read that succeeds without storing anything leaves
        // the field unchanged.
        int64_t attempt = r.attempt;
        ORVEL_RETURN_IF_ERROR(reader.Read(attempt));
        // Payload later narrows the attempt to int; 2147483648 is one above the limit and is
        // refused here instead of being changed there.
        if (attempt < INT_MIN || attempt > INT_MAX) {
          return base::Error(absl::StrFormat("attempt %d out of range", attempt));
        }
        r.attempt = attempt;
        return base::OkStatus();
      }
      case 7:
        return reader.Read(r.flapping);
      case 8:
        return reader.Read(r.last_change);
      case 9:
        return reader.Read(r.reachable);
      case 10:
        return reader.Read(r.output);
      case 11:
        return reader.Read(r.perfdata);
      case 12:
        return reader.Read(r.latency_ms);
      case 13:
        return reader.Read(r.added);
      case 14:
        return reader.Read(r.removed);
      case 15:
        return reader.Read(r.changed);
      case 16:
        return reader.Read(r.unchanged);
      case 17:
        return reader.Read(r.generation);
      case 18:
        return reader.Read(r.reload_error);
      case 19:
        return reader.Read(r.notification_id);
      case 20:
        return reader.Read(r.kind);
      case 21:
        return reader.Read(r.level);
      case 22:
        return reader.Read(r.number);
      case 23: {
        // A null is accepted and leaves the contacts as they are.
        if (reader.Null()) return base::OkStatus();
        ORVEL_RETURN_IF_ERROR(reader.BeginArray());
        // If the member occurs twice in one object, the later list replaces the earlier one
        // instead of being added to it.
        r.contacts.clear();
        for (;;) {
          ORVEL_ASSIGN_OR_RETURN(bool more, reader.NextElement());
          if (!more) return base::OkStatus();
          // Appends an empty string and reads into it in place. If the read fails, the whole
          // record is given up, so the half-filled entry is not seen.
          ORVEL_RETURN_IF_ERROR(reader.Read(r.contacts.emplace_back()));
        }
      }
      case 24:
        return reader.Read(r.contact);
      case 25:
        return reader.Read(r.delivery_attempt);
      case 26:
        return reader.Read(r.error);
      case 27:
        return reader.Read(r.terminal);
      case 28:
        return reader.Read(r.author);
      case 29:
        return reader.Read(r.text);
      case 30:
        return reader.Read(r.sticky);
      case 31:
        return reader.Read(r.comment_id);
      case 32:
        return reader.Read(r.downtime_id);
      case 33:
        return reader.Read(r.triggered_by);
      case 34:
        return reader.Read(r.start);
      case 35:
        return reader.Read(r.end);
      // Stands for index 36, duration_s. A name appended to the list without a case of its own
      // would land here and overwrite the duration.
      default:
        return reader.Read(r.duration_s);
    }
  }));
  ORVEL_RETURN_IF_ERROR(reader.End());
  return r;
}

// --- Dumper ---

base::Status Dumper::Apply(const base::Context&, const eventlog::Event& event) {
  // The buffer is a member, so its storage can be reused from event to event; without the clear,
  // each line would begin with the ones before it.
  line_.clear();
  base::JSONWriter w(line_);
  WriteJSON(w, NewRecord(event));
  // Checked before anything is sent, so a record that can't be encoded leaves no partial line in
  // the output.
  if (!w.status().ok()) return Wrapped("eventdump: encode", w.status().error());
  // Added to the buffer and not written separately, so a record and its line end go out in the
  // same Write.
  line_.push_back('\n');
  if (base::Status st = output_.Write(line_); !st.ok()) {
    return Wrapped("eventdump: encode", st.error());
  }
  return base::OkStatus();
}

std::unique_ptr<Dumper> NewDumper(Output& output) { return std::make_unique<Dumper>(output); }

}  // namespace orvel::eventdump
