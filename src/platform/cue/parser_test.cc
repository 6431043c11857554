/*
 * Checks that CUE source becomes the expected syntax tree, that bad source is refused with one
 * positioned problem, and that printing a tree and parsing it again loses nothing. Most cases are
 * table rows that go through three helpers: MustParse for source that has to be accepted,
 * DumpValue on top of it for the value of one field, and ProblemOf for source that has to be
 * refused. Trees are compared as the text cue::test::Dump writes, so a change to that notation
 * alters the expected strings here. The corpus tests at the end take their cases from files
 * instead. The tests share no state and can run in any order.
 */
#include "platform/cue/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cue/printer.h"
#include "platform/cue/test_corpus.h"
#include "platform/cue/test_dump.h"

namespace {

namespace cue = orvel::cue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A refusal is recorded as a test failure but does not stop the caller, which gets the tree of an
// empty source instead. Callers that index decls() therefore depend on the parse having worked, or
// check the size first.
cue::File MustParse(std::string_view src) {
  auto f = cue::ParseFile("test.cue", src);
  EXPECT_TRUE(f.ok()) << src << "\n" << (f.ok() ? "" : f.error().Text());
  // The result is dereferenced unchecked, so this fallback relies on an empty source being
  // accepted.
  if (!f.ok()) return std::move(*cue::ParseFile("empty.cue", ""));
  return std::move(*f);
}

// The value of the first declaration of `x: <expr>`, dumped.
std::string DumpValue(std::string_view expr) {
  // The concatenated source is a temporary that is gone after this line, so the File has to stay
  // usable without the caller's buffer.
  cue::File f = MustParse("x: " + std::string(expr) + "\n");
  // Covers the empty file MustParse hands back after a failure; without it the next line would
  // index an empty span.
  if (f.decls().empty()) return "";
  const auto* field = f.decls()[0]->As<cue::Field>();
  return field == nullptr ? "not a field" : cue::test::Dump(field->value);
}

// The problem of a refused source.
cue::Problem ProblemOf(std::string_view src) {
  // Uses EXPECT with early returns because gtest's ASSERT macros only work in functions returning
  // void. A failed check yields a default Problem, which the caller's own checks then compare.
  auto f = cue::ParseFile("bad.cue", src);
  EXPECT_FALSE(f.ok()) << src;
  if (f.ok()) return {};
  const auto* list = orvel::base::As<cue::ProblemList>(f.error());
  EXPECT_NE(list, nullptr);
  if (list == nullptr || list->empty()) return {};
  // The list holds one problem even when the source has several faults, as in the row with both a
  // bad `\x` escape and the number `0123`.
  EXPECT_EQ(list->size(), 1u);
  return (*list)[0];
}

// In the dump a prefix operator is marked with `u`, parentheses stay as a `paren` node, and a
// string shows its raw text followed by its decoded value in `s<...>`. Rows pair neighbouring
// precedence levels in both orders where that matters, and `a - b - c` giving `(- (- a b) c)` pins
// left associativity. In `a +\n\tb` the line break after an operator does not end the expression.
TEST(ParseFile, OperatorsBindByPrecedence) {
  struct Case {
    const char* expr;
    const char* tree;
  } cases[] = {
      {"a | b & c", "(| a (& b c))"},
      {"a & b | c", "(| (& a b) c)"},
      {"a | b || c", "(| a (|| b c))"},
      {"a || b && c", "(|| a (&& b c))"},
      {"a && b == c", "(&& a (== b c))"},
      {"a & b =~ c", "(& a (=~ b c))"},
      {"a != b + c", "(!= a (+ b c))"},
      {"a + b * c", "(+ a (* b c))"},
      {"a - b - c", "(- (- a b) c)"},
      {"a / b * c", "(* (/ a b) c)"},
      {"a * b + c <= d", "(<= (+ (* a b) c) d)"},
      {"(a | b) & c", "(& (paren (| a b)) c)"},
      {"*1 | 2", "(| (u* 1) 2)"},
      {">=3 & <10", "(& (u>= 3) (u< 10))"},
      {"!=\"\"", "(u!= \"\"=s<>)"},
      {"=~\"^a\" & !~\"b$\"", "(& (u=~ \"^a\"=s<^a>) (u!~ \"b$\"=s<b$>))"},
      {"-a.b[0](1, 2)", "(u- (call (index (. a b) 0) 1 2))"},
      {"!a && -b", "(&& (u! a) (u- b))"},
      {"x.\"q r\".#d._h", "(. (. (. x \"q r\"=s<q r>) #d) _h)"},
      {"a +\n\tb", "(+ a b)"},
      {"len([1,])", "(call len [ 1 ])"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same check.
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(DumpValue(c.expr), c.tree);
  }
}

TEST(ParseFile, LiteralsKeepTextAndDecodeValues) {
  struct Case {
    const char* src;
    cue::LitKind kind;
    std::string value;
  } cases[] = {
      {"1_000", cue::LitKind::kInt, ""},
      {"0x1F_ff", cue::LitKind::kInt, ""},
      {"0o17", cue::LitKind::kInt, ""},
      {"0b101", cue::LitKind::kInt, ""},
      {"1.5Gi", cue::LitKind::kInt, ""},
      {".5M", cue::LitKind::kInt, ""},
      {"4K", cue::LitKind::kInt, ""},
      {"1.", cue::LitKind::kFloat, ""},
      {".25", cue::LitKind::kFloat, ""},
      {"01.5", cue::LitKind::kFloat, ""},
      {"6.02e+23", cue::LitKind::kFloat, ""},
      {"null", cue::LitKind::kNull, ""},
      {"true", cue::LitKind::kTrue, ""},
      {"false", cue::LitKind::kFalse, ""},
      {"_|_", cue::LitKind::kBottom, ""},
      {R"c("a\tb\"c\\d\/e")c", cue::LitKind::kString, "a\tb\"c\\d/e"},
      {R"c("\a\b\f\n\r\v")c", cue::LitKind::kString, "\a\b\f\n\r\v"},
      {R"c("caf\u00e9 \U0001F600")c", cue::LitKind::kString, "caf\u00e9 \U0001F600"},
      {R"c("\uD83D\uDE00")c", cue::LitKind::kString, "\U0001F600"},
      {R"c('\x41\101\u00e9\'')c", cue::LitKind::kBytes, "AA\u00e9'"},
      {R"c(#"a\nb \#t"#)c", cue::LitKind::kString, "a\\nb \t"},
      {R"c(##"a"#b"##)c", cue::LitKind::kString, "a\"#b"},
      {"\"\"\"\n\tfirst\n\t\tsecond\n\n\tthird\n\t\"\"\"", cue::LitKind::kString,
       "first\n\tsecond\n\nthird"},
      {"\"\"\"\n  crlf\r\n  \"\"\"", cue::LitKind::kString, "crlf"},
      {"\"\"\"\n    \"\"\"", cue::LitKind::kString, ""},
      {"'''\n\t\\x00z\n\t'''", cue::LitKind::kBytes, std::string("\0z", 2)},
      {"#\"\"\"\n\ta\"\"\"b \\n\n\t\"\"\"#", cue::LitKind::kString, "a\"\"\"b \\n"},
      {"\"\xff\"", cue::LitKind::kString, "\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    // No line break is added here, unlike in DumpValue, so each literal also has to end correctly
    // at the end of input.
    cue::File f = MustParse("x: " + std::string(c.src));
    // Has to be an ASSERT: the next line indexes the first declaration, which is absent if the
    // parse was refused.
    ASSERT_EQ(f.decls().size(), 1u);
    const auto* lit = f.decls()[0]->As<cue::Field>()->value->As<cue::BasicLit>();
    ASSERT_NE(lit, nullptr);
    EXPECT_EQ(lit->lit(), c.kind);
    // The raw text is compared with the whole source, delimiters included. In the `crlf` row it
    // keeps the CR that the decoded value drops.
    EXPECT_EQ(lit->raw, c.src);
    EXPECT_EQ(lit->value, c.value);
  }
}

// Fragments and expressions alternate, starting and ending with a fragment, so n expressions come
// with n + 1 fragments, some possibly empty: `"\(n)"` gives `<> n <>`. In the multi-line row the
// closing line's one tab is stripped from each line, which leaves the two extra blanks before `w`.
// With `#` quotes only `\#(` opens an expression, so `\(n)` remains text.
TEST(ParseFile, InterpolationsSplitIntoFragments) {
  struct Case {
    const char* src;
    const char* tree;
  } cases[] = {
      {R"c("a\(n)b")c", "(interp <a> n <b>)"},
      {R"c("\(n)")c", "(interp <> n <>)"},
      {R"c("x\(a + 1)y\("z")w")c", "(interp <x> (+ a 1) <y> \"z\"=s<z> <w>)"},
      {R"c("outer \("inner \(n)") \t")c", "(interp <outer > (interp <inner > n <>) < \t>)"},
      {R"c(#"raw \#(n) \(n)"#)c", "(interp <raw > n < \\(n)>)"},
      {R"c('b\(n)\x41')c", "(interp <b> n <A>)"},
      {"\"\"\"\n\tv: \\(n)\n\t  w\\(m)\n\t\"\"\"", "(interp <v: > n <\n  w> m <>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(DumpValue(c.src), c.tree);
  }
}

// Words such as `if`, `let` and `null` are plain labels when a colon or a marker follows. A chain
// `a: b: c: 1` becomes nested structs that dump just like braced ones, and an attribute at its end
// belongs to the innermost field.
TEST(ParseFile, LabelsAndMarkers) {
  struct Case {
    const char* src;
    const char* tree;
  } cases[] = {
      {"a: 1", "(field a 1)"},
      {"a?: 1", "(field a? 1)"},
      {"a!: 1", "(field a! 1)"},
      {"\"q r\"?: 1", "(field \"q r\"=s<q r>? 1)"},
      {"#D: 1", "(field #D 1)"},
      {"_#h: 1", "(field _#h 1)"},
      {"$x: 1", "(field $x 1)"},
      {"if: 1", "(field if 1)"},
      {"for?: 1", "(field for? 1)"},
      {"if!: 1", "(field if! 1)"},
      {"let: 1", "(field let 1)"},
      {"null: 1", "(field null 1)"},
      {"true: 1", "(field true 1)"},
      {"_: 1", "(field _ 1)"},
      {"X=a: 1", "(field X=a 1)"},
      {"[string]: 1", "(field [ string ] 1)"},
      {"[N=string]: {n: N}", "(field [ (alias N string) ] { (field n N) })"},
      {"(k): 1", "(field (paren k) 1)"},
      {"\"\\(k)x\": 1", "(field (interp <> k <x>) 1)"},
      {"a: b: c: 1", "(field a { (field b { (field c 1) }) })"},
      {"a: b?: 1 @x()", "(field a { (field b? 1 @x()) })"},
      {"a: X=3", "(field a (alias X 3))"},
      {"a\n: 1", "(field a 1)"},
      {"a: 1 @go(A) @json(\"a,omitempty\")", "(field a 1 @go(A) @json(\"a,omitempty\"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    // Dumping a whole file ends it with a line break, which the table rows leave out.
    EXPECT_EQ(cue::test::Dump(MustParse(c.src)), std::string(c.tree) + "\n");
  }
}

// Keywords are decided by what follows them: `for` and `if` before a comma are names, and
// `package` before a colon is a label. Commas may stand between the clauses of a comprehension. A
// list element may have its comma on the next line, whereas `[1\n2]` without one is refused
// further down. `(... nil)` is an ellipsis without a type.
TEST(ParseFile, DeclarationForms) {
  struct Case {
    const char* src;
    const char* tree;
  } cases[] = {
      {"let x = 1", "(let x 1)"},
      {"#Base", "#Base"},
      {"#A & {b: 1}", "(& #A { (field b 1) })"},
      {"{...}", "{ (... nil) }"},
      {"a: {...int}", "(field a { (... int) })"},
      {"a: {...\nb: 1}", "(field a { (... nil) (field b 1) })"},
      {"a: [...]", "(field a [ (... nil) ])"},
      {"a: [1, ...string]", "(field a [ 1 (... string) ])"},
      {"a: [1,\n2\n]", "(field a [ 1 2 ])"},
      {"a: [1\n, 2]", "(field a [ 1 2 ])"},
      {"a: f(1\n)", "(field a (call f 1))"},
      {"@attr(x)", "@attr(x)"},
      {"a: {@inside(), b: 1}", "(field a { @inside() (field b 1) })"},
      {"if x {a: 1}", "(comp (if x) { (field a 1) })"},
      {"if !x {a: 1}", "(comp (if (u! x)) { (field a 1) })"},
      {"a: [for, if,]\nb: {let, in}", "(field a [ for if ])\n(field b { let in })"},
      {"for k, v in x if v let w = v {(k): w}",
       "(comp (for k,v x) (if v) (let w v) { (field (paren k) w) })"},
      {"for v in x,\nif v,\n{a: v}", "(comp (for v x) (if v) { (field a v) })"},
      {"a: [for v in x {v}]", "(field a [ (comp (for v x) { v }) ])"},
      {"a: [if c {1}, 2]", "(field a [ (comp (if c) { 1 }) 2 ])"},
      {"package p\nimport \"a\"\nimport (\n\tb \"x/b\"\n\t\"c\"\n)",
       "(package p)\n(import \"a\"=s<a>)\n(import b=\"x/b\"=s<x/b> \"c\"=s<c>)"},
      {"@f()\npackage p", "@f()\n(package p)"},
      {"a: 1\npackage: 2", "(field a 1)\n(field package 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(cue::test::Dump(MustParse(c.src)), std::string(c.tree) + "\n");
  }
}

TEST(ParseFile, PackageAndImportsAreFound) {
  cue::File f =
      MustParse("// doc\npackage orvel\n\nimport (\n\t\"time\"\n\ts \"struct\"\n)\n\na: 1\n");
  ASSERT_NE(f.package(), nullptr);
  EXPECT_EQ(f.package()->name->name, "orvel");
  std::vector<std::string> paths;
  for (const cue::ImportSpec* s : f.imports()) {
    // The name is null for an import without one, and `value` is the decoded path, so the expected
    // strings carry no quotes.
    paths.push_back((s->name ? std::string(s->name->name) + "=" : "") +
                    std::string(s->path->value));
  }
  EXPECT_THAT(paths, ElementsAre("time", "s=struct"));
  EXPECT_EQ(MustParse("a: 1").package(), nullptr);
}

TEST(ParseFile, EveryNodeHasItsPosition) {
  // "é" takes two bytes: columns count bytes.
  cue::File f = MustParse("package p\n\nx: {\n\ty: [1, \"\xc3\xa9\" + z]\n}\n");
  // Turns an offset into `file:line:column`, so that a mismatch reads as a place in the source.
  auto at = [&](cue::Offset off) { return f.PositionOf(off).String(); };
  const auto* x = f.decls()[1]->As<cue::Field>();
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(at(f.decls()[0]->pos), "test.cue:1:1");
  EXPECT_EQ(at(x->pos), "test.cue:3:1");
  const auto* s = x->value->As<cue::StructLit>();
  EXPECT_EQ(at(s->pos), "test.cue:3:4");
  EXPECT_EQ(at(s->rbrace), "test.cue:5:1");
  const auto* y = s->elems[0]->As<cue::Field>();
  EXPECT_EQ(at(y->pos), "test.cue:4:2");
  const auto* list = y->value->As<cue::ListLit>();
  EXPECT_EQ(at(list->pos), "test.cue:4:5");
  EXPECT_EQ(at(list->elems[0]->pos), "test.cue:4:6");
  const auto* sum = list->elems[1]->As<cue::BinaryExpr>();
  // A binary expression starts where its left operand does; the operator's own place is kept apart
  // in op_pos.
  EXPECT_EQ(at(sum->pos), "test.cue:4:9");
  EXPECT_EQ(at(sum->x->pos), "test.cue:4:9");
  EXPECT_EQ(at(sum->op_pos), "test.cue:4:14");
  EXPECT_EQ(at(sum->y->pos), "test.cue:4:16");
  EXPECT_EQ(at(list->rbrack), "test.cue:4:17");
  const cue::Position p = f.PositionOf(sum->y->pos);
  EXPECT_EQ(p.filename, "test.cue");
  EXPECT_EQ(p.line, 4);
  EXPECT_EQ(p.column, 16);
  EXPECT_EQ(p.offset, 31u);
  // A node without a source position has to be recognisable by a line that is not positive.
  EXPECT_FALSE(f.PositionOf(cue::kNoOffset).line > 0);
}

TEST(ParseFile, SyntaxErrorIsAPositionedProblem) {
  auto f = cue::ParseFile("dir/bad.cue", "a: {\n\tb: 1\n");
  ASSERT_FALSE(f.ok());
  const auto* list = orvel::base::As<cue::ProblemList>(f.error());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 1u);
  const cue::Problem& p = (*list)[0];
  EXPECT_EQ(p.Message(), "expected '}', found 'EOF'");
  EXPECT_EQ(p.pos.filename, "dir/bad.cue");
  // The end of input after a final line break stays on the last line.
  EXPECT_EQ(p.pos.line, 2);
  EXPECT_EQ(p.pos.column, 7);
  EXPECT_EQ(p.pos.offset, 11u);
  EXPECT_EQ(f.error().Text(), "expected '}', found 'EOF':\n    dir/bad.cue:2:7");
}

TEST(ParseFile, RefusesWithThePlaceOfTheFirstProblem) {
  struct Case {
    const char* src;
    const char* where;
    const char* message;
  } cases[] = {
      {"a: 1 b: 2", "1:6", "missing ','"},
      {"a: [1\n2]", "2:1", "missing ',' before newline"},
      {"a: 1\n: 2", "2:1", "missing ','"},
      {"a: 100%", "1:7", "U+0025 '%'"},
      {"a: \"\\x41\"\nb: 0123", "2:4", "illegal integer"},
      {"a: \"\\x41\"\nb: 1", "1:4", "only allowed in bytes"},
      {"a: \"\\q\\(1 +)\"", "1:6", "unknown escape"},
      {"a: \"\\(1 +)\\q\"", "1:10", "expected operand"},
      {"a: b?", "1:6", "expected ':'"},
      {"a: [1, 2]: 3", "1:4", "exactly one element"},
      {"a: 1\r\n__b: 2", "2:1", "reserved"},
      {"\xef\xbb\xbf"
       "a: 1 2",
       "1:9", "missing ','"},
      {"x: \"\xff\xfe\" 1", "1:9", "missing ','"},
      {"a: #", "1:4", "U+0023"},
      {"a: <-1", "1:4", "'<-'"},
      {"a: x..y", "1:5", "'..'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    const cue::Problem p = ProblemOf(c.src);
    // The place has to match exactly while the message is matched by a part, so wording can change
    // around that part.
    EXPECT_EQ(std::to_string(p.pos.line) + ":" + std::to_string(p.pos.column), c.where);
    EXPECT_THAT(p.Message(), HasSubstr(c.message));
  }
  // These sources sit outside the table because its `const char*` fields would end at the NUL; the
  // explicit lengths keep it in the view.
  for (std::string_view nul : {std::string_view("a: 1\0", 5), std::string_view("a: \"x\0\"", 7),
                               std::string_view("// \0\na: 1", 8)}) {
    SCOPED_TRACE(nul.substr(0, 3));
    const cue::Problem p = ProblemOf(nul);
    // Picks the expected column by the shape of the source: NUL in a comment, in a string, or
    // after a number.
    EXPECT_EQ(p.pos.String(), nul[0] == '/'   ? "bad.cue:1:4"
                              : nul[3] == '"' ? "bad.cue:1:6"
                                              : "bad.cue:1:5");
    EXPECT_THAT(p.Message(), HasSubstr("U+0000"));
  }
}

// Each opener nests through a different construct, so each needs to count towards the depth limit.
// With 20000 levels against a limit of 1000, the refusal has to come before the recursion exhausts
// the stack, and has to be reported instead of the missing closers.
TEST(ParseFile, DeepNestingIsRefusedNotOverflowed) {
  for (const std::string& open : {std::string("["), std::string("("), std::string("{a: "),
                                  std::string("-"), std::string("a: "), std::string("\"\\(")}) {
    SCOPED_TRACE(open);
    std::string src = "x: ";
    for (int i = 0; i < 20000; ++i) src += open;
    const cue::Problem p = ProblemOf(src);
    EXPECT_THAT(p.Message(), HasSubstr("nesting too deep"));
  }
  // Guards the other side: 200 closed levels are well under the limit and have to be accepted.
  std::string ok = "x: ";
  for (int i = 0; i < 200; ++i) ok += "[";
  for (int i = 0; i < 200; ++i) ok += "]";
  EXPECT_TRUE(cue::ParseFile("ok.cue", ok).ok());
}

// The chain leans left, which makes the tree 99,999 operators deep without any nesting in the
// source. Parser and printer must therefore walk such a chain in a loop; one recursive call per
// operator, or counting operators as nesting, would break this test.
TEST(ParseFile, LongOperatorChainsParseAndPrint) {
  std::string src = "// about x\nx: 0";
  for (int i = 1; i < 100000; ++i) src += " | " + std::to_string(i);
  src += " // trailing\n";
  cue::File f = MustParse(src);
  // Exact equality works only because the source is already written in the printer's layout, with
  // single blanks around operators and before the trailing comment.
  EXPECT_EQ(cue::Print(f), src);
}

TEST(ParseFile, CommentsAttachToTheirDeclarations) {
  cue::File f = MustParse(
      "// top\n\n// doc of a\na: 1 // after a\nb: {\n\tc: 2\n\t// end of b\n}\nd: 1 + // "
      "inside\n\t2\n"
      "// tail\n");
  std::vector<std::string> got;
  for (const cue::Comment& c : f.comments()) {
    // A null node stands for the file itself. Eight characters of the dump are enough to tell the
    // nodes apart, such as `(field a` or `{ (field`.
    std::string node = c.node == nullptr ? "file" : cue::test::Dump(c.node).substr(0, 8);
    const char* where = c.placement == cue::Comment::Placement::kBefore  ? "before"
                        : c.placement == cue::Comment::Placement::kAfter ? "after"
                                                                         : "end";
    got.push_back(std::string(c.text) + "|" + node + "|" + where +
                  (c.blank_before ? "|blank" : ""));
  }
  EXPECT_THAT(got, ElementsAre("// top|(field a|before", "// doc of a|(field a|before|blank",
                               "// after a|(field a|after", "// end of b|{ (field|end",
                               "// inside|(field d|before", "// tail|file|end"));
  EXPECT_EQ(f.CommentsOf(f.decls()[0]).size(), 3u);
  // `// end of b` hangs on the struct that is b's value, not on the field, so the field itself has
  // no comments.
  EXPECT_TRUE(f.CommentsOf(f.decls()[1]).empty());
}

// The corpus under testdata/parse: every file parses or is refused as
// corpus.txt says, and printing a parsed file is stable.
TEST(Corpus, ParsesAsListed) {
  const std::vector<cue::test::CorpusEntry> corpus = cue::test::ReadCorpus();
  // Keeps a missing or truncated listing from passing with nothing checked.
  ASSERT_GE(corpus.size(), 40u);
  int refused = 0;
  for (const cue::test::CorpusEntry& e : corpus) {
    SCOPED_TRACE(e.file);
    auto f = cue::ParseFile(e.file, cue::test::ReadTestFile(cue::test::CorpusPath(e.file)));
    if (e.Accepted()) {
      EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().Text());
      continue;
    }
    ++refused;
    ASSERT_FALSE(f.ok());
    const auto* list = orvel::base::As<cue::ProblemList>(f.error());
    ASSERT_NE(list, nullptr);
    const cue::Position& p = (*list)[0].pos;
    // For a refused file the listing's `expect` holds the `line:column` of the first problem.
    EXPECT_EQ(std::to_string(p.line) + ":" + std::to_string(p.column), e.expect)
        << f.error().Text();
    EXPECT_EQ(p.filename, e.file);
  }
  // Makes sure the refusing branch above was really exercised and not just the accepting one.
  EXPECT_GE(refused, 20);
}

// The printed text is not compared with the source, which need not follow the printer's layout.
// What has to hold is that printing keeps the tree and that a second print changes nothing more.
TEST(Corpus, PrintingIsStableAndKeepsTheTree) {
  for (const cue::test::CorpusEntry& e : cue::test::ReadCorpus()) {
    if (!e.Accepted()) continue;
    SCOPED_TRACE(e.file);
    cue::File first = MustParse(cue::test::ReadTestFile(cue::test::CorpusPath(e.file)));
    const std::string printed = cue::Print(first);
    // Also proves that the printer's output is valid source, since MustParse fails the test if it
    // is refused.
    cue::File second = MustParse(printed);
    EXPECT_EQ(cue::test::Dump(second), cue::test::Dump(first));
    EXPECT_EQ(cue::Print(second), printed);
  }
}

}  // namespace
