/*
 * Exercises the in-memory audit log and the one that appends JSON lines to files in a folder, both
 * through the Log interface. The fixture's opener wraps real files in a fault-injecting layer, so
 * syncs can be counted and errors forced while the bytes still land on disk. A fixed clock and
 * explicit record times make file names, rotation and retention predictable. Files written
 * beforehand play the part of earlier runs. Results are checked through what Read returns, what
 * lies in the folder, and what the observer and the log sink received.
 */
#include "audit/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/time.h"
#include "testutil/testutil.h"

namespace {

namespace audit = orvel::audit;
namespace base = orvel::base;
namespace log = orvel::base::log;
using orvel::testutil::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

const base::Context kCtx;
// Noon UTC on 2026-03-01. Being a whole second, it encodes without a fraction, while a record one
// millisecond later has a line four bytes longer (".001"), which matters to the tests that compute
// sizes.
const base::Time kT0(absl::FromUnixSeconds(1772366400));

// Fills the fields by position, so the order must follow Record's declaration. Peer and reason
// stay empty and are therefore left out of the JSON; tests tell records apart by rpc.
audit::Record Rec(base::Time at, std::string rpc = "rpc") {
  return {at,
          "api",
          {"alice", "operator"},
          "",
          std::move(rpc),
          R"({"Target":{"object":"web1"}})",
          "accepted",
          ""};
}

std::vector<std::string> Rpcs(const std::vector<audit::Record>& records) {
  std::vector<std::string> out;
  for (const audit::Record& r : records) out.push_back(r.rpc);
  return out;
}

// The wrapped error must match both the sentinel and the original cause, so a caller can test for
// either one with Is.
TEST(LogUnavailable, IsTheSentinelAndKeepsTheCause) {
  const base::Error cause("audit: file: closed");
  const base::Error err = audit::LogUnavailable(cause);
  EXPECT_EQ(err.Text(), "audit: log unavailable: audit: file: closed");
  EXPECT_TRUE(base::Is(err, audit::kErrLogUnavailable));
  EXPECT_TRUE(base::Is(err, cause));
}

// --- MemoryLog ---

TEST(MemoryLog, KeepsTheNewestCapacityRecordsNewestFirst) {
  // 1030 appends into 1024 slots overwrite the six oldest, 0 to 5, which leaves 1029 as the newest
  // and 6 as the oldest.
  std::unique_ptr<audit::Log> log = audit::NewMemoryLog(1024);
  for (int i = 0; i < 1030; ++i) {
    ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0 + absl::Seconds(i), absl::StrCat(i))));
  }
  // A zero since and a zero limit both mean unbounded.
  ORVEL_ASSERT_OK_AND_ASSIGN(std::vector<audit::Record> all, log->Read(kCtx, {}, 0));
  ASSERT_THAT(all, SizeIs(1024));
  EXPECT_EQ(all.front().rpc, "1029");
  EXPECT_EQ(all.back().rpc, "6");
  ORVEL_ASSERT_OK_AND_ASSIGN(std::vector<audit::Record> three, log->Read(kCtx, {}, 3));
  EXPECT_THAT(Rpcs(three), ElementsAre("1029", "1028", "1027"));
}

TEST(MemoryLog, ReadStopsAtTheFirstRecordBeforeSince) {
  std::unique_ptr<audit::Log> log = audit::NewMemoryLog(8);
  for (int i : {1, 2, 3, 4}) {
    ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0 + absl::Seconds(i), absl::StrCat(i))));
  }
  // The bound is inclusive: the record at exactly three seconds is returned, and the one at two
  // seconds ends the walk.
  EXPECT_THAT(Rpcs(*log->Read(kCtx, kT0 + absl::Seconds(3), 0)), ElementsAre("4", "3"));
  EXPECT_THAT(*log->Read(kCtx, kT0 + absl::Hours(1), 0), IsEmpty());
  // A negative limit acts like zero and returns everything held.
  EXPECT_THAT(*log->Read(kCtx, base::Time(), -1), SizeIs(4));
  ORVEL_EXPECT_OK(log->Close());
  // This record is older than the four before it; the memory log keeps append order and does not
  // sort by time.
  ORVEL_EXPECT_OK(log->Append(kCtx, Rec(kT0, "5"))) << "usable after Close";
  EXPECT_THAT(*log->Read(kCtx, {}, 1), SizeIs(1));
}

TEST(MemoryLog, CapacityBelowOneKeepsNothing) {
  std::unique_ptr<audit::Log> log = audit::NewMemoryLog(0);
  ORVEL_EXPECT_OK(log->Append(kCtx, Rec(kT0)));
  EXPECT_THAT(*log->Read(kCtx, {}, 0), IsEmpty());
}

// --- FileLog ---

class CountingObserver : public audit::Observer {
 public:
  void ObserveAuditRecord(std::string_view source, std::string_view outcome) override {
    // Both counters change under mu because appends may come from another thread. The tests read
    // them without the lock, once the appends they check have returned.
    orvel::base::MutexLock lock(mu);
    ++records[absl::StrCat(base::ToAbsl(source), "/", base::ToAbsl(outcome))];
  }
  void ObserveAuditWriteError() override {
    orvel::base::MutexLock lock(mu);
    ++write_errors;
  }
  orvel::base::Mutex mu;
  std::map<std::string, int> records;
  int write_errors = 0;
};

// Counts what the log asks of its files and fails the next call on request.
struct Faults {
  int opens = 0;
  int syncs = 0;
  // Each error is used once: the call that meets it takes it out with std::exchange, so the
  // following call reaches the real file again.
  std::optional<base::Error> open, write, sync, close;
};

// Passes calls through to a real file unless a fault is armed. It holds Faults by reference, so
// that object must outlive the log owning this file; tests therefore declare it before the log.
class FaultyFile final : public audit::AppendFile {
 public:
  FaultyFile(std::unique_ptr<audit::AppendFile> real, Faults& faults)
      : real_(std::move(real)), faults_(faults) {}
  base::Status Write(std::string_view data) override {
    // An armed write error returns before the real file is touched, so nothing of the line is
    // written. A partial write needs the file size limit used further down.
    if (auto e = std::exchange(faults_.write, std::nullopt)) return *e;
    return real_->Write(data);
  }
  base::Status Sync() override {
    // Counted before the fault check, so a sync that is made to fail still adds to the total.
    ++faults_.syncs;
    if (auto e = std::exchange(faults_.sync, std::nullopt)) return *e;
    return real_->Sync();
  }
  base::Status Close() override {
    // The real file is closed first, even when an error is about to be reported, so an injected
    // close failure leaks no descriptor.
    base::Status st = real_->Close();
    if (auto e = std::exchange(faults_.close, std::nullopt)) return *e;
    return st;
  }
  int64_t Size() const override { return real_->Size(); }

 private:
  std::unique_ptr<audit::AppendFile> real_;
  Faults& faults_;
};

class FileLogTest : public ::testing::Test {
 protected:
  // Opens a file log on the fixture's folder, clock, logger and observer. With max_bytes 0 the
  // tests expect no rotation by size, and with a zero retention no file is removed for its age.
  std::unique_ptr<audit::Log> Open(int64_t max_bytes, absl::Duration retention = {}) {
    auto opener =
        [this](const std::string& path) -> base::Result<std::unique_ptr<audit::AppendFile>> {
      ++faults_.opens;
      // Fails before the real opener runs, so no file is created for the failed attempt.
      if (auto e = std::exchange(faults_.open, std::nullopt)) return *e;
      ORVEL_ASSIGN_OR_RETURN(auto real, audit::OpenAppendFile(path));
      return std::unique_ptr<audit::AppendFile>(
          std::make_unique<FaultyFile>(std::move(real), faults_));
    };
    base::Result<std::unique_ptr<audit::Log>> log =
        audit::NewFileLog(dir_.path(), max_bytes, retention, [this] { return now_; }, logger_,
                          observer_, {audit::WithAppendFileOpener(opener)});
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one. A failed open yields nullptr.
    EXPECT_TRUE(log.ok()) << log.status().ToString();
    return log.ok() ? std::move(log).value() : nullptr;
  }
  // A file is named after the time of the first record put in it, in nanoseconds, not after the
  // clock: now_ stays at kT0 while rotated files carry the later record times.
  std::string Name(const base::Time& t) const {
    return absl::StrCat("audit-", t.UnixNanos(), ".jsonl");
  }
  // The audit files in the folder, by name.
  std::vector<std::string> Files() const {
    // Matches on prefix and suffix alone, so a directory or a name without a number, such as
    // audit-x.jsonl, would be listed too.
    std::vector<std::string> out;
    for (const auto& name : Listing()) {
      if (name.starts_with("audit-") && name.ends_with(".jsonl")) out.push_back(name);
    }
    return out;
  }
  std::vector<std::string> Listing() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order. Sorting by text also gives time order as long as
    // the nanosecond counts have the same number of digits.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Lines(const std::string& name) const {
    // An unreadable file looks like an empty one here, so a wrong name shows up as missing lines.
    std::string text = base::ReadFile(dir_.Join(name)).value_or("");
    std::vector<std::string> lines = absl::StrSplit(text, '\n', absl::SkipEmpty());
    return lines;
  }
  void WriteFile(const std::string& name, std::string_view text) const {
    ORVEL_ASSERT_OK(base::WriteFileAtomic(dir_.Join(name), text));
  }
  // The exact bytes one append adds, newline included. Tests use it both to prepare files and to
  // work out size limits.
  static std::string Line(const audit::Record& r) { return audit::ToJSON(r).value() + "\n"; }

  TempDir dir_;
  // Stays put unless a test changes it, so the retention cutoff is kT0 minus the retention period.
  base::Time now_ = kT0;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_ =
      log::NewLogger(sink_, {.format = log::Format::kJSON, .level = log::Level::kDebug});
  CountingObserver observer_;
  Faults faults_;
};

TEST_F(FileLogTest, EachAppendWritesOneSyncedLine) {
  auto log = Open(0);
  ASSERT_NE(log, nullptr);
  EXPECT_THAT(Files(), IsEmpty()) << "no file before the first append";
  const audit::Record a = Rec(kT0, "a");
  audit::Record b = Rec(kT0 + absl::Seconds(1), "b");
  b.outcome = "rejected";
  b.reason = "no such object";
  ORVEL_ASSERT_OK(log->Append(kCtx, a));
  EXPECT_EQ(faults_.syncs, 1);
  ORVEL_ASSERT_OK(log->Append(kCtx, b));
  EXPECT_EQ(faults_.syncs, 2) << "one fsync per append";
  EXPECT_THAT(Files(), ElementsAre(Name(kT0)));
  EXPECT_THAT(Lines(Name(kT0)), ElementsAre(audit::ToJSON(a).value(), audit::ToJSON(b).value()));
  EXPECT_EQ(observer_.records,
            (std::map<std::string, int>{{"api/accepted", 1}, {"api/rejected", 1}}));
  EXPECT_EQ(observer_.write_errors, 0);

  struct stat st;
  ASSERT_EQ(stat(dir_.Join(Name(kT0)).c_str(), &st), 0);
  // Masks away the allowed bits and expects nothing left: 0600 passes, since a umask may remove
  // bits, while 0644 leaves 0004 and fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0640, 0u) << "at most 0640";
  ORVEL_EXPECT_OK(log->Close());
}

// The earlier file has room, as no size limit is set, yet it must not be appended to; the new log
// starts its own file and still reads the old one.
TEST_F(FileLogTest, EveryStartOpensANewFile) {
  WriteFile(Name(kT0 - absl::Hours(1)), Line(Rec(kT0 - absl::Hours(1), "old")));
  auto log = Open(0);
  ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0, "new")));
  EXPECT_THAT(Files(), ElementsAre(Name(kT0 - absl::Hours(1)), Name(kT0)));
  EXPECT_THAT(Rpcs(*log->Read(kCtx, {}, 0)), ElementsAre("new", "old"));
}

TEST_F(FileLogTest, RotatesWhenTheNextLineWouldPassTheSize) {
  const int64_t line = static_cast<int64_t>(Line(Rec(kT0)).size());
  // One and a half lines: Line(Rec(kT0)) is 164 bytes, so the limit is 246. "first" takes 166
  // bytes and "second" 171; together they make 337, so the second append has to rotate.
  auto log = Open(line + line / 2);
  const base::Time t1 = kT0 + absl::Milliseconds(1), t2 = kT0 + absl::Milliseconds(2);
  ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0, "first")));
  ORVEL_ASSERT_OK(log->Append(kCtx, Rec(t1, "second")));
  ORVEL_ASSERT_OK(log->Append(kCtx, Rec(t2, "third")));
  EXPECT_THAT(Files(), ElementsAre(Name(kT0), Name(t1), Name(t2)));
  EXPECT_THAT(Lines(Name(t1)), SizeIs(1));
  // Each rotation syncs the old file before closing it, then the new line.
  EXPECT_EQ(faults_.syncs, 3 + 2);
  EXPECT_THAT(sink_->Text(), HasSubstr(absl::StrCat(R"("msg":"audit: file: rotated","dir":")",
                                                    dir_.path(), "\"")));
  EXPECT_THAT(Rpcs(*log->Read(kCtx, {}, 0)), ElementsAre("third", "second", "first"));

  // Exactly at the size is not past it.
  TempDir other;
  // The two lines are 164 and 168 bytes and the limit is their sum, 332. Rotation happens when the
  // limit would be exceeded, not when it is met, so both stay in one file.
  const auto exact_size = static_cast<int64_t>(Line(Rec(kT0)).size() + Line(Rec(t1)).size());
  auto exact = audit::NewFileLog(
      other.path(), exact_size, {}, [this] { return now_; }, logger_, observer_);
  ORVEL_ASSERT_OK(exact);
  ORVEL_ASSERT_OK((*exact)->Append(kCtx, Rec(kT0)));
  ORVEL_ASSERT_OK((*exact)->Append(kCtx, Rec(t1)));
  // The default-constructed iterator is the end of the listing, so the distance is the number of
  // entries.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other.path()), {}), 1);
}

TEST_F(FileLogTest, ALineLargerThanTheSizeGetsAFileOfItsOwn) {
  // Every line is longer than ten bytes. An empty file must accept such a line anyway, and three
  // files in total show that no empty file is left behind by rotating first.
  auto log = Open(10);
  for (int i = 0; i < 3; ++i) {
    ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0 + absl::Seconds(i), absl::StrCat(i))));
  }
  const std::vector<std::string> files = Files();
  ASSERT_THAT(files, SizeIs(3));
  for (const std::string& f : files) EXPECT_THAT(Lines(f), SizeIs(1)) << f;
}

TEST_F(FileLogTest, RetentionJudgesAFileByItsNewestRecord) {
  const absl::Duration day = absl::Hours(24);
  // With a retention of one day the cutoff is kT0 minus 24 hours. A start three days back puts the
  // file's name well past it, so whether the file stays depends on its last readable record.
  const base::Time old_start = kT0 - 3 * day;
  // Old records only: goes.
  WriteFile(Name(old_start), Line(Rec(old_start)) + Line(Rec(kT0 - 2 * day)));
  // Started long ago, still written to an hour ago: stays.
  const base::Time trickle = old_start + absl::Seconds(1);
  WriteFile(Name(trickle), Line(Rec(trickle)) + Line(Rec(kT0 - absl::Hours(1), "recent")));
  // Its last line torn by a crash; the last record that reads is old: goes.
  const base::Time torn = old_start + absl::Seconds(2);
  WriteFile(Name(torn), Line(Rec(torn)) + Line(Rec(kT0 - 2 * day)) + R"({"at":"2026-03-01T11)");
  // No records at all and an old name: goes.
  WriteFile(Name(old_start + absl::Seconds(3)), "");
  // Named within the retention: stays.
  const base::Time young = kT0 - absl::Hours(23);
  WriteFile(Name(young), Line(Rec(young)));
  // Not audit files: untouched.
  WriteFile("audit-x.jsonl", "");
  WriteFile("audit-1.json", "");
  WriteFile("notes.txt", "");
  // A directory with a matching, expired name. It must survive, since retention removes files and
  // not folders.
  ASSERT_EQ(mkdir(dir_.Join(Name(old_start - day)).c_str(), 0750), 0);

  // A one-byte limit forces a rotation on every append after the first, and retention runs as part
  // of that rotation.
  auto log = Open(1, day);
  // Records whose own time is old: the file just closed goes, the open one stays.
  ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0 - 2 * day, "closed")));
  // Five dated files, three other files, the directory and the log's own new file make ten.
  EXPECT_THAT(Listing(), SizeIs(10)) << "no retention before a rotation";
  ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0 - 2 * day + absl::Seconds(1), "open")));
  // Four files go: the one with old records, the torn one, the empty one and the one just closed.
  // With the newly opened file that makes 10 - 4 + 1 = 7 entries.
  EXPECT_THAT(Listing(), ElementsAre("audit-1.json", Name(old_start - day), Name(trickle),
                                     Name(kT0 - 2 * day + absl::Seconds(1)), Name(young),
                                     "audit-x.jsonl", "notes.txt"));
  ORVEL_EXPECT_OK(log->Close());
}

TEST_F(FileLogTest, RetentionOffKeepsEverything) {
  WriteFile(Name(kT0 - absl::Hours(1000)), Line(Rec(kT0 - absl::Hours(1000))));
  // The zero duration switches retention off, so the rotation caused by the second append leaves
  // even the file from 1000 hours ago in place.
  auto log = Open(1, absl::ZeroDuration());
  ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0)));
  ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0 + absl::Seconds(1))));
  EXPECT_THAT(Files(), SizeIs(3));
}

TEST_F(FileLogTest, ReadGoesNewestFirstAcrossFilesAndStopsEarly) {
  // Names of different lengths: the time orders them, not the text.
  const base::Time t_short = base::Time::FromUnixSeconds(999999999);  // 18 digits of ns
  WriteFile(Name(t_short), Line(Rec(t_short, "ancient")));
  WriteFile(Name(kT0), Line(Rec(kT0, "a")) + Line(Rec(kT0 + absl::Seconds(1), "b")));
  const base::Time t2 = kT0 + absl::Seconds(10);
  // Blank lines between and after records are passed over without counting as damage; the last
  // check of this test would catch a warning about them.
  WriteFile(Name(t2), Line(Rec(t2, "c")) + "\n\n" + Line(Rec(t2 + absl::Seconds(1), "d")) + "\n");
  // The latest name in the folder belongs to a directory, which Read must skip instead of trying
  // to open.
  ASSERT_EQ(mkdir(dir_.Join(Name(kT0 + absl::Hours(1))).c_str(), 0750), 0);
  WriteFile("audit-1.json", "garbage\n");
  auto log = Open(0);

  EXPECT_THAT(Rpcs(*log->Read(kCtx, {}, 0)), ElementsAre("d", "c", "b", "a", "ancient"));
  EXPECT_THAT(Rpcs(*log->Read(kCtx, {}, 3)), ElementsAre("d", "c", "b"));
  // The record at exactly since is included. "a" is one second older and ends the read, so
  // "ancient" does not appear either.
  EXPECT_THAT(Rpcs(*log->Read(kCtx, kT0 + absl::Seconds(1), 0)), ElementsAre("d", "c", "b"));
  EXPECT_THAT(*log->Read(kCtx, t2 + absl::Hours(1), 0), IsEmpty());

  // A damaged line in an older file is never reached when the limit is met.
  WriteFile(Name(t_short), "torn{\n");
  EXPECT_THAT(Rpcs(*log->Read(kCtx, {}, 2)), ElementsAre("d", "c"));
  EXPECT_THAT(sink_->Text(), Not(HasSubstr("damaged")));
}

TEST_F(FileLogTest, DamagedLinesAreSkippedAndCounted) {
  const std::string name = Name(kT0);
  // Two kinds of damage: a complete line that is not JSON, and a last line cut off without its
  // newline. Intact records on both sides of the bad line must still be returned.
  WriteFile(name, Line(Rec(kT0, "a")) + "not json\n" + Line(Rec(kT0 + absl::Seconds(1), "b")) +
                      R"({"at":"2026-03-01T12:00:02Z","source":"ap)");
  auto log = Open(0);
  ORVEL_ASSERT_OK_AND_ASSIGN(std::vector<audit::Record> got, log->Read(kCtx, {}, 0));
  EXPECT_THAT(Rpcs(got), ElementsAre("b", "a"));
  const std::vector<std::string> lines = sink_->Lines();
  // One warning carries the count of 2, rather than one warning per damaged line.
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr(absl::StrCat(
                            R"("level":"WARN","msg":"audit: file: skipped damaged lines","path":")",
                            dir_.Join(name), R"(","lines":2)")));
}

TEST_F(FileLogTest, LongFilesAreReadAcrossBlocks) {
  // Lines longer than a read block and many of them.
  std::string text;
  for (int i = 0; i < 300; ++i) {
    audit::Record r = Rec(kT0 + absl::Seconds(i), absl::StrCat(i));
    // Six of the 300 records, those at 0, 50 and so on up to 250, carry 70000 bytes of reason and
    // the rest 300, so long and short lines meet block boundaries at varying offsets.
    r.reason = std::string(i % 50 == 0 ? 70000 : 300, 'x');
    text += Line(r);
  }
  WriteFile(Name(kT0), text);
  auto log = Open(0);
  ORVEL_ASSERT_OK_AND_ASSIGN(std::vector<audit::Record> got, log->Read(kCtx, {}, 0));
  ASSERT_THAT(got, SizeIs(300));
  // Index 0 holds record 299 and index 299 holds record 0, which also proves that no line was lost
  // or split where two blocks join.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(got[static_cast<size_t>(i)].rpc, absl::StrCat(299 - i));
  EXPECT_THAT(sink_->Text(), Not(HasSubstr("damaged")));
}

TEST_F(FileLogTest, ReadsRunBesideAppends) {
  // Lines here are at most 168 bytes, so about 24 fit in a file and the 150 appends rotate several
  // times while reads are under way.
  auto log = Open(4096);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 150; ++i) {
      ASSERT_TRUE(log->Append(kCtx, Rec(kT0 + absl::Milliseconds(i), absl::StrCat(i))).ok());
    }
    stop = true;
  });
  int reads = 0;
  // The second condition guarantees at least one read even when the writer finishes before this
  // loop starts.
  while (!stop.load() || reads == 0) {
    ORVEL_ASSERT_OK_AND_ASSIGN(std::vector<audit::Record> got, log->Read(kCtx, {}, 0));
    // Times must fall strictly from one record to the next, so a record returned twice or out of
    // order around a rotation fails here.
    for (size_t i = 1; i < got.size(); ++i) ASSERT_TRUE(got[i].at.Before(got[i - 1].at));
    ++reads;
  }
  writer.join();
  EXPECT_THAT(*log->Read(kCtx, {}, 0), SizeIs(150));
  EXPECT_THAT(sink_->Text(), Not(HasSubstr("damaged"))) << "a read never sees half a line";
}

TEST_F(FileLogTest, FailedAppendsAreCountedAndTheirRecordsUnwritten) {
  struct Case {
    std::string name;
    // Either arms a one-shot fault or spoils the record itself, as the encode case does with a
    // command that is not JSON.
    std::function<void(Faults&, audit::Record&)> arrange;
    std::string error;  // with {path} for the file's path
  };
  const std::vector<Case> cases = {
      {"open", [](Faults& f, audit::Record&) { f.open = base::Error("permission denied"); },
       R"(audit: file: open "{path}": permission denied)"},
      {"write", [](Faults& f, audit::Record&) { f.write = base::Error("no space left on device"); },
       "audit: file: write: no space left on device"},
      {"sync", [](Faults& f, audit::Record&) { f.sync = base::Error("input/output error"); },
       "audit: file: sync: input/output error"},
      {"encode", [](Faults&, audit::Record& r) { r.command = "{"; },
       "audit: file: encode: json: invalid raw value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder, faults and observer are new for each case, so the counters start at zero and the
    // file name is the same every time.
    TempDir dir;
    Faults faults;
    CountingObserver obs;
    auto opener = [&](const std::string& path) -> base::Result<std::unique_ptr<audit::AppendFile>> {
      if (auto e = std::exchange(faults.open, std::nullopt)) return *e;
      ORVEL_ASSIGN_OR_RETURN(auto real, audit::OpenAppendFile(path));
      return std::unique_ptr<audit::AppendFile>(
          std::make_unique<FaultyFile>(std::move(real), faults));
    };
    ORVEL_ASSERT_OK_AND_ASSIGN(auto log,
                               audit::NewFileLog(dir.path(), 0, {}, [] { return kT0; }, {}, obs,
                                                 {audit::WithAppendFileOpener(opener)}));
    audit::Record r = Rec(kT0, "failed");
    c.arrange(faults, r);
    const base::Status st = log->Append(kCtx, r);
    ASSERT_FALSE(st.ok());
    std::string want = c.error;
    if (const size_t at = want.find("{path}"); at != std::string::npos) {
      want.replace(at, 6, dir.Join(Name(kT0)));
    }
    // A substring check, because the encode error continues with further text after the part given
    // in the table.
    EXPECT_THAT(st.error().Text(), HasSubstr(want));
    EXPECT_EQ(obs.write_errors, 1);
    EXPECT_THAT(obs.records, IsEmpty());
    // The log goes on with the next record.
    ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0, "next")));
    // The line is written before the sync that fails, so this test leaves open whether Read
    // returns the failed record in that case.
    if (c.name != "sync") {
      EXPECT_THAT(Rpcs(*log->Read(kCtx, {}, 0)), ElementsAre("next"));
    }
    EXPECT_EQ(obs.records["api/accepted"], 1);
  }
}

TEST_F(FileLogTest, FailedRotationKeepsAppending) {
  auto log = Open(1);
  ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0, "a")));
  // The second append has to rotate, and rotating syncs the old file first. The fault hits that
  // sync, so "b" is refused before any new file is created.
  faults_.sync = base::Error("input/output error");
  const base::Status st = log->Append(kCtx, Rec(kT0 + absl::Seconds(1), "b"));
  EXPECT_EQ(st.ToString(), "audit: file: sync: input/output error");
  EXPECT_THAT(Files(), ElementsAre(Name(kT0))) << "the old file stays open";

  // This time the rotation's sync passes and the close fails. "c" is refused as well, but the old
  // file now counts as closed, so the next append goes straight to a new file named after "d".
  faults_.close = base::Error("input/output error");
  EXPECT_EQ(log->Append(kCtx, Rec(kT0 + absl::Seconds(2), "c")).ToString(),
            "audit: file: close: input/output error");
  ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0 + absl::Seconds(3), "d")))
      << "a file whose close failed is not used again";
  EXPECT_THAT(Files(), ElementsAre(Name(kT0), Name(kT0 + absl::Seconds(3))));
  EXPECT_THAT(Rpcs(*log->Read(kCtx, {}, 0)), ElementsAre("d", "a"));
  EXPECT_EQ(observer_.write_errors, 2);
}

TEST_F(FileLogTest, CloseEndsAppendingButNotReading) {
  auto log = Open(0);
  ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0, "a")));
  const int syncs = faults_.syncs;
  ORVEL_ASSERT_OK(log->Close());
  // Close syncs the open file once more before closing it. A second Close succeeds without doing
  // harm.
  EXPECT_EQ(faults_.syncs, syncs + 1);
  ORVEL_EXPECT_OK(log->Close());
  // An append after Close fails and counts as a write error. Reading still works, since it relies
  // on the files in the folder.
  EXPECT_EQ(log->Append(kCtx, Rec(kT0, "b")).ToString(), "audit: file: closed");
  EXPECT_EQ(observer_.write_errors, 1);
  EXPECT_THAT(Rpcs(*log->Read(kCtx, {}, 0)), ElementsAre("a"));
}

TEST_F(FileLogTest, PartOfALineLeftByAFailedWriteIsCutAway) {
  // The file size limit makes the kernel write part of the line, then fail.
  auto log = Open(0);
  ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0, "a")));
  const std::string path = dir_.Join(Name(kT0));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  // Leaves room for 20 bytes beyond the first line, so the next write stores a fragment and then
  // fails. Just the soft limit is lowered, which lets the process raise it again.
  limit.rlim_cur = static_cast<rlim_t>(st.st_size + 20);
  // Crossing the limit raises SIGXFSZ, whose default action ends the process. Ignored, it lets the
  // write return an error instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const base::Status failed = log->Append(kCtx, Rec(kT0, "b"));
  // Limit and signal handler apply to the whole process, so both are restored before any check
  // that could leave the test early.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_THAT(failed.ToString(), HasSubstr("audit: file: write: file too large"));
  // If the fragment of "b" were still there, "c" would be glued to it and both would read as one
  // damaged line.
  ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0, "c")));
  EXPECT_THAT(Rpcs(*log->Read(kCtx, {}, 0)), ElementsAre("c", "a"));
  EXPECT_THAT(sink_->Text(), Not(HasSubstr("damaged")));
}

TEST(NewFileLog, MakesTheFolderAndItsParents) {
  TempDir dir;
  const std::string nested = dir.Join("a/b/c");
  CountingObserver obs;
  ORVEL_ASSERT_OK_AND_ASSIGN(auto log, audit::NewFileLog(
                                           nested, 0, {}, [] { return kT0; }, {}, obs));
  struct stat st;
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // As with the files, this checks for no permission bits beyond 0750 and lets the umask take some
  // away.
  EXPECT_EQ(st.st_mode & 0777 & ~0750, 0u);
  ORVEL_ASSERT_OK(log->Append(kCtx, Rec(kT0)));
  ORVEL_EXPECT_OK(audit::NewFileLog(
      nested + "/", 0, {}, [] { return kT0; }, {}, obs))
      << "an existing folder";

  ORVEL_ASSERT_OK(base::WriteFileAtomic(dir.Join("file"), "x"));
  // A regular file stands where a parent folder is needed, so creating the path fails and no log
  // is returned.
  const auto bad = audit::NewFileLog(
      dir.Join("file/sub"), 0, {}, [] { return kT0; }, {}, obs);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            absl::StrCat("audit: file: mkdir \"", dir.Join("file/sub"), "\": not a directory"));
}

TEST(NewFileLog, ReadOfAMissingFolderFails) {
  TempDir dir;
  CountingObserver obs;
  const std::string sub = dir.Join("gone");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto log, audit::NewFileLog(
                                           sub, 0, {}, [] { return kT0; }, {}, obs));
  // rmdir removes empty folders only. It succeeds here because the log creates no file before its
  // first append.
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  const auto got = log->Read(kCtx, {}, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            absl::StrCat("audit: file: readdir \"", sub, "\": no such file or directory"));
  // The cause stays in the error chain, so a caller can tell a missing folder from other read
  // failures.
  EXPECT_TRUE(base::Is(got.error(), base::kErrNotExist));
}

}  // namespace
