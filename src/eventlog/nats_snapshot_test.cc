#include "eventlog/nats_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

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
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Encoded(uint64_t seq) {
  return eventlog::ToJSON({.version = 1, .seq = seq, .state = R"({"s":1})"}).value();
}

// One key's value with nats::KeyValue's revision rules. `other_writer`, when
// set, runs before each of the next `interferences` writes, standing for
// another process that gets in between a read and a write.
class FakeBucket final : public eventlog::NATSSnapshotBucket {
 public:
  base::Result<nats::KVEntry> Get(const base::Context&, std::string_view key) override {
    ++gets;
    if (get_error) return *get_error;
    if (!value) return nats::kErrKeyNotFound;
    return nats::KVEntry{std::string(key), *value, revision, nats::KVOp::kPut};
  }
  base::Result<uint64_t> Create(const base::Context&, std::string_view,
                                std::string_view v) override {
    Interfere();
    if (value) return nats::kErrKeyExists;
    return Store(v);
  }
  base::Result<uint64_t> Update(const base::Context&, std::string_view, std::string_view v,
                                uint64_t last) override {
    Interfere();
    if (!value || revision != last) return nats::kErrKeyExists;
    return Store(v);
  }

  uint64_t Store(std::string_view v) {
    value = std::string(v);
    ++writes;
    return ++revision;
  }
  std::optional<uint64_t> StoredSeq() const {
    if (!value) return std::nullopt;
    return eventlog::SnapshotFromJSON(*value).value().seq;
  }

  std::optional<std::string> value;
  uint64_t revision = 0;
  int gets = 0;
  int writes = 0;
  std::optional<base::Error> get_error;
  std::function<void()> other_writer;
  int interferences = 0;

 private:
  void Interfere() {
    if (other_writer && interferences > 0) {
      --interferences;
      other_writer();
    }
  }
};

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
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored.value_or(999) << " then " << c.saved);
    FakeBucket bucket;
    if (c.stored) bucket.Store(Encoded(*c.stored));
    ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot(
        base::Context(), bucket, {.version = 1, .seq = c.saved, .state = R"({"s":1})"}, {}));
    EXPECT_EQ(bucket.StoredSeq(), c.want);
    EXPECT_EQ(bucket.writes, c.writes);
  }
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBucket bucket;
    if (c.stored) bucket.Store(Encoded(*c.stored));
    bucket.other_writer = [&] { bucket.Store(Encoded(c.other)); };
    bucket.interferences = 1;
    ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot(base::Context(), bucket, {.seq = c.saved}, {}));
    EXPECT_EQ(bucket.StoredSeq(), c.want);
    EXPECT_EQ(bucket.gets, 2);
  }
}

TEST(SaveNATSSnapshot, GivesUpAfterTheSecondConflict) {
  FakeBucket bucket;
  uint64_t other = 20;
  bucket.other_writer = [&] { bucket.Store(Encoded(other++)); };
  bucket.interferences = 2;
  base::Status st = eventlog::SaveNATSSnapshot(base::Context(), bucket, {.seq = 30}, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "eventlog: nats: save snapshot: nats: key exists");
  EXPECT_TRUE(base::Is(st, nats::kErrKeyExists));
  EXPECT_EQ(bucket.StoredSeq(), 21u) << "the other writer's value stays";
}

TEST(SaveNATSSnapshot, FailsWithoutWritingOnAStateThatIsNotJSONOrAFailedRead) {
  FakeBucket bucket;
  base::Status st =
      eventlog::SaveNATSSnapshot(base::Context(), bucket, {.seq = 3, .state = "{oops"}, {});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Text(), StartsWith("eventlog: nats: save snapshot: json: invalid raw"));
  EXPECT_EQ(bucket.gets, 0);

  const base::Error down("nats: timeout");
  bucket.get_error = down;
  st = eventlog::SaveNATSSnapshot(base::Context(), bucket, {.seq = 3}, {});
  EXPECT_EQ(st.ToString(), "eventlog: nats: save snapshot: nats: timeout");
  EXPECT_TRUE(base::Is(st, down));
  EXPECT_EQ(bucket.writes, 0);
}

TEST(NATSSnapshot, AStoredValueThatIsNoSnapshotIsReportedAndOverwritten) {
  for (std::string_view stored : {"not json", "[1,2]", R"({"seq":"12"})"}) {
    SCOPED_TRACE(stored);
    FakeBucket bucket;
    bucket.Store(stored);
    base::Result<Snapshot> loaded = eventlog::LoadNATSSnapshot(base::Context(), bucket);
    ASSERT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.error().Text(),
                StartsWith(R"(eventlog: nats: decode snapshot: bucket "orvel-snapshots" )"
                           R"(key "engine": json: )"));

    auto sink = std::make_shared<base::log::MemorySink>();
    ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot(base::Context(), bucket, {.seq = 2},
                                               base::log::NewLogger(sink)));
    EXPECT_EQ(bucket.StoredSeq(), 2u);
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
  EXPECT_EQ(bucket.value,
            R"({"version":3,"seq":120,"state":{"objects":[1,2],"p":"\u003c\u0026\u003e"}})");
  ORVEL_ASSERT_OK_AND_ASSIGN(Snapshot loaded, eventlog::LoadNATSSnapshot(base::Context(), bucket));
  EXPECT_EQ(loaded.version, 3);
  EXPECT_EQ(loaded.seq, 120u);
  EXPECT_EQ(loaded.state, R"({"objects":[1,2],"p":"\u003c\u0026\u003e"})");

  // Other writers' members are ignored, names match without regard to case,
  // and an empty state is written and read as null.
  bucket.Store(R"({"VERSION":2,"Seq":7,"state":null,"writer":"e2"})");
  ORVEL_ASSERT_OK_AND_ASSIGN(loaded, eventlog::LoadNATSSnapshot(base::Context(), bucket));
  EXPECT_EQ(loaded, (Snapshot{.version = 2, .seq = 7, .state = ""}));
  EXPECT_EQ(eventlog::ToJSON({.seq = 1}).value(), R"({"version":0,"seq":1,"state":null})");

  bucket.get_error = base::Error("nats: timeout");
  EXPECT_EQ(eventlog::LoadNATSSnapshot(base::Context(), bucket).error().Text(),
            "eventlog: nats: load snapshot: nats: timeout");
}

}  // namespace
