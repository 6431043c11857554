// The sink wiring of the executable: the factory, the builder the manager
// calls, the reload relay and the archive entry, with fake outputs where a
// kind would need a server.

#include "cmd/orvel/sinks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "archive/archive.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "clock/clock.h"
#include "cmd/orvel/orvel_testing.h"
#include "cmd/orvel/sink_role.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "internal/metrics/registry.h"
#include "platform/metrics/text.h"
#include "sink/clickhouse/url.h"
#include "sink/spec_hash.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/http_recorder.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace appconfig = orvel::appconfig;
namespace base = orvel::base;
namespace cmd = orvel::cmd;
namespace config = orvel::config;
namespace coordination = orvel::coordination;
namespace engine = orvel::engine;
namespace eventlog = orvel::eventlog;
namespace metrics = orvel::metrics;
namespace sink = orvel::sink;
namespace state = orvel::state;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Puts "-config c" in front of the arguments, so a case lists just the flags it is about:
// {"-target", "sink"} is parsed as -config c -target sink. The vector is taken by value, so the
// caller's case stays unchanged.
appconfig::Config Settings(std::vector<std::string> args) {
  args.insert(args.begin(), {"-config", "c"});
  return orvel::cmd::testing::SettingsOf(args);
}

// The third value is the batch size, which the builder test sees again as batch_size=1 in the log.
// At 1, a single check is a full batch, so a test can append one event and wait for its write.
config::SinkCommon Common(std::string input, std::string selector = "") {
  return {std::move(input), std::move(selector), 1, absl::Seconds(5)};
}

std::shared_ptr<const config::Config> ConfigOf(std::map<std::string, config::SinkSpec> sinks) {
  auto cfg = std::make_shared<config::Config>();
  cfg->sinks = std::move(sinks);
  return cfg;
}

std::shared_ptr<const eventlog::EventCodec> JSONCodec() { return *eventlog::NewCodec("json"); }

// The service name, the time and the duration are fixed, so host and perfdata alone tell two
// checks apart. The object id comes out as "<host>/http". Each perfdata label becomes one row:
// "a=1 b=2" gives two rows but is still one event.
eventlog::Payload Check(const std::string& host, std::string perfdata) {
  return eventlog::NewCheckExecuted(state::NewCheckResult(
      state::NewServiceID(host, "http"), state::Status::kOk, "OK", std::move(perfdata),
      base::Time::FromUnixSeconds(1772366400), absl::Milliseconds(1)));
}

// What a fake output was given, shared with the test after the output is
// gone.
struct Record {
  // Guards the fields below: runner threads append to them while the test thread polls them.
  orvel::base::Mutex mu;
  std::vector<std::string> closed;
  std::vector<std::string> rows;  // "<object> <label>"
  // Counts events, not WriteEvents calls, so the expected total does not depend on how the events
  // were batched.
  int events = 0;
};

// Output is a virtual base so that a class which also takes it virtually through another interface
// still holds a single Output, and the Close and LastSeq written here serve for all of them.
class FakeOutput : public virtual sink::Output {
 public:
  FakeOutput(std::string name, std::shared_ptr<Record> rec) : name_(std::move(name)), rec_(rec) {}
  base::Status Close() override {
    orvel::base::MutexLock lock(rec_->mu);
    // Adds the name on every call and filters nothing, so the list shows the order of the closes
    // and a second close would show up as a repeated name.
    rec_->closed.push_back(name_);
    return base::OkStatus();
  }
  // Reports that nothing was delivered yet. The builder test appends its checks before it builds
  // the sinks and still expects all of them to arrive.
  base::Result<uint64_t> LastSeq(const base::Context&) override { return 0; }

 protected:
  const std::string name_;
  const std::shared_ptr<Record> rec_;
};

class FakeRowSink : public FakeOutput, public sink::Sink {
 public:
  using FakeOutput::FakeOutput;
  base::Status Write(const base::Context&, std::span<const sink::Row> rows) override {
    orvel::base::MutexLock lock(rec_->mu);
    // One entry for each row, without the value: the perfdata "a=1" of web1 is kept as "web1/http
    // a".
    for (const sink::Row& r : rows) rec_->rows.push_back(r.object_id + " " + r.label);
    return base::OkStatus();
  }
};

// Adds the event contract to the row contract, so one fake can serve a metrics input and an events
// input. Which of the two gets called depends on the spec, not on this class.
class FakeBothSink final : public FakeRowSink, public sink::EventSink {
 public:
  using FakeRowSink::FakeRowSink;
  base::Status WriteEvents(const base::Context&, std::span<const eventlog::Event> e) override {
    orvel::base::MutexLock lock(rec_->mu);
    rec_->events += static_cast<int>(e.size());
    return base::OkStatus();
  }
};

// Stands in for a schema step that fails after the output has been built. The text "no table"
// comes back behind the builder's own "ensure schema: " prefix.
class FailingSchema final : public cmd::SchemaEnsurer {
 public:
  base::Status EnsureSchema(const base::Context&) override { return base::Error("no table"); }
  base::Result<orvel::sink::clickhouse::TableLayout> Layout(const base::Context&) override {
    return base::Error("no table");
  }
};

// Builds by name: "rows*" a Sink only, "bad*" fails, "schema*" a Sink whose
// schema step fails, everything else a Sink and EventSink.
class FakeFactory final : public cmd::SinkFactory {
 public:
  base::Result<cmd::SinkRuntime> NewSink(const base::Context&, const std::string& name,
                                         const config::SinkSpec&,
                                         const cmd::SinkDeps& deps) override {
    {
      orvel::base::MutexLock lock(rec->mu);
      // Recorded before the name is looked at, so a refused build leaves its entry as well. The
      // tests use it to check that the codec is passed for an events input and left out for a
      // metrics one.
      got_codec[name] = deps.codec != nullptr;
    }
    // The error names the sink itself, and the tests expect "sink \"bad\": refused" with the name
    // in it once. A caller that added its own prefix would break them. "badev" falls under this
    // prefix too.
    if (name.starts_with("bad")) return base::Error("sink \"" + name + "\": refused");
    // Offers no EventSink, so an events spec with this name gets its output first and is refused
    // only afterwards. That output then has to be closed by the builder.
    if (name.starts_with("rows")) return cmd::SinkRuntime{std::make_shared<FakeRowSink>(name, rec)};
    if (name.starts_with("schema")) {
      return cmd::SinkRuntime{std::make_shared<FakeRowSink>(name, rec),
                              std::make_shared<FailingSchema>()};
    }
    return cmd::SinkRuntime{std::make_shared<FakeBothSink>(name, rec)};
  }
  // Returns a copy made under the lock, so the caller can compare it while holding nothing. It
  // must not be called with rec->mu already held.
  std::vector<std::string> Closed() {
    orvel::base::MutexLock lock(rec->mu);
    return rec->closed;
  }

  // One record for every output this factory makes, which is what lets a test see the order of
  // closes across several sinks.
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  std::map<std::string, bool> got_codec;
};

// Builds each kind through the real constructor function and checks which interfaces the output
// implements. The contracts follow from the kind and not from the declared input: "f" has the
// input "metrics" and still offers events.
TEST(SinkFactory, BuildsEveryKindWithTheContractsItOffers) {
  orvel::testutil::TempDir dir;
  auto mem = std::make_shared<base::log::MemorySink>();
  base::log::Logger logger = base::log::NewLogger(mem);
  struct Case {
    std::string name;
    config::SinkSpec declared;
    bool rows;
    bool events;
    std::string error;  // empty: built
  };
  // The columns rows and events say which interface the output must offer. A case with an error
  // text has to fail instead. The URL of "c" opens a bracket for its host and never closes it, so
  // parsing fails while a password is present in the text.
  const Case cases[] = {
      {"f", config::NewFileSinkSpec(Common("metrics"), dir.Join("f"), 0, dir.Join("fc")), true,
       true, ""},
      {"x", config::NewExecSinkSpec(Common("events"), {"cat"}, ""), true, true, ""},
      {"h", config::NewHTTPSinkSpec(Common("metrics"), "http://127.0.0.1:1/", {{"A", "b"}}, ""),
       true, true, ""},
      {"o", config::NewOTLPSinkSpec(Common("events"), "http://127.0.0.1:1", {}, ""), true, true,
       ""},
      {"w", config::NewRemoteWriteSinkSpec(Common("metrics"), "http://127.0.0.1:1/w", ""), true,
       false, ""},
      {"a", config::NewArchiveSinkSpec(Common("events"), "file:///tmp/a", 0), false, false,
       "sink \"a\": archive sink not yet implemented"},
      {"c", config::NewClickHouseSinkSpec(Common("metrics"), "clickhouse://u:s3cret@[::1", "t", ""),
       false, false, "sink \"c\": clickhouse: parse url "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<cmd::SinkRuntime> made = cmd::NewSinkFromSpec(
        base::Context(), c.name, c.declared, {.logger = logger, .codec = JSONCodec()});
    if (!c.error.empty()) {
      ASSERT_FALSE(made.ok());
      EXPECT_THAT(made.error().Text(), HasSubstr(c.error));
      // The parse error may quote the URL, but never with its password. The log is checked for the
      // same thing after the loop.
      EXPECT_THAT(made.error().Text(), Not(HasSubstr("s3cret")));
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.error().Text();
    // The runtime holds a plain Output, so its contracts are found by a cast at run time; a null
    // result means that the kind does not offer that one.
    EXPECT_EQ(std::dynamic_pointer_cast<sink::Sink>(made->output) != nullptr, c.rows);
    EXPECT_EQ(std::dynamic_pointer_cast<sink::EventSink>(made->output) != nullptr, c.events);
    EXPECT_EQ(made->schema, nullptr);
    EXPECT_FALSE(made->shared);
    // Nothing was written to any of these outputs, and closing them must still succeed.
    ORVEL_EXPECT_OK(made->output->Close());
  }
  EXPECT_THAT(mem->Text(), Not(HasSubstr("s3cret")));

  // Remote write takes no events.
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(eventlog::NewMemoryTransport());
  // Uses the real factory, so the refusal rests on the remote write output itself: it builds, as
  // case "w" above shows, but offers no EventSink for the declared events input.
  cmd::LiveSinkFactory live;
  base::Result<std::vector<cmd::BuiltSink>> events = cmd::NewEventSinks(
      base::Context::Background(),
      {{"w", config::NewRemoteWriteSinkSpec(Common("events"), "http://127.0.0.1:1/w", "")}}, "json",
      *log, std::make_shared<orvel::clock::System>(), {.logger = logger}, live, nullptr, logger);
  EXPECT_EQ(events.status().ToString(),
            "sink \"w\": remote_write sink does not support input: \"events\"");
}

TEST(SinkFactory, CodecAndCursorReachTheOutputAsTheInputSays) {
  orvel::testutil::TempDir dir;
  // Seeds the position that both outputs below start from; LastSeq has to give back 42 before
  // anything was written.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(dir.Join("cursor"), "42"));
  // Despite its name this is a context, handed to the LastSeq and WriteEvents calls.
  const auto events = base::Context::Background();
  eventlog::Event e;
  // One past the seeded cursor, so a successful write is seen as LastSeq going from 42 to 43.
  e.seq = 43;
  e.payload = std::make_shared<const eventlog::Payload>(Check("web1", "a=1"));
  // The order matters because both rounds share one cursor file. The metrics round fails its event
  // write and must leave the file at 42, which the events round expects to find. The other way
  // round, the second round would start at 43.
  for (const std::string input : {"metrics", "events"}) {
    SCOPED_TRACE(input);
    base::Result<cmd::SinkRuntime> made = cmd::NewSinkFromSpec(
        base::Context(), "f",
        config::NewFileSinkSpec(Common(input), dir.Join("out-" + input), 0, dir.Join("cursor")),
        {.codec = JSONCodec()});
    ORVEL_ASSERT_OK(made.status());
    EXPECT_EQ(*made->output->LastSeq(events), 42u) << "the cursor file";
    auto out = std::dynamic_pointer_cast<sink::EventSink>(made->output);
    base::Status st = out->WriteEvents(events, std::span(&e, 1));
    if (input == "events") {
      ORVEL_EXPECT_OK(st);
      EXPECT_EQ(*made->output->LastSeq(events), 43u);
    } else {
      // The codec was passed in both rounds, but a metrics input does not hand it to the output.
      // The file output still has the EventSink interface, so the cast works and only the write is
      // refused.
      EXPECT_THAT(st.ToString(), HasSubstr("events write with no codec configured"));
    }
    ORVEL_EXPECT_OK(made->output->Close());
  }
}

// Runs each set of flags through the selection at start and through the check of a reload. Both
// must agree, down to the error text, so that a process never accepts a reload it could not have
// started with.
TEST(SinkSelection, TheRoleAndSinksFlagChooseFromTheConfiguredSinks) {
  const std::map<std::string, config::SinkSpec> configured = {
      {"m", config::NewFileSinkSpec(Common("metrics"), "/x", 0, "")},
      {"e", config::NewFileSinkSpec(Common("events"), "/y", 0, "")},
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
    std::string error;
  };
  // Without flags both sinks run; the engine role keeps the events sink "e" and the sink role the
  // metrics sink "m". Naming a sink that the role does not run is an error, not an empty
  // selection, and so is naming an unknown one.
  const Case cases[] = {
      {{}, {"e", "m"}, ""},
      {{"-target", "engine", "-queue", "memory"}, {"e"}, ""},
      {{"-target", "sink"}, {"m"}, ""},
      {{"-target", "sink", "-sinks", "e"},
       {},
       "main: -target sink: sink \"e\" is an events-input sink; events sinks have no ownership "
       "gating and run only on -target all|engine"},
      {{"-target", "engine", "-queue", "memory", "-sinks", "m"},
       {},
       "main: -sinks: sink \"m\" is a metrics-input sink; metrics sinks run on -target sink|all"},
      {{"-sinks", "m,z"}, {}, "main: -sinks: unknown sink \"z\" (valid: e, m)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const appconfig::Config settings = Settings(c.args);
    base::Result<std::map<std::string, config::SinkSpec>> got =
        cmd::NewSelectedSinks(configured, {}, settings);
    base::Status valid = cmd::ValidateSinkReload(*ConfigOf(configured), settings, {});
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_EQ(valid.ToString(), c.error) << "a reload the process cannot select is refused";
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    std::vector<std::string> names;
    // The map yields its keys in sorted order, so the wanted names are listed sorted as well: "e"
    // before "m".
    for (const auto& [n, s] : *got) names.push_back(n);
    EXPECT_EQ(names, c.want);
    ORVEL_EXPECT_OK(valid);
  }
}

class SinkBuilderTest : public ::testing::Test {
 protected:
  SinkBuilderTest() {
    log_ = eventlog::NewLog(eventlog::NewMemoryTransport());
    registry_ = metrics::NewRegistry();
    lag_ = metrics::NewEventlogLagCollector(std::make_shared<orvel::lifecycle::NoopLogTip>());
  }

  // The builder is given the addresses of the settings, store, log and factory. The settings
  // passed in must therefore outlive it, which is why the tests keep them in named variables.
  cmd::SinksBuilder Builder(const appconfig::Config& settings) {
    return cmd::SinksBuilder({.settings = &settings,
                              .store = store_.get(),
                              .log = log_.get(),
                              .clk = std::make_shared<orvel::clock::System>(),
                              .deps = {.logger = logger_},
                              .factory = &factory_,
                              .lag = lag_,
                              .logger = logger_});
  }

  // Joins the label values of all collected metrics, each followed by ";", so a registered sink
  // "m" appears as "sink/m;". An empty string means that no sink is registered. The semicolon
  // keeps a name from matching as the start of a longer one.
  std::string Lag() {
    std::vector<orvel::platform::metrics::ConstMetric> out;
    lag_->Collect(out).IgnoreError();
    std::string names;
    for (const auto& m : out) {
      for (const auto& v : m.label_values) absl::StrAppend(&names, v, ";");
    }
    return names;
  }

  // Must stay above logger_, whose initializer reads it: members are initialized in the order of
  // their declaration.
  std::shared_ptr<base::log::MemorySink> mem_ = std::make_shared<base::log::MemorySink>();
  base::log::Logger logger_ = base::log::NewLogger(mem_);
  std::unique_ptr<eventlog::Log> log_;
  std::shared_ptr<orvel::platform::metrics::Registry> registry_;
  std::shared_ptr<metrics::EventlogLagCollector> lag_;
  FakeFactory factory_;
  // Two things steer each entry: the name decides how the fake factory behaves, the spec decides
  // the input and the kind named in errors. "rows" thus gets a fake without events, while its
  // error speaks of remote_write because the spec says so.
  std::unique_ptr<config::Store> store_ = config::NewStore(ConfigOf({
      {"both", config::NewFileSinkSpec(Common("events"), "/x", 0, "")},
      {"rows", config::NewRemoteWriteSinkSpec(Common("events"), "http://h/w", "")},
      {"badev", config::NewFileSinkSpec(Common("events"), "/x", 0, "")},
      {"bad", config::NewFileSinkSpec(Common("metrics"), "/x", 0, "")},
      {"schema", config::NewFileSinkSpec(Common("metrics"), "/x", 0, "")},
      {"sel", config::NewFileSinkSpec(Common("metrics", "env="), "/x", 0, "")},
      {"odd", config::NewFileSinkSpec(Common("logs"), "/x", 0, "")},
      {"m", config::NewFileSinkSpec(Common("metrics"), "/x", 0, "")},
  }));
};

// Walks the points at which a build can fail and checks two rules: the error starts with the
// sink's name, and an output that already exists is closed before the error is returned.
TEST_F(SinkBuilderTest, FailuresNameTheSinkAndCloseWhatWasBuilt) {
  const appconfig::Config all = Settings({});
  cmd::SinksBuilder b = Builder(all);
  struct Case {
    std::string name;
    std::string error;
    std::vector<std::string> closed;
  };
  // The closed column tells how far the build got. "gone" and "bad" never had an output, so
  // nothing is closed. "rows", "schema" and "sel" fail on the event contract, the schema step and
  // the selector, with an output in hand that must be closed once.
  const Case cases[] = {
      {"gone", "sink \"gone\": not currently configured", {}},
      {"odd", "sink \"odd\": unsupported input \"logs\"", {}},
      {"rows", "sink \"rows\": remote_write sink does not support input: \"events\"", {"rows"}},
      {"bad", "sink \"bad\": refused", {}},
      {"badev", "sink \"badev\": refused", {}},
      {"schema", "sink \"schema\": ensure schema: no table", {"schema"}},
      {"sel", "sink \"sel\": selector: ", {"sel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one record, so the closes of the case before have to go first.
    factory_.rec->closed.clear();
    base::Result<std::unique_ptr<sink::Runner>> r = b.Build(base::Context::Background(), c.name);
    ASSERT_FALSE(r.ok());
    // Compares the beginning only, because the "sel" case leaves out what the selector parser says
    // after the prefix.
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.error));
    EXPECT_EQ(factory_.Closed(), c.closed);
  }
  EXPECT_EQ(Lag(), "") << "nothing stays registered";

  // A role that does not run the sink builds it no more.
  const appconfig::Config engine = Settings({"-target", "engine", "-queue", "memory"});
  // "m" is in the store, but it is a metrics sink and the engine role selects just the events
  // sinks. The builder applies the selection again on every build and reports such a sink like one
  // that does not exist.
  EXPECT_EQ(Builder(engine).Build(base::Context::Background(), "m").status().ToString(),
            "sink \"m\": not currently configured");
  // Here the selection itself fails, on the unknown name "zz". The error still begins with "m",
  // the sink that was asked for.
  const appconfig::Config named = Settings({"-sinks", "zz"});
  EXPECT_THAT(Builder(named).Build(base::Context::Background(), "m").status().ToString(),
              ::testing::StartsWith("sink \"m\": main: -sinks: unknown sink \"zz\""));
}

TEST_F(SinkBuilderTest, BuiltRunnersForwardAndLeaveTheLagCollectorOnClose) {
  const appconfig::Config all = Settings({});
  cmd::SinksBuilder b = Builder(all);
  // Appended before the sinks are built, as sequences 1 and 2. The two checks carry the labels a,
  // b and c, hence the three rows and two events awaited below.
  ORVEL_ASSERT_OK(log_->Append(base::Context::Background(), {1, "t"},
                               {Check("web1", "a=1 b=2"), Check("web2", "c=3")}));

  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<sink::Runner> rows,
                             b.Build(base::Context::Background(), "m"));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<sink::Runner> events,
                             b.Build(base::Context::Background(), "both"));
  EXPECT_TRUE(factory_.got_codec["both"]) << "an events sink gets the codec";
  EXPECT_FALSE(factory_.got_codec["m"]);
  EXPECT_THAT(Lag(), HasSubstr("sink/m;"));
  EXPECT_THAT(Lag(), HasSubstr("sink/both;"));
  EXPECT_THAT(mem_->Text(), HasSubstr("msg=\"perfdata sink writing\" name=m batch_size=1"));
  EXPECT_THAT(mem_->Text(), HasSubstr("msg=\"event sink writing\" name=both batch_size=1"));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status st1, st2;
  // Each thread takes its own copy of the context; cancelling the shared one ends both loops.
  std::thread t1([&, c = ctx] { st1 = rows->RunLoop(c); });
  std::thread t2([&, c = ctx] { st2 = events->RunLoop(c); });
  EXPECT_TRUE(orvel::testutil::Eventually(
      [&] {
        // Rows and events are written by two different threads, so both counts are read under one
        // lock.
        orvel::base::MutexLock lock(factory_.rec->mu);
        return factory_.rec->rows.size() == 3 && factory_.rec->events == 2;
      },
      absl::Seconds(3)));
  // A second wait is needed because the fake records its rows inside Write, before the runner can
  // count the batch as applied.
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return rows->AppliedSeq() == 2; }));
  cancel();
  // The statuses are written by the threads, so they may be read only after both joins. A
  // cancelled loop returns the context's error, not OK.
  t1.join();
  t2.join();
  EXPECT_EQ(st1.ToString(), "context canceled");
  EXPECT_EQ(st2.ToString(), "context canceled");
  // Closed one at a time to show that each runner takes only itself out of the lag collector. This
  // order is also the one expected in the record: "m", then "both".
  ORVEL_EXPECT_OK(rows->Close());
  EXPECT_THAT(Lag(), Not(HasSubstr("sink/m;")));
  ORVEL_EXPECT_OK(events->Close());
  EXPECT_EQ(Lag(), "");
  EXPECT_EQ(factory_.Closed(), (std::vector<std::string>{"m", "both"}));
  // Taken only after the last call of Closed(), which locks the same mutex.
  orvel::base::MutexLock lock(factory_.rec->mu);
  EXPECT_THAT(factory_.rec->rows, ElementsAre("web1/http a", "web1/http b", "web2/http c"));
}

TEST_F(SinkBuilderTest, EventSinksCloseTheEarlierOnesWhenALaterOneFails) {
  // The map is walked in key order, so "a1" and "a2" are built before "bad" fails. Both must be
  // closed by then, because the caller receives an error and no list it could close. "m" has a
  // metrics input and is not built here.
  const std::map<std::string, config::SinkSpec> sinks = {
      {"a1", config::NewFileSinkSpec(Common("events"), "/x", 0, "")},
      {"a2", config::NewFileSinkSpec(Common("events"), "/x", 0, "")},
      {"bad", config::NewFileSinkSpec(Common("events"), "/x", 0, "")},
      {"m", config::NewFileSinkSpec(Common("metrics"), "/x", 0, "")},
  };
  auto clk = std::make_shared<orvel::clock::System>();
  base::Result<std::vector<cmd::BuiltSink>> got = cmd::NewEventSinks(
      base::Context::Background(), sinks, "json", *log_, clk, {}, factory_, nullptr, logger_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "sink \"bad\": refused");
  EXPECT_EQ(factory_.Closed(), (std::vector<std::string>{"a1", "a2"}));

  // The same sinks with an unknown codec: its error comes back in place of the refusal of "bad",
  // so the codec is resolved before that sink is built.
  EXPECT_EQ(cmd::NewEventSinks(base::Context::Background(), sinks, "xml", *log_, clk, {}, factory_,
                               nullptr, logger_)
                .status()
                .ToString(),
            "main: event sinks: codec: eventlog: unknown codec \"xml\"");
  // With metrics sinks alone the result is an empty list and no error; the log line is the only
  // sign that no event sink runs.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::vector<cmd::BuiltSink> none,
      cmd::NewEventSinks(base::Context::Background(), {{"m", sinks.at("m")}}, "json", *log_, clk,
                         {}, factory_, nullptr, logger_));
  EXPECT_THAT(none, IsEmpty());
  EXPECT_THAT(mem_->Text(), HasSubstr("msg=\"event sinks disabled\""));
}

TEST(SinkReloadTee, TellsTheManagerFirstAndAlwaysPassesTheReloadOn) {
  // Naming "m" in the flags is what makes the later configuration without sinks impossible to
  // select.
  const appconfig::Config settings = Settings({"-target", "sink", "-sinks", "m"});
  auto mem = std::make_shared<base::log::MemorySink>();
  base::Chan<engine::Reload> in, out;
  base::Chan<sink::SpecHashMap> to_manager;
  cmd::SinkReloadTee tee(settings, in, out, to_manager, base::log::NewLogger(mem));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status ran;
  std::thread t([&, c = ctx] { ran = tee.RunLoop(c); });

  const config::SinkSpec m = config::NewFileSinkSpec(Common("metrics"), "/x", 7, "");
  ORVEL_ASSERT_OK(in.Send(ctx, engine::Reload{.config = ConfigOf({{"m", m}})}));
  // The manager's map comes before the reload reaches the next relay.
  EXPECT_FALSE(out.TryRecv().has_value());
  // Sends wait for a receiver here, so until this map is taken the tee cannot have moved on to the
  // reload's own send.
  ORVEL_ASSERT_OK_AND_ASSIGN(sink::SpecHashMap hashes, to_manager.Recv(ctx));
  // The manager gets hashes of the selected specs rather than the specs, and compares them to find
  // the sinks that changed.
  EXPECT_EQ(hashes, sink::SinkSpecHashMap({{"m", m}}));
  ORVEL_ASSERT_OK_AND_ASSIGN(engine::Reload passed, out.Recv(ctx));
  EXPECT_EQ(passed.config->sinks.size(), 1u);

  // A configuration without the named sink: logged, the manager keeps its
  // sinks, the reload still goes on.
  ORVEL_ASSERT_OK(in.Send(ctx, engine::Reload{.config = ConfigOf({})}));
  // Received without first taking anything from to_manager. Had the tee tried to send a map there,
  // it would still be waiting and this call would not return.
  ORVEL_ASSERT_OK_AND_ASSIGN(engine::Reload second, out.Recv(ctx));
  EXPECT_THAT(second.config->sinks, IsEmpty());
  EXPECT_FALSE(to_manager.TryRecv().has_value());
  EXPECT_THAT(mem->Text(),
              HasSubstr("level=ERROR msg=\"sink reload: select sinks\" error=\"main: -sinks: "
                        "unknown sink \\\"m\\\""));

  // A closed input is the normal end of the loop and gives OK, unlike the cancelled context
  // further down.
  in.Close();
  t.join();
  ORVEL_EXPECT_OK(ran);

  // A reload nobody takes ends with the context.
  base::Chan<engine::Reload> in2, out2;
  cmd::SinkReloadTee stuck(settings, in2, out2, to_manager, {});
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  std::thread t2([&, c = ctx2] { ran = stuck.RunLoop(c); });
  ORVEL_ASSERT_OK(in2.Send(ctx2, engine::Reload{.config = ConfigOf({{"m", m}})}));
  // Nobody receives from to_manager or out2, so the tee cannot finish this reload, and cancelling
  // must release it from its send. The variable ran can be used again because the first thread was
  // joined.
  cancel2();
  t2.join();
  EXPECT_EQ(ran.ToString(), "context canceled");
}

TEST(SinkWiring, AReloadThroughTheTeeRestartsOnlyTheChangedSink) {
  orvel::testutil::TempDir dir;
  const appconfig::Config settings = Settings({});
  auto mem = std::make_shared<base::log::MemorySink>();
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(eventlog::NewMemoryTransport());
  // The specs differ in the file name only. Going from "a1" to "a2" therefore changes the hash of
  // "a", while "b" is declared the same both times and must be left running.
  auto declared = [&](const std::string& file) {
    return config::NewFileSinkSpec(Common("events"), dir.Join(file), 0, "");
  };
  const std::map<std::string, config::SinkSpec> first = {{"a", declared("a1")},
                                                         {"b", declared("b")}};
  auto store = config::NewStore(ConfigOf(first));
  base::Chan<engine::Reload> in, out;
  std::unique_ptr<cmd::SinkWiring> w =
      cmd::NewSinkWiring({.settings = &settings,
                          .selected = first,
                          .store = store.get(),
                          .log = log.get(),
                          .clk = std::make_shared<orvel::clock::System>(),
                          .logger = base::log::NewLogger(mem),
                          .reloads_in = in,
                          .reloads_out = out});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread tee([&, c = ctx] { w->tee->RunLoop(c).IgnoreError(); });
  std::thread sinks([&, c = ctx] { w->sinks->RunLoop(c).IgnoreError(); });
  // Counts the lines of a sink's file, one for each event. A file that cannot be read counts as 0,
  // so the wait can begin before the sink has created it.
  auto lines = [&](const std::string& file) {
    base::Result<std::string> text = base::ReadFile(dir.Join(file));
    return text.ok() ? std::count(text->begin(), text->end(), '\n') : 0;
  };
  ORVEL_ASSERT_OK(log->Append(ctx, {1, "t"}, {Check("web1", "")}));
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return lines("a1") == 1 && lines("b") == 1; }));
  // A written line is not yet an applied event. Waiting for sequence 1 lets both sinks settle
  // before the configuration changes.
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return w->sinks->AppliedSeq() == 1; }));

  // The store is swapped by an earlier relay; the tee hands the new set to
  // the manager before the reload goes on.
  const std::map<std::string, config::SinkSpec> second = {{"a", declared("a2")},
                                                          {"b", declared("b")}};
  // Swapped before the reload is sent, because the builder looks a sink up in the store by name.
  // In the other order the manager could rebuild "a" from its old spec and write to "a1" again.
  store->Swap(ConfigOf(second));
  ORVEL_ASSERT_OK(in.Send(ctx, engine::Reload{.config = store->Current()}));
  // The reload has to be taken here, or the tee would stay blocked on its send.
  ORVEL_ASSERT_OK(out.Recv(ctx).status());
  // The restarted sink reads the memory log from its start into its new
  // file; the unchanged one goes on where it was.
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return lines("a2") == 1; }));
  ORVEL_ASSERT_OK(log->Append(ctx, {1, "t"}, {Check("web2", "")}));
  // "a2" holds the replayed first event and the new one; "b" holds the same two, each read once.
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return lines("a2") == 2 && lines("b") == 2; }));
  EXPECT_EQ(lines("a1"), 1) << "the old sink a was stopped";
  cancel();
  tee.join();
  sinks.join();
  // Counted again after both threads have ended, so no late write can follow. A restart of "b"
  // would have replayed the first event and left more than two lines.
  EXPECT_EQ(lines("b"), 2) << "b was never restarted, so it read nothing twice";
}

// A destination that refuses the sink's address keeps it a health problem,
// with the address and the status, until a batch gets through.
TEST(SinkWiring, AMisconfiguredSinkIsAHealthProblemUntilItDelivers) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, orvel::testutil::HTTPRecorder::Start());
  rec->Script("/in", {{.code = 404, .body = "no such page"}});
  const appconfig::Config settings = Settings({});
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(eventlog::NewMemoryTransport());
  config::SinkCommon common = Common("events");
  common.batch_size = 1;
  const std::map<std::string, config::SinkSpec> sinks = {
      {"hook", config::NewHTTPSinkSpec(common, rec->URL() + "/in", {}, "")}};
  auto store = config::NewStore(ConfigOf(sinks));
  // The wiring needs both channels, but no reload is sent in this test, so only the sinks loop is
  // run and not the tee.
  base::Chan<engine::Reload> in, out;
  std::unique_ptr<cmd::SinkWiring> w =
      cmd::NewSinkWiring({.settings = &settings,
                          .selected = sinks,
                          .store = store.get(),
                          .log = log.get(),
                          .clk = std::make_shared<orvel::clock::System>(),
                          .logger = base::log::NewLogger(std::make_shared<base::log::MemorySink>()),
                          .reloads_in = in,
                          .reloads_out = out});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread sinks_thread([&, c = ctx] { w->sinks->RunLoop(c).IgnoreError(); });
  ORVEL_ASSERT_OK(log->Append(ctx, {1, "t"}, {Check("web1", "")}));
  ASSERT_TRUE(orvel::testutil::Eventually([&] { return !w->health->Problems().empty(); }));
  const std::vector<std::string> problems = cmd::SinkHealthProblems(*w->health);
  ASSERT_EQ(problems.size(), 1u);
  // The layers add their parts from the outside in: the sink's name, the forwarder, the output
  // with its status and address, and last the body of the response. Only the start is compared,
  // because a time follows "(since ".
  EXPECT_THAT(
      problems[0],
      ::testing::StartsWith(absl::StrCat(
          "sink \"hook\": sink: eventforwarder: flush: sink: http: status 404 from ", rec->URL(),
          "/in: nothing takes batches at this path: check the url: no such "
          "page (since ")));
  // Fixed at the destination: the rebuilt sink delivers, and it is well.
  rec->Script("/in", {{.code = 200}});
  // No further event is appended, so the problem can clear only if the batch refused earlier is
  // sent again.
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return w->health->Problems().empty(); }));
  cancel();
  sinks_thread.join();
}

// Each line names its sink once, whether the error came from a build,
// which names the sink, or from a forwarder's write, which does not.
TEST(SinkHealthProblems, NameEachSinkOnce) {
  auto clk = std::make_shared<orvel::clock::System>();
  sink::Health health(clk, base::log::NewLogger(std::make_shared<base::log::MemorySink>()));
  // Already starts with the sink's name, so its line must not get a second prefix. The write error
  // below has none and is given "sink \"otel\": ". Both wrap kErrMisconfigured, the mark of an
  // error that counts as a wrong setting.
  const base::Error build = base::Error::Wrapping(
      "sink \"ch\": clickhouse: parse url \"http://h:8123\": names an HTTP address",
      {sink::kErrMisconfigured});
  const base::Error write = base::Error::Wrapping(
      "sink: otlp: status 404 from http://h:4318/v1/metricz", {sink::kErrMisconfigured});
  health.Refused("ch", build);
  health.Refused("otel", write);
  const std::vector<std::string> lines = cmd::SinkHealthProblems(health);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(
                            "sink \"ch\": clickhouse: parse url \"http://h:8123\": names an "
                            "HTTP address (since "));
  EXPECT_THAT(lines[1],
              ::testing::StartsWith(
                  "sink \"otel\": sink: otlp: status 404 from http://h:4318/v1/metricz (since "));
}

// The example configuration addresses every sink as the sink reads it.
TEST(ExampleSinks, EveryAddressReadsAsItsSinkExpects) {
  const std::string paths[] = {orvel::testutil::SourcePath("examples/sinks/orvel.cue")};
  ORVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<const config::Config> cfg,
                             config::NewConfig("full", paths));
  // Without sinks the first loop would check nothing and the test would pass on an empty
  // configuration.
  ASSERT_FALSE(cfg->sinks.empty());
  for (const auto& [name, declared] : cfg->sinks) {
    SCOPED_TRACE(name);
    // Only the kinds with a URL parser of their own are checked; other kinds pass through the loop
    // untouched.
    if (const auto* ch = std::get_if<config::ClickHouseSinkSpec>(&declared)) {
      ORVEL_EXPECT_OK(sink::clickhouse::ParseURL(ch->url).status());
    } else if (const auto* a = std::get_if<config::ArchiveSinkSpec>(&declared)) {
      ORVEL_EXPECT_OK(orvel::archive::ParseS3URL(a->url).status());
    }
  }
  for (const auto& [name, declared] : cfg->datasources) {
    SCOPED_TRACE(name);
    if (const auto* ch = std::get_if<config::ClickHouseDatasourceSpec>(&declared)) {
      ORVEL_EXPECT_OK(sink::clickhouse::ParseURL(ch->url).status());
    }
  }
}

TEST(SinkOwnership, RendezvousAmongTheMembersOfTheLastView) {
  auto registry = metrics::NewRegistry();
  auto engine_metrics = metrics::NewEngineMetrics(*registry);
  base::Chan<coordination::MembersView> updates(1);
  cmd::SinkOwnership a("a", updates, engine_metrics);
  // Without metrics, so the membership values read further down come from a alone.
  cmd::SinkOwnership b("b", updates, nullptr);
  EXPECT_FALSE(a.Owns("web1")) << "no member, nothing owned";

  const coordination::MembersView one{.members = {{.id = "a"}}, .epoch = 3};
  const coordination::MembersView two{.members = {{.id = "a"}, {.id = "b"}}, .epoch = 4};
  a.Refresh(one);
  int owned_a = 0;
  // A single member owns every key, whatever the hash gives.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(a.Owns(absl::StrCat("h", i)));
  a.Refresh(two);
  b.Refresh(two);
  for (int i = 0; i < 50; ++i) {
    const std::string key = absl::StrCat("h", i, "/svc");
    // With the same view on both sides, exactly one of the two owns a key: none is left out and
    // none is taken twice, though the two never talk to each other.
    EXPECT_NE(a.Owns(key), b.Owns(key)) << key;
    owned_a += a.Owns(key) ? 1 : 0;
  }
  // Both bounds together show that the keys are shared out: a owns between 1 and 49 of the 50, and
  // b has the rest.
  EXPECT_GT(owned_a, 0);
  EXPECT_LT(owned_a, 50);
  std::string text;
  orvel::platform::metrics::WriteText(*registry->Gather(), text);
  // The leading newline ties the match to the start of a sample line, since the text format
  // repeats the name within its comment lines. Size 2 and epoch 4 come from the second view.
  EXPECT_THAT(text, HasSubstr("\norvel_membership_size 2\n"));
  EXPECT_THAT(text, HasSubstr("\norvel_membership_epoch 4\n"));

  // Its service applies what arrives and ends with the context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, c = ctx] { a.RunLoop(c).IgnoreError(); });
  // A view without members takes all ownership away, as before the first view, and this is how the
  // wait notices that the loop has applied it.
  ORVEL_ASSERT_OK(updates.Send(ctx, coordination::MembersView{.members = {}, .epoch = 5}));
  EXPECT_TRUE(orvel::testutil::Eventually([&] { return !a.Owns("h1/svc") && !a.Owns("h2/svc"); }));
  cancel();
  t.join();
}

TEST(ArchiveSink, ResumesAfterWhatRecoveryFoundOnAPersistentLog) {
  orvel::testutil::TempDir dir;
  auto codec = JSONCodec();
  auto clk = std::make_shared<orvel::clock::System>();
  auto mem = std::make_shared<base::log::MemorySink>();
  base::log::Logger logger = base::log::NewLogger(mem);
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto transport, eventlog::NewTransport("file://" + dir.Join("log"), codec, {}, logger));
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(transport));
  const base::Context bg;
  ORVEL_ASSERT_OK(log->Append(bg, {1, "t"}, {Check("a", ""), Check("b", ""), Check("c", "")}));

  const config::ArchiveSinkSpec declared =
      config::NewArchiveSinkSpec(Common("events"), "file://" + dir.Join("arc"), 1);
  // Builds a new archive sink on every call and closes it at the end, so a later call can learn
  // its position only from what lies in the archive directory. The loop is cancelled and joined
  // before close, so nothing runs when the sink is closed.
  auto run_until = [&](uint64_t seq) {
    ORVEL_ASSERT_OK_AND_ASSIGN(
        cmd::BuiltSink built,
        cmd::NewArchiveSink(bg, codec, *log, clk, declared, "arc", logger, nullptr));
    auto [ctx, cancel] = base::WithCancel(bg);
    std::thread t([&, c = ctx] { built.service->RunLoop(c).IgnoreError(); });
    EXPECT_TRUE(orvel::testutil::Eventually([&] { return built.service->AppliedSeq() >= seq; }));
    cancel();
    t.join();
    ORVEL_EXPECT_OK(built.close());
  };
  run_until(3);
  EXPECT_THAT(mem->Text(),
              HasSubstr("msg=\"archive writing\" url=file://" + dir.Join("arc") + " from_seq=0"));
  // Becomes sequence 4. The second run finds 3 as the last archived event and starts after it,
  // which is why a file holding just 4 to 4 must appear.
  ORVEL_ASSERT_OK(log->Append(bg, {1, "t"}, {Check("d", "")}));
  run_until(4);
  EXPECT_THAT(mem->Text(), HasSubstr(" from_seq=3"));
  std::vector<std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(dir.Join("arc"))) {
    files.push_back(f.path().filename());
  }
  // File names carry the first and the last sequence, padded with zeros. Only the last is checked
  // for the first run, as its three events may lie in one file or in several.
  EXPECT_THAT(files, ::testing::Contains(HasSubstr("-00000000000000000003.jsonl.zst")));
  EXPECT_THAT(files,
              ::testing::Contains(HasSubstr("events-00000000000000000004-00000000000000000004")));
  ORVEL_EXPECT_OK(log->Close());

  // The secret of an s3 URL never shows, neither in the line nor an error.
  base::Result<cmd::BuiltSink> bad = cmd::NewArchiveSink(
      bg, codec, *log, clk,
      config::NewArchiveSinkSpec(Common("events"), "s3://AKID:s3cret@bkt/p/?region=x", 0), "s3",
      logger, nullptr);
  // The build must fail for the password checks to mean anything: they look at the error text and
  // at everything logged so far.
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("archive: "));
  EXPECT_THAT(bad.error().Text(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(mem->Text(), Not(HasSubstr("s3cret")));
}

}  // namespace
