/*
 * Drives a Reader over real FIFOs in temporary directories and compares the commands, the log
 * lines and the returned status with what is expected. The fixture's Start runs RunLoop on a
 * second thread; a test then writes to the pipe as an outside tool would and takes commands from
 * the stream, which is what lets the reader go on. Tests of start-up failures call RunLoop on
 * their own thread instead, since it returns at once there. The reader's thread writes the status,
 * so it may be looked at only after Stop has joined that thread.
 */
#include "internal/extcmd/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/strings.h"
#include "command/command.h"
#include "internal/extcmd/pipe_testing.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace command = orvel::command;
namespace extcmd = orvel::extcmd;
namespace state = orvel::state;
namespace testutil = orvel::testutil;
using extcmd::testing::FixedIDs;
using extcmd::testing::WaitForFIFO;
using extcmd::testing::WriteToPipe;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// 53 bytes long, the least length PassiveLine and OutputOf can take: PassiveLine(60) is this
// prefix and seven "x".
constexpr std::string_view kPassivePrefix = "[1700000000] PROCESS_SERVICE_CHECK_RESULT;web;disk;0;";

// A passive service result line of `length` bytes before its line feed,
// its output all "x".
std::string PassiveLine(size_t length) {
  std::string line(kPassivePrefix);
  // Pads only because length exceeds the prefix; a smaller one would cut the prefix short, and the
  // subtraction in OutputOf would wrap around.
  line.resize(length, 'x');
  return line;
}

// The output of PassiveLine(length).
std::string OutputOf(size_t length) { return std::string(length - kPassivePrefix.size(), 'x'); }

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() : path_(dir_.Join("orvel.cmd")) {}
  // A failed ASSERT leaves a test early with the reader still running. Joining alone would then
  // wait forever, because RunLoop heeds only ctx_, so the context is cancelled first.
  ~ReaderTest() override { Stop().IgnoreError(); }

  void Start() {
    reader_ = extcmd::NewReader(path_, ids_, base::log::NewLogger(sink_, {.format = kJSON}));
    stream_ = std::make_unique<extcmd::CommandStream>(reader_->Read());
    thread_ = std::jthread([this] { status_ = reader_->RunLoop(ctx_); });
  }

  // The next command, or a test failure after a few seconds.
  std::optional<command::Command> Next() {
    // Derived from ctx_, so a cancelled fixture ends the wait as well as the timeout does.
    auto [ctx, cancel] = base::WithTimeout(ctx_, absl::Seconds(10));
    const bool ok = stream_->Next(ctx);
    cancel();
    if (!ok) {
      ADD_FAILURE() << "no command: " << stream_->Err().ToString();
      return std::nullopt;
    }
    // A copy, since the stream replaces its batch on a later call.
    return stream_->Data();
  }

  // The output of the next command, which must be a passive result.
  std::string NextOutput() {
    std::optional<command::Command> c = Next();
    if (!c) return "";
    const auto* r = std::get_if<command::ProcessCheckResult>(&*c);
    if (r == nullptr) {
      ADD_FAILURE() << "not a passive result: " << command::VerbOf(*c);
      return "";
    }
    return r->result.output;
  }

  // What RunLoop returned; stops it first when it still runs.
  base::Status Stop() {
    // The cancel reaches a reader blocked in poll through its eventfd, and one blocked in Send
    // through the context. A second call, as from the destructor, finds nothing to join and
    // returns the same status.
    cancel_();
    if (thread_.joinable()) thread_.join();
    return status_;
  }

  std::vector<std::string> Logs() const { return sink_->Lines(); }

  static constexpr base::log::Format kJSON = base::log::Format::kJSON;
  testutil::TempDir dir_;
  const std::string path_;
  FixedIDs ids_;
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  // Declared before ctx_ and cancel_, which are references into this pair.
  std::pair<base::Context, base::Canceler> ctx_cancel_ = base::WithCancel(base::Context());
  base::Context& ctx_ = ctx_cancel_.first;
  base::Canceler& cancel_ = ctx_cancel_.second;
  std::unique_ptr<extcmd::Reader> reader_;
  std::unique_ptr<extcmd::CommandStream> stream_;
  base::Status status_;
  // Last, so that it is destroyed, and thereby joined, before the members its thread uses.
  std::jthread thread_;
};

TEST_F(ReaderTest, CreatesTheFIFOUnderTheUmask) {
  // The umask belongs to the whole process and mkfifo runs on the reader's thread, so the old
  // value returns only once the FIFO is there, yet before the ASSERT that could leave the test.
  // 0660 less 027 gives 0640.
  const mode_t old = umask(027);
  Start();
  const bool made = WaitForFIFO(path_);
  umask(old);
  ASSERT_TRUE(made);
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  WriteToPipe(path_, PassiveLine(60) + "\n");
  EXPECT_EQ(NextOutput(), OutputOf(60));
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(ReaderTest, UsesAnExistingFIFOAsItIsAndWarnsWhenAnyoneMayWrite) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  // mkfifo's mode is reduced by the umask; chmod's is not, so the write bit for others is certain
  // to be set.
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  Start();
  WriteToPipe(path_, PassiveLine(60) + "\n");
  EXPECT_EQ(NextOutput(), OutputOf(60));
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  // An existing FIFO keeps its mode; 0660 applies only to one the reader makes.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_THAT(
      Logs(),
      Contains(AllOf(HasSubstr(R"("level":"WARN")"),
                     HasSubstr(R"("msg":"extcmd: command file is writable by every local user")"),
                     HasSubstr(absl::StrCat(R"("path":")", path_, R"(")")),
                     HasSubstr(R"("mode":"0666")"))));
}

// The context passed here never ends, so RunLoop returning at all shows the refusal. Both links
// are refused because lstat looks at the link itself; following the dangling one would give ENOENT
// and lead on to mkfifo.
TEST_F(ReaderTest, RefusesAnythingButAFIFO) {
  const struct {
    std::string name;
    std::function<void(const std::string& path, const std::string& dir)> make;
    std::string error;  // with <path> for the command file's path
  } kCases[] = {
      {"regular file",
       [](const std::string& p, const std::string&) {
         ORVEL_ASSERT_OK(base::WriteFileAtomic(p, "x", 0660));
       },
       "extcmd: <path> exists and is not a FIFO"},
      {"directory",
       [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       "extcmd: <path> exists and is not a FIFO"},
      {"symbolic link to a FIFO",
       [](const std::string& p, const std::string& dir) {
         const std::string fifo = dir + "/real.cmd";
         ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
         ASSERT_EQ(symlink(fifo.c_str(), p.c_str()), 0);
       },
       "extcmd: <path> exists and is not a FIFO"},
      {"dangling symbolic link",
       [](const std::string& p, const std::string& dir) {
         ASSERT_EQ(symlink((dir + "/nothing").c_str(), p.c_str()), 0);
       },
       "extcmd: <path> exists and is not a FIFO"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir.Join("orvel.cmd");
    c.make(path, dir.path());
    FixedIDs ids;
    std::unique_ptr<extcmd::Reader> reader = extcmd::NewReader(path, ids, {});
    extcmd::CommandStream stream = reader->Read();
    const base::Status st = reader->RunLoop(base::Context());
    std::string want = c.error;
    want.replace(want.find("<path>"), 6, path);
    EXPECT_EQ(st.ToString(), want);
    // RunLoop closes the channel on failure too, so a taker is not left waiting. The stream
    // reports a plain end; the reason comes from RunLoop alone.
    EXPECT_FALSE(stream.Next(base::Context()));
    EXPECT_TRUE(stream.Err().ok());
  }
}

TEST_F(ReaderTest, ReportsLookUpAndCreationFailures) {
  // A regular file used as a directory makes lstat fail with ENOTDIR, which is reported as it is.
  // A missing directory gives ENOENT, which reads as "no pipe yet", so there the failure shows up
  // one step later, in mkfifo.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(dir_.Join("file"), "x"));
  const struct {
    std::string path;
    std::string error;
  } kCases[] = {
      {dir_.Join("missing/orvel.cmd"),
       absl::StrCat("extcmd: mkfifo \"", dir_.Join("missing/orvel.cmd"),
                    "\": no such file or directory")},
      {dir_.Join("file/orvel.cmd"),
       absl::StrCat("extcmd: stat command file: lstat \"", dir_.Join("file/orvel.cmd"),
                    "\": not a directory")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    FixedIDs ids;
    std::unique_ptr<extcmd::Reader> reader = extcmd::NewReader(c.path, ids, {});
    EXPECT_EQ(reader->RunLoop(base::Context()).ToString(), c.error);
  }
}

TEST_F(ReaderTest, WritersComeAndGoWithoutEndingTheReader) {
  ORVEL_FIND_PROGRAM_OR_SKIP(sh, "sh");
  Start();
  // Without this wait the shell's redirection could create a regular file at the path, which the
  // reader would then refuse.
  ASSERT_TRUE(WaitForFIFO(path_));
  // As a Nagios-style tool writes: one shell per line, each closing its end.
  base::proc::OutputBuffer err(4096);
  auto write_one = [&] {
    base::proc::Command cmd{
        .path = sh,
        .args = {"-c",
                 "printf \"[%s] PROCESS_SERVICE_CHECK_RESULT;web;disk;2;DISK CRITICAL - 3%% "
                 "free|/=97%%\\n\" \"$(date +%s)\" > \"$1\"",
                 "sh", path_}};
    cmd.on_stderr = err.Writer();
    auto exit = base::proc::Run(base::Context(), std::move(cmd));
    ASSERT_TRUE(exit.ok()) << exit.error().Text();
    EXPECT_EQ(exit->exit_code, 0) << err.text();
  };
  // The second round shows that the first shell's close was no end of input: the reader's own
  // descriptor is open for writing too.
  for (int writer = 0; writer < 2; ++writer) {
    SCOPED_TRACE(writer);
    const int64_t before = absl::ToUnixSeconds(absl::Now());
    write_one();
    std::optional<command::Command> c = Next();
    ASSERT_TRUE(c.has_value());
    const state::CheckResult& r = std::get<command::ProcessCheckResult>(*c).result;
    EXPECT_EQ(r.object_id, state::NewServiceID("web", "disk"));
    EXPECT_EQ(r.status, state::Status::kCritical);
    EXPECT_EQ(r.output, "DISK CRITICAL - 3% free");
    EXPECT_EQ(r.perfdata, "/=97%");
    // The shell takes its timestamp after before was read, so it cannot be earlier.
    EXPECT_GE(r.executed_at.UnixSeconds(), before);
  }
}

TEST_F(ReaderTest, DropsLinesOverTheBufferWholeAndReadsOn) {
  Start();
  const std::string longest = PassiveLine(extcmd::kMaxLineBytes - 1);
  // The second longest line begins behind a short one, so it fits only once
  // the unread bytes are moved to the front of the buffer.
  std::jthread writer([&] {
    // On its own thread, as the pipe holds far less than this: the write blocks until the reader
    // drains it, and the reader in turn waits for NextOutput below to take each batch.
    WriteToPipe(path_, absl::StrCat(longest, "\n",                                     //
                                    PassiveLine(59), "\n",                             //
                                    longest, "\n",                                     //
                                    PassiveLine(extcmd::kMaxLineBytes), "\n",          //
                                    PassiveLine(3 * extcmd::kMaxLineBytes + 5), "\n",  //
                                    PassiveLine(60), "\n"));
  });
  EXPECT_EQ(NextOutput(), OutputOf(extcmd::kMaxLineBytes - 1));
  EXPECT_EQ(NextOutput(), OutputOf(59));
  EXPECT_EQ(NextOutput(), OutputOf(extcmd::kMaxLineBytes - 1));
  EXPECT_EQ(NextOutput(), OutputOf(60));
  writer.join();
  auto dropped = [](uint64_t bytes) {
    return AllOf(HasSubstr(R"("level":"WARN")"),
                 HasSubstr(R"("msg":"extcmd: dropping line over the 1 MiB limit")"),
                 HasSubstr(absl::StrCat(R"("bytes":)", bytes, "}")));
  };
  // The counts include the line feed. The first line fills the buffer with 1048576 bytes and its
  // line feed makes 1048577; the second has 3 * 1048576 + 5 bytes and one more for the line feed.
  // Lines of kMaxLineBytes - 1 bytes fit and log nothing.
  EXPECT_THAT(Logs(), ::testing::ElementsAre(dropped(1048577), dropped(3 * 1048576 + 6)));
}

TEST_F(ReaderTest, TakesOffLineEndsAndDropsWhatDoesNotParse) {
  Start();
  // The carriage return goes before parsing, so "\r\n" counts as an empty line and the logged text
  // of the fourth line has none.
  WriteToPipe(path_, absl::StrCat("\n", "\r\n", "garbage\n", "[1] NO_SUCH_THING\r\n",
                                  PassiveLine(60), "\r\n", PassiveLine(61), "\n"));
  EXPECT_EQ(NextOutput(), OutputOf(60));
  EXPECT_EQ(NextOutput(), OutputOf(61));
  auto dropped = [](std::string_view line, std::string_view error) {
    return AllOf(HasSubstr(R"("level":"WARN")"),
                 HasSubstr(R"("msg":"extcmd: dropping unparseable line")"),
                 HasSubstr(absl::StrCat(R"("line":)", base::ToAbsl(line), R"(,"error":)",
                                        base::ToAbsl(error))));
  };
  EXPECT_THAT(
      Logs(),
      ::testing::ElementsAre(
          dropped(R"("")", R"("extcmd: empty line")"), dropped(R"("")", R"("extcmd: empty line")"),
          dropped(R"("garbage")", R"("extcmd: line does not start with a timestamp: \"garbage\"")"),
          dropped(R"("[1] NO_SUCH_THING")", R"("extcmd: unknown command \"NO_SUCH_THING\"")")));
}

// The lines one read brings come as one batch, which Next and NextBatch
// share out in order; a burst longer than a batch is cut into several.
TEST_F(ReaderTest, HandsTheLinesAtHandOverTogetherInOrder) {
  Start();
  // One write of 61 + 62 + 63 = 186 bytes, few enough for a pipe to take in one piece, so one read
  // brings all three lines and they form one batch. Next gives the first, and NextBatch then gives
  // the other two.
  WriteToPipe(path_,
              absl::StrCat(PassiveLine(60), "\n", PassiveLine(61), "\n", PassiveLine(62), "\n"));
  EXPECT_EQ(NextOutput(), OutputOf(60));
  auto [ctx, cancel] = base::WithTimeout(ctx_, absl::Seconds(10));
  ASSERT_TRUE(stream_->NextBatch(ctx));
  std::vector<std::string> rest;
  for (const command::Command& c : stream_->Batch()) {
    rest.push_back(std::get<command::ProcessCheckResult>(c).result.output);
  }
  EXPECT_THAT(rest, ::testing::ElementsAre(OutputOf(61), OutputOf(62)));

  // 1031 commands, which need at least three batches of up to 512. The lengths run from 60 to 99
  // and start over, so neighbouring lines differ and a swap would show in the outputs.
  const size_t burst = 2 * extcmd::kMaxBatch + 7;
  std::string lines;
  for (size_t i = 0; i < burst; ++i) absl::StrAppend(&lines, PassiveLine(60 + i % 40), "\n");
  // About 83 kB, more than a Linux pipe holds by default, so writing must go on while the batches
  // are taken.
  std::jthread writer([&] { WriteToPipe(path_, lines); });
  std::vector<std::string> got;
  while (got.size() < burst && stream_->NextBatch(ctx)) {
    EXPECT_LE(stream_->Batch().size(), extcmd::kMaxBatch);
    for (const command::Command& c : stream_->Batch()) {
      got.push_back(std::get<command::ProcessCheckResult>(c).result.output);
    }
  }
  cancel();
  ASSERT_EQ(got.size(), burst) << stream_->Err().ToString();
  for (size_t i = 0; i < burst; ++i) ASSERT_EQ(got[i], OutputOf(60 + i % 40)) << i;
}

TEST_F(ReaderTest, StopsWithTheContextAndEndsTheStream) {
  Start();
  ASSERT_TRUE(WaitForFIFO(path_));
  // Left waiting to be taken when the stop comes.
  WriteToPipe(path_, PassiveLine(60) + "\n");
  // Whether the reader is still waiting in poll or already offering the command, the context's
  // error comes back unwrapped.
  const base::Status st = Stop();
  EXPECT_TRUE(base::Is(st, base::kErrCanceled)) << st.ToString();
  EXPECT_EQ(st.ToString(), "context canceled");
  // A fresh context, since ctx_ has ended and would itself make Next fail. The command nobody took
  // is gone, and the closed channel counts as a normal end.
  EXPECT_FALSE(stream_->Next(base::Context()));
  EXPECT_TRUE(stream_->Err().ok());
  EXPECT_TRUE(WaitForFIFO(path_)) << "the pipe is left in place";
  EXPECT_THAT(Logs(), Not(Contains(HasSubstr("close command file"))));
}

}  // namespace
