// Replay over the NATS transport, against a real nats-server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "engine/replay_testing.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "platform/nats/test_server.h"
#include "testutil/testutil.h"

namespace {

namespace eventlog = orvel::eventlog;
namespace engine = orvel::engine;

TEST(ReplayNATS, FromSnapshotPlusTheRestEqualsAFullReplay) {
  ORVEL_START_NATS_OR_SKIP(server);
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto transport,
      eventlog::NewTransport(server->url(), eventlog::NewCodec("json").value(), {}, {}));
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(transport));
  engine::testing::ExpectSnapshotPlusRestEqualsFullReplay(*log);
  ORVEL_EXPECT_OK(log->Close());
}

}  // namespace
