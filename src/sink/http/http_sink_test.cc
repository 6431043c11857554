/*
 * Runs the sink against a local recording server and checks three things: the request sent, the
 * status returned, and the cursor file left behind. Answers are scripted per path, and a fake
 * clock drives the rate limit on warnings. The cases cover the gzip limit, the meaning of status
 * codes, endpoint and header clean-up, transport failures and event batches.
 */
#include "sink/http/http_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "base/log.h"
#include "clock/fake.h"
#include "eventlog/json_codec.h"
#include "platform/http/gzip.h"
#include "platform/httpclient/client.h"
#include "sink/cursor.h"
#include "sink/internal/jsonl/jsonl.h"
#include "sink/test_helpers.h"
#include "state/object_id.h"
#include "testutil/http_recorder.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace eventlog = orvel::eventlog;
namespace httpclient = orvel::httpclient;
namespace sink = orvel::sink;
namespace testutil = orvel::testutil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Everything but seq and label is fixed, so a test can steer the encoded length through the label
// alone.
sink::Row MakeRow(uint64_t seq, std::string label) {
  return sink::Row{.seq = seq,
                   .object_id = "web1/http",
                   .at = base::Time::FromUnixSeconds(1772366400),
                   .origin = "active",
                   .label = std::move(label),
                   .value = 1,
                   .uom = "",
                   .unit = "1",
                   .kind = "gauge",
                   .raw_value = 1};
}

// The values of the header name (any case) in a raw request.
std::vector<std::string> HeaderValues(const std::string& raw, std::string_view name) {
  std::vector<std::string> out;
  // Cut at the blank line, so that body text containing a colon is not taken for a header.
  const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  for (absl::string_view line : absl::StrSplit(head, "\r\n")) {
    const size_t colon = line.find(':');
    // Skips the request line, such as "POST /in HTTP/1.1", which has no colon.
    if (colon == absl::string_view::npos) continue;
    if (absl::EqualsIgnoreCase(line.substr(0, colon),
                               absl::string_view(name.data(), name.size()))) {
      out.emplace_back(absl::StripAsciiWhitespace(line.substr(colon + 1)));
    }
  }
  return out;
}

class HTTPSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ORVEL_ASSERT_OK_AND_ASSIGN(rec_, testutil::HTTPRecorder::Start()); }

  // Each sink gets its own CursorFile on the same path, so a second sink in a test sees what the
  // first one stored. The sink holds a plain pointer to clk_, which the fixture keeps alive for
  // the whole test. A null client makes the poster create its default one.
  std::unique_ptr<sink::http::Sink> NewSink(std::map<std::string, std::string> headers = {},
                                            std::shared_ptr<const httpclient::Client> client = {}) {
    return std::make_unique<sink::http::Sink>(
        sink::http::Options{.post = {.name = "hook",
                                     .endpoint = rec_->URL() + "/in",
                                     .headers = std::move(headers),
                                     .client = std::move(client),
                                     .clock = &clk_},
                            .output = {.cursor = std::make_unique<sink::CursorFile>(cursor_path_),
                                       .codec = codec_,
                                       .logger = base::log::NewLogger(log_)}});
  }

  // Loads through a fresh CursorFile, so it sees what reached the file and not what the sink holds
  // in memory.
  uint64_t Cursor() {
    base::Result<uint64_t> r = sink::CursorFile(cursor_path_).Load();
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : 0;
  }

  testutil::TempDir tmp_;
  // Needs tmp_ declared above it, as members are initialised in order of declaration.
  std::string cursor_path_ = tmp_.Join("cursor");
  std::unique_ptr<testutil::HTTPRecorder> rec_;
  std::shared_ptr<base::log::MemorySink> log_ = std::make_shared<base::log::MemorySink>();
  clock::Fake clk_{base::Time::FromUnixSeconds(1772366400)};
  std::shared_ptr<const eventlog::EventCodec> codec_ = *eventlog::NewCodec("json");
};

TEST_F(HTTPSinkTest, CompressesOnlyBodiesLongerThan1400Bytes) {
  auto s = NewSink();
  for (size_t size : {size_t{1400}, size_t{1401}}) {
    SCOPED_TRACE(size);
    // Measures the line with an empty label; the label then fills the gap at one byte per letter.
    // If the empty line took 200 bytes, 1200 letters would make 1400. The seq is the same in both
    // rows, so its digits do not shift the length.
    const size_t empty_label = sink::jsonl::EncodeRows(std::vector{MakeRow(size, "")}).size();
    const std::vector<sink::Row> rows = {MakeRow(size, std::string(size - empty_label, 'a'))};
    const std::string lines = sink::jsonl::EncodeRows(rows);
    ASSERT_EQ(lines.size(), size);
    ORVEL_ASSERT_OK(s->Write(base::Context(), rows));
    const testutil::RecordedRequest req = rec_->Requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/in");
    EXPECT_THAT(HeaderValues(req.raw, "Content-Type"), ElementsAre("application/x-ndjson"));
    if (size <= sink::http::kGzipAbove) {
      EXPECT_THAT(HeaderValues(req.raw, "Content-Encoding"), ElementsAre());
      EXPECT_EQ(req.body, lines);
    } else {
      EXPECT_THAT(HeaderValues(req.raw, "Content-Encoding"), ElementsAre("gzip"));
      ORVEL_ASSERT_OK_AND_ASSIGN(std::string inflated,
                                 orvel::platform::http::Gunzip(req.body, 1 << 20));
      EXPECT_EQ(inflated, lines);
    }
    // The size doubles as the seq, so the cursor must read 1400 and then 1401, which shows that
    // both writes stored it.
    EXPECT_EQ(Cursor(), size);
  }
}

// Only an answer that blames the batch drops it; one that blames the sink's
// address or credentials keeps it, as a server failure does.
TEST_F(HTTPSinkTest, StatusDecidesCursorAndError) {
  // Delivered and rejected batches both move the cursor, the latter with an error. Retried and
  // misconfigured ones both keep it and differ in the error's kind and text.
  enum Class { kDelivered, kRejected, kRetried, kMisconfigured };
  struct Case {
    int code;
    Class want;
  };
  const Case cases[] = {{200, kDelivered},     {204, kDelivered},     {400, kRejected},
                        {413, kRejected},      {422, kRejected},      {301, kMisconfigured},
                        {308, kMisconfigured}, {401, kMisconfigured}, {403, kMisconfigured},
                        {404, kMisconfigured}, {405, kMisconfigured}, {408, kRetried},
                        {429, kRetried},       {500, kRetried},       {503, kRetried}};
  auto s = NewSink();
  uint64_t seq = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const uint64_t before = Cursor();
    // The answer is longer than the 256 bytes expected in the error, so the cut of the excerpt is
    // tested too.
    rec_->Script("/in", {{.code = c.code, .body_size = 1000}});
    // A new number for each case makes a wrongly moved cursor visible.
    ++seq;
    // The batch's seq is its highest, whatever the order.
    base::Status st =
        s->Write(base::Context(), std::vector{MakeRow(seq, "b"), MakeRow(seq - 5, "a")});
    // Starting from 10, the five codes 200 to 422 in the table move the cursor to 11, 12, 13, 14
    // and 15. The 301 batch has seq 16 and leaves 15 in place, as do the rest up to 503 with seq
    // 25.
    const bool moves = c.want == kDelivered || c.want == kRejected;
    EXPECT_EQ(Cursor(), moves ? seq : before);
    if (c.want == kDelivered) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.ok());
    const std::string excerpt(256, 'x');
    // Both kinds are checked for each failure, so a retried status must match neither.
    EXPECT_EQ(base::Is(st.error(), sink::kErrBatchRejected), c.want == kRejected);
    EXPECT_EQ(base::Is(st.error(), sink::kErrMisconfigured), c.want == kMisconfigured);
    if (c.want == kMisconfigured) {
      // Only the start and the end are compared, which leaves the advice between them free to be
      // reworded.
      EXPECT_THAT(st.error().Text(),
                  ::testing::StartsWith(
                      absl::StrCat("sink: http: status ", c.code, " from ", rec_->URL(), "/in: ")));
      EXPECT_THAT(st.error().Text(), ::testing::EndsWith(": " + excerpt));
      continue;
    }
    // A retried status ends with the excerpt; a rejected one carries the wrapped error's text
    // after it.
    EXPECT_EQ(st.error().Text(),
              absl::StrCat("sink: http: status ", c.code, ": ", excerpt,
                           c.want == kRejected ? ": sink: batch rejected by the destination" : ""));
  }
}

TEST_F(HTTPSinkTest, DoubledSlashesOfTheEndpointAreOne) {
  // Built by hand with no cursor, codec, client or clock, so this also covers a write with nothing
  // to persist and the poster's defaults.
  auto s = std::make_unique<sink::http::Sink>(
      sink::http::Options{.post = {.name = "hook", .endpoint = rec_->URL() + "//in"},
                          .output = {.logger = base::log::NewLogger(log_)}});
  ORVEL_ASSERT_OK(s->Write(base::Context(), std::vector{MakeRow(1, "a")}));
  EXPECT_EQ(rec_->Requests().back().path, "/in");
}

TEST_F(HTTPSinkTest, ConfiguredHeadersReplaceFixedOnesInCanonicalForm) {
  // Upper case sorts before lower case in bytes, so "X-TOKEN" is merged first and "x-token" then
  // overwrites its value.
  auto s = NewSink({{"content-type", "text/plain"},
                    {"X-TOKEN", "upper"},
                    {"x-token", "lower"},
                    {"authorization", "Bearer t"}});
  ORVEL_ASSERT_OK(s->Write(base::Context(), std::vector{MakeRow(1, "a")}));
  const std::string raw = rec_->Requests().back().raw;
  EXPECT_THAT(HeaderValues(raw, "Content-Type"), ElementsAre("text/plain"));
  // Of names equal but for case, the last in byte order wins.
  EXPECT_THAT(HeaderValues(raw, "X-Token"), ElementsAre("lower"));
  // The raw text is searched because HeaderValues ignores case and would not notice a name left in
  // lower case.
  EXPECT_THAT(raw, HasSubstr("\r\nContent-Type: text/plain\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nX-Token: lower\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nAuthorization: Bearer t\r\n"));
}

TEST_F(HTTPSinkTest, TimeoutAndTransportFailuresKeepTheCursor) {
  rec_->Script("/in", {{.hold = true}});
  // A short timeout of its own keeps the test from waiting for the default client's.
  auto s = NewSink({}, httpclient::NewClient({.timeout = absl::Milliseconds(200)}));
  base::Status st = s->Write(base::Context(), std::vector{MakeRow(9, "a")});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("sink: http: post: "));
  EXPECT_THAT(st.error().Text(), HasSubstr("timed out"));
  EXPECT_FALSE(base::Is(st.error(), sink::kErrBatchRejected));
  // Nothing has been stored yet, and a cursor never written loads as 0.
  EXPECT_EQ(Cursor(), 0u);

  // With the server stopped, the same batch fails in transport and not by timeout; the prefix and
  // the cursor must be the same.
  rec_->Stop();
  st = s->Write(base::Context(), std::vector{MakeRow(9, "a")});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("sink: http: post: "));
  EXPECT_EQ(Cursor(), 0u);
}

TEST_F(HTTPSinkTest, GivenUpBatchesWarnAtMostOnceAMinute) {
  rec_->Script("/in", {{.code = 400, .body_size = 3}});
  auto s = NewSink({{"Authorization", "Bearer secret-token"}});
  // The clock stands still here: the first write warns with a count of 0 and the next two are only
  // counted. At 61 s the fourth write warns and reports those 2.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(s->Write(base::Context(), std::vector{MakeRow(1, "a")}).ok());
  }
  clk_.Advance(absl::Seconds(61));
  EXPECT_FALSE(s->Write(base::Context(), std::vector{MakeRow(1, "a")}).ok());
  const std::vector<std::string> lines = log_->Lines();
  ASSERT_EQ(lines.size(), 2u) << log_->Text();
  EXPECT_THAT(lines[0], HasSubstr("sink: http: batch given up"));
  EXPECT_THAT(lines[0], HasSubstr("sink=hook"));
  EXPECT_THAT(lines[0], HasSubstr("status=400"));
  EXPECT_THAT(lines[0], HasSubstr("excerpt=xxx"));
  EXPECT_THAT(lines[0], HasSubstr("dropped_since_last_warning=0"));
  EXPECT_THAT(lines[1], HasSubstr("dropped_since_last_warning=2"));
  // The configured credentials go out with each request but must not show up in the log.
  EXPECT_THAT(log_->Text(), ::testing::Not(HasSubstr("secret-token")));
}

TEST_F(HTTPSinkTest, EventsGoAsEnvelopeLinesAndNeedACodec) {
  auto s = NewSink();
  const eventlog::Event e = eventlog::NewEvent(
      5, eventlog::Stamp{}, sink::testing::Check(orvel::state::NewHostID("web1"), "rta=1ms"));
  ORVEL_ASSERT_OK(s->WriteEvents(base::Context(), std::vector{e}));
  // The expected line comes from the same codec, so the test pins the envelope and the closing
  // newline, not the JSON layout.
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string line, codec_->Encode(eventlog::NewEnvelope(e)));
  EXPECT_EQ(rec_->Requests().back().body, line + "\n");
  EXPECT_EQ(Cursor(), 5u);
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t last, s->LastSeq(base::Context()));
  EXPECT_EQ(last, 5u);

  // Affects only sinks made from here on; the first sink holds its own pointer to the codec.
  codec_ = nullptr;
  auto metrics_only = NewSink();
  base::Status st = metrics_only->WriteEvents(base::Context(), std::vector{e});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "sink: http: events write with no codec configured");
  ORVEL_EXPECT_OK(metrics_only->Close());
  // Closing a second time must succeed as well.
  ORVEL_EXPECT_OK(metrics_only->Close());
}

}  // namespace
