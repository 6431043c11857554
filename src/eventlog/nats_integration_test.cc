// The NATS transport against a real nats-server (Debian's is 2.9.10: no
// stream metadata and no per-message time to live, so the codec sits in
// the description and retention is purged by Compact).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "base/time.h"
#include "eventlog/compaction.h"
#include "eventlog/event.h"
#include "eventlog/follower.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/nats_format.h"
#include "eventlog/nats_snapshot.h"
#include "eventlog/nats_transport.h"
#include "eventlog/payload.h"
#include "eventlog/snapshot_json.h"
#include "platform/nats/conn.h"
#include "platform/nats/jetstream.h"
#include "platform/nats/kv.h"
#include "platform/nats/test_server.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/nats_cluster.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace nats = orvel::nats;
namespace state = orvel::state;
using eventlog::Event;
using eventlog::Payload;
using eventlog::Position;
using eventlog::Snapshot;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Noon UTC, carried in a zone one hour east, so it reads 13:00+01:00. Each event these helpers
// build has this one fixed time, so a test of ages has to use the time the server stored the
// message instead.
const base::Time kAt(absl::FromUnixSeconds(1772366400), absl::FixedTimeZone(3600));
// Epoch 4 and writer "engine-1"; a later test decodes a message body and looks for exactly these
// two values.
const eventlog::Stamp kStamp{4, "engine-1"};
const state::ObjectID kID = state::NewServiceID("web1", "http");

// Only the output varies between calls. Two calls with the same text build equal payloads, so
// tests can compare an event that was read back with a freshly built one.
Payload Check(std::string output = "ok") {
  return eventlog::NewCheckExecuted(state::NewCheckResult(
      kID, state::Status::kOk, std::move(output), "", kAt, absl::Milliseconds(1)));
}
Payload Changed() { return eventlog::NewStateChanged(kID, {}, {}, kAt); }
Payload Handled() {
  return eventlog::NewHandlerExecuted(
      "restart", state::HandlerTrigger::kHard,
      state::NewCheckResult(kID, state::Status::kOk, "OK", "", kAt, absl::Milliseconds(1)));
}
Payload Sent() { return eventlog::NewNotificationSent(kID, "n1", "ops", kAt); }

// Reduces events to their sequence numbers in reading order, which shows gaps, order and
// duplicates in a single matcher.
std::vector<uint64_t> Seqs(const std::vector<Event>& events) {
  std::vector<uint64_t> out;
  for (const Event& e : events) out.push_back(e.seq);
  return out;
}

// Asks a stream how far it has read, counting messages that a type filter skipped. The cast is to
// a reference, so a stream that is no Scanner throws instead of giving a wrong number.
uint64_t ScannedOf(const eventlog::ReadStream& s) {
  return dynamic_cast<const eventlog::Scanner&>(s).Scanned();
}

// The JSON codec under another name.
class RenamedCodec final : public eventlog::EventCodec {
 public:
  // Both directions delegate to the real JSON codec, so the bytes are identical and the name is
  // all that can make a transport refuse this codec.
  explicit RenamedCodec(std::string name) : name_(std::move(name)) {}
  base::Result<eventlog::Envelope> Decode(std::string_view bytes) const override {
    return json_->Decode(bytes);
  }
  base::Result<std::string> Encode(const eventlog::Envelope& e) const override {
    return json_->Encode(e);
  }
  std::string_view Name() const override { return name_; }

 private:
  const std::shared_ptr<const eventlog::EventCodec> json_ = eventlog::NewCodec("json").value();
  const std::string name_;
};

// Gives each test a nats-server of its own, a transport opened on demand, and a separate
// connection that inspects what the transport left on the server.
class NATSTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_START_NATS_OR_SKIP(server);
    // The fixture takes ownership so that the server outlives SetUp; the local variable would
    // otherwise end with it.
    server_ = std::move(server);
    ORVEL_ASSERT_OK_AND_ASSIGN(conn_, nats::Connect(server_->url()));
    ORVEL_ASSERT_OK_AND_ASSIGN(js_, conn_->NewJetStream());
  }

  base::Result<std::unique_ptr<eventlog::Transport>> TryOpen(
      std::shared_ptr<const eventlog::EventCodec> codec = nullptr, base::log::Logger logger = {}) {
    // A null codec stands for the plain JSON one, so a test that only wants its own logger can
    // pass nullptr first.
    if (codec == nullptr) codec = json_;
    return eventlog::NewNATSTransport(server_->url(), std::move(codec), {}, std::move(logger));
  }
  std::unique_ptr<eventlog::Transport> Open() {
    // A failed open is recorded here and returned as null. EXPECT does not stop the test, so
    // callers check for null before using the result.
    auto t = TryOpen();
    EXPECT_TRUE(t.ok()) << t.error().Text();
    return t.ok() ? std::move(t).value() : nullptr;
  }

  // Writes the payloads in order through a new writer and flushes it. The events carry seq 0
  // because the stream assigns the real numbers. An ASSERT that fails in here leaves only this
  // helper, not the calling test.
  void Append(eventlog::Transport& t, std::vector<Payload> payloads) {
    ORVEL_ASSERT_OK_AND_ASSIGN(auto w, t.Writer(ctx_));
    for (Payload& p : payloads) {
      ORVEL_ASSERT_OK(
          w->Write(ctx_, eventlog::NewEvent(0, kStamp, std::make_shared<const Payload>(p))));
    }
    ORVEL_ASSERT_OK(w->Flush(ctx_));
  }

  // Everything a read from position yields, and how it ended.
  std::pair<std::vector<Event>, base::Status> ReadAll(eventlog::Transport& t, Position position) {
    // Meant for positions that do not follow: the loop runs until Next returns false, which on a
    // plain read happens at the end of the log. A following position would keep waiting until ctx_
    // expires.
    auto stream = t.Reader(ctx_, position);
    if (!stream.ok()) return {{}, stream.error()};
    std::vector<Event> out;
    while ((*stream)->Next(ctx_)) out.push_back((*stream)->Data());
    // The status is taken before Close and returned beside the events, so a read that breaks
    // halfway still shows what it delivered first.
    base::Status st = (*stream)->Err();
    ORVEL_EXPECT_OK((*stream)->Close());
    return {out, st};
  }

  // Asks the server over the raw API and parses the reply with the transport's own parser, which
  // gives the subjects and the codec marker as they are stored.
  eventlog::NATSStreamInfo RawInfo() {
    auto reply = conn_->Request(ctx_, eventlog::kNATSStreamInfoAPI, "");
    EXPECT_TRUE(reply.ok());
    auto info = eventlog::ParseNATSStreamInfo(reply->Data());
    EXPECT_TRUE(info.ok()) << info.error().Text();
    return info.ok() ? *info : eventlog::NATSStreamInfo{};
  }

  // The time the server stored each message, in stream order.
  std::vector<base::Time> StoredTimes(size_t n) {
    std::vector<base::Time> out;
    // Starts at sequence 1, so on a log without gaps entry i of the result belongs to the event
    // with seq i + 1.
    auto sub = js_->SubscribeOrdered(ctx_, eventlog::kNATSStream, 1);
    EXPECT_TRUE(sub.ok());
    // Asks for exactly n messages, since a subscription has no end of its own. A failure leaves
    // the result short, which is why callers check its size before indexing.
    for (size_t i = 0; sub.ok() && i < n; ++i) {
      auto m = (*sub)->Next(ctx_);
      EXPECT_TRUE(m.ok());
      if (!m.ok()) break;
      out.push_back(m->Metadata()->timestamp);
    }
    return out;
  }

  // One deadline of 20 seconds for the whole test. It starts when the fixture is constructed, so
  // everything done with ctx_ draws on the same allowance.
  base::Context ctx_ = base::WithTimeout(base::Context(), absl::Seconds(20)).first;
  const std::shared_ptr<const eventlog::EventCodec> json_ = eventlog::NewCodec("json").value();
  // Declared before the connection and the JetStream handle. Members are destroyed in reverse
  // order, so both clients are gone before the server stops.
  std::unique_ptr<nats::TestServer> server_;
  // An inspector's own connection.
  std::unique_ptr<nats::Connection> conn_;
  std::unique_ptr<nats::JetStream> js_;
};

TEST_F(NATSTransportTest, OpeningCreatesTheStreamAndTheBucketAndLogsTheMode) {
  auto sink = std::make_shared<base::log::MemorySink>();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto t, TryOpen(nullptr, base::log::NewLogger(sink)));
  // Exactly one line: opening a fresh log reports its mode once and logs nothing else.
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0],
              HasSubstr(R"(msg="event log on nats" stream=ORVEL_EVENTS replicas=1 )"
                        R"(codec_marker="stream description" retention="purged by compaction")"));

  const eventlog::NATSStreamInfo info = RawInfo();
  EXPECT_THAT(info.subjects, ElementsAre("orvel.events", "orvel.events.>"));
  EXPECT_EQ(info.codec, "json");
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo stream,
                             js_->GetStreamInfo(ctx_, eventlog::kNATSStream));
  EXPECT_EQ(stream.config.retention, nats::Retention::kLimits);
  EXPECT_EQ(stream.config.storage, nats::Storage::kFile);
  // In JetStream -1 means no limit, and a zero age means no expiry. The server therefore drops
  // nothing by itself, and old events leave only through compaction.
  EXPECT_EQ(stream.config.max_msgs, -1);
  EXPECT_EQ(stream.config.max_age, absl::ZeroDuration());
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo bucket,
                             js_->GetStreamInfo(ctx_, "KV_orvel-snapshots"));
  // One message per subject means that the bucket keeps just the latest value of each key.
  EXPECT_EQ(bucket.config.max_msgs_per_subject, 1);

  const eventlog::Durability d = t->Durability();
  EXPECT_TRUE(d.persistent && d.replay_from_seq && d.shared);
  // The fallback of 99 differs from the expected 0, so a failed call cannot pass for an empty log.
  EXPECT_EQ(t->LastSeq(ctx_).value_or(99), 0u);
  ORVEL_EXPECT_OK(t->Close());

  // The location's scheme picks this transport.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto chosen, eventlog::NewTransport(server_->url(), json_, {}, {}));
  // Only the server's URL was given to the general factory, so a shared log shows that it chose
  // NATS from the location.
  EXPECT_TRUE(chosen->Durability().shared);
  ORVEL_EXPECT_OK(chosen->Close());
}

TEST_F(NATSTransportTest, ReopeningContinuesTheLogWithItsNumbers) {
  auto first = Open();
  ASSERT_NE(first, nullptr);
  Append(*first, {Check("a"), Changed()});
  // Closed before the second open, so whatever the second transport knows about the log comes from
  // the server.
  ORVEL_ASSERT_OK(first->Close());

  auto again = Open();
  ASSERT_NE(again, nullptr);
  Append(*again, {Check("b")});
  // Two events from the first transport and one from the second: numbering goes on at 3 and does
  // not restart at 1.
  EXPECT_EQ(again->LastSeq(ctx_).value_or(0), 3u);
  auto [events, st] = ReadAll(*again, {});
  ORVEL_EXPECT_OK(st);
  ASSERT_THAT(Seqs(events), ElementsAre(1, 2, 3));
  // The events were written with seq 0 and come back with the stream's numbers, while stamp and
  // payload are unchanged.
  EXPECT_EQ(events[0], eventlog::NewEvent(1, kStamp, Check("a")));
  EXPECT_EQ(events[2], eventlog::NewEvent(3, kStamp, Check("b")));
  ORVEL_EXPECT_OK(again->Close());
}

TEST_F(NATSTransportTest, RefusesAStreamOfAnotherCodecBeforeWritingAnything) {
  struct Case {
    std::string name;
    std::string description;  // of a stream made by hand; empty: made by the transport
    // The name the second open gives its codec; the bytes that codec would write are JSON in every
    // case.
    std::string opened_with;
    std::string want;
  } cases[] = {
      {"another codec", "", "xml",
       R"(eventlog: nats stream "ORVEL_EVENTS" was written with codec "json", opened with codec "xml")"},
      {"no marker", "events of another program", "json",
       R"(eventlog: nats stream "ORVEL_EVENTS" was written with codec "", opened with codec "json")"},
      {"a marker among words", "kept by ops orvel_codec=gob since May", "json",
       R"(eventlog: nats stream "ORVEL_EVENTS" was written with codec "gob", opened with codec "json")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own server, because the stream name is fixed and the previous case's
    // stream would be in the way.
    ORVEL_START_NATS_OR_SKIP(server);
    ORVEL_ASSERT_OK_AND_ASSIGN(auto conn, nats::Connect(server->url()));
    // With no description the transport itself makes the stream, and with it the "json" marker
    // that the second open then runs into.
    if (c.description.empty()) {
      ORVEL_ASSERT_OK_AND_ASSIGN(auto t, eventlog::NewNATSTransport(server->url(), json_, {}, {}));
      ORVEL_ASSERT_OK(t->Close());
    } else {
      ORVEL_ASSERT_OK(conn->Request(ctx_, eventlog::kNATSStreamCreateAPI,
                                    R"({"name":"ORVEL_EVENTS","subjects":["orvel.events"],)"
                                    R"("retention":"limits","storage":"file","description":")" +
                                        c.description + R"("})"));
    }
    auto refused = eventlog::NewNATSTransport(
        server->url(), std::make_shared<RenamedCodec>(c.opened_with), {}, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Text(), c.want);

    ORVEL_ASSERT_OK_AND_ASSIGN(auto js, conn->NewJetStream());
    ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo stream,
                               js->GetStreamInfo(ctx_, eventlog::kNATSStream));
    // No message in the stream: the refusal comes before anything is published.
    EXPECT_EQ(stream.state.msgs, 0u);
    // Checked only for streams made by hand. There the single subject is still alone and no
    // snapshot bucket exists, so the codec check comes before both the subject update and the
    // creation of the bucket. In the other case the first open has already made both.
    if (!c.description.empty()) {
      EXPECT_THAT(stream.config.subjects, ElementsAre("orvel.events")) << "left unchanged";
      EXPECT_TRUE(base::Is(js->GetStreamInfo(ctx_, "KV_orvel-snapshots").status(),
                           nats::kErrStreamNotFound));
    }
  }
}

TEST_F(NATSTransportTest, AddsTheTypedSubjectsAndKeepsEveryOtherSetting) {
  ORVEL_ASSERT_OK(
      conn_->Request(ctx_, eventlog::kNATSStreamCreateAPI,
                     R"({"name":"ORVEL_EVENTS","subjects":["orvel.events"],"retention":"limits",)"
                     R"("storage":"file","max_msgs":1000,"max_age":86400000000000,)"
                     R"("description":"orvel_codec=json"})"));
  // Published before the transport opens, on the bare subject, so it becomes event 1 of a log that
  // does not have the typed subjects yet.
  ORVEL_ASSERT_OK(
      js_->Publish(
             ctx_, "orvel.events",
             json_->Encode(eventlog::NewEnvelope(eventlog::NewEvent(0, kStamp, Sent()))).value())
          .status());
  auto t = Open();
  ASSERT_NE(t, nullptr);
  const eventlog::NATSStreamInfo info = RawInfo();
  EXPECT_THAT(info.subjects, ElementsAre("orvel.events", "orvel.events.>"));
  EXPECT_EQ(info.codec, "json");
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo stream,
                             js_->GetStreamInfo(ctx_, eventlog::kNATSStream));
  // Both limits were set by hand when the stream was made and must survive the update that adds
  // the subjects. The age was given in nanoseconds: 86400000000000 is 86400 seconds, or 24 hours.
  EXPECT_EQ(stream.config.max_msgs, 1000);
  EXPECT_EQ(stream.config.max_age, absl::Hours(24));

  // The event on the bare subject stays, and new ones go to typed subjects.
  Append(*t, {Changed()});
  auto [events, st] = ReadAll(*t, {});
  ORVEL_EXPECT_OK(st);
  // Event 1 lies on the bare subject and event 2 on a typed one; a single read returns both in
  // stream order.
  EXPECT_THAT(Seqs(events), ElementsAre(1, 2));
  ORVEL_EXPECT_OK(t->Close());
}

TEST_F(NATSTransportTest, EachEventIsOneMessageOnItsTypesSubject) {
  auto t = Open();
  ASSERT_NE(t, nullptr);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, t->Writer(ctx_));
  // The 77 is there to be ignored: the event is stored as number 1, and the body is checked below
  // to hold 0.
  const Event written = eventlog::NewEvent(77, kStamp, Check());
  // Write returns the size of the encoded body, which is compared below with the size of the
  // message that was stored.
  ORVEL_ASSERT_OK_AND_ASSIGN(size_t n, w->Write(ctx_, written));
  ORVEL_ASSERT_OK(w->Write(ctx_, eventlog::NewEvent(0, {}, Sent())));
  // Stored at once: nothing is left for the flush.
  EXPECT_EQ(t->LastSeq(ctx_).value_or(0), 2u);
  ORVEL_ASSERT_OK(w->Flush(ctx_));

  // Reads the raw messages past the transport, so subject, headers and body are seen as the server
  // holds them.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto sub, js_->SubscribeOrdered(ctx_, eventlog::kNATSStream, 1));
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::Msg m, sub->Next(ctx_));
  EXPECT_EQ(m.Subject(), "orvel.events.check_executed");
  EXPECT_EQ(m.Data().size(), n);
  EXPECT_EQ(m.Header("Nats-TTL"), "") << "this server has no per-message time to live";
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Envelope body, json_->Decode(m.Data()));
  EXPECT_EQ(body.version, 2);
  EXPECT_EQ(body.seq, 0u) << "the stream numbers events, not the body";
  EXPECT_EQ(body.epoch, 4u);
  EXPECT_EQ(body.writer, "engine-1");
  ORVEL_ASSERT_OK_AND_ASSIGN(m, sub->Next(ctx_));
  EXPECT_EQ(m.Subject(), "orvel.events.notification_sent");

  // An event the codec refuses is not published.
  EXPECT_FALSE(w->Write(ctx_, Event{}).ok());
  // Still 2, so the refused event took no sequence number.
  EXPECT_EQ(t->LastSeq(ctx_).value_or(0), 2u);
  ORVEL_EXPECT_OK(t->Close());
}

TEST_F(NATSTransportTest, ReadsFromASequenceAndFollowsTheEnd) {
  auto t = Open();
  ASSERT_NE(t, nullptr);
  {
    auto [events, st] = ReadAll(*t, {});
    ORVEL_EXPECT_OK(st);
    EXPECT_TRUE(events.empty()) << "an empty log ends at once";
  }
  Append(*t, {Check("a"), Changed(), Check("c")});
  EXPECT_EQ(t->LastSeq(ctx_).value_or(0), 3u);
  {
    // The position names the last event already seen, so reading starts after it: seq 1 yields 2
    // and 3, and seq 3 yields nothing.
    auto [events, st] = ReadAll(*t, {.seq = 1});
    ORVEL_EXPECT_OK(st);
    ASSERT_THAT(Seqs(events), ElementsAre(2, 3));
    EXPECT_EQ(events[1], eventlog::NewEvent(3, kStamp, Check("c")));
    EXPECT_EQ(events[1].at, kAt);
  }
  {
    auto [events, st] = ReadAll(*t, {.seq = 3});
    ORVEL_EXPECT_OK(st);
    EXPECT_TRUE(events.empty());
  }

  // Positioned at the last event, so there is nothing to deliver yet and the next call has to wait
  // for a new one.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto following, t->Reader(ctx_, {.seq = 3, .follow = true}));
  EXPECT_EQ(ScannedOf(*following), 3u) << "a reader at the end has seen the log";
  std::thread writer([&] {
    // The delay makes it likely that the reader is already waiting when the event arrives. The
    // test also holds if the append happens first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Append(*t, {Changed()});
  });
  ASSERT_TRUE(following->Next(ctx_)) << following->Err().ToString();
  writer.join();
  EXPECT_EQ(following->Data().seq, 4u);
  // Event 4 has been handed out but does not count as scanned yet, so the number still stands at
  // 3.
  EXPECT_EQ(ScannedOf(*following), 3u);

  // A following read ends with the context's error.
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, absl::Milliseconds(200));
  // Nothing more is written, so this call waits out its 200 milliseconds and fails.
  EXPECT_FALSE(following->Next(short_ctx));
  EXPECT_THAT(following->Err().ToString(), StartsWith("eventlog: nats: next: context"));
  // ctx_ itself is still valid here, so the failure comes from the stream's stored error and not
  // from a new timeout. To go on following, a caller has to open a new reader.
  EXPECT_FALSE(following->Next(ctx_)) << "the error sticks";
  ORVEL_EXPECT_OK(following->Close());
  ORVEL_EXPECT_OK(t->Close());
}

TEST_F(NATSTransportTest, AFilteredReadSkipsOtherTypesByTheirSubject) {
  auto t = Open();
  ASSERT_NE(t, nullptr);
  Append(*t, {Check("a"), Changed(), Check("b")});
  // Bodies on a typed subject that is not wanted are never decoded.
  ORVEL_ASSERT_OK(js_->Publish(ctx_, "orvel.events.check_executed", "not an event").status());
  // The bare subject says nothing of the type: its bodies are decoded.
  auto bare = [&](Payload p) {
    // Publishes a valid envelope by hand, since the transport's own writer puts events on typed
    // subjects.
    return js_
        ->Publish(ctx_, "orvel.events",
                  json_->Encode(eventlog::NewEnvelope(eventlog::NewEvent(0, kStamp, p))).value())
        .status();
  };
  ORVEL_ASSERT_OK(bare(Changed()));
  ORVEL_ASSERT_OK(bare(Check("c")));

  // The log now holds six messages: 1 and 3 are checks, 2 is a change, 4 is the broken body on the
  // check subject, 5 is a change and 6 a check, both on the bare subject. Wanted are 2, known by
  // its subject, and 5, known by its body.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto s, t->Reader(ctx_, {.types = {"state_changed"}}));
  std::vector<uint64_t> seqs;
  while (s->Next(ctx_)) seqs.push_back(s->Data().seq);
  ORVEL_EXPECT_OK(s->Err());
  EXPECT_THAT(seqs, ElementsAre(2, 5));
  EXPECT_EQ(ScannedOf(*s), 6u) << "skipped messages count as read";

  // Without a filter message 4 must be decoded, so the read delivers 1 to 3 and then stops with
  // the decoding error. The filtered read passed over the same message without trouble.
  auto [all, st] = ReadAll(*t, {});
  EXPECT_THAT(Seqs(all), ElementsAre(1, 2, 3));
  EXPECT_THAT(st.ToString(), StartsWith("eventlog: json decode envelope: "));
  ORVEL_EXPECT_OK(t->Close());
}

TEST_F(NATSTransportTest, ClosingEndsFollowersAndRefusesNewWork) {
  auto t = Open();
  ASSERT_NE(t, nullptr);
  Append(*t, {Check()});
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(t));
  // Opened before the log closes, to see what happens to a writer that somebody still holds at
  // that moment.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto open_writer, log->Writer(ctx_));

  class Count final : public eventlog::Applier {
   public:
    base::Status Apply(const base::Context&, const Event&) override {
      ++n;
      return base::OkStatus();
    }
    // Incremented on the follower's thread, hence atomic.
    std::atomic<int> n{0};
  } count;
  auto follower = eventlog::NewFollower(*log, {.follow = true}, count);
  base::Status run;
  std::thread runner([&] { run = follower->RunLoop(ctx_); });
  // Waits until the one event has been applied, so the close below meets a follower that is
  // already running and has caught up.
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return follower->AppliedSeq() >= 1; }));

  ORVEL_EXPECT_OK(log->Close());
  // Returns only because closing the log ends RunLoop; the follower gets no other signal to stop.
  runner.join();
  ORVEL_EXPECT_OK(run) << "a closed log ends its followers without error";
  EXPECT_EQ(count.n, 1);
  ORVEL_EXPECT_OK(log->Close()) << "a second close does nothing";

  // Read hands back a stream even on a closed log and reports the error through Err, whereas the
  // other three return it directly.
  for (base::Status st : {log->Writer(ctx_).status(), log->Read(ctx_, {})->Err(),
                          log->SaveSnapshot(ctx_, {.seq = 1}), log->LoadSnapshot(ctx_).status()}) {
    EXPECT_TRUE(base::Is(st, eventlog::kErrLogClosed)) << st.ToString();
  }
  EXPECT_FALSE(log->LastSeq(ctx_).ok());
  // The writer opened earlier is still a valid object, but its publish now fails and the error
  // names that step.
  base::Result<size_t> late = open_writer->Write(ctx_, eventlog::NewEvent(0, kStamp, Check()));
  ASSERT_FALSE(late.ok());
  EXPECT_THAT(late.error().Text(), StartsWith("eventlog: nats publish: "));
}

TEST_F(NATSTransportTest, SnapshotsNeverMoveBackwards) {
  auto t = Open();
  ASSERT_NE(t, nullptr);
  // A bucket without a snapshot is no error: loading gives a default Snapshot, which a first start
  // can work with.
  ORVEL_ASSERT_OK_AND_ASSIGN(Snapshot empty, t->LoadSnapshot(ctx_));
  EXPECT_EQ(empty, Snapshot{});

  ORVEL_ASSERT_OK(t->SaveSnapshot(ctx_, {.version = 1, .seq = 12, .state = R"({"a":1})"}));
  // Saving seq 10 over 12 reports success but stores nothing, so a writer that is behind needs no
  // error handling; the load below still returns 12.
  ORVEL_ASSERT_OK(t->SaveSnapshot(ctx_, {.version = 1, .seq = 10, .state = R"({"a":0})"}));
  ORVEL_ASSERT_OK_AND_ASSIGN(Snapshot loaded, t->LoadSnapshot(ctx_));
  EXPECT_EQ(loaded, (Snapshot{.version = 1, .seq = 12, .state = R"({"a":1})"}));
  ORVEL_ASSERT_OK(t->SaveSnapshot(ctx_, {.version = 1, .seq = 13, .state = R"({"a":2})"}));
  EXPECT_EQ(t->LoadSnapshot(ctx_).value().seq, 13u);

  // A value that is no snapshot is named, then replaced by the next save.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto kv, js_->CreateOrUpdateKeyValue(ctx_, {.bucket = "orvel-snapshots", .history = 1}));
  // Written past the transport, under the key that it reads its snapshot from.
  ORVEL_ASSERT_OK(kv->Put(ctx_, "engine", "garbage"));
  base::Result<Snapshot> bad = t->LoadSnapshot(ctx_);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(
      bad.error().Text(),
      StartsWith(R"(eventlog: nats: decode snapshot: bucket "orvel-snapshots" key "engine")"));
  // Seq 2 is lower than the 13 saved before, yet it is stored: the garbage that replaced 13 has no
  // seq to compare with, so it cannot hold back a save.
  ORVEL_ASSERT_OK(t->SaveSnapshot(ctx_, {.seq = 2}));
  EXPECT_EQ(t->LoadSnapshot(ctx_).value().seq, 2u);
  ORVEL_EXPECT_OK(t->Close());
}

// A bucket on a connection of the test's own, whose pieces are as small as
// asked for; given theirs, another process saves a snapshot of its own
// there right before this one's first write of "engine".
class RacedBucket final : public eventlog::NATSSnapshotBucket {
 public:
  // The bucket passed as theirs is borrowed and must outlive this one. Left null, the class only
  // forwards calls and limits the size of a value.
  RacedBucket(std::unique_ptr<eventlog::NATSSnapshotBucket> mine, size_t max,
              eventlog::NATSSnapshotBucket* theirs = nullptr, Snapshot their = {})
      : mine_(std::move(mine)), max_(max), theirs_(theirs), their_(std::move(their)) {}

  base::Result<nats::KVEntry> Get(const base::Context& ctx, std::string_view key) override {
    return mine_->Get(ctx, key);
  }
  base::Result<uint64_t> Create(const base::Context& ctx, std::string_view key,
                                std::string_view value) override {
    // The rival save lands between the caller's read of the key and this write, so the write meets
    // a key that has just been created, or in Update a revision that is no longer the last.
    Race(ctx);
    return mine_->Create(ctx, key, value);
  }
  base::Result<uint64_t> Update(const base::Context& ctx, std::string_view key,
                                std::string_view value, uint64_t last) override {
    Race(ctx);
    return mine_->Update(ctx, key, value, last);
  }
  base::Result<uint64_t> Put(const base::Context& ctx, std::string_view key,
                             std::string_view value) override {
    // Goes straight through without a race: only Create and Update, the conditional writes, set it
    // off.
    return mine_->Put(ctx, key, value);
  }
  base::Result<std::vector<std::string>> KeysBelow(const base::Context& ctx,
                                                   std::string_view prefix) override {
    return mine_->KeysBelow(ctx, prefix);
  }
  base::Status RemoveBelow(const base::Context& ctx, std::string_view prefix) override {
    return mine_->RemoveBelow(ctx, prefix);
  }
  // Reports the test's limit instead of the server's; the save consults it to decide whether a
  // snapshot is stored whole or in pieces.
  size_t MaxValueSize() const override { return max_; }

 private:
  void Race(const base::Context& ctx) {
    if (theirs_ == nullptr || raced_) return;
    // Set before the rival save, so the race happens once per bucket and the second attempt meets
    // no new rival.
    raced_ = true;
    ORVEL_EXPECT_OK(eventlog::SaveNATSSnapshot(ctx, *theirs_, their_, {}));
  }

  const std::unique_ptr<eventlog::NATSSnapshotBucket> mine_;
  const size_t max_;
  eventlog::NATSSnapshotBucket* const theirs_;
  const Snapshot their_;
  bool raced_ = false;
};

// A state of about n bytes: one JSON array of numbers.
std::string StateOf(size_t n) {
  // With n = 10 this gives "[0,1,2,3]", 9 bytes: the loop stops once the text and two more bytes
  // reach n. For larger n the last number can carry the result a few bytes past it.
  std::string s = "[0";
  for (int i = 1; s.size() + 2 < n; ++i) absl::StrAppend(&s, ",", i);
  return s + "]";
}

TEST_F(NATSTransportTest, ASaveThatLosesARaceTriesOnceMore) {
  auto t = Open();
  ASSERT_NE(t, nullptr);
  // A second connection plays the other process, so the server sees two independent clients.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto other_conn, nats::Connect(server_->url()));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto other_js, other_conn->NewJetStream());
  const nats::KVConfig config{.bucket = "orvel-snapshots", .history = 1};
  struct Case {
    std::string name;
    // The seqs rise from case to case because the bucket is shared: each save is newer than what
    // the case before left, 30 over 20 for example, so none is turned away merely for coming after
    // an earlier case.
    uint64_t theirs, ours, want;
  } cases[] = {
      // The key is empty: both create.
      {"their newer snapshot stays", 20, 15, 20},
      // From here on both update on the revision they read.
      {"ours replaces their older one", 21, 30, 30},
      {"theirs stays when ours is older", 40, 35, 40},
      {"theirs stays when both have the same seq", 50, 50, 50},
  };
  // Whole values, then pieces of 1000 bytes.
  for (const size_t max : {size_t{1} << 19, size_t{1000}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << max);
      // The first round ends with seq 50 stored. Adding 100 puts the smallest save of the second
      // round at 115, still above it.
      const uint64_t at = max == 1000 ? 100 : 0;  // above the whole values
      ORVEL_ASSERT_OK_AND_ASSIGN(auto mine, js_->CreateOrUpdateKeyValue(ctx_, config));
      ORVEL_ASSERT_OK_AND_ASSIGN(auto theirs_kv, other_js->CreateOrUpdateKeyValue(ctx_, config));
      RacedBucket theirs(
          eventlog::NewNATSSnapshotBucket(*other_conn, *other_js, std::move(theirs_kv)), max);
      // The two states differ in length, so a mix-up shows in the loaded state and also in the
      // number of pieces.
      const Snapshot their{.version = 1, .seq = at + c.theirs, .state = StateOf(7000)};
      const Snapshot ours{.version = 1, .seq = at + c.ours, .state = StateOf(5000)};
      RacedBucket raced(eventlog::NewNATSSnapshotBucket(*conn_, *js_, std::move(mine)), max,
                        &theirs, their);
      ORVEL_ASSERT_OK(eventlog::SaveNATSSnapshot(ctx_, raced, ours, {}));
      ORVEL_ASSERT_OK_AND_ASSIGN(Snapshot loaded, t->LoadSnapshot(ctx_));
      // Ours is expected only when it is strictly newer. With 50 against 50 the wanted seq equals
      // ours too, so the second condition is what tells that the snapshot stored first stays.
      EXPECT_EQ(loaded, c.want == c.ours && c.ours != c.theirs ? ours : their);
      // Only the pieces of the one stored are left.
      ORVEL_ASSERT_OK_AND_ASSIGN(
          nats::StreamInfo info,
          js_->GetStreamInfo(ctx_, "KV_orvel-snapshots", "$KV.orvel-snapshots.engine.pieces.>"));
      // The size of the JSON divided by 1000, rounded up: 7050 bytes would need 8 pieces. In the
      // round with large values the snapshot sits whole under its key, so no piece may exist.
      const size_t want_pieces =
          max == 1000 ? (eventlog::ToJSON(loaded).value().size() + 999) / 1000 : 0;
      EXPECT_EQ(info.state.subjects.size(), want_pieces);
      for (const auto& [subject, count] : info.state.subjects) {
        // A piece's key contains the seq of its snapshot, so pieces left behind by the losing save
        // would be noticed here.
        EXPECT_THAT(subject, StartsWith(absl::StrCat("$KV.orvel-snapshots.engine.pieces.",
                                                     at + c.want, ".")));
      }
    }
  }
  ORVEL_EXPECT_OK(t->Close());
}

TEST_F(NATSTransportTest, ASnapshotAboveTheMaxPayloadGoesInPiecesAndComesBackWhole) {
  ORVEL_FIND_PROGRAM_OR_SKIP(program, "nats-server");
  orvel::testutil::TempDir dir;
  const std::string small = dir.Join("small.conf");
  // 65536 bytes is far below the server's default, so the piece size has to follow what the server
  // announces and cannot be a constant.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(small, "max_payload: 65536\n"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    size_t state;
  } cases[] = {
      {"the default max payload of 1 MiB", {}, 2'200'000},
      {"a max payload of 64 KiB", {"-c", small}, 300'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ORVEL_ASSERT_OK_AND_ASSIGN(auto server, nats::TestServer::Start(program, c.args));
    ORVEL_ASSERT_OK_AND_ASSIGN(auto t, eventlog::NewNATSTransport(server->url(), json_, {}, {}));
    ORVEL_ASSERT_OK_AND_ASSIGN(auto conn, nats::Connect(server->url()));
    ORVEL_ASSERT_OK_AND_ASSIGN(auto js, conn->NewJetStream());
    const Snapshot first{.version = 1, .seq = 10, .state = StateOf(c.state)};
    // Newer and larger than the first, so it replaces it and needs pieces of its own under another
    // seq.
    const Snapshot second{.version = 1, .seq = 20, .state = StateOf(c.state + 100'000)};
    ORVEL_ASSERT_OK(t->SaveSnapshot(ctx_, first));
    auto& compact = dynamic_cast<eventlog::CompactSnapshotSaver&>(*t);
    // The first snapshot goes through the ordinary save and this one through the compact save; the
    // same load has to understand the result.
    ORVEL_ASSERT_OK(compact.SaveCompactSnapshot(ctx_, second));
    ORVEL_ASSERT_OK_AND_ASSIGN(Snapshot loaded, t->LoadSnapshot(ctx_));
    EXPECT_EQ(loaded, second);

    // The first one's pieces are gone without a trace: the stream holds the
    // manifest and the second one's pieces, each below the max payload.
    ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo info,
                               js->GetStreamInfo(ctx_, "KV_orvel-snapshots", "$KV.>"));
    const int64_t max = conn->MaxPayload();
    // One subject is the manifest under "engine"; the others are pieces.
    const size_t pieces = info.state.subjects.size() - 1;
    // The least number of pieces that can hold the state, rounded up: 400000 bytes at 65536 each
    // need at least 7.
    EXPECT_GE(pieces,
              (second.state.size() + static_cast<size_t>(max) - 1) / static_cast<size_t>(max));
    // One message per subject and no more, so removing the old pieces left neither old values nor
    // deletion markers in the stream.
    EXPECT_EQ(info.state.msgs, pieces + 1);
    ORVEL_ASSERT_OK_AND_ASSIGN(
        auto kv, js->CreateOrUpdateKeyValue(ctx_, {.bucket = "orvel-snapshots", .history = 1}));
    std::string piece_key;
    for (const auto& [subject, count] : info.state.subjects) {
      // Cuts the bucket's subject prefix off, which leaves the key as the bucket API expects it.
      const std::string key = subject.substr(std::string("$KV.orvel-snapshots.").size());
      if (key == "engine") continue;
      EXPECT_THAT(key, StartsWith("engine.pieces.20."));
      ORVEL_ASSERT_OK_AND_ASSIGN(nats::KVEntry e, kv->Get(ctx_, key));
      EXPECT_LT(e.value.size(), static_cast<size_t>(max));
      // Ends up as the last piece listed; any piece would serve for the damage done below.
      piece_key = key;
    }

    // A piece changed behind its manifest's back is refused.
    ORVEL_ASSERT_OK(kv->Put(ctx_, piece_key, "[]").status());
    base::Result<Snapshot> bad = t->LoadSnapshot(ctx_);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(base::Is(bad.error(), eventlog::kErrSnapshotCorrupt)) << bad.error().Text();
    ORVEL_EXPECT_OK(t->Close());
  }
}

// A state document of the engine's shape for n objects, ten to a host, each
// row as its encoder writes one (about 650 bytes); one in four CRITICAL,
// acknowledged and commented.
std::string EngineStateOf(int n) {
  std::string s = R"({"objects":[)";
  // Somewhat more than a row needs, so the string rarely has to grow while tens of megabytes are
  // appended. It sets capacity only, not content.
  s.reserve(static_cast<size_t>(n) * 700);
  for (int i = 0; i < n; ++i) {
    const bool critical = i % 4 == 0;
    // One second per object, wrapped so that the hour stays between 13 and 22: object 3661 gets
    // 14:01:01.
    const std::string at =
        absl::StrFormat("2026-03-01T%02d:%02d:%02d+01:00", 13 + i / 3600 % 10, i / 60 % 60, i % 60);
    // The first of every ten objects is the host itself and the other nine are its services: 10
    // gives "host-1.example.com" and 12 gives "host-1.example.com/service-1".
    absl::StrAppend(
        &s, i > 0 ? "," : "", R"({"ID":"host-)", i / 10, ".example.com",
        i % 10 == 0 ? "" : absl::StrCat("/service-", i % 10 - 1), R"(","State":{"Status":")",
        critical ? R"(CRITICAL","Type":"HARD","Attempt":3,"LastChange":")"
                 : R"(OK","Type":"HARD","Attempt":1,"LastChange":")",
        at, R"(","FlapValue":0.05,"Flapping":false},"Output":")",
        critical ? "CRITICAL - Socket timeout after 10 seconds"
                 : "HTTP OK: HTTP/1.1 200 OK - 5123 bytes in 0.012 second response time",
        R"(","Perfdata":"time=0.012345s;1.000000;2.000000;0.000000 size=5123B;;;0","LastSeen":")",
        at, R"(","Reachable":true,)",
        critical
            ? absl::StrCat(R"("AckAuthor":"ops","AckComment":"looking into it","Comments":)",
                           R"([{"ID":"c-)", i, R"(","Author":"ops","Text":"ticket INC-4711",)",
                           R"("At":")", at, R"("}],"Suppression":{"Acked":true,"AckSticky":true,)")
            : R"("AckAuthor":"","AckComment":"","Comments":[],"Suppression":{"Acked":false,)"
              R"("AckSticky":false,)",
        R"("Downtimes":[],"Disabled":false},"Toggles":{"ChecksDisabled":false,)",
        R"("FlapDetectionDisabled":false,"EventHandlerDisabled":false}})");
  }
  absl::StrAppend(&s, R"(],"notifications":[],"seen":[],"program":{},"started":[]})");
  return s;
}

TEST_F(NATSTransportTest, TheSnapshotOf50000ObjectsIsSavedAndRestored) {
  auto t = Open();
  ASSERT_NE(t, nullptr);
  const Snapshot snap{.version = 1, .seq = 7, .state = EngineStateOf(50000)};
  // Guards the generator: if its rows shrank, the test would still pass without covering a
  // snapshot of more than 25 MiB.
  ASSERT_GT(snap.state.size(), size_t{25} << 20);
  auto& saver = dynamic_cast<eventlog::CompactSnapshotSaver&>(*t);  // as the snapshotter saves
  const absl::Time start = absl::Now();
  ORVEL_ASSERT_OK(saver.SaveCompactSnapshot(ctx_, snap));
  const absl::Time saved = absl::Now();
  ORVEL_ASSERT_OK_AND_ASSIGN(Snapshot loaded, t->LoadSnapshot(ctx_));
  const absl::Time done = absl::Now();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both states, tens of megabytes each,
  // on a mismatch.
  EXPECT_TRUE(loaded == snap) << "the loaded snapshot differs";
  ORVEL_ASSERT_OK_AND_ASSIGN(
      nats::StreamInfo info,
      js_->GetStreamInfo(ctx_, "KV_orvel-snapshots", "$KV.orvel-snapshots.engine.pieces.>"));
  // A piece is smaller than the default payload of 1 MiB, so a state of 32,500,000 bytes, which
  // holds 30 whole MiB, needs at least 31.
  EXPECT_GE(info.state.subjects.size(), snap.state.size() / (size_t{1} << 20) + 1);
  // The times are printed for information and not checked. The only limit on them is the deadline
  // of ctx_.
  std::cout << "snapshot of 50 000 objects: " << snap.state.size() << " bytes in "
            << info.state.subjects.size() << " pieces, saved in " << saved - start << ", loaded in "
            << done - saved << " (this build)\n";
  ORVEL_EXPECT_OK(t->Close());
}

TEST_F(NATSTransportTest, CompactionPurgesRetainedKindsOlderThanTheirRetention) {
  auto t = Open();
  ASSERT_NE(t, nullptr);
  // Compaction is an optional interface, reached by a cast from the transport. The pointer borrows
  // from t and is valid as long as t exists.
  auto* compactor = dynamic_cast<eventlog::Compactor*>(t.get());
  ASSERT_NE(compactor, nullptr);
  //          1        2          3        4          5        6       7
  Append(*t, {Check(), Changed(), Check(), Handled(), Check(), Sent(), Changed()});
  // Ages are measured from the moment the server stored a message. The events' own time is the
  // same for all seven and could not tell them apart.
  const std::vector<base::Time> at = StoredTimes(7);
  ASSERT_EQ(at.size(), 7u);
  const eventlog::Retention retention{.check_executed = absl::Hours(1),
                                      .handler_executed = absl::Minutes(5)};

  // Nothing is old yet.
  EXPECT_EQ(compactor->Compact(ctx_, retention, at[0] + absl::Minutes(5)).value_or(-1), 0);
  // Message 5 is exactly an hour old: it stays; 1 and 3 go, and so does the
  // handler run, older than five minutes. Kinds without retention stay.
  ORVEL_ASSERT_OK_AND_ASSIGN(int deleted,
                             compactor->Compact(ctx_, retention, at[4] + absl::Hours(1)));
  // Messages 1 and 3 as check results and 4 as the handler run. Message 5 is at index 4, whose
  // time plus one hour is the "now" of this call.
  EXPECT_EQ(deleted, 3);
  EXPECT_THAT(Seqs(ReadAll(*t, {}).first), ElementsAre(2, 5, 6, 7));
  // Repeating the call with the same time deletes nothing, so compaction can be run again without
  // harm.
  EXPECT_EQ(compactor->Compact(ctx_, retention, at[4] + absl::Hours(1)).value_or(-1), 0);
  // Later every check result is gone; the numbers go on after the gaps.
  EXPECT_EQ(compactor->Compact(ctx_, retention, at[6] + absl::Hours(2)).value_or(-1), 1);
  EXPECT_THAT(Seqs(ReadAll(*t, {}).first), ElementsAre(2, 6, 7));
  Append(*t, {Check()});
  // The new event becomes number 8: purged numbers are not given out again.
  EXPECT_EQ(t->LastSeq(ctx_).value_or(0), 8u);

  auto [done, cancel] = base::WithCancel(ctx_);
  cancel();
  // The check result just appended, number 8, would be due at this time, so the call has work to
  // do and still stops because of the cancelled context.
  EXPECT_FALSE(compactor->Compact(done, retention, at[6] + absl::Hours(3)).ok());
  ORVEL_EXPECT_OK(t->Close());
  // The transport object still exists after Close, so the borrowed pointer may be used; the call
  // reports the closed log.
  EXPECT_TRUE(
      base::Is(compactor->Compact(ctx_, retention, at[6]).status(), eventlog::kErrLogClosed));
}

TEST_F(NATSTransportTest, CompactionFindsTheBoundaryAmongManyMessages) {
  auto t = Open();
  ASSERT_NE(t, nullptr);
  auto& compactor = dynamic_cast<eventlog::Compactor&>(*t);
  // Check results at the even indices, runs of other kinds between.
  std::vector<Payload> payloads;
  // This makes 61 messages with check results at the 31 even indices. At odd indices a multiple of
  // 3 is a notification and the rest are state changes, neither of which has a retention in this
  // test.
  for (int i = 0; i < 61; ++i)
    payloads.push_back(i % 2 == 0 ? Check() : (i % 3 ? Changed() : Sent()));
  Append(*t, payloads);
  const std::vector<base::Time> at = StoredTimes(payloads.size());
  ASSERT_EQ(at.size(), payloads.size());
  const eventlog::Retention retention{.check_executed = absl::Hours(1)};
  int gone = 0;
  // The boundaries must ascend, as each round compacts what the one before left. They cover
  // nothing old, the first and last messages, both parities, and 61, which lies past the end.
  for (size_t keep_from : {0, 1, 2, 17, 18, 45, 60, 61}) {
    SCOPED_TRACE(keep_from);
    // Every check result stored before index keep_from is old.
    const base::Time now =
        (keep_from < at.size() ? at[keep_from] : at.back() + absl::Seconds(1)) + absl::Hours(1);
    // Counts the even indices below keep_from: 17 gives 9, and 18 gives 9 as well, so the step
    // from 17 to 18 must delete nothing.
    const int old = static_cast<int>((keep_from + 1) / 2);
    // Compact returns only what this call removed, so the check results purged in earlier rounds
    // are subtracted.
    EXPECT_EQ(compactor.Compact(ctx_, retention, now).value_or(-1), old - gone);
    gone = old;
    std::vector<uint64_t> want;
    for (size_t i = 0; i < payloads.size(); ++i) {
      // Index i holds seq i + 1. Odd indices stay because their kinds have no retention, and even
      // ones stay from the boundary on, including the message that is exactly an hour old.
      if (i % 2 == 1 || i >= keep_from) want.push_back(i + 1);
    }
    EXPECT_EQ(Seqs(ReadAll(*t, {}).first), want);
  }
  ORVEL_EXPECT_OK(t->Close());
}

}  // namespace

namespace {

namespace nats = orvel::nats;

// The replicas the stream and the snapshot bucket are held by, as the
// server tells.
std::pair<int64_t, int64_t> Replicas(const std::string& location) {
  auto c = nats::ConnectJetStream("test", location);
  if (!c.ok()) {
    ADD_FAILURE() << c.error().Text();
    // No expected pair contains a zero, so the caller's comparison fails as well, besides the
    // failure recorded here.
    return {0, 0};
  }
  const base::Context ctx;
  auto stream = c->js->GetStreamInfo(ctx, eventlog::kNATSStream);
  auto bucket = c->js->GetStreamInfo(ctx, "KV_orvel-snapshots");
  // Both answers are already held in local results, so the connection can be closed before they
  // are examined, whether they succeeded or not.
  c->conn->Close();
  if (!stream.ok() || !bucket.ok()) {
    ADD_FAILURE() << "stream info";
    return {0, 0};
  }
  return {stream->config.replicas, bucket->config.replicas};
}

// A log made at one replica is scaled when opened again at three; one
// server alone cannot hold three, which the open reports with the command
// that fixes it and survives.
TEST(NATSTransportReplicas, AnExistingLogIsScaledOrTheRefusalReported) {
  ORVEL_FIND_PROGRAM_OR_SKIP(program, "nats-server");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto cluster, orvel::testutil::NATSCluster::Start(program));
  const auto codec = eventlog::NewCodec("json").value();
  {
    // The last argument is the wanted number of replicas; here the log and the bucket are created
    // with one.
    ORVEL_ASSERT_OK_AND_ASSIGN(auto t,
                               eventlog::NewTransport(cluster->URLs(), codec, {}, {}, 0, 1));
    ORVEL_EXPECT_OK(t->Close());
  }
  EXPECT_EQ(Replicas(cluster->URLs()), std::make_pair(int64_t{1}, int64_t{1}));
  {
    auto sink = std::make_shared<base::log::MemorySink>();
    ORVEL_ASSERT_OK_AND_ASSIGN(auto t, eventlog::NewTransport(cluster->URLs(), codec, {},
                                                              base::log::NewLogger(sink), 0, 3));
    // The change is logged, and the server is then asked separately whether the stream and the
    // bucket really have three.
    EXPECT_THAT(sink->Text(), ::testing::HasSubstr("nats: stream replicas changed"));
    ORVEL_EXPECT_OK(t->Close());
  }
  EXPECT_EQ(Replicas(cluster->URLs()), std::make_pair(int64_t{3}, int64_t{3}));

  ORVEL_START_NATS_OR_SKIP(single);
  {
    // Creates the log at one replica first, so that the next open finds an existing stream it
    // cannot scale on a lone server.
    ORVEL_ASSERT_OK_AND_ASSIGN(auto t, eventlog::NewTransport(single->url(), codec, {}, {}, 0, 1));
    ORVEL_EXPECT_OK(t->Close());
  }
  auto sink = std::make_shared<base::log::MemorySink>();
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto t, eventlog::NewTransport(single->url(), codec, {}, base::log::NewLogger(sink), 0, 3));
  // The open above succeeded although the scaling was refused. The log then has to tell the
  // operator what stayed as it was, the command for the stream and for the bucket, and the
  // server's own reason.
  EXPECT_THAT(sink->Text(), ::testing::HasSubstr("nats: stream keeps its replicas"));
  EXPECT_THAT(sink->Text(), ::testing::HasSubstr("nats stream edit ORVEL_EVENTS --replicas 3"));
  EXPECT_THAT(sink->Text(),
              ::testing::HasSubstr("nats stream edit KV_orvel-snapshots --replicas 3"));
  EXPECT_THAT(sink->Text(), ::testing::HasSubstr("not part of a cluster"));
  ORVEL_EXPECT_OK(t->Close());
  // Neither the stream nor the bucket was altered by the refused attempt.
  EXPECT_EQ(Replicas(single->url()), std::make_pair(int64_t{1}, int64_t{1}));
}

}  // namespace
