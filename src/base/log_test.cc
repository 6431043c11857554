/*
 * Compares, byte for byte, what a logger hands its sink in the text and JSON formats. Harness ties
 * a logger to a MemorySink and fixes the clock and the zone, so that a whole record, time
 * included, can be written out as the expected string. The concurrency test goes through FdSink
 * and a real file instead, and the last test covers the parsing of level names.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/civil_time.h"
#include "base/file.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace log = orvel::base::log;
using ::testing::ElementsAre;

// The fraction has nine different digits, so the two precisions can be told apart: text records
// show .123 and JSON records .123456789.
const absl::Time kNow =
    absl::FromCivil(absl::CivilSecond(2026, 3, 1, 12, 0, 0), absl::UTCTimeZone()) +
    absl::Nanoseconds(123456789);

// A logger writing to memory at a fixed time, in UTC.
struct Harness {
  // The level defaults to kDebug, below the kInfo of log::Options, so that nothing is filtered
  // unless a test asks for it.
  explicit Harness(log::Format format, log::Level level = log::Level::kDebug,
                   absl::TimeZone zone = absl::UTCTimeZone())
      : sink(std::make_shared<log::MemorySink>()),
        logger(log::NewLogger(
            sink, {.format = format, .level = level, .zone = zone, .now = [] { return kNow; }})) {}
  // Has to stay declared before logger: members are initialised in declaration order, and the
  // logger is built from this pointer. The test and the logger share the sink.
  std::shared_ptr<log::MemorySink> sink;
  log::Logger logger;
};

TEST(Logger, RecordShapeInBothFormats) {
  const base::Error err("engine: notify: boom");
  for (log::Format format : {log::Format::kText, log::Format::kJSON}) {
    Harness h(format);
    h.logger.Info("service died", {{"service", "api"}, {"error", err}, {"restarts", 3}});
    h.logger.Error("exit");
    if (format == log::Format::kText) {
      EXPECT_THAT(h.sink->Lines(),
                  ElementsAre("time=2026-03-01T12:00:00.123Z level=INFO msg=\"service died\" "
                              "service=api error=\"engine: notify: boom\" restarts=3",
                              "time=2026-03-01T12:00:00.123Z level=ERROR msg=exit"));
    } else {
      EXPECT_THAT(h.sink->Lines(),
                  ElementsAre("{\"time\":\"2026-03-01T12:00:00.123456789Z\",\"level\":\"INFO\","
                              "\"msg\":\"service died\",\"service\":\"api\","
                              "\"error\":\"engine: notify: boom\",\"restarts\":3}",
                              "{\"time\":\"2026-03-01T12:00:00.123456789Z\",\"level\":\"ERROR\","
                              "\"msg\":\"exit\"}"));
    }
    EXPECT_EQ(h.sink->Text().back(), '\n');
  }
}

TEST(Logger, TypedValues) {
  // A whole second shows how each format treats a zero fraction: text keeps .000, JSON leaves the
  // fraction out.
  const absl::Time whole =
      absl::FromCivil(absl::CivilSecond(2026, 3, 1, 12, 0, 0), absl::UTCTimeZone());
  struct Case {
    log::Value value;
    // What follows k= in a text record, with the quotes when the value needs them. An empty string
    // is quoted, while a backslash alone is no reason to quote: back\slash stays bare.
    std::string text;
    // What follows the key in a JSON record. NaN and infinities have no JSON number and are
    // expected as strings, durations as whole nanoseconds (1500 ms gives 1500000000), and an ok
    // Status as null.
    std::string json;
  };
  const std::string owned = "from a std::string";
  const Case cases[] = {
      {"plain", "plain", "\"plain\""},
      {owned, "\"from a std::string\"", "\"from a std::string\""},
      {"", "\"\"", "\"\""},
      {"a=b", "\"a=b\"", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\"", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\"", "\"line\\nbreak\""},
      {"\x01", "\"\\x01\"", "\"\\u0001\""},
      {"back\\slash", "back\\slash", "\"back\\\\slash\""},
      {"héllo", "héllo", "\"héllo\""},
      {"\xff", "\"\\xff\"", "\"\\ufffd\""},
      {"nb\u00a0sp", "\"nb\\u00a0sp\"", "\"nb\u00a0sp\""},
      {"ls\u2028", "\"ls\\u2028\"", "\"ls\\u2028\""},
      {"<a&b>", "<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {-7, "-7", "-7"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615", "18446744073709551615"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808", "-9223372036854775808"},
      {0.5, "0.5", "0.5"},
      {1e21, "1e+21", "1e+21"},
      {1e-7, "1e-07", "1e-7"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "\"NaN\""},
      {-std::numeric_limits<double>::infinity(), "-Inf", "\"-Inf\""},
      {true, "true", "true"},
      {absl::Milliseconds(1500), "1.5s", "1500000000"},
      {absl::Seconds(90), "1m30s", "90000000000"},
      {absl::Hours(1), "1h0m0s", "3600000000000"},
      {absl::Minutes(-2), "-2m0s", "-120000000000"},
      {absl::Nanoseconds(1500), "1.5µs", "1500"},
      {absl::Microseconds(2500), "2.5ms", "2500000"},
      {absl::Nanoseconds(7), "7ns", "7"},
      {absl::ZeroDuration(), "0s", "0"},
      {whole, "2026-03-01T12:00:00.000Z", "\"2026-03-01T12:00:00Z\""},
      {base::Time(kNow, absl::FixedTimeZone(2 * 3600)), "2026-03-01T14:00:00.123+02:00",
       "\"2026-03-01T14:00:00.123456789+02:00\""},
      {base::Status(), "<nil>", "null"},
      {base::Status(base::Error("x: y")), "\"x: y\"", "\"x: y\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Harness text(log::Format::kText);
    text.logger.Info("m", {{"k", c.value}});
    EXPECT_EQ(text.sink->Text(),
              absl::StrCat("time=2026-03-01T12:00:00.123Z level=INFO msg=m k=", c.text, "\n"));
    Harness json(log::Format::kJSON);
    json.logger.Info("m", {{"k", c.value}});
    EXPECT_EQ(json.sink->Text(),
              absl::StrCat("{\"time\":\"2026-03-01T12:00:00.123456789Z\",\"level\":\"INFO\","
                           "\"msg\":\"m\",\"k\":",
                           c.json, "}\n"));
  }
}

TEST(Logger, KeysAndMessagesAreEscapedToo) {
  Harness text(log::Format::kText);
  text.logger.Warn("bad \"x\"", {{"odd key", 1}});
  EXPECT_EQ(text.sink->Text(),
            "time=2026-03-01T12:00:00.123Z level=WARN msg=\"bad \\\"x\\\"\" \"odd key\"=1\n");
  Harness json(log::Format::kJSON);
  // The newline in the message must come out as an escape, or the record would span two lines.
  json.logger.Warn("bad \"x\"\n", {{"k\"", 1}});
  EXPECT_EQ(json.sink->Text(),
            "{\"time\":\"2026-03-01T12:00:00.123456789Z\",\"level\":\"WARN\","
            "\"msg\":\"bad \\\"x\\\"\\n\",\"k\\\"\":1}\n");
}

TEST(Logger, TimeInTheConfiguredZone) {
  Harness text(log::Format::kText, log::Level::kInfo, absl::FixedTimeZone(-5 * 3600));
  text.logger.Info("m");
  EXPECT_EQ(text.sink->Text(), "time=2026-03-01T07:00:00.123-05:00 level=INFO msg=m\n");
}

TEST(Logger, LevelFilter) {
  Harness h(log::Format::kText, log::Level::kWarn);
  // The threshold is inclusive: with kWarn (4), kInfo (0) is off and kWarn itself is on.
  EXPECT_FALSE(h.logger.Enabled(log::Level::kInfo));
  EXPECT_TRUE(h.logger.Enabled(log::Level::kWarn));
  h.logger.Debug("d");
  h.logger.Info("i");
  h.logger.Warn("w");
  h.logger.Error("e");
  EXPECT_THAT(h.sink->Lines(), ElementsAre("time=2026-03-01T12:00:00.123Z level=WARN msg=w",
                                           "time=2026-03-01T12:00:00.123Z level=ERROR msg=e"));
}

TEST(Logger, WithAddsFieldsBeforeTheRecordsOwn) {
  for (log::Format format : {log::Format::kText, log::Format::kJSON}) {
    Harness h(format);
    log::Logger child;
    {
      // The values are copied: the texts they came from may go away.
      std::string id = "web1!http";
      child = h.logger.With({{"object", id}, {"attempt", 2}});
      // Changes the buffer before any record is made, so a logger that had kept the view instead
      // of a copy would not print web1!http.
      id.assign("overwritten");
    }
    log::Logger grandchild = child.With({{"shard", 1}});
    grandchild.Info("check done", {{"status", "OK"}});
    // With must leave its parent alone: this record carries none of the fields given to child or
    // grandchild.
    h.logger.Info("plain");
    if (format == log::Format::kText) {
      EXPECT_THAT(h.sink->Lines(),
                  ElementsAre("time=2026-03-01T12:00:00.123Z level=INFO msg=\"check done\" "
                              "object=web1!http attempt=2 shard=1 status=OK",
                              "time=2026-03-01T12:00:00.123Z level=INFO msg=plain"));
    } else {
      EXPECT_THAT(h.sink->Lines(),
                  ElementsAre("{\"time\":\"2026-03-01T12:00:00.123456789Z\",\"level\":\"INFO\","
                              "\"msg\":\"check done\",\"object\":\"web1!http\",\"attempt\":2,"
                              "\"shard\":1,\"status\":\"OK\"}",
                              "{\"time\":\"2026-03-01T12:00:00.123456789Z\",\"level\":\"INFO\","
                              "\"msg\":\"plain\"}"));
    }
  }
}

TEST(Logger, DefaultDiscards) {
  log::Logger logger;
  // There is no sink to inspect, so the test asks Enabled, then checks that logging and With run
  // without one.
  EXPECT_FALSE(logger.Enabled(log::Level::kError));
  logger.Error("nobody hears this", {{"k", 1}});
  logger.With({{"k", 2}}).Error("nor this");
}

TEST(Logger, ColourOnlyMarksTheTextLevel) {
  auto sink = std::make_shared<log::MemorySink>();
  // Format and level stay at their defaults, text and kInfo. The escapes must wrap the level word
  // alone, red before and reset after.
  log::Logger text = log::NewLogger(
      sink, {.color = true, .zone = absl::UTCTimeZone(), .now = [] { return kNow; }});
  text.Error("e");
  EXPECT_EQ(sink->Text(), "time=2026-03-01T12:00:00.123Z level=\x1b[31mERROR\x1b[0m msg=e\n");
}

TEST(Logger, ConcurrentRecordsStayWholeLines) {
  orvel::testutil::TempDir dir;
  const std::string path = dir.Join("log");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  log::Logger logger = log::NewLogger(log::FdSink(fd), {.format = log::Format::kJSON});
  // Longer than a pipe's atomic write so that the kernel may split a record.
  const std::string payload(5000, 'x');
  constexpr int kThreads = 8, kRecords = 200;
  {
    // The block ends by destroying the jthreads, which joins them, so every record has been
    // written before fd is closed and the file read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it while the thread runs; payload is shared
      // by reference and only read.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) logger.Info("r", {{"t", t}, {"p", payload}});
      });
    }
  }
  close(fd);
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string content, base::ReadFile(path));
  std::vector<std::string> lines = absl::StrSplit(content, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  // The payload is the last field, so checking how a line starts and how it ends catches a record
  // cut or mixed with another.
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.starts_with("{\"time\":\"")) << line.substr(0, 80);
    ASSERT_TRUE(line.ends_with(absl::StrCat("\"p\":\"", payload, "\"}"))) << line.substr(0, 80);
  }
}

TEST(ParseLevel, TheFourLowerCaseNames) {
  EXPECT_EQ(*log::ParseLevel("debug"), log::Level::kDebug);
  EXPECT_EQ(*log::ParseLevel("info"), log::Level::kInfo);
  EXPECT_EQ(*log::ParseLevel("warn"), log::Level::kWarn);
  EXPECT_EQ(*log::ParseLevel("error"), log::Level::kError);
  // Matching is exact: no upper case, no longer spelling, no empty text, no surrounding space.
  for (const char* bad : {"INFO", "warning", "", " info"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(log::ParseLevel(bad).ok());
  }
  EXPECT_EQ(log::ParseLevel("trace").error().Text(), "log: unknown level \"trace\"");
}

}  // namespace
