/*
 * Checks sink selection over roles and names, and the label selector against a store whose
 * configuration changes. The selection cases share one configured map and compare the chosen
 * names, the log line and the error text. The selector test keeps one matcher while it swaps
 * configurations in order, so each answer shows what the matcher reads at that moment.
 */
#include "sink/select.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/log.h"
#include "config/config.h"
#include "config/store.h"
#include "labels/index.h"
#include "labels/set.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace config = orvel::config;
namespace labels = orvel::labels;
namespace sink = orvel::sink;
namespace state = orvel::state;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// SelectSinks looks at the input alone, so a file sink with filler settings serves for both kinds.
config::SinkSpec Spec(std::string input) {
  return config::NewFileSinkSpec({std::move(input), "", 1000, absl::Seconds(5)}, "/x", 1, "");
}

// Listed out of order on purpose of no case: the map sorts by name, which is why the expected
// lists are alphabetical.
const std::map<std::string, config::SinkSpec> kConfigured = {
    {"metrics-b", Spec("metrics")},
    {"events-a", Spec("events")},
    {"metrics-a", Spec("metrics")},
};

// Covers each role without names, with names that fit it, and for "engine" and "sink" with a name
// that does not.
TEST(SelectSinks, RoleMatrix) {
  struct Case {
    std::string target;
    std::vector<std::string> names;
    std::vector<std::string> want;  // selected names
    std::string skipped;            // the logged names; empty: no line
    std::string err;
  };
  // Without names a mismatch shows up in the skipped column; with names the same mismatch shows up
  // as an error. One case repeats a name and still expects a single sink.
  const Case cases[] = {
      {"all", {}, {"events-a", "metrics-a", "metrics-b"}, "", ""},
      {"engine", {}, {"events-a"}, "metrics-a,metrics-b", ""},
      {"sink", {}, {"metrics-a", "metrics-b"}, "events-a", ""},
      {"all", {"metrics-b", "events-a"}, {"events-a", "metrics-b"}, "", ""},
      {"engine", {"events-a"}, {"events-a"}, "", ""},
      {"sink", {"metrics-b"}, {"metrics-b"}, "", ""},
      {"sink", {"metrics-b", "metrics-b"}, {"metrics-b"}, "", ""},
      {"engine",
       {"events-a", "metrics-a"},
       {},
       "",
       "main: -sinks: sink \"metrics-a\" is a metrics-input sink; metrics sinks run on -target "
       "sink|all"},
      {"sink",
       {"metrics-a", "events-a"},
       {},
       "",
       "main: -target sink: sink \"events-a\" is an events-input sink; events sinks have no "
       "ownership gating and run only on -target all|engine"},
      {"all",
       {"metrics-a", "nope"},
       {},
       "",
       "main: -sinks: unknown sink \"nope\" (valid: events-a, metrics-a, metrics-b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + (c.names.empty() ? "-" : c.names[0]));
    // A new memory sink for each case keeps earlier log lines out of the check that nothing was
    // logged.
    auto mem = std::make_shared<base::log::MemorySink>();
    base::Result<std::map<std::string, config::SinkSpec>> got =
        sink::SelectSinks(kConfigured, c.names, c.target, base::log::NewLogger(mem));
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.err);
      // A failed selection has no map to compare, and its log is not checked.
      continue;
    }
    ORVEL_ASSERT_OK(got);
    std::vector<std::string> names;
    for (const auto& [name, spec] : *got) {
      names.push_back(name);
      // The spec must come through unchanged, not just the name.
      EXPECT_EQ(spec, kConfigured.at(name));
    }
    // The order compared is that of the map, not of the request: asking for metrics-b and events-a
    // gives events-a first.
    EXPECT_THAT(names, ElementsAreArray(c.want));
    if (c.skipped.empty()) {
      EXPECT_THAT(mem->Lines(), IsEmpty());
    } else {
      EXPECT_THAT(mem->Text(),
                  HasSubstr("msg=\"sinks skipped: not run by this process's target role\" sinks=" +
                            c.skipped));
    }
  }
}

// With nothing configured the list of valid names is empty, but the error must still come out
// whole.
TEST(SelectSinks, UnknownNameWithNothingConfigured) {
  base::Result<std::map<std::string, config::SinkSpec>> got =
      sink::SelectSinks({}, std::vector<std::string>{"a"}, "all", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "main: -sinks: unknown sink \"a\" (valid: )");
}

// Fills in the label index alone, as that is the part of the configuration SelectorMatcher reads.
std::shared_ptr<const config::Config> WithLabels(
    const std::map<state::ObjectID, std::map<std::string, std::string>>& objects) {
  absl::flat_hash_map<state::ObjectID, labels::Set> sets;
  for (const auto& [id, entries] : objects) sets.emplace(id, labels::NewSet(entries).value());
  auto cfg = std::make_shared<config::Config>();
  cfg->labels = std::make_shared<const labels::Index>(labels::NewIndex(sets));
  return cfg;
}

TEST(SelectorMatcher, ReadsTheLabelsOfTheCurrentConfiguration) {
  const state::ObjectID web = state::NewServiceID("web1", "http");
  // db1 is in the index with no labels, unlike "unknown" below, which is not in it; neither may
  // match env=prod.
  auto store =
      config::NewStore(WithLabels({{web, {{"env", "prod"}}}, {state::NewHostID("db1"), {}}}));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::optional<sink::ForwarderOption> option,
                             sink::SelectorOption(*store, "env=prod"));
  ASSERT_TRUE(option.has_value());
  // The option offers its matcher through apply, so the test applies it to bare settings. These
  // must stay alive while m refers to their selector.
  sink::detail::ForwarderSettings settings;
  option->apply(settings);
  const sink::Matcher& m = *settings.selector;

  EXPECT_TRUE(m.Matches("web1/http"));
  EXPECT_FALSE(m.Matches("db1"));
  EXPECT_FALSE(m.Matches("unknown")) << "an object without labels has the empty set";
  EXPECT_FALSE(m.Matches("/http")) << "a text that is no object";

  // A reload that only changes labels changes the selection at once.
  store->Swap(WithLabels({{web, {{"env", "dev"}}}, {state::NewHostID("db1"), {{"env", "prod"}}}}));
  // m is still the matcher made before the swap, so the two reversed answers can only come from
  // the new labels.
  EXPECT_FALSE(m.Matches("web1/http"));
  EXPECT_TRUE(m.Matches("db1"));

  store->Swap(std::make_shared<config::Config>());
  // db1 matched just before this swap, so the refusal comes from the missing index and not from
  // its labels.
  EXPECT_FALSE(m.Matches("db1")) << "no label index";
  store->Swap(nullptr);
  EXPECT_FALSE(m.Matches("db1")) << "no configuration";
}

TEST(SelectorOption, EmptyTextGivesNoneAndBadTextFails) {
  // A store without configuration is enough, since making the option parses the text and does not
  // read the store.
  auto store = config::NewStore(nullptr);
  ORVEL_ASSERT_OK_AND_ASSIGN(std::optional<sink::ForwarderOption> none,
                             sink::SelectorOption(*store, ""));
  EXPECT_FALSE(none.has_value());
  // The upper-case "E" makes the key invalid at offset 0. The "selector: " prefix is added by
  // SelectorOption, the rest comes from the parser.
  base::Result<std::optional<sink::ForwarderOption>> bad = sink::SelectorOption(*store, "Env=x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "selector: labels: invalid key \"Env\" at offset 0");
}

}  // namespace
