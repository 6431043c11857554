/*
 * Turns objects of the status projection into plain snapshot records and encodes those as an
 * indented JSON array. Conversion copies the values and settles which optional parts a downtime
 * has; the encoders then leave out members that are empty or unset. AppendSnapshotsJSON encodes
 * records already built into a string, while WriteSnapshots converts and encodes object by object
 * and sends the text to a writer. Both share AppendSnapshot, so a member added there appears in
 * both outputs.
 */
#include "internal/ui/snapshot.h"

#include <variant>

#include "absl/time/time.h"
#include "base/json.h"
#include "state/enums.h"

namespace orvel::internal::ui {
namespace {

// Sets the active interval once either bound is set.
template <typename D>
void SetActive(DowntimeSnapshot& s, const D& d) {
  if (d.active.IsZero()) return;
  // Both bounds are set together, so the JSON carries both keys or neither.
  s.active_from = d.active.from;
  s.active_until = d.active.until;
}

void AppendDowntime(base::JSONWriter& w, const DowntimeSnapshot& d) {
  w.BeginObject()
      .Key("id")
      .String(d.id)
      .Key("author")
      .String(d.author)
      .Key("comment")
      .String(d.comment)
      .Key("start")
      .Instant(d.start)
      .Key("end")
      .Instant(d.end)
      .Key("kind")
      .String(d.kind);
  if (d.duration_seconds != 0) w.Key("duration_seconds").Int(d.duration_seconds);
  if (!d.triggered_by.empty()) w.Key("triggered_by").String(d.triggered_by);
  if (d.active_from) w.Key("active_from").Instant(*d.active_from);
  if (d.active_until) w.Key("active_until").Instant(*d.active_until);
  w.EndObject();
}

void AppendSnapshot(base::JSONWriter& w, const Snapshot& s) {
  w.BeginObject().Key("host").String(s.host);
  if (!s.service.empty()) w.Key("service").String(s.service);
  w.Key("status")
      .String(s.status)
      .Key("state_type")
      .String(s.state_type)
      .Key("flapping")
      .Bool(s.flapping)
      .Key("reachable")
      .Bool(s.reachable)
      .Key("output")
      .String(s.output);
  if (!s.last_change.IsZero()) w.Key("last_change").Instant(s.last_change);
  // The acknowledgement members are written even when acked is false, with whatever texts the
  // snapshot holds.
  w.Key("acked")
      .Bool(s.acked)
      .Key("ack_author")
      .String(s.ack_author)
      .Key("ack_comment")
      .String(s.ack_comment)
      .Key("ack_sticky")
      .Bool(s.ack_sticky)
      .Key("downtimes")
      .BeginArray();
  for (const DowntimeSnapshot& d : s.downtimes) AppendDowntime(w, d);
  w.EndArray().Key("comments").BeginArray();
  for (const CommentSnapshot& c : s.comments) {
    w.BeginObject()
        .Key("id")
        .String(c.id)
        .Key("author")
        .String(c.author)
        .Key("text")
        .String(c.text)
        .Key("at")
        .Instant(c.at)
        .EndObject();
  }
  w.EndArray().Key("kind").String(s.kind).EndObject();
}

}  // namespace

DowntimeSnapshot NewDowntimeSnapshot(const notify::Downtime& downtime) {
  const notify::DowntimeMeta& meta = notify::Meta(downtime);
  const notify::Interval window = notify::Window(downtime);
  DowntimeSnapshot s{.id = meta.id,
                     .author = meta.author,
                     .comment = meta.comment,
                     .start = window.from,
                     .end = window.until};
  // The variant decides the kind. A downtime that is neither flexible nor triggered falls through
  // to "fixed", so a new alternative would be reported as fixed until it gets its own branch.
  if (const auto* f = std::get_if<notify::FlexibleDowntime>(&downtime)) {
    s.kind = "flexible";
    // Fractions of a second are cut off: 90 minutes and 700 ms give 5400. A duration below one
    // second gives 0, and AppendDowntime then omits the key.
    s.duration_seconds = absl::ToInt64Seconds(f->duration);
    SetActive(s, *f);
  } else if (const auto* t = std::get_if<notify::TriggeredDowntime>(&downtime)) {
    s.kind = "triggered";
    s.triggered_by = t->by;
    SetActive(s, *t);
  } else {
    s.kind = "fixed";
  }
  return s;
}

Snapshot NewSnapshot(const projection::Object& object) {
  Snapshot s{
      .host = object.id.host,
      .service = object.id.service,
      .status = std::string(state::String(object.state.status)),
      .state_type = std::string(state::String(object.state.type)),
      .flapping = object.state.flapping,
      .reachable = object.reachable,
      .output = object.output,
      .last_change = object.state.last_change,
      .acked = object.suppression.acked,
      .ack_author = object.ack_author,
      .ack_comment = object.ack_comment,
      .ack_sticky = object.suppression.ack_sticky,
      .kind = std::string(state::String(object.id.kind)),
  };
  s.downtimes.reserve(object.suppression.downtimes.size());
  for (const notify::Downtime& d : object.suppression.downtimes) {
    s.downtimes.push_back(NewDowntimeSnapshot(d));
  }
  s.comments.reserve(object.comments.size());
  for (const projection::Comment& c : object.comments) {
    s.comments.push_back({c.id, c.author, c.text, c.at});
  }
  return s;
}

base::Status AppendSnapshotsJSON(std::string& out, const std::vector<Snapshot>& snapshots) {
  base::JSONWriter w(out, "  ");
  w.BeginArray();
  for (const Snapshot& s : snapshots) AppendSnapshot(w, s);
  w.EndArray();
  out.push_back('\n');
  // Encoding errors are looked at once, after the whole array. On an error, out may already hold
  // part of the text.
  return w.status();
}

base::Status WriteSnapshots(base::Writer& out, const projection::Table& table) {
  const std::vector<projection::Object> objects = table.Objects();  // sorted by id
  // Each object is converted and encoded in turn, and the text leaves in
  // pieces, so that a large projection never has a second copy in memory.
  constexpr size_t kFlushAt = 1 << 20;
  std::string text;
  // Room for 1,048,576 bytes and a quarter more, 1,310,720 in all: the size is tested only after a
  // whole object is appended, so text usually runs past the threshold before it is written.
  text.reserve(kFlushAt + (kFlushAt >> 2));
  base::JSONWriter w(text, "  ");
  w.BeginArray();
  for (const projection::Object& o : objects) {
    AppendSnapshot(w, NewSnapshot(o));
    if (text.size() >= kFlushAt) {
      if (base::Status st = out.Write(text); !st.ok()) return base::Wrap(st, "ui");
      // The writer w goes on appending to this same string, so text has to be emptied in place,
      // and only after Write has taken the piece. The array stays open across pieces.
      text.clear();
    }
  }
  w.EndArray();
  text.push_back('\n');
  base::Status st = w.status();
  // An encoding error keeps back this last piece, though earlier pieces may already have reached
  // out. With little data this is the only write.
  if (st.ok()) st = out.Write(text);
  // An OK status passes through Wrap still OK.
  return base::Wrap(st, "ui");
}

}  // namespace orvel::internal::ui
