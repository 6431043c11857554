/*
 * Runs saves and loads of the snapshot against an in-memory bucket and checks what is stored, what
 * is removed and which error comes back. FakeBucket keeps its keys in a sorted map under one
 * revision counter, and its hooks let a test fail a call or run a second save in the middle of the
 * first. The storage form is steered through max_value: at the default a record goes in as one
 * value, at 100 bytes the usual 1000-byte state takes eleven pieces and a manifest. Hooks and
 * counters keep their values between calls, so tests reset them or compare differences.
 */
#include "eventlog/nats_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "base/log.h"
#include "eventlog/log.h"
#include "eventlog/snapshot_json.h"
#include "platform/nats/error.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace nats = orvel::nats;
using eventlog::Snapshot;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A record in the single form, for tests that plant it under "engine" through Store instead of
// saving it.
std::string Encoded(uint64_t seq) {
  return eventlog::ToJSON({.version = 1, .seq = seq, .state = R"({"s":1})"}).value();
}

// A compact JSON state of n bytes (n >= 2) whose bytes differ from their
// neighbours, so that a piece lost, doubled or shifted shows.
std::string StateOf(size_t n) {
  // The quotes take two of the n bytes: n = 5 gives "abc" in quotes. Written as i + 2 < n, the
  // test does not wrap for a small n. The alphabet repeats after 26 bytes and 100 is no multiple
  // of 26, so neighbouring pieces of 100 bytes start at different letters and differ.
  std::string s = "\"";
  for (size_t i = 0; i + 2 < n; ++i) s += static_cast<char>('a' + i % 26);
  return s + "\"";
}

// The size of a record around a state of n bytes.
size_t RecordSize(uint64_t seq, size_t n) {
  // Encoded rather than computed, because the digits of seq count too. For seq 20 the text around
  // the state takes 31 bytes, so a state of 1000 makes a record of 1031; a seq of one digit makes
  // it 1030.
  return eventlog::ToJSON({.version = 1, .seq = seq, .state = StateOf(n)}).value().size();
}

// The keys of a bucket with nats::KeyValue's revision rules: one counter for
// all keys, as the bucket's stream numbers its messages. Hooks stand for
// other processes and for failures.
class FakeBucket final : public eventlog::NATSSnapshotBucket {
 public:
  base::Result<nats::KVEntry> Get(const base::Context&, std::string_view key) override {
    // The hook runs before the lookup, so whatever it saves or removes already shows in this
    // answer. It also fires for pieces, while the counter and get_error concern "engine" alone.
    if (on_get) on_get(key);
    if (key == "engine") {
      ++gets;
      if (get_error) return *get_error;
    }
    auto it = values.find(std::string(key));
    if (it == values.end()) return nats::kErrKeyNotFound;
    return nats::KVEntry{std::string(key), it->second.data, it->second.revision, nats::KVOp::kPut};
  }
  base::Result<uint64_t> Create(const base::Context&, std::string_view key,
                                std::string_view v) override {
    // The other writer gets in here, between a save's read and its write, so the test for an
    // existing key must come after it.
    Interfere();
    if (write_error) return *write_error;
    if (values.contains(std::string(key))) return nats::kErrKeyExists;
    return Store(key, v);
  }
  base::Result<uint64_t> Update(const base::Context&, std::string_view key, std::string_view v,
                                uint64_t last) override {
    Interfere();
    if (write_error) return *write_error;
    auto it = values.find(std::string(key));
    // A key that is gone conflicts just as one that moved on does. A save that read revision 4
    // passes last = 4; if another write has made it 5, nothing is stored.
    if (it == values.end() || it->second.revision != last) return nats::kErrKeyExists;
    return Store(key, v);
  }
  base::Result<uint64_t> Put(const base::Context&, std::string_view key,
                             std::string_view v) override {
    // A failure from the hook returns before Store, so that piece shows up neither in values nor
    // in log.
    if (before_put) ORVEL_RETURN_IF_ERROR(before_put(key));
    return Store(key, v);
  }
  base::Result<std::vector<std::string>> KeysBelow(const base::Context&,
                                                   std::string_view prefix) override {
    if (gone) return base::Error("nats: connection closed");
    std::vector<std::string> out;
    for (const auto& [k, v] : values) {
      // The dot is part of the match: below "engine.pieces.2" lies "engine.pieces.2.<id>.0", but
      // not "engine.pieces.20.<id>.0".
      if (k.starts_with(std::string(prefix) + ".")) out.push_back(k);
    }
    return out;
  }
  base::Status RemoveBelow(const base::Context&, std::string_view prefix) override {
    if (gone) return base::Error("nats: connection closed");
    // Recorded even if no key matches, so an empty list means that no removal was asked for at
    // all.
    removals.emplace_back(prefix);
    std::erase_if(values,
                  [&](const auto& kv) { return kv.first.starts_with(std::string(prefix) + "."); });
    return base::OkStatus();
  }
  size_t MaxValueSize() const override { return max_value; }

  uint64_t Store(std::string_view key, std::string_view v) {
    // Storing the same bytes again still takes a new revision, so a save that holds the earlier
    // one conflicts. Tests call Store directly to plant a value past the hooks and write_error.
    values[std::string(key)] = {std::string(v), ++revision};
    log.emplace_back(key);
    if (key == "engine") ++writes;
    return revision;
  }
  std::optional<std::string> Engine() const {
    auto it = values.find("engine");
    if (it == values.end()) return std::nullopt;
    return it->second.data;
  }
  // The keys of the pieces held.
  std::vector<std::string> Pieces() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : values) {
      if (k != "engine") out.push_back(k);
    }
    return out;
  }
  // Reads through Get, so it raises gets and fires on_get like any other load. A failed load fails
  // the test and yields a zero Snapshot; gtest evaluates the streamed text only when the check
  // fails, so error() is not called on a success.
  Snapshot Loaded() {
    base::Result<Snapshot> s = eventlog::LoadNATSSnapshot(base::Context(), *this);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? *s : Snapshot{};
  }

  struct Value {
    std::string data;
    uint64_t revision = 0;
  };
  std::map<std::string, Value> values;
  uint64_t revision = 0;
  // Tells a save where to cut; the writes of this fake take a value of any length. The default of
  // 1 MiB is far above the records used here, so a test that leaves it alone gets the single form.
  size_t max_value = size_t{1} << 20;
  std::vector<std::string> log;  // the keys written, in order
  std::vector<std::string> removals;
  int gets = 0;                            // of "engine"
  int writes = 0;                          // of "engine"
  std::optional<base::Error> get_error;    // of "engine"
  std::optional<base::Error> write_error;  // of "engine", after any interference
  bool gone = false;                       // listing and removing fail
  std::function<base::Status(std::string_view key)> before_put;
  std::function<void(std::string_view key)> on_get;
  // Runs before each of the next `interferences` writes of "engine".
  std::function<void()> other_writer;
  int interferences = 0;

 private:
  void Interfere() {
    if (other_writer && interferences > 0) {
      // Counted down before the call, because the other writer may save through this same bucket:
      // its own write comes back here and must find the count already used up.
      --interferences;
      other_writer();
    }
  }
};

// The size of the state doubles as a mark of who wrote it: two saves of the same seq get different
// sizes where a test must tell which one was kept.
Snapshot Big(uint64_t seq, size_t n = 1000) {
  return {.version = 1, .seq = seq, .state = StateOf(n)};
}

TEST(SaveNATSSnapshot, NeverMovesBackwards) {
  struct Case {
    std::optional<uint64_t> stored;
    uint64_t saved;
    uint64_t want;
    int writes;  // including the one that stored the first value
  } cases[] = {
      {std::nullopt, 0, 0, 1},  // unlike in memory, seq 0 is stored
      {std::nullopt, 7, 7, 1}, {12, 10, 12, 1}, {12, 12, 12, 1}, {12, 13, 13, 2},
  };
  for (const bool pieces : {false, true}) {
    for (const Case& c : cases) {
      // 999 in the trace stands for a bucket with nothing stored.
      SCOPED_TRACE(testing::Message() << c.stored.value_or(999) << " then " << c.saved
                                      << (pieces ? " in pieces" : ""));
      FakeBucket bucket;
      if (pieces) bucket.max_value = 100;
      if (c.stored) {
        ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(*c.stored), {}));
      }
      ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot(base::Context(), bucket, Big(c.saved), {}));
      EXPECT_EQ(bucket.Loaded(), Big(c.want));
      // Pieces are not counted in writes, so one number serves both forms: 12 then 10 stays at 1,
      // 12 then 13 makes 2.
      EXPECT_EQ(bucket.writes, c.writes);
    }
  }
}

TEST(NATSSnapshot, ALargeOneGoesInPiecesUnderAManifestWrittenLast) {
  struct Case {
    size_t max;
    size_t size;  // of the record, and one byte less and more
    bool compact;
  } cases[] = {
      {1000, 1000, false},
      {100, 100, false},
      {100, 530, false},
      {100, 530, true},
      // The second piece holds the end of the head, the state and "}".
      {20, 34, true},
      {64, 64 * 40, true},
  };
  const size_t head = RecordSize(20, 2) - 2;  // the record but its state
  for (const Case& c : cases) {
    // The steps of one byte straddle the limits: with a max of 1000, records of 999 and 1000 bytes
    // stay whole and 1001 makes two pieces; with 64, 2559 and 2560 bytes make 40 pieces and 2561
    // makes 41.
    for (const size_t size : {c.size - 1, c.size, c.size + 1}) {
      // With a head of 31 bytes, a record of 530 gets a state of 499. The smallest record here, 33
      // bytes, leaves 2, which is the least StateOf can make.
      const size_t n = size - head;
      SCOPED_TRACE(testing::Message()
                   << "max " << c.max << " record " << size << (c.compact ? " compact" : ""));
      FakeBucket bucket;
      bucket.max_value = c.max;
      const Snapshot s = Big(20, n);
      ASSERT_EQ(RecordSize(20, n), size);
      ORVEL_ASSERT_OK(c.compact ? eventlog::SaveCompactNATSSnapshot({}, bucket, s, {})
                                : eventlog::SaveNATSSnapshot({}, bucket, s, {}));
      EXPECT_EQ(bucket.Loaded(), s);
      ASSERT_FALSE(bucket.log.empty());
      // The order matters to a reader: once it sees a manifest, the pieces named there have been
      // written already.
      EXPECT_EQ(bucket.log.back(), "engine");
      if (size <= c.max) {
        EXPECT_THAT(bucket.Pieces(), IsEmpty());
        EXPECT_EQ(bucket.Engine(), eventlog::ToJSON(s).value()) << "the single form";
        continue;
      }
      const std::vector<std::string> pieces = bucket.Pieces();
      EXPECT_EQ(pieces.size(), (size + c.max - 1) / c.max);
      EXPECT_THAT(pieces, Each(MatchesRegex(R"(engine\.pieces\.20\.[0-9a-f]{16}\.[0-9]+)")));
      // One write for each piece and one for the manifest, so no piece was sent twice.
      EXPECT_EQ(bucket.log.size(), pieces.size() + 1);
      for (const std::string& p : pieces) {
        EXPECT_LE(bucket.values[p].data.size(), c.max) << p;
      }
      EXPECT_THAT(*bucket.Engine(),
                  StartsWith(R"({"manifest":{"seq":20,"key":"engine.pieces.20.)"));
      EXPECT_THAT(*bucket.Engine(),
                  HasSubstr(absl::StrCat(R"(,"size":)", size, R"(,"pieces":[{"size":)")));
      // A build that knows no manifest sees no snapshot, and replays the log.
      EXPECT_EQ(eventlog::SnapshotFromJSON(*bucket.Engine()).value(), Snapshot{});
    }
  }
}

TEST(NATSSnapshot, ReplacingOneRemovesThePiecesItNoLongerNames) {
  FakeBucket bucket;
  // With this limit the four records below are 40 bytes (one value), 530 (six pieces), 730 (eight
  // pieces) and 40 again.
  bucket.max_value = 100;
  // The single form, then pieces, then more pieces, then the single form.
  ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(1, 10), {}));
  ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(2, 500), {}));
  const std::vector<std::string> second = bucket.Pieces();
  EXPECT_THAT(second, Each(StartsWith("engine.pieces.2.")));
  ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(3, 700), {}));
  EXPECT_THAT(bucket.Pieces(), Each(StartsWith("engine.pieces.3.")));
  EXPECT_EQ(bucket.Loaded(), Big(3, 700));
  ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(4, 10), {}));
  // This save wrote no pieces of its own, yet it has to clear those of seq 3, which nothing names
  // any more.
  EXPECT_THAT(bucket.Pieces(), IsEmpty());
  EXPECT_EQ(bucket.Loaded(), Big(4, 10));
}

TEST(NATSSnapshot, ASaveCutShortLeavesTheOneBeforeAndItsPiecesGoLater) {
  struct Case {
    std::string name;
    // The second save has 1031 bytes and so eleven pieces. A count of 1000 is never reached, and
    // that case fails at the write of the manifest instead.
    int puts_before_failure;  // of the second save's pieces
    bool crash;               // nothing after the failure reaches the bucket
  } cases[] = {
      {"the first piece fails", 0, false},
      {"a middle piece fails", 3, false},
      {"the process dies after some pieces", 3, true},
      {"the process dies after every piece", 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBucket bucket;
    bucket.max_value = 100;
    ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(10), {}));
    const std::vector<std::string> first = bucket.Pieces();

    int puts = 0;
    const base::Error down("nats: timeout");
    bucket.before_put = [&](std::string_view) -> base::Status {
      // The count is compared before it is raised: with 3, the puts numbered 0, 1 and 2 go through
      // and the fourth fails.
      if (puts++ < c.puts_before_failure) return base::OkStatus();
      // From here on listing and removing fail too, so the save cannot clear its own pieces as it
      // does in the cases without a crash.
      if (c.crash) bucket.gone = true;
      return down;
    };
    // Reached only by the case whose pieces all went in. The error is no conflict, so that save
    // leaves its pieces where they are.
    if (c.crash) bucket.write_error = down;
    base::Status st = eventlog::SaveNATSSnapshot({}, bucket, Big(20), {});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(base::Is(st, down)) << st.ToString();
    EXPECT_EQ(bucket.Loaded(), Big(10));
    if (!c.crash) {
      EXPECT_EQ(bucket.Pieces(), first) << "its own pieces are removed";
    }

    // Started again, the next save removes what the failed one left.
    bucket.before_put = nullptr;
    bucket.gone = false;
    bucket.write_error.reset();
    ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(20, 1200), {}));
    EXPECT_EQ(bucket.Loaded(), Big(20, 1200));
    EXPECT_THAT(bucket.Pieces(), Each(StartsWith("engine.pieces.20.")));
    // The leftovers carry seq 20 as well and differ from the new pieces only in their id, so the
    // prefix alone would not reveal them. The count does: 1231 bytes make 13 pieces, and a
    // leftover would add to that.
    EXPECT_EQ(bucket.Pieces().size(), (RecordSize(20, 1200) + 99) / 100);
  }
}

TEST(NATSSnapshot, AWriteOfTheManifestThatMayHaveGoneInKeepsItsPieces) {
  FakeBucket bucket;
  bucket.max_value = 100;
  ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(10), {}));
  // An answer lost on the way may have been the server's yes.
  const base::Error lost("nats: timeout");
  bucket.write_error = lost;
  base::Status st = eventlog::SaveNATSSnapshot({}, bucket, Big(20), {});
  EXPECT_TRUE(base::Is(st, lost));
  // The first save found nothing to remove either, so the empty list shows that the second one
  // spared both its own pieces and those of seq 10, which the manifest in place still names.
  EXPECT_THAT(bucket.removals, IsEmpty());

  // It was not; the next save removes them.
  bucket.write_error.reset();
  // Seq 30 is above both 10 and 20, so this one save clears the pieces of the two before it.
  ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(30), {}));
  EXPECT_THAT(bucket.Pieces(), Each(StartsWith("engine.pieces.30.")));
}

TEST(NATSSnapshot, PiecesThatDoNotMatchTheManifestAreRefused) {
  struct Case {
    std::string name;
    std::function<void(FakeBucket&, const std::vector<std::string>&)> damage;
    std::string says;
  } cases[] = {
      {"a piece is missing", [](FakeBucket& b, auto& p) { b.values.erase(p[2]); }, ": missing"},
      {"a byte changed", [](FakeBucket& b, auto& p) { b.values[p[1]].data[7] ^= 1; },
       ": its sha-256 differs from the manifest's"},
      {"a piece is short", [](FakeBucket& b, auto& p) { b.values[p[4]].data.pop_back(); },
       ": 99 bytes, the manifest says 100"},
      {"two pieces swapped",
       [](FakeBucket& b, auto& p) { std::swap(b.values[p[0]].data, b.values[p[1]].data); },
       ": its sha-256 differs from the manifest's"},
      {"the pieces hold another seq",
       [](FakeBucket& b, auto&) {
         // A manifest rewritten for seq 21 over the pieces of seq 20.
         std::string m = *b.Engine();
         // The replaced text is 8 bytes long, and the sizes and hashes of the pieces still match.
         // Only the seq inside the record that the pieces add up to gives the change away.
         m.replace(m.find(R"("seq":20)"), 8, R"("seq":21)");
         b.Store("engine", m);
       },
       "pieces of seq 20 under a manifest of seq 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBucket bucket;
    bucket.max_value = 100;
    ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(20), {}));
    std::vector<std::string> pieces;
    // Keys sort as text, so with eleven pieces ".10" comes between ".1" and ".2". The names are
    // rebuilt from the common prefix and a number, so that p[2] is piece 2 and p[4] is a full one
    // of 100 bytes.
    for (size_t i = 0; i < bucket.Pieces().size(); ++i) {
      pieces.push_back(bucket.Pieces()[0].substr(0, bucket.Pieces()[0].rfind('.') + 1) +
                       std::to_string(i));
    }
    c.damage(bucket, pieces);
    const int gets = bucket.gets;
    base::Result<Snapshot> loaded = eventlog::LoadNATSSnapshot({}, bucket);
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(base::Is(loaded.error(), eventlog::kErrSnapshotCorrupt));
    EXPECT_THAT(loaded.error().Text(),
                AllOf(StartsWith(R"(eventlog: nats: decode snapshot: bucket "orvel-snapshots" )"
                                 R"(key "engine": )"),
                      HasSubstr(c.says)));
    // Two reads leave room for one look at whether the manifest was replaced meanwhile, which it
    // was not.
    EXPECT_LE(bucket.gets - gets, 2) << "an unchanged manifest is not read again and again";
  }
}

TEST(NATSSnapshot, AManifestThatIsNoManifestIsADecodeError) {
  // In turn: a seq of the wrong type, a key that ends in the NATS wildcard ">", a key outside
  // "engine.pieces", and pieces that add up to 4 bytes under a size of 5.
  for (std::string_view stored : {
           R"({"manifest":{"seq":"1"}})",
           R"({"manifest":{"seq":1,"key":"engine.pieces.>","size":0,"pieces":[]}})",
           R"({"manifest":{"seq":1,"key":"other.1.a","size":0,"pieces":[]}})",
           R"({"manifest":{"seq":1,"key":"engine.pieces.1.a","size":5,"pieces":[{"size":4}]}})",
       }) {
    SCOPED_TRACE(stored);
    FakeBucket bucket;
    bucket.Store("engine", stored);
    base::Result<Snapshot> loaded = eventlog::LoadNATSSnapshot({}, bucket);
    ASSERT_FALSE(loaded.ok());
    // kErrSnapshotCorrupt is kept for pieces that fail their manifest; here the manifest itself
    // cannot be used.
    EXPECT_FALSE(base::Is(loaded.error(), eventlog::kErrSnapshotCorrupt));
    EXPECT_THAT(loaded.error().Text(), StartsWith("eventlog: nats: decode snapshot: "));
    // And a save replaces it.
    ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(2), {}));
    EXPECT_EQ(bucket.Loaded(), Big(2));
  }
}

TEST(LoadNATSSnapshot, ReadsTheManifestThatReplacedTheOneItWasReading) {
  FakeBucket bucket;
  bucket.max_value = 100;
  ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(10), {}));
  // While the loader reads the third piece, another process saves twice.
  int saves = 0;
  int limit = 2;
  bool saving = false;
  bucket.on_get = [&](std::string_view key) {
    // The flag keeps the hook quiet during the save it starts itself. Among piece numbers 0 to 10
    // only one key ends in ".2", so each read of a manifest sets off at most one save.
    if (saving || !key.ends_with(".2") || saves >= limit) return;
    saving = true;
    ++saves;
    // saves is raised first, so the two saves store 20 and then 30. Each one removes the pieces
    // being read before the lookup of piece 2 goes on, and that piece is then missing.
    ORVEL_EXPECT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(10 + 10 * saves), {}));
    saving = false;
  };
  // The first read starts on 10 and is broken by 20, the second starts on 20 and is broken by 30,
  // and the third finds 30 left in peace.
  EXPECT_EQ(bucket.Loaded(), Big(30));
  EXPECT_EQ(saves, 2);

  // One that keeps changing is given up after three reads, as corrupt.
  limit = 1000;
  base::Result<Snapshot> loaded = eventlog::LoadNATSSnapshot({}, bucket);
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(base::Is(loaded.error(), eventlog::kErrSnapshotCorrupt));
  // One save for each of the three reads, on top of the two before.
  EXPECT_EQ(saves, 5);
}

TEST(SaveNATSSnapshot, TriesOnceMoreWhenAnotherWriterGotIn) {
  struct Case {
    std::string name;
    std::optional<uint64_t> stored;
    uint64_t other;  // what the other writer stores between our read and write
    uint64_t saved;
    uint64_t want;
  } cases[] = {
      {"both create, the other's is newer", std::nullopt, 12, 10, 12},
      {"both create, ours is newer", std::nullopt, 5, 10, 10},
      {"both update, the other's is newer", 3, 12, 10, 12},
      {"both update, ours is newer", 3, 8, 10, 10},
      {"both update, the same seq", 3, 10, 10, 10},
  };
  for (const bool pieces : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (pieces ? " in pieces" : ""));
      FakeBucket bucket;
      if (pieces) bucket.max_value = 100;
      if (c.stored) {
        ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(*c.stored), {}));
      }
      // The other process saves a snapshot of its own, in full.
      bool others = false;
      bucket.other_writer = [&] {
        others = true;
        ORVEL_EXPECT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(c.other, 1100), {}));
        others = false;
      };
      // Our first write meets the conflict and the second, if there is one, goes through
      // undisturbed.
      bucket.interferences = 1;
      const int gets = bucket.gets;
      int puts = 0;
      bucket.before_put = [&](std::string_view) {
        // The hook sees the pieces of both writers, and only ours are counted.
        if (!others) ++puts;
        return base::OkStatus();
      };
      ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot(base::Context(), bucket, Big(c.saved), {}));
      // The other's read, then ours twice.
      EXPECT_EQ(bucket.gets - gets, 3);
      // An equal seq is not written over, so where both have 10 the other writer's state of 1100
      // bytes is the one to expect. Ours is expected only when its seq is the higher one.
      const Snapshot want =
          c.want == c.saved && c.want != c.other ? Big(c.want) : Big(c.want, 1100);
      EXPECT_EQ(bucket.Loaded(), want);
      if (!pieces) continue;
      // A state of 1000 bytes makes eleven pieces; a second attempt that cut and stored them anew
      // would bring the count to 22.
      EXPECT_EQ(puts, (RecordSize(c.saved, 1000) + 99) / 100) << "the pieces are written once";
      EXPECT_THAT(bucket.Pieces(), Each(StartsWith(absl::StrCat("engine.pieces.", c.want, "."))));
      // Tells the two writers apart when their seq is the same: 1131 bytes from the other make 12
      // pieces, where ours would be 11.
      EXPECT_EQ(bucket.Pieces().size(), (RecordSize(want.seq, want.state.size()) + 99) / 100);
    }
  }
}

TEST(SaveNATSSnapshot, GivesUpAfterTheSecondConflict) {
  for (const bool pieces : {false, true}) {
    SCOPED_TRACE(pieces ? "in pieces" : "single");
    FakeBucket bucket;
    if (pieces) bucket.max_value = 100;
    uint64_t other = 20;
    // The value grows with each conflict: the first attempt loses to 20, the second reads 20,
    // which is still below 30, and loses to 21. Two interferences therefore use up both attempts.
    bucket.other_writer = [&] { bucket.Store("engine", Encoded(other++)); };
    bucket.interferences = 2;
    base::Status st = eventlog::SaveNATSSnapshot(base::Context(), bucket, Big(30), {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "eventlog: nats: save snapshot: nats: key exists");
    EXPECT_TRUE(base::Is(st, nats::kErrKeyExists));
    EXPECT_EQ(bucket.Loaded().seq, 21u) << "the other writer's value stays";
    EXPECT_THAT(bucket.Pieces(), IsEmpty()) << "ours are removed";
  }
}

TEST(SaveNATSSnapshot, FailsWithoutWritingOnAStateThatIsNotJSONOrAFailedRead) {
  FakeBucket bucket;
  base::Status st =
      eventlog::SaveNATSSnapshot(base::Context(), bucket, {.seq = 3, .state = "{oops"}, {});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Text(), StartsWith("eventlog: nats: save snapshot: json: invalid raw"));
  // The state is checked before the bucket is read, so a bad one costs no request.
  EXPECT_EQ(bucket.gets, 0);

  const base::Error down("nats: timeout");
  bucket.get_error = down;
  // An empty state is valid and is written as null, so this save does get as far as the failing
  // read.
  st = eventlog::SaveNATSSnapshot(base::Context(), bucket, {.seq = 3}, {});
  EXPECT_EQ(st.ToString(), "eventlog: nats: save snapshot: nats: timeout");
  EXPECT_TRUE(base::Is(st, down));
  EXPECT_EQ(bucket.writes, 0);
  EXPECT_THAT(bucket.log, IsEmpty());
}

TEST(SaveNATSSnapshot, LeftoverPiecesThatCannotBeRemovedDoNotFailTheSave) {
  FakeBucket bucket;
  bucket.max_value = 100;
  ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(10), {}));
  // Set after the first save: the second can still write its pieces and manifest, but can no
  // longer list or remove anything.
  bucket.gone = true;
  auto sink = std::make_shared<base::log::MemorySink>();
  ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot({}, bucket, Big(20), base::log::NewLogger(sink)));
  EXPECT_EQ(bucket.Loaded(), Big(20));
  // The failed removal gives a single warning, however many pieces stay behind.
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0], HasSubstr("old pieces left in place"));
}

TEST(NATSSnapshot, AStoredValueThatIsNoSnapshotIsReportedAndOverwritten) {
  // No JSON at all, JSON that is not an object, and an object whose seq has the wrong type.
  for (std::string_view stored : {"not json", "[1,2]", R"({"seq":"12"})"}) {
    SCOPED_TRACE(stored);
    FakeBucket bucket;
    bucket.Store("engine", stored);
    base::Result<Snapshot> loaded = eventlog::LoadNATSSnapshot(base::Context(), bucket);
    ASSERT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.error().Text(),
                StartsWith(R"(eventlog: nats: decode snapshot: bucket "orvel-snapshots" )"
                           R"(key "engine": json: )"));

    auto sink = std::make_shared<base::log::MemorySink>();
    ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot(base::Context(), bucket, {.seq = 2},
                                               base::log::NewLogger(sink)));
    // Seq 2 is stored even over the value that mentions 12: a seq given as a string is none to
    // compare with, so it does not hold the save back.
    EXPECT_EQ(bucket.Loaded().seq, 2u);
    ASSERT_EQ(sink->Lines().size(), 1u);
    EXPECT_THAT(sink->Lines()[0], HasSubstr("bucket=orvel-snapshots key=engine"));
  }
}

TEST(NATSSnapshot, StoresTheJSONFormAndLoadsItBack) {
  FakeBucket bucket;
  ORVEL_ASSERT_OK_AND_ASSIGN(Snapshot empty, eventlog::LoadNATSSnapshot(base::Context(), bucket));
  EXPECT_EQ(empty, Snapshot{});

  const Snapshot s{.version = 3, .seq = 120, .state = R"({"objects":[1, 2],"p":"<&>"})"};
  ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot(base::Context(), bucket, s, {}));
  EXPECT_EQ(bucket.Engine(),
            R"({"version":3,"seq":120,"state":{"objects":[1,2],"p":"\u003c\u0026\u003e"}})");
  ORVEL_ASSERT_OK_AND_ASSIGN(Snapshot loaded, eventlog::LoadNATSSnapshot(base::Context(), bucket));
  // Compared member by member, because the state comes back as other text than was saved: the
  // encoder drops the space after the comma and writes <, & and > as escapes. As JSON the two are
  // equal.
  EXPECT_EQ(loaded.version, 3);
  EXPECT_EQ(loaded.seq, 120u);
  EXPECT_EQ(loaded.state, R"({"objects":[1,2],"p":"\u003c\u0026\u003e"})");

  // Other writers' members are ignored, names match without regard to case,
  // and an empty state is written and read as null.
  bucket.Store("engine", R"({"VERSION":2,"Seq":7,"state":null,"writer":"e2"})");
  ORVEL_ASSERT_OK_AND_ASSIGN(loaded, eventlog::LoadNATSSnapshot(base::Context(), bucket));
  EXPECT_EQ(loaded, (Snapshot{.version = 2, .seq = 7, .state = ""}));
  EXPECT_EQ(eventlog::ToJSON({.seq = 1}).value(), R"({"version":0,"seq":1,"state":null})");

  // A read that fails is worded as "load snapshot", a value that was read but makes no sense as
  // "decode snapshot".
  bucket.get_error = base::Error("nats: timeout");
  EXPECT_EQ(eventlog::LoadNATSSnapshot(base::Context(), bucket).error().Text(),
            "eventlog: nats: load snapshot: nats: timeout");
}

}  // namespace
