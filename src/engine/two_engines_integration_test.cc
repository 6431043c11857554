// Two engine loops in one process over a real nats-server: the event log on
// JetStream, membership in the NATS key-value store and each engine's
// command bus on a connection of its own.

#include <gtest/gtest.h>

#include <memory>

#include "coordination/kv.h"
#include "engine/two_engines_testing.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "platform/nats/test_server.h"
#include "queue/queue.h"
#include "testutil/testutil.h"

namespace orvel::engine {
namespace {

// The test bodies are those the memory-backed tests use, so both backends are held to the same
// expectations; only the log, the store and the queues differ.
class TwoEnginesNATS : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a server the test is skipped here, before the log and the store exist.
    ORVEL_START_NATS_OR_SKIP(server);
    server_ = std::move(server);
    ORVEL_ASSERT_OK_AND_ASSIGN(
        auto transport,
        eventlog::NewTransport(server_->url(), eventlog::NewCodec("json").value(), {}, {}));
    log_ = eventlog::NewLog(std::move(transport));
    ORVEL_ASSERT_OK_AND_ASSIGN(kv_, coordination::NewNATSKV(base::Context::Background(),
                                                            server_->url(), absl::Hours(1), {}));
    cfg_ = testing::LoadCUE(dir_, "c.cue", testing::TwoHundredObjects());
    ASSERT_NE(cfg_, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp has skipped or failed fatally, so either pointer
    // may still be null.
    if (kv_) {
      ORVEL_EXPECT_OK(kv_->Close());
    }
    if (log_) {
      ORVEL_EXPECT_OK(log_->Close());
    }
  }

  // Declared first and so destroyed last: members go in reverse order, and the log and the store
  // are clients of this server.
  std::unique_ptr<nats::TestServer> server_;
  std::unique_ptr<eventlog::Log> log_;
  std::shared_ptr<coordination::KV> kv_;
  testutil::TempDir dir_;
  std::shared_ptr<const config::Config> cfg_;
};

TEST_F(TwoEnginesNATS, EachChecksOnlyItsHalfAndTheSurvivorTakesOverALeaver) {
  testing::ExpectHalvesThenTakeOver(*log_, kv_, cfg_);
}

TEST_F(TwoEnginesNATS, ACommandIsForwardedToItsOwnerAndAppliedOnce) {
  ORVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<queue::Queue> q1,
                             queue::NewNATSQueue(base::Context::Background(), server_->url(), {}));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<queue::Queue> q2,
                             queue::NewNATSQueue(base::Context::Background(), server_->url(), {}));
  testing::ExpectForwardedOnceAndStillNotOwnedDropped(*log_, kv_, cfg_, q1, q2);
  // The helper's engines are local to it and have stopped by now, even if one of its assertions
  // returned early, so no command loop still uses the queues.
  ORVEL_EXPECT_OK(q1->Close());
  ORVEL_EXPECT_OK(q2->Close());
}

}  // namespace
}  // namespace orvel::engine
