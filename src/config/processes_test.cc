/*
 * Checks how process and dependency sections of a JSON configuration compile into rules, and which
 * exact error text a bad one gives. Small helpers build the document in layers: entries are pasted
 * into maps, and the maps are put next to a fixed set of hosts and services that the rules can
 * name or select. Most tests run that text through the full loader and compare the resulting
 * config or its error. Tests that need time periods or notification policies run just the build
 * steps involved, with those tables supplied directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/strings.h"
#include "bp/dependency.h"
#include "bp/program.h"
#include "bp/rule.h"
#include "calendar/period.h"
#include "config/build.h"
#include "config/config.h"
#include "config/raw.h"
#include "config/test_documents.h"
#include "notify/policy.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace bp = orvel::bp;
namespace calendar = orvel::calendar;
namespace config = orvel::config;
namespace detail = orvel::config::detail;
namespace notify = orvel::notify;
namespace state = orvel::state;
using config::testing::Doc;
using config::testing::Host;
using config::testing::Service;
using config::testing::TCPCheck;
using ::testing::ElementsAre;
using ::testing::Pair;

state::ObjectID H(const std::string& host) { return state::NewHostID(host); }
state::ObjectID S(const std::string& host, const std::string& service) {
  return state::NewServiceID(host, service);
}
state::ObjectID P(const std::string& name) { return state::NewProcessID(name); }
// Returns the ref as a bp::Rule, so expected operand lists can mix it with And, Or and Not values
// without further conversion.
bp::Rule R(state::ObjectID id) { return bp::Ref{std::move(id)}; }

// Hosts db (role=db) with db/sql (app=shop), lb (role=lb), and web
// (role=web) with web/http and web/https (app=shop) and web/disk.
std::string Objects() {
  // Yields a bare "labels":{...} member with no comma on either side, so whoever joins it with
  // other members must write the separators.
  auto labelled = [](std::string_view labels) {
    return absl::StrCat(R"("labels":)", base::ToAbsl(labels));
  };
  // One text serves three services, so app=shop matches db/sql, web/http and web/https. web/disk
  // is given no labels and must stay out of those matches.
  const std::string shop = Service(TCPCheck(), labelled(R"({"app":"shop"})"));
  return absl::StrCat(
      R"("hosts":{"db":)",
      Host(TCPCheck(),
           absl::StrCat(labelled(R"({"role":"db"})"), R"(,"services":{"sql":)", shop, "}")),
      R"(,"lb":)", Host(TCPCheck(), labelled(R"({"role":"lb"})")), R"(,"web":)",
      Host(TCPCheck(), absl::StrCat(labelled(R"({"role":"web"})"), R"(,"services":{"http":)", shop,
                                    R"(,"https":)", shop, R"(,"disk":)", Service(TCPCheck()), "}")),
      "}");
}

// The rule is pasted in as raw JSON while the notification is quoted here, so callers pass gold
// and not "gold". An empty notification is still written out, as "".
std::string Process(std::string_view rule, std::string_view notification = "", int impact = 0) {
  return absl::StrCat(R"({"impact":)", impact, R"(,"notification":)", base::Quote(notification),
                      R"(,"rule":)", base::ToAbsl(rule), "}");
}

// A dependency of the schema's defaults with `fields` appended, which may
// repeat a key to override it.
std::string Dependency(std::string_view dependents, std::string_view on,
                       std::string_view fields = "") {
  // Overriding works because a later key replaces an earlier one when decoded: a list is cleared
  // before it is refilled. With fields set to "fails_on":["unreachable"] the text holds fails_on
  // twice, and critical is gone from the result. The comma is added here, so fields must not start
  // with one.
  return absl::StrCat(R"({"dependents":)", base::ToAbsl(dependents), R"(,"on":)", base::ToAbsl(on),
                      R"(,"fails_on":["critical"],"suppress":"all","states":"hard",)",
                      R"("inherits":false,"period":"")", fields.empty() ? "" : ",",
                      base::ToAbsl(fields), "}");
}

// Both arguments are map members without the surrounding braces. Both sections are written even
// when empty.
std::string ProcessesDoc(std::string_view processes, std::string_view dependencies = "") {
  return Doc(absl::StrCat(Objects(), R"(,"processes":{)", base::ToAbsl(processes),
                          R"(},"dependencies":{)", base::ToAbsl(dependencies), "}"));
}

// Such a document defines no process, so a rule that names one is bound to fail.
std::string DependenciesDoc(std::string_view dependencies) {
  return ProcessesDoc("", dependencies);
}

// A failed build is recorded as a test failure but does not stop the test. The empty config
// returned in its place lets callers dereference the result, so they have to check that an entry
// exists before using it.
std::shared_ptr<const config::Config> Build(const std::string& doc) {
  base::Result<std::shared_ptr<const config::Config>> c = config::NewConfigFromJSON(doc);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : std::make_shared<const config::Config>();
}

// A document that is accepted by mistake gives "<built>", which shows up clearly in the mismatch
// where an empty string would not.
std::string BuildError(const std::string& doc) {
  base::Result<std::shared_ptr<const config::Config>> c = config::NewConfigFromJSON(doc);
  return c.ok() ? "<built>" : c.error().Text();
}

// Compiles each rule as process "p" beside a second process "zz", which is there so that a
// reference to it resolves. "zz" is written after "p", which makes that a forward reference.
TEST(Processes, RulesCompile) {
  // What app=shop becomes when it stands alone or under "not": a single And over its matches.
  const bp::Rule shop = bp::And{{R(S("db", "sql")), R(S("web", "http")), R(S("web", "https"))}};
  struct Case {
    std::string rule;
    bp::Rule want;
  };
  // A selector with one match compiles to a plain ref, as role=db does. Inside and, or and quorum
  // its matches are spliced in as separate operands: app=shop plus lb gives an And of four, not an
  // And holding another And. This matters for a quorum, where need 2 over app=shop means two of
  // three services. Under "not" the matches stay grouped.
  const Case cases[] = {
      {R"({"ref":"web"})", R(H("web"))},
      {R"({"ref":"web/http"})", R(S("web", "http"))},
      {R"({"select":"app=shop"})", shop},
      {R"({"select":"role=db"})", R(H("db"))},
      // A process named later is accepted.
      {R"({"process":"zz"})", R(P("zz"))},
      {R"({"op":"and","of":[{"select":"app=shop"},{"ref":"lb"}]})",
       bp::And{{R(S("db", "sql")), R(S("web", "http")), R(S("web", "https")), R(H("lb"))}}},
      {R"({"op":"or","of":[{"ref":"lb"},{"process":"zz"}]})", bp::Or{{R(H("lb")), R(P("zz"))}}},
      {R"({"op":"not","of":[{"select":"app=shop"}]})", bp::Not{shop}},
      {R"({"op":"not","of":[{"op":"not","of":[{"ref":"db"}]}]})",
       bp::Not{bp::Rule(bp::Not{R(H("db"))})}},
      {R"({"op":"quorum","need":2,"of":[{"ref":"db"},{"ref":"lb"},{"ref":"web"}]})",
       bp::Quorum{.need = 2, .warn = 0, .of = {R(H("db")), R(H("lb")), R(H("web"))}}},
      {R"({"op":"quorum","need":2,"warn":1,"of":[{"select":"app=shop"}]})",
       bp::Quorum{.need = 2,
                  .warn = 1,
                  .of = {R(S("db", "sql")), R(S("web", "http")), R(S("web", "https"))}}},
      // The first non-empty key decides.
      {R"({"ref":"db","process":"zz","op":"or"})", R(H("db"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto built = Build(ProcessesDoc(
        absl::StrCat(R"("p":)", Process(c.rule), R"(,"zz":)", Process(R"({"ref":"lb"})"))));
    const bp::Process* p = built->processes.Get("p");
    // Stops the test if "p" is missing, since the next line dereferences it.
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->rule == c.want);
  }
}

// Compares whole messages, so a change of wording, prefix or order of checks in the process build
// shows up here.
TEST(Processes, Failures) {
  struct Case {
    std::string processes;
    std::string want;
  };
  // A warn equal to need is refused just like a larger one. "q" exists as a process, yet
  // {"ref":"q"} fails, because a ref looks up hosts and services and a process needs the "process"
  // key. In the case with "b" written before "a", both are bad and "a" is reported, so processes
  // are checked in name order and not in document order. A process naming itself counts as a cycle
  // of one.
  const Case cases[] = {
      {absl::StrCat(R"("web":)", Process(R"({"ref":"db"})")),
       R"(config: process "web": name "web" collides with an existing host)"},
      {absl::StrCat(R"("p":)", Process(R"({"op":"quorum","need":2,"warn":2,"of":[{"ref":"db"}]})")),
       R"(config: process "p": quorum: warn 2 must be less than need 2)"},
      {absl::StrCat(R"("p":)", Process(R"({"op":"quorum","need":2,"warn":3,"of":[{"ref":"db"}]})")),
       R"(config: process "p": quorum: warn 3 must be less than need 2)"},
      {absl::StrCat(R"("p":)", Process(R"({"ref":"q"})"), R"(,"q":)", Process(R"({"ref":"db"})")),
       R"(config: process "p": unknown ref "q")"},
      {absl::StrCat(R"("p":)", Process(R"({"ref":"web/"})")),
       R"(config: process "p": unknown ref "web/")"},
      {absl::StrCat(R"("p":)", Process(R"({"ref":"web/nope"})")),
       R"(config: process "p": unknown ref "web/nope")"},
      {absl::StrCat(R"("p":)", Process(R"({"process":"nope"})")),
       R"(config: process "p": unknown process "nope")"},
      {absl::StrCat(R"("p":)", Process(R"({"select":"app=none"})")),
       R"(config: process "p": selector "app=none" matches nothing)"},
      {absl::StrCat(R"("p":)", Process(R"({"select":"App"})")),
       R"(config: process "p": selector "App": labels: invalid key "App" at offset 0)"},
      {absl::StrCat(R"("p":)", Process("{}")), R"(config: process "p": invalid rule)"},
      {absl::StrCat(R"("p":)", Process(R"({"op":"xor","of":[{"ref":"db"}]})")),
       R"(config: process "p": invalid rule)"},
      {absl::StrCat(R"("p":)", Process(R"({"op":"not","of":[]})")),
       R"(config: process "p": invalid rule)"},
      // An operand's error comes without its position.
      {absl::StrCat(R"("p":)",
                    Process(R"({"op":"and","of":[{"ref":"lb"},{"op":"or","of":[{"ref":"x"}]}]})")),
       R"(config: process "p": unknown ref "x")"},
      {absl::StrCat(R"("p":)", Process(R"({"ref":"db"})", "gold")),
       R"(config: process "p": unknown notification policy "gold")"},
      {absl::StrCat(R"("b":)", Process("{}"), R"(,"a":)", Process(R"({"ref":"nope"})")),
       R"(config: process "a": unknown ref "nope")"},
      {absl::StrCat(R"("a":)", Process(R"({"process":"b"})"), R"(,"b":)",
                    Process(R"({"op":"or","of":[{"ref":"db"},{"process":"a"}]})")),
       "config: processes: bp: cycle among processes [a b]"},
      {absl::StrCat(R"("a":)", Process(R"({"process":"a"})")),
       "config: processes: bp: cycle among processes [a]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processes);
    EXPECT_EQ(BuildError(ProcessesDoc(c.processes)), c.want);
  }
}

// The steps that processes and dependencies rest on, over a document whose
// time periods and notification policies are given ready-made.
base::Result<std::shared_ptr<const config::Config>> BuildRules(
    const std::string& doc, detail::PeriodTable periods,
    std::map<std::string, notify::Policy> policies = {}) {
  // The raw document stays in this local for as long as the draft built from it is in use.
  base::Result<detail::RawConfig> raw = detail::DecodeRawConfig(doc);
  if (!raw.ok()) return raw.error();
  auto c = std::make_shared<config::Config>();
  // Periods go straight into the config, where the dependency step finds them by name, while
  // policies travel in the draft.
  c->time_periods = std::move(periods);
  detail::Draft draft{.raw = *raw, .config = *c, .policies = std::move(policies)};
  // The steps share one draft and run in this order, so each can use what the earlier ones left in
  // it: selectors need the label index, and a dependency's rule may name a process. The first
  // failure ends the build, and the half-filled config is dropped.
  for (auto step : {detail::BuildHosts, detail::BuildGraph, detail::BuildLabelIndex,
                    detail::BuildProcesses, detail::BuildDependencies}) {
    if (base::Status st = step(draft); !st.ok()) return st.error();
  }
  // The steps wrote their results into the config behind c, which is now handed out as const.
  return std::shared_ptr<const config::Config>(std::move(c));
}

// One process names a policy and the other names none, to show that the policies map has an entry
// just for the first.
TEST(Processes, KeepTheirFieldsAndTheirPolicy) {
  calendar::PeriodPtr hours = calendar::NewPeriod("hours", absl::UTCTimeZone(), {});
  auto c = BuildRules(ProcessesDoc(absl::StrCat(R"("shop":)", Process(R"({"ref":"db"})", "gold", 4),
                                                R"(,"plain":)", Process(R"({"ref":"lb"})"))),
                      {}, {{"gold", notify::Policy{.period = hours}}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const bp::Program& program = (*c)->processes;
  EXPECT_EQ(program.Len(), 2);
  // The entry's JSON has no name member; the name comes from its key in the processes map.
  EXPECT_EQ(*program.Get("shop"),
            (bp::Process{.name = "shop", .impact = 4, .notification = "gold", .rule = R(H("db"))}));
  EXPECT_EQ(program.Get("plain")->notification, "");
  ASSERT_TRUE((*c)->policies.contains(P("shop")));
  // Compares pointers, so the process must carry the very period given in the policy and not an
  // equal one.
  EXPECT_EQ((*c)->policies.at(P("shop")).period, hours);
  EXPECT_FALSE((*c)->policies.contains(P("plain")));
  EXPECT_TRUE((*c)->dependencies.empty());
}

// Looks at the config from the dependent's side: one dependency with several dependents appears in
// the list of each.
TEST(Dependencies, DependentsListTheirDependenciesByName) {
  // The entries are written b, a, c so that name order differs from document order. The last rule
  // uses the raw string delimiter j because its text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  auto c = Build(DependenciesDoc(absl::StrCat(
      R"("b":)", Dependency(R"([{"ref":"web/http"}])", R"({"ref":"lb"})"), R"(,"a":)",
      Dependency(R"([{"select":"app=shop"}])", R"({"select":"role=lb"})"), R"(,"c":)",
      Dependency(R"([{"ref":"web/http"},{"ref":"db"}])", R"j({"select":"role in (lb, web)"})j"))));
  // A sorted map keyed by the id's text, which lets ElementsAre expect a fixed order. web/http is
  // selected by "a" and named by "b" and "c", so its list holds all three, while db/sql and
  // web/https get "a" alone.
  std::map<std::string, std::vector<std::string>> names;
  for (const auto& [id, list] : c->dependencies) {
    for (const bp::Dependency& d : list) names[id.String()].push_back(d.name);
  }
  EXPECT_THAT(names, ElementsAre(Pair("db", ElementsAre("c")), Pair("db/sql", ElementsAre("a")),
                                 Pair("web/http", ElementsAre("a", "b", "c")),
                                 Pair("web/https", ElementsAre("a"))));
  ASSERT_TRUE(c->dependencies.contains(H("db")));
  // role=lb has one match, so the rule is a plain ref. On the next lines a selector with two
  // matches gives an And, the same as in process rules.
  EXPECT_TRUE(c->dependencies.at(S("web", "https"))[0].rule == R(H("lb")));
  EXPECT_TRUE(c->dependencies.at(H("db"))[0].rule == bp::Rule(bp::And{{R(H("lb")), R(H("web"))}}));
}

// Covers how the text options of a dependency turn into enums and flags, starting from the
// defaults that the helper writes.
TEST(Dependencies, OptionsAndStatuses) {
  struct Case {
    std::string fields;
    std::vector<state::Status> fails_on;
    // Expected fails_on_unreachable. The word "unreachable" stands in the same JSON list as the
    // statuses but is moved to this flag, so it does not appear in fails_on.
    bool unreachable;
    bp::Suppress suppress;
    bool soft;
    bool inherits;
  };
  using enum state::Status;
  // Statuses keep their document order and are matched without regard to case: the long list ends
  // with "CRITICAL" and gives kCritical last. An empty suppress means all and an empty states
  // means hard, the same as the defaults.
  const Case cases[] = {
      {"", {kCritical}, false, bp::Suppress::kAll, false, false},
      {R"("fails_on":["unreachable"])", {}, true, bp::Suppress::kAll, false, false},
      {R"("fails_on":["warning","unreachable","pending","ok","unknown","CRITICAL"])",
       {kWarning, kPending, kOk, kUnknown, kCritical},
       true,
       bp::Suppress::kAll,
       false,
       false},
      {R"("suppress":"problems")", {kCritical}, false, bp::Suppress::kProblems, false, false},
      {R"("suppress":"")", {kCritical}, false, bp::Suppress::kAll, false, false},
      {R"("states":"soft")", {kCritical}, false, bp::Suppress::kAll, true, false},
      {R"("states":"")", {kCritical}, false, bp::Suppress::kAll, false, false},
      {R"("inherits":true)", {kCritical}, false, bp::Suppress::kAll, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    auto built = Build(DependenciesDoc(
        absl::StrCat(R"("d":)", Dependency(R"([{"ref":"web"}])", R"({"ref":"db"})", c.fields))));
    // Guards the at calls below, as a failed build yields a config with no dependencies.
    ASSERT_EQ(built->dependencies.count(H("web")), 1u);
    const bp::Dependency& d = built->dependencies.at(H("web")).at(0);
    EXPECT_EQ(d.name, "d");
    EXPECT_EQ(d.fails_on, c.fails_on);
    EXPECT_EQ(d.fails_on_unreachable, c.unreachable);
    EXPECT_EQ(d.suppress, c.suppress);
    EXPECT_EQ(d.soft, c.soft);
    EXPECT_EQ(d.inherits, c.inherits);
    // The helper's default period is an empty string, which stands for no period and so gives a
    // null pointer.
    EXPECT_EQ(d.period, nullptr);
  }
}

// The period's name is replaced by a pointer to the entry in the period table. The table is passed
// in ready-made, so the document needs no timeperiods section.
TEST(Dependencies, NamedPeriodIsResolved) {
  calendar::PeriodPtr night = calendar::NewPeriod("night", absl::UTCTimeZone(), {});
  auto c = BuildRules(
      DependenciesDoc(absl::StrCat(
          R"("d":)", Dependency(R"([{"ref":"web"}])", R"({"ref":"db"})", R"("period":"night")"))),
      {{"night", night}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*c)->dependencies.at(H("web")).at(0).period, night);
}

TEST(Dependencies, Failures) {
  // A rule known to resolve, so that the error in a case using it comes from another field.
  const std::string good_on = R"({"ref":"db"})";
  struct Case {
    std::string deps;
    std::string want;
  };
  // One bad dependent fails the dependency even when another is good, as with web and nope. Bad
  // selector syntax among the dependents is reported without quoting the selector, unlike in a
  // process rule. In the last case both entries are bad and "a" is reported although "b" is
  // written first, so names decide the order here too.
  const Case cases[] = {
      {absl::StrCat(R"("d":)", Dependency(R"([{"select":"app=none"}])", good_on)),
       R"(config: dependency "d": selector "app=none" matches nothing)"},
      {absl::StrCat(R"("d":)", Dependency(R"([{"select":"App"}])", good_on)),
       R"(config: dependency "d": selector: labels: invalid key "App" at offset 0)"},
      {absl::StrCat(R"("d":)", Dependency(R"([{"ref":"web"},{"ref":"nope"}])", good_on)),
       R"(config: dependency "d": unknown ref "nope")"},
      {absl::StrCat(R"("d":)", Dependency(R"([{}])", good_on)),
       R"(config: dependency "d": invalid dependent)"},
      {absl::StrCat(R"("d":)", Dependency(R"([{"ref":"web"}])", R"({"ref":"nope"})")),
       R"(config: dependency "d": unknown ref "nope")"},
      {absl::StrCat(R"("d":)", Dependency(R"([{"ref":"web"}])", R"({"process":"nope"})")),
       R"(config: dependency "d": unknown process "nope")"},
      {absl::StrCat(R"("d":)", Dependency(R"([{"ref":"web"}])", good_on, R"("period":"night")")),
       R"(config: dependency "d": unknown timeperiod "night")"},
      {absl::StrCat(R"("d":)",
                    Dependency(R"([{"ref":"web"}])", good_on, R"("fails_on":["ok","down"])")),
       R"(config: dependency "d": fails_on: state: unknown enum value: status "down")"},
      // Dependents, then the rule, then the period, then the statuses.
      {absl::StrCat(R"("d":)", Dependency(R"([{"ref":"x"}])", R"({"ref":"y"})")),
       R"(config: dependency "d": unknown ref "x")"},
      {absl::StrCat(R"("d":)",
                    Dependency(R"([{"ref":"web"}])", R"({"ref":"y"})", R"("period":"night")")),
       R"(config: dependency "d": unknown ref "y")"},
      {absl::StrCat(R"("d":)", Dependency(R"([{"ref":"web"}])", good_on,
                                          R"("period":"night","fails_on":["down"])")),
       R"(config: dependency "d": unknown timeperiod "night")"},
      {absl::StrCat(R"("b":)", Dependency(R"([{}])", good_on), R"(,"a":)",
                    Dependency(R"([{"ref":"web"}])", R"({"ref":"nope"})")),
       R"(config: dependency "a": unknown ref "nope")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deps);
    EXPECT_EQ(BuildError(DependenciesDoc(c.deps)), c.want);
  }
}

// An edge runs from each dependent to the objects its rule refers to, and a loop of such edges is
// an error.
TEST(Dependencies, CyclesAreRefused) {
  auto dep = [](std::string_view dependent, std::string_view on) {
    return Dependency(absl::StrCat(R"([{"ref":)", base::Quote(dependent), "}]"),
                      absl::StrCat(R"({"ref":)", base::Quote(on), "}"));
  };
  struct Case {
    std::string name;
    std::string deps;
    std::string want;  // empty: accepted
  };
  // With web on db and db on web, the text begins at db, the first by name. The selector case
  // shows that nested operands count: db rests on web/https through app=shop, and web/https rests
  // on db. In the diamond, web reaches db/sql both by lb and by db, and meeting an object twice is
  // no cycle. It also has db depend on its own service, which is accepted, so a service adds no
  // edge back to its host.
  const Case cases[] = {
      {"two hosts", absl::StrCat(R"("x":)", dep("web", "db"), R"(,"y":)", dep("db", "web")),
       "config: dependency cycle: db -> web -> db"},
      {"itself", absl::StrCat(R"("x":)", dep("web", "web")),
       "config: dependency cycle: web -> web"},
      {"services",
       absl::StrCat(R"("x":)", dep("web/http", "db/sql"), R"(,"y":)", dep("db/sql", "web/http")),
       "config: dependency cycle: db/sql -> web/http -> db/sql"},
      // The walk from lb enters the cycle; the text starts where it closes.
      {"entered from outside",
       absl::StrCat(R"("x":)", dep("lb", "web"), R"(,"y":)", dep("web", "web/http"), R"(,"z":)",
                    dep("web/http", "web")),
       "config: dependency cycle: web -> web/http -> web"},
      {"through a selector",
       absl::StrCat(R"("x":)",
                    Dependency(R"([{"ref":"db"}])", R"({"op":"or","of":[{"select":"app=shop"}]})"),
                    R"(,"y":)", dep("web/https", "db")),
       "config: dependency cycle: db -> web/https -> db"},
      {"diamond",
       absl::StrCat(R"("w":)", dep("web", "lb"), R"(,"x":)", dep("web", "db"), R"(,"y":)",
                    dep("lb", "db/sql"), R"(,"z":)", dep("db", "db/sql")),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = DependenciesDoc(c.deps);
    // A refused document would come back from Build as an empty config, so the dependencies must
    // be there as well.
    if (c.want.empty()) {
      EXPECT_FALSE(Build(doc)->dependencies.empty());
    } else {
      EXPECT_EQ(BuildError(doc), c.want);
    }
  }
}

// web depends on process shop, whose rule refers to web again. Following the process would close
// the loop web, shop, web; the build must accept it and keep the rule as a ref to the process.
TEST(Dependencies, AProcessIsNotFollowedIntoItsRule) {
  auto c = Build(ProcessesDoc(
      absl::StrCat(R"("shop":)", Process(R"({"op":"and","of":[{"ref":"web"},{"ref":"db"}]})")),
      absl::StrCat(R"("d":)", Dependency(R"([{"ref":"web"}])", R"({"process":"shop"})"))));
  ASSERT_EQ(c->dependencies.size(), 1u);
  EXPECT_TRUE(c->dependencies.at(H("web")).at(0).rule == R(P("shop")));
}

}  // namespace
