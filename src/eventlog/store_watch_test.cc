// The embedded store's folder taken away under it: removed, replaced, or
// files of it removed or replaced, found by a flush or by the periodic
// check, and what the transport does from then on.

#include "eventlog/store_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "clock/fake.h"
#include "eventlog/store_kv.h"
#include "eventlog/store_testing.h"
#include "eventlog/store_transport.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace eventlog = orvel::eventlog;
namespace fs = std::filesystem;
namespace store = orvel::eventlog::store;
using eventlog::testing::Check;
using ::testing::HasSubstr;

// A table file of the store in dir.
std::optional<fs::path> TableFile(const std::string& dir) {
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".sst") return e.path();
  }
  return std::nullopt;
}

class StoreWatchTest : public eventlog::testing::StoreTest {
 protected:
  // A store with a table file, as after a restart of a store with events.
  void OpenWithTable() {
    OpenLog();
    Append({Check("before the restart")});
    CloseLog();
    OpenLog();
    ASSERT_TRUE(TableFile(dir_)) << "the reopened store flushed its journal into a table";
    ORVEL_ASSERT_OK(t_->CheckStorage());
  }

  // The transport's flush of one more event.
  base::Status TryAppend() {
    base::Result<std::unique_ptr<eventlog::WriteStream>> w = t_->Writer(ctx_);
    if (!w.ok()) return w.error();
    ORVEL_RETURN_IF_ERROR(
        (*w)->Write(ctx_, eventlog::NewEvent(0, eventlog::testing::kStamp, Check("after"))));
    return (*w)->Flush(ctx_);
  }

  // Closes t_ whatever became of its files.
  void Abandon() {
    t_->Close().IgnoreError();
    t_.reset();
  }
};

TEST_F(StoreWatchTest, AChangedFolderFailsTheCheckAndEveryLaterWrite) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> change;
    std::string found;    // what the error says after the folder's name
    bool flush_finds_it;  // without a call of CheckStorage first
  };
  const std::vector<Case> cases = {
      {"the folder removed", [](const std::string& dir) { fs::remove_all(dir); },
       "changed: the folder is gone: stat ", true},
      {"the folder replaced by an empty one",
       [](const std::string& dir) {
         fs::remove_all(dir);
         fs::create_directory(dir);
       },
       "changed: the folder was replaced (inode ", true},
      {"its lock file removed", [](const std::string& dir) { fs::remove(dir + "/LOCK"); },
       "changed: file \"LOCK\" is gone: stat ", true},
      {"a table file removed", [](const std::string& dir) { fs::remove(*TableFile(dir)); },
       ".sst\" is gone: stat ", false},
      {"a table file replaced by a copy",
       [](const std::string& dir) {
         const fs::path table = *TableFile(dir);
         fs::copy_file(table, dir + "/copy");
         fs::rename(dir + "/copy", table);
       },
       ".sst\" was replaced (inode ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    OpenWithTable();
    if (HasFatalFailure()) return;
    const uint64_t last = LastSeq();
    c.change(dir_);
    const std::string named = "eventlog: store folder \"" + dir_ + "\" ";

    if (c.flush_finds_it) {
      const base::Status flushed = TryAppend();
      ASSERT_FALSE(flushed.ok());
      EXPECT_TRUE(base::Is(flushed, store::kErrFolderChanged)) << flushed.ToString();
      EXPECT_THAT(flushed.ToString(), HasSubstr("eventlog: write batch: " + named));
    } else {
      ORVEL_EXPECT_OK(TryAppend()) << "the sync checks the folder and its lock file only";
    }
    const base::Status checked = t_->CheckStorage();
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(base::Is(checked, store::kErrFolderChanged));
    EXPECT_THAT(checked.ToString(), HasSubstr(named));
    EXPECT_THAT(checked.ToString(), HasSubstr(c.found));

    // Nothing more is acknowledged, whatever the folder looks like now.
    const uint64_t before = LastSeq();
    const base::Status again = TryAppend();
    EXPECT_EQ(again.ToString(), "eventlog: write batch: " + checked.ToString());
    EXPECT_EQ(LastSeq(), before);
    EXPECT_GE(before, last);
    EXPECT_TRUE(base::Is(t_->SaveSnapshot(ctx_, {1, before, "{}"}), store::kErrFolderChanged));
    EXPECT_EQ(t_->CheckStorage().ToString(), checked.ToString()) << "the first change stays";
    // What was written before can still be read.
    EXPECT_FALSE(ReadAll().empty());
    Abandon();
  }
}

TEST_F(StoreWatchTest, AStoreLeftAloneStaysHealthyAndAClosedOneIsNotWatched) {
  OpenWithTable();
  for (int i = 0; i < 3; ++i) {
    ORVEL_ASSERT_OK(TryAppend());
    ORVEL_ASSERT_OK(t_->SaveSnapshot(ctx_, {1, LastSeq(), "{}"}));
    ORVEL_ASSERT_OK(t_->CheckStorage());
  }
  ORVEL_ASSERT_OK(t_->Close());
  fs::remove_all(dir_);
  ORVEL_EXPECT_OK(t_->CheckStorage());
  t_.reset();
}

TEST_F(StoreWatchTest, TheServiceNoticesARemovedFolderWithoutAnAppend) {
  OpenLog();
  auto sink = std::make_shared<base::log::MemorySink>();
  const base::log::Logger logger = base::log::NewLogger(sink, {.format = base::log::Format::kJSON});
  auto clk = std::make_shared<clock::Fake>(base::Time(absl::FromUnixSeconds(1772366400)));
  std::unique_ptr<eventlog::StorageWatchService> svc =
      eventlog::NewStorageWatchService(*t_, absl::Seconds(2), clk, logger);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  base::Status result;
  std::thread running([&, ctx = ctx] { result = svc->RunLoop(ctx); });
  absl::Cleanup stop = [&, &cancel = cancel] {
    cancel();
    running.join();
  };

  // Two checks of a healthy store, then the folder goes.
  ORVEL_ASSERT_OK(clk->WaitForTimers(ctx_, 1));
  clk->Advance(absl::Seconds(2));
  ORVEL_ASSERT_OK(clk->WaitForTimers(ctx_, 1));
  EXPECT_TRUE(sink->Lines().empty());
  const uint64_t last = LastSeq();
  fs::remove_all(dir_);
  clk->Advance(absl::Seconds(2));
  std::move(stop).Invoke();

  EXPECT_TRUE(base::Is(result, store::kErrFolderChanged)) << result.ToString();
  EXPECT_THAT(result.ToString(), HasSubstr("\"" + dir_ + "\" changed: the folder is gone"));
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0], HasSubstr(R"("level":"ERROR","msg":"event log storage changed")"));
  EXPECT_THAT(sink->Lines()[0], HasSubstr("the folder is gone"));
  EXPECT_EQ(LastSeq(), last);
  EXPECT_TRUE(base::Is(TryAppend(), store::kErrFolderChanged));
  Abandon();
}

}  // namespace
