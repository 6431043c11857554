/*
 * Drives an Archive through its life in a temporary folder: events go in by rising sequence
 * number, gather in a partial file and end up in sealed zstd segments named after their first and
 * last numbers. The fixture shares one folder, codec and fake clock among the archives it makes,
 * so a second archive on the folder plays the part of a restart, and Recover must find where the
 * first one stopped. The tests without the fixture check the segment name parsers, the reading of
 * S3 URLs, and how Open picks a store and its credentials.
 */
#include "archive/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive_testing.h"
#include "archive/segment_format.h"
#include "base/file.h"
#include "clock/fake.h"
#include "eventlog/json_codec.h"
#include "testutil/testutil.h"

namespace orvel::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The archive's spool and its LocalStore are the same folder, so Files() shows partial and sealed
// segments side by side. Decompressed output goes to scratch_ instead, otherwise it would turn up
// in those listings.
class ArchiveTest : public ::testing::Test {
 protected:
  // Each call gives a fresh Archive on the same folder with no memory of earlier ones; what it
  // knows of them it must read from the files.
  std::unique_ptr<Archive> New(std::initializer_list<ArchiveOption> options = {}) {
    return NewArchive(dir_.path(), std::make_unique<LocalStore>(dir_.path()), codec_, clk_,
                      options);
  }

  // Sorted by name, which lets the tests use ElementsAre although the folder iterator promises no
  // order.
  std::vector<std::string> Files() const { return testing::DirNames(dir_.path()); }

  uint64_t SizeOf(const std::string& name) const {
    return std::filesystem::file_size(dir_.Join(name));
  }

  // One encoded event without its newline. Recover counts a line only once its newline is there,
  // so this alone stands for a write that was cut short.
  std::string Line(uint64_t seq) const {
    return codec_->Encode(eventlog::NewEnvelope(testing::CheckEvent(seq))).value();
  }

  // Whole lines, newlines included: the exact bytes expected both in a flushed partial and in an
  // unpacked segment.
  std::string Lines(uint64_t first, uint64_t last) const {
    return testing::SegmentText(*codec_, first, last);
  }

  // The stream is a temporary, so it is flushed and closed at the end of the statement, before an
  // archive looks at the folder.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_.Join(name), std::ios::binary) << content;
  }

  base::Context ctx_;
  testutil::TempDir dir_;
  testutil::TempDir scratch_;
  std::shared_ptr<const eventlog::EventCodec> codec_ = eventlog::NewCodec("json").value();
  // The archive holds this same clock, so Advance moves its idea of time and no test has to sleep.
  std::shared_ptr<clock::Fake> clk_ =
      std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(1772366400));
};

TEST_F(ArchiveTest, FirstEventOpensPartialNamedAfterItsSeq) {
  auto a = New();
  ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(1)));
  // Spelled out rather than built with PartialName, so a change to the naming code shows up here.
  // The number is padded to 20 digits, the width of the largest uint64_t, which keeps name order
  // equal to number order.
  EXPECT_THAT(Files(), ElementsAre("events-00000000000000000001.jsonl.partial"));
  EXPECT_EQ(PartialName(1).size(), kPartialNameSize);
  EXPECT_EQ(SealedName(1, 3).size(), kSealedNameSize);
}

// Checks the two flush triggers apart from each other: first the event count with too little time
// gone by, then the time with only a few events.
TEST_F(ArchiveTest, FlushesAtThe1000thEventOrAfterFiveSeconds) {
  auto a = New();
  const std::string partial = PartialName(1);
  // Events of about 200 bytes: the 4 KiB buffer alone would have written
  // some by now, so the check is on whole lines reaching the file.
  for (uint64_t s = 1; s <= 999; ++s) {
    ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(s)));
    // 999 steps of 5 ms make 4.995 s, just short of the five second limit, so the flush at event
    // 1000 can only come from the count.
    clk_->Advance(absl::Milliseconds(5));
  }
  // Less than the full text, not zero: the write buffer may already have spilled part of it,
  // perhaps ending in the middle of a line.
  EXPECT_LT(SizeOf(partial), Lines(1, 999).size());
  ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(1000)));
  EXPECT_EQ(SizeOf(partial), Lines(1, 1000).size());

  ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(1001)));
  // The clock has not moved since the flush at event 1000, so the limit falls at the same instant
  // whether it is counted from that flush or from event 1001. One nanosecond before it event 1002
  // stays buffered; exactly on it event 1003 flushes all three.
  clk_->Advance(absl::Seconds(5) - absl::Nanoseconds(1));
  ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(1002)));
  EXPECT_EQ(SizeOf(partial), Lines(1, 1000).size());
  clk_->Advance(absl::Nanoseconds(1));
  ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(1003)));
  EXPECT_EQ(SizeOf(partial), Lines(1, 1003).size());
}

// Any flushed data exceeds a limit of one byte, so segment ends show where flushes happen. The
// size is weighed at a flush and not at each event, or event 1 would have become a segment of its
// own.
TEST_F(ArchiveTest, SegmentBytesOfOneSealsAtEveryFlush) {
  auto a = New({WithSegmentBytes(1)});
  for (uint64_t s = 1; s <= 1000; ++s) ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(s)));
  ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(1001)));
  // The clock stood still for the first 1001 events, so the first seal came from the count; this
  // step makes event 1002 flush, and therefore seal, by time.
  clk_->Advance(absl::Seconds(5));
  ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(1002)));
  EXPECT_THAT(Files(), ElementsAre(SealedName(1, 1000), SealedName(1001, 1002)));
  EXPECT_TRUE(testing::Unzstd(dir_.Join(SealedName(1, 1000)), scratch_) == Lines(1, 1000));
  EXPECT_EQ(testing::Unzstd(dir_.Join(SealedName(1001, 1002)), scratch_), Lines(1001, 1002));
  // The last flush left no segment open, so Close has nothing to seal and must not add an empty
  // one.
  ORVEL_ASSERT_OK(a->Close());
  EXPECT_THAT(Files(), ElementsAre(SealedName(1, 1000), SealedName(1001, 1002)));
}

// Close without any events leaves no file, Close with an open segment seals it, and a repeated
// Close succeeds without touching the result.
TEST_F(ArchiveTest, CloseSealsTheOpenSegmentOnce) {
  {
    // The inner scope destroys the unused archive before another one starts on the same folder.
    auto a = New();
    ORVEL_ASSERT_OK(a->Close());
    EXPECT_THAT(Files(), IsEmpty());
  }
  auto a = New();
  // Starts at 7 to show that a segment takes its first number from the first event it is given,
  // not from 1.
  for (uint64_t s = 7; s <= 9; ++s) ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(s)));
  ORVEL_ASSERT_OK(a->Close());
  EXPECT_THAT(Files(), ElementsAre("events-00000000000000000007-00000000000000000009.jsonl.zst"));
  EXPECT_EQ(testing::Unzstd(dir_.Join(SealedName(7, 9)), scratch_), Lines(7, 9));
  ORVEL_EXPECT_OK(a->Close());
  // A new archive has seen no events, so 9 can come only from the files in the folder.
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t last, New()->Recover(ctx_));
  EXPECT_EQ(last, 9u);
}

// Each case lays out a folder as a killed process might leave it, then checks the number Recover
// returns, the names that remain and the unpacked segments.
TEST_F(ArchiveTest, RecoverSealsWhatACrashLeft) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    // May be listed in any order, since the loop sorts a copy before comparing.
    std::vector<std::string> want_files;
    // The number of the last event kept, or 0 if the folder holds none.
    uint64_t want_last;
    // Just the segments to unpack. The file holding "sealed before" is left out because it is not
    // zstd data; Recover has to succeed in spite of it.
    std::vector<std::pair<std::string, std::string>> want_content;
  };
  // Events 5 to 7 whole, then the first 20 bytes of event 8 with no newline. Recover must drop
  // those bytes, seal 5 to 7 and return 7, so that event 8 is applied again.
  const std::string torn = Lines(5, 7) + Line(8).substr(0, 20);
  const std::vector<Case> cases = {
      {"empty spool", {}, {}, 0, {}},
      {"torn last line is cut back",
       {{PartialName(5), torn}},
       {SealedName(5, 7)},
       7,
       {{SealedName(5, 7), Lines(5, 7)}}},
      {"partial without a newline is removed", {{PartialName(5), Line(5)}}, {}, 0, {}},
      {"unpadded and lettered names are ignored",
       {{"events-1.jsonl.partial", Lines(1, 1)},
        {"events-0000000000000000000a.jsonl.partial", Lines(1, 1)},
        {"events-0000000000000000000x-00000000000000000002.jsonl.zst", "junk"},
        {"events-00000000000000000001-00000000000000000002.jsonl.zstd", "junk"}},
       {"events-0000000000000000000a.jsonl.partial",
        "events-0000000000000000000x-00000000000000000002.jsonl.zst",
        "events-00000000000000000001-00000000000000000002.jsonl.zstd", "events-1.jsonl.partial"},
       0,
       {}},
      {"sealed segments and a later partial",
       {{SealedName(1, 4), "sealed before"}, {PartialName(5), Lines(5, 6)}},
       {SealedName(1, 4), SealedName(5, 6)},
       6,
       {{SealedName(5, 6), Lines(5, 6)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one temporary folder, so what the previous one sealed has to go. The folder
    // is made again because Write does not create it.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    for (const auto& [name, content] : c.files) Write(name, content);
    auto a = New();
    ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t last, a->Recover(ctx_));
    EXPECT_EQ(last, c.want_last);
    std::vector<std::string> want = c.want_files;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Files(), want);
    for (const auto& [name, content] : c.want_content) {
      // The name is added to the failure text because the trace gives only the case.
      EXPECT_EQ(testing::Unzstd(dir_.Join(name), scratch_), content) << name;
    }
    // After recovery the archive goes on from the next number.
    ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(last + 1)));
    ORVEL_ASSERT_OK(a->Close());
  }
}

TEST_F(ArchiveTest, RecoverReadsALastLineOfAnyLength) {
  // Longer than a 16 MiB line limit, so one large event cannot stop every
  // rebuild.
  const std::string big(17 << 20, 'x');
  // The output of 17 << 20 bytes, 17825792, makes this single line longer than 16 MiB before the
  // envelope around it is counted.
  const std::string line =
      codec_->Encode(eventlog::NewEnvelope(testing::CheckEvent(2, big))).value();
  // Two whole lines and the start of a third. Recover has to read past the huge line to find its
  // newline, keep events 1 and 2, and cut off the rest.
  Write(PartialName(1), Lines(1, 1) + line + "\n" + "{\"v\":2,\"se");
  auto a = New();
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t last, a->Recover(ctx_));
  EXPECT_EQ(last, 2u);
  EXPECT_THAT(Files(), ElementsAre(SealedName(1, 2)));
  // Compared whole, not printed: the line is 17 MiB.
  EXPECT_TRUE(testing::Unzstd(dir_.Join(SealedName(1, 2)), scratch_) == Lines(1, 1) + line + "\n");
}

// Sealed names depend on sequence numbers alone, so a log that starts again at 1 produces names
// already in use. Sealing must then fail without replacing the old segment or losing the new
// events.
TEST_F(ArchiveTest, CollidingSealedNameFailsAndKeepsThePartial) {
  Write(SealedName(1, 3), "from before a restart");
  auto a = New();
  for (uint64_t s = 1; s <= 3; ++s) ORVEL_ASSERT_OK(a->Apply(ctx_, testing::CheckEvent(s)));
  base::Status st = a->Close();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.ToString(),
            "archive: sealed segment \"events-00000000000000000001-00000000000000000003.jsonl.zst\""
            " already exists: sequence numbers restarted");
  EXPECT_THAT(Files(), UnorderedElementsAre(SealedName(1, 3), PartialName(1)));
  EXPECT_EQ(base::ReadFile(dir_.Join(SealedName(1, 3))).value(), "from before a restart");
  // Three events are far below the flush count and the clock never moved, so it was Close that
  // wrote these lines out before the seal failed.
  EXPECT_EQ(base::ReadFile(dir_.Join(PartialName(1))).value(), Lines(1, 3));
}

// Here the collision strikes inside Apply: with a one byte limit, the flush at event 1000 tries to
// seal 1 to 1000 and finds the name taken.
TEST_F(ArchiveTest, FailedSealLeavesStateForCloseToReport) {
  Write(SealedName(1, 1000), "taken");
  auto a = New({WithSegmentBytes(1)});
  base::Status st;
  // Stops at the first error, so st holds the failure itself and no event is applied after it.
  for (uint64_t s = 1; s <= 1000 && st.ok(); ++s) st = a->Apply(ctx_, testing::CheckEvent(s));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.ToString(), ::testing::HasSubstr("already exists"));
  // The earlier error does not make Close return OK: it fails too, with a message of its own about
  // the partial segment.
  st = a->Close();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.ToString(), ::testing::StartsWith("archive: close partial segment: "));
}

TEST_F(ArchiveTest, SpoolThatCannotBeMadeFailsApplyAndRecover) {
  Write("file", "x");
  // "file" is a regular file, so no folder can be made below it, whatever rights the test runs
  // with. NewArchive itself does not fail; the error comes with the first Recover or Apply.
  auto a = NewArchive(dir_.Join("file/sub"), std::make_unique<LocalStore>(dir_.Join("file/sub")),
                      codec_, clk_);
  EXPECT_THAT(a->Recover(ctx_).error().Text(),
              ::testing::StartsWith("archive: create spool dir: "));
  EXPECT_THAT(a->Apply(ctx_, testing::CheckEvent(1)).ToString(),
              ::testing::StartsWith("archive: create spool dir: "));
}

TEST(SegmentNames, RecogniseOnlyTheExactForms) {
  EXPECT_EQ(ParsePartialName("events-00000000000000000042.jsonl.partial"), 42u);
  // The upper bound is the largest uint64_t, which must parse without overflow.
  EXPECT_EQ(ParseSealedName("events-00000000000000000001-18446744073709551615.jsonl.zst"),
            std::pair(uint64_t{1}, UINT64_MAX));
  // Among these, the name ending in "partia" has one digit too many and one letter too few, so its
  // length is right and only its form is wrong. Twenty nines have the right form but exceed the
  // largest uint64_t.
  for (const char* name :
       {"events-42.jsonl.partial", "events-0000000000000000004x.jsonl.partial",
        "events-000000000000000000042.jsonl.partia", "Events-00000000000000000042.jsonl.partial",
        "events-99999999999999999999.jsonl.partial"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ParsePartialName(name));
  }
  // Wrong separator, a sign in place of a digit, a wrong ending of the right length, and numbers
  // without padding.
  for (const char* name :
       {"events-00000000000000000001_00000000000000000002.jsonl.zst",
        "events-00000000000000000001-0000000000000000000+.jsonl.zst",
        "events-00000000000000000001-00000000000000000002.jsonl.zsx", "events-1-2.jsonl.zst"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ParseSealedName(name));
  }
}

TEST(ParseS3URL, ReadsBucketPrefixAndQuery) {
  struct Case {
    std::string url;
    std::string bucket, prefix, endpoint, spool, region;
    bool insecure;
  };
  const std::vector<Case> cases = {
      {"s3://bkt/a/b?endpoint=10.0.0.5:9000&spool=/var/spool/arc", "bkt", "a/b/", "10.0.0.5:9000",
       "/var/spool/arc", "us-east-1", false},
      {"s3://bkt/a/b?endpoint=10.0.0.5:9000&spool=/var/spool/arc&insecure=true", "bkt", "a/b/",
       "10.0.0.5:9000", "/var/spool/arc", "us-east-1", true},
      {"s3://bkt/a/b?endpoint=10.0.0.5:9000&spool=/var/spool/arc&insecure=TRUE", "bkt", "a/b/",
       "10.0.0.5:9000", "/var/spool/arc", "us-east-1", false},
      {"s3://bkt/a/b/?endpoint=h&spool=/s&region=eu-west-3&region=x", "bkt", "a/b/", "h", "/s",
       "eu-west-3", false},
      {"s3://bkt?endpoint=h&spool=/s&region=", "bkt", "", "h", "/s", "us-east-1", false},
      {"s3://bkt/?endpoint=h&spool=/s", "bkt", "", "h", "/s", "us-east-1", false},
      // With a scheme: https is TLS, http plain, for loopback or when asked.
      {"s3://bkt/a?endpoint=https://s3.example:9000/&spool=/s", "bkt", "a/", "s3.example:9000",
       "/s", "us-east-1", false},
      {"s3://bkt/a?endpoint=HTTP://127.0.0.1:9000&spool=/s", "bkt", "a/", "127.0.0.1:9000", "/s",
       "us-east-1", true},
      {"s3://bkt/a?endpoint=http://localhost:9000&spool=/s", "bkt", "a/", "localhost:9000", "/s",
       "us-east-1", true},
      {"s3://bkt/a?endpoint=http://127.0.0.9:9000&spool=/s", "bkt", "a/", "127.0.0.9:9000", "/s",
       "us-east-1", true},
      {"s3://bkt/a?endpoint=http://minio:9000&spool=/s&insecure=true", "bkt", "a/", "minio:9000",
       "/s", "us-east-1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ORVEL_ASSERT_OK_AND_ASSIGN(S3Location loc, ParseS3URL(c.url));
    EXPECT_EQ(loc.bucket, c.bucket);
    EXPECT_EQ(loc.prefix, c.prefix);
    EXPECT_EQ(loc.endpoint, c.endpoint);
    EXPECT_EQ(loc.spool, c.spool);
    EXPECT_EQ(loc.region, c.region);
    EXPECT_EQ(loc.insecure, c.insecure);
    // No row has user information, so the credentials are left for Open to find.
    EXPECT_FALSE(loc.static_credentials);
  }
  // A slash in the secret has to be written as %2F, since a bare one would end the host part of
  // the URL; the parsed value has it decoded.
  ORVEL_ASSERT_OK_AND_ASSIGN(S3Location loc,
                             ParseS3URL("s3://AKID:se%2Fcret@bkt/p?endpoint=h&spool=/s"));
  EXPECT_TRUE(loc.static_credentials);
  EXPECT_EQ(loc.credentials.access_key_id, "AKID");
  EXPECT_EQ(loc.credentials.secret_access_key, "se/cret");
}

// Plain HTTP to another host would carry the signed requests and every
// segment in clear: it is refused unless the URL asks for it.
TEST(ParseS3URL, RefusesEndpointsThatCannotBeMeant) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s3://K:SECRET@bkt/a?endpoint=http://minio:9000&spool=/s",
       "archive: s3: url \"s3://K:xxxxx@bkt/a?endpoint=http://minio:9000&spool=/s\": endpoint "
       "\"http://minio:9000\" is plain HTTP, which sends the requests and segments unencrypted: "
       "write https://, or add insecure=true to allow it"},
      {"s3://bkt/a?endpoint=https://s3.example&insecure=true&spool=/s",
       "archive: s3: url \"s3://bkt/a?endpoint=https://s3.example&insecure=true&spool=/s\": "
       "endpoint \"https://s3.example\" is https, but insecure=true asks for plain HTTP"},
      {"s3://bkt/a?endpoint=ftp://h:21&spool=/s",
       "archive: s3: url \"s3://bkt/a?endpoint=ftp://h:21&spool=/s\": endpoint \"ftp://h:21\" "
       "has the scheme \"ftp\": write https://host:port or host:port"},
      {"s3://bkt/a?endpoint=https://h/bucket&spool=/s",
       "archive: s3: url \"s3://bkt/a?endpoint=https://h/bucket&spool=/s\": endpoint "
       "\"https://h/bucket\" must be host:port, with or without http:// or https://"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    base::Result<S3Location> got = ParseS3URL(url);
    ASSERT_FALSE(got.ok());
    // Compared as a whole, so a password that is not replaced by xxxxx fails the test as surely as
    // a wrong reason does.
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(Open, ChoosesTheStoreByScheme) {
  auto codec = eventlog::NewCodec("json").value();
  auto clk = std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(0));
  // The paths need not exist on the test machine: an archive makes its spool folder on first use,
  // not when it is opened.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto local, Open("file:///var/spool/archive", codec, clk));
  EXPECT_EQ(local->dir(), "/var/spool/archive");
  EXPECT_NE(dynamic_cast<const LocalStore*>(&local->store()), nullptr);
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto remote,
      Open("s3://AKID:SECRET@bkt/a/b?endpoint=10.0.0.5:9000&spool=/var/spool/arc", codec, clk));
  // For S3 the archive's own folder is the spool from the query; bucket and prefix belong to the
  // store.
  EXPECT_EQ(remote->dir(), "/var/spool/arc");
  const auto* s3 = dynamic_cast<const S3Store*>(&remote->store());
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s3->bucket(), "bkt");
  EXPECT_EQ(s3->prefix(), "a/b/");
  EXPECT_EQ(s3->client().options().region, "us-east-1");
  EXPECT_FALSE(s3->client().options().insecure);

  // Each S3 row lacks one part and has the others, so the message must name exactly that part.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"file:relative", "archive: file: url \"file:relative\" has no path"},
      {"ftp://host/x", "archive: unknown scheme \"ftp\""},
      {"s3://K:SECRET@bkt/a?endpoint=h:1",
       "archive: s3: url \"s3://K:xxxxx@bkt/a?endpoint=h:1\" has no spool"},
      {"s3://K:SECRET@bkt/a?spool=/s",
       "archive: s3: url \"s3://K:xxxxx@bkt/a?spool=/s\" has no endpoint"},
      {"s3://K:SECRET@/a?spool=/s&endpoint=h",
       "archive: s3: url \"s3://K:xxxxx@/a?spool=/s&endpoint=h\" has no bucket"},
  };
  for (const auto& [url, want] : failures) {
    SCOPED_TRACE(url);
    auto got = Open(url, codec, clk);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), want);
  }
  // "%zz" is not a valid escape, so parsing fails, yet the password must still be masked in the
  // message. Only the start is compared, as the rest is the URL parser's own wording.
  auto bad = Open("s3://K:SECRET@bkt/%zz?spool=/s", codec, clk);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(),
              ::testing::StartsWith("archive: parse url \"s3://K:xxxxx@bkt/%zz?spool=/s\": "));
}

TEST(Open, TakesCredentialsFromTheEnvironmentWithoutUserInformation) {
  auto codec = eventlog::NewCodec("json").value();
  auto clk = std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(0));
  // Without user information Open has to turn to the environment. The variables are cleared first
  // because the machine running the test may have them set, and again at the end so that later
  // tests in this process do not see them.
  const std::string url = "s3://bkt/p?endpoint=h:1&spool=/s";
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("AWS_SESSION_TOKEN");
  EXPECT_EQ(Open(url, codec, clk).error().Text(),
            "archive: s3: client: s3: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set");
  ::setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  ::setenv("AWS_SESSION_TOKEN", "tok", 1);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto a, Open(url, codec, clk));
  // The cast is to a reference, so a store of another type throws std::bad_cast instead of giving
  // a null pointer.
  const auto& creds = dynamic_cast<const S3Store&>(a->store()).client().options().credentials;
  EXPECT_EQ(creds.access_key_id, "ENVKEY");
  EXPECT_EQ(creds.secret_access_key, "envsecret");
  EXPECT_EQ(creds.session_token, "tok");
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ::unsetenv("AWS_SESSION_TOKEN");
}

}  // namespace
}  // namespace orvel::archive
