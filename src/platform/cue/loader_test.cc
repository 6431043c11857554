// The loader (files, directories, overlays, package clauses, load problems),
// values read from a loaded package, decoding into records, and the
// evaluation budget.

#include "platform/cue/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "platform/cue/decode.h"
#include "platform/cue/eval_corpus.h"
#include "platform/cue/parser.h"
#include "testutil/testutil.h"

namespace {

namespace cue = orvel::cue;
using orvel::testutil::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a test loads it. Binary mode writes each newline as one byte on every platform.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Messages(const cue::ProblemList& list) {
  std::vector<std::string> out;
  for (const cue::Problem& p : list) out.push_back(p.ChainMessage());
  return out;
}

// Keeps the instance's own order and spelling of the names, so a test can check both at once.
std::vector<std::string> Names(const cue::Instance& inst) {
  std::vector<std::string> out;
  for (const cue::File& f : inst.files) out.push_back(f.filename());
  return out;
}

constexpr char kSchema[] = R"(package orvel

#Schema: {
	hosts: [string]: #Host
	timezone: *"Local" | string
}
#Host: {
	address: string & !=""
	port:    *22 | int & >0
	tls:     *false | bool
	weight:  *1.5 | number
	tags:    [...string]
}
)";

// Two operator files and the schema as an overlay file beside them.
class TwoFiles : public ::testing::Test {
 protected:
  // The schema gets a name inside the temporary directory but is put only in the overlay, so
  // loading it works without a file of that name on disk.
  void SetUp() override {
    schema_ = dir_.Join("orvel-embedded-schema.cue");
    cfg_.overlay[schema_] = kSchema;
    Write(dir_.Join("a.cue"),
          "package orvel\n\n#Web: #Host & {port: 443, tls: true}\n"
          "hosts: web: #Web & {address: \"192.0.2.1\"}\n");
    Write(dir_.Join("b.cue"),
          "package orvel\n\nhosts: db: {\n\taddress: \"192.0.2.2\"\n"
          "\ttags: [\"sql\", \"primary\"]\n}\n");
  }

  // #Schema unified with the package of the schema and the files.
  cue::Value Unified(cue::Context& ctx, const std::vector<std::string>& files) {
    // The schema goes first and the other names are joined to the directory, so the positions of
    // problems show the joined names the tests compare with.
    std::vector<std::string> args{schema_};
    for (const std::string& f : files) args.push_back(dir_.Join(f));
    std::vector<cue::Instance> pkgs = cue::Load(args, cfg_);
    EXPECT_EQ(pkgs.size(), 1u);
    // EXPECT_EQ does not leave the function, and ASSERT_EQ cannot be used in one that returns a
    // value. This return keeps pkgs[0] from being read out of an empty vector; a test can notice
    // the empty Value with Exists().
    if (pkgs.size() != 1) return cue::Value();
    EXPECT_TRUE(pkgs[0].problems.empty()) << pkgs[0].problems.Print();
    // The instance is moved into the build, so its problems have to be checked before this line.
    auto pkg = cue::Build(ctx, std::move(pkgs[0]));
    EXPECT_TRUE(pkg.ok()) << pkg.error().Text();
    if (!pkg.ok()) return cue::Value();
    // The definition is looked up in the same package it then constrains. Unifying fills in the
    // defaults and, because a definition is closed, turns a field it does not list into a "field
    // not allowed" problem.
    return pkg->LookupPath("#Schema").Unify(*pkg);
  }

  TempDir dir_;
  std::string schema_;
  cue::LoadConfig cfg_;
};

TEST_F(TwoFiles, ReadsFieldsAndPositions) {
  cue::Context ctx;
  cue::Value v = Unified(ctx, {"a.cue", "b.cue"});
  ASSERT_TRUE(v.Exists());
  EXPECT_TRUE(v.Err().empty());
  EXPECT_TRUE(v.Validate().empty()) << v.Validate().Print();

  std::vector<std::string> hosts;
  // web comes from a.cue and db from b.cue, so the expected order is that of loading and not the
  // alphabetical one.
  for (const cue::Value::Field& f : v.LookupPath("hosts").Fields()) hosts.push_back(f.label);
  EXPECT_THAT(hosts, ElementsAre("web", "db"));
  EXPECT_EQ(*v.LookupPath("hosts.web.port").Int64(), 443);
  EXPECT_TRUE(*v.LookupPath("hosts.web.tls").Bool());
  // b.cue sets neither port nor weight for db, so this value and the weight below come from the
  // defaults in #Host.
  EXPECT_EQ(*v.LookupPath("hosts.db.port").Int64(), 22);
  EXPECT_DOUBLE_EQ(*v.LookupPath("hosts.db.weight").Float64(), 1.5);
  // A number in a path picks a list element counted from zero, so 1 is the second tag.
  EXPECT_EQ(*v.LookupPath("hosts.db.tags.1").String(), "primary");
  EXPECT_EQ(*v.LookupPath("timezone").String(), "Local");

  // Positions name the overlay file by its absolute name and the user's
  // files as given.
  const cue::Position tz = v.LookupPath("timezone").Pos();
  EXPECT_EQ(tz.filename, schema_);
  EXPECT_EQ(tz.line, 5);
  const cue::Position db = v.LookupPath("hosts.db").Pos();
  EXPECT_EQ(db.filename, dir_.Join("b.cue"));
  EXPECT_EQ(db.line, 3);
  // In "hosts: db: {" seven characters stand before db: the position is that of the inner label,
  // not of the start of the declaration.
  EXPECT_EQ(db.column, 8);
}

TEST_F(TwoFiles, ErrorsPointIntoTheUsersFiles) {
  Write(dir_.Join("c.cue"),
        "package orvel\n\nhosts: db: port: 0\nhosts: web: colour: \"red\"\nextra: 1\n");
  cue::Context ctx;
  cue::Value v = Unified(ctx, {"a.cue", "b.cue", "c.cue"});
  ASSERT_TRUE(v.Exists());
  cue::ProblemList p = v.Err();
  // It does not matter here which of the two lists reports a problem. A path found in both does no
  // harm, since the map below holds one entry for each path.
  p.Append(v.Validate());
  p.Sort();
  ASSERT_FALSE(p.empty());
  std::map<std::string, std::string> at;  // path -> first position
  for (const cue::Problem& pr : p) {
    std::string path;
    for (const std::string& l : pr.EffectivePath()) path += (path.empty() ? "" : ".") + l;
    // emplace leaves an existing entry alone, so after the sort above the first position of a path
    // is the one that stays.
    at.emplace(path, pr.EffectivePosition().String());
  }
  const std::string c = dir_.Join("c.cue");
  // Only the file name is compared for the port. The next two checks fix line and column as well:
  // "hosts: web: " is 12 characters long, so colour starts at column 13.
  EXPECT_EQ(at["hosts.db.port"].substr(0, c.size()), c);
  EXPECT_EQ(at["hosts.web.colour"], c + ":4:13");
  EXPECT_EQ(at["extra"], c + ":5:1");
  EXPECT_THAT(p.Print(), HasSubstr("field not allowed"));
}

TEST_F(TwoFiles, OverlayShadowsARealFile) {
  // The file on disk has the overlay's name but an empty #Schema. Were it read instead, db would
  // have no port at all, so the 22 below proves which text was used.
  Write(schema_, "package orvel\n\n#Schema: {}\n");
  cue::Context ctx;
  cue::Value v = Unified(ctx, {"b.cue"});
  EXPECT_EQ(*v.LookupPath("hosts.db.port").Int64(), 22);
}

TEST(Load, ProblemsComeInLoadOrder) {
  TempDir dir;
  Write(dir.Join("a.cue"), "package orvel\na: 1\n");
  Write(dir.Join("b.cue"), "package other\nb: 1\n");
  Write(dir.Join("c.cue"), "c: {\n");
  Write(dir.Join("d.cue"), "d: 1\n");
  // The argument order is the order expected of the problems. The first is unreadable, b.cue
  // belongs to another package and c.cue has an unclosed brace, while d.cue has no package clause
  // and joins without a problem.
  std::vector<std::string> args{dir.Join("missing.cue"), dir.Join("a.cue"), dir.Join("b.cue"),
                                dir.Join("c.cue"), dir.Join("d.cue")};
  std::vector<cue::Instance> pkgs = cue::Load(args);
  ASSERT_EQ(pkgs.size(), 1u);
  const cue::ProblemList& p = pkgs[0].problems;
  ASSERT_EQ(p.size(), 3u) << p.Print();
  EXPECT_EQ(p[0].pos.filename, dir.Join("missing.cue"));
  EXPECT_THAT(p[0].Message(), HasSubstr("cannot read the file"));
  // The clause of a.cue, the first one read, sets the package name; the file that differs from it
  // is the one reported and left out.
  EXPECT_EQ(p[1].Message(), "found packages orvel and other");
  EXPECT_EQ(p[1].pos.String(), dir.Join("b.cue") + ":1:1");
  EXPECT_EQ(p[2].pos.filename, dir.Join("c.cue"));
  // The files that loaded are kept; building refuses the package.
  EXPECT_THAT(Names(pkgs[0]), ElementsAre(dir.Join("a.cue"), dir.Join("d.cue")));
  EXPECT_EQ(pkgs[0].package, "orvel");
  cue::Context ctx;
  auto v = cue::Build(ctx, std::move(pkgs[0]));
  ASSERT_FALSE(v.ok());
  // The clash is the second problem in the list, so the error of a refused build must carry more
  // than the first.
  EXPECT_THAT(v.error().Text(), HasSubstr("found packages orvel and other"));
}

TEST(Load, RelativeNamesAreKeptAndResolvedFromTheDirectory) {
  TempDir dir;
  Write(dir.Join("a.cue"), "a: 1\n");
  cue::LoadConfig cfg;
  cfg.dir = dir.path();
  // The overlay is keyed by the joined name while the argument is just mem.cue, so the two match
  // only if arguments are resolved against cfg.dir first. The package is not built here, so the
  // reference to a need not resolve.
  cfg.overlay[dir.Join("mem.cue")] = "package orvel\nb: a\n";
  std::vector<std::string> args{"mem.cue", "a.cue"};
  std::vector<cue::Instance> pkgs = cue::Load(args, cfg);
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_TRUE(pkgs[0].problems.empty()) << pkgs[0].problems.Print();
  EXPECT_THAT(Names(pkgs[0]), ElementsAre("mem.cue", "a.cue"));
  EXPECT_EQ(pkgs[0].dir, dir.path());
}

TEST(Load, DirectoriesCountAsPackages) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("one"));
  std::filesystem::create_directories(dir.Join("two"));
  std::filesystem::create_directories(dir.Join("empty"));
  Write(dir.Join("one/a.cue"), "package orvel\na: 1\n");
  // Without a clause, this file counts with the package found in its directory and does not make a
  // second one.
  Write(dir.Join("one/b.cue"), "b: 2\n");
  Write(dir.Join("one/notes.txt"), "not CUE\n");
  Write(dir.Join("two/a.cue"), "package x\na: 1\n");
  Write(dir.Join("two/b.cue"), "package y\nb: 1\n");
  Write(dir.Join("top.cue"), "package orvel\n");
  cue::LoadConfig cfg;
  cfg.dir = dir.path();
  // This file exists only in the overlay, yet it must be found when the directory is listed.
  cfg.overlay[dir.Join("one/c.cue")] = "package orvel\nc: 3\n";

  // File arguments share one instance, and a directory gives one for each package named in it:
  // top.cue, one and two make 1 + 1 + 2 = 4. A directory without CUE files still gives one
  // instance, which carries the problem.
  struct Case {
    std::vector<std::string> args;
    size_t packages;
  } cases[] = {
      {{"one"}, 1},   {{"top.cue", "one"}, 2}, {{"two"}, 2}, {{"top.cue", "one", "two"}, 4},
      {{"empty"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(cue::Load(c.args, cfg).size(), c.packages);
  }

  std::vector<std::string> one{"one"};
  std::vector<cue::Instance> pkgs = cue::Load(one, cfg);
  ASSERT_EQ(pkgs.size(), 1u);
  // Each name is the argument joined with the file's name. The overlay's c.cue stands in line with
  // the files on disk, and notes.txt is left out.
  EXPECT_THAT(Names(pkgs[0]), ElementsAre("one/a.cue", "one/b.cue", "one/c.cue"));
  cue::Context ctx;
  auto v = cue::Build(ctx, std::move(pkgs[0]));
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(*v->LookupPath("c").Int64(), 3);

  std::vector<std::string> empty{"empty"};
  EXPECT_THAT(Messages(cue::Load(empty, cfg)[0].problems),
              ElementsAre("no CUE files in the directory"));
}

// Files with the clause share their top-level names; a file without one
// sees theirs and its own, and its fields still join the package.
TEST(Load, OnlyFilesWithTheClauseShareTheirNames) {
  struct Case {
    const char* name;
    std::string a, b;
    bool builds;
  } cases[] = {
      {"both with the clause", "package orvel\n#T: {x: 1}\n", "package orvel\nt: #T\n", true},
      {"reference into a clause-less file", "#T: {x: 1}\n", "package orvel\nt: #T\n", false},
      {"clause-less file sees the package", "package orvel\n#T: {x: 1}\n", "t: #T\n", true},
      {"two clause-less files", "#T: {x: 1}\n", "t: #T\n", false},
      {"clause-less file sees its own", "#T: {x: 1}\nt: #T\n", "package orvel\n", true},
      {"clause-less names stay in their file", "#T: {x: 1}\nt: #T\n", "package orvel\nu: t\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cue::LoadConfig cfg;
    // Both files live in the overlay alone, so the table needs nothing on disk.
    cfg.overlay["/m/a.cue"] = c.a;
    cfg.overlay["/m/b.cue"] = c.b;
    std::vector<std::string> args{"/m/a.cue", "/m/b.cue"};
    std::vector<cue::Instance> pkgs = cue::Load(args, cfg);
    ASSERT_EQ(pkgs.size(), 1u);
    // Loading does not resolve references: the cases with an unknown name also load without
    // problems and fail only in Build.
    EXPECT_TRUE(pkgs[0].problems.empty());
    cue::Context ctx;
    auto v = cue::Build(ctx, std::move(pkgs[0]));
    EXPECT_EQ(v.ok(), c.builds) << (v.ok() ? "" : v.error().Text());
    if (v.ok()) {
      // Every case that builds defines t as #T, so one check serves them all. Where t stands in
      // the file without a clause, it also shows that the field reached the package.
      EXPECT_EQ(*v->LookupPath("t.x").Int64(), 1);
    }
  }
}

// ---------------------------------------------------------------- decoding

struct Flap {
  bool enabled = false;
  double alpha = 0;
};
struct Check {
  std::string type;
  int max_attempts = 0;
  Flap flap;
  std::vector<std::string> args;
  // The optional tells a field that is absent from one that is set to an empty string.
  std::optional<std::string> community;
};
struct Host {
  std::string address;
  Check check;
  std::map<std::string, std::string> labels;
  // No user text in these tests sets this field; it is here to show what decoding does with an
  // absent one.
  int64_t missing = 0;
};
struct Config {
  std::map<std::string, Host> hosts;
};
// Overloads on the record type pair each CUE field name with the member it fills. A record inside
// another, such as flap in Check, is described by the overload for its own type.
void CueFields(Flap& f, cue::Decoder& d) {
  d("enabled", f.enabled);
  d("alpha", f.alpha);
}
void CueFields(Check& c, cue::Decoder& d) {
  d("type", c.type);
  d("max_attempts", c.max_attempts);
  d("flap", c.flap);
  d("args", c.args);
  d("community", c.community);
}
void CueFields(Host& h, cue::Decoder& d) {
  d("address", h.address);
  d("check", h.check);
  d("labels", h.labels);
  d("missing", h.missing);
}
void CueFields(Config& c, cue::Decoder& d) { d("hosts", c.hosts); }

cue::Value SchemaPackage(cue::Context& ctx, const std::string& user) {
  cue::LoadConfig cfg;
  // The names under /etc/orvel are overlay keys: the schema text comes from the test corpus and
  // the user text from the caller.
  cfg.overlay["/etc/orvel/orvel-embedded-schema.cue"] =
      cue::test::ReadText(cue::test::EvalPath("schema/schema.cue"));
  cfg.overlay["/etc/orvel/user.cue"] = user;
  std::vector<std::string> args{"/etc/orvel/orvel-embedded-schema.cue", "/etc/orvel/user.cue"};
  std::vector<cue::Instance> pkgs = cue::Load(args, cfg);
  EXPECT_EQ(pkgs.size(), 1u);
  auto pkg = cue::Build(ctx, std::move(pkgs[0]));
  EXPECT_TRUE(pkg.ok()) << pkg.error().Text();
  if (!pkg.ok()) return cue::Value();
  return pkg->LookupPath("#Schema").Unify(*pkg);
}

TEST(Decode, FillsRecordsAndLeavesMissingFieldsEmpty) {
  cue::Context ctx;
  // web leaves out flap and community, and db leaves out max_attempts and args, so the checks
  // below cover both defaults of the schema and fields that are absent.
  cue::Value v = SchemaPackage(ctx, R"(package orvel
hosts: web: {
	address: "192.0.2.1"
	check: {type: "legacy", path: "/bin/true", args: ["-v"], max_attempts: 5}
	labels: env: "prod"
}
hosts: db: {address: "192.0.2.2", check: {type: "snmp", address: "db:161", oid: "1.3", community: "public"}}
)");
  ASSERT_TRUE(v.Validate().empty()) << v.Validate().Print();
  Config c;
  ASSERT_TRUE(cue::Decode(v, c).ok());
  ASSERT_EQ(c.hosts.size(), 2u);
  // operator[] adds an empty Host for an unknown key, which is why the size is asserted first.
  const Host& web = c.hosts["web"];
  EXPECT_EQ(web.address, "192.0.2.1");
  EXPECT_EQ(web.check.type, "legacy");
  EXPECT_EQ(web.check.max_attempts, 5);
  // The user text does not mention flap, so enabled and alpha come from the schema, through two
  // levels of records.
  EXPECT_TRUE(web.check.flap.enabled);
  EXPECT_DOUBLE_EQ(web.check.flap.alpha, 0.1);
  EXPECT_THAT(web.check.args, ElementsAre("-v"));
  EXPECT_FALSE(web.check.community.has_value());
  EXPECT_EQ(web.labels.at("env"), "prod");
  // An absent field is no decoding error, and the member reads 0 as its initializer has it.
  EXPECT_EQ(web.missing, 0);
  const Host& db = c.hosts["db"];
  EXPECT_EQ(db.check.max_attempts, 3);
  EXPECT_EQ(db.check.community, "public");
  EXPECT_TRUE(db.check.args.empty());
}

TEST(Decode, NamesThePathOfAValueOfAnotherKind) {
  // No schema is unified here, so a number as address builds and only decoding objects. List
  // elements appear in brackets in the path. 4000000000 is a valid CUE integer but above
  // 2147483647, the largest 32-bit int.
  struct Case {
    const char* user;
    const char* want;
  } cases[] = {
      {"hosts: web: {address: 3}", "decode: hosts.web.address: "},
      {"hosts: web: {address: \"a\", check: {type: \"legacy\", path: \"p\", args: [1]}}",
       "decode: hosts.web.check.args[0]: "},
      {"hosts: web: {address: \"a\", check: {type: \"legacy\", path: \"p\", max_attempts: "
       "4000000000}}",
       "out of the range of int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    cue::Context ctx;
    auto pkg = ctx.BuildPackage([&] {
      std::vector<cue::File> files;
      files.push_back(*cue::ParseFile("user.cue", c.user));
      return files;
    }());
    ASSERT_TRUE(pkg.ok()) << pkg.error().Text();
    Config cfg;
    orvel::base::Status st = cue::Decode(*pkg, cfg);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().Text(), HasSubstr(c.want));
  }
}

// ---------------------------------------------------------------- budget

TEST(Budget, EvaluationThatWouldNotEndIsAProblem) {
  // The first source nests one pred in another 100000 times; the second is only 60 deep but
  // doubles at each level, up to 2^60 leaves. Both need let m = n, because inside {n: m - 1} the
  // name n would mean the inner field itself.
  struct Case {
    const char* name;
    const char* src;
    const char* want;
  } cases[] = {
      {"unbounded depth",
       "_nat: {\n\tn: int\n\tlet m = n\n\tif n > 0 {pred: _nat & {n: m - 1}}\n}\n"
       "x: _nat & {n: 100000}\n",
       "evaluation nested too deep"},
      {"exponential breadth",
       "#Tree: {\n\tn: int\n\tlet m = n\n\tif n > 0 {\n\t\tl: #Tree & {n: m - 1}\n"
       "\t\tr: #Tree & {n: m - 1}\n\t}\n}\nx: #Tree & {n: 60}\n",
       "evaluation budget exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cue::Context ctx;
    cue::Limits limits;
    // Small enough to stop the tree quickly, yet the deep chain has to meet the nesting limit
    // before it spends this much.
    limits.eval_budget = 20000;
    ctx.SetLimits(limits);
    std::vector<cue::File> files;
    files.push_back(*cue::ParseFile("r.cue", c.src));
    auto pkg = ctx.BuildPackage(std::move(files));
    // Building succeeds for both sources; the limits show only when Validate or ExportJSON
    // evaluates the whole value.
    ASSERT_TRUE(pkg.ok()) << pkg.error().Text();
    cue::ProblemList p = pkg->Validate();
    EXPECT_THAT(p.Print(), HasSubstr(c.want));
    EXPECT_FALSE(pkg->ExportJSON().ok());
  }
}

// Problems carry their paths, and deep or nested failures make many of
// them: a list ends after a bounded number, saying so.
std::string NestedDisjunctions(int levels) {
  // Every pair of alternatives conflicts, so all 2 x 2 x 2 x 2 = 16 combinations fail.
  std::string d = "(1 | 2) & (3 | 4) & (5 | 6) & (7 | 8)";
  for (int i = 0; i < levels; ++i) {
    // Only the k field fails; the j, i and h disjunctions multiply the ways to fail, 16 for each
    // level. With levels = 3 that makes 16 x 16 x 16 x 16 = 65536 combinations, well past the
    // 10000 looked at. The text itself contains d twice per level, so it roughly doubles each
    // time.
    d = absl::StrCat("({k", i, ": ", d, "} | {k", i, ": ", d,
                     "}) & ({j: 1} | {j: 2}) & ({i: 1} | {i: 2}) & ({h: 1} | {h: 2})");
  }
  return absl::StrCat("x: ", d, "\n");
}

TEST(Limits, ProblemListsStayBounded) {
  std::string conflicts;
  // Makes fields f0 to f1499 with one conflict each. Problems for f0 to f999 are kept, so the
  // closing notice falls on f1000 and the list has 1001 entries.
  for (int i = 0; i < 1500; ++i) absl::StrAppend(&conflicts, "f", i, ": 1 & 2\n");
  struct Case {
    const char* name;
    std::string src;
    std::string want;
    size_t most;  // problems
  } cases[] = {
      {"many fields in conflict", conflicts,
       "f1000: too many problems: only the first 1000 are shown", 1001},
      // Each level's alternatives fail for every reason of the level below.
      {"nested empty disjunctions", NestedDisjunctions(3),
       "x: too many reasons: only the first 10000 were looked at", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cue::Context ctx;
    std::vector<cue::File> files;
    auto file = cue::ParseFile("r.cue", c.src);
    ASSERT_TRUE(file.ok()) << file.error().Text();
    files.push_back(std::move(*file));
    auto pkg = ctx.BuildPackage(std::move(files));
    ASSERT_TRUE(pkg.ok()) << pkg.error().Text();
    const cue::ProblemList p = pkg->Validate();
    EXPECT_LE(p.size(), c.most);
    EXPECT_THAT(p.Print(), HasSubstr(c.want));
  }
}

// Small hostile files, each stopped by a limit (set far below the
// defaults so that every case ends at once) with a problem that names the
// limit and the field where it was reached.
std::string Doubling(const char* first, const char* step, int n) {
  // The import has to precede the fields, and is added only for a step that calls into the strings
  // package.
  std::string src = absl::StrContains(step, "strings.") ? "import \"strings\"\n" : "";
  absl::StrAppend(&src, "v0: ", first, "\n");
  for (int i = 1; i <= n; ++i) {
    // Each $ becomes the previous field. Doubling("[1]", "$ + $", 2) gives v0: [1], v1: v0 + v0
    // and v2: v1 + v1, so a few short lines describe a value of 2^n times the first size.
    absl::StrAppend(&src, "v", i, ": ",
                    absl::StrReplaceAll(step, {{"$", absl::StrCat("v", i - 1)}}), "\n");
  }
  return src;
}

TEST(Limits, HostileFileEndsWithAProblemNamingTheLimit) {
  cue::Limits small;
  small.eval_budget = 100'000;
  small.built_bytes = 8 << 20;
  // Sixteen bytes doubled 16 times are exactly 1048576 and still fit; v17 would have 2097152 and
  // is refused. The strings before it add up to about 2 MiB, below built_bytes, so this limit is
  // met first.
  small.max_string_bytes = 1 << 20;
  small.max_list_length = 50'000;
  // The list case must get as far as v13 with 8 x 8192 = 65536 elements, so it has a larger budget
  // to let the length limit answer first.
  cue::Limits long_lists = small;
  long_lists.eval_budget = 1'000'000;
  cue::Limits tight = small;
  tight.eval_budget = 20'000;
  // Here a single string may be longer than the total allowed, so the total decides. v1 to v15 add
  // up to 1048544 bytes, just under 1048576, and v16 goes past it.
  cue::Limits few_bytes = small;
  few_bytes.max_string_bytes = 16 << 20;
  few_bytes.built_bytes = 1 << 20;
  struct Case {
    const char* name;
    std::string src;
    cue::Limits limits;
    // A part of the error text, with the path where the limit was met when that is fixed. For
    // strings.Replace the size given is 1048577, one more than the limit, although the full result
    // would have 2097152 bytes.
    std::string want;
  } cases[] = {
      {"definition refers to its own field", "#A: b: #A.b\nx: #A\n", cue::Limits{},
       "x.b: structural cycle"},
      // Deciding whether x may share #A evaluates #A, which reaches itself:
      // that once recursed until the stack ran out.
      {"definition that is a field of itself", "#A: #A.b\nx: #A\n", cue::Limits{},
       "x: undefined field: b"},
      {"definition fields refer to each other", "#A: {b: #A.c, c: #A.b}\nx: #A\n", cue::Limits{},
       "x.c: structural cycle"},
      // Unified with a struct, the definition is brought into a field of
      // its own copy: each round repeats the one above, which is found at
      // once instead of when the nesting limit ends it.
      {"definition unified with a struct in its own field",
       "_y: {a: int}\n#D: {x: {x: _y}\nz: #D & _y}\nz: #D & {x: {a: 0, b: 2}}\n", cue::Limits{},
       "z.z.z: structural cycle"},
      {"definition unified with a literal in its own field",
       "#D: {x: int, z: #D & {x: 1}}\nz: #D & {x: 1}\n", cue::Limits{}, "z.z.z: structural cycle"},
      {"string doubled by +", Doubling("\"abcdefghijklmnop\"", "$ + $", 31), small,
       "v17: string too long: 2097152 bytes, more than the limit of 1048576"},
      {"bytes doubled by +", Doubling("'abcdefghijklmnop'", "$ + $", 31), small,
       "v17: bytes too long: 2097152 bytes"},
      {"string doubled by interpolation", Doubling("\"abcdefghijklmnop\"", "\"\\($)\\($)\"", 31),
       small, "v17: string too long"},
      // Each element of the list evaluates its field again: the work
      // doubles with every field before the strings grow long.
      {"string doubled by strings.Join",
       Doubling("\"abcdefghijklmnop\"", "strings.Join([$, $], \"\")", 31), tight,
       "evaluation budget exceeded (limit 20000)"},
      {"string doubled by strings.Replace",
       Doubling("\"xxxxxxxx\"", "strings.Replace($, \"x\", \"xx\", -1)", 30), small,
       "v18: string too long: 1048577 bytes, more than the limit of 1048576"},
      {"strings built past the budget", Doubling("\"abcdefghijklmnop\"", "$ + $", 31), few_bytes,
       "v16: evaluation budget exceeded: built strings pass the limit of 1048576 bytes"},
      {"list doubled by +", Doubling("[1, 2, 3, 4, 5, 6, 7, 8]", "$ + $", 31), long_lists,
       "v13: list too long: 65536 elements, more than the limit of 50000"},
      {"nested comprehensions",
       "l: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]\n"
       "x: [for a in l for b in l for c in l for d in l for e in l for f in l {a}]\n",
       small, "x: evaluation budget exceeded (limit 100000)"},
      {"nested comprehensions into fields",
       "l: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]\n"
       "x: {for a in l for b in l for c in l for d in l for e in l for f in l "
       "{\"\\(a)\\(b)\\(c)\\(d)\\(e)\\(f)\": a}}\n",
       small, "evaluation budget exceeded (limit 100000)"},
      // A million yielded elements pass the default budget while they are
      // counted, before any of them is built.
      {"nested comprehensions, default limits",
       "l: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]\n"
       "x: [for a in l for b in l for c in l for d in l for e in l for f in l {a}]\n",
       cue::Limits{}, "x: evaluation budget exceeded (limit 4000000)"},
      // The alternative that hit the limit is not dropped for the other:
      // unlimited, x would have two alternatives and no default.
      {"alternative over a limit",
       Doubling("\"abcdefghijklmnop\"", "$ + $", 16) + "x: (v16 + v16) | \"small\"\n", small,
       "x: string too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cue::Context ctx;
    // Set before the package is built, so the limits hold from the first evaluation in this
    // context.
    ctx.SetLimits(c.limits);
    std::vector<cue::File> files;
    auto file = cue::ParseFile("r.cue", c.src);
    ASSERT_TRUE(file.ok()) << file.error().Text();
    files.push_back(std::move(*file));
    auto pkg = ctx.BuildPackage(std::move(files));
    ASSERT_TRUE(pkg.ok()) << pkg.error().Text();
    // Export needs every field concrete, so it evaluates the whole value and runs into the limit.
    auto json = pkg->ExportJSON();
    ASSERT_FALSE(json.ok());
    const std::string text = json.error().Text();
    EXPECT_THAT(text, HasSubstr(c.want));
    // A spent budget is one problem, not one for every field left.
    EXPECT_LT(text.size(), 4096u) << text.substr(0, 400);
  }
}

}  // namespace
