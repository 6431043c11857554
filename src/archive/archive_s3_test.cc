/*
 * Runs the archive against a local s3rver process and checks what ends up in the bucket, in the
 * spool folder and in the value Recover returns. Segments are written through Apply and Close,
 * then read back from the server's own data folder and decompressed, so the stored bytes are
 * compared without going through the archive. Further archives over the same spool and bucket play
 * the part of a restarted program.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "archive/archive.h"
#include "archive/archive_testing.h"
#include "archive/segment_format.h"
#include "base/file.h"
#include "clock/fake.h"
#include "eventlog/json_codec.h"
#include "platform/s3/s3rver_testing.h"
#include "testutil/testutil.h"

namespace orvel::archive {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Each test gets its own server, data folder and spool. The port and data folder stay the same for
// the whole test, so a server started again serves the earlier objects at the same address.
class ArchiveS3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_SKIP_WITHOUT_S3RVER();
    port_ = testutil::FreeLoopbackPort();
    ORVEL_ASSERT_OK_AND_ASSIGN(server_, s3::testing::StartS3rver(data_.path(), port_));
  }

  std::unique_ptr<s3::Client> Client() {
    s3::ClientOptions o = s3::testing::S3rverOptions(port_);
    o.max_keys = 2;  // listings of more than two keys take several pages
    return s3::NewClient(std::move(o)).value();
  }

  // Each call builds a separate archive with its own client over the shared spool and bucket, so a
  // second call acts like a restart.
  std::unique_ptr<Archive> New(std::initializer_list<ArchiveOption> options = {}) {
    return NewArchive(spool_.path(), std::make_unique<S3Store>(Client(), "bkt", "a/b/"), codec_,
                      clk_, options);
  }

  std::vector<std::string> Spool() const { return testing::DirNames(spool_.path()); }

  std::string Lines(uint64_t first, uint64_t last) const {
    return testing::SegmentText(*codec_, first, last);
  }

  base::Context ctx_;
  testutil::TempDir data_;
  testutil::TempDir spool_;
  testutil::TempDir scratch_;
  int port_ = 0;
  // Declared after data_, so it is destroyed before the folder it serves.
  std::unique_ptr<testutil::ServerProcess> server_;
  std::shared_ptr<const eventlog::EventCodec> codec_ = eventlog::NewCodec("json").value();
  // Time stands still unless a test advances it, so otherwise the 5 s flush interval never passes.
  std::shared_ptr<clock::Fake> clk_ =
      std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(1772366400));
};

TEST_F(ArchiveS3Test, UploadsRemovesLocallyAndListsAcrossPages) {
  // One byte is enough to seal, so segments are cut by flushes alone. Event 1 opens a segment and
  // stays buffered, event 2 comes 5 s later and seals 1-2, and so on; event 7 is left for Close.
  auto a = New({WithSegmentBytes(1)});
  for (uint64_t s = 1; s <= 7; ++s) {
    // Every event after the first of a segment flushes, and so seals.
    clk_->Advance(absl::Seconds(5));
    ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(s)));
  }
  ORVEL_ASSERT_OK(a->Close());
  EXPECT_THAT(Spool(), IsEmpty());
  // Beside the segments: a segment name one folder deeper, which the
  // delimiter leaves out, and a file that is no segment.
  auto other = Client();
  ORVEL_ASSERT_OK(base::WriteFileAtomic(scratch_.Join("x"), "x"));
  // If this name were counted, Recover below would return 9 instead of 7.
  ORVEL_ASSERT_OK(other->PutObject(ctx_, "bkt", "a/b/sub/" + SealedName(6, 9), scratch_.Join("x")));
  ORVEL_ASSERT_OK(other->PutObject(ctx_, "bkt", "a/b/notes.txt", scratch_.Join("x")));

  S3Store store(Client(), "bkt", "a/b/");
  // Four segments and notes.txt are five keys right under the prefix, so at two a page the listing
  // takes at least three pages.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto names, store.List(ctx_));
  EXPECT_THAT(names, UnorderedElementsAre(SealedName(1, 2), SealedName(3, 4), SealedName(5, 6),
                                          SealedName(7, 7)));
  EXPECT_EQ(
      testing::Unzstd(data_.Join("bkt/a/b/" + SealedName(3, 4) + "._S3rver_object"), scratch_),
      Lines(3, 4));
  // The spool is empty by now, so the number comes from the bucket alone.
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t last, New()->Recover(ctx_));
  EXPECT_EQ(last, 7u);
}

// The endpoint as an operator writes it for a server on this machine.
TEST_F(ArchiveS3Test, OpenedWithAnHTTPEndpointOnLoopbackUploads) {
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto a, Open(absl::StrCat("s3://S3RVER:S3RVER@bkt/h?endpoint=http://127.0.0.1:", port_,
                                "/&spool=", spool_.path()),
                   codec_, clk_));
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t from, a->Recover(ctx_));
  EXPECT_EQ(from, 0u);
  for (uint64_t s = 1; s <= 2; ++s) ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(s)));
  // Two small events are far below the default segment size and the clock has not moved, so the
  // upload happens here.
  ORVEL_ASSERT_OK(a->Close());
  EXPECT_EQ(testing::Unzstd(data_.Join("bkt/h/" + SealedName(1, 2) + "._S3rver_object"), scratch_),
            Lines(1, 2));
}

// The server goes away before Close, so the local steps of the seal succeed and only the handover
// fails.
TEST_F(ArchiveS3Test, FailedUploadStaysInSpoolUntilRecover) {
  auto a = New();
  for (uint64_t s = 1; s <= 3; ++s) ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(s)));
  server_->Stop();
  base::Status st = a->Close();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.ToString(), ::testing::StartsWith("archive: hand segment to store: "));
  // Both files remain: the sealed one was complete before the handover, and the partial is removed
  // only after it.
  EXPECT_THAT(Spool(), UnorderedElementsAre(SealedName(1, 3), PartialName(1)));

  ORVEL_ASSERT_OK_AND_ASSIGN(server_, s3::testing::StartS3rver(data_.path(), port_));
  // Compresses the partial again over the leftover sealed file and uploads the result, after which
  // neither is left in the spool.
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t last, New()->Recover(ctx_));
  EXPECT_EQ(last, 3u);
  EXPECT_THAT(Spool(), IsEmpty());
  EXPECT_EQ(
      testing::Unzstd(data_.Join("bkt/a/b/" + SealedName(1, 3) + "._S3rver_object"), scratch_),
      Lines(1, 3));
}

TEST_F(ArchiveS3Test, SealedNameTakenInTheBucketFailsAndKeepsThePartial) {
  auto a = New();
  for (uint64_t s = 1; s <= 3; ++s) ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(s)));
  ORVEL_ASSERT_OK(a->Close());
  // The numbers start again, as with a log that does not survive restarts.
  auto b = New();
  for (uint64_t s = 1; s <= 3; ++s) ORVEL_ASSERT_OK(b->Apply(ctx_, testing::CheckEvent(s)));
  base::Status st = b->Close();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.ToString(),
            "archive: hand segment to store: archive: sealed segment "
            "\"events-00000000000000000001-00000000000000000003.jsonl.zst\" already exists: "
            "sequence numbers restarted");
  // Only the partial is checked, as it is what a later Recover would seal from.
  EXPECT_THAT(Spool(), ::testing::Contains(PartialName(1)));
}

}  // namespace
}  // namespace orvel::archive
