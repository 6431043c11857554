// Replay over the NATS transport, against a real nats-server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "base/log.h"
#include "engine/large_seed_testing.h"
#include "engine/replay.h"
#include "engine/replay_testing.h"
#include "engine/snapshot_format.h"
#include "engine/snapshotter.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "graph/graph.h"
#include "platform/nats/conn.h"
#include "platform/nats/jetstream.h"
#include "platform/nats/kv.h"
#include "platform/nats/test_server.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace engine = orvel::engine;
namespace graph = orvel::graph;
namespace nats = orvel::nats;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The comparison lives in a shared helper that takes any eventlog::Log; this test only supplies
// one backed by the server.
TEST(ReplayNATS, FromSnapshotPlusTheRestEqualsAFullReplay) {
  ORVEL_START_NATS_OR_SKIP(server);
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto transport,
      eventlog::NewTransport(server->url(), eventlog::NewCodec("json").value(), {}, {}));
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(transport));
  engine::testing::ExpectSnapshotPlusRestEqualsFullReplay(*log);
  ORVEL_EXPECT_OK(log->Close());
}

// 3 000 objects make about 2 MB, above the server's max payload of 1 MiB.
TEST(ReplayNATS, ASnapshotInPiecesIsRestoredAndADamagedOneRefused) {
  ORVEL_START_NATS_OR_SKIP(server);
  // One 30-second deadline covers every later call that takes ctx, from the append to the final
  // replay.
  const base::Context ctx = base::WithTimeout(base::Context(), absl::Seconds(30)).first;
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto transport,
      eventlog::NewTransport(server->url(), eventlog::NewCodec("json").value(), {}, {}));
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(transport));
  const std::vector<eventlog::Payload> three = {
      engine::testing::Executed(orvel::state::NewHostID("a"), orvel::state::Status::kOk, "up", 1),
      engine::testing::Executed(orvel::state::NewHostID("b"), orvel::state::Status::kOk, "up", 1),
      engine::testing::Executed(orvel::state::NewHostID("c"), orvel::state::Status::kOk, "up", 1)};
  // LoadSnapshot refuses a snapshot whose seq is past the log's last one as "beyond_log", so the
  // log must hold as many events as the seed claims to have folded. With two events and a seed at
  // 3, the restore below would fail.
  ASSERT_EQ(three.size(), engine::testing::kLargeSeedLastSeq);
  ORVEL_ASSERT_OK(log->Append(ctx, {1, "engine-1"}, three));

  const engine::ReplaySeed seed = engine::testing::LargeSeed(300, 9);
  ASSERT_EQ(seed.StateCount(), 3000u);
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Snapshot snap, engine::EncodeSnapshot(seed));
  // 3 << 19 is 1 572 864 bytes, or 1.5 MiB, so the state cannot fit in one message of 1 MiB.
  EXPECT_GT(snap.state.size(), size_t{3} << 19);
  engine::LogSnapshotStore store(*log);  // as the snapshotter saves
  ORVEL_ASSERT_OK(store.SaveSnapshot(ctx, snap));

  auto sink = std::make_shared<base::log::MemorySink>();
  engine::testing::RecordingObserver observer;
  // LoadSnapshot rather than Replay, so that the checks below see the snapshot's content alone,
  // with no event folded on top.
  ORVEL_ASSERT_OK_AND_ASSIGN(engine::ReplaySeed restored,
                             engine::LoadSnapshot(ctx, *log, base::log::NewLogger(sink), observer));
  EXPECT_THAT(observer.refused(), IsEmpty());
  EXPECT_THAT(observer.restored(), ElementsAre(engine::testing::kLargeSeedLastSeq));
  EXPECT_EQ(restored.StateCount(), 3000u);
  // Exactly one line, so a warning about a refusal would fail this too.
  EXPECT_THAT(sink->Lines(), ElementsAre(HasSubstr("engine: snapshot restored")));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both states, megabytes of them, on a
  // mismatch.
  EXPECT_TRUE(engine::EncodeSnapshot(restored).value().state == snap.state)
      << "the restored seed encodes to other bytes";

  // A piece changed behind the manifest's back: refused, and the log
  // replayed from its start.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto conn, nats::Connect(server->url()));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto js, conn->NewJetStream());
  // A key-value bucket is a stream named KV_ plus the bucket, with one subject per key. The filter
  // lists just the pieces, and at least two of them prove that the snapshot was split.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      nats::StreamInfo info,
      js->GetStreamInfo(ctx, "KV_orvel-snapshots", "$KV.orvel-snapshots.engine.pieces.>"));
  ASSERT_GE(info.state.subjects.size(), 2u);
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto kv, js->CreateOrUpdateKeyValue(ctx, {.bucket = "orvel-snapshots", .history = 1}));
  // Put takes a key, not a subject: "$KV.orvel-snapshots.engine.pieces.x" becomes
  // "engine.pieces.x". Whichever piece comes first will do.
  const std::string piece =
      info.state.subjects.begin()->first.substr(std::string_view("$KV.orvel-snapshots.").size());
  ORVEL_ASSERT_OK(kv->Put(ctx, piece, "{}").status());
  graph::Reachability reach = graph::NewReachability(nullptr);
  ORVEL_ASSERT_OK_AND_ASSIGN(engine::ReplaySeed replayed,
                             engine::Replay(ctx, *log, reach, {}, observer));
  EXPECT_THAT(observer.refused(), ElementsAre("decode"));
  // The row count tells the two paths apart: 3 rows come from the events, 3000 would come from the
  // snapshot. LastSeq is 3 either way.
  EXPECT_EQ(replayed.StateCount(), 3u);
  EXPECT_EQ(replayed.LastSeq(), engine::testing::kLargeSeedLastSeq);
  conn->Close();
  ORVEL_EXPECT_OK(log->Close());
}

}  // namespace
