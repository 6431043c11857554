/*
 * Checks how configurations become runners, and that those runners work. The table test feeds
 * small configurations to NewAssembly through a factory that notes each call, then compares the
 * runners, kinds, rate and registry with the configuration itself. A second test calls NewRunner
 * directly for specs it must refuse and compares whole error texts. The last one builds an
 * assembly with the local factory and runs a real plugin and WASM modules.
 */
#include "engine/assembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "base/file.h"
#include "base/time.h"
#include "bp/program.h"
#include "clock/clock.h"
#include "config/check_spec.h"
#include "engine/runners.h"
#include "engine/test_helpers.h"
#include "exec/http_probe.h"
#include "state/enums.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace bp = orvel::bp;
namespace clock = orvel::clock;
namespace config = orvel::config;
namespace engine = orvel::engine;
namespace exec = orvel::exec;
namespace state = orvel::state;
using engine::testing::ConfigBuilder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The local factory, with every call written down as "id zone timeout".
class RecordingFactory final : public engine::RunnerFactory {
 public:
  base::Result<std::shared_ptr<exec::Runner>> NewRunner(const state::ObjectID& id,
                                                        const config::CheckSpec& spec,
                                                        absl::Duration timeout,
                                                        std::string_view zone) override {
    // Noted before the local factory is asked, so a call that ends in an error is in the list too.
    calls.push_back(
        absl::StrCat(id.String(), " \"", base::ToAbsl(zone), "\" ", absl::FormatDuration(timeout)));
    return local_->NewRunner(id, spec, timeout, zone);
  }
  std::vector<std::string> calls;

 private:
  // A real factory stands behind the recorder, so bad specs fail with the true error texts and
  // good ones yield usable runners.
  std::unique_ptr<engine::RunnerFactory> local_ = engine::NewLocalRunnerFactory(
      std::make_shared<clock::System>(), exec::NewHTTPClient(), nullptr);
};

// Keeps the order of ids, so comparing its result with EXPECT_EQ checks the order as well as the
// members.
std::vector<std::string> Texts(const std::vector<state::ObjectID>& ids) {
  std::vector<std::string> out;
  for (const state::ObjectID& id : ids) out.push_back(id.String());
  return out;
}

// Compares field by field with EXPECT, so one run reports each field that differs by name.
void ExpectSameCheck(const state::Check& got, const state::Check& want) {
  EXPECT_EQ(got.check_interval, want.check_interval);
  EXPECT_EQ(got.retry_interval, want.retry_interval);
  EXPECT_EQ(got.max_attempts, want.max_attempts);
  EXPECT_EQ(got.timeout, want.timeout);
  EXPECT_EQ(got.flap, want.flap);
  EXPECT_EQ(got.check_period, want.check_period);
}

// A chain of two processes: web-tier refers to the process shop, and shop to the host web. A
// configuration that uses it therefore needs a host named web. If the program does not build, the
// test is marked failed and goes on with an empty program.
bp::Program Shop() {
  auto program = bp::NewProgram(
      {{"shop", bp::Process{.name = "shop", .rule = bp::Ref{state::NewHostID("web")}}},
       {"web-tier",
        bp::Process{.name = "web-tier", .rule = bp::Ref{state::NewProcessID("shop")}}}});
  EXPECT_TRUE(program.ok()) << program.error().Text();
  return program.ok() ? *std::move(program) : bp::Program();
}

// Leaves stale_check unset, so NewAssembly gives such an object a freshness but no runner.
config::PassiveSpec Passive(absl::Duration threshold, state::Status stale) {
  return {.freshness = {.threshold = threshold, .stale_status = stale}};
}

TEST(NewAssembly, SmallConfigurations) {
  struct Case {
    std::string name;
    ConfigBuilder cfg;
    // Left empty, it means that the assembly must succeed and the fields below are compared.
    std::string error;                         // the whole text when the assembly must fail
    std::map<std::string, std::string> types;  // exactly the objects with runners
    std::vector<std::string> calls;            // of the factory, "id zone timeout"
    // The ids of the passive objects, in the order in which PassiveIDs returns them.
    std::vector<std::string> passive;
  };
  const std::string missing = "/nonexistent/probe.wasm";
  std::vector<Case> cases;
  // types and calls stay empty here: the factory must not be asked at all. The downtime sits on a
  // passive service, so it must reach the registry without a runner.
  cases.push_back(
      {.name = "passive objects only",
       .cfg = std::move(
           ConfigBuilder()
               .Host("db", Passive(absl::Minutes(5), state::Status::kUnknown))
               .Service("db", "backup", Passive(absl::Hours(25), state::Status::kCritical))
               .Downtime(state::NewServiceID("db", "backup"), "nightly")),
       .passive = {"db", "db/backup"}});
  // One object for each kind a runner can have. The host and the http service set their own
  // time-outs, 4 s and 7 s; the others show the builder's 10 s. This proves that the factory gets
  // each object's own value and not a shared one.
  cases.push_back(
      {.name = "every kind of active check",
       .cfg = std::move(
           ConfigBuilder()
               .Host("web", config::ICMPSpec{.host = "web"}, absl::Seconds(4))
               .Service("web", "dns", config::DNSSpec{.server = "ns:53", .name = "web"})
               .Service("web", "http", config::HTTPSpec{.url = "http://web/"}, absl::Seconds(7))
               .Service("web", "plugin",
                        config::LegacySpec{.path = std::string(engine::testing::kCheckDummy),
                                           .args = {"0", "fine"}})
               .Service("web", "probe", config::WASMSpec{.module = engine::testing::OKModule()})
               .Service("web", "snmp",
                        config::SNMPSpec{.address = "web:161", .oid = ".1.3", .warn = "10"})
               .Service("web", "tcp", config::TCPSpec{.address = "web:22"})
               .Service("web", "tls", config::TLSSpec{.address = "web:443"})),
       .types = {{"web", "icmp"},
                 {"web/dns", "dns"},
                 {"web/http", "http"},
                 {"web/plugin", "legacy"},
                 {"web/probe", "wasm"},
                 {"web/snmp", "snmp"},
                 {"web/tcp", "tcp"},
                 {"web/tls", "tls"}},
       .calls = {"web \"eu\" 4s", "web/dns \"eu\" 10s", "web/http \"eu\" 7s",
                 "web/plugin \"eu\" 10s", "web/probe \"eu\" 10s", "web/snmp \"eu\" 10s",
                 "web/tcp \"eu\" 10s", "web/tls \"eu\" 10s"}});
  // The processes are in the registry along with web, but only web may cause a factory call.
  cases.push_back(
      {.name = "business processes",
       .cfg = std::move(
           ConfigBuilder().Host("web", config::TCPSpec{.address = "web:80"}).Processes(Shop())),
       .types = {{"web", "tcp"}},
       .calls = {"web \"eu\" 10s"}});
  // Passing nullopt leaves b without a zone entry, so the factory must see "" for it, while a
  // still gets "eu".
  cases.push_back({.name = "a zone missing from the configuration",
                   .cfg = std::move(ConfigBuilder()
                                        .Host("a", config::TCPSpec{.address = "a:22"})
                                        .Host("b", config::TCPSpec{.address = "b:22"},
                                              absl::Seconds(3), std::nullopt)),
                   .types = {{"a", "tcp"}, {"b", "tcp"}},
                   .calls = {"a \"eu\" 10s", "b \"\" 3s"}});
  // Only a/probe can fail, so the expected text does not depend on the order in which the specs
  // are visited. The objects around it are valid and still must not lead to a partial assembly.
  cases.push_back({.name = "a missing wasm file",
                   .cfg = std::move(ConfigBuilder()
                                        .Host("a", config::TCPSpec{.address = "a:22"})
                                        .Service("a", "probe", config::WASMSpec{.module = missing})
                                        .Service("a", "z", config::TCPSpec{.address = "a:23"})),
                   .error = absl::StrCat("engine: object a/probe: wasm module \"", missing,
                                         "\": open \"", missing, "\": no such file or directory")});
  // Both thresholds are bad, and only the warning one is named, since it is parsed first.
  cases.push_back(
      {.name = "bad SNMP thresholds",
       .cfg = std::move(ConfigBuilder().Host(
           "sw", config::SNMPSpec{.address = "sw:161", .oid = ".1.3", .warn = "x", .crit = "9:1"})),
       .error = "engine: object sw: snmp warn threshold: threshold spec \"x\": strconv: parsing "
                "\"x\": invalid syntax"});
  // The valid warning threshold lets parsing get to the critical one, whose range 9:1 runs
  // backwards.
  cases.push_back(
      {.name = "a bad SNMP critical threshold",
       .cfg = std::move(ConfigBuilder().Host(
           "sw", config::SNMPSpec{.address = "sw:161", .oid = ".1.3", .warn = "5", .crit = "9:1"})),
       .error = "engine: object sw: snmp crit threshold: threshold spec \"9:1\": lower bound 9 "
                "exceeds upper bound 1"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config& cfg = c.cfg.cfg();
    // A new factory for each case, so calls holds only what this configuration asked for.
    RecordingFactory factory;
    base::Result<engine::Assembly> got = engine::NewAssembly(factory, cfg);
    // A failed assembly has nothing more to compare, so the case ends after its text.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_THAT(factory.calls, UnorderedElementsAreArray(c.calls));
    // Rekeyed by text so that it can be compared with the table in one step, which also catches
    // extra objects.
    std::map<std::string, std::string> types;
    for (const auto& [id, type] : got->types) types.emplace(id.String(), type);
    EXPECT_EQ(types, c.types);
    std::vector<std::string> with_runner;
    for (const auto& [id, runner] : got->runners) {
      EXPECT_NE(runner, nullptr) << id.String();
      with_runner.push_back(id.String());
    }
    // The expected runner ids come from the keys of types, which holds the two tables of the
    // assembly to the same set of objects.
    std::vector<std::string> typed;
    for (const auto& [id, type] : c.types) typed.push_back(id);
    EXPECT_THAT(with_runner, UnorderedElementsAreArray(typed));
    // Every runner's object is checked every 30 s; processes and passive
    // objects ask for no runs.
    EXPECT_DOUBLE_EQ(engine::ChecksPerSecond(*got), static_cast<double>(typed.size()) / 30);

    const state::Objects& objects = *got->objects;
    // Collects the id of each host, service and process while their checks are compared, to be
    // matched against the whole registry afterwards.
    std::vector<std::string> ids;
    for (const state::Host& h : cfg.hosts) {
      ids.push_back(h.ID().String());
      ExpectSameCheck(objects.Check(h.ID()), h.check);
    }
    for (const state::Service& s : cfg.services) {
      ids.push_back(s.ID().String());
      ExpectSameCheck(objects.Check(s.ID()), s.check);
    }
    for (const bp::Process& p : cfg.processes.Ordered()) {
      const state::ObjectID id = state::NewProcessID(p.name);
      ids.push_back(id.String());
      // Adds the process id to the case name in failure messages, as the checks below do not print
      // it.
      SCOPED_TRACE(id.String());
      const state::Check& check = objects.Check(id);
      EXPECT_TRUE(objects.Has(id));
      EXPECT_EQ(check.check_interval, absl::Seconds(60));
      EXPECT_EQ(check.retry_interval, absl::Seconds(60));
      EXPECT_EQ(check.timeout, absl::Seconds(60));
      EXPECT_EQ(check.max_attempts, 1);
      EXPECT_EQ(check.flap, state::FlapSettings{});
      EXPECT_EQ(check.check_period, nullptr);
      // The process has a check in the registry, yet nothing to run.
      EXPECT_FALSE(got->runners.contains(id));
    }
    // IDs() is expected in sorted text order. Comparing whole vectors also finds an object that is
    // missing, extra or listed twice.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(Texts(objects.IDs()), ids);
    EXPECT_EQ(Texts(objects.PassiveIDs()), c.passive);
    for (const auto& [id, spec] : cfg.specs) {
      const auto* passive = std::get_if<config::PassiveSpec>(&spec);
      const std::optional<state::Freshness> freshness = objects.Freshness(id);
      // Freshness must exist for passive specs and for no others. The assertion stops the test
      // before the optional is dereferenced below.
      ASSERT_EQ(freshness.has_value(), passive != nullptr) << id.String();
      if (passive == nullptr) continue;
      EXPECT_EQ(freshness->threshold, passive->freshness.threshold);
      EXPECT_EQ(freshness->stale_status, passive->freshness.stale_status);
    }
    for (const auto& [id, downtimes] : cfg.downtimes) {
      // Sizes are asserted first, because [0] on a shorter list would be out of range. Of the
      // entries, only the first name is compared.
      ASSERT_EQ(objects.RecurringDowntimes(id).size(), downtimes.size()) << id.String();
      EXPECT_EQ(objects.RecurringDowntimes(id)[0].name, downtimes[0].name);
    }
  }
}

// Calls engine::NewRunner without an assembly, so the texts lack the "engine: object <id>: "
// prefix that NewAssembly adds.
TEST(NewRunner, RefusesWhatItCannotRun) {
  orvel::testutil::TempDir dir;
  const std::string garbage = dir.Join("garbage.wasm");
  // A file that exists and can be read but is no WASM binary, so the failure comes from compiling
  // and not from opening it.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(garbage, "not a module"));
  struct Case {
    std::string name;
    config::CheckSpec spec;
    std::string error;
  };
  // The module cases fail one stage after another: opening, reading (a directory opens but cannot
  // be read), compiling, and the look for _start. In the SNMP case both thresholds are bad and the
  // warning one is reported; its "@" is gone from the quoted spec, which leaves "".
  const Case cases[] = {
      {"passive", Passive(absl::Minutes(1), state::Status::kUnknown),
       "engine: unhandled check spec type PassiveSpec"},
      {"missing module", config::WASMSpec{.module = dir.Join("none.wasm")},
       absl::StrCat("wasm module \"", dir.Join("none.wasm"), "\": open \"", dir.Join("none.wasm"),
                    "\": no such file or directory")},
      {"unreadable module", config::WASMSpec{.module = dir.path()},
       absl::StrCat("wasm module \"", dir.path(), "\": read \"", dir.path(), "\": is a directory")},
      {"not a module", config::WASMSpec{.module = garbage},
       "compile wasm module: magic header not detected at offset 0x0"},
      {"not a command",
       config::WASMSpec{.module = orvel::testutil::BinaryPath(ORVEL_WASM_TESTDATA_REL "/lib.wasm")},
       "wasm module does not export _start: not a WASI command module"},
      {"SNMP warning threshold first",
       config::SNMPSpec{.address = "sw:161", .oid = ".1.3", .warn = "@", .crit = "x"},
       "snmp warn threshold: threshold spec \"\": strconv: parsing \"\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::shared_ptr<exec::Runner>> got =
        engine::NewRunner(std::make_shared<clock::System>(), exec::NewHTTPClient(), nullptr, c.spec,
                          absl::Seconds(1));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(LocalRunnerFactory, AssemblyRunsRealChecks) {
  // The plugin is an outside program, so a machine without it skips the test instead of failing
  // it.
  if (access(std::string(engine::testing::kCheckDummy).c_str(), X_OK) != 0) {
    GTEST_SKIP() << "monitoring-plugins-basic is not installed";
  }
  const std::string module = engine::testing::PluginModule();
  ConfigBuilder cfg;
  // The host runs the plugin as a process, and both services run the same module with different
  // arguments, so the results also show that arguments are kept per runner.
  cfg.Host("app", config::LegacySpec{.path = std::string(engine::testing::kCheckDummy),
                                     .args = {"1", "disk slow"}})
      .Service("app", "probe",
               config::WASMSpec{.module = module, .args = {"exit", "2", "CRITICAL - down | q=7"}})
      .Service("app", "probe-echo", config::WASMSpec{.module = module, .args = {"echo", "x y"}});
  auto factory = engine::NewLocalRunnerFactory(std::make_shared<clock::System>(),
                                               exec::NewHTTPClient(), nullptr);
  ORVEL_ASSERT_OK_AND_ASSIGN(engine::Assembly assembly, engine::NewAssembly(*factory, cfg.cfg()));

  struct Want {
    state::ObjectID id;
    state::Status status;
    std::string output;
    std::string perfdata;
  };
  // Exit codes 1 and 2 become warning and critical. "CRITICAL - down | q=7" is split at the bar
  // into output and perfdata, without the spaces around it. The echo case prints one argument a
  // line, so "x y" on a single line shows that it was passed as one argument.
  const Want wants[] = {
      {state::NewHostID("app"), state::Status::kWarning, "WARNING: disk slow", ""},
      {state::NewServiceID("app", "probe"), state::Status::kCritical, "CRITICAL - down", "q=7"},
      {state::NewServiceID("app", "probe-echo"), state::Status::kOk, "plugin\necho\nx y", ""},
  };
  // With the contains check in the loop, an equal count means that there are exactly these
  // runners.
  ASSERT_EQ(assembly.runners.size(), std::size(wants));
  for (const Want& want : wants) {
    SCOPED_TRACE(want.id.String());
    // Must come before at(), which does not return for a missing key.
    ASSERT_TRUE(assembly.runners.contains(want.id));
    const state::CheckResult r =
        assembly.runners.at(want.id)->Run(base::Context::Background(), want.id);
    EXPECT_EQ(r.object_id, want.id);
    EXPECT_EQ(r.status, want.status);
    EXPECT_EQ(r.output, want.output);
    EXPECT_EQ(r.perfdata, want.perfdata);
    // Makes sure that the status came from the check itself and not from a time-out.
    EXPECT_FALSE(r.timed_out);
  }
}

}  // namespace
