/*
 * Runs KVProgress against an in-memory store and captures its log. The tests write records both
 * through Store and straight into the store, which lets them plant a neighbour's key or a bad
 * value and then see what Load returns.
 */
#include "sink/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "clock/fake.h"
#include "coordination/kv.h"
#include "sink/test_helpers.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace coordination = orvel::coordination;
namespace sink = orvel::sink;
using ::testing::HasSubstr;
using ::testing::Optional;

class KVProgressTest : public ::testing::Test {
 protected:
  base::Context ctx_;
  // The store runs on a fake clock, so the real time a test takes has no effect on it.
  std::unique_ptr<coordination::KV> kv_ =
      coordination::NewMemoryKV(absl::Hours(1), std::make_shared<clock::Fake>(sink::testing::kAt));
  std::shared_ptr<base::log::MemorySink> log_ = std::make_shared<base::log::MemorySink>();
  // Holds a reference to the store, so it must stay declared after kv_: it is then built later and
  // destroyed earlier.
  sink::KVProgress progress_{*kv_, "ch", "a", base::log::NewLogger(log_)};
};

TEST_F(KVProgressTest, KeepsOneRecordPerSinkAndProcess) {
  EXPECT_EQ(sink::ProgressKey("ch", "a"), "sink/progress/ch/a");
  ORVEL_ASSERT_OK_AND_ASSIGN(std::optional<uint64_t> none, progress_.Load(ctx_));
  EXPECT_EQ(none, std::nullopt);
  // Keys that merely begin like ours belong to others.
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "sink/progress/ch/ab", "900"));
  ORVEL_ASSERT_OK_AND_ASSIGN(none, progress_.Load(ctx_));
  EXPECT_EQ(none, std::nullopt);

  // The second call replaces the first record, so Load must give 42.
  progress_.Store(ctx_, 41);
  progress_.Store(ctx_, 42);
  ORVEL_ASSERT_OK_AND_ASSIGN(std::optional<uint64_t> got, progress_.Load(ctx_));
  EXPECT_THAT(got, Optional(42u));
  // Store returns no status; an empty log is the sign that neither call failed.
  EXPECT_EQ(log_->Text(), "");
}

TEST_F(KVProgressTest, Failures) {
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "sink/progress/ch/a", "forty"));
  base::Result<std::optional<uint64_t>> bad = progress_.Load(ctx_);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), HasSubstr("sink: progress: load \"sink/progress/ch/a\": "));

  // Closing the store makes later calls fail. Load must keep the cause recognisable through its
  // added prefix, while Store may only log it.
  ORVEL_ASSERT_OK(kv_->Close());
  base::Result<std::optional<uint64_t>> closed = progress_.Load(ctx_);
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(base::Is(closed.error(), coordination::kErrClosed));
  progress_.Store(ctx_, 7);
  EXPECT_THAT(log_->Text(),
              HasSubstr(R"(msg="sink progress: store" sink=ch error="coordination: closed")"));
}

}  // namespace
