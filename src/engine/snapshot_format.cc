/*
 * Turns the engine's replay state into one JSON document and back. Encoding sizes the buffer from
 * an estimate, then writes section after section through one cursor, with each map first put in
 * the order of its object texts, so that the output does not hang on a hash map's order. Decoding
 * walks the document with one reader and fills a new seed, whatever order the keys come in. Both
 * halves spell out the key names, so a member added to a writer needs its place in the matching
 * reader too. The sequence number travels beside the document, not in it.
 */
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
// base::JSONWriter writes it compact, without the writer's per-value steps.
// On 50 000 rows what costs is memory, not bytes: every row, key and list
// lies somewhere else on the heap, so each list is sorted from one pass over
// its own map (no lookup per row in another map), the object texts are
// copied once into one buffer and written from there, and the rows and
// lists are fetched ahead of where they are written.

void Prefetch(const void* p) { __builtin_prefetch(p); }

// Each cache line of *p.
template <class T>
void PrefetchAll(const T* p) {
  const char* bytes = reinterpret_cast<const char*>(p);
  // A type of 200 bytes is asked for at offsets 0, 64, 128 and 192. A prefetch is a hint and does
  // not fault on a bad address, which is why the callers need not test the pointers they pass for
  // validity.
  for (size_t at = 0; at < sizeof(T); at += 64) Prefetch(bytes + at);
}

// How far ahead of the one being written entries are fetched: first the
// entry itself, then (half as far ahead, once it has come) what it points to.
constexpr size_t kAhead = 16;

void Put2(char* p, int v) {
  // v must be in 0 to 99: 7 gives "07", while 100 would put ':' in the first place.
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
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
    // Clearing leaves the string's capacity, so a snapshot encoded again into the same buffer
    // needs no new memory when the old room is enough.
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
    // Between calls the string is longer than what counts, with unwritten bytes past at_. An
    // appending writer would add after those, so they have to go first.
    out_.resize(at_);
    return out_;
  }
  // The string's size now equals at_, so the next Room takes the spare capacity back through Grow,
  // without moving the text if there is enough of it.
  void Resume() { at_ = out_.size(); }

  const base::Status& status() const { return status_; }
  void Fail(base::Status st) {
    // An OK status changes nothing, so a caller may pass on another writer's status untested. Once
    // a failure is held, later ones are dropped.
    if (status_.ok()) status_ = std::move(st);
  }

  // A literal: its length is known here, so the copy is a few moves.
  template <size_t N>
  Doc& Raw(const char (&text)[N]) {
    // N counts the literal's closing zero byte, which is not copied.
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
  // s, known to be plain, in quotes.
  Doc& Quoted(std::string_view s) {
    // Nothing is escaped here: a text with a quote, a backslash or a control character would break
    // the document, so the caller must have tested it or know its characters.
    char* p = Room(s.size() + 2);
    *p = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    at_ += s.size() + 2;
    return *this;
  }
  Doc& String(std::string_view s) {
    // Most of the cost is saved when nothing needs escaping, as the text is then copied in one
    // piece. Otherwise the general JSON function appends to the string itself, which needs the
    // Pause and Resume around it.
    if (base::JSONPlain(s)) return Quoted(s);
    base::AppendJSONString(Pause(), s);
    Resume();
    return *this;
  }
  Doc& Int(int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code is not looked at.
    char* p = Room(24);
    at_ = static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - out_.data());
    return *this;
  }
  Doc& Uint(uint64_t v) {
    char* p = Room(24);
    at_ = static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - out_.data());
    return *this;
  }
  Doc& Double(double v) {
    // Negative zero is let through to the general formatter, so that its sign is not lost by this
    // shortcut.
    if (v == 0 && !std::signbit(v)) return Char('0');  // most flap values
    if (std::isfinite(v)) return Raw(std::string_view(base::FormatFloatJSON(v)));
    // JSON has no NaN or infinity. A null keeps the text well formed while writing goes on, and
    // the failure is reported from status() at the end.
    Fail(base::Error("json: unsupported value: " + base::FormatFloatG(v)));
    return Raw("null");
  }
  Doc& Bool(bool v) { return v ? Raw("true") : Raw("false"); }
  // As base::AppendRFC3339Nano writes it, in quotes: here directly for UTC
  // times of years 0 to 9999 (the date of the last day kept), else through
  // it.
  Doc& Instant(const base::Time& t) {
    const absl::Time at = t.instant();
    const int64_t secs = absl::ToUnixSeconds(at);
    // The infinite times of absl land here too, since their seconds saturate at the ends of the
    // int64 range.
    if (secs < kYear0 || secs >= kYear10000 || t.zone() != absl::UTCTimeZone()) {
      scratch_.clear();
      base::AppendRFC3339Nano(scratch_, t);
      return Char('"').Raw(std::string_view(scratch_)).Char('"');
    }
    // ToUnixSeconds rounds down, so the rest is in [0, 1s).
    int64_t nanos = absl::ToInt64Nanoseconds(at - absl::FromUnixSeconds(secs));
    // Division truncates toward zero, so times before 1970 are shifted first to round down. For
    // secs = -1 this gives day -1, and the next line gives 86399, which is 23:59:59 of 1969-12-31.
    const int64_t days = (secs >= 0 ? secs : secs - 86399) / 86400;
    const int64_t in_day = secs - days * 86400;
    // Times in a snapshot often share a day, and for those the calendar arithmetic is skipped.
    // date_ and day_ must change together, or a later time would get the wrong date.
    if (days != day_) {
      const base::CivilDate d = base::CivilFromDays(days);
      const int y = static_cast<int>(d.year);
      date_[0] = static_cast<char>('0' + y / 1000);
      date_[1] = static_cast<char>('0' + y / 100 % 10);
      Put2(date_ + 2, y % 100);
      date_[4] = '-';
      Put2(date_ + 5, d.month);
      date_[7] = '-';
      Put2(date_ + 8, d.day);
      day_ = days;
    }
    // Exactly the longest form: two quotes, 19 characters of date and time, a point, nine digits
    // and the Z make 32.
    char* p = Room(32);
    p[0] = '"';
    std::memcpy(p + 1, date_, 10);
    p[11] = 'T';
    Put2(p + 12, static_cast<int>(in_day / 3600));
    p[14] = ':';
    Put2(p + 15, static_cast<int>(in_day / 60 % 60));
    p[17] = ':';
    Put2(p + 18, static_cast<int>(in_day % 60));
    size_t n = 20;
    if (nanos != 0) {
      p[n] = '.';
      int digits = 9;
      // Trailing zeros are cut, leading ones kept. For 5000000 ns six zeros go, leaving nanos 5
      // and digits 3, and the loop below fills from the right: '5', '0', '0', which reads ".005".
      // The test for zero above is needed because this loop would not end on it.
      for (; nanos % 10 == 0; nanos /= 10) --digits;
      for (int i = digits; i > 0; --i, nanos /= 10) p[n + i] = static_cast<char>('0' + nanos % 10);
      n += 1 + static_cast<size_t>(digits);
    }
    p[n] = 'Z';
    p[n + 1] = '"';
    at_ += n + 2;
    return *this;
  }

 private:
  // 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
  static constexpr int64_t kYear0 = -62167219200;
  static constexpr int64_t kYear10000 = 253402300800;

  // Where n more bytes go. The buffer grows only when the size given ahead
  // was short, doubling, and keeps what was written.
  char* Room(size_t n) {
    // The pointer handed out is good only until the next call that may grow the buffer, so callers
    // write through it at once and then move at_ themselves.
    if (out_.size() - at_ < n) Grow(n);
    return out_.data() + at_;
  }
  void Grow(size_t n) {
    // Starts from the capacity, not the size, so that room the string already owns is used before
    // any is allocated. With a capacity of 100, 90 bytes written and 20 wanted, the new size is
    // max(200, 110) = 200.
    size_t size = out_.capacity();
    if (size < at_ + n) size = std::max(2 * size, at_ + n);
    // The bytes past at_ are written before they count, so they need no
    // value of their own.
    out_.resize_and_overwrite(size, [](char*, size_t k) { return k; });
  }

  std::string& out_;
  // Bytes written so far, and the place of the next one. Everything from here to the end of out_
  // is spare room without a meaning.
  size_t at_ = 0;
  base::Status status_;
  std::string scratch_;      // a time's text, when not written here
  // The starting value is a day that no time in the direct range has, so the first such time fills
  // date_.
  int64_t day_ = INT64_MIN;  // of date_
  char date_[10] = {};
};

// The entries of a map keyed by ObjectID in the bytewise order of their
// object texts, each text copied once into one buffer, in quotes, as the
// document writes it.
template <class V>
class ByText {
 public:
  struct Entry {
    uint64_t head;  // the text's first eight bytes, big-endian, zero-padded
    size_t at;      // of the text's opening quote in texts_
    size_t size;    // of the text without quotes
    bool plain;     // so that the quoted text is its JSON string
    // Points into the map given to the constructor, which must outlive this index and stay
    // unchanged while it is used.
    const V* value;
  };

  template <class Map>
  explicit ByText(const Map& m) {
    // Taken down in one pass, since a hash map's iterator cannot look ahead: the loop below needs
    // to know entry i + kAhead to fetch its host name early.
    std::vector<std::pair<const state::ObjectID*, const V*>> slots;
    slots.reserve(m.size());
    for (const auto& [id, value] : m) slots.emplace_back(&id, &value);
    entries_.reserve(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
      if (i + kAhead < slots.size()) Prefetch(slots[i + kAhead].first->host.data());
      const state::ObjectID& id = *slots[i].first;
      const size_t at = texts_.size();
      texts_.push_back('"');
      // The process object has no host and service to join, so its own String gives the text. The
      // others are put together in place, as "web" or "web/push", which spares a temporary string
      // for each id.
      if (id.kind == state::Kind::kProcess) {
        texts_.append(id.String());
      } else {
        texts_.append(id.host);
        if (!id.service.empty()) texts_.append(1, '/').append(id.service);
      }
      const std::string_view text(texts_.data() + at + 1, texts_.size() - at - 1);
      uint64_t head = 0;
      // Big-endian order makes comparing two heads as integers the same as comparing the bytes.
      // "web" gives 0x7765620000000000 and "web/a" gives 0x7765622f61000000, so the host sorts
      // before its service.
      for (size_t k = 0; k < 8; ++k) {
        head = head << 8 | (k < text.size() ? static_cast<unsigned char>(text[k]) : 0u);
      }
      // The entry keeps an offset and not a pointer, because texts_ may move as it grows. If "web"
      // comes first it has at 0 and size 3, takes five bytes with its quotes, and the next entry
      // starts at 5.
      entries_.push_back({head, at, text.size(), base::JSONPlain(text), slots[i].second});
      texts_.push_back('"');  // after the last look at text, which it may move
    }
    // Taken only now that texts_ has its final length, so the pointer holds for the whole sort.
    const char* all = texts_.data();
    std::sort(entries_.begin(), entries_.end(), [all](const Entry& a, const Entry& b) {
      // The head lies in the entry itself, so most comparisons need not touch the text buffer.
      // Equal heads say only that the first eight bytes agree, as with "server01" and
      // "server01/disk", and the full texts then decide.
      if (a.head != b.head) return a.head < b.head;
      return Text(all, a) < Text(all, b);
    });
  }

  size_t size() const { return entries_.size(); }
  const Entry& operator[](size_t i) const { return entries_[i]; }
  std::string_view Text(const Entry& e) const { return Text(texts_.data(), e); }
  // The object's text as a JSON string.
  void WriteID(Doc& d, const Entry& e) const {
    if (e.plain) {
      // The quotes already stand around the text in the buffer, so both are copied with it in one
      // go.
      d.Raw(std::string_view(texts_.data() + e.at, e.size + 2));
    } else {
      d.String(Text(e));
    }
  }

 private:
  static std::string_view Text(const char* all, const Entry& e) {
    return std::string_view(all + e.at + 1, e.size);
  }

  std::string texts_;
  std::vector<Entry> entries_;
};

// Fails only for a value outside its enumeration.
base::Status WriteState(Doc& d, const state::State& s) {
  // Both words are looked up before anything is written, so a bad value leaves no half-written
  // state object behind its key.
  ORVEL_ASSIGN_OR_RETURN(std::string_view status, state::MarshalText(s.status));
  ORVEL_ASSIGN_OR_RETURN(std::string_view type, state::MarshalText(s.type));
  // The words are upper-case letters.
  d.Raw(R"({"Status":)").Quoted(status).Raw(R"(,"Type":)").Quoted(type);
  d.Raw(R"(,"Attempt":)").Int(s.attempt).Raw(R"(,"LastChange":)").Instant(s.last_change);
  d.Raw(R"(,"FlapValue":)").Double(s.flap_value).Raw(R"(,"Flapping":)").Bool(s.flapping).Raw("}");
  return base::OkStatus();
}

void WriteMeta(Doc& d, const notify::DowntimeMeta& m) {
  // Opens the downtime's object and leaves it open: the visitor adds the members of its form, and
  // WriteRowFields writes the closing brace after the visit.
  d.Raw(R"({"ID":)").String(m.id).Raw(R"(,"Author":)").String(m.author);
  d.Raw(R"(,"Comment":)").String(m.comment);
}

void WriteActive(Doc& d, const notify::Interval& active) {
  d.Raw(R"(,"Active":{"From":)").Instant(active.from).Raw(R"(,"Until":)").Instant(active.until);
  d.Raw("}");
}

struct WriteDowntime {
  // Each form must write the key that ReadDowntime knows it by, even when its value is empty or
  // zero: "By" for a triggered downtime, "Duration" for a flexible one, neither for a fixed one.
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

// The members that Livestatus clients' fields need, each only when it is
// not zero, so that a row without them is written as before they existed.
base::Status WriteHistory(Doc& d, const projection::Object& o) {
  const projection::StatusHistory& h = o.history;
  if (h != projection::StatusHistory()) {
    // The first member brings the opening brace and the later ones a comma. With LastOK alone set,
    // the text is {"LastOK":"..."}; with two members the second starts with a comma.
    char sep = '{';
    auto member = [&](std::string_view name) -> Doc& {
      d.Char(sep).Char('"').Raw(name).Raw(R"(":)");
      sep = ',';
      return d;
    };
    auto status = [&](std::string_view name, state::Status s) -> base::Status {
      // Pending stands for "not set" here, so the key is left out and the reader leaves its field
      // as it was made.
      if (s == state::Status::kPending) return base::OkStatus();
      ORVEL_ASSIGN_OR_RETURN(std::string_view word, state::MarshalText(s));
      member(name).Quoted(word);
      return base::OkStatus();
    };
    auto instant = [&](std::string_view name, const base::Time& t) {
      if (!t.IsZero()) member(name).Instant(t);
    };
    d.Raw(R"(,"History":)");
    ORVEL_RETURN_IF_ERROR(status("LastHardStatus", h.last_hard_status));
    instant("LastHardChange", h.last_hard_change);
    ORVEL_RETURN_IF_ERROR(status("PreviousStatus", h.previous_status));
    instant("LastOK", h.last_ok);
    instant("LastWarning", h.last_warning);
    instant("LastCritical", h.last_critical);
    instant("LastUnknown", h.last_unknown);
    instant("LastUnreachable", h.last_unreachable);
    if (h.latency != absl::ZeroDuration())
      member("Latency").Int(absl::ToInt64Nanoseconds(h.latency));
    instant("LastNotification", h.last_notification);
    if (h.notification_number != 0) member("NotificationNumber").Int(h.notification_number);
    d.Char('}');
  }
  // Stands outside the history test above, as does the list below: both can be present in a row
  // that has no history.
  if (!o.ack_at.IsZero()) d.Raw(R"(,"AckAt":)").Instant(o.ack_at);
  if (!o.downtime_entries.empty()) {
    d.Raw(R"(,"DowntimeEntries":[)");
    bool first = true;
    for (const projection::DowntimeEntry& e : o.downtime_entries) {
      if (!first) d.Char(',');
      d.Raw(R"({"ID":)").String(e.id).Raw(R"(,"At":)").Instant(e.at).Char('}');
      first = false;
    }
    d.Char(']');
  }
  return base::OkStatus();
}

using Rows = ByText<projection::Object>;

// A row's members after its "ID", and the brace that closes it.
base::Status WriteRowFields(Doc& d, const projection::Object& o) {
  // Starts with a comma, so the caller must have written the opening brace and the "ID" member.
  // That split lets WriteRetired use the same members with the id from its own map key.
  d.Raw(R"(,"State":)");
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
    // A new form added to the variant does not compile until the visitor can take it.
    std::visit(WriteDowntime{d}, x);
    d.Raw("}");
    first = false;
  }
  d.Raw(R"(],"Disabled":)").Bool(s.disabled);
  d.Raw(R"(},"Toggles":{"ChecksDisabled":)").Bool(o.toggles.checks_disabled);
  d.Raw(R"(,"FlapDetectionDisabled":)").Bool(o.toggles.flap_detection_disabled);
  d.Raw(R"(,"EventHandlerDisabled":)").Bool(o.toggles.event_handler_disabled).Raw("}");
  // Comes last, because it writes only members with a leading comma and may write none at all.
  ORVEL_RETURN_IF_ERROR(WriteHistory(d, o));
  d.Char('}');
  return base::OkStatus();
}

base::Status WriteRow(Doc& d, const Rows& rows, const Rows::Entry& row) {
  d.Raw(R"({"ID":)");
  rows.WriteID(d, row);
  return WriteRowFields(d, *row.value);
}

void WriteStrings(Doc& d, const std::vector<std::string>& list) {
  d.Char('[');
  bool first = true;
  for (const std::string& x : list) {
    if (!first) d.Char(',');
    d.String(x);
    first = false;
  }
  d.Char(']');
}

// [{"id": object text, "at": retired at, "row": its kept row, "started":
// [fixed downtime id, ...]}, ...]; few entries, so no fetching ahead.
base::Status WriteRetired(Doc& d, const RetiredMap& retired) {
  const ByText<RetiredRow> sorted(retired);
  d.Char('[');
  for (size_t i = 0; i < sorted.size(); ++i) {
    const RetiredRow& r = *sorted[i].value;
    if (i > 0) d.Char(',');
    d.Raw(R"({"id":)");
    sorted.WriteID(d, sorted[i]);
    d.Raw(R"(,"at":)").Instant(r.at).Raw(R"(,"row":{"ID":)");
    sorted.WriteID(d, sorted[i]);
    // The row's error does not say which object it came from, so the object's text is put in front
    // here. The caller adds the name of the whole operation.
    if (base::Status st = WriteRowFields(d, r.row); !st.ok()) {
      return base::Wrap(st.error(),
                        absl::StrCat("retired object ", base::Quote(sorted.Text(sorted[i]))));
    }
    d.Raw(R"(,"started":)");
    WriteStrings(d, r.started);
    d.Char('}');
  }
  d.Char(']');
  return base::OkStatus();
}

using IDLists = ByText<std::vector<std::string>>;

void WriteIDLists(Doc& d, const IDLists& lists) {
  d.Raw("[");
  for (size_t i = 0; i < lists.size(); ++i) {
    // Three steps, each needing what the one before has brought in: the vector's header at 16
    // entries ahead, its array of strings at 8, and the characters of each id at 4.
    if (i + kAhead < lists.size()) Prefetch(lists[i + kAhead].value);
    if (i + kAhead / 2 < lists.size()) Prefetch(lists[i + kAhead / 2].value->data());
    if (i + kAhead / 4 < lists.size()) {
      for (const std::string& id : *lists[i + kAhead / 4].value) Prefetch(id.data());
    }
    if (i > 0) d.Char(',');
    d.Raw(R"({"id":)");
    lists.WriteID(d, lists[i]);
    d.Raw(R"(,"ids":[)");
    bool first = true;
    for (const std::string& id : *lists[i].value) {
      if (!first) d.Char(',');
      d.String(id);
      first = false;
    }
    d.Raw("]}");
  }
  d.Raw("]");
}

// A little more than the document will take, so that the one buffer never
// grows: regrowing a buffer of tens of megabytes costs more than writing it.
// The constants are the bytes of each record's keys and fixed values.
size_t EstimateRow(const state::ObjectID& id, const projection::Object& o) {
  constexpr size_t kRow = 500, kHistory = 330, kComment = 90, kDowntime = 280;
  // A row for host "web" and service "push" with 20 bytes of output and nothing else counts 500 +
  // 2 * 7 + 20 = 534. Texts are counted unescaped, so one with much to escape can take more than
  // its share. An estimate that falls short costs a regrowth and does not harm the result.
  size_t n = kRow + 2 * (id.host.size() + id.service.size()) + o.output.size() + o.perfdata.size() +
             o.ack_author.size() + o.ack_comment.size();
  if (o.history != projection::StatusHistory()) n += kHistory;
  for (const projection::Comment& c : o.comments) {
    n += kComment + c.id.size() + c.author.size() + c.text.size();
  }
  for (const notify::Downtime& d : o.suppression.downtimes) {
    const notify::DowntimeMeta& m = notify::Meta(d);
    n += kDowntime + 2 * m.id.size() + m.author.size() + m.comment.size();
  }
  return n;
}

size_t EstimateSize(const ProjectedMap& rows, const NotifyStateMap& notifications,
                    const SeenMap& seen, const StartedMap& started, const RetiredMap& retired) {
  // A seen list for host "web" with two ids of eight bytes counts 24 + 3 + 2 * (4 + 8) = 51: kList
  // for the entry's keys, and kListed for the quotes and comma around each id.
  constexpr size_t kNotification = 100, kList = 24, kListed = 4, kRetired = 100;
  size_t n = 512;
  for (const auto& [id, o] : rows) n += EstimateRow(id, o);
  for (const auto& [id, r] : retired) {
    // The entry's own "id" is added apart from the row, since a retired object's text is written
    // both there and inside the row.
    n += kRetired + id.host.size() + id.service.size() + EstimateRow(id, r.row);
    for (const std::string& x : r.started) n += kListed + x.size();
  }
  n += notifications.size() * kNotification;
  for (const auto& [id, st] : notifications) {
    for (const std::string& x : st.told) n += kListed + x.size();
  }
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
  // A null leaves the value the caller put there, and the other small readers below keep to the
  // same rule.
  if (r.Null()) return base::OkStatus();
  ORVEL_ASSIGN_OR_RETURN(int64_t v, r.Int64());
  // Tested before the cast, which would otherwise fold the value into the range unnoticed:
  // 2147483648 is refused, 2147483647 is taken.
  if (v < INT_MIN || v > INT_MAX) return base::Error(absl::StrCat("integer ", v, " out of range"));
  out = static_cast<int>(v);
  return base::OkStatus();
}

base::Status ReadEpoch(base::JSONReader& r, uint64_t& out) {
  if (r.Null()) return base::OkStatus();
  // Read as unsigned, to match Doc::Uint, so values above the int64 maximum come back whole.
  ORVEL_ASSIGN_OR_RETURN(out, r.Uint64());
  return base::OkStatus();
}

base::Status ReadDuration(base::JSONReader& r, absl::Duration& out) {
  if (r.Null()) return base::OkStatus();
  ORVEL_ASSIGN_OR_RETURN(int64_t ns, r.Int64());
  // Durations are whole nanoseconds in the document, so one second is 1000000000.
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
    // each must read exactly one element, as the reader then looks for the comma or the closing
    // bracket. Its first error ends the loop.
    ORVEL_RETURN_IF_ERROR(each());
  }
}

base::Status ReadStrings(base::JSONReader& r, std::vector<std::string>& out) {
  // Cleared before the null test in ReadArray, so a null gives an empty list, and a key that comes
  // twice replaces the first list instead of adding to it.
  out.clear();
  return ReadArray(r, [&]() -> base::Status {
    std::string s;
    ORVEL_RETURN_IF_ERROR(r.Read(s));
    out.push_back(std::move(s));
    return base::OkStatus();
  });
}

base::Status ReadState(base::JSONReader& r, state::State& s) {
  // The reader hands back a name's position in this list, so the order here and the case numbers
  // below must agree. It is the same in each reader that follows. The table is static, so it is
  // built once and not for every row.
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
      // Takes the last name in the list. A name added after it needs a case of its own, or its
      // value would be read into this field.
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
  // The keys may come in any order, so everything is gathered in locals, and the form is chosen
  // only when the whole object has been read.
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
        // The key's presence is what counts, so it is noted before the value is read: an empty
        // "By" still makes a triggered downtime.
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
  // The two keys name different forms, and choosing one would silently drop part of the other, so
  // such a record is refused.
  if (has_by && has_duration) {
    return base::Error(
        absl::StrCat("downtime ", base::Quote(meta.id), " has both \"By\" and \"Duration\""));
  }
  if (has_by) {
    notify::TriggeredDowntime d =
        notify::NewTriggeredDowntime(std::move(meta), std::move(by), start, end);
    // Set after construction, as the constructing function takes only the planned window and not
    // the interval in which the downtime is active.
    d.active = active;
    return notify::Downtime(std::move(d));
  }
  if (has_duration) {
    notify::FlexibleDowntime d = notify::NewFlexibleDowntime(std::move(meta), start, end, duration);
    d.active = active;
    return notify::Downtime(std::move(d));
  }
  // An "Active" value is read but not kept for this form, which has no such field in the writer
  // either.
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

base::Status ReadStatusWord(base::JSONReader& r, state::Status& out) {
  if (r.Null()) return base::OkStatus();
  ORVEL_ASSIGN_OR_RETURN(std::string_view word, r.String());
  ORVEL_ASSIGN_OR_RETURN(out, state::ParseStatus(word));
  return base::OkStatus();
}

base::Status ReadHistory(base::JSONReader& r, projection::StatusHistory& h) {
  static const base::JSONMembers kMembers(
      base::JSONNames::kFoldCase, {"LastHardStatus", "LastHardChange", "PreviousStatus", "LastOK",
                                   "LastWarning", "LastCritical", "LastUnknown", "LastUnreachable",
                                   "Latency", "LastNotification", "NotificationNumber"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        // The history writer leaves out members that are not set, so for many rows only some of
        // these cases are reached, and the other fields keep their first values.
        return ReadStatusWord(r, h.last_hard_status);
      case 1:
        return r.Read(h.last_hard_change);
      case 2:
        return ReadStatusWord(r, h.previous_status);
      case 3:
        return r.Read(h.last_ok);
      case 4:
        return r.Read(h.last_warning);
      case 5:
        return r.Read(h.last_critical);
      case 6:
        return r.Read(h.last_unknown);
      case 7:
        return r.Read(h.last_unreachable);
      case 8:
        return ReadDuration(r, h.latency);
      case 9:
        return r.Read(h.last_notification);
      default:
        return ReadInt(r, h.notification_number);
    }
  });
}

base::Status ReadDowntimeEntry(base::JSONReader& r, projection::DowntimeEntry& e) {
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase, {"ID", "At"});
  return r.ReadObject(kMembers,
                      [&](int m) -> base::Status { return m == 0 ? r.Read(e.id) : r.Read(e.at); });
}

base::Status ReadRow(base::JSONReader& r, projection::Object& o) {
  static const base::JSONMembers kMembers(
      base::JSONNames::kFoldCase,
      {"ID", "State", "Output", "Perfdata", "LastSeen", "Reachable", "AckAuthor", "AckComment",
       "Comments", "Suppression", "Toggles", "History", "AckAt", "DowntimeEntries"});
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
        // The list is emptied when its key is met, so a second "Comments" key replaces the first
        // one's entries.
        o.comments.clear();
        return ReadArray(r, [&]() -> base::Status {
          // A new value for every element, so that a member missing from one comment is not filled
          // with that of the comment before.
          projection::Comment c;
          ORVEL_RETURN_IF_ERROR(ReadComment(r, c));
          o.comments.push_back(std::move(c));
          return base::OkStatus();
        });
      case 9:
        return ReadSuppression(r, o.suppression);
      case 10:
        return ReadToggles(r, o.toggles);
      case 11:
        return ReadHistory(r, o.history);
      case 12:
        return r.Read(o.ack_at);
      default:
        o.downtime_entries.clear();
        return ReadArray(r, [&]() -> base::Status {
          projection::DowntimeEntry e;
          ORVEL_RETURN_IF_ERROR(ReadDowntimeEntry(r, e));
          o.downtime_entries.push_back(std::move(e));
          return base::OkStatus();
        });
    }
  });
}

base::Status ReadNotifyState(base::JSONReader& r, notify::State& s) {
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase,
                                          {"Level", "Count", "LastSent", "Number", "Told"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return ReadInt(r, s.level);
      case 1:
        return ReadInt(r, s.count);
      case 3:
        return ReadInt(r, s.number);
      case 4:
        return ReadStrings(r, s.told);
      // Here the default is "LastSent", third in the list, and not the last name as in the other
      // readers. A name added to the list without a case would be read as a time.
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
  // Stored only after the whole entry was read without error. If an id comes twice, the later
  // entry wins.
  out[std::move(id)] = st;
  return base::OkStatus();
}

base::Status ReadRetired(base::JSONReader& r, RetiredMap& out) {
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase,
                                          {"id", "at", "row", "started"});
  state::ObjectID id;
  RetiredRow retired;
  ORVEL_RETURN_IF_ERROR(r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return ReadObjectID(r, id);
      case 1:
        return r.Read(retired.at);
      case 2:
        return ReadRow(r, retired.row);
      default:
        return ReadStrings(r, retired.started);
    }
  }));
  // The entry's "id" decides, whatever "ID" the row itself carried, so the map key and the row
  // cannot differ. It must come before the next line, which moves id away.
  retired.row.id = id;
  out[std::move(id)] = std::move(retired);
  return base::OkStatus();
}

base::Status ReadIDList(base::JSONReader& r,
                        absl::flat_hash_map<state::ObjectID, std::vector<std::string>>& out) {
  // Serves both "seen" and "started", which have the same shape.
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
  // Writes straight into the snapshot's own string. Until Finish cuts it, that string ends in
  // unwritten bytes, so after an error out must not be used.
  Doc d(out.state,
        EstimateSize(rows, *seed.notifications_, *seed.seen_, *seed.started_, *seed.retired_));
  {
    // Lives in a block of its own, so that its texts and entries are freed before the next section
    // builds an index.
    const Rows sorted(rows);
    d.Raw(R"({"objects":[)");
    for (size_t i = 0; i < sorted.size(); ++i) {
      // At i = 0 this asks for the whole of row 16, while the lines below use the pointers inside
      // row 8, which was asked for earlier. Rows near the start come without this help.
      if (i + kAhead < sorted.size()) PrefetchAll(sorted[i + kAhead].value);
      if (i + kAhead / 2 < sorted.size()) {
        const projection::Object& o = *sorted[i + kAhead / 2].value;
        Prefetch(o.output.data());
        Prefetch(o.perfdata.data());
      }
      if (i > 0) d.Char(',');
      // Fails for a word outside its enumeration. A flap value that is not finite does not show
      // here: it is held in d until the end, and its error then names no object.
      if (base::Status st = WriteRow(d, sorted, sorted[i]); !st.ok()) {
        return base::Wrap(
            base::Wrap(st.error(), absl::StrCat("object ", base::Quote(sorted.Text(sorted[i])))),
            "engine: encode snapshot");
      }
    }
  }
  d.Raw(R"(],"notifications":[)");
  {
    const ByText<notify::State> states(*seed.notifications_);
    for (size_t i = 0; i < states.size(); ++i) {
      if (i + kAhead < states.size()) Prefetch(states[i + kAhead].value);
      if (i > 0) d.Char(',');
      const notify::State& st = *states[i].value;
      d.Raw(R"({"id":)");
      states.WriteID(d, states[i]);
      d.Raw(R"(,"state":{"Level":)").Int(st.level);
      d.Raw(R"(,"Count":)").Int(st.count).Raw(R"(,"LastSent":)").Instant(st.last_sent);
      // Only when set, so that snapshots without it stay byte for byte.
      if (st.number != 0) d.Raw(R"(,"Number":)").Int(st.number);
      // Left out when empty, and the reader then keeps the empty list of a new state.
      if (!st.told.empty()) {
        d.Raw(R"(,"Told":[)");
        for (size_t j = 0; j < st.told.size(); ++j) {
          if (j > 0) d.Char(',');
          d.String(st.told[j]);
        }
        d.Char(']');
      }
      d.Raw("}}");
    }
  }
  d.Raw(R"(],"seen":)");
  WriteIDLists(d, IDLists(*seed.seen_));
  d.Raw(R"(,"program":)");
  // This section is written by the projection's own JSON writer, which appends to the string. d
  // must not be written to before Resume, or its cursor would no longer match the text.
  base::JSONWriter program(d.Pause());
  projection::WriteJSON(program, seed.program_);
  d.Resume();
  // Taken over after Resume and tested with d's own failures at the end. If d already holds one,
  // that one stays.
  d.Fail(program.status());
  d.Raw(R"(,"started":)");
  WriteIDLists(d, IDLists(*seed.started_));
  d.Raw(R"(,"retired":)");
  if (base::Status st = WriteRetired(d, *seed.retired_); !st.ok()) {
    return base::Wrap(st.error(), "engine: encode snapshot");
  }
  // Written as a number of its own, apart from the sequence number, which goes into out.seq.
  d.Raw(R"(,"max_epoch":)").Uint(seed.max_epoch_);
  d.Raw("}");
  d.Finish();
  // The one place where failures kept during writing come out, so it has to follow the last write.
  if (!d.status().ok()) return base::Wrap(d.status().error(), "engine: encode snapshot");
  return base::OkStatus();
}

base::Result<eventlog::Snapshot> EncodeSnapshot(const ReplaySeed& seed) {
  // The caller who encodes again and again can use the other form with a snapshot kept between
  // calls, and so keep its buffer; this one starts from an empty string.
  eventlog::Snapshot out;
  ORVEL_RETURN_IF_ERROR(EncodeSnapshot(seed, out));
  return out;
}

base::Result<ReplaySeed> NewSnapshotSeed(const eventlog::Snapshot& snapshot) {
  // The top level follows the rule of the smaller readers: the position in this list is the case
  // number, and the last name falls to default.
  static const base::JSONMembers kMembers(
      base::JSONNames::kFoldCase,
      {"objects", "notifications", "seen", "program", "started", "retired", "max_epoch"});
  ReplaySeed seed;
  base::JSONReader r(snapshot.state);
  base::Status st = r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        seed.projected_->clear();
        return ReadArray(r, [&]() -> base::Status {
          projection::Object row;
          ORVEL_RETURN_IF_ERROR(ReadRow(r, row));
          // Copied first, because the next line moves the row into the map and the key must not
          // depend on what is left of it.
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
      case 4:
        seed.started_->clear();
        return ReadArray(r, [&] { return ReadIDList(r, *seed.started_); });
      case 5:
        seed.retired_->clear();
        return ReadArray(r, [&] { return ReadRetired(r, *seed.retired_); });
      default:
        return ReadEpoch(r, seed.max_epoch_);
    }
  });
  // Makes sure that nothing but the one object stands in the text. It is asked only after a good
  // read, so that it does not cover up the first error.
  if (st.ok()) st = r.End();
  if (!st.ok()) return base::Wrap(st.error(), "engine: decode snapshot");
  // Taken from the snapshot's own field, as the document has no key for it.
  seed.last_seq_ = snapshot.seq;
  return seed;
}

}  // namespace orvel::engine
