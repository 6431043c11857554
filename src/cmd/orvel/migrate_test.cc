// The migrate subcommand and the ClickHouse sink wiring without a server.

#include "cmd/orvel/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "base/file.h"
#include "base/io.h"
#include "cmd/orvel/clickhouse_sinks.h"
#include "cmd/orvel/orvel_testing.h"
#include "cmd/orvel/usage.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace cmd = orvel::cmd;
namespace config = orvel::config;
using ::testing::HasSubstr;
using ::testing::Not;

using orvel::cmd::testing::TextWriter;

TEST(Migrate, FlagProblemsAndMissingConfig) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "migrate: -config is required"},
      {{"-nope"}, "migrate: flag provided but not defined: -nope"},
      {{"-h"}, "migrate: flag: help requested"},
      {{"-config"}, "migrate: flag needs an argument: -config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TextWriter out;
    base::Status st = cmd::RunMigrate(c.args, out);
    EXPECT_EQ(st.ToString(), c.error);
    // A flag problem carries the usage text; the entry point prints it.
    EXPECT_EQ(out.text(), "");
    const auto* usage = base::As<cmd::UsageText>(st);
    if (c.args.empty()) {
      EXPECT_EQ(usage, nullptr);
      continue;
    }
    ASSERT_NE(usage, nullptr);
    EXPECT_THAT(usage->text, HasSubstr("Usage:\n  orvel migrate -config PATH"));
    EXPECT_THAT(usage->text,
                HasSubstr("\nFlags:\n  -config file\n    \tthe CUE configuration: one file, or "
                          "a folder whose .cue files load together\n  -config-profile value\n"));
    EXPECT_THAT(usage->text, HasSubstr("(default \"full\")\n"));
  }
}

TEST(Migrate, OtherSinkKindsHaveNoSchema) {
  orvel::testutil::TempDir dir;
  const std::string path = dir.Join("c.cue");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(
      path,
      absl::StrCat("sinks: {\n  f: {type: \"file\", path: \"", dir.Join("out.jsonl"),
                   "\"}\n  w: {type: \"remote_write\", url: \"http://127.0.0.1:1/w\"}\n}\n")));
  TextWriter out;
  ORVEL_ASSERT_OK(cmd::RunMigrate({{"-config", path}}, out));
  EXPECT_THAT(out.text(), HasSubstr("msg=\"no schema to apply\" sink=f kind=file\n"));
  EXPECT_THAT(out.text(), HasSubstr("msg=\"no schema to apply\" sink=w kind=remote_write\n"));
  EXPECT_THAT(out.text(), HasSubstr("msg=\"config loaded\""));
}

TEST(Migrate, BadConfigIsReturnedUnchanged) {
  TextWriter out;
  base::Status st = cmd::RunMigrate({{"-config", "/nonexistent/c.cue"}}, out);
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.ToString(), Not(HasSubstr("migrate:")));
}

TEST(ClickHouseConn, AddressesNeverShowThePassword) {
  auto mem = std::make_shared<base::log::MemorySink>();
  const base::log::Logger logger = base::log::NewLogger(mem);
  struct Case {
    std::string url, error;
    bool warns;
  };
  const Case cases[] = {
      {"clickhouse://u:s3cret@127.0.0.1:1/db",
       "open: clickhouse: open: clickhouse: dial 127.0.0.1:1: Connection refused", false},
      {"clickhouse://u:s3cret@h:1",
       "parse url \"clickhouse://u:xxxxx@h:1\": clickhouse: url \"clickhouse://u:xxxxx@h:1\" has "
       "no database",
       false},
      {"clickhouse://u:s3cret@nonexistent.invalid:9000/db", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const size_t before = mem->Lines().size();
    config::ClickHouseSinkSpec spec{.url = c.url, .table = "perfdata"};
    auto conn = cmd::NewClickHouseConn(base::Context(), spec, logger);
    ASSERT_FALSE(conn.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(conn.error().Text(), c.error);
    }
    EXPECT_THAT(conn.error().Text(), Not(HasSubstr("s3cret")));
    EXPECT_EQ(mem->Lines().size() - before, c.warns ? 1u : 0u);
  }
  EXPECT_THAT(mem->Text(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(mem->Text(), HasSubstr("url=clickhouse://u:xxxxx@nonexistent.invalid:9000/db"));
}

class FakeSchema final : public cmd::SchemaEnsurer {
 public:
  explicit FakeSchema(base::Status st, std::vector<std::string>* calls, std::string name)
      : st_(std::move(st)), calls_(calls), name_(std::move(name)) {}
  base::Status EnsureSchema(const base::Context&) override {
    calls_->push_back(name_);
    return st_;
  }
  base::Result<orvel::sink::clickhouse::TableLayout> Layout(const base::Context&) override {
    return orvel::sink::clickhouse::TableLayout{
        .table = name_,
        .server = {.major = 18, .minor = 16, .patch = 1},
        .ts_type = "DateTime('UTC')",
        .form = orvel::sink::clickhouse::Form::kWholeSeconds};
  }

 private:
  base::Status st_;
  std::vector<std::string>* calls_;
  std::string name_;
};

TEST(ClickHouseSchemas, EveryNamedSinkRunsAndFailuresJoin) {
  auto mem = std::make_shared<base::log::MemorySink>();
  const base::log::Logger logger = base::log::NewLogger(mem);
  std::vector<std::string> calls;
  FakeSchema a(base::Error("boom"), &calls, "a"), b(base::OkStatus(), &calls, "b"),
      c(base::Error("bang"), &calls, "c");
  const std::map<std::string, cmd::SchemaEnsurer*> sinks = {{"a", &a}, {"b", &b}, {"c", &c}};
  const std::vector<std::string> names = {"c", "x", "b", "a"};
  base::Status st = cmd::EnsureSinkSchemas(base::Context(), names, sinks, logger);
  EXPECT_EQ(st.ToString(), "sink \"c\": bang\nsink \"a\": boom");
  EXPECT_EQ(calls, (std::vector<std::string>{"c", "b", "a"}));
  ASSERT_EQ(mem->Lines().size(), 2u);
  EXPECT_THAT(mem->Lines()[0], HasSubstr("msg=\"schema applied\" sink=b"));
  EXPECT_THAT(mem->Lines()[1],
              HasSubstr("level=WARN msg=\"clickhouse legacy table layout: times in whole "
                        "seconds\" sink=b table=b layout=legacy server_version=18.16.1 "
                        "reason=\"server 18.16.1 predates 20.1"));
}

}  // namespace
