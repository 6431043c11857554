/*
 * Runs the reload service on its own thread over a real file in a temporary folder, while the test
 * feeds it texts and hang-ups and takes the reloads it sends. The checks then cover the answer,
 * the file on disk, the event log and what is left in the queues and folders. Two orders matter
 * throughout. A successful apply needs someone to receive from reloads_, or it waits until its
 * context ends. The log and the folders are looked at after a read was served, because the read
 * shows that the request before it is finished.
 */
#include "internal/reload/reload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "clock/fake.h"
#include "config/config.h"
#include "config/diagnostics.h"
#include "config/diff.h"
#include "engine/assembly.h"
#include "engine/runners.h"
#include "eventlog/log.h"
#include "exec/http_probe.h"
#include "internal/reload/reload_testing.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace config = orvel::config;
namespace engine = orvel::engine;
namespace eventlog = orvel::eventlog;
namespace reload = orvel::reload;
namespace state = orvel::state;
using orvel::reload::testing::kBootText;
using orvel::reload::testing::kMissingModuleText;
using orvel::reload::testing::kSchemaErrorText;
using orvel::reload::testing::kWithDBText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Each call starts a new limit of 30 seconds, so a step that hangs fails its test instead of
// blocking the run.
base::Context Timeout() { return base::WithTimeout(base::Context(), absl::Seconds(30)).first; }

// The mode is set by chmod after the write, so the umask has no part in it. A failed assertion
// leaves only this helper, and the calling test goes on.
void WriteFile(const std::string& path, std::string_view text, mode_t mode) {
  ORVEL_ASSERT_OK(base::WriteFileAtomic(path, text));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t Mode(const std::string& path) {
  struct stat st;
  // A file that cannot be examined gives 0, which fails a comparison with modes such as 0640.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Names in dir that begin with prefix.
std::vector<std::string> Entries(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // An empty prefix matches every name, which is how the tests check that a whole folder is
    // empty.
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Builds real local runners instead of canned answers, so a text that names a missing wasm module
// fails while it is assembled, after the loader has accepted it.
class LocalAssembler final : public reload::Assembler {
 public:
  base::Result<engine::Assembly> Assemble(const config::Config& cfg) override {
    return engine::NewAssembly(*factory_, cfg);
  }

 private:
  std::unique_ptr<engine::RunnerFactory> factory_ = engine::NewLocalRunnerFactory(
      std::make_shared<orvel::clock::Fake>(base::Time::FromUnixSeconds(0)),
      orvel::exec::NewHTTPClient(), nullptr);
};

// The service over a configuration file in a temporary folder, a memory
// event log and a fake clock; the test plays the first relay by reading
// reloads_ itself.
class ReloadServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("orvel.cue");
    // The service makes its apply folders in here, and mkdtemp does not create a missing parent.
    std::filesystem::create_directory(temp_root());
    log_ = eventlog::NewLog(eventlog::NewMemoryTransport());
  }

  // The order counts: the loop is told to end, then joined, and only then is the log closed, since
  // the loop may append to it until it returns. The joinable check covers a Stop before the first
  // Start and a test that has joined the thread itself.
  void TearDown() override {
    stop_();
    if (runner_.joinable()) runner_.join();
    if (log_) {
      ORVEL_EXPECT_OK(log_->Close());
    }
  }

  // Ends the service and starts over with a fresh log.
  void Stop() {
    TearDown();
    // run_ctx_ and stop_ refer to the two halves of run_, so this one assignment renews both for
    // the next Start.
    run_ = base::WithCancel(base::Context());
    log_ = eventlog::NewLog(eventlog::NewMemoryTransport());
  }

  // Boots from the file at path_ (no configuration when it is missing).
  void Start(std::shared_ptr<reload::Validator> validator = nullptr) {
    std::shared_ptr<const config::Config> boot;
    if (::access(path_.c_str(), F_OK) == 0) {
      const std::vector<std::string> paths = {path_};
      ORVEL_ASSERT_OK_AND_ASSIGN(boot, config::NewConfig("full", paths));
    }
    // The queues are handed over as handles on the same channels, so the test can fill hangups_
    // and drain reloads_ from outside.
    svc_ = reload::NewService({
        .config_path = path_,
        .profile = "full",
        .hangups = hangups_,
        .reloads = reloads_,
        .current = boot,
        .assembler = std::make_shared<LocalAssembler>(),
        .validator = std::move(validator),
        .events = log_,
        .clock = clk_,
        .logger = {},
        .temp_dir = temp_root(),
    });
    // run_result_ is written on this thread, so a test may read it only after joining runner_.
    runner_ = std::thread([this] { run_result_ = svc_->RunLoop(run_ctx_); });
  }

  std::string temp_root() const { return dir_.Join("tmp"); }

  // The rejections in the log, after the service finished what it was
  // doing (a read is served only between two requests).
  std::vector<eventlog::Event> Rejections() {
    // Only the arrival of the answer matters, not its content: the read itself fails when the file
    // is missing. A hang-up still in its queue is not covered, so tests first wait until it was
    // taken.
    svc_->Served(Timeout()).status().IgnoreError();
    std::vector<eventlog::Event> out;
    std::unique_ptr<eventlog::ReadStream> s = log_->Read(Timeout(), {.seq = 0});
    while (s->Next(Timeout())) out.push_back(s->Data());
    ORVEL_EXPECT_OK(s->Err());
    s->Close().IgnoreError();
    return out;
  }

  // Applies text while reading the reload the service sends, as the first
  // relay would.
  std::pair<base::Status, engine::Reload> ApplyAndTake(std::string_view text) {
    // Apply does not return before the reload is taken, so it needs a thread of its own while this
    // one receives.
    auto applied = std::async(std::launch::async, [&] { return svc_->Apply(Timeout(), text); });
    // If the text is refused, nothing is sent: the receive runs into its limit, the expectation
    // fails and an empty Reload goes back with the status.
    base::Result<engine::Reload> got = reloads_.Recv(Timeout());
    EXPECT_TRUE(got.ok());
    return {applied.get(), got.ok() ? std::move(got).value() : engine::Reload{}};
  }

  orvel::testutil::TempDir dir_;
  std::string path_;
  // Both the service and the test read this clock, so the time in a rejection can be compared for
  // equality.
  std::shared_ptr<orvel::clock::Fake> clk_ =
      std::make_shared<orvel::clock::Fake>(base::Time::FromUnixSeconds(1'700'000'000));
  std::shared_ptr<eventlog::Log> log_;
  // With room for one, a second hang-up is turned away while the first still waits.
  base::Chan<reload::HangUp> hangups_{1};
  // Without a buffer, a reload stays with the service until the test receives it, and the service
  // is held up for as long.
  base::Chan<engine::Reload> reloads_;
  std::unique_ptr<reload::Service> svc_;
  std::pair<base::Context, base::Canceler> run_ = base::WithCancel(base::Context());
  // These refer into run_ and so must be declared after it.
  base::Context& run_ctx_ = run_.first;
  base::Canceler& stop_ = run_.second;
  std::thread runner_;
  base::Status run_result_;
};

TEST_F(ReloadServiceTest, RefusedTextRecordsOneRejectionOnlyForApplyAndHangUp) {
  WriteFile(path_, kBootText, 0640);
  Start();
  struct Case {
    std::string name;
    std::string text;
    bool persist;
    size_t rejections;
  };
  // The last number is the running total in the log, as one service handles all the cases: the two
  // validates add nothing and the two applies add one each, giving 0, 1, 1, 2.
  const std::vector<Case> cases = {
      {"validate schema error", std::string(kSchemaErrorText), false, 0},
      {"apply schema error", std::string(kSchemaErrorText), true, 1},
      {"validate missing module", std::string(kMissingModuleText), false, 1},
      {"apply missing module", std::string(kMissingModuleText), true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Status st =
        c.persist ? svc_->Apply(Timeout(), c.text) : svc_->Validate(Timeout(), c.text);
    ASSERT_FALSE(st.ok());
    if (c.text == kSchemaErrorText) {
      // The loader's own error, positions and all, not wrapped.
      EXPECT_NE(base::As<config::DiagnosticsError>(st), nullptr) << st.ToString();
      // The position names the temporary copy of the text, not orvel.cue.
      EXPECT_THAT(st.ToString(), HasSubstr("config.cue:3:"));
    } else {
      EXPECT_THAT(st.ToString(), StartsWith("reload: assemble: engine: object web: wasm module "
                                            "\"/nonexistent/orvel/probe.wasm\": open "));
    }
    const std::vector<eventlog::Event> events = Rejections();
    ASSERT_EQ(events.size(), c.rejections);
    if (c.persist) {
      const auto& rejected = std::get<eventlog::ConfigReloadRejected>(*events.back().payload);
      EXPECT_EQ(rejected.err, st.ToString());
      EXPECT_EQ(rejected.at, clk_->Now());
      EXPECT_EQ(events.back().epoch, 0u);
      EXPECT_EQ(events.back().writer, "");
    }
    ORVEL_ASSERT_OK_AND_ASSIGN(std::string on_disk, base::ReadFile(path_));
    EXPECT_EQ(on_disk, kBootText);
    EXPECT_EQ(Mode(path_), 0640u);
    // The service answers before it removes its folder. The read inside Rejections has waited for
    // that removal, so the folder must be empty by now.
    EXPECT_THAT(Entries(temp_root(), ""), IsEmpty());
    EXPECT_THAT(Entries(dir_.path(), ".orvel-config-"), IsEmpty());
    EXPECT_FALSE(reloads_.TryRecv().has_value());
  }
}

TEST_F(ReloadServiceTest, HangUpWithBrokenFileIsRejectedAndSendsNothing) {
  WriteFile(path_, kBootText, 0644);
  Start();
  WriteFile(path_, kSchemaErrorText, 0644);
  ASSERT_TRUE(hangups_.TrySend({}));
  // An empty queue shows that the loop has taken the hang-up; the read in Rejections then waits
  // until it is dealt with.
  ASSERT_TRUE(orvel::testutil::Eventually([&] { return hangups_.Len() == 0; }));
  const std::vector<eventlog::Event> events = Rejections();
  ASSERT_EQ(events.size(), 1u);
  // A hang-up loads the configuration file itself, so here the position names orvel.cue.
  EXPECT_THAT(std::get<eventlog::ConfigReloadRejected>(*events[0].payload).err,
              HasSubstr("orvel.cue:3:"));
  EXPECT_FALSE(reloads_.TryRecv().has_value());
}

// An editor that writes the file in place, caught between truncating and
// writing, leaves a valid configuration without hosts: applied, it would
// retire every object. It is refused like any bad configuration while the
// running one has hosts, and taken when there were none to begin with.
TEST_F(ReloadServiceTest, ADocumentWithoutHostsIsRefusedWhileHostsRun) {
  const std::string want =
      "reload: validate: new configuration has 0 hosts, the running one has 2: refusing to "
      "retire every object";
  WriteFile(path_, kWithDBText, 0644);
  Start();
  struct Case {
    std::string name;
    std::string text;
    bool persist;
    size_t rejections;  // in the log after the case
  };
  // The loader accepts each of these texts, so they get as far as the host count, where 0 stands
  // against the 2 running hosts.
  const std::vector<Case> cases = {
      {"validate of an empty text", "", false, 0},
      {"apply of an empty text", "", true, 1},
      {"apply of a text of blanks and a comment", "\n  // cut here\n", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Status st =
        c.persist ? svc_->Apply(Timeout(), c.text) : svc_->Validate(Timeout(), c.text);
    EXPECT_EQ(st.ToString(), want);
    const std::vector<eventlog::Event> events = Rejections();
    ASSERT_EQ(events.size(), c.rejections);
    if (c.persist) {
      EXPECT_EQ(std::get<eventlog::ConfigReloadRejected>(*events.back().payload).err, want);
    }
    ORVEL_ASSERT_OK_AND_ASSIGN(std::string on_disk, base::ReadFile(path_));
    EXPECT_EQ(on_disk, kWithDBText);
    EXPECT_FALSE(reloads_.TryRecv().has_value());
  }

  // The same file left empty on a hang-up.
  WriteFile(path_, "", 0644);
  ASSERT_TRUE(hangups_.TrySend({}));
  // The two applies above left two rejections, so the one from the hang-up makes three.
  ASSERT_TRUE(orvel::testutil::Eventually([&] { return Rejections().size() == 3; }));
  EXPECT_EQ(std::get<eventlog::ConfigReloadRejected>(*Rejections().back().payload).err, want);
  EXPECT_FALSE(reloads_.TryRecv().has_value());

  // Still the configuration in force: a good file counts against it.
  WriteFile(path_, kBootText, 0644);
  ASSERT_TRUE(hangups_.TrySend({}));
  ORVEL_ASSERT_OK_AND_ASSIGN(engine::Reload sent, reloads_.Recv(Timeout()));
  // The refusals left the boot configuration with db and web in force. Against it, the new file
  // with web alone removes db and keeps web.
  EXPECT_THAT(sent.delta.removed, ElementsAre(state::NewHostID("db")));
  EXPECT_THAT(sent.delta.unchanged, ElementsAre(state::NewHostID("web")));

  // Booted without hosts, or without a file: nothing to lose.
  for (const bool file : {true, false}) {
    SCOPED_TRACE(file ? "booted from an empty file" : "booted without a file");
    // Each round needs a new service, since what it booted with decides whether an empty text
    // passes. The fresh log also drops the earlier rejections.
    Stop();
    ::unlink(path_.c_str());
    if (file) WriteFile(path_, "", 0644);
    Start();
    // The reload is sent even though it changes nothing: no hosts against no hosts, or against no
    // configuration, gives an empty Delta.
    auto [applied, empty] = ApplyAndTake("");
    ORVEL_EXPECT_OK(applied);
    EXPECT_EQ(empty.delta, config::Delta{});
    EXPECT_THAT(Rejections(), IsEmpty());
  }
}

TEST_F(ReloadServiceTest, ValidateOfGoodTextChangesNothing) {
  WriteFile(path_, kBootText, 0644);
  Start();
  // Nobody receives from reloads_ here, so a validate that tried to send would hang until its
  // limit and fail.
  ORVEL_EXPECT_OK(svc_->Validate(Timeout(), kWithDBText));
  EXPECT_THAT(Rejections(), IsEmpty());
  EXPECT_FALSE(reloads_.TryRecv().has_value());
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string served, svc_->Served(Timeout()));
  EXPECT_EQ(served, kBootText);
  EXPECT_THAT(Entries(temp_root(), ""), IsEmpty());
}

TEST_F(ReloadServiceTest, ApplyReplacesTheFileKeepingItsMode) {
  struct Case {
    std::string name;
    std::optional<mode_t> before;  // none: no file
    mode_t after;
  };
  // The first two modes differ from the default of 0644, so they show that the bits come from the
  // old file. The last case has no old file and gets the default.
  const std::vector<Case> cases = {
      {"0640 file", 0640, 0640},
      {"0600 file", 0600, 0600},
      {"no file", std::nullopt, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service and log for each case keep the delta and the rejections of one from showing up
    // in the next.
    Stop();
    ::unlink(path_.c_str());
    if (c.before) {
      WriteFile(path_, kBootText, *c.before);
    }
    Start();
    auto [st, sent] = ApplyAndTake(kWithDBText);
    ORVEL_ASSERT_OK(st);
    ORVEL_ASSERT_OK_AND_ASSIGN(std::string served, svc_->Served(Timeout()));
    EXPECT_EQ(served, kWithDBText);
    EXPECT_EQ(Mode(path_), c.after);
    ASSERT_NE(sent.config, nullptr);
    EXPECT_EQ(sent.config->hosts.size(), 2u);
    EXPECT_TRUE(sent.assembly.objects->Has(state::NewHostID("db")));
    ASSERT_NE(sent.reach, nullptr);
    // With a file the service booted with web, so only db is added. Without one there is nothing
    // to compare with, and both hosts count as added.
    if (c.before) {
      EXPECT_THAT(sent.delta.added, ElementsAre(state::NewHostID("db")));
      EXPECT_THAT(sent.delta.unchanged, ElementsAre(state::NewHostID("web")));
    } else {
      EXPECT_EQ(sent.delta.added.size(), 2u);
    }
    EXPECT_THAT(Rejections(), IsEmpty());
    EXPECT_THAT(Entries(temp_root(), ""), IsEmpty());
    EXPECT_THAT(Entries(dir_.path(), ".orvel-config-"), IsEmpty());
  }
}

TEST_F(ReloadServiceTest, ApplyThroughASymbolicLinkReplacesTheTarget) {
  const std::string real_dir = dir_.Join("real");
  std::filesystem::create_directory(real_dir);
  const std::string target = real_dir + "/orvel.cue";
  WriteFile(target, kBootText, 0600);
  // The link text is relative and resolves from the folder that holds the link, not from the
  // working directory.
  ASSERT_EQ(::symlink("real/orvel.cue", path_.c_str()), 0);
  Start();
  auto [st, sent] = ApplyAndTake(kWithDBText);
  ORVEL_ASSERT_OK(st);
  struct stat link;
  ASSERT_EQ(::lstat(path_.c_str(), &link), 0);
  // Renaming onto path_ itself would have put a plain file in place of the link.
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string in_target, base::ReadFile(target));
  EXPECT_EQ(in_target, kWithDBText);
  EXPECT_EQ(Mode(target), 0600u);
  // The temporary file is made beside the target, but both folders are checked for remains.
  EXPECT_THAT(Entries(real_dir, ".orvel-config-"), IsEmpty());
  EXPECT_THAT(Entries(dir_.path(), ".orvel-config-"), IsEmpty());
}

TEST_F(ReloadServiceTest, PersistFailureIsRejectedAndSendsNothing) {
  // A file in a folder that does not exist: no temporary file can be made.
  path_ = dir_.Join("gone/orvel.cue");
  // The folder is missing, so the service boots without a configuration. The text applied next is
  // good and fails only when it is to be stored.
  Start();
  const base::Status st = svc_->Apply(Timeout(), kWithDBText);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.ToString(), StartsWith("reload: apply: temp file: "));
  EXPECT_TRUE(base::Is(st, base::kErrNotExist)) << st.ToString();
  const std::vector<eventlog::Event> events = Rejections();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<eventlog::ConfigReloadRejected>(*events[0].payload).err, st.ToString());
  // Storing comes before sending, so the failure must leave the chain without a reload.
  EXPECT_FALSE(reloads_.TryRecv().has_value());
  EXPECT_THAT(Entries(temp_root(), ""), IsEmpty());
}

TEST_F(ReloadServiceTest, HangUpsDuringAReloadLeadToAtMostOneMore) {
  WriteFile(path_, kBootText, 0644);
  Start();
  WriteFile(path_, kWithDBText, 0644);
  ASSERT_TRUE(hangups_.TrySend({}));
  // Taken: the service is now loading or waiting for the relay.
  ASSERT_TRUE(orvel::testutil::Eventually([&] { return hangups_.Len() == 0; }));
  int queued = 0;
  // The service cannot take any of these yet, because its first reload is not received until
  // further down. The first of the three fills the queue and the other two are turned away, which
  // makes queued 1.
  for (int i = 0; i < 3; ++i) queued += hangups_.TrySend({}) ? 1 : 0;
  EXPECT_EQ(queued, 1);

  ORVEL_ASSERT_OK_AND_ASSIGN(engine::Reload first, reloads_.Recv(Timeout()));
  EXPECT_THAT(first.delta.added, ElementsAre(state::NewHostID("db")));
  ORVEL_ASSERT_OK_AND_ASSIGN(engine::Reload second, reloads_.Recv(Timeout()));
  // Counted against what the chain received last.
  EXPECT_THAT(second.delta.added, IsEmpty());
  // Both hang-ups load the same file, so the second finds web and db as the first one left them.
  EXPECT_EQ(second.delta.unchanged.size(), 2u);
  // A read is served only between requests: nothing else is on its way.
  ORVEL_ASSERT_OK(svc_->Served(Timeout()));
  EXPECT_EQ(hangups_.Len(), 0u);
  EXPECT_FALSE(reloads_.TryRecv().has_value());
}

TEST_F(ReloadServiceTest, AbandonedApplyStillCompletes) {
  WriteFile(path_, kBootText, 0644);
  Start();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The task gets its own copy of the context, and the cancel below still reaches it.
  auto applied =
      std::async(std::launch::async, [&, ctx = ctx] { return svc_->Apply(ctx, kWithDBText); });
  // Persisted: the service now waits for the first relay.
  ASSERT_TRUE(orvel::testutil::Eventually([&] {
    base::Result<std::string> text = base::ReadFile(path_);
    return text.ok() && *text == kWithDBText;
  }));
  // This ends only the caller's wait. The loop sends with its own context, so the reload is still
  // there to receive.
  cancel();
  const base::Status st = applied.get();
  EXPECT_TRUE(base::Is(st, base::kErrCanceled)) << st.ToString();
  ORVEL_ASSERT_OK_AND_ASSIGN(engine::Reload sent, reloads_.Recv(Timeout()));
  EXPECT_THAT(sent.delta.added, ElementsAre(state::NewHostID("db")));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string served, svc_->Served(Timeout()));
  EXPECT_EQ(served, kWithDBText);
  EXPECT_THAT(Rejections(), IsEmpty());
}

TEST_F(ReloadServiceTest, HangUpWhoseSendIsCancelledAtShutdownAppendsNothing) {
  WriteFile(path_, kBootText, 0644);
  Start();
  ASSERT_TRUE(hangups_.TrySend({}));
  ASSERT_TRUE(orvel::testutil::Eventually([&] { return hangups_.Len() == 0; }));
  // Nothing receives from reloads_, so the service is still loading or waiting in its send when
  // its context ends.
  stop_();
  // Makes run_result_ ready to read; TearDown then finds nothing left to join.
  runner_.join();
  EXPECT_TRUE(base::Is(run_result_, base::kErrCanceled)) << run_result_.ToString();
  // Read directly, because Rejections would first ask a loop that has ended and wait out its
  // limit.
  std::unique_ptr<eventlog::ReadStream> s = log_->Read(Timeout(), {.seq = 0});
  EXPECT_FALSE(s->Next(Timeout()));
  s->Close().IgnoreError();
}

TEST_F(ReloadServiceTest, ClosedHangUpQueueKeepsTheOtherRequestsServed) {
  // The service starts and answers its first read while there is no file yet, which gives the
  // plain not-found error.
  const base::Result<std::string> missing = [&] {
    Start();
    return svc_->Served(Timeout());
  }();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), base::kErrNotExist));
  // The loop now finds the queue closed and must go on without it. The next read shows that it
  // still answers, and that it reads the file anew.
  hangups_.Close();
  WriteFile(path_, kBootText, 0644);
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string served, svc_->Served(Timeout()));
  EXPECT_EQ(served, kBootText);
}

}  // namespace
