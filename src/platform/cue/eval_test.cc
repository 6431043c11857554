// The value API over small packages, and the schema draft's closedness as
// the loader sees it: #Schema unified with the package, then validated.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/cue/eval_corpus.h"
#include "platform/cue/parser.h"
#include "platform/cue/value.h"

namespace {

namespace cue = orvel::cue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Sources = std::vector<std::pair<std::string, std::string>>;

// Parses named sources in order and builds them as one package in ctx. The first file that does
// not parse ends the work with its error, so a test sees either a syntax error or the outcome of
// the build.
orvel::base::Result<cue::Value> Load(cue::Context& ctx, const Sources& sources) {
  std::vector<cue::File> files;
  for (const auto& [name, text] : sources) {
    auto f = cue::ParseFile(name, text);
    if (!f.ok()) return f.error();
    files.push_back(std::move(*f));
  }
  return ctx.BuildPackage(std::move(files));
}

std::string Schema() { return cue::test::ReadText(cue::test::EvalPath("schema/schema.cue")); }

// The problems of #Schema unified with the package of the schema and `user`.
cue::ProblemList Validate(const std::string& user) {
  cue::Context ctx;
  auto pkg = Load(ctx, {{"schema.cue", Schema()}, {"user.cue", user}});
  // EXPECT is used because ASSERT needs a function returning void. The empty list returned next
  // looks like success to a caller, but the test has already failed by then.
  EXPECT_TRUE(pkg.ok()) << pkg.error().Text();
  if (!pkg.ok()) return {};
  // The definition stands on the left and the whole package, schema included, is unified with it.
  // That is what makes a stray top-level field of the user's file an error.
  cue::Value v = pkg->LookupField("#Schema").Unify(*pkg);
  // Err gives the errors of the unified value itself and Validate those of its fields, so both are
  // needed. The list is returned after ctx is gone and must not depend on it.
  cue::ProblemList p = v.Err();
  p.Append(v.Validate());
  return p;
}

const cue::Problem* Find(const cue::ProblemList& list, const std::string& path) {
  for (const cue::Problem& p : list) {
    std::string joined;
    // Labels are joined with dots, so hosts, web, address is found as "hosts.web.address". The
    // result points into the caller's list and is valid only as long as that is.
    for (const std::string& l : p.EffectivePath()) joined += (joined.empty() ? "" : ".") + l;
    if (joined == path) return &p;
  }
  return nullptr;
}

TEST(Schema, ValidConfigurationHasNoProblems) {
  const cue::ProblemList p = Validate(R"(package orvel
hosts: web: {
	address: "192.0.2.10"
	check: {type: "tcp", address: "192.0.2.10:22"}
}
)");
  // The problems are printed on failure, since a bare "not empty" would not say which part of the
  // schema refused the input.
  EXPECT_TRUE(p.empty()) << p.Print();
}

TEST(Schema, UndeclaredFieldsAreNotAllowedAtTheirPath) {
  struct Case {
    const char* name;
    const char* user;
    const char* path;
  };
  // The first case writes host for hosts. The second gives a tcp check a url, and the problem must
  // name that field rather than stop at check.
  const Case cases[] = {
      {"top-level misspelling", "host: web: address: \"a\"\n", "host"},
      {"field of another check kind",
       "hosts: web: {\n\taddress: \"a\"\n\tcheck: {type: \"tcp\", address: \"a:1\", url: "
       "\"u\"}\n}\n",
       "hosts.web.check.url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cue::ProblemList p = Validate(c.user);
    const cue::Problem* found = Find(p, c.path);
    // Must be an ASSERT, as the lines below dereference the pointer.
    ASSERT_NE(found, nullptr) << p.Print();
    EXPECT_EQ(found->format, "field not allowed");
    // The format takes no arguments, so the message is the same text. Checking both shows that
    // nothing was wrapped around it.
    EXPECT_EQ(found->Message(), "field not allowed");
    EXPECT_EQ(found->EffectivePosition().filename, "user.cue");
  }
}

TEST(Schema, TemplatesAndHiddenFieldsMayStandAtTopLevel) {
  // Closedness applies to regular fields, so the definition #Fast and the hidden _note pass where
  // a field named host would not. The user's text can name #Check because both files form one
  // package.
  const cue::ProblemList p = Validate(R"(package orvel
#Fast: #Check & {check_interval: "30s"}
_note: "internal"
hosts: web: {
	address: "a"
	check: #Fast & {type: "icmp", host: "a"}
}
)");
  EXPECT_TRUE(p.empty()) << p.Print();
}

TEST(Schema, ConflictPointsIntoTheUsersFileAndTheSchema) {
  const cue::ProblemList p =
      Validate("hosts: web: {\n\taddress: 5\n\tcheck: {type: \"icmp\", host: \"a\"}\n}\n");
  const cue::Problem* found = Find(p, "hosts.web.address");
  ASSERT_NE(found, nullptr) << p.Print();
  EXPECT_THAT(found->Message(), HasSubstr("conflicting values"));
  std::vector<std::string> files;
  for (const cue::Position& pos : found->Positions()) files.push_back(pos.filename);
  // ElementsAre fixes number and order: the user's position comes first, then the schema's.
  EXPECT_THAT(files, ElementsAre("user.cue", "schema.cue"));
}

TEST(Value, FieldsComeInDeclarationOrder) {
  cue::Context ctx;
  // #D declares b and a, and the literal adds c and repeats b. A repeated field keeps its first
  // place, and d, which stays optional, is not listed. Since #D is closed, c is an error there,
  // yet Fields still returns it.
  auto pkg = Load(ctx, {{"a.cue", "#D: {b: int, a: *1 | int}\nx: #D & {c: 3, b: 2}\nx: d?: 1\n"}});
  ASSERT_TRUE(pkg.ok()) << pkg.error().Text();
  std::vector<std::string> labels;
  for (const auto& f : pkg->LookupPath("x").Fields()) labels.push_back(f.label);
  EXPECT_THAT(labels, ElementsAre("b", "a", "c"));
}

TEST(Value, ReadsConcreteValuesAfterDefaults) {
  cue::Context ctx;
  auto pkg = Load(ctx, {{"a.cue", R"(
s: *"x" | string
i: *3 | int
f: 0.5
b: true
l: [1, 2]
t: string
)"}});
  ASSERT_TRUE(pkg.ok()) << pkg.error().Text();
  EXPECT_EQ(*pkg->LookupField("s").String(), "x");
  EXPECT_EQ(*pkg->LookupField("i").Int64(), 3);
  EXPECT_DOUBLE_EQ(*pkg->LookupField("f").Float64(), 0.5);
  EXPECT_TRUE(*pkg->LookupField("b").Bool());
  EXPECT_EQ(pkg->LookupField("l").Elements().size(), 2u);
  EXPECT_EQ(pkg->LookupField("l").kind(), cue::Kind::kList);
  // Without a default, t is a type and not a value: its kind is incomplete and reading it as a
  // string fails.
  EXPECT_EQ(pkg->LookupField("t").kind(), cue::Kind::kIncomplete);
  EXPECT_FALSE(pkg->LookupField("t").String().ok());
  // The default of i is the number 3, which is not converted to text.
  EXPECT_FALSE(pkg->LookupField("i").String().ok());
  EXPECT_FALSE(pkg->LookupField("missing").Exists());
}

TEST(Value, UnifyKeepsDefinitionsClosed) {
  cue::Context ctx;
  auto pkg = Load(ctx, {{"a.cue", "#D: {a: int}\nu: {a: 1, b: 2}\n"}});
  ASSERT_TRUE(pkg.ok()) << pkg.error().Text();
  // u is valid on its own. Unified with the closed #D, its field b becomes one problem, and the
  // path is just b, without the name of either operand.
  const cue::ProblemList p = pkg->LookupField("#D").Unify(pkg->LookupField("u")).Validate();
  ASSERT_EQ(p.size(), 1u) << p.Print();
  EXPECT_EQ(p[0].format, "field not allowed");
  EXPECT_THAT(p[0].EffectivePath(), ElementsAre("b"));
}

TEST(Value, AlternativesComeAsWritten) {
  cue::Context ctx;
  auto pkg = Load(ctx, {{"a.cue", R"(
#Q: {selector: string, agg: *"avg" | "max"} | {sql: string & !=""} | {promql: string}
#P: #Q
)"}});
  ASSERT_TRUE(pkg.ok()) << pkg.error().Text();
  const std::vector<cue::Value> alts = pkg->LookupField("#P").Alternatives();
  // Three, not four: the nested choice between "avg" and "max" stays inside the first alternative.
  // The alternatives are found although #P only refers to #Q.
  ASSERT_EQ(alts.size(), 3u);
  // Each alternative is closed, as the definition is.
  cue::Context ctx2;
  // Loaded into the same context as pkg, so that values of the two packages can be unified.
  auto user = Load(ctx, {{"b.cue", "q: {sql: \"\"}\n"}});
  ASSERT_TRUE(user.ok());
  // The second alternative demands a non-empty sql, so the empty string breaks its bound. The
  // first has no sql field at all and must fail as well.
  const cue::ProblemList p = alts[1].Unify(user->LookupField("q")).Validate();
  ASSERT_FALSE(p.empty());
  EXPECT_THAT(p[0].Message(), HasSubstr("out of bound"));
  EXPECT_FALSE(alts[0].Unify(user->LookupField("q")).Validate().empty());
  // Looking up a field that does not exist gives a value without alternatives, so the chain needs
  // no check in between.
  EXPECT_EQ(pkg->LookupField("#Q").LookupField("#x").Alternatives().size(), 0u);
}

TEST(Context, RefusesPackagesItCannotBuild) {
  struct Case {
    const char* name;
    Sources files;
    const char* message;
  };
  // Each source parses or builds up to one obstacle, and the message is matched in part, which
  // leaves the wording around it free.
  const std::vector<Case> cases = {
      {"unresolved reference", {{"a.cue", "a: b\n"}}, "reference \"b\" not found"},
      {"two packages",
       {{"a.cue", "package a\n"}, {"b.cue", "package b\n"}},
       "found packages a and b"},
      {"unknown package",
       {{"a.cue", "import \"math\"\na: math.Pi\n"}},
       "unsupported: package \"math\""},
      {"unused import", {{"a.cue", "import \"strings\"\na: 1\n"}}, "imported and not used"},
      {"unsupported builtin",
       {{"a.cue", "import \"strings\"\na: strings.Fields(\"x\")\n"}},
       "unsupported builtin strings.Fields"},
      {"required marker", {{"a.cue", "a!: int\n"}}, "unsupported: required field marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cue::Context ctx;
    auto pkg = Load(ctx, c.files);
    ASSERT_FALSE(pkg.ok());
    EXPECT_THAT(pkg.error().Text(), HasSubstr(c.message));
    // Beyond the text, the error must be a list of problems, and the first of them must carry a
    // real line. A position that was never set would show up here.
    const auto* list = orvel::base::As<cue::ProblemList>(pkg.error());
    ASSERT_NE(list, nullptr);
    EXPECT_GT((*list)[0].pos.line, 0);
  }
}

// The exported text is written into room reserved for the size expected
// of it; text that outgrows that room (long strings here) goes on where
// it stopped.
TEST(Value, ExportKeepsTextThatOutgrowsItsRoom) {
  const std::string mib(1 << 20, 'a');
  std::string escaped;  // quotes, written alike in both languages
  // Each turn adds two characters, a backslash and a quote, so 524288 turns make 1048576 bytes,
  // the same size as mib. The third case joins five copies of mib into one string of five MiB.
  for (int i = 0; i < (1 << 19); ++i) escaped += "\\\"";
  struct Case {
    const char* name;
    std::string source;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"small", "a: 1\nb: [\"x\"]\n", "{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ]\n}\n"},
      {"long string between fields", "a: 1\nb: \"" + mib + "\"\nc: [1, 2]\n",
       "{\n  \"a\": 1,\n  \"b\": \"" + mib + "\",\n  \"c\": [\n    1,\n    2\n  ]\n}\n"},
      {"strings longer than a block",
       "a: \"" + mib + mib + mib + mib + mib + "\"\nb: \"" + escaped + "\"\nc: true\n",
       "{\n  \"a\": \"" + mib + mib + mib + mib + mib + "\",\n  \"b\": \"" + escaped +
           "\",\n  \"c\": true\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cue::Context ctx;
    auto pkg = Load(ctx, {{"a.cue", c.source}});
    ASSERT_TRUE(pkg.ok()) << pkg.error().Text();
    auto json = pkg->ExportJSON();
    ASSERT_TRUE(json.ok()) << json.error().Text();
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes on failure; the sizes
    // are enough to show lost or repeated text.
    EXPECT_TRUE(*json == c.json) << json->size() << " bytes, not " << c.json.size();
  }
}

TEST(Value, ErrIsTheValuesOwnAndValidateCoversItsFields) {
  cue::Context ctx;
  auto pkg = Load(ctx, {{"a.cue", "x: {a: 1 & 2, b: int}\ny: 1 & 2\n"}});
  // Conflicts inside values do not fail the build; they stay with the values until asked for.
  ASSERT_TRUE(pkg.ok());
  // The conflict belongs to x.a, so x has no error of its own, while y is itself the conflict.
  EXPECT_TRUE(pkg->LookupField("x").Err().empty());
  EXPECT_EQ(pkg->LookupField("y").Err().size(), 1u);
  const cue::ProblemList all = pkg->LookupField("x").Validate();
  ASSERT_EQ(all.size(), 2u) << all.Print();
  EXPECT_THAT(all[0].Message(), HasSubstr("conflicting values"));
  EXPECT_EQ(all[1].Message(), "incomplete value int");
  // Passing false leaves out the incomplete b: int, and of the two problems only the conflict in a
  // remains.
  EXPECT_EQ(pkg->LookupField("x").Validate(false).size(), 1u);
}

}  // namespace

// What a package comes to, without positions: its JSON, or each problem's
// path and message.
std::string Outcome(const std::string& source) {
  // Gives one string for three possible ends: the build error, else the problems, else the JSON or
  // its export error. Positions are left out because repeated declarations stand on other lines,
  // which would make equal results differ.
  cue::Context ctx;
  auto pkg = Load(ctx, {{"a.cue", source}});
  if (!pkg.ok()) return pkg.error().Text();
  std::string out;
  for (const cue::Problem& p : pkg->Validate()) {
    std::string path;
    for (const std::string& l : p.EffectivePath()) path += (path.empty() ? "" : ".") + l;
    out += path + ": " + p.Message() + "\n";
  }
  // A package with problems is not exported, so its text holds no JSON.
  if (!out.empty()) return out;
  auto json = pkg->ExportJSON();
  return json.ok() ? *json : json.error().Text();
}

// A struct declared field by field (`hosts: "a": {...}` once per host)
// has a conjunct per declaration, which the search for structural cycles
// indexes past a few: declaring the same value thirty times must find the
// same cycles, and the same values, as declaring it once.
TEST(Value, CyclesAreFoundBehindStructsDeclaredManyTimes) {
  struct Case {
    const char* name;
    const char* source;
    const char* path;   // where the declaration is repeated
    const char* value;  // what each declaration there says
    const char* want;
  };
  // Cases expecting a value stand beside those expecting a cycle, so a search that reports too
  // many cycles fails as surely as one that misses them.
  const std::vector<Case> cases = {
      {"recursive definition nested as data",
       "#R: {x: string} | {of: [...#R]}\n"
       "hosts: a: #R & {of: [{of: [{x: \"y\"}]}]}\n",
       "hosts", "{}", "\"x\": \"y\""},
      {"definition unified with a literal in its own field",
       "#D: {x: int, z: #D & {x: 1}}\nhosts: a: #D & {x: 1}\n", "hosts", "{}", "structural cycle"},
      {"the same, the conjunction repeated", "#D: {x: int, z: #D & {x: 1}}\n", "hosts: a",
       "#D & {x: 1}", "structural cycle"},
      {"definition unified with a struct in its own field",
       "_y: {a: int}\n#D: {x: {x: _y}\nz: #D & _y}\nhosts: a: #D & {x: {a: 0, b: 2}}\n", "hosts",
       "{}", "structural cycle"},
      {"definition refers to its own field", "#A: b: #A.b\nhosts: a: #A\n", "hosts", "{}",
       "structural cycle"},
      {"struct containing itself below the repeated field", "_R: {k: _R}\nhosts: a: _R\n",
       "hosts: a: k", "{}", "structural cycle"},
      {"the same reference repeated", "#R: {k: #R}\n", "hosts: a", "#R", "structural cycle"},
      {"references that do not repeat", "#S: {a: *1 | int}\nhosts: a: {p: #S, r: {s: #S}}\n",
       "hosts", "{}", "\"a\": 1"},
      {"a reference declared many times", "#S: {a: *1 | int, b: {c: #S.a}}\n", "hosts: a: p", "#S",
       "\"c\": 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string once = std::string(c.source) + c.path + ": " + c.value + "\n";
    std::string many = c.source;
    // With path "hosts: a" and value "#R", this appends the line hosts: a: #R thirty times, where
    // once has it a single time.
    for (int i = 0; i < 30; ++i) many += std::string(c.path) + ": " + c.value + "\n";
    const std::string want = Outcome(once);
    // The single declaration is checked against known text first. Otherwise two results that are
    // wrong in the same way would pass the comparison below.
    EXPECT_THAT(want, HasSubstr(c.want));
    EXPECT_EQ(Outcome(many), want);
  }
}
