#include "eventlog/snapshot_json.h"

#include <array>

namespace orvel::eventlog {
namespace {

// The record up to its state: {"version":..,"seq":..,"state":
void BeginRecord(base::JSONWriter& w, const Snapshot& snapshot) {
  w.BeginObject().Key("version").Int(snapshot.version).Key("seq").Uint(snapshot.seq).Key("state");
}

// The bytes at which JSONWriter::Raw may change a value: white space,
// "<" ">" "&", the lead byte of U+2028/U+2029, and what opens or escapes
// inside a string.
constexpr auto kMaybeRewritten = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : {'<', '>', '&', '"', '\\', ' ', '\t', '\n', '\r', '\xe2'}) {
    t[c] = true;
  }
  return t;
}();

// Whether Raw would copy json (checked JSON) unchanged: compact already and
// without the bytes it escapes.
bool RawKeepsAsIs(std::string_view json) {
  const size_t n = json.size();
  bool in_string = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = json[i];
    if (!kMaybeRewritten[static_cast<unsigned char>(c)]) continue;
    if (c == '<' || c == '>' || c == '&') return false;
    if (c == '\xe2') {
      if (i + 2 < n && json[i + 1] == '\x80' && (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
        return false;
      }
      continue;
    }
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c != '"') return false;  // white space outside a string
    in_string = true;
  }
  return true;
}

// Whether Raw would copy state unchanged: one JSON value, compact already.
bool KeepsAsIs(std::string_view state) {
  if (state.empty() || !RawKeepsAsIs(state)) return false;
  base::JSONReader r(state);
  base::Status valid = r.Skip();
  if (valid.ok()) valid = r.End();
  return valid.ok();
}

}  // namespace

base::Status WriteJSON(base::JSONWriter& w, const Snapshot& snapshot) {
  BeginRecord(w, snapshot);
  w.Raw(snapshot.state).EndObject();
  return w.status();
}

base::Result<std::string> ToJSON(const Snapshot& snapshot) {
  std::string out;
  // The state is most of it: one buffer that never regrows.
  out.reserve(snapshot.state.size() + 64);
  base::JSONWriter w(out);
  if (base::Status st = WriteJSON(w, snapshot); !st.ok()) return st.error();
  return out;
}

base::Result<SnapshotRecord> SnapshotRecord::Of(const Snapshot& snapshot) {
  // Else the copying path gives Raw's own error.
  if (!KeepsAsIs(snapshot.state)) {
    SnapshotRecord record;
    ORVEL_ASSIGN_OR_RETURN(record.text_, ToJSON(snapshot));
    return record;
  }
  return InPlace(snapshot);
}

base::Result<SnapshotRecord> SnapshotRecord::OfCompact(const Snapshot& snapshot) {
  if (snapshot.state.empty()) return Of(snapshot);  // written as null
#ifndef NDEBUG
  if (!KeepsAsIs(snapshot.state)) {
    return base::Error("eventlog: snapshot state is not compact JSON");
  }
#endif
  return InPlace(snapshot);
}

SnapshotRecord SnapshotRecord::InPlace(const Snapshot& snapshot) {
  SnapshotRecord record;
  base::JSONWriter w(record.text_);
  BeginRecord(w, snapshot);
  record.state_ = snapshot.state;
  return record;
}

base::Status SaveCompactSnapshot(Log& log, const base::Context& ctx, const Snapshot& snapshot) {
  if (auto* saver = dynamic_cast<CompactSnapshotSaver*>(&log)) {
    return saver->SaveCompactSnapshot(ctx, snapshot);
  }
  return log.SaveSnapshotFrom(ctx, snapshot);
}

std::vector<std::string_view> SnapshotRecord::Pieces() const {
  if (state_.empty()) return {text_};
  return {text_, state_, "}"};
}

base::Status ReadJSON(base::JSONReader& r, Snapshot& snapshot) {
  static const base::JSONMembers kMembers(base::JSONNames::kFoldCase, {"version", "seq", "state"});
  return r.ReadObject(kMembers, [&](int m) -> base::Status {
    switch (m) {
      case 0:
        return r.Read(snapshot.version);
      case 1:
        return r.Read(snapshot.seq);
      case 2: {
        if (r.Null()) return base::OkStatus();
        base::Result<std::string_view> raw = r.Raw();
        if (!raw.ok()) return raw.error();
        snapshot.state.assign(raw->data(), raw->size());
        return base::OkStatus();
      }
    }
    return base::OkStatus();
  });
}

base::Result<Snapshot> SnapshotFromJSON(std::string_view text) {
  base::JSONReader r(text);
  Snapshot snapshot;
  if (base::Status st = ReadJSON(r, snapshot); !st.ok()) return st.error();
  if (base::Status st = r.End(); !st.ok()) return st.error();
  return snapshot;
}

}  // namespace orvel::eventlog
