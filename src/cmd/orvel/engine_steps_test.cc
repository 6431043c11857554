// The boot generation event and the command-bus wiring of the engine
// composition: what each gives, and each failure as it ends the start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "cmd/orvel/engine_role.h"
#include "cmd/orvel/orvel_testing.h"
#include "cmd/orvel/wiring.h"
#include "eventlog/log.h"
#include "internal/metrics/cmdbus_metrics.h"
#include "internal/metrics/registry.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace cmd = orvel::cmd;
namespace eventlog = orvel::eventlog;
using ::testing::HasSubstr;
using ::testing::Not;

// Where a memory transport's writes break.
struct Faults {
  bool writer = false;
  bool write = false;
  bool close = false;  // of the write stream
  bool flush = false;
};

class FaultyWriteStream final : public eventlog::WriteStream {
 public:
  FaultyWriteStream(std::unique_ptr<eventlog::WriteStream> inner, Faults faults)
      : inner_(std::move(inner)), faults_(faults) {}
  base::Result<size_t> Write(const base::Context& ctx, eventlog::Event event) override {
    if (faults_.write) return base::Error("write refused");
    return inner_->Write(ctx, std::move(event));
  }
  base::Status Flush(const base::Context& ctx) override {
    if (faults_.flush) return base::Error("flush refused");
    return inner_->Flush(ctx);
  }
  base::Status Err() const override { return inner_->Err(); }
  base::Status Close() override {
    base::Status st = inner_->Close();
    if (faults_.close) return base::Error("close refused");
    return st;
  }

 private:
  std::unique_ptr<eventlog::WriteStream> inner_;
  Faults faults_;
};

class FaultyTransport final : public eventlog::Transport {
 public:
  explicit FaultyTransport(Faults faults)
      : inner_(eventlog::NewMemoryTransport()), faults_(faults) {}
  base::Status Close() override { return inner_->Close(); }
  eventlog::Durability Durability() const override { return inner_->Durability(); }
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override { return inner_->LastSeq(ctx); }
  base::Result<eventlog::Snapshot> LoadSnapshot(const base::Context& ctx) override {
    return inner_->LoadSnapshot(ctx);
  }
  base::Result<std::unique_ptr<eventlog::ReadStream>> Reader(
      const base::Context& ctx, const eventlog::Position& position) override {
    return inner_->Reader(ctx, position);
  }
  base::Status SaveSnapshot(const base::Context& ctx, eventlog::Snapshot snapshot) override {
    return inner_->SaveSnapshot(ctx, std::move(snapshot));
  }
  base::Result<std::unique_ptr<eventlog::WriteStream>> Writer(const base::Context& ctx) override {
    if (faults_.writer) return base::Error("disk gone");
    ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<eventlog::WriteStream> w, inner_->Writer(ctx));
    return std::unique_ptr<eventlog::WriteStream>(
        std::make_unique<FaultyWriteStream>(std::move(w), faults_));
  }

 private:
  std::unique_ptr<eventlog::Transport> inner_;
  Faults faults_;
};

std::vector<eventlog::Event> Events(eventlog::Log& log) {
  std::vector<eventlog::Event> out;
  std::unique_ptr<eventlog::ReadStream> s = log.Read(base::Context::Background(), {});
  while (s->Next(base::Context::Background())) out.push_back(s->Data());
  EXPECT_TRUE(s->Err().ok()) << s->Err().ToString();
  s->Close().IgnoreError();
  return out;
}

TEST(RecordBootGeneration, AppendsOneStampedEventOrNamesTheFailure) {
  const base::Time at = base::Time::FromUnixSeconds(1'800'000'000);
  struct Case {
    std::string name;
    Faults faults;
    bool closed = false;  // the log closed before the append
    std::string want;     // empty: the event is appended
  };
  const Case cases[] = {
      {"appended", {}, false, ""},
      {"log closed", {}, true, "record boot generation: eventlog: log closed"},
      {"no write stream", {.writer = true}, false, "record boot generation: disk gone"},
      {"write refused", {.write = true}, false, "record boot generation: write refused"},
      {"write and close refused",
       {.write = true, .close = true},
       false,
       "record boot generation: write refused\nclose refused"},
      {"flush refused", {.flush = true}, false, "record boot generation: flush refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<eventlog::Log> log =
        eventlog::NewLog(std::make_unique<FaultyTransport>(c.faults));
    if (c.closed) {
      ORVEL_ASSERT_OK(log->Close());
    }
    base::Status st =
        cmd::RecordBootGeneration(base::Context::Background(), *log, 7, "gen-1", 3, "e1", at);
    if (!c.want.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.want);
      // A refused append leaves nothing behind.
      ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t last, log->LastSeq(base::Context::Background()));
      EXPECT_EQ(last, 0u);
      continue;
    }
    ORVEL_ASSERT_OK(st);
    const std::vector<eventlog::Event> events = Events(*log);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].seq, 1u);
    EXPECT_EQ(events[0].epoch, 3u);
    EXPECT_EQ(events[0].writer, "e1");
    EXPECT_EQ(events[0].at, at);
    const auto* reloaded = std::get_if<eventlog::ConfigReloaded>(events[0].payload.get());
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(*reloaded, eventlog::NewConfigReloaded(7, 0, 0, 0, at, "gen-1"));
    ORVEL_EXPECT_OK(log->Close());
  }
}

TEST(NewCmdbusWiring, NoneInMemoryElseTheQueueOrItsFailure) {
  auto registry = orvel::metrics::NewRegistry();
  auto cmdbus_metrics = orvel::metrics::NewCmdbusMetrics(*registry);
  struct Case {
    std::string coordination;
    std::string want;
  };
  // None of these reaches a server; a reachable one is the integration
  // test's.
  const Case cases[] = {
      {"redis://u:secret@h:6379", R"(cmd/orvel: cmdbus: queue: unsupported scheme "redis")"},
      {"nats://u:secret@h\n",
       R"(cmd/orvel: cmdbus: queue: parse url "nats://u:xxxxx@h\n": invalid control character )"
       R"(in URL)"},
      {"nats://u:secret@h:port",
       R"(cmd/orvel: cmdbus: queue: nats connect "nats://u:xxxxx@h:port": nats: location )"
       R"("nats://u:xxxxx@h:port": port "port" is not a number from 1 to 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coordination);
    base::Result<cmd::CmdbusWiring> w = cmd::NewCmdbusWiring(
        {}, cmdbus_metrics,
        cmd::testing::SettingsOf({"-config", "c.cue", "-coordination", c.coordination}));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Text(), c.want);
    EXPECT_THAT(w.error().Text(), Not(HasSubstr("secret")));
  }

  ORVEL_ASSERT_OK_AND_ASSIGN(
      cmd::CmdbusWiring memory,
      cmd::NewCmdbusWiring({}, cmdbus_metrics, cmd::testing::SettingsOf({"-config", "c.cue"})));
  EXPECT_EQ(memory.bus, nullptr);
  EXPECT_EQ(memory.ingress, nullptr);
  EXPECT_EQ(memory.queue, nullptr);
}

}  // namespace
