/*
 * Checks the printer on trees made with Builder and on trees parsed from source text. The built
 * trees are finished into one file, compared with exact expected text, and that text is parsed
 * again so that the dumps of both trees can be compared. The parsed sources go through Reprint
 * twice, first from free-form input and then from the expected output, which shows that the
 * standard layout is a fixed point of printing.
 */
#include "platform/cue/printer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cue/parser.h"
#include "platform/cue/test_dump.h"

namespace {

namespace cue = orvel::cue;

// Parses and prints in one step. A parse failure comes back as text instead of dereferencing a
// failed result, so the comparison in the calling test fails with the parser's message in view.
std::string Reprint(std::string_view src) {
  auto f = cue::ParseFile("in.cue", src);
  if (!f.ok()) return "parse error: " + f.error().Text();
  return cue::Print(*f);
}

// Covers nesting, alignment and the one-line forms in a single built tree, which carries no source
// layout for the printer to follow.
TEST(Print, BuiltInventoryInTheStandardLayout) {
  cue::Builder b("hosts.cue");
  std::vector<cue::Node*> hosts;
  {
    // Both arrays end with this block, before Finish and Print run, so the finished tree must not
    // depend on them, just on the nodes they point to.
    cue::Node* labels[] = {
        b.NewField(b.NewString("device_type"), b.NewString("mx480")),
        b.NewField(b.NewString("role"), b.NewString("router")),
        b.NewField(b.NewString("tag.blue-team"), b.NewString("true")),
    };
    cue::Node* fields[] = {
        b.NewField(b.NewIdent("address"), b.NewString("192.0.2.1")),
        b.NewField(b.NewIdent("check"),
                   b.NewStruct({b.NewField(b.NewIdent("type"), b.NewString("icmp")),
                                b.NewField(b.NewIdent("host"), b.NewString("192.0.2.1"))})),
        b.NewField(b.NewIdent("parents"), b.NewList({b.NewString("core0")})),
        b.NewField(b.NewIdent("labels"), b.NewStruct(labels)),
    };
    hosts.push_back(b.NewField(b.NewString("core1"), b.NewStruct(fields)));
  }
  hosts.push_back(b.NewField(b.NewString("empty"), b.NewStruct(std::vector<cue::Node*>())));
  // std::move is a mere cast here, so the b.New calls in the argument still work on the live
  // builder. Finish comes last because it is called on the builder as an rvalue; no node is made
  // from b afterwards.
  cue::File f = std::move(b).Finish({b.NewField(b.NewIdent("hosts"), b.NewStruct(hosts))});
  // The three labels form one aligned run. `"tag.blue-team":` is 16 characters wide, so values
  // start after 17: `"role":` has 7 and gets 10 spaces, `"device_type":` has 14 and gets 3.
  // `address` keeps a single space because the struct value after it does not join its run.
  const std::string want =
      "hosts: {\n"
      "\t\"core1\": {\n"
      "\t\taddress: \"192.0.2.1\"\n"
      "\t\tcheck: {\n"
      "\t\t\ttype: \"icmp\"\n"
      "\t\t\thost: \"192.0.2.1\"\n"
      "\t\t}\n"
      "\t\tparents: [\"core0\"]\n"
      "\t\tlabels: {\n"
      "\t\t\t\"device_type\":   \"mx480\"\n"
      "\t\t\t\"role\":          \"router\"\n"
      "\t\t\t\"tag.blue-team\": \"true\"\n"
      "\t\t}\n"
      "\t}\n"
      "\t\"empty\": {}\n"
      "}\n";
  EXPECT_EQ(cue::Print(f), want);
  // Parsing the text gives the same tree.
  auto again = cue::ParseFile("hosts.cue", want);
  ASSERT_TRUE(again.ok());
  // Equal text alone would not show that the expected layout still means the same thing, so the
  // trees are compared as well.
  EXPECT_EQ(cue::test::Dump(*again), cue::test::Dump(f));
  // A file without declarations still ends in a line break, so its whole text is that one
  // character.
  EXPECT_EQ(cue::Print(cue::Builder().Finish(std::vector<cue::Node*>())), "\n");
}

// Checks how built values are spelled: when a label needs quotes, which characters are escaped,
// and how numbers and lists are written.
TEST(Print, BuiltLiteralsAndLabels) {
  cue::Builder b;
  struct Case {
    cue::Node* node;
    const char* want;
  } cases[] = {
      {b.NewLabel("web"), "web"},
      {b.NewLabel("été"), "été"},
      {b.NewLabel("$x1"), "$x1"},
      {b.NewLabel("web-1"), "\"web-1\""},
      {b.NewLabel("_hidden"), "\"_hidden\""},
      {b.NewLabel("#def"), "\"#def\""},
      {b.NewLabel("if"), "\"if\""},
      {b.NewLabel("null"), "\"null\""},
      {b.NewLabel("1a"), "\"1a\""},
      {b.NewLabel(""), "\"\""},
      {b.NewLabel("a b"), "\"a b\""},
      {b.NewString("tab\there \"q\" \\"), "\"tab\\there \\\"q\\\" \\\\\""},
      {b.NewString("\a\b\f\n\r\v"), "\"\\a\\b\\f\\n\\r\\v\""},
      {b.NewString("é 😀"), "\"é 😀\""},
      {b.NewString("\u00a0\x01\x7f\u200b"), "\"\\u00a0\\u0001\\u007f\\u200b\""},
      {b.NewString("\xff"), "\"\\ufffd\""},
      {b.NewString("\U000F0000"), "\"\\U000f0000\""},
      {b.NewInt(-42), "-42"},
      {b.NewFloat(0.2), "0.2"},
      {b.NewFloat(5e-05), "5e-05"},
      {b.NewFloat(1), "1.0"},
      {b.NewFloat(1e21), "1e+21"},
      {b.NewFloat(-2.5), "-2.5"},
      {b.NewBool(false), "false"},
      {b.NewList(std::vector<cue::Node*>()), "[]"},
      {b.NewList({b.NewInt(1), b.NewString("a")}), "[1, \"a\"]"},
      {b.NewList({b.NewStruct({b.NewField(b.NewIdent("ref"), b.NewString("x"))})}),
       "[\n\t{\n\t\tref: \"x\"\n\t},\n]"},
  };
  std::vector<cue::Node*> fields;
  std::string want;
  // All cases become fields of one file under the same label `v`. Equal label widths leave nothing
  // to pad, so an expected line is just `v: ` and the case's text, even next to multi-line values.
  for (const Case& c : cases) {
    fields.push_back(b.NewField(b.NewIdent("v"), c.node));
    want += std::string("v: ") + c.want + "\n";
  }
  cue::File f = std::move(b).Finish(fields);
  EXPECT_EQ(cue::Print(f), want);
  auto again = cue::ParseFile("again.cue", want);
  // The assertion has to stop the test here, since the next line dereferences the parse result.
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(cue::test::Dump(*again), cue::test::Dump(f));
}

TEST(Print, LaysOutParsedSources) {
  // Padding follows the last label of a field: `longer:` has 7 characters, so `a:` gets 6 spaces.
  // Columns can break separately: in the trailing comment case `bb` has no comment, so the comment
  // of `a` stays one space away while `ccc` and `d` share a column, yet all four values still line
  // up.
  struct Case {
    const char* name;
    const char* src;
    const char* want;
  } cases[] = {
      {"indents with tabs, one field per line", "a: {b: {\n  c: 1, d: 2\n}}",
       "a: {\n\tb: {\n\t\tc: 1\n\t\td: 2\n\t}\n}\n"},
      {"aligns runs of fields", "a: 1\nlonger: 2\n\"q r\": 3\n",
       "a:      1\nlonger: 2\n\"q r\":  3\n"},
      {"a struct or list value breaks the run", "a: 1\nbb: {}\nccc: 3\nd: [1]\nee: 5",
       "a: 1\nbb: {}\nccc: 3\nd: [1]\nee: 5\n"},
      {"a multi-line value ends the run", "a: 1\nbbb: x & {\ny: 1\n}\nc: 2\ndd: 3",
       "a:   1\nbbb: x & {\n\ty: 1\n}\nc:  2\ndd: 3\n"},
      {"blank lines and comments break the run", "a: 1\n\n\nbbb: 2\n// c\ncc: 3\nd: 4",
       "a: 1\n\nbbb: 2\n// c\ncc: 3\nd:  4\n"},
      {"shorthand fields align with their own depth", "a: b: 1\ncc: d: 2\ne: f: g: 3\nh: 4",
       "a: b:  1\ncc: d: 2\ne: f: g: 3\nh: 4\n"},
      {"trailing comments share a column", "a: 1 // x\nbb: 22\nccc: 333 // y\nd: 4 // z",
       "a:   1 // x\nbb:  22\nccc: 333 // y\nd:   4   // z\n"},
      {"attributes share a column", "a: 1 @x()\nbbb: \"s\" @y() // c",
       "a:   1   @x()\nbbb: \"s\" @y() // c\n"},
      {"shorthand with an attribute keeps braces", "e: f: 3 @deep()", "e: {\n\tf: 3 @deep()\n}\n"},
      {"a struct on one line opens for an element that cannot", "e: {a: 1, f: g: 3 @x()}",
       "e: {\n\ta: 1\n\tf: {\n\t\tg: 3 @x()\n\t}\n}\n"},
      {"empty struct over two lines stays", "a: {\n}\nb: {}\nc: [\n]", "a: {\n}\nb: {}\nc: [\n]\n"},
      {"lists keep one line or get one element per line", "a: [1, 2]\nb: [1,\n2]",
       "a: [1, 2]\nb: [\n\t1,\n\t2,\n]\n"},
      {"comprehensions", "a: [for x in y if x {x}]\nfor k, v in m\nlet w = v {(k): w}",
       "a: [ for x in y if x {x}]\nfor k, v in m\nlet w = v {(k): w}\n"},
      {"operators keep their line breaks", "a: b |\n c | d", "a: b |\n\tc | d\n"},
      {"package and imports", "package p\nimport \"a\"\nimport (\nb \"c\"\n)\nx: 1",
       "package p\n\nimport \"a\"\n\nimport (\n\tb \"c\"\n)\n\nx: 1\n"},
      {"literals as written", "a: 0x1F\nb: #\"r\\n\"#\nc: \"\\u00e9\"\nd: \"\\(x+1)\"",
       "a: 0x1F\nb: #\"r\\n\"#\nc: \"\\u00e9\"\nd: \"\\(x+1)\"\n"},
      {"unary operators that would fuse", "a: ! =~\"x\" & < -1", "a: ! =~\"x\" & < -1\n"},
      {"a selector on a number", "a: 1 .b", "a: 1 .b\n"},
      {"keywords as names", "a: [for, if,]\nb: {if,}\nc: [if, 1]",
       "a: [for, if,]\nb: {if,}\nc: [if, 1]\n"},
      {"comments", "// doc\na: 1 // t\nb: {\n\t// end\n}\n// tail",
       "// doc\na: 1 // t\nb: {\n\t// end\n}\n// tail\n"},
      {"empty file", "", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reprint(c.src), c.want);
    // Printing the expected text again must change nothing. This catches a layout that the printer
    // would produce once and then rearrange, such as padding that shifts on a second pass.
    EXPECT_EQ(Reprint(c.want), c.want);
  }
}

}  // namespace
