#include "engine/snapshot_format.h"

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "notify/decision.h"
#include "notify/downtime.h"
#include "projection/object.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::engine {
namespace {

// --- writing ---

// Fails only for a value outside its enumeration.
base::Status WriteState(base::JSONWriter& w, const state::State& s) {
  ORVEL_ASSIGN_OR_RETURN(std::string_view status, state::MarshalText(s.status));
  ORVEL_ASSIGN_OR_RETURN(std::string_view type, state::MarshalText(s.type));
  w.BeginObject()
      .Key("Status")
      .String(status)
      .Key("Type")
      .String(type)
      .Key("Attempt")
      .Int(s.attempt)
      .Key("LastChange")
      .Instant(s.last_change)
      .Key("FlapValue")
      .Double(s.flap_value)
      .Key("Flapping")
      .Bool(s.flapping)
      .EndObject();
  return base::OkStatus();
}

void WriteMeta(base::JSONWriter& w, const notify::DowntimeMeta& m) {
  w.Key("ID").String(m.id).Key("Author").String(m.author).Key("Comment").String(m.comment);
}

void WriteActive(base::JSONWriter& w, const notify::Interval& active) {
  w.Key("Active")
      .BeginObject()
      .Key("From")
      .Instant(active.from)
      .Key("Until")
      .Instant(active.until)
      .EndObject();
}

struct WriteDowntime {
  base::JSONWriter& w;

  void operator()(const notify::FixedDowntime& d) const {
    WriteMeta(w, d.meta);
    w.Key("Start").Instant(d.start).Key("End").Instant(d.end);
  }
  void operator()(const notify::FlexibleDowntime& d) const {
    WriteMeta(w, d.meta);
    w.Key("Start").Instant(d.start).Key("End").Instant(d.end);
    w.Key("Duration").Int(absl::ToInt64Nanoseconds(d.duration));
    WriteActive(w, d.active);
  }
  void operator()(const notify::TriggeredDowntime& d) const {
    WriteMeta(w, d.meta);
    w.Key("By").String(d.by).Key("Start").Instant(d.start).Key("End").Instant(d.end);
    WriteActive(w, d.active);
  }
};

base::Status WriteRow(base::JSONWriter& w, const std::string& id_text,
                      const projection::Object& o) {
  w.BeginObject().Key("ID").String(id_text).Key("State");
  ORVEL_RETURN_IF_ERROR(WriteState(w, o.state));
  w.Key("Output").String(o.output).Key("Perfdata").String(o.perfdata);
  w.Key("LastSeen").Instant(o.last_seen).Key("Reachable").Bool(o.reachable);
  w.Key("AckAuthor").String(o.ack_author).Key("AckComment").String(o.ack_comment);
  w.Key("Comments").BeginArray();
  for (const projection::Comment& c : o.comments) {
    w.BeginObject()
        .Key("ID")
        .String(c.id)
        .Key("Author")
        .String(c.author)
        .Key("Text")
        .String(c.text)
        .Key("At")
        .Instant(c.at)
        .EndObject();
  }
  w.EndArray();
  const notify::Suppression& s = o.suppression;
  w.Key("Suppression").BeginObject();
  w.Key("Acked").Bool(s.acked).Key("AckSticky").Bool(s.ack_sticky).Key("Downtimes").BeginArray();
  for (const notify::Downtime& d : s.downtimes) {
    w.BeginObject();
    std::visit(WriteDowntime{w}, d);
    w.EndObject();
  }
  w.EndArray().Key("Disabled").Bool(s.disabled).EndObject();
  w.Key("Toggles")
      .BeginObject()
      .Key("ChecksDisabled")
      .Bool(o.toggles.checks_disabled)
      .Key("FlapDetectionDisabled")
      .Bool(o.toggles.flap_detection_disabled)
      .Key("EventHandlerDisabled")
      .Bool(o.toggles.event_handler_disabled)
      .EndObject();
  w.EndObject();
  return base::OkStatus();
}

// The entries of a map keyed by ObjectID, with their texts, in text order.
template <class Map>
std::vector<std::pair<std::string, const typename Map::mapped_type*>> ByText(const Map& m) {
  std::vector<std::pair<std::string, const typename Map::mapped_type*>> out;
  out.reserve(m.size());
  for (const auto& [id, value] : m) out.emplace_back(id.String(), &value);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void WriteIDLists(base::JSONWriter& w,
                  const absl::flat_hash_map<state::ObjectID, std::vector<std::string>>& lists) {
  w.BeginArray();
  for (const auto& [text, ids] : ByText(lists)) {
    w.BeginObject().Key("id").String(text).Key("ids").BeginArray();
    for (const std::string& id : *ids) w.String(id);
    w.EndArray().EndObject();
  }
  w.EndArray();
}

// A little more than the document will take, so that the one buffer never
// grows: regrowing a buffer of tens of megabytes costs more than writing it.
// The constants are the bytes of each record's keys and fixed values.
size_t EstimateSize(const ProjectedMap& rows, const NotifyStateMap& notifications,
                    const SeenMap& seen, const StartedMap& started) {
  constexpr size_t kRow = 500, kComment = 90, kDowntime = 230, kNotification = 100, kList = 24,
                   kListed = 4;
  size_t n = 512;
  for (const auto& [id, o] : rows) {
    n += kRow + 2 * (id.host.size() + id.service.size()) + o.output.size() + o.perfdata.size() +
         o.ack_author.size() + o.ack_comment.size();
    for (const projection::Comment& c : o.comments) {
      n += kComment + c.id.size() + c.author.size() + c.text.size();
    }
    for (const notify::Downtime& d : o.suppression.downtimes) {
      const notify::DowntimeMeta& m = notify::Meta(d);
      n += kDowntime + 2 * m.id.size() + m.author.size() + m.comment.size();
    }
  }
  n += notifications.size() * kNotification;
  for (const SeenMap* lists : {&seen, &started}) {
    for (const auto& [id, ids] : *lists) {
      n += kList + id.host.size() + id.service.size();
      for (const std::string& x : ids) n += kListed + x.size();
    }
  }
  return n;
}

// --- reading ---

base::Status ReadInt(base::JSONReader& r, int& out) {
  if (r.Null()) return base::OkStatus();
  ORVEL_ASSIGN_OR_RETURN(int64_t v, r.Int64());
  if (v < INT_MIN || v > INT_MAX) return base::Error(absl::StrCat("integer ", v, " out of range"));
  out = static_cast<int>(v);
  return base::OkStatus();
}

base::Status ReadDuration(base::JSONReader& r, absl::Duration& out) {
  if (r.Null()) return base::OkStatus();
  ORVEL_ASSIGN_OR_RETURN(int64_t ns, r.Int64());
  out = absl::Nanoseconds(ns);
  return base::OkStatus();
}

base::Status ReadObjectID(base::JSONReader& r, state::ObjectID& out) {
  if (r.Null()) return base::OkStatus();
  ORVEL_ASSIGN_OR_RETURN(std::string_view text, r.String());
  ORVEL_ASSIGN_OR_RETURN(out, state::ParseObjectID(text));
  return base::OkStatus();
}

// Calls each() for every element of an array; null is an empty array.
template <class F>
base::Status ReadArray(base::JSONReader& r, F&& each) {
  if (r.Null()) return base::OkStatus();
  ORVEL_RETURN_IF_ERROR(r.BeginArray());
  for (;;) {
    ORVEL_ASSIGN_OR_RETURN(bool more, r.NextElement());
    if (!more) return base::OkStatus();
    ORVEL_RETURN_IF_ERROR(each());
  }
}

base::Status ReadStrings(base::JSONReader& r, std::vector<std::string>& out) {
  out.clear();
  return ReadArray(r, [&]() -> base::Status {
    std::string s;
    ORVEL_RETURN_IF_ERROR(r.Read(s));
    out.push_back(std::move(s));
    return base::OkStatus();
  });
}

base::Status ReadState(base::JSONReader& r, state::State& s) {
  static const base::JSONMembers kMembers(
      base::JSONNames::kFoldCase,
      {"Status", "Type", "Attempt", "LastChange", "FlapValue", "Flapping"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
      case 1: {
        if (r.Null()) return base::OkStatus();
        ORVEL_ASSIGN_OR_RETURN(std::string_view word, r.String());
        if (m == 0) {
          ORVEL_ASSIGN_OR_RETURN(s.status, state::ParseStatus(word));
        } else {
          ORVEL_ASSIGN_OR_RETURN(s.type, state::ParseStateType(word));
        }
        return base::OkStatus();
      }
      case 2:
        return ReadInt(r, s.attempt);
      case 3:
        return r.Read(s.last_change);
      case 4:
        return r.Read(s.flap_value);
      default:
        return r.Read(s.flapping);
    }
  });
}

base::Status ReadInterval(base::JSONReader& r, notify::Interval& out) {
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase, {"From", "Until"});
  return r.ReadObject(kMembers,
                      [&](int m) -> base::Status { return r.Read(m == 0 ? out.from : out.until); });
}

// The form is told by the keys present: "By" triggered, "Duration" flexible.
base::Result<notify::Downtime> ReadDowntime(base::JSONReader& r) {
  static const base::JSONMembers kMembers(
      base::JSONNames::kFoldCase,
      {"ID", "Author", "Comment", "By", "Start", "End", "Duration", "Active"});
  notify::DowntimeMeta meta;
  notify::DowntimeID by;
  base::Time start, end;
  absl::Duration duration;
  notify::Interval active;
  bool has_by = false, has_duration = false;
  ORVEL_RETURN_IF_ERROR(r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return r.Read(meta.id);
      case 1:
        return r.Read(meta.author);
      case 2:
        return r.Read(meta.comment);
      case 3:
        has_by = true;
        return r.Read(by);
      case 4:
        return r.Read(start);
      case 5:
        return r.Read(end);
      case 6:
        has_duration = true;
        return ReadDuration(r, duration);
      default:
        return ReadInterval(r, active);
    }
  }));
  if (has_by && has_duration) {
    return base::Error(
        absl::StrCat("downtime ", base::Quote(meta.id), " has both \"By\" and \"Duration\""));
  }
  if (has_by) {
    notify::TriggeredDowntime d =
        notify::NewTriggeredDowntime(std::move(meta), std::move(by), start, end);
    d.active = active;
    return notify::Downtime(std::move(d));
  }
  if (has_duration) {
    notify::FlexibleDowntime d = notify::NewFlexibleDowntime(std::move(meta), start, end, duration);
    d.active = active;
    return notify::Downtime(std::move(d));
  }
  return notify::Downtime(notify::NewFixedDowntime(std::move(meta), start, end));
}

base::Status ReadSuppression(base::JSONReader& r, notify::Suppression& s) {
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase,
                                          {"Acked", "AckSticky", "Downtimes", "Disabled"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return r.Read(s.acked);
      case 1:
        return r.Read(s.ack_sticky);
      case 2:
        s.downtimes.clear();
        return ReadArray(r, [&]() -> base::Status {
          ORVEL_ASSIGN_OR_RETURN(notify::Downtime d, ReadDowntime(r));
          s.downtimes.push_back(std::move(d));
          return base::OkStatus();
        });
      default:
        return r.Read(s.disabled);
    }
  });
}

base::Status ReadComment(base::JSONReader& r, projection::Comment& c) {
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase,
                                          {"ID", "Author", "Text", "At"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return r.Read(c.id);
      case 1:
        return r.Read(c.author);
      case 2:
        return r.Read(c.text);
      default:
        return r.Read(c.at);
    }
  });
}

base::Status ReadToggles(base::JSONReader& r, projection::ObjectToggles& t) {
  static const base::JSONMembers kMembers(
      base::JSONNames::kFoldCase,
      {"ChecksDisabled", "FlapDetectionDisabled", "EventHandlerDisabled"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return r.Read(t.checks_disabled);
      case 1:
        return r.Read(t.flap_detection_disabled);
      default:
        return r.Read(t.event_handler_disabled);
    }
  });
}

base::Status ReadRow(base::JSONReader& r, projection::Object& o) {
  static const base::JSONMembers kMembers(
      base::JSONNames::kFoldCase,
      {"ID", "State", "Output", "Perfdata", "LastSeen", "Reachable", "AckAuthor", "AckComment",
       "Comments", "Suppression", "Toggles"});
  // A row restored whole: a member it lacks is zero, not the new-row default.
  o.reachable = false;
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return ReadObjectID(r, o.id);
      case 1:
        return ReadState(r, o.state);
      case 2:
        return r.Read(o.output);
      case 3:
        return r.Read(o.perfdata);
      case 4:
        return r.Read(o.last_seen);
      case 5:
        return r.Read(o.reachable);
      case 6:
        return r.Read(o.ack_author);
      case 7:
        return r.Read(o.ack_comment);
      case 8:
        o.comments.clear();
        return ReadArray(r, [&]() -> base::Status {
          projection::Comment c;
          ORVEL_RETURN_IF_ERROR(ReadComment(r, c));
          o.comments.push_back(std::move(c));
          return base::OkStatus();
        });
      case 9:
        return ReadSuppression(r, o.suppression);
      default:
        return ReadToggles(r, o.toggles);
    }
  });
}

base::Status ReadNotifyState(base::JSONReader& r, notify::State& s) {
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase,
                                          {"Level", "Count", "LastSent"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return ReadInt(r, s.level);
      case 1:
        return ReadInt(r, s.count);
      default:
        return r.Read(s.last_sent);
    }
  });
}

base::Status ReadNotification(base::JSONReader& r, NotifyStateMap& out) {
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase, {"id", "state"});
  state::ObjectID id;
  notify::State st;
  ORVEL_RETURN_IF_ERROR(r.ReadObject(kMembers, [&](int m) -> base::Status {
    return m == 0 ? ReadObjectID(r, id) : ReadNotifyState(r, st);
  }));
  out[std::move(id)] = st;
  return base::OkStatus();
}

base::Status ReadIDList(base::JSONReader& r,
                        absl::flat_hash_map<state::ObjectID, std::vector<std::string>>& out) {
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase, {"id", "ids"});
  state::ObjectID id;
  std::vector<std::string> ids;
  ORVEL_RETURN_IF_ERROR(r.ReadObject(kMembers, [&](int m) -> base::Status {
    return m == 0 ? ReadObjectID(r, id) : ReadStrings(r, ids);
  }));
  out[std::move(id)] = std::move(ids);
  return base::OkStatus();
}

}  // namespace

base::Result<eventlog::Snapshot> EncodeSnapshot(const ReplaySeed& seed) {
  const ProjectedMap& rows = *seed.projected_;
  std::string out;
  out.reserve(EstimateSize(rows, *seed.notifications_, *seed.seen_, *seed.started_));
  base::JSONWriter w(out);
  w.BeginObject().Key("objects").BeginArray();
  for (const auto& [text, row] : ByText(rows)) {
    if (base::Status st = WriteRow(w, text, *row); !st.ok()) {
      return base::Wrap(base::Wrap(st.error(), absl::StrCat("object ", base::Quote(text))),
                        "engine: encode snapshot");
    }
  }
  w.EndArray().Key("notifications").BeginArray();
  for (const auto& [text, st] : ByText(*seed.notifications_)) {
    w.BeginObject().Key("id").String(text).Key("state").BeginObject();
    w.Key("Level")
        .Int(st->level)
        .Key("Count")
        .Int(st->count)
        .Key("LastSent")
        .Instant(st->last_sent);
    w.EndObject().EndObject();
  }
  w.EndArray().Key("seen");
  WriteIDLists(w, *seed.seen_);
  w.Key("program");
  projection::WriteJSON(w, seed.program_);
  w.Key("started");
  WriteIDLists(w, *seed.started_);
  w.EndObject();
  if (base::Status st = w.status(); !st.ok())
    return base::Wrap(st.error(), "engine: encode snapshot");
  return eventlog::Snapshot{kSnapshotVersion, seed.last_seq_, std::move(out)};
}

base::Result<ReplaySeed> NewSnapshotSeed(const eventlog::Snapshot& snapshot) {
  static const base::JSONMembers kMembers(
      base::JSONNames::kFoldCase, {"objects", "notifications", "seen", "program", "started"});
  ReplaySeed seed;
  base::JSONReader r(snapshot.state);
  base::Status st = r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        seed.projected_->clear();
        return ReadArray(r, [&]() -> base::Status {
          projection::Object row;
          ORVEL_RETURN_IF_ERROR(ReadRow(r, row));
          state::ObjectID id = row.id;
          (*seed.projected_)[std::move(id)] = std::move(row);
          return base::OkStatus();
        });
      case 1:
        seed.notifications_->clear();
        return ReadArray(r, [&] { return ReadNotification(r, *seed.notifications_); });
      case 2:
        seed.seen_->clear();
        return ReadArray(r, [&] { return ReadIDList(r, *seed.seen_); });
      case 3:
        return projection::ReadJSON(r, seed.program_);
      default:
        seed.started_->clear();
        return ReadArray(r, [&] { return ReadIDList(r, *seed.started_); });
    }
  });
  if (st.ok()) st = r.End();
  if (!st.ok()) return base::Wrap(st.error(), "engine: decode snapshot");
  seed.last_seq_ = snapshot.seq;
  return seed;
}

}  // namespace orvel::engine
