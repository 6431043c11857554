#include "eventlog/snapshot_json.h"

namespace orvel::eventlog {

base::Status WriteJSON(base::JSONWriter& w, const Snapshot& snapshot) {
  // clang-format off
  w.BeginObject()
      .Key("version").Int(snapshot.version)
      .Key("seq").Uint(snapshot.seq)
      .Key("state").Raw(snapshot.state)
      .EndObject();
  // clang-format on
  return w.status();
}

base::Result<std::string> ToJSON(const Snapshot& snapshot) {
  std::string out;
  base::JSONWriter w(out);
  if (base::Status st = WriteJSON(w, snapshot); !st.ok()) return st.error();
  return out;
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
