/*
 * Checks the embedded event store from its byte layout up to the transport and the locations that
 * open it. The plain tests at the start need no store: they pin keys, batches, snapshot records
 * and logging. The fixture tests then drive one transport in a temporary directory, opening,
 * appending and closing it, and look at the closed directory with Dump or change it with Poke. A
 * probe counts commits and makes them fail, and Scanned tells when a following reader has reached
 * the end, so that the threaded tests can act at a known moment. The snapshot tests run once for
 * each place a snapshot can lie.
 */
#include "eventlog/store_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/snapshot_json.h"
#include "eventlog/store_format.h"
#include "eventlog/store_kv.h"
#include "eventlog/store_rocks.h"
#include "eventlog/store_testing.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace store = orvel::eventlog::store;
namespace testutil = orvel::testutil;
using eventlog::Event;
using eventlog::Position;
using eventlog::Snapshot;
using eventlog::testing::Changed;
using eventlog::testing::Check;
using eventlog::testing::kStamp;
using eventlog::testing::ScannedOf;
using eventlog::testing::Seqs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

#ifdef NDEBUG
// Follows the same macro that switches assert off. A build without assertions promises nothing
// about a state wrongly vouched for as compact, so the one test that reads this skips that
// expectation there.
constexpr bool kAssertions = false;
#else
constexpr bool kAssertions = true;
#endif

// Builds the string byte by byte, since a literal with embedded zeros would be cut at its first
// zero when converted from a C string. Values run from 0 to 255; 255 becomes the byte 0xff whether
// or not char is signed.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Passes the length explicitly because an encoded number mostly begins with zero bytes: the number
// 5 is seven zeros and a 5, which would read as an empty C string.
std::string SeqText(const std::array<char, store::kSeqSize>& bytes) {
  return std::string(bytes.data(), bytes.size());
}

// The literal bytes are the stored format, so a change that breaks them makes existing directories
// unreadable. Numbers are written with the high byte first, which makes bytewise key order the
// same as numeric order: 258 ends in 1, 2.
TEST(StoreFormat, KeysAndValuesHaveTheirLayout) {
  EXPECT_EQ(store::EventKey(1).view(), Bytes({1, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(store::EventKey(0x0102030405060708).view(), Bytes({1, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(store::IndexKey("ab", 258), Bytes({2, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 1, 2}));
  // The lower bound is the key of number 0. The upper one is the key of the largest number with a
  // zero byte added, the smallest string above that key, so a scan that excludes its upper bound
  // still reaches the largest number.
  const auto [lower, upper] = store::IndexBounds("ab");
  EXPECT_EQ(lower, Bytes({2, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(upper, Bytes({2, 'a', 'b', 0, 255, 255, 255, 255, 255, 255, 255, 255, 0}));
  // A longer name that begins with "ab" sorts outside its bounds.
  EXPECT_GT(store::IndexKey("abc", 0), upper);

  struct Case {
    base::Time at;
    std::string bytes;
  } times[] = {
      {base::Time::FromUnixNanos(0), Bytes({0, 0, 0, 0, 0, 0, 0, 0})},
      {base::Time::FromUnixNanos(258), Bytes({0, 0, 0, 0, 0, 0, 1, 2})},
      {base::Time::FromUnixNanos(-1), Bytes({255, 255, 255, 255, 255, 255, 255, 255})},
      // The zero time lies before what int64 nanoseconds reach: the smallest value.
      {base::Time(), Bytes({0x80, 0, 0, 0, 0, 0, 0, 0})},
  };
  // Each time is checked in both directions. The value is two's complement, so -1 is eight 255
  // bytes and sorts bytewise above 258; values must be decoded before they are compared. For the
  // zero time the decoded number must match what UnixNanos itself gives.
  for (const Case& c : times) {
    SCOPED_TRACE(base::FormatRFC3339Nano(c.at));
    const auto value = store::IndexValue(c.at);
    EXPECT_EQ(std::string(value.data(), value.size()), c.bytes);
    EXPECT_EQ(store::IndexValueNanos(c.bytes).value(), c.at.UnixNanos());
  }
  const auto s = store::EncodeSeq(120);
  EXPECT_EQ(std::string(s.data(), s.size()), Bytes({0, 0, 0, 0, 0, 0, 0, 120}));
  EXPECT_EQ(store::DecodeSeq(Bytes({0, 0, 0, 0, 0, 0, 1, 0})).value(), 256u);
}

// Each decoder must check the exact length and the prefix, because a wrong number read from a
// damaged key would pass for a real event's.
TEST(StoreFormat, DecodersRefuseMalformedBytes) {
  const std::string event = std::string(store::EventKey(7).view());
  EXPECT_EQ(store::EventKeySeq(event).value(), 7u);
  EXPECT_EQ(store::IndexKeySeq(store::IndexKey("ab", 9), "ab").value(), 9u);
  // Covers the lengths 0 to 7. A number or time takes exactly eight bytes and an event key nine,
  // so each of these is too short for all three decoders.
  for (size_t n = 0; n < 8; ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(store::DecodeSeq(std::string(n, '\0')).ok());
    EXPECT_FALSE(store::IndexValueNanos(std::string(n, '\0')).ok());
    EXPECT_FALSE(store::EventKeySeq(event.substr(0, n)).ok());
  }
  EXPECT_EQ(store::DecodeSeq("1234").error().Text(),
            "eventlog: last sequence key holds 4 bytes, want 8");
  EXPECT_FALSE(store::DecodeSeq(std::string(9, '\0')).ok());
  EXPECT_FALSE(store::EventKeySeq(event + "x").ok());
  // The right length for an event key, but with the first byte of an index key.
  EXPECT_FALSE(store::EventKeySeq(Bytes({2, 0, 0, 0, 0, 0, 0, 0, 1})).ok());
  EXPECT_FALSE(store::IndexKeySeq(store::IndexKey("ab", 9), "abc").ok());
  EXPECT_FALSE(store::IndexKeySeq(store::IndexKey("ab", 9) + "x", "ab").ok());
  // The whole key is 1 + 2 + 1 + 8 = 12 bytes, so this drops the last byte of the number. The two
  // lines above ask for another type's name and add a byte too many.
  EXPECT_FALSE(store::IndexKeySeq(store::IndexKey("ab", 9).substr(0, 11), "ab").ok());
}

// A run is the part of a key that stays the same while numbers rise. For an event key that is its
// first byte, for an index key everything but the eight number bytes, and the last sequence and
// codec keys, which hold no number, are each a run of their own.
TEST(StoreFormat, AppendRunIsWhatTheKeysOfOneRunShare) {
  const std::string index = store::IndexKey("check.recorded", 9);
  struct Case {
    std::string key;
    std::string run;
  } cases[] = {
      {std::string(store::EventKey(7).view()), Bytes({1})},
      {std::string(store::EventKey(0xffffffffffffffff).view()), Bytes({1})},
      {index, index.substr(0, index.size() - 8)},
      {store::IndexKey("", 1), Bytes({2, 0})},
      {std::string(store::kLastSeqKey), std::string(store::kLastSeqKey)},
      {std::string(store::kCodecKey), std::string(store::kCodecKey)},
      // Too short for an index key: no run.
      {Bytes({2, 'a', 0, 0, 0, 0, 0, 0, 0}), ""},
      {"", ""},
  };
  // The shortest index key, that of an empty type name, has 1 + 0 + 1 + 8 = 10 bytes and the run
  // 2, 0. The malformed case has 9 bytes, so cutting eight off it would leave a run without its
  // separator.
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.key));
    EXPECT_EQ(store::AppendRun(c.key), c.run);
  }
  // Every key of one type's index shares the run, whatever its number; a
  // longer name does not.
  EXPECT_EQ(store::AppendRun(store::IndexKey("ab", 0)),
            store::AppendRun(store::IndexKey("ab", 1 << 20)));
  EXPECT_NE(store::AppendRun(store::IndexKey("ab", 0)),
            store::AppendRun(store::IndexKey("abc", 0)));
}

TEST(KVBatch, EntriesComeBackInOrderWithTheirBytesAfterEveryChange) {
  const std::string big(1000, 'x');
  const std::vector<std::string_view> pieces = {"pie", "ces"};
  store::KVBatch b;
  // The second round repeats the same entries after Clear, so anything left over from the first,
  // such as an extra entry, old pieces or an uncleared byte count, shows up as a difference.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    b.Clear();
    // Views taken from a temporary: the batch keeps its own copy.
    b.Put(std::string("k1"), std::string("v1"));
    b.Delete("gone");
    b.PutPieces("p", pieces);
    b.Put("", "");
    b.Put("k2", big);  // moves the buffer the earlier entries lie in
    ASSERT_EQ(b.Count(), 5u);
    struct Want {
      store::KVBatch::Op op;
      std::string key;
      std::string value;
      size_t pieces;
    } want[] = {
        {store::KVBatch::Op::kPut, "k1", "v1", 0}, {store::KVBatch::Op::kDelete, "gone", "", 0},
        {store::KVBatch::Op::kPut, "p", "", 2},    {store::KVBatch::Op::kPut, "", "", 0},
        {store::KVBatch::Op::kPut, "k2", big, 0},
    };
    // Entries are read back only after all five are in, when the large value has already grown the
    // buffer. An entry that remembered an address instead of a position would give wrong bytes
    // here.
    for (size_t i = 0; i < b.Count(); ++i) {
      SCOPED_TRACE(i);
      const store::KVBatch::Entry e = b.At(i);
      EXPECT_EQ(e.op, want[i].op);
      EXPECT_EQ(e.key, want[i].key);
      EXPECT_EQ(e.value, want[i].value);
      EXPECT_EQ(e.pieces.size(), want[i].pieces);
    }
    EXPECT_THAT(b.At(2).pieces, ElementsAre("pie", "ces"));
    // Keys and values both count, and a value in pieces counts the sum of its pieces: k1 and v1
    // give 4, gone 4, p with its pieces 7, the empty entry 0 and k2 with its value 1002, 1017 in
    // all.
    EXPECT_EQ(b.Bytes(), 2u + 2 + 4 + 1 + 6 + 2 + big.size());
  }
}

TEST(SnapshotJSON, WritesMembersInOrderAndReadsThemBack) {
  // The spaces in the state are there on purpose: writing compacts the state, so the text read
  // back differs from this one although it means the same.
  const Snapshot s{3, 120, R"({"objects": [1, 2]})"};
  EXPECT_EQ(eventlog::ToJSON(s).value(), R"({"version":3,"seq":120,"state":{"objects":[1,2]}})");
  // An empty state is written as null, and null reads back as an empty state, so a zero snapshot
  // survives the round trip.
  EXPECT_EQ(eventlog::ToJSON(Snapshot{}).value(), R"({"version":0,"seq":0,"state":null})");
  EXPECT_EQ(eventlog::SnapshotFromJSON(R"({"version":0,"seq":0,"state":null})").value(),
            Snapshot{});
  // Member names match without regard to case, unknown members are skipped and the later of two
  // equal names wins: SEQ gives 1 first, then seq sets 120. The space after the closing brace is
  // allowed.
  EXPECT_EQ(eventlog::SnapshotFromJSON(R"({"SEQ":1,"seq":120,"x":[],"Version":3,)"
                                       R"("state":{"objects":[1,2]}} )")
                .value(),
            (Snapshot{3, 120, R"({"objects":[1,2]})"}));
  // The state is kept as JSON text, not as a decoded value, so a string keeps its quotes.
  EXPECT_EQ(eventlog::SnapshotFromJSON(R"({"state":"text"})").value().state, R"("text")");
}

TEST(SnapshotJSON, TheRecordInPiecesIsTheSameRecord) {
  // The state is used in place only when writing it would not change it;
  // every other state takes the copying path's text or error.
  for (const char* state :
       {R"({"a":[1,"x y",{"b":null}]})", R"({"a": 1})", "\n[1]", R"(["a<b","c&d","e>f"])",
        "[\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x82\xac\"]", R"(["q\" <","\\",">"])", R"(["\"","\\"])",
        "\"", "[1,]", "{", "[1] [2]", "", "7"}) {
    SCOPED_TRACE(state);
    const Snapshot s{2, 42, state};
    // The copying path is the reference. The record in pieces must agree with it on success or
    // failure, on the joined bytes and on the error text, so a caller can use either.
    const base::Result<std::string> copied = eventlog::ToJSON(s);
    const base::Result<eventlog::SnapshotRecord> record = eventlog::SnapshotRecord::Of(s);
    ASSERT_EQ(record.ok(), copied.ok());
    if (copied.ok()) {
      std::string joined;
      for (const std::string_view piece : record->Pieces()) joined.append(piece);
      EXPECT_EQ(joined, *copied);
    } else {
      EXPECT_EQ(record.error().Text(), copied.error().Text());
    }
    // A state vouched for as compact is used in place unchecked; with
    // assertions, one that is not compact JSON is refused.
    const base::Result<eventlog::SnapshotRecord> compact = eventlog::SnapshotRecord::OfCompact(s);
    // True when the copying path left the state byte for byte as it was. A state like {"a": 1}
    // loses its space and one with a leading newline loses that, so both are false here, as is any
    // state that fails to encode.
    const bool in_place =
        copied.ok() &&
        *copied == absl::StrCat(R"({"version":2,"seq":42,"state":)", std::string(state), "}");
    // An empty state is never in place, since it is written as null, but it must still be accepted
    // and give the same record. It always encodes, so reading the copied text in this branch is
    // sound.
    if (in_place || std::string_view(state).empty()) {
      ASSERT_TRUE(compact.ok()) << compact.error().Text();
      std::string joined;
      for (const std::string_view piece : compact->Pieces()) joined.append(piece);
      EXPECT_EQ(joined, *copied);
    } else if (kAssertions) {
      ASSERT_FALSE(compact.ok());
      EXPECT_EQ(compact.error().Text(), "eventlog: snapshot state is not compact JSON");
    }
  }
}

TEST(SnapshotJSON, RefusesWhatIsNotASnapshot) {
  EXPECT_THAT(eventlog::ToJSON(Snapshot{1, 2, "{"}).error().Text(),
              HasSubstr("json: invalid raw value"));
  // In turn: no text, an array instead of an object, a negative number, a version given as a
  // string, a state that is cut off, and a second object after the first.
  for (const char* text :
       {"", "[]", R"({"seq":-1})", R"({"version":"3"})", R"({"state":{)", R"({"seq":1} {})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(eventlog::SnapshotFromJSON(text).ok());
  }
}

// Records what reaches RocksDB's own log file.
class RecordingFileLogger final : public rocksdb::Logger {
 public:
  using rocksdb::Logger::Logv;
  // Declaring this overload would hide the base class's one that takes a level; the using line
  // above keeps it visible. Text beyond 1023 characters is cut, which the short messages of the
  // test stay well below.
  void Logv(const char* format, va_list ap) override {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, format, ap);
    lines.emplace_back(buf);
  }
  // Filled and read without a lock, so logging and reading must not overlap.
  std::vector<std::string> lines;
};

// Two destinations with different rules: six calls are made, of which five reach the file and two
// the process log.
TEST(DiskLogger, OnlyWarningsAndErrorsReachTheProcessLog) {
  auto sink = std::make_shared<base::log::MemorySink>();
  auto file = std::make_shared<RecordingFileLogger>();
  // The process logger is set to its lowest level here, so whatever is missing from the sink was
  // held back by the disk logger and not by the sink's own level.
  auto logger = store::NewDiskLogger(
      base::log::NewLogger(sink,
                           {.format = base::log::Format::kJSON, .level = base::log::Level::kDebug}),
      file);
  rocksdb::Log(rocksdb::InfoLogLevel::INFO_LEVEL, logger, "opened %s with %d files", "db", 3);
  rocksdb::Log(rocksdb::InfoLogLevel::WARN_LEVEL, logger, "slow %s", "write");
  rocksdb::Log(rocksdb::InfoLogLevel::ERROR_LEVEL, logger, "bad %s", "block");
  rocksdb::Log(rocksdb::InfoLogLevel::DEBUG_LEVEL, logger, "below the store's level");
  // Header lines carry no level of their own. They belong in the file, where RocksDB records its
  // options, and must stay out of the process log.
  rocksdb::Header(logger, "%s", "Options.max_file_opening_threads: 16");
  // The nesting of the store's own hold on file deletions, which RocksDB
  // warns of every few seconds.
  rocksdb::Log(rocksdb::InfoLogLevel::WARN_LEVEL, logger,
               "[%s:%d] File Deletions Disabled, but already disabled. Counter: %d",
               "db_impl_files.cc", 49, 2);
  // The warning about file deletions is missing here although it has the same level as the slow
  // write, yet it is still in the file below. The filter goes by the message, not by the level
  // alone.
  const std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"WARN","msg":"slow write","source":"rocksdb")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("level":"ERROR","msg":"bad block","source":"rocksdb")"));
  // The first and last texts show that formatting happened before the lines were stored. The
  // header is compared whole, the others by substring, which leaves room for a level mark in
  // front.
  EXPECT_THAT(file->lines,
              ElementsAre(HasSubstr("opened db with 3 files"), HasSubstr("slow write"),
                          HasSubstr("bad block"), "Options.max_file_opening_threads: 16",
                          HasSubstr("File Deletions Disabled")));
}

TEST(DiskLoggerDeathTest, FatalReportEndsTheProcessAfterLoggingIt) {
  // The threadsafe style runs the test program again for the child instead of going on from a
  // fork, so threads already running in this process cannot leave it with a lock held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The sink writes to descriptor 2 because the pattern is matched against the child's standard
  // error. The expected exit code of 1 means an orderly exit after the line is written, not an
  // abort by signal. No file logger is given, so the process log has to work without one.
  EXPECT_EXIT(
      {
        auto logger = store::NewDiskLogger(
            base::log::NewLogger(base::log::FdSink(2), {.format = base::log::Format::kJSON}),
            nullptr);
        rocksdb::Log(rocksdb::InfoLogLevel::FATAL_LEVEL, logger, "corrupt %s", "manifest");
      },
      ::testing::ExitedWithCode(1), R"("level":"ERROR","msg":"corrupt manifest")");
}

// Adds nothing to the shared fixture; it gives these tests a suite name apart from the snapshot
// tests, which build on the same fixture with a parameter.
class DiskTransportTest : public eventlog::testing::StoreTest {};

// The log is closed first, so that RocksDB has finished with the file before it is read. The
// options it lists when opening serve as proof that the text is its own.
TEST_F(DiskTransportTest, RocksDBWritesItsOwnLogInTheStoresFolder) {
  OpenLog();
  Append({Check()});
  CloseLog();
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string text, base::ReadFile(dir_ + "/LOG"));
  EXPECT_THAT(text, HasSubstr("Options."));
}

TEST_F(DiskTransportTest, FreshDirectoryHoldsOnlyCodecAndIndexMarker) {
  OpenLog();
  EXPECT_EQ(LastSeq(), 0u);
  const eventlog::Durability d = t_->Durability();
  EXPECT_TRUE(d.persistent);
  EXPECT_TRUE(d.replay_from_seq);
  EXPECT_FALSE(d.shared);
  CloseLog();

  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask picks write permission for the group and everything for others: 0750 passes, while
  // 0755 leaves 05 and fails.
  EXPECT_EQ(st.st_mode & 0027, 0u) << "mode " << std::oct << (st.st_mode & 0777);
  // Read after closing, since RocksDB lets only one opener hold a directory. The last sequence key
  // is missing because it is first written by a flush, and opening alone makes none.
  EXPECT_EQ(eventlog::testing::Dump(dir_),
            (std::map<std::string, std::string>{{Bytes({0, 'c'}), "json"},
                                                {Bytes({0, 'i'}), Bytes({1})}}));

  // A store without a last sequence key and without events must open again and start numbering at
  // 1.
  OpenLog();
  Append({Check()});
  EXPECT_THAT(Seqs(ReadAll()), ElementsAre(1));
}

// Opening creates the last folder of the path but not its parents, so a mistyped location fails
// instead of growing a new tree. The error names the path twice, once for the open and once for
// the system call that failed.
TEST_F(DiskTransportTest, OpeningFailsWhereNoStoreCanBe) {
  const std::string below_missing = tmp_.Join("missing/events");
  base::Result<std::unique_ptr<eventlog::DiskTransport>> t =
      eventlog::NewDiskTransport(below_missing, json_, {});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "eventlog: open store \"" + below_missing + "\": mkdir \"" +
                                  below_missing + "\": no such file or directory");
}

TEST_F(DiskTransportTest, ReopenKeepsEventsAndRefusesAnotherCodec) {
  OpenLog();
  Append({Check("one"), Changed()});
  CloseLog();

  // The name is what the open compares, so a codec that differs in nothing else that matters here
  // is enough to be refused.
  auto xml = std::make_shared<eventlog::testing::TestCodec>("xml");
  base::Result<std::unique_ptr<eventlog::DiskTransport>> refused = Open(xml);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            R"(eventlog: store codec "json" differs from the configured codec "xml")");

  // The refused open closed the store again, so it opens at once.
  OpenLog();
  const std::vector<Event> events = ReadAll();
  ASSERT_THAT(Seqs(events), ElementsAre(1, 2));
  // Compares whole events, so the number, the stamp and the payload must all survive the reopen,
  // not just the order.
  EXPECT_EQ(events[0], eventlog::NewEvent(1, kStamp, Check("one")));
  EXPECT_EQ(events[1], eventlog::NewEvent(2, kStamp, Changed()));
  Append({Check("three")});
  EXPECT_EQ(LastSeq(), 3u);
}

TEST_F(DiskTransportTest, RecoversTheNextNumberFromTheLastSequenceKeyAndTheNewestEvent) {
  // Encoded once with the number 57, the only number under which the cases below store an event,
  // so that the body agrees with its key.
  const std::string event =
      eventlog::NewCodec("json")
          .value()
          ->Encode(eventlog::NewEnvelope(eventlog::NewEvent(57, kStamp, Check("old"))))
          .value();
  struct Case {
    std::string name;
    std::optional<uint64_t> recorded;  // key "s"
    std::optional<uint64_t> newest;    // the newest event key
    uint64_t want_last;
  } cases[] = {
      {"all compacted", 120, std::nullopt, 120},
      {"no last sequence key", std::nullopt, 57, 57},
      {"newest events compacted", 120, 57, 120},
      {"newer event than recorded", 10, 57, 57},
  };
  // The larger of the two numbers wins: recorded 120 with newest 57 gives 120 and a next number of
  // 121, while recorded 10 with newest 57 gives 57 and then 58. Taking the event alone would reuse
  // compacted numbers; taking the record alone could overwrite an event.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    const std::string dir = tmp.Join("events");
    store::KVBatch b;
    // The codec name and the index marker make the hand-built store look like one already opened,
    // so the open goes straight to recovery without building a type index.
    b.Put(store::kCodecKey, "json");
    b.Put(store::kIndexMarkerKey, store::kIndexMarkerValue);
    if (c.recorded) {
      const auto v = store::EncodeSeq(*c.recorded);
      b.Put(store::kLastSeqKey, std::string_view(v.data(), v.size()));
    }
    if (c.newest) b.Put(store::EventKey(*c.newest), event);
    eventlog::testing::Poke(dir, b);

    ORVEL_ASSERT_OK_AND_ASSIGN(auto t, eventlog::NewDiskTransport(dir, json_, {}));
    EXPECT_EQ(t->LastSeq(ctx_).value(), c.want_last);
    ORVEL_ASSERT_OK_AND_ASSIGN(auto w, t->Writer(ctx_));
    ORVEL_ASSERT_OK(w->Write(ctx_, eventlog::NewEvent(0, kStamp, Check("next"))));
    ORVEL_ASSERT_OK(w->Flush(ctx_));
    // Starting after the recovered number skips the old event, so the first event handed out must
    // be the one just flushed.
    ORVEL_ASSERT_OK_AND_ASSIGN(auto r, t->Reader(ctx_, {.seq = c.want_last}));
    ASSERT_TRUE(r->Next(ctx_));
    EXPECT_EQ(r->Data().seq, c.want_last + 1);
    ORVEL_EXPECT_OK(r->Close());
    ORVEL_EXPECT_OK(t->Close());
  }
}

// A damaged last number must stop the open. Going on as if it were missing could hand out numbers
// again that compaction has already freed of their events.
TEST_F(DiskTransportTest, AShortLastSequenceValueFailsTheOpen) {
  store::KVBatch b;
  b.Put(store::kLastSeqKey, "1234");
  eventlog::testing::Poke(dir_, b);
  base::Result<std::unique_ptr<eventlog::DiskTransport>> t = Open();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "eventlog: last sequence key holds 4 bytes, want 8");
  // Closed again: the directory opens.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto kv, store::OpenRocksStore(dir_, {}));
  ORVEL_EXPECT_OK(kv->Close());
}

TEST_F(DiskTransportTest, KeysWrittenAgainstTheirRunsOrderStillReadInOrder) {
  // Each run is written in rising order mostly, but not only: a number
  // below the run's last, a key between two runs, and the last sequence key
  // many times over, each batch mixing all of them. The store must keep
  // bytewise order and the newest value across a reopen (the journal
  // replayed into a fresh memtable).
  std::map<std::string, std::string> want;
  {
    ORVEL_ASSERT_OK_AND_ASSIGN(auto kv, store::OpenRocksStore(dir_, {}));
    // Besides breaking the rising order, the list ends on 2 and not on the largest number. The
    // last sequence key must therefore hold 2 at the end: the newest write counts, not the highest
    // value.
    const uint64_t order[] = {5, 6, 7, 3, 8, 1, 9, 4, 10, 2};
    for (uint64_t seq : order) {
      store::KVBatch b;
      const std::string event(store::EventKey(seq).view());
      const std::string a = store::IndexKey("a", seq);
      // These numbers fall while the others rise: 5 gives 95 and 6 gives 94, so this run is
      // written mostly backwards in the same batches.
      const std::string abc = store::IndexKey("abc", 100 - seq);
      // Begins with 1 like an event key but goes on with 0xff, so it sorts after all the events
      // written here, whose second byte is 0, and before the index keys, which begin with 2.
      const std::string between = absl::StrCat(Bytes({1, 0xff}), seq);
      b.Put(a, "a");
      b.Put(event, absl::StrCat("e", seq));
      b.Put(store::kLastSeqKey, SeqText(store::EncodeSeq(seq)));
      b.Put(abc, "abc");
      b.Put(between, "between");
      // Odd numbers are committed without sync. After an orderly close they must still be there on
      // the next open, just like the synced ones.
      ORVEL_ASSERT_OK(kv->Commit(b, /*sync=*/seq % 2 == 0));
      want[a] = "a";
      want[event] = absl::StrCat("e", seq);
      want[abc] = "abc";
      want[between] = "between";
      want[std::string(store::kLastSeqKey)] = SeqText(store::EncodeSeq(seq));
    }
    ORVEL_ASSERT_OK_AND_ASSIGN(std::optional<std::string> last, kv->Get(store::kLastSeqKey));
    EXPECT_EQ(last, SeqText(store::EncodeSeq(2)));
    // From a single zero byte up to 0xff, which covers the fixed keys beginning with 0 as well as
    // the events and index entries.
    ORVEL_ASSERT_OK_AND_ASSIGN(
        auto it,
        kv->NewIterator(std::string(1, '\0'), std::string(1, '\xff'), store::Scan::kShort));
    std::vector<std::string> keys;
    for (it->SeekToFirst(); it->Valid(); it->Next()) keys.emplace_back(it->key());
    ORVEL_EXPECT_OK(it->status());
    // The map compares strings as unsigned bytes, the same order the store has to keep, so its
    // keys serve as the expected sequence.
    std::vector<std::string> sorted;
    for (const auto& [k, v] : want) sorted.push_back(k);
    EXPECT_EQ(keys, sorted);
    ORVEL_ASSERT_OK(kv->Close());
  }
  // The scan above compared keys in the open store; this compares keys and values once the
  // directory has been opened afresh.
  EXPECT_EQ(eventlog::testing::Dump(dir_), want);
}

TEST_F(DiskTransportTest, FlushNumbersAndCommitsTheBatchAtOnce) {
  OpenLog();
  Append(
      {Check(), Check(), Check(), Check(), Check(), Check(), Check(), Check(), Check(), Check()});
  EXPECT_EQ(LastSeq(), 10u);
  // Taken after the first ten events, so the differences below count only what this write stream
  // causes.
  const size_t before = probe_->commits().size();

  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, t_->Writer(ctx_));
  for (const char* out : {"a", "b", "c"}) {
    // The 99 is ignored: an event gets its number at the flush, so these three become 11, 12 and
    // 13.
    ORVEL_ASSERT_OK(w->Write(ctx_, eventlog::NewEvent(99, kStamp, Check(out))));
  }
  EXPECT_EQ(LastSeq(), 10u) << "nothing is numbered before the flush";
  EXPECT_EQ(probe_->commits().size(), before) << "Write never touches the store";
  ORVEL_ASSERT_OK(w->Flush(ctx_));
  EXPECT_EQ(LastSeq(), 13u);
  // Three events, their three index entries and the last number: one synced commit.
  EXPECT_THAT(probe_->commits(),
              ::testing::Contains(eventlog::testing::StoreProbe::Commit{7, true}));
  EXPECT_EQ(probe_->commits().size(), before + 1);
  ORVEL_ASSERT_OK(w->Flush(ctx_));
  EXPECT_EQ(probe_->commits().size(), before + 1) << "an empty flush writes nothing";
  CloseLog();

  const std::map<std::string, std::string> keys = eventlog::testing::Dump(dir_);
  const auto last = store::EncodeSeq(13);
  EXPECT_EQ(keys.at(std::string(store::kLastSeqKey)), std::string(last.data(), last.size()));
  for (uint64_t seq : {11, 12, 13}) {
    SCOPED_TRACE(seq);
    ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Envelope env,
                               json_->Decode(keys.at(std::string(store::EventKey(seq)))));
    EXPECT_EQ(env.version, 2);
    // The stored body has to carry the assigned number as well, not the 99 the event was staged
    // with, since readers get the number from decoding.
    EXPECT_EQ(env.seq, seq);
    EXPECT_EQ(env.epoch, kStamp.epoch);
    EXPECT_EQ(env.writer, kStamp.writer);
    // The index entry holds the time the event occurred, which lets compaction judge its age
    // without reading the body.
    const auto at = store::IndexValue(eventlog::testing::kNow);
    EXPECT_EQ(keys.at(store::IndexKey("check_executed", seq)), std::string(at.data(), at.size()));
  }
}

TEST_F(DiskTransportTest, AFailedFlushConsumesNoNumberAndKeepsItsEvents) {
  OpenLog();
  Append({Check("first")});
  // Opened before the failure and left standing after event 1, so it would show anything the
  // failed flush had passed on to waiting readers.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto waiting, t_->Reader(ctx_, {.seq = 1, .follow = true}));

  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, t_->Writer(ctx_));
  ORVEL_ASSERT_OK(w->Write(ctx_, eventlog::NewEvent(0, kStamp, Check("second"))));
  ORVEL_ASSERT_OK(w->Write(ctx_, eventlog::NewEvent(0, kStamp, Changed())));
  // Fails the next commit and lets later ones through, so the same write stream can be flushed
  // again further down.
  probe_->FailCommits(1);
  const base::Status failed = w->Flush(ctx_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.ToString(), "eventlog: write batch: injected failure");
  EXPECT_TRUE(base::Is(failed, eventlog::testing::kErrInjected));
  EXPECT_EQ(LastSeq(), 1u);
  EXPECT_THAT(Seqs(ReadAll()), ElementsAre(1));

  // Another writer's flush takes the next number: nothing was used up.
  Append({Check("other")});
  // Writes the two events left staged by the failure. The other writer has taken 2 in the
  // meantime, so they now become 3 and 4: numbers are given anew at each attempt.
  ORVEL_ASSERT_OK(w->Flush(ctx_));
  const std::vector<Event> events = ReadAll();
  ASSERT_THAT(Seqs(events), ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(events[1], eventlog::NewEvent(2, kStamp, Check("other")));
  EXPECT_EQ(events[2], eventlog::NewEvent(3, kStamp, Check("second")));
  EXPECT_EQ(events[3], eventlog::NewEvent(4, kStamp, Changed()));
  // The waiting reader sees the committed events only.
  std::vector<uint64_t> seen;
  // Stops after three events because a following reader would wait for a fourth and hang the test.
  for (int i = 0; i < 3 && waiting->Next(ctx_); ++i) seen.push_back(waiting->Data().seq);
  EXPECT_THAT(seen, ElementsAre(2, 3, 4));
  ORVEL_EXPECT_OK(waiting->Close());
}

TEST_F(DiskTransportTest, AnEncodeFailureIsTheCodecsOwnAndWritesNothing) {
  base::Result<std::unique_ptr<eventlog::DiskTransport>> t =
      Open(std::make_shared<eventlog::testing::TestCodec>("json"));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  t_ = std::move(t).value();
  const size_t before = probe_->commits().size();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, t_->Writer(ctx_));
  ORVEL_ASSERT_OK(w->Write(ctx_, eventlog::NewEvent(0, kStamp, Check("fine"))));
  // The first event encodes without trouble and the second fails, which shows that the whole batch
  // is encoded before any of it reaches the store.
  ORVEL_ASSERT_OK(w->Write(ctx_, eventlog::NewEvent(0, kStamp, Check("poison"))));
  const base::Status failed = w->Flush(ctx_);
  EXPECT_EQ(failed.ToString(), "injected failure");
  EXPECT_EQ(probe_->commits().size(), before);
  EXPECT_EQ(LastSeq(), 0u);
  ORVEL_ASSERT_OK(w->Close());
  // Flushing succeeds with nothing left to write. Had Close kept the events, this would fail on
  // the same event again.
  ORVEL_ASSERT_OK(w->Flush(ctx_));
  EXPECT_EQ(LastSeq(), 0u) << "Close dropped the staged events";
}

TEST_F(DiskTransportTest, ReadsAfterThePositionAndReportsWhatItScanned) {
  OpenLog();
  std::vector<eventlog::Payload> payloads;
  for (int i = 1; i <= 13; ++i) payloads.push_back(Check(absl::StrCat("e", i)));
  // Each text carries its number, e1 to e13, so a wrong starting point shows in the payload as
  // well as in the number.
  Append(std::move(payloads));

  EXPECT_THAT(Seqs(ReadAll({.seq = 11})), ElementsAre(12, 13));
  EXPECT_THAT(Seqs(ReadAll({.seq = 13})), IsEmpty());
  // The largest possible position. A start computed as position + 1 would wrap round to 0 and hand
  // out the whole log instead of nothing.
  EXPECT_THAT(Seqs(ReadAll({.seq = std::numeric_limits<uint64_t>::max()})), IsEmpty());
  EXPECT_EQ(Seqs(ReadAll()).size(), 13u);

  ORVEL_ASSERT_OK_AND_ASSIGN(auto s, t_->Reader(ctx_, {.seq = 11}));
  // Before the first Next there is no current event, and its payload pointer is null.
  EXPECT_EQ(s->Data().payload, nullptr);
  ASSERT_TRUE(s->Next(ctx_));
  EXPECT_EQ(s->Data(), eventlog::NewEvent(12, kStamp, Check("e12")));
  // While event 12 is out, the number scanned is still 11, so a reader resuming from it gets event
  // 12 again instead of losing it. At the end it becomes 13.
  EXPECT_EQ(ScannedOf(*s), 11u);
  ASSERT_TRUE(s->Next(ctx_));
  EXPECT_FALSE(s->Next(ctx_));
  ORVEL_EXPECT_OK(s->Err());
  EXPECT_EQ(ScannedOf(*s), 13u);
  EXPECT_FALSE(s->Next(ctx_));
  ORVEL_EXPECT_OK(s->Close());
}

TEST_F(DiskTransportTest, AnUndecodableEventEndsTheStreamWithTheCodecsError) {
  OpenLog();
  Append({Check("a"), Check("b"), Check("c")});
  CloseLog();
  store::KVBatch b;
  // Replaces the body of event 2 and leaves event 3 intact. A stream that skipped what it cannot
  // decode would hand out 3, and the log would have a silent gap.
  b.Put(store::EventKey(2), "{not json");
  eventlog::testing::Poke(dir_, b);
  OpenLog();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto s, t_->Reader(ctx_, {}));
  ASSERT_TRUE(s->Next(ctx_));
  EXPECT_EQ(s->Data().seq, 1u);
  EXPECT_FALSE(s->Next(ctx_));
  EXPECT_THAT(s->Err().ToString(), HasSubstr("eventlog: json decode envelope"));
  EXPECT_FALSE(s->Next(ctx_)) << "the failure sticks";
  ORVEL_EXPECT_OK(s->Close());
}

TEST_F(DiskTransportTest, FollowingReadersWakeOnAnotherThreadsFlush) {
  OpenLog();
  Append({Check(), Check()});
  // A following stream has no end of its own, so the context is what stops the two reading loops
  // below.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Two readers wait at the end; one flush from another thread wakes both.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto a, t_->Reader(ctx, {.follow = true}));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto b, t_->Reader(ctx, {.follow = true}));
  // Each running call uses its own copy of the context. The loop returns once Next gives false,
  // which here happens through the cancellation.
  auto follow = [ctx = ctx](eventlog::ReadStream* s) {
    std::vector<uint64_t> seen;
    while (s->Next(ctx)) seen.push_back(s->Data().seq);
    return seen;
  };
  auto read_a = std::async(std::launch::async, follow, a.get());
  auto read_b = std::async(std::launch::async, follow, b.get());
  // Scanned reaches the last number only once a reader is at the end.
  while (ScannedOf(*a) != 2 || ScannedOf(*b) != 2) std::this_thread::yield();
  std::jthread writer([&] { Append({Check(), Changed()}); });
  writer.join();
  while (ScannedOf(*a) != 4 || ScannedOf(*b) != 4) std::this_thread::yield();
  // Cancelled only after both readers have scanned up to 4. Any earlier, the cancellation could
  // end a stream before it has handed out the new events.
  cancel();
  EXPECT_THAT(read_a.get(), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(read_b.get(), ElementsAre(1, 2, 3, 4));
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_TRUE(base::Is(s->Err(), base::kErrCanceled)) << s->Err().ToString();
    ORVEL_EXPECT_OK(s->Close());
  }
}

// Readers waiting at the end take what a flush wrote without reading the
// store; what they hand out must be what the store holds, in order, also
// when one flush writes more than the transport keeps for them.
TEST_F(DiskTransportTest, FollowingReadersHandOutEveryFlushAsTheStoreHoldsIt) {
  OpenLog();
  Append({Check("before"), Changed()});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The second reader goes through the type index, so events from memory must be filtered by kind
  // just as those from the store are.
  const std::vector<std::string> kinds = {"handler_executed", "state_changed"};
  ORVEL_ASSERT_OK_AND_ASSIGN(auto all, t_->Reader(ctx, {.follow = true}));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto some, t_->Reader(ctx, {.follow = true, .types = kinds}));
  auto follow = [ctx = ctx](eventlog::ReadStream* s) {
    std::vector<Event> seen;
    while (s->Next(ctx)) seen.push_back(s->Data());
    return seen;
  };
  auto read_all = std::async(std::launch::async, follow, all.get());
  auto read_some = std::async(std::launch::async, follow, some.get());
  while (ScannedOf(*all) != 2 || ScannedOf(*some) != 2) std::this_thread::yield();

  // The zone lies five hours west of UTC. An event handed over in memory must equal the one
  // decoded from the store, its time included, so the two paths may not differ in how they present
  // a zone.
  const base::Time west(absl::FromUnixSeconds(1772366400), absl::FixedTimeZone(-5 * 3600));
  std::jthread writer([&] {
    // Four flushes of different shapes: one event, several kinds at once, 4100 events in a single
    // batch, and a short one after it to show that readers find their way back after falling
    // behind.
    Append({Check("one", west)});
    Append({eventlog::testing::Handler(), eventlog::testing::Reach(west), Changed(west)});
    std::vector<eventlog::Payload> large;
    for (int i = 0; i < 4100; ++i) {
      // Every seventh event changes state, which makes 586 of the 4100; the filtered reader has to
      // pick these out and pass over the rest.
      large.push_back(i % 7 == 0 ? Changed() : Check(absl::StrCat("e", i)));
    }
    Append(std::move(large));
    Append({eventlog::testing::Retired(), Check("after")});
  });
  writer.join();
  const uint64_t last = LastSeq();
  ASSERT_EQ(last, 2u + 1 + 3 + 4100 + 2);
  // The filtered reader must reach the last number too, although the last events are not of its
  // kinds. The time limit lets a reader that is stuck fail the test, and the cancellation below
  // still ends its thread.
  EXPECT_TRUE(testutil::Eventually(
      [&] { return ScannedOf(*all) == last && ScannedOf(*some) == last; }, absl::Seconds(30)));
  cancel();
  const std::vector<Event> followed = read_all.get();
  const std::vector<Event> stored = ReadAll();
  ASSERT_EQ(followed.size(), stored.size());
  // Compared one by one and stopped at the first difference, so that a failure names one event
  // instead of printing thousands.
  for (size_t i = 0; i < stored.size(); ++i) {
    ASSERT_EQ(followed[i], stored[i]) << "event " << stored[i].seq;
  }
  EXPECT_EQ(read_some.get(), ReadAll({.types = kinds}));
  for (auto* s : {all.get(), some.get()}) ORVEL_EXPECT_OK(s->Close());
}

// A flush keeps what it wrote in memory only for following streams, which
// take it from there; with none open the log lets go of the payloads at
// once, so that their writer can reuse them.
TEST_F(DiskTransportTest, FlushedPayloadsAreHeldForFollowingStreamsAlone) {
  OpenLog();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, t_->Writer(ctx_));
  auto flush = [&](const char* out) {
    // The shared pointer serves as the measuring device: its use count tells whether anyone
    // besides the test still holds the payload.
    auto p = std::make_shared<const eventlog::Payload>(Check(out));
    EXPECT_TRUE(w->Write(ctx_, eventlog::NewEvent(0, kStamp, p)).ok());
    ORVEL_EXPECT_OK(w->Flush(ctx_));
    return p;
  };
  // The count is 1 when the returned pointer is the only owner left, so the write stream has let
  // go of the event as well.
  EXPECT_EQ(flush("unread").use_count(), 1);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto once, t_->Reader(ctx_, {}));
  EXPECT_EQ(flush("read once").use_count(), 1) << "a stream that does not follow";

  // Two events have been flushed by now, so both streams start right at the end of the log and
  // find their first event in the next flush.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto all, t_->Reader(ctx_, {.seq = 2, .follow = true}));
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto some, t_->Reader(ctx_, {.seq = 2, .follow = true, .types = {"check_executed"}}));
  const auto followed = flush("followed");
  EXPECT_GT(followed.use_count(), 1);
  for (auto* s : {all.get(), some.get()}) {
    ASSERT_TRUE(s->Next(ctx_));
    EXPECT_EQ(s->Data().seq, 3u);
    // Equal addresses prove that it is the same object; a decoded copy would have equal contents
    // at another address.
    EXPECT_EQ(s->Data().payload.get(), followed.get()) << "taken from memory, not decoded";
  }
  ORVEL_EXPECT_OK(all->Close());
  // One follower left open is enough to keep the payload, even though it never asks for this
  // event.
  EXPECT_GT(flush("one follows").use_count(), 1);
  ORVEL_EXPECT_OK(some->Close());
  // A stream still holds the event it handed out last, so the streams have to be destroyed before
  // the payload of event 3 can be back to one owner.
  all.reset();
  some.reset();
  EXPECT_EQ(flush("after").use_count(), 1);
  EXPECT_EQ(followed.use_count(), 1);

  // Whoever follows later reads the rest from the store.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto late, t_->Reader(ctx_, {.seq = 1, .follow = true}));
  std::vector<std::string> seen;
  // Starting after event 1 leaves events 2 to 5. The count is checked before Next, since a fifth
  // call would wait.
  while (seen.size() < 4 && late->Next(ctx_)) {
    seen.push_back(std::get<eventlog::CheckExecuted>(*late->Data().payload).result.output);
  }
  EXPECT_THAT(seen, ElementsAre("read once", "followed", "one follows", "after"));
  // And waits at the end for the next flush like any other.
  auto next = std::async(std::launch::async, [&] { return late->Next(ctx_); });
  while (ScannedOf(*late) != 5) std::this_thread::yield();
  const auto woken = flush("woken");
  const bool ready = next.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ready) CloseLog();  // ends the wait: the test fails instead of hanging
  ASSERT_TRUE(ready) << "the flush did not wake the stream";
  ASSERT_TRUE(next.get());
  // The stream began by decoding from the store and, having caught up, is now served from memory:
  // one stream can change from one source to the other.
  EXPECT_EQ(late->Data().payload.get(), woken.get());
  ORVEL_EXPECT_OK(late->Close());
  ORVEL_EXPECT_OK(once->Close());
}

TEST_F(DiskTransportTest, CloseEndsAWaitingReaderWithoutError) {
  OpenLog();
  Append({Check()});
  ORVEL_ASSERT_OK_AND_ASSIGN(auto s, t_->Reader(ctx_, {.follow = true}));
  ASSERT_TRUE(s->Next(ctx_));
  // Scanned is 0 while event 1 is out and turns 1 only when this call finds nothing more, so the
  // loop below makes sure that Close meets a reader already at the end.
  auto ended = std::async(std::launch::async, [&] { return s->Next(ctx_); });
  while (ScannedOf(*s) != 1) std::this_thread::yield();
  ORVEL_ASSERT_OK(t_->Close());
  EXPECT_FALSE(ended.get());
  ORVEL_EXPECT_OK(s->Err());
  ORVEL_EXPECT_OK(s->Close());
}

// The snapshot tests run with snapshots under the store's key (as
// NewDiskTransport over a bare store keeps them) and in the snapshot file
// (as the file:// location keeps them).
class DiskSnapshotTest : public eventlog::testing::StoreTest,
                         public ::testing::WithParamInterface<bool> {
 protected:
  // The transport learns its snapshot file when it is opened, so the path has to be set before the
  // first OpenLog. Left empty, it means the store's key.
  void SetUp() override {
    if (GetParam()) snapshot_file_ = eventlog::SnapshotFilePath(dir_);
  }

  // The saved record, read from where this transport keeps it; the log must
  // be closed. In the file, the key holds nothing.
  std::string Stored() {
    const std::map<std::string, std::string> keys = eventlog::testing::Dump(dir_);
    const auto key = keys.find(std::string(store::kSnapshotKey));
    if (snapshot_file_.empty()) return key == keys.end() ? "<none>" : key->second;
    // In file mode a record left under the key is a failure of its own, because on a later load it
    // could compete with the file.
    EXPECT_TRUE(key == keys.end()) << "the key still holds " << key->second.substr(0, 80);
    base::Result<std::string> file = base::ReadFile(snapshot_file_);
    // A missing file gives its error text, so the caller's comparison fails with the reason in
    // view.
    return file.ok() ? *file : file.error().Text();
  }
};

INSTANTIATE_TEST_SUITE_P(Slots, DiskSnapshotTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "File" : "Key";
                         });

TEST_P(DiskSnapshotTest, TheStoredSnapshotNeverMovesBackwards) {
  OpenLog();
  EXPECT_EQ(t_->LoadSnapshot(ctx_).value(), Snapshot{});
  ORVEL_ASSERT_OK(t_->SaveSnapshot(ctx_, {1, 9, R"({"n": 9})"}));
  // Saving an older snapshot reports success and changes nothing. The next line does the same for
  // an equal number, even with a higher version: the number alone decides.
  ORVEL_ASSERT_OK(t_->SaveSnapshot(ctx_, {1, 5, R"({"n":5})"}));
  ORVEL_ASSERT_OK(t_->SaveSnapshot(ctx_, {2, 9, R"({"n":"again"})"}));
  EXPECT_EQ(t_->LoadSnapshot(ctx_).value(), (Snapshot{1, 9, R"({"n":9})"}));
  ORVEL_ASSERT_OK(t_->SaveSnapshot(ctx_, {2, 10, R"([10])"}));
  // A state that is not JSON fails before anything is replaced, so the snapshot with number 10 is
  // still there after the reopen.
  EXPECT_FALSE(t_->SaveSnapshot(ctx_, {2, 11, "{"}).ok());
  CloseLog();
  EXPECT_EQ(Stored(), R"({"version":2,"seq":10,"state":[10]})");
  OpenLog();
  EXPECT_EQ(t_->LoadSnapshot(ctx_).value(), (Snapshot{2, 10, "[10]"}));
}

TEST_P(DiskSnapshotTest, LargeSnapshotsFromOneBufferEachReplaceTheLast) {
  OpenLog();
  // Each is large enough for the store's kept batch and shorter than the
  // one before, so that a leftover of an earlier one would show.
  Snapshot s{1, 0, ""};
  // Three, two and one MiB. The fill letter changes with the number, b, then c, then d, so old
  // bytes are recognisable both by length and by content.
  for (const size_t n : {3u << 20, 2u << 20, 1u << 20}) {
    ++s.seq;
    s.state = absl::StrCat("[\"", std::string(n, static_cast<char>('a' + s.seq)), "\"]");
    ORVEL_ASSERT_OK(t_->SaveSnapshotFrom(ctx_, s));
    const Snapshot loaded = t_->LoadSnapshot(ctx_).value();
    // Compared inside EXPECT_TRUE so that a failure prints the number and size instead of
    // megabytes of state.
    EXPECT_TRUE(loaded == s) << "seq " << loaded.seq << ", " << loaded.state.size() << " bytes";
  }
  CloseLog();
  EXPECT_TRUE(Stored() == eventlog::ToJSON(s).value());
  OpenLog();
  EXPECT_TRUE(t_->LoadSnapshot(ctx_).value() == s);
}

TEST_P(DiskSnapshotTest, AReopenedLogStillRefusesAnOlderSnapshot) {
  OpenLog();
  ORVEL_ASSERT_OK(t_->SaveSnapshot(ctx_, {1, 10, "[10]"}));
  CloseLog();
  // Saving first, before any load has read the stored one.
  OpenLog();
  // The number 10 has to come from the stored record, as this transport has neither loaded nor
  // saved yet. The equal number in the next save is kept out in the same way.
  ORVEL_ASSERT_OK(t_->SaveSnapshot(ctx_, {1, 7, "[7]"}));
  ORVEL_ASSERT_OK(t_->SaveSnapshot(ctx_, {1, 10, "[10.5]"}));
  EXPECT_EQ(t_->LoadSnapshot(ctx_).value(), (Snapshot{1, 10, "[10]"}));
  ORVEL_ASSERT_OK(t_->SaveSnapshot(ctx_, {1, 11, "[11]"}));
  EXPECT_EQ(t_->LoadSnapshot(ctx_).value(), (Snapshot{1, 11, "[11]"}));
}

TEST_P(DiskSnapshotTest, AnUnreadableSnapshotIsReportedThenReplacedByTheNextSave) {
  // Names the number 99 but is cut off. That number must not count: a save with number 1 has to
  // replace the record, or a damaged snapshot would block every save up to 99.
  const std::string damaged = R"({"version":1,"seq":99,"state":{)";
  // With the file, a damaged one may lie in either place.
  std::vector<bool> in_file_cases = {false};
  if (GetParam()) in_file_cases.push_back(true);
  for (const bool in_file : in_file_cases) {
    for (const bool load_first : {true, false}) {
      SCOPED_TRACE(absl::StrCat(in_file ? "in the file, " : "under the key, ",
                                load_first ? "load first" : "save first"));
      if (in_file) {
        ORVEL_ASSERT_OK(base::WriteFileAtomic(snapshot_file_, damaged));
      } else {
        store::KVBatch b;
        b.Put(store::kSnapshotKey, damaged);
        eventlog::testing::Poke(dir_, b);
      }
      OpenLog();
      if (load_first) {
        base::Result<Snapshot> loaded = t_->LoadSnapshot(ctx_);
        ASSERT_FALSE(loaded.ok());
        EXPECT_THAT(loaded.error().Text(), HasSubstr("eventlog: decode snapshot: json:"));
      }
      ORVEL_ASSERT_OK(t_->SaveSnapshot(ctx_, {1, 1, "{}"}));
      EXPECT_EQ(t_->LoadSnapshot(ctx_).value(), (Snapshot{1, 1, "{}"}));
      // Once the damaged record is gone the usual rule holds again, and number 0 no longer
      // replaces number 1.
      ORVEL_ASSERT_OK(t_->SaveSnapshot(ctx_, {1, 0, "[0]"}));
      EXPECT_EQ(t_->LoadSnapshot(ctx_).value().seq, 1u);
      CloseLog();
      EXPECT_EQ(Stored(), R"({"version":1,"seq":1,"state":{}})");
    }
  }
}

TEST_P(DiskSnapshotTest, AFailedSnapshotWriteLeavesTheStoredOneForTheNextSave) {
  // The file fails while its folder is moved away, the key with the commit.
  const std::string slot = tmp_.Join("slot");
  const std::string away = tmp_.Join("away");
  // The file gets a folder of its own, so that the folder can be moved away while the store's
  // directory stays in place.
  if (GetParam()) snapshot_file_ = slot + "/snapshot.json";
  ASSERT_EQ(::mkdir(slot.c_str(), 0750), 0);
  OpenLog();
  ORVEL_ASSERT_OK(t_->SaveSnapshot(ctx_, {1, 4, "[4]"}));
  if (GetParam()) {
    ASSERT_EQ(std::rename(slot.c_str(), away.c_str()), 0);
  } else {
    probe_->FailCommits(1);
  }
  base::Status failed = t_->SaveSnapshot(ctx_, {1, 6, "[6]"});
  EXPECT_TRUE(base::Is(failed, GetParam() ? base::kErrNotExist : eventlog::testing::kErrInjected))
      << failed.ToString();
  EXPECT_THAT(failed.ToString(), HasSubstr("eventlog: write snapshot"));
  if (GetParam()) {
    ASSERT_EQ(std::rename(away.c_str(), slot.c_str()), 0);
  }
  // The number 5 lies between the stored 4 and the failed 6. It is accepted only if the failed
  // save did not leave 6 behind as the number to beat.
  ORVEL_ASSERT_OK(t_->SaveSnapshot(ctx_, {1, 5, "[5]"}));
  EXPECT_EQ(t_->LoadSnapshot(ctx_).value(), (Snapshot{1, 5, "[5]"}));
}

TEST_P(DiskSnapshotTest, ACompactSnapshotThroughTheLogIsStoredAsAnyOther) {
  OpenLog();
  // The log owns the transport from here on, so closing goes through the log, and Stored can read
  // the directory after that.
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(t_));
  ASSERT_NE(dynamic_cast<eventlog::CompactSnapshotSaver*>(log.get()), nullptr);
  // The slash and the space inside the strings must come through unchanged; compact refers to the
  // space between tokens, not to that within strings.
  const Snapshot s{1, 3, R"({"objects":[{"ID":"a/b","Output":"x y"}],"seen":[]})"};
  ORVEL_ASSERT_OK(eventlog::SaveCompactSnapshot(*log, ctx_, s));
  EXPECT_EQ(log->LoadSnapshot(ctx_).value(), s);
  // An older one is kept out as by SaveSnapshot.
  ORVEL_ASSERT_OK(eventlog::SaveCompactSnapshot(*log, ctx_, {1, 2, "[2]"}));
  ORVEL_ASSERT_OK(log->Close());
  EXPECT_EQ(Stored(), eventlog::ToJSON(s).value());
}

TEST_F(DiskTransportTest, OpeningRemovesSnapshotFilesACrashLeftUnfinished) {
  // What a save cut short leaves beside the snapshot file (this build's
  // names and those of the earlier atomic write), and names that only look
  // alike, which stay.
  testutil::TempDir tmp;
  const std::string dir = tmp.Join("events");
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  const std::string file = eventlog::SnapshotFilePath(dir);
  const std::vector<std::string> leftovers = {".snapshot.json.tmp-4242-0",
                                              ".snapshot.json.tmp-17-3", ".snapshot.json.tmp-"};
  // In turn: no leading dot, a longer base name, another file's name, and the snapshot itself.
  // Matching too loosely when opening would delete one of them.
  const std::vector<std::string> kept = {"snapshot.json.tmp-1-1", ".snapshot.jsonx.tmp-1-1",
                                         ".other.tmp-1-1", "snapshot.json"};
  for (const std::vector<std::string>* names : {&leftovers, &kept}) {
    for (const std::string& name : *names) {
      // Every file gets the same cut-off text, the real snapshot included. Opening has to leave
      // that one alone as well, and the save below then replaces it, since it holds no readable
      // number.
      ORVEL_ASSERT_OK(base::WriteFileAtomic(absl::StrCat(dir, "/", name), "{\"vers"));
    }
  }
  auto sink = std::make_shared<base::log::MemorySink>();
  const base::log::Logger logger = base::log::NewLogger(sink, {.format = base::log::Format::kJSON});
  ORVEL_ASSERT_OK_AND_ASSIGN(auto t, eventlog::NewDiskTransport(dir, json_, logger));
  for (const std::string& name : leftovers) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(base::ReadFile(absl::StrCat(dir, "/", name)).ok());
    EXPECT_THAT(sink->Text(),
                HasSubstr(absl::StrCat(R"("msg":"eventlog: removed unfinished )",
                                       R"(snapshot file","path":")", dir, "/", name, "\"")));
  }
  for (const std::string& name : kept) {
    SCOPED_TRACE(name);
    EXPECT_EQ(base::ReadFile(absl::StrCat(dir, "/", name)).value(), "{\"vers");
  }
  // A save afterwards leaves nothing of its own behind.
  ORVEL_ASSERT_OK(t->SaveSnapshot(ctx_, {1, 1, "[1]"}));
  ORVEL_ASSERT_OK(t->Close());
  size_t temporary = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Adds 1 for each name that begins like a temporary file, so the sum must be 0 once the save
    // is complete.
    temporary += e.path().filename().string().starts_with(".snapshot.json.tmp-");
  }
  EXPECT_EQ(temporary, 0u);
  EXPECT_EQ(base::ReadFile(file).value(), R"({"version":1,"seq":1,"state":[1]})");
}

TEST_F(DiskTransportTest, ASnapshotUnderTheKeyLoadsUntilTheFileHoldsANewerOne) {
  // What a store saved under the key and what the snapshot file holds:
  // the one with the higher seq loads (the file on a tie), and the next
  // save goes to the file and empties the key.
  const Snapshot older{1, 5, "[5]"};
  const Snapshot newer{1, 8, "[8]"};
  struct Case {
    std::string name;
    std::optional<Snapshot> key;
    std::optional<Snapshot> file;
    Snapshot loads;
  } cases[] = {
      {"only the key", older, std::nullopt, older},
      {"the key newer", newer, older, newer},
      {"the file newer", older, newer, newer},
      {"a tie", older, Snapshot{2, 5, "[55]"}, Snapshot{2, 5, "[55]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    const std::string dir = tmp.Join("events");
    const std::string file = eventlog::SnapshotFilePath(dir);
    // Opens the store itself so that it can choose where snapshots go; the usual opening by path
    // would fix the file. An empty name selects the key.
    auto open = [&](std::string snapshot_file) {
      base::Result<std::unique_ptr<store::KVStore>> kv = store::OpenRocksStore(dir, {});
      EXPECT_TRUE(kv.ok());
      return eventlog::NewDiskTransport(std::move(kv).value(), json_, {}, std::move(snapshot_file))
          .value();
    };
    // The key is filled by a real save, which also creates the store's folder. The file written
    // next relies on that, and every case has a key.
    if (c.key) {
      auto keyed = open("");
      ORVEL_ASSERT_OK(keyed->SaveSnapshot(ctx_, *c.key));
      ORVEL_ASSERT_OK(keyed->Close());
    }
    if (c.file) {
      ORVEL_ASSERT_OK(base::WriteFileAtomic(file, eventlog::ToJSON(*c.file).value()));
    }
    auto t = open(file);
    EXPECT_EQ(t->LoadSnapshot(ctx_).value(), c.loads);
    // The number 9 is above those of all cases, so this save is never kept out as too old.
    ORVEL_ASSERT_OK(t->SaveSnapshot(ctx_, {1, 9, "[9]"}));
    EXPECT_EQ(t->LoadSnapshot(ctx_).value(), (Snapshot{1, 9, "[9]"}));
    ORVEL_ASSERT_OK(t->Close());
    EXPECT_EQ(eventlog::testing::Dump(dir).count(std::string(store::kSnapshotKey)), 0u);
    EXPECT_EQ(base::ReadFile(file).value(), R"({"version":1,"seq":9,"state":[9]})");
  }
}

TEST_F(DiskTransportTest, AfterCloseOnlyLastSeqAndDurabilityAnswer) {
  OpenLog();
  Append({Check(), Check()});
  // Both streams are opened before Close, to show that a write stream stops at once while a plain
  // reader goes on with what it already sees.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, t_->Writer(ctx_));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto r, t_->Reader(ctx_, {}));
  ORVEL_ASSERT_OK(t_->Close());

  EXPECT_TRUE(base::Is(w->Write(ctx_, eventlog::NewEvent(0, kStamp, Check())).status(),
                       eventlog::kErrLogClosed));
  EXPECT_TRUE(base::Is(w->Flush(ctx_), eventlog::kErrLogClosed));
  EXPECT_TRUE(base::Is(t_->Writer(ctx_).status(), eventlog::kErrLogClosed));
  EXPECT_TRUE(base::Is(t_->Reader(ctx_, {}).status(), eventlog::kErrLogClosed));
  EXPECT_TRUE(
      base::Is(t_->Reader(ctx_, {.types = {"check_executed"}}).status(), eventlog::kErrLogClosed));
  EXPECT_TRUE(base::Is(t_->LoadSnapshot(ctx_).status(), eventlog::kErrLogClosed));
  EXPECT_TRUE(base::Is(t_->SaveSnapshot(ctx_, {1, 1, "{}"}), eventlog::kErrLogClosed));
  // The retention is one that would otherwise start a real pass, so it is the closed log that
  // makes the call fail.
  base::Result<int> compacted =
      t_->Compact(ctx_, {.check_executed = absl::Hours(1)}, eventlog::testing::kNow);
  EXPECT_TRUE(base::Is(compacted.status(), eventlog::kErrLogClosed));
  EXPECT_EQ(LastSeq(), 2u);
  EXPECT_TRUE(t_->Durability().persistent);
  ORVEL_EXPECT_OK(t_->Close());

  // A stream opened before still hands out what it sees, then ends.
  EXPECT_TRUE(r->Next(ctx_));
  EXPECT_TRUE(r->Next(ctx_));
  EXPECT_FALSE(r->Next(ctx_));
  ORVEL_EXPECT_OK(r->Err());
  ORVEL_EXPECT_OK(r->Close());
  // The store closed with the stream's end, so the directory opens again.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto again, Open());
  EXPECT_EQ(again->LastSeq(ctx_).value(), 2u);
  ORVEL_EXPECT_OK(again->Close());
  t_.reset();
}

TEST(NewTransport, FileLocationsOpenTheStoreInTheirPath) {
  testutil::TempDir tmp;
  const auto codec = eventlog::NewCodec("json").value();
  const base::Context ctx;
  struct Case {
    std::string location;
    std::string dir;
  } cases[] = {
      {"file://" + tmp.Join("a"), tmp.Join("a")},
      {"FILE://" + tmp.Join("b"), tmp.Join("b")},
      // With two slashes the first segment is the host, not part of the path.
      {"file://host" + tmp.Join("c"), tmp.Join("c")},
      {"file://" + tmp.Join("d%20e"), tmp.Join("d e")},
  };
  // The joined paths begin with a slash, so the first case has three slashes and an empty host.
  // The scheme is matched without regard to case, and %20 becomes a space in the folder's name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    ORVEL_ASSERT_OK_AND_ASSIGN(auto t, eventlog::NewTransport(c.location, codec, {}, {}));
    EXPECT_TRUE(t->Durability().persistent);
    std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(t));
    ORVEL_ASSERT_OK(log->Append(ctx, kStamp, {Check()}));
    ORVEL_ASSERT_OK(log->SaveSnapshot(ctx, {1, 1, "[1]"}));
    ORVEL_ASSERT_OK(log->Close());
    // Looks for event 1 in the expected folder itself; a location resolved to some other path
    // would open without error and leave this one empty.
    EXPECT_EQ(eventlog::testing::Dump(c.dir).count(std::string(store::EventKey(1))), 1u);
    // The snapshot goes to the file in the store's folder.
    EXPECT_EQ(base::ReadFile(c.dir + "/snapshot.json").value(),
              R"({"version":1,"seq":1,"state":[1]})");
  }
  base::Result<std::unique_ptr<eventlog::Transport>> missing =
      eventlog::NewTransport("file://" + tmp.Join("no/such"), codec, {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Text(), HasSubstr("eventlog: open store"));
}

}  // namespace
