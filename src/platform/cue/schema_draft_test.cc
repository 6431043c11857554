// The schema draft (testdata/eval/schema) as the loader uses it: #Schema
// unified with the package of the schema, optionally the demo overlay, and
// the user's file, then validated for concrete and final values. What each
// configuration must come to is the schema's contract; the draft stands in
// for the embedded text until that is written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/cue/eval_corpus.h"
#include "platform/cue/parser.h"
#include "platform/cue/value.h"

namespace {

namespace cue = orvel::cue;
using ::testing::HasSubstr;

enum class Profile { kFull, kDemo };

// The unified value and every problem of loading, unifying and validating.
struct Loaded {
  cue::Value value;
  cue::ProblemList problems;
};

Loaded Load(cue::Context& ctx, Profile profile, const std::string& user) {
  std::vector<std::pair<std::string, std::string>> sources = {
      {"schema.cue", cue::test::ReadText(cue::test::EvalPath("schema/schema.cue"))}};
  if (profile == Profile::kDemo) {
    sources.emplace_back("demo.cue", cue::test::ReadText(cue::test::EvalPath("schema/demo.cue")));
  }
  sources.emplace_back("user.cue", user);
  std::vector<cue::File> files;
  Loaded out;
  for (const auto& [name, text] : sources) {
    auto f = cue::ParseFile(name, text);
    EXPECT_TRUE(f.ok()) << name << ": " << f.error().Text();
    if (!f.ok()) return out;
    files.push_back(std::move(*f));
  }
  auto pkg = ctx.BuildPackage(std::move(files));
  EXPECT_TRUE(pkg.ok()) << pkg.error().Text();
  if (!pkg.ok()) return out;
  out.value = pkg->LookupField("#Schema").Unify(*pkg);
  out.problems = out.value.Err();
  out.problems.Append(out.value.Validate());
  return out;
}

std::string Joined(std::span<const std::string> path) {
  std::string out;
  for (const std::string& l : path) out += (out.empty() ? "" : ".") + l;
  return out;
}

// Whether some problem lies at `path` (or below it) and mentions `text`.
bool Has(const cue::ProblemList& list, const std::string& path, const std::string& text) {
  for (const cue::Problem& p : list) {
    const std::string at = Joined(p.EffectivePath());
    if ((at == path || at.starts_with(path + ".")) && p.Print().find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

constexpr char kHost[] = "hosts: web: {address: \"a\", check: {type: \"icmp\", host: \"a\"}}\n";

std::string HostWithCheck(const std::string& check) {
  return "hosts: web: {address: \"a\", check: {" + check + "}}\n";
}

std::string Hosts(int n, const std::string& services = "") {
  std::string out = "hosts: {\n";
  for (int i = 0; i < n; ++i) {
    out += "\th" + std::to_string(i) + ": {address: \"a\", check: {type: \"icmp\", host: \"a\"}" +
           services + "}\n";
  }
  return out + "}\n";
}

std::string Services(int n) {
  std::string out = ", services: {";
  for (int i = 0; i < n; ++i) {
    out += "s" + std::to_string(i) + ": check: {type: \"icmp\", host: \"a\"}, ";
  }
  return out + "}";
}

TEST(SchemaDraft, AcceptsValidConfigurations) {
  struct Case {
    const char* name;
    Profile profile;
    std::string user;
  };
  const std::vector<Case> cases = {
      {"a file with no fields", Profile::kFull, ""},
      {"a package clause alone", Profile::kFull, "package orvel\n"},
      {"a template anchored on #Check and a hidden field", Profile::kFull,
       "#Fast: #Check & {check_interval: \"30s\"}\n_note: \"x\"\n"
       "hosts: web: {address: \"a\", check: #Fast & {type: \"tcp\", address: \"a:1\"}}\n"},
      {"snmp v2c", Profile::kFull,
       HostWithCheck("type: \"snmp\", address: \"a:161\", oid: \"1.3\", community: \"public\"")},
      {"snmp v3", Profile::kFull,
       HostWithCheck(
           "type: \"snmp\", address: \"a:161\", oid: \"1.3\", user: \"mon\", auth_proto: \"SHA\"")},
      {"passive with its threshold", Profile::kFull,
       HostWithCheck("type: \"passive\", freshness_threshold: \"10m\", stale_status: \"WARNING\"")},
      {"flap thresholds within each other", Profile::kFull,
       HostWithCheck("type: \"icmp\", host: \"a\", flap: {high_threshold: 0.5, "
                     "low_threshold: 0.4}")},
      {"labels, vars and resources of the right shape", Profile::kFull,
       "resources: USER1: \"/usr/lib\"\n"
       "hosts: web: {address: \"a\", check: {type: \"icmp\", host: \"a\"}, "
       "labels: {env: \"prod\", \"app.tier\": \"web-1\"}, vars: {PORT_2: \"80\"}}\n"},
      {"a recursive rule", Profile::kFull,
       "processes: shop: rule: {op: \"and\", of: [{ref: \"web\"}, {op: \"not\", of: "
       "[{select: \"env=dev\"}]}, {op: \"quorum\", need: 1, of: [{ref: \"db\"}]}]}\n"},
      {"demo: a check_interval of 1m", Profile::kDemo,
       HostWithCheck("type: \"icmp\", host: \"a\", check_interval: \"1m\"")},
      {"demo: a passive check", Profile::kDemo,
       HostWithCheck("type: \"passive\", freshness_threshold: \"5m\"")},
      {"demo: 25 hosts with 10 services each", Profile::kDemo, Hosts(25, Services(10))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cue::Context ctx;
    const Loaded l = Load(ctx, c.profile, c.user);
    EXPECT_TRUE(l.problems.empty()) << l.problems.Print();
  }
}

TEST(SchemaDraft, RefusesInvalidConfigurations) {
  struct Case {
    const char* name;
    Profile profile;
    std::string user;
    const char* path;  // where a problem must lie
    const char* text;  // what it must say
  };
  const std::vector<Case> cases = {
      {"misspelt top-level field", Profile::kFull, "host: web: address: \"a\"\n", "host",
       "field not allowed"},
      {"field of another check kind", Profile::kFull,
       HostWithCheck("type: \"tcp\", address: \"a:1\", url: \"u\""), "hosts.web.check.url",
       "field not allowed"},
      {"check without type", Profile::kFull, HostWithCheck("address: \"a:1\""), "hosts.web.check",
       "\"tcp\" | \"http\""},
      {"snmp with both credentials", Profile::kFull,
       HostWithCheck("type: \"snmp\", address: \"a\", oid: \"1\", community: \"c\", user: \"u\""),
       "hosts.web.check", "empty disjunction"},
      {"snmp with neither credential", Profile::kFull,
       HostWithCheck("type: \"snmp\", address: \"a\", oid: \"1\""), "hosts.web.check",
       "incomplete"},
      {"passive without freshness_threshold", Profile::kFull, HostWithCheck("type: \"passive\""),
       "hosts.web.check.freshness_threshold", "incomplete"},
      {"passive with stale_status OK", Profile::kFull,
       HostWithCheck("type: \"passive\", freshness_threshold: \"1m\", stale_status: \"OK\""),
       "hosts.web.check.stale_status", "\"OK\""},
      {"low threshold above the default high threshold", Profile::kFull,
       HostWithCheck("type: \"icmp\", host: \"a\", flap: low_threshold: 0.4"),
       "hosts.web.check.flap.low_threshold", "0.4"},
      {"label key with a capital", Profile::kFull,
       "hosts: web: {address: \"a\", check: {type: \"icmp\", host: \"a\"}, labels: Env: \"x\"}\n",
       "hosts.web.labels.Env", "field not allowed"},
      {"label value starting with a dash", Profile::kFull,
       "hosts: web: {address: \"a\", check: {type: \"icmp\", host: \"a\"}, labels: env: \"-x\"}\n",
       "hosts.web.labels.env", "-x"},
      {"vars key in lower case", Profile::kFull,
       "hosts: web: {address: \"a\", check: {type: \"icmp\", host: \"a\"}, vars: password: "
       "\"x\"}\n",
       "hosts.web.vars.password", "field not allowed"},
      {"resources key without digits", Profile::kFull, "resources: USER: \"x\"\n", "resources.USER",
       "field not allowed"},
      {"clickhouse events sink with its own table", Profile::kFull,
       "sinks: ch: {type: \"clickhouse\", url: \"u\", input: \"events\", table: \"t\"}\n",
       "sinks.ch", "empty disjunction"},
      {"archive sink for metrics", Profile::kFull,
       "sinks: a: {type: \"archive\", url: \"u\", input: \"metrics\"}\n", "sinks.a",
       "empty disjunction"},
      {"demo: legacy check", Profile::kDemo, HostWithCheck("type: \"legacy\", path: \"/bin/true\""),
       "hosts.web.check", ""},
      {"demo: wasm check", Profile::kDemo, HostWithCheck("type: \"wasm\", module: \"m.wasm\""),
       "hosts.web.check", ""},
      {"demo: command check", Profile::kDemo, HostWithCheck("type: \"command\", command: \"c\""),
       "hosts.web.check", ""},
      {"demo: command contact", Profile::kDemo,
       std::string(kHost) + "contacts: ops: {type: \"command\", command: \"c\"}\n", "contacts.ops",
       "empty disjunction"},
      {"demo: slack contact", Profile::kDemo,
       std::string(kHost) + "contacts: ops: {type: \"slack\", webhook_url: \"https://h\"}\n",
       "contacts.ops", "empty disjunction"},
      {"demo: exec sink", Profile::kDemo, "sinks: x: {type: \"exec\", command: [\"/bin/x\"]}\n",
       "sinks.x", "empty disjunction"},
      {"demo: file sink", Profile::kDemo, "sinks: x: {type: \"file\", path: \"/tmp/x\"}\n",
       "sinks.x", "empty disjunction"},
      {"demo: a command template", Profile::kDemo, "commands: c: line: \"/bin/x\"\n", "commands.c",
       "field not allowed"},
      {"demo: a 26th host", Profile::kDemo, Hosts(26), "hosts", "MaxFields(25)"},
      {"demo: an 11th service", Profile::kDemo, Hosts(1, Services(11)), "hosts.h0.services",
       "MaxFields(10)"},
      {"demo: a check_interval of 45s", Profile::kDemo,
       HostWithCheck("type: \"icmp\", host: \"a\", check_interval: \"45s\""), "hosts.web.check",
       "45s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cue::Context ctx;
    const Loaded l = Load(ctx, c.profile, c.user);
    EXPECT_TRUE(Has(l.problems, c.path, c.text)) << l.problems.Print();
  }
}

TEST(SchemaDraft, DefaultsReadAsDocumented) {
  struct Case {
    const char* name;
    std::string user;
    const char* path;
    const char* want;  // the value as JSON
  };
  const std::vector<Case> cases = {
      {"archive sink without input", "sinks: a: {type: \"archive\", url: \"u\"}\n", "sinks.a.input",
       "\"events\""},
      {"event_handlers omitted", "", "event_handlers", "{}"},
      {"event_handlers empty", "event_handlers: {}\n", "event_handlers", "{}"},
      {"event_handlers with host only", "event_handlers: host: \"h\"\n", "event_handlers.enabled",
       "true"},
      {"schedule defaults on a check", kHost, "hosts.web.check.flap.low_threshold", "0.15"},
      {"zone default", kHost, "hosts.web.zone", "\"default\""},
      {"timezone default", "", "timezone", "\"Local\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cue::Context ctx;
    const Loaded l = Load(ctx, Profile::kFull, c.user);
    ASSERT_TRUE(l.problems.empty()) << l.problems.Print();
    const cue::Value v = l.value.LookupPath(c.path);
    ASSERT_TRUE(v.Exists());
    auto json = v.ExportJSON();
    ASSERT_TRUE(json.ok()) << json.error().Text();
    EXPECT_TRUE(cue::test::SameJSONText(*json, c.want)) << *json;
  }
  // Optional blocks that are not written stay absent.
  cue::Context ctx;
  const Loaded l = Load(ctx, Profile::kFull, "");
  for (const char* absent : {"sinks", "datasources", "ui", "processes"}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(l.value.LookupField(absent).Exists());
  }
}

}  // namespace
