#include "engine/snapshot_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/json.h"
#include "base/strconv.h"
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

// The document is written straight into its buffer, byte for byte as
// base::JSONWriter writes it compact, without the writer's per-value steps:
// on 50 000 rows those, and a string per object text, were most of the time.

// Bytes the JSON writer copies as they are: printable ASCII except `"` `\`
// `<` `>` `&`.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Whether every byte of s is plain, eight at a time. A word with a byte at
// or above 0x80, below 0x20 or equal to one of the five is never passed.
bool Plain(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (((w | ((w - 0x20 * kOnes) & ~w)) & kHigh) != 0 || has_zero(w ^ ('"' * kOnes)) ||
        has_zero(w ^ ('\\' * kOnes)) || has_zero(w ^ ('<' * kOnes)) ||
        has_zero(w ^ ('>' * kOnes)) || has_zero(w ^ ('&' * kOnes))) {
      return false;
    }
  }
  for (; n > 0; ++p, --n) {
    if (!kPlainByte[static_cast<unsigned char>(*p)]) return false;
  }
  return true;
}

// The document's buffer and how much of it is written, with the first
// failure, kept while writing goes on as the JSON writer keeps its status.
// The buffer is sized ahead and written through a cursor: appending to the
// string value by value (a capacity check and a copy call for every key of
// every row) took most of the encoding.
class Doc {
 public:
  // Writes over out, which is given at least size_hint bytes of room.
  Doc(std::string& out, size_t size_hint) : out_(out) {
    out_.clear();
    Room(size_hint);
  }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  // Cuts the buffer to what was written; call once, at the end.
  void Finish() { out_.resize(at_); }
  // The buffer cut to what was written, for a writer that appends to it;
  // Resume takes over what that writer added.
  std::string& Pause() {
    out_.resize(at_);
    return out_;
  }
  void Resume() { at_ = out_.size(); }

  const base::Status& status() const { return status_; }
  void Fail(base::Status st) {
    if (status_.ok()) status_ = std::move(st);
  }

  // A literal: its length is known here, so the copy is a few moves.
  template <size_t N>
  Doc& Raw(const char (&text)[N]) {
    std::memcpy(Room(N - 1), text, N - 1);
    at_ += N - 1;
    return *this;
  }
  Doc& Raw(std::string_view text) {
    std::memcpy(Room(text.size()), text.data(), text.size());
    at_ += text.size();
    return *this;
  }
  Doc& Char(char c) {
    *Room(1) = c;
    ++at_;
    return *this;
  }
  Doc& String(std::string_view s) {
    if (!Plain(s)) {
      base::AppendJSONString(Pause(), s);
      Resume();
      return *this;
    }
    char* p = Room(s.size() + 2);
    *p = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    at_ += s.size() + 2;
    return *this;
  }
  // The object's text (state::ObjectID::String) as a string.
  Doc& ID(const state::ObjectID& id) {
    if (id.kind == state::Kind::kProcess) return String(id.String());
    if (id.service.empty()) return String(id.host);
    if (!Plain(id.host) || !Plain(id.service)) return String(id.String());
    return Char('"').Raw(id.host).Char('/').Raw(id.service).Char('"');
  }
  Doc& Int(int64_t v) {
    char* p = Room(24);
    at_ = static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - out_.data());
    return *this;
  }
  Doc& Double(double v) {
    if (std::isfinite(v)) return Raw(std::string_view(base::FormatFloatJSON(v)));
    Fail(base::Error("json: unsupported value: " + base::FormatFloatG(v)));
    return Raw("null");
  }
  Doc& Bool(bool v) { return v ? Raw("true") : Raw("false"); }
  Doc& Instant(const base::Time& t) {
    scratch_.clear();
    base::AppendRFC3339Nano(scratch_, t);
    return Char('"').Raw(std::string_view(scratch_)).Char('"');
  }

 private:
  // Where n more bytes go. The buffer grows only when the size given ahead
  // was short, doubling, and keeps what was written.
  char* Room(size_t n) {
    if (out_.size() - at_ < n) Grow(n);
    return out_.data() + at_;
  }
  void Grow(size_t n) {
    size_t size = out_.capacity();
    if (size < at_ + n) size = std::max(2 * size, at_ + n);
    // The bytes past at_ are written before they count, so they need no
    // value of their own.
    out_.resize_and_overwrite(size, [](char*, size_t k) { return k; });
  }

  std::string& out_;
  size_t at_ = 0;
  base::Status status_;
  std::string scratch_;  // one time's text
};

// Fails only for a value outside its enumeration.
base::Status WriteState(Doc& d, const state::State& s) {
  ORVEL_ASSIGN_OR_RETURN(std::string_view status, state::MarshalText(s.status));
  ORVEL_ASSIGN_OR_RETURN(std::string_view type, state::MarshalText(s.type));
  d.Raw(R"({"Status":)").String(status).Raw(R"(,"Type":)").String(type);
  d.Raw(R"(,"Attempt":)").Int(s.attempt).Raw(R"(,"LastChange":)").Instant(s.last_change);
  d.Raw(R"(,"FlapValue":)").Double(s.flap_value).Raw(R"(,"Flapping":)").Bool(s.flapping).Raw("}");
  return base::OkStatus();
}

void WriteMeta(Doc& d, const notify::DowntimeMeta& m) {
  d.Raw(R"({"ID":)").String(m.id).Raw(R"(,"Author":)").String(m.author);
  d.Raw(R"(,"Comment":)").String(m.comment);
}

void WriteActive(Doc& d, const notify::Interval& active) {
  d.Raw(R"(,"Active":{"From":)").Instant(active.from).Raw(R"(,"Until":)").Instant(active.until);
  d.Raw("}");
}

struct WriteDowntime {
  Doc& d;

  void operator()(const notify::FixedDowntime& x) const {
    WriteMeta(d, x.meta);
    d.Raw(R"(,"Start":)").Instant(x.start).Raw(R"(,"End":)").Instant(x.end);
  }
  void operator()(const notify::FlexibleDowntime& x) const {
    WriteMeta(d, x.meta);
    d.Raw(R"(,"Start":)").Instant(x.start).Raw(R"(,"End":)").Instant(x.end);
    d.Raw(R"(,"Duration":)").Int(absl::ToInt64Nanoseconds(x.duration));
    WriteActive(d, x.active);
  }
  void operator()(const notify::TriggeredDowntime& x) const {
    WriteMeta(d, x.meta);
    d.Raw(R"(,"By":)").String(x.by).Raw(R"(,"Start":)").Instant(x.start);
    d.Raw(R"(,"End":)").Instant(x.end);
    WriteActive(d, x.active);
  }
};

base::Status WriteRow(Doc& d, const state::ObjectID& id, const projection::Object& o) {
  d.Raw(R"({"ID":)").ID(id).Raw(R"(,"State":)");
  ORVEL_RETURN_IF_ERROR(WriteState(d, o.state));
  d.Raw(R"(,"Output":)").String(o.output).Raw(R"(,"Perfdata":)").String(o.perfdata);
  d.Raw(R"(,"LastSeen":)").Instant(o.last_seen).Raw(R"(,"Reachable":)").Bool(o.reachable);
  d.Raw(R"(,"AckAuthor":)").String(o.ack_author).Raw(R"(,"AckComment":)").String(o.ack_comment);
  d.Raw(R"(,"Comments":[)");
  bool first = true;
  for (const projection::Comment& c : o.comments) {
    if (!first) d.Char(',');
    d.Raw(R"({"ID":)").String(c.id).Raw(R"(,"Author":)").String(c.author);
    d.Raw(R"(,"Text":)").String(c.text).Raw(R"(,"At":)").Instant(c.at).Raw("}");
    first = false;
  }
  const notify::Suppression& s = o.suppression;
  d.Raw(R"(],"Suppression":{"Acked":)").Bool(s.acked).Raw(R"(,"AckSticky":)").Bool(s.ack_sticky);
  d.Raw(R"(,"Downtimes":[)");
  first = true;
  for (const notify::Downtime& x : s.downtimes) {
    if (!first) d.Raw(",");
    std::visit(WriteDowntime{d}, x);
    d.Raw("}");
    first = false;
  }
  d.Raw(R"(],"Disabled":)").Bool(s.disabled);
  d.Raw(R"(},"Toggles":{"ChecksDisabled":)").Bool(o.toggles.checks_disabled);
  d.Raw(R"(,"FlapDetectionDisabled":)").Bool(o.toggles.flap_detection_disabled);
  d.Raw(R"(,"EventHandlerDisabled":)").Bool(o.toggles.event_handler_disabled).Raw("}}");
  return base::OkStatus();
}

// The entries of m, keyed by ObjectID, in the bytewise order of their
// object texts. The texts are sorted as views into one buffer, which costs
// no allocation per entry.
template <class Map>
std::vector<std::pair<const state::ObjectID*, const typename Map::mapped_type*>> SortByText(
    const Map& m) {
  struct Entry {
    size_t at;  // of the text in texts
    size_t size;
    const state::ObjectID* id;
    const typename Map::mapped_type* value;
  };
  std::string texts;
  std::vector<Entry> entries;
  entries.reserve(m.size());
  for (const auto& [id, value] : m) {
    const size_t at = texts.size();
    if (id.kind == state::Kind::kProcess) {
      texts.append(id.String());
    } else {
      texts.append(id.host);
      if (!id.service.empty()) texts.append(1, '/').append(id.service);
    }
    entries.push_back({at, texts.size() - at, &id, &value});
  }
  const char* all = texts.data();
  std::sort(entries.begin(), entries.end(), [all](const Entry& a, const Entry& b) {
    return std::string_view(all + a.at, a.size) < std::string_view(all + b.at, b.size);
  });
  std::vector<std::pair<const state::ObjectID*, const typename Map::mapped_type*>> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.emplace_back(e.id, e.value);
  return out;
}

// The entries of m in the order of rows (SortByText of the rows) when every
// key of m has a row, as the fold keeps them; else sorted on their own.
template <class Map>
std::vector<std::pair<const state::ObjectID*, const typename Map::mapped_type*>> InRowOrder(
    const std::vector<std::pair<const state::ObjectID*, const projection::Object*>>& rows,
    const Map& m) {
  std::vector<std::pair<const state::ObjectID*, const typename Map::mapped_type*>> out;
  out.reserve(m.size());
  for (const auto& row : rows) {
    if (out.size() == m.size()) break;
    const auto it = m.find(*row.first);
    if (it != m.end()) out.emplace_back(&it->first, &it->second);
  }
  if (out.size() == m.size()) return out;
  return SortByText(m);
}

void WriteIDLists(
    Doc& d,
    const std::vector<std::pair<const state::ObjectID*, const std::vector<std::string>*>>& lists) {
  d.Raw("[");
  bool first = true;
  for (const auto& [object, ids] : lists) {
    if (!first) d.Char(',');
    d.Raw(R"({"id":)").ID(*object).Raw(R"(,"ids":[)");
    bool first_id = true;
    for (const std::string& id : *ids) {
      if (!first_id) d.Raw(",");
      d.String(id);
      first_id = false;
    }
    d.Raw("]}");
    first = false;
  }
  d.Raw("]");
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

base::Status EncodeSnapshot(const ReplaySeed& seed, eventlog::Snapshot& out) {
  const ProjectedMap& rows = *seed.projected_;
  out.version = kSnapshotVersion;
  out.seq = seed.last_seq_;
  Doc d(out.state, EstimateSize(rows, *seed.notifications_, *seed.seen_, *seed.started_));
  // One sort for all: every other list is keyed by objects that have rows.
  const auto sorted = SortByText(rows);
  d.Raw(R"({"objects":[)");
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) d.Raw(",");
    const auto& [id, row] = sorted[i];
    if (base::Status st = WriteRow(d, *id, *row); !st.ok()) {
      return base::Wrap(base::Wrap(st.error(), absl::StrCat("object ", base::Quote(id->String()))),
                        "engine: encode snapshot");
    }
  }
  d.Raw(R"(],"notifications":[)");
  bool first = true;
  for (const auto& [id, st] : InRowOrder(sorted, *seed.notifications_)) {
    if (!first) d.Char(',');
    d.Raw(R"({"id":)").ID(*id).Raw(R"(,"state":{"Level":)").Int(st->level);
    d.Raw(R"(,"Count":)").Int(st->count).Raw(R"(,"LastSent":)").Instant(st->last_sent).Raw("}}");
    first = false;
  }
  d.Raw(R"(],"seen":)");
  WriteIDLists(d, InRowOrder(sorted, *seed.seen_));
  d.Raw(R"(,"program":)");
  base::JSONWriter program(d.Pause());
  projection::WriteJSON(program, seed.program_);
  d.Resume();
  d.Fail(program.status());
  d.Raw(R"(,"started":)");
  WriteIDLists(d, InRowOrder(sorted, *seed.started_));
  d.Raw("}");
  d.Finish();
  if (!d.status().ok()) return base::Wrap(d.status().error(), "engine: encode snapshot");
  return base::OkStatus();
}

base::Result<eventlog::Snapshot> EncodeSnapshot(const ReplaySeed& seed) {
  eventlog::Snapshot out;
  ORVEL_RETURN_IF_ERROR(EncodeSnapshot(seed, out));
  return out;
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
