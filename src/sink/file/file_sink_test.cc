/*
 * Writes batches of known size and time through the file sink into a temporary folder, then checks
 * the folder's names, the files' contents and the stored cursor. Row sizes are made exact so that
 * rotation can be tested right at its limit. Each test makes its own sinks on the fixture's path,
 * with or without a cursor file; since the cursor lies in the same folder, it shows up in the
 * listings too.
 */
#include "sink/file/file_sink.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/file.h"
#include "base/log.h"
#include "sink/cursor.h"
#include "sink/internal/jsonl/jsonl.h"
#include "sink/test_helpers.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace sink = orvel::sink;
namespace testutil = orvel::testutil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Nanoseconds, about a minute apart, so the number in a backup's name tells which batch it was
// taken from.
constexpr int64_t kT1 = 1772366400'000000001;
constexpr int64_t kT2 = 1772366460'500000000;

sink::Row MakeRow(uint64_t seq, int64_t at_ns, size_t label_size = 1) {
  return sink::Row{.seq = seq,
                   .object_id = "web1/disk",
                   .at = base::Time::FromUnixNanos(at_ns),
                   .origin = "active",
                   .label = std::string(label_size, 'l'),
                   .value = 1,
                   .unit = "1",
                   .kind = "gauge",
                   .raw_value = 1};
}

// Rows of one batch whose lines take exactly `bytes`.
std::vector<sink::Row> BatchOfSize(uint64_t seq, int64_t at_ns, size_t bytes) {
  // Measures the line with an empty label, then fills up with letters, each of which adds one
  // byte: if the bare line took 150 bytes, a size of 250 would need 100 letters. The size asked
  // for must not be below the bare line's, or the unsigned subtraction wraps round.
  const size_t base_size = sink::jsonl::EncodeRows(std::vector{MakeRow(seq, at_ns, 0)}).size();
  return {MakeRow(seq, at_ns, bytes - base_size)};
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") {
      out.emplace_back(e->d_name);
    }
  }
  closedir(d);
  // readdir promises no order, and the tests compare the names in sequence.
  std::sort(out.begin(), out.end());
  return out;
}

class FileSinkTest : public ::testing::Test {
 protected:
  std::unique_ptr<sink::file::Sink> NewSink(int64_t rotate_bytes, bool cursor = true) {
    return std::make_unique<sink::file::Sink>(sink::file::Options{
        .path = path_,
        .rotate_bytes = rotate_bytes,
        .output = {
            .cursor = cursor ? std::make_unique<sink::CursorFile>(tmp_.Join("cursor")) : nullptr,
            .logger = base::log::NewLogger(log_)}});
  }
  std::string Read(const std::string& path) {
    base::Result<std::string> r = base::ReadFile(path);
    // A failed read fails the test but lets it run on with an empty text.
    EXPECT_TRUE(r.ok()) << path;
    return r.ok() ? *r : "";
  }

  // Must stay above path_, whose initializer calls it.
  testutil::TempDir tmp_;
  std::string path_ = tmp_.Join("out.jsonl");
  std::shared_ptr<base::log::MemorySink> log_ = std::make_shared<base::log::MemorySink>();
};

TEST_F(FileSinkTest, RotatesBeforeABatchThatWouldPassTheSize) {
  // The first batch of 300 is over the limit of 100 but meets an empty file; the second finds 300
  // bytes there, and 300 + 250 is over, so it rotates.
  auto s = NewSink(100);
  const std::vector<sink::Row> first = BatchOfSize(3, kT1, 300);
  const std::vector<sink::Row> second = BatchOfSize(4, kT2, 250);
  // A batch larger than the size goes whole into the empty file.
  ORVEL_ASSERT_OK(s->Write(base::Context(), first));
  EXPECT_THAT(Names(tmp_.path()), ElementsAre("cursor", "out.jsonl"));
  ORVEL_ASSERT_OK(s->Write(base::Context(), second));
  // The name carries the time of the batch that caused the rotation, not of the rows inside the
  // backup.
  const std::string backup = absl::StrCat("out.jsonl.", kT2);
  EXPECT_THAT(Names(tmp_.path()), ElementsAre("cursor", "out.jsonl", backup));
  EXPECT_EQ(Read(tmp_.Join(backup)), sink::jsonl::EncodeRows(first));
  EXPECT_EQ(Read(path_), sink::jsonl::EncodeRows(second));
  EXPECT_THAT(log_->Text(), HasSubstr("sink: file: rotated"));
  EXPECT_THAT(log_->Text(), HasSubstr(tmp_.Join(backup)));
  ORVEL_ASSERT_OK(s->Close());
  // The second Close finds no open file and succeeds.
  ORVEL_ASSERT_OK(s->Close());
}

TEST_F(FileSinkTest, AppendsToWhatTheFileHeldAndCountsIt) {
  // 89 signs and a newline make 90 bytes, which the sink has to learn from the file when it opens
  // it.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(path_, std::string(89, '#') + "\n"));
  const std::vector<sink::Row> batch = BatchOfSize(1, kT1, 250);
  auto s = NewSink(90 + 250);
  // 90 + 250 is just within the size ...
  ORVEL_ASSERT_OK(s->Write(base::Context(), batch));
  EXPECT_EQ(Read(path_), std::string(89, '#') + "\n" + sink::jsonl::EncodeRows(batch));
  EXPECT_THAT(Names(tmp_.path()), ElementsAre("cursor", "out.jsonl"));
  // ... and a batch more is not.
  ORVEL_ASSERT_OK(s->Write(base::Context(), BatchOfSize(2, kT2, 250)));
  // 340 + 250 = 590 is over 340, so the old file moved aside under the second batch's time.
  EXPECT_THAT(Names(tmp_.path()),
              ElementsAre("cursor", "out.jsonl", absl::StrCat("out.jsonl.", kT2)));
}

TEST_F(FileSinkTest, ATakenBackupNameIsNeverReplaced) {
  const std::string backup = tmp_.Join(absl::StrCat("out.jsonl.", kT2));
  ORVEL_ASSERT_OK(base::WriteFileAtomic(backup, "old\n"));
  // A limit of 10 makes every batch after the first rotate.
  auto s = NewSink(10, false);
  ORVEL_ASSERT_OK(s->Write(base::Context(), BatchOfSize(1, kT1, 250)));
  // The plain name for kT2 is taken, so batch 1 moves to ".1". The next write has the same time
  // and finds both names taken, so batch 2 moves to ".2".
  ORVEL_ASSERT_OK(s->Write(base::Context(), BatchOfSize(2, kT2, 250)));
  ORVEL_ASSERT_OK(s->Write(base::Context(), BatchOfSize(3, kT2, 250)));
  EXPECT_EQ(Read(backup), "old\n");
  EXPECT_EQ(Read(backup + ".1"), sink::jsonl::EncodeRows(BatchOfSize(1, kT1, 250)));
  EXPECT_EQ(Read(backup + ".2"), sink::jsonl::EncodeRows(BatchOfSize(2, kT2, 250)));
  EXPECT_EQ(Read(path_), sink::jsonl::EncodeRows(BatchOfSize(3, kT2, 250)));
}

TEST_F(FileSinkTest, AMissingFolderIsNotMade) {
  const std::string path = tmp_.Join("nope/out.jsonl");
  sink::file::Sink s({.path = path});
  // The constructor opens nothing, so the missing folder shows only at the first write.
  base::Status st = s.Write(base::Context(), std::vector{MakeRow(1, kT1)});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            absl::StrCat("sink: file: open \"", path, "\": no such file or directory"));
  // The cause can still be matched by kind, so callers need not compare texts.
  EXPECT_TRUE(base::Is(st.error(), base::kErrNotExist));
  ORVEL_EXPECT_OK(s.Close());
}

TEST_F(FileSinkTest, CursorStoresTheBatchsHighestSeq) {
  auto s = NewSink(0);
  // Nothing has been stored yet, and a missing cursor file counts as 0.
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t none, s->LastSeq(base::Context()));
  EXPECT_EQ(none, 0u);
  // The highest seq stands in the middle, so taking the first or the last row's would give 5 or 7
  // and fail.
  ORVEL_ASSERT_OK(
      s->Write(base::Context(), std::vector{MakeRow(5, kT1), MakeRow(9, kT1), MakeRow(7, kT1)}));
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t last, s->LastSeq(base::Context()));
  EXPECT_EQ(last, 9u);
  EXPECT_EQ(Read(tmp_.Join("cursor")), "9");

  // Without a cursor nothing is stored and LastSeq says 0.
  auto plain = NewSink(0, false);
  ORVEL_ASSERT_OK(plain->Write(base::Context(), std::vector{MakeRow(11, kT1)}));
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t zero, plain->LastSeq(base::Context()));
  EXPECT_EQ(zero, 0u);
  // Still the first sink's number: writing seq 11 without a cursor did not touch the file.
  EXPECT_EQ(Read(tmp_.Join("cursor")), "9");
}

TEST_F(FileSinkTest, EventsNeedACodec) {
  const eventlog::Event e = eventlog::NewEvent(
      3, eventlog::Stamp{}, sink::testing::Check(orvel::state::NewHostID("web1"), ""));
  auto s = NewSink(0);
  // Fails before the file is opened, so the second sink below starts with no file at path_.
  base::Status st = s->WriteEvents(base::Context(), std::vector{e});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "sink: file: events write with no codec configured");

  std::shared_ptr<const eventlog::EventCodec> codec = *eventlog::NewCodec("json");
  sink::file::Sink with_codec({.path = path_, .output = {.codec = codec}});
  ORVEL_ASSERT_OK(with_codec.WriteEvents(base::Context(), std::vector{e}));
  // The expected line is made by the same codec from the event's envelope; the sink adds only the
  // newline.
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string line, codec->Encode(eventlog::NewEnvelope(e)));
  EXPECT_EQ(Read(path_), line + "\n");
  ORVEL_ASSERT_OK(with_codec.Close());
}

}  // namespace
