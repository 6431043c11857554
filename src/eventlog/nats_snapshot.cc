#include "eventlog/nats_snapshot.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/json.h"
#include "base/strings.h"
#include "eventlog/nats_format.h"
#include "eventlog/snapshot_json.h"
#include "platform/nats/error.h"

namespace orvel::eventlog {
namespace {

// Room left beside a piece for the subject and the headers of its message,
// which the server counts against its max payload too.
constexpr size_t kHeaderRoom = 4096;
// Should the connection be closed, pieces of this size fit any server's
// default of 1 MiB.
constexpr size_t kFallbackValueSize = 512 * 1024;
// Reads of a manifest that a save replaced while its pieces were read.
constexpr int kLoadAttempts = 3;

class KVSnapshotBucket final : public NATSSnapshotBucket {
 public:
  KVSnapshotBucket(nats::Connection& conn, nats::JetStream& js, std::unique_ptr<nats::KeyValue> kv)
      : conn_(conn), js_(js), kv_(std::move(kv)) {}

  base::Result<nats::KVEntry> Get(const base::Context& ctx, std::string_view key) override {
    // The compare and set needs the leader's newest revision.
    if (key == kNATSSnapshotKey) return kv_->Get(ctx, key);
    // A piece never changes once written, so any server holding it has the
    // right bytes, and sends them as they are rather than in base64 inside
    // an API answer; one lagging behind may not have it yet.
    base::Result<nats::KVEntry> direct = kv_->GetDirect(ctx, key);
    if (direct.ok()) return direct;
    return kv_->Get(ctx, key);
  }
  base::Result<uint64_t> Create(const base::Context& ctx, std::string_view key,
                                std::string_view value) override {
    return kv_->Create(ctx, key, value);
  }
  base::Result<uint64_t> Update(const base::Context& ctx, std::string_view key,
                                std::string_view value, uint64_t last) override {
    return kv_->Update(ctx, key, value, last);
  }
  base::Result<uint64_t> Put(const base::Context& ctx, std::string_view key,
                             std::string_view value) override {
    return kv_->Put(ctx, key, value);
  }

  base::Result<std::vector<std::string>> KeysBelow(const base::Context& ctx,
                                                   std::string_view prefix) override {
    ORVEL_ASSIGN_OR_RETURN(
        nats::StreamInfo info,
        js_.GetStreamInfo(ctx, kv_->StreamName(),
                          kv_->KeySubject(absl::StrCat(base::ToAbsl(prefix), ".>"))));
    const std::string root = kv_->KeySubject("");
    std::vector<std::string> keys;
    for (const auto& [subject, count] : info.state.subjects) {
      if (count > 0 && subject.starts_with(root)) keys.push_back(subject.substr(root.size()));
    }
    return keys;
  }

  // A purge of the stream, not of the keys: a key's purge leaves a marker
  // behind, one per piece and save for as long as the bucket lives.
  base::Status RemoveBelow(const base::Context& ctx, std::string_view prefix) override {
    ORVEL_ASSIGN_OR_RETURN(
        nats::Msg reply,
        conn_.Request(
            ctx, absl::StrCat("$JS.API.STREAM.PURGE.", kv_->StreamName()),
            NATSPurgeRequest(kv_->KeySubject(absl::StrCat(base::ToAbsl(prefix), ".>")), 0)));
    return ParseNATSPurge(reply.Data()).status();
  }

  size_t MaxValueSize() const override {
    const int64_t max = conn_.MaxPayload();
    if (max <= 0) return kFallbackValueSize;
    const auto payload = static_cast<size_t>(max);
    return payload - std::min(kHeaderRoom, payload / 2);
  }

 private:
  nats::Connection& conn_;
  nats::JetStream& js_;
  const std::unique_ptr<nats::KeyValue> kv_;
};

std::string StoredName() {
  return absl::StrFormat("bucket %s key %s", base::Quote(kNATSSnapshotBucket),
                         base::Quote(kNATSSnapshotKey));
}

std::string PiecesPrefix() { return absl::StrCat(base::ToAbsl(kNATSSnapshotKey), ".pieces"); }

std::string PieceKey(std::string_view pieces_key, size_t i) {
  return absl::StrCat(base::ToAbsl(pieces_key), ".", i);
}

std::string SHA256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), sum.data(), &len, EVP_sha256(), nullptr) != 1) {
    return "";  // matches no manifest's digest
  }
  return absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(sum.data()), len));
}

struct Manifest {
  struct Piece {
    uint64_t size = 0;
    std::string sha256;
  };
  uint64_t seq = 0;
  std::string key;  // of the pieces: piece i is key + "." + i
  uint64_t size = 0;
  std::vector<Piece> pieces;
};

std::string ManifestJSON(const Manifest& m) {
  std::string out;
  base::JSONWriter w(out);
  w.BeginObject().Key("manifest").BeginObject();
  w.Key("seq").Uint(m.seq).Key("key").String(m.key).Key("size").Uint(m.size);
  w.Key("pieces").BeginArray();
  for (const Manifest::Piece& p : m.pieces) {
    w.BeginObject().Key("size").Uint(p.size).Key("sha256").String(p.sha256).EndObject();
  }
  w.EndArray().EndObject().EndObject();
  return out;
}

// The pieces key of a manifest: "engine.pieces.<seq>.<id>", tokens of
// letters, digits, "-" and "_" only, so that no key built from it is a
// wildcard or reaches outside the pieces.
bool ValidPiecesKey(std::string_view key) {
  const std::string prefix = PiecesPrefix() + ".";
  if (!key.starts_with(prefix)) return false;
  key.remove_prefix(prefix.size());
  bool token_empty = true;
  for (const char c : key) {
    if (c == '.') {
      if (token_empty) return false;
      token_empty = true;
      continue;
    }
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    token_empty = false;
  }
  return !token_empty;
}

base::Status ReadManifestBody(base::JSONReader& r, Manifest& m) {
  static const base::JSONMembers kMembers(base::JSONNames::kExact,
                                          {"seq", "key", "size", "pieces"});
  static const base::JSONMembers kPiece(base::JSONNames::kExact, {"size", "sha256"});
  ORVEL_RETURN_IF_ERROR(r.ReadObject(kMembers, [&](int i) -> base::Status {
    switch (i) {
      case 0:
        return r.Read(m.seq);
      case 1:
        return r.Read(m.key);
      case 2:
        return r.Read(m.size);
      default:
        break;
    }
    ORVEL_RETURN_IF_ERROR(r.BeginArray());
    for (;;) {
      ORVEL_ASSIGN_OR_RETURN(bool more, r.NextElement());
      if (!more) return base::OkStatus();
      Manifest::Piece& p = m.pieces.emplace_back();
      ORVEL_RETURN_IF_ERROR(r.ReadObject(kPiece, [&](int f) -> base::Status {
        return f == 0 ? r.Read(p.size) : r.Read(p.sha256);
      }));
    }
  }));
  if (!ValidPiecesKey(m.key)) {
    return base::Error(absl::StrFormat("manifest: pieces key %s", base::Quote(m.key)));
  }
  uint64_t sum = 0;
  for (const Manifest::Piece& p : m.pieces) sum += p.size;
  if (sum != m.size) {
    return base::Error(
        absl::StrFormat("manifest: pieces of %d bytes for a snapshot of %d", sum, m.size));
  }
  return base::OkStatus();
}

// The manifest "engine" holds, or nullopt for a value of the single form
// (whatever it is: SnapshotFromJSON judges it). Only a value with the member
// "manifest" is one, so that a build that knows no manifest reads it as no
// snapshot at all (seq 0) and replays the log.
base::Result<std::optional<Manifest>> ReadManifest(std::string_view value) {
  static const base::JSONMembers kTop(base::JSONNames::kExact, {"manifest"});
  base::JSONReader r(value);
  if (r.Peek() != base::JSONType::kObject) return std::optional<Manifest>();
  Manifest m;
  bool found = false;
  base::Status st = r.ReadObject(kTop, [&](int) -> base::Status {
    found = true;
    return ReadManifestBody(r, m);
  });
  if (st.ok()) st = r.End();
  if (!found) return std::optional<Manifest>();
  if (!st.ok()) return st.error();
  return std::optional<Manifest>(std::move(m));
}

// The seq of what "engine" holds, in either form.
base::Result<uint64_t> StoredSeq(std::string_view value) {
  ORVEL_ASSIGN_OR_RETURN(std::optional<Manifest> m, ReadManifest(value));
  if (m) return m->seq;
  ORVEL_ASSIGN_OR_RETURN(Snapshot s, SnapshotFromJSON(value));
  return s.seq;
}

// The record's bytes as the parts it is written from.
struct Record {
  std::vector<std::string_view> parts;
  size_t size = 0;

  explicit Record(std::vector<std::string_view> p) : parts(std::move(p)) {
    for (std::string_view part : parts) size += part.size();
  }
  std::string Whole() const {
    std::string out;
    out.reserve(size);
    for (std::string_view part : parts) out.append(part);
    return out;
  }
  // The bytes cut into pieces of at most `max`: views into the parts, or
  // into a copy kept in `copies` where a piece spans two of them.
  std::vector<std::string_view> Cut(size_t max, std::deque<std::string>& copies) const {
    std::vector<std::string_view> out;
    size_t part = 0;
    size_t off = 0;
    for (size_t left = size; left > 0;) {
      const size_t n = std::min(max, left);
      while (off == parts[part].size()) {
        ++part;
        off = 0;
      }
      if (parts[part].size() - off >= n) {
        out.push_back(parts[part].substr(off, n));
        off += n;
      } else {
        std::string& copy = copies.emplace_back();
        copy.reserve(n);
        while (copy.size() < n) {
          if (off == parts[part].size()) {
            ++part;
            off = 0;
            continue;
          }
          const size_t take = std::min(n - copy.size(), parts[part].size() - off);
          copy.append(parts[part].substr(off, take));
          off += take;
        }
        out.push_back(copy);
      }
      left -= n;
    }
    return out;
  }
};

// What one save wrote besides "engine".
struct Written {
  std::string pieces_key;  // empty until the first piece is written
  std::string manifest;    // empty until the last one is
  // A write of "engine" failed in a way that may still have stored it: its
  // pieces must stay.
  bool maybe_stored = false;
};

base::Result<std::string> NewPiecesKey(uint64_t seq) {
  std::array<unsigned char, 8> id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    return base::Error("random pieces id: the generator failed");
  }
  return absl::StrCat(PiecesPrefix(), ".", seq, ".",
                      absl::BytesToHexString(
                          absl::string_view(reinterpret_cast<const char*>(id.data()), id.size())));
}

base::Status WritePieces(const base::Context& ctx, NATSSnapshotBucket& bucket, uint64_t seq,
                         const Record& record, size_t max, Written& written) {
  ORVEL_ASSIGN_OR_RETURN(std::string key, NewPiecesKey(seq));
  std::deque<std::string> copies;
  const std::vector<std::string_view> pieces = record.Cut(max, copies);
  Manifest m{.seq = seq, .key = key, .size = record.size};
  // Set before the first write, so that a failure part-way removes what
  // went in.
  written.pieces_key = key;
  for (size_t i = 0; i < pieces.size(); ++i) {
    ORVEL_RETURN_IF_ERROR(bucket.Put(ctx, PieceKey(key, i), pieces[i]).status());
    m.pieces.push_back({pieces[i].size(), SHA256Hex(pieces[i])});
  }
  written.manifest = ManifestJSON(m);
  return base::OkStatus();
}

enum class Outcome { kKept, kWritten };

base::Result<Outcome> SaveOnce(const base::Context& ctx, NATSSnapshotBucket& bucket, uint64_t seq,
                               const Record& record, size_t max, Written& written,
                               const base::log::Logger& logger) {
  base::Result<nats::KVEntry> stored = bucket.Get(ctx, kNATSSnapshotKey);
  uint64_t revision = 0;
  if (!stored.ok()) {
    if (!base::Is(stored.error(), nats::kErrKeyNotFound)) return stored.error();
  } else {
    revision = stored->revision;
    base::Result<uint64_t> old = StoredSeq(stored->value);
    if (!old.ok()) {
      // Refusing every later save would keep the log without a snapshot for
      // good; what is stored there is of no use to anyone.
      logger.Warn(
          "event log snapshot: overwriting a stored value that is no snapshot",
          {{"bucket", kNATSSnapshotBucket}, {"key", kNATSSnapshotKey}, {"error", old.error()}});
    } else if (*old >= seq) {
      return Outcome::kKept;
    }
  }
  std::string whole;
  std::string_view value;
  if (record.size <= max) {
    whole = record.Whole();
    value = whole;
  } else {
    if (written.manifest.empty()) {
      ORVEL_RETURN_IF_ERROR(WritePieces(ctx, bucket, seq, record, max, written));
    }
    value = written.manifest;
  }
  base::Result<uint64_t> put = revision == 0
                                   ? bucket.Create(ctx, kNATSSnapshotKey, value)
                                   : bucket.Update(ctx, kNATSSnapshotKey, value, revision);
  if (!put.ok()) {
    written.maybe_stored = !base::Is(put.error(), nats::kErrKeyExists);
    return put.error();
  }
  return Outcome::kWritten;
}

// Removes the pieces of every snapshot at or below seq but those of keep.
// None of them can be stored again: "engine" holds seq or more from now on,
// and a save whose read came before that fails its compare and set.
void RemoveOutrunPieces(const base::Context& ctx, NATSSnapshotBucket& bucket, uint64_t seq,
                        std::string_view keep, const base::log::Logger& logger) {
  const std::string prefix = PiecesPrefix();
  base::Result<std::vector<std::string>> keys = bucket.KeysBelow(ctx, prefix);
  if (!keys.ok()) {
    logger.Warn("event log snapshot: old pieces left in place",
                {{"bucket", kNATSSnapshotBucket}, {"error", keys.error()}});
    return;
  }
  std::set<std::string> outrun;
  for (const std::string& key : *keys) {
    // <prefix>.<seq>.<id>.<n>
    std::string_view rest = key;
    if (!rest.starts_with(prefix + ".")) continue;
    rest.remove_prefix(prefix.size() + 1);
    const size_t dot = rest.find('.');
    const size_t end = dot == std::string_view::npos ? dot : rest.find('.', dot + 1);
    if (end == std::string_view::npos) continue;
    uint64_t piece_seq = 0;
    const auto [p, ec] = std::from_chars(rest.data(), rest.data() + dot, piece_seq);
    if (ec != std::errc() || p != rest.data() + dot || piece_seq > seq) continue;
    const std::string group = key.substr(0, prefix.size() + 1 + end);
    if (group != keep) outrun.insert(group);
  }
  for (const std::string& group : outrun) {
    if (base::Status st = bucket.RemoveBelow(ctx, group); !st.ok()) {
      logger.Warn("event log snapshot: old pieces left in place",
                  {{"bucket", kNATSSnapshotBucket}, {"key", group}, {"error", st.error()}});
    }
  }
}

base::Status Save(const base::Context& ctx, NATSSnapshotBucket& bucket, uint64_t seq,
                  const Record& record, const base::log::Logger& logger) {
  const size_t max = std::max<size_t>(bucket.MaxValueSize(), 1);
  Written written;
  base::Result<Outcome> outcome = SaveOnce(ctx, bucket, seq, record, max, written, logger);
  // A conflict means another writer got in between; its value decides
  // whether this one still goes in.
  if (!outcome.ok() && base::Is(outcome.error(), nats::kErrKeyExists)) {
    outcome = SaveOnce(ctx, bucket, seq, record, max, written, logger);
  }
  if (outcome.ok() && *outcome == Outcome::kWritten) {
    RemoveOutrunPieces(ctx, bucket, seq, written.pieces_key, logger);
  } else if (!written.pieces_key.empty() && !written.maybe_stored) {
    if (base::Status st = bucket.RemoveBelow(ctx, written.pieces_key); !st.ok()) {
      logger.Warn(
          "event log snapshot: unused pieces left in place",
          {{"bucket", kNATSSnapshotBucket}, {"key", written.pieces_key}, {"error", st.error()}});
    }
  }
  return base::Wrap(outcome.status(), "eventlog: nats: save snapshot");
}

base::Error Corrupt(std::string text) {
  return base::Error::Wrapping(std::move(text), {kErrSnapshotCorrupt});
}

// The record the manifest's pieces make up. Errors testable as
// kErrSnapshotCorrupt when a piece is missing or differs from the manifest;
// others are the bucket's.
base::Result<std::string> ReadPieces(const base::Context& ctx, NATSSnapshotBucket& bucket,
                                     const Manifest& m) {
  std::string record;
  record.reserve(static_cast<size_t>(std::min<uint64_t>(m.size, uint64_t{1} << 30)));
  for (size_t i = 0; i < m.pieces.size(); ++i) {
    const std::string key = PieceKey(m.key, i);
    auto where = [&] {
      return absl::StrFormat("piece %s (%d of %d)", base::Quote(key), i + 1, m.pieces.size());
    };
    base::Result<nats::KVEntry> piece = bucket.Get(ctx, key);
    if (!piece.ok()) {
      if (base::Is(piece.error(), nats::kErrKeyNotFound)) return Corrupt(where() + ": missing");
      return piece.error();
    }
    if (piece->value.size() != m.pieces[i].size) {
      return Corrupt(absl::StrFormat("%s: %d bytes, the manifest says %d", where(),
                                     piece->value.size(), m.pieces[i].size));
    }
    if (SHA256Hex(piece->value) != m.pieces[i].sha256) {
      return Corrupt(where() + ": its sha-256 differs from the manifest's");
    }
    record.append(piece->value);
  }
  return record;
}

}  // namespace

std::unique_ptr<NATSSnapshotBucket> NewNATSSnapshotBucket(nats::Connection& conn,
                                                          nats::JetStream& js,
                                                          std::unique_ptr<nats::KeyValue> kv) {
  return std::make_unique<KVSnapshotBucket>(conn, js, std::move(kv));
}

base::Status SaveNATSSnapshot(const base::Context& ctx, NATSSnapshotBucket& bucket,
                              const Snapshot& snapshot, const base::log::Logger& logger) {
  base::Result<SnapshotRecord> record = SnapshotRecord::Of(snapshot);
  if (!record.ok()) return base::Wrap(record.error(), "eventlog: nats: save snapshot");
  return Save(ctx, bucket, snapshot.seq, Record(record->Pieces()), logger);
}

base::Status SaveCompactNATSSnapshot(const base::Context& ctx, NATSSnapshotBucket& bucket,
                                     const Snapshot& snapshot, const base::log::Logger& logger) {
  base::Result<SnapshotRecord> record = SnapshotRecord::OfCompact(snapshot);
  if (!record.ok()) return base::Wrap(record.error(), "eventlog: nats: save snapshot");
  return Save(ctx, bucket, snapshot.seq, Record(record->Pieces()), logger);
}

base::Result<Snapshot> LoadNATSSnapshot(const base::Context& ctx, NATSSnapshotBucket& bucket) {
  auto decode_error = [](const base::Error& cause) {
    return base::Wrap(cause, "eventlog: nats: decode snapshot: " + StoredName());
  };
  base::Result<nats::KVEntry> stored = bucket.Get(ctx, kNATSSnapshotKey);
  for (int attempt = 1;; ++attempt) {
    if (!stored.ok()) {
      if (base::Is(stored.error(), nats::kErrKeyNotFound)) return Snapshot{};
      return base::Wrap(stored.error(), "eventlog: nats: load snapshot");
    }
    base::Result<std::optional<Manifest>> manifest = ReadManifest(stored->value);
    if (!manifest.ok()) return decode_error(manifest.error());
    if (!*manifest) {
      base::Result<Snapshot> snapshot = SnapshotFromJSON(stored->value);
      if (!snapshot.ok()) return decode_error(snapshot.error());
      return snapshot;
    }
    base::Result<std::string> record = ReadPieces(ctx, bucket, **manifest);
    if (!record.ok()) {
      if (!base::Is(record.error(), kErrSnapshotCorrupt)) {
        return base::Wrap(record.error(), "eventlog: nats: load snapshot");
      }
      // A save that replaced the manifest removes the pieces of the one
      // before: read what it stored instead.
      base::Result<nats::KVEntry> again = bucket.Get(ctx, kNATSSnapshotKey);
      const bool replaced = !again.ok() ? base::Is(again.error(), nats::kErrKeyNotFound)
                                        : again->revision != stored->revision;
      if (!again.ok() && !replaced)
        return base::Wrap(again.error(), "eventlog: nats: load snapshot");
      if (replaced && attempt < kLoadAttempts) {
        stored = std::move(again);
        continue;
      }
      return decode_error(record.error());
    }
    base::Result<Snapshot> snapshot = SnapshotFromJSON(*record);
    if (!snapshot.ok()) return decode_error(snapshot.error());
    if (snapshot->seq != (*manifest)->seq) {
      return decode_error(Corrupt(absl::StrFormat("pieces of seq %d under a manifest of seq %d",
                                                  snapshot->seq, (*manifest)->seq)));
    }
    return snapshot;
  }
}

}  // namespace orvel::eventlog
