// Against a real nats-server with JetStream.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "platform/nats/conn.h"
#include "platform/nats/jetstream.h"
#include "platform/nats/kv.h"
#include "platform/nats/test_server.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace nats = orvel::nats;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// Keeps records and lets a test wait for one that holds a text.
class WaitableSink final : public base::log::Sink {
 public:
  void Write(std::string_view record) override {
    orvel::base::MutexLock lock(mu_);
    records_.emplace_back(record);
    cv_.NotifyAll();
  }
  // The first record holding text, or "" after 20 s.
  std::string WaitFor(std::string_view text) {
    orvel::base::MutexLock lock(mu_);
    std::string found;
    cv_.WaitFor(lock, std::chrono::seconds(20), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      for (const std::string& r : records_) {
        if (r.find(text) != std::string::npos) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  orvel::base::Mutex mu_;
  orvel::base::CondVar cv_;
  std::vector<std::string> records_;
};

base::Context Timeout(absl::Duration d) {
  // The canceler is dropped: the deadline alone ends the context.
  return base::WithTimeout(base::Context(), d).first;
}

TEST(Connection, PublishesAndReceivesAndStopsWaitingOnCancelOrUnsubscribe) {
  ORVEL_START_NATS_OR_SKIP(server);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto conn, nats::Connect(server->url(), {.name = "test"}));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto sub, conn->Subscribe("orvel.results.*"));
  ORVEL_ASSERT_OK(conn->Publish("orvel.results.e1", "hello"));
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::Msg msg, sub->Next(Timeout(absl::Seconds(5))));
  EXPECT_EQ(msg.Subject(), "orvel.results.e1");
  EXPECT_EQ(msg.Data(), "hello");
  EXPECT_FALSE(msg.Metadata().ok()) << "a plain message has no JetStream metadata";

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, &cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto next = sub->Next(ctx);
  canceller.join();
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(base::Is(next.error(), base::kErrCanceled)) << next.error().Text();

  // An unsubscribe from another thread wakes a Next that has no deadline.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sub->Unsubscribe().ok());
  });
  const absl::Time start = absl::Now();
  next = sub->Next(base::Context());
  stopper.join();
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(base::Is(next.error(), nats::kErrInvalidSubscription)) << next.error().Text();
  EXPECT_LT(absl::Now() - start, absl::Seconds(2));
  ORVEL_EXPECT_OK(sub->Unsubscribe());

  ORVEL_EXPECT_OK(conn->Drain(absl::Seconds(5)));
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_TRUE(base::Is(conn->Publish("x", "y"), nats::kErrConnectionClosed));
  ORVEL_EXPECT_OK(conn->Drain(absl::Seconds(5))) << "a second drain does nothing";
}

TEST(Connection, ComparesTheServersVersion) {
  ORVEL_START_NATS_OR_SKIP(server);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto conn, nats::Connect(server->url()));
  // Debian's nats-server is 2.9.10; a newer one still passes the first rows.
  EXPECT_TRUE(conn->ServerVersionAtLeast(2, 9, 0));
  EXPECT_TRUE(conn->ServerVersionAtLeast(2, 0, 99));
  EXPECT_TRUE(conn->ServerVersionAtLeast(1, 99, 99));
  EXPECT_FALSE(conn->ServerVersionAtLeast(3, 0, 0));
  EXPECT_FALSE(conn->ServerVersionAtLeast(99, 0, 0));
  conn->Close();
  EXPECT_FALSE(conn->ServerVersionAtLeast(0, 0, 0)) << "a closed connection is on no server";
}

TEST(Connection, ReportsTheServersMaxPayloadAndTheClientHoldsToIt) {
  ORVEL_FIND_PROGRAM_OR_SKIP(program, "nats-server");
  orvel::testutil::TempDir dir;
  const std::string config = dir.Join("small.conf");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(config, "max_payload: 65536\n"));
  struct Case {
    std::vector<std::string> args;
    int64_t want;
  } cases[] = {{{}, 1 << 20}, {{"-c", config}, 65536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ORVEL_ASSERT_OK_AND_ASSIGN(auto server, nats::TestServer::Start(program, c.args));
    ORVEL_ASSERT_OK_AND_ASSIGN(auto conn, nats::Connect(server->url()));
    EXPECT_EQ(conn->MaxPayload(), c.want);
    ORVEL_EXPECT_OK(conn->Publish("x", std::string(static_cast<size_t>(c.want) - 64, 'a')));
    EXPECT_FALSE(conn->Publish("x", std::string(static_cast<size_t>(c.want) + 1, 'a')).ok());
    conn->Close();
    EXPECT_EQ(conn->MaxPayload(), 0);
  }
}

TEST(Connection, AuthenticatesWithUserAndPasswordOrTokenAndNeverShowsThem) {
  ORVEL_FIND_PROGRAM_OR_SKIP(program, "nats-server");
  struct Case {
    std::vector<std::string> server_args;
    std::string good;  // user information that the server accepts
    std::string bad;
  };
  const Case cases[] = {
      {{"--user", "orvel", "--pass", "p@ss/w0rd"}, "orvel:p%40ss%2Fw0rd@", "orvel:WRONGPASS@"},
      {{"--auth", "s3cr3t-t0ken"}, "s3cr3t-t0ken@", "WRONGTOKEN@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.good);
    ORVEL_ASSERT_OK_AND_ASSIGN(auto server, nats::TestServer::Start(program, c.server_args));
    const std::string base_url = absl::StrCat("127.0.0.1:", server->port());
    auto logs = std::make_shared<WaitableSink>();
    ORVEL_ASSERT_OK_AND_ASSIGN(auto conn, nats::Connect(absl::StrCat("nats://", c.good, base_url),
                                                        {.logger = base::log::NewLogger(logs)}));
    ORVEL_EXPECT_OK(conn->Flush(Timeout(absl::Seconds(5))));
    EXPECT_THAT(conn->MaskedLocation(), HasSubstr("xxxxx@"));
    EXPECT_THAT(conn->MaskedLocation(), Not(HasSubstr("w0rd")));
    EXPECT_THAT(conn->MaskedLocation(), Not(HasSubstr("t0ken")));

    auto refused = nats::Connect(absl::StrCat("nats://", c.bad, base_url));
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().Text(), Not(HasSubstr("WRONG")));
    auto anonymous = nats::Connect(absl::StrCat("nats://", base_url));
    EXPECT_FALSE(anonymous.ok());

    // The line about a lost server shows where, but not the secret.
    server->Stop();
    const std::string line = logs->WaitFor("nats: disconnected");
    EXPECT_THAT(line, HasSubstr("xxxxx@127.0.0.1:"));
    EXPECT_THAT(line, Not(HasSubstr("w0rd")));
    EXPECT_THAT(line, Not(HasSubstr("t0ken")));
    conn->Close();
  }
}

TEST(Connection, ReportsAnUnreachableServerAndATLSMismatch) {
  ORVEL_START_NATS_OR_SKIP(server);
  const int port = server->port();
  server->Stop();
  auto down = nats::Connect(absl::StrCat("nats://u:SECRET@127.0.0.1:", port));
  ASSERT_FALSE(down.ok());
  EXPECT_THAT(down.error().Text(), HasSubstr("nats: "));
  EXPECT_THAT(down.error().Text(), Not(HasSubstr("SECRET")));

  ORVEL_START_NATS_OR_SKIP(plain);
  auto tls = nats::Connect(absl::StrCat("tls://u:SECRET@127.0.0.1:", plain->port()));
  ASSERT_FALSE(tls.ok()) << "a server without TLS refuses a client that asks for it";
  EXPECT_THAT(tls.error().Text(), Not(HasSubstr("SECRET")));
}

class JetStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_START_NATS_OR_SKIP(server);
    server_ = std::move(server);
    ORVEL_ASSERT_OK_AND_ASSIGN(conn_, nats::Connect(server_->url()));
    ORVEL_ASSERT_OK_AND_ASSIGN(js_, conn_->NewJetStream());
  }

  base::Context ctx_ = Timeout(absl::Seconds(10));
  std::unique_ptr<nats::TestServer> server_;
  std::unique_ptr<nats::Connection> conn_;
  std::unique_ptr<nats::JetStream> js_;
};

TEST_F(JetStreamTest, CreatesInspectsAndUpdatesStreams) {
  auto missing = js_->GetStreamInfo(ctx_, "WORK");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), nats::kErrStreamNotFound)) << missing.error().Text();

  nats::StreamConfig cfg{
      .name = "WORK", .subjects = {"work.>"}, .retention = nats::Retention::kWorkQueue};
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo created, js_->AddStream(ctx_, cfg));
  EXPECT_EQ(created.config.retention, nats::Retention::kWorkQueue);
  EXPECT_EQ(created.state.last_seq, 0u);

  cfg.subjects = {"other.>"};
  auto clash = js_->AddStream(ctx_, cfg);
  ASSERT_FALSE(clash.ok());
  ASSERT_NE(base::As<nats::ClientError>(clash.error()), nullptr);
  EXPECT_NE(base::As<nats::ClientError>(clash.error())->js_code, 0) << clash.error().Text();

  cfg.subjects = {"work.>", "jobs.>"};
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo updated, js_->UpdateStream(ctx_, cfg));
  EXPECT_THAT(updated.config.subjects, ElementsAre("work.>", "jobs.>"));

  ORVEL_ASSERT_OK_AND_ASSIGN(nats::PubAck a, js_->Publish(ctx_, "work.a", "1"));
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::PubAck b,
                             js_->Publish(ctx_, "jobs.b", "2", {{"Orvel-Test", "yes"}}));
  EXPECT_EQ(a.stream, "WORK");
  EXPECT_EQ(a.seq, 1u);
  EXPECT_EQ(b.seq, 2u);
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo info, js_->GetStreamInfo(ctx_, "WORK", "work.>"));
  EXPECT_EQ(info.state.last_seq, 2u);
  EXPECT_THAT(info.state.subjects, ElementsAre(Pair("work.a", 1u)));

  auto nowhere = js_->Publish(Timeout(absl::Milliseconds(500)), "nowhere.x", "1");
  EXPECT_FALSE(nowhere.ok()) << "no stream takes the subject";

  auto [done, cancel] = base::WithCancel(base::Context());
  cancel();
  auto cancelled = js_->GetStreamInfo(done, "WORK");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::kErrCanceled));
}

TEST_F(JetStreamTest, PullConsumerRedeliversARefusedMessageWithItsDeliveryCount) {
  ORVEL_ASSERT_OK(js_->AddStream(ctx_, {.name = "WORK",
                                        .subjects = {"work.>"},
                                        .retention = nats::Retention::kWorkQueue})
                      .status());
  nats::ConsumerConfig cc{.durable = "workers-work_eu",
                          .filter_subject = "work.eu",
                          .ack_wait = absl::Seconds(30),
                          .max_deliver = 4};
  ORVEL_ASSERT_OK(js_->AddOrUpdateConsumer(ctx_, "WORK", cc).status());
  cc.max_deliver = 5;
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::ConsumerInfo ci, js_->AddOrUpdateConsumer(ctx_, "WORK", cc));
  EXPECT_EQ(ci.max_deliver, 5) << "an existing durable is updated";
  EXPECT_EQ(ci.filter_subject, "work.eu");
  EXPECT_EQ(ci.ack_wait, absl::Seconds(30));

  auto unbound = js_->BindPull(ctx_, "WORK", "nobody");
  ASSERT_FALSE(unbound.ok());
  EXPECT_TRUE(base::Is(unbound.error(), nats::kErrConsumerNotFound)) << unbound.error().Text();

  ORVEL_ASSERT_OK_AND_ASSIGN(auto pull, js_->BindPull(ctx_, "WORK", "workers-work_eu"));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::vector<nats::Msg> none,
                             pull->Fetch(ctx_, 10, absl::Milliseconds(150)));
  EXPECT_TRUE(none.empty());

  ORVEL_ASSERT_OK(js_->Publish(ctx_, "work.eu", "job").status());
  ORVEL_ASSERT_OK_AND_ASSIGN(std::vector<nats::Msg> first, pull->Fetch(ctx_, 10, absl::Seconds(5)));
  ASSERT_EQ(first.size(), 1u);
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::MsgMetadata md1, first[0].Metadata());
  EXPECT_EQ(md1.num_delivered, 1u);
  EXPECT_EQ(md1.stream_seq, 1u);
  ORVEL_ASSERT_OK(first[0].Nak());
  ORVEL_ASSERT_OK(conn_->Flush(ctx_));

  ORVEL_ASSERT_OK_AND_ASSIGN(std::vector<nats::Msg> again, pull->Fetch(ctx_, 10, absl::Seconds(5)));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Data(), "job");
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::MsgMetadata md2, again[0].Metadata());
  EXPECT_EQ(md2.num_delivered, 2u);
  ORVEL_ASSERT_OK(again[0].Ack());
  ORVEL_ASSERT_OK(conn_->Flush(ctx_));
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo info, js_->GetStreamInfo(ctx_, "WORK"));
  EXPECT_EQ(info.state.msgs, 0u) << "the work queue drops an acknowledged message";

  // A Stop from another thread ends a Fetch that would wait for long.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(pull->Stop().ok());
  });
  auto stopped = pull->Fetch(base::Context(), 10, absl::Hours(1));
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(base::Is(stopped.error(), nats::kErrInvalidSubscription)) << stopped.error().Text();
}

TEST_F(JetStreamTest, OrderedConsumerReadsFromAStartSequence) {
  ORVEL_ASSERT_OK(js_->AddStream(ctx_, {.name = "EVENTS", .subjects = {"ev", "ev.>"}}).status());
  for (const char* subject : {"ev.a", "ev", "ev.b"}) {
    ORVEL_ASSERT_OK(js_->Publish(ctx_, subject, subject).status());
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(auto sub, js_->SubscribeOrdered(ctx_, "EVENTS", 2));
  std::vector<std::pair<uint64_t, uint64_t>> seen;  // stream seq, pending
  for (int i = 0; i < 2; ++i) {
    ORVEL_ASSERT_OK_AND_ASSIGN(nats::Msg m, sub->Next(ctx_));
    ORVEL_ASSERT_OK_AND_ASSIGN(nats::MsgMetadata md, m.Metadata());
    seen.emplace_back(md.stream_seq, md.num_pending);
  }
  EXPECT_THAT(seen, ElementsAre(Pair(2u, 1u), Pair(3u, 0u)));
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::ConsumerInfo info, sub->Info(ctx_));
  EXPECT_EQ(info.num_pending, 0u);
  EXPECT_EQ(info.delivered_consumer_seq, 2u);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto fresh, js_->SubscribeOrdered(ctx_, "EVENTS", 4));
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::ConsumerInfo fresh_info, fresh->Info(ctx_));
  EXPECT_EQ(fresh_info.num_pending, 0u);
  EXPECT_EQ(fresh_info.delivered_consumer_seq, 0u);
  ORVEL_ASSERT_OK(js_->Publish(ctx_, "ev.c", "c").status());
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::Msg next, sub->Next(ctx_));
  EXPECT_EQ(next.Subject(), "ev.c");
}

// Deletes the consumer behind an ordered subscription on the server, as
// the death of the server that held it does.
base::Status DeleteConsumer(nats::Connection& conn, const base::Context& ctx,
                            const std::string& stream, const std::string& name) {
  return conn.Request(ctx, absl::StrCat("$JS.API.CONSUMER.DELETE.", stream, ".", name), "")
      .status();
}

TEST_F(JetStreamTest, AnOrderedConsumerLostOnTheServerIsStartedAgainWhereItStopped) {
  auto sink = std::make_shared<WaitableSink>();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto conn,
                             nats::Connect(server_->url(), {.logger = base::log::NewLogger(sink)}));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto js, conn->NewJetStream());
  ORVEL_ASSERT_OK(js->AddStream(ctx_, {.name = "EVENTS", .subjects = {"ev.>"}}).status());
  ORVEL_ASSERT_OK(js->Publish(ctx_, "ev.a", "a").status());
  ORVEL_ASSERT_OK_AND_ASSIGN(auto sub, js->SubscribeOrdered(ctx_, "EVENTS", 0));
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto kv, js->CreateOrUpdateKeyValue(ctx_, {.bucket = "coord", .ttl = absl::Seconds(10)}));
  ORVEL_ASSERT_OK(kv->Put(ctx_, "m.before", "x").status());
  ORVEL_ASSERT_OK_AND_ASSIGN(auto watch, kv->Watch(ctx_, {"m.>"}));
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::Msg first, sub->Next(ctx_));
  EXPECT_EQ(first.Data(), "a");

  ORVEL_ASSERT_OK_AND_ASSIGN(nats::ConsumerInfo was, sub->Info(ctx_));
  ORVEL_ASSERT_OK(DeleteConsumer(*conn, ctx_, "EVENTS", was.name));
  // The watch has handed out nothing yet: it resumes where it began.
  const std::string watch_consumer = [&] {
    auto list = conn->Request(ctx_, "$JS.API.CONSUMER.NAMES.KV_coord", "");
    if (!list.ok()) return std::string();
    const std::string_view body = list->Data();
    const size_t open = body.find("[\"");
    if (open == std::string_view::npos) return std::string();
    const size_t close = body.find('"', open + 2);
    return std::string(body.substr(open + 2, close - open - 2));
  }();
  ASSERT_FALSE(watch_consumer.empty());
  ORVEL_ASSERT_OK(DeleteConsumer(*conn, ctx_, "KV_coord", watch_consumer));
  ORVEL_ASSERT_OK(js->Publish(ctx_, "ev.b", "b").status());
  ORVEL_ASSERT_OK(js->Publish(ctx_, "ev.c", "c").status());
  ORVEL_ASSERT_OK(kv->Put(ctx_, "m.after", "y").status());

  // The client notices the silence after twice the heartbeat (2 s) and
  // makes the consumer again from the last sequence it handed out.
  const base::Context wait = Timeout(absl::Seconds(20));
  std::vector<std::pair<uint64_t, std::string>> seen;
  for (int i = 0; i < 2; ++i) {
    ORVEL_ASSERT_OK_AND_ASSIGN(nats::Msg m, sub->Next(wait));
    ORVEL_ASSERT_OK_AND_ASSIGN(nats::MsgMetadata md, m.Metadata());
    seen.emplace_back(md.stream_seq, std::string(m.Data()));
  }
  EXPECT_THAT(seen, ElementsAre(Pair(2u, "b"), Pair(3u, "c")));
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::KVEntry changed, watch->Next(wait));
  EXPECT_EQ(changed.key, "m.after");
  EXPECT_EQ(changed.value, "y");
  // The client made the consumer again itself, on the missed heartbeat. Under
  // load it may be making it once more just now, so the name is asked for
  // until the server has one.
  std::string now_name;
  EXPECT_TRUE(orvel::testutil::Eventually([&] {
    auto now = sub->Info(Timeout(absl::Seconds(2)));
    if (now.ok()) now_name = now->name;
    return now.ok();
  })) << "the subscription never had a consumer again";
  EXPECT_NE(now_name, was.name);

  // Stopped, it stays stopped.
  ORVEL_ASSERT_OK(sub->Unsubscribe());
  auto after = sub->Next(ctx_);
  EXPECT_TRUE(!after.ok() && base::Is(after.error(), nats::kErrInvalidSubscription));
}

TEST_F(JetStreamTest, APublishNobodyTakesIsSentAgainUntilAStreamDoesOrTheWaitEnds) {
  // Nobody takes these subjects: the publish keeps trying for its wait,
  // then gives up.
  const absl::Time began = absl::Now();
  auto nobody = js_->Publish(Timeout(absl::Milliseconds(600)), "later.x", "x");
  ASSERT_FALSE(nobody.ok());
  EXPECT_TRUE(base::Is(nobody.error(), nats::kErrNoResponders)) << nobody.error().Text();
  EXPECT_GE(absl::Now() - began, absl::Milliseconds(300)) << "given up at the first refusal";

  // A stream that comes while the publish waits takes it, once.
  std::thread creator([&] {
    // Created a moment after the publish first finds nobody.
    (void)base::Context().WaitFor(absl::Milliseconds(300));
    js_->AddStream(ctx_, {.name = "LATER", .subjects = {"later.>"}}).status().IgnoreError();
  });
  auto taken = js_->Publish(Timeout(absl::Seconds(5)), "later.x", "x");
  creator.join();
  ORVEL_ASSERT_OK(taken.status());
  EXPECT_EQ(taken->stream, "LATER");
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo info, js_->GetStreamInfo(ctx_, "LATER"));
  EXPECT_EQ(info.state.msgs, 1u);
}

TEST_F(JetStreamTest, KeyValueBucketKeepsRevisionsAndWatchesChangesOnly) {
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto kv, js_->CreateOrUpdateKeyValue(ctx_, {.bucket = "coord", .ttl = absl::Seconds(10)}));
  EXPECT_EQ(kv->StreamName(), "KV_coord");
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t r1, kv->Put(ctx_, "membership.a", "a"));
  EXPECT_EQ(r1, 1u);

  // Opening again with another TTL updates the bucket and keeps its values.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      kv, js_->CreateOrUpdateKeyValue(ctx_, {.bucket = "coord", .ttl = absl::Seconds(20)}));
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo si, js_->GetStreamInfo(ctx_, "KV_coord"));
  EXPECT_EQ(si.config.max_age, absl::Seconds(20));
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::KVEntry got, kv->Get(ctx_, "membership.a"));
  EXPECT_EQ(got.value, "a");
  EXPECT_EQ(got.revision, r1);

  auto missing = kv->Get(ctx_, "membership.none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), nats::kErrKeyNotFound));
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::KVEntry direct, kv->GetDirect(ctx_, "membership.a"));
  EXPECT_EQ(direct.value, "a");
  EXPECT_EQ(direct.revision, r1);
  auto direct_missing = kv->GetDirect(ctx_, "membership.none");
  EXPECT_TRUE(!direct_missing.ok() && base::Is(direct_missing.error(), nats::kErrKeyNotFound))
      << direct_missing.status().ToString();

  auto exists = kv->Create(ctx_, "membership.a", "again");
  ASSERT_FALSE(exists.ok());
  EXPECT_TRUE(base::Is(exists.error(), nats::kErrKeyExists)) << exists.error().Text();
  auto stale = kv->Update(ctx_, "membership.a", "b", r1 + 7);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(base::Is(stale.error(), nats::kErrKeyExists)) << stale.error().Text();
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t r2, kv->Update(ctx_, "membership.a", "b", r1));

  ORVEL_ASSERT_OK_AND_ASSIGN(auto watch, kv->Watch(ctx_, {"membership", "membership.>"}));
  ORVEL_ASSERT_OK(kv->Purge(ctx_, "membership.a"));
  auto purged = kv->Get(ctx_, "membership.a");
  EXPECT_TRUE(!purged.ok() && base::Is(purged.error(), nats::kErrKeyNotFound));
  purged = kv->GetDirect(ctx_, "membership.a");
  EXPECT_TRUE(!purged.ok() && base::Is(purged.error(), nats::kErrKeyNotFound));
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t r4, kv->Create(ctx_, "membership.a", "back"));
  ORVEL_ASSERT_OK(kv->Put(ctx_, "other.x", "ignored").status());
  ORVEL_ASSERT_OK(kv->Put(ctx_, "membership", "bare").status());

  std::vector<std::tuple<std::string, nats::KVOp, std::string>> changes;
  uint64_t last_rev = r2;
  for (int i = 0; i < 3; ++i) {
    ORVEL_ASSERT_OK_AND_ASSIGN(nats::KVEntry e, watch->Next(ctx_));
    EXPECT_GT(e.revision, last_rev);
    last_rev = e.revision;
    changes.emplace_back(e.key, e.op, e.value);
  }
  EXPECT_THAT(changes, ElementsAre(std::make_tuple("membership.a", nats::KVOp::kPurge, ""),
                                   std::make_tuple("membership.a", nats::KVOp::kPut, "back"),
                                   std::make_tuple("membership", nats::KVOp::kPut, "bare")));
  EXPECT_GT(r4, r2);

  ORVEL_ASSERT_OK_AND_ASSIGN(si, js_->GetStreamInfo(ctx_, "KV_coord", "$KV.coord.>"));
  EXPECT_THAT(si.state.subjects,
              ElementsAre(Pair("$KV.coord.membership", 1u), Pair("$KV.coord.membership.a", 1u),
                          Pair("$KV.coord.other.x", 1u)));
  ORVEL_ASSERT_OK(watch->Stop());
  auto after = watch->Next(ctx_);
  EXPECT_TRUE(!after.ok() && base::Is(after.error(), nats::kErrInvalidSubscription));
}

}  // namespace
