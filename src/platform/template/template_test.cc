/*
 * Runs template texts through Parse, Render and Check and compares the exact output or the exact
 * error text, position included. A handful of sample records with fixed values feed the cases, and
 * each record type has a shape function whose field names the templates use. Most tests are tables
 * of a template and its expected text; rendering tables over the shared sample go through one
 * helper that turns a parse or render failure into plain text, so successes and failures are
 * compared alike. The expected strings depend on the sample values, the shape names and the field
 * order, so changing one of those means changing the tables too.
 */
#include "platform/template/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/time.h"

namespace {

using orvel::base::Time;
using orvel::tmpl::Parse;
using orvel::tmpl::RecordView;
using orvel::tmpl::Shape;
using orvel::tmpl::ShapeBuilder;
using orvel::tmpl::Template;

// What one notification shows.
struct Item {
  std::string object;
  std::string kind;
  std::string status;
  // An int member is read as a 64-bit integer value, so a template prints it in decimal.
  int level = 0;
  std::string contact;
  std::string output;
  std::string perfdata;
  Time at;
  Time problem_since;
  // Ready-made text, not an absl::Duration: it prints as given and is not worked out from the two
  // instants.
  std::string duration;
  std::string author;
  std::string comment;
};

// The outer record of the digest texts, which print the count and then range over the items.
struct Digest {
  // Held apart from items and not derived from it, so a test that builds a Digest must keep the
  // two in step.
  int64_t count = 0;
  std::string contact;
  std::vector<Item> items;
};

// Exists so that a list can hold records that have a list of their own, which the nested range
// cases need.
struct Group {
  std::string name;
  std::vector<Item> items;
};

// One field of every kind, and the edge values of truth.
struct Sample {
  std::string name = "web1";
  std::string empty;
  int64_t n = 42;
  // An integer of 0 is false in an if but still prints as "0".
  int zero = 0;
  // A narrow signed type, so the widening to int64 must keep the sign: it prints "-7" and counts
  // as true.
  int16_t negative = -7;
  absl::Duration wait = absl::Minutes(90);
  // A default absl::Duration is zero, which is false in an if and prints as "0s".
  absl::Duration never;
  Time at;
  // A layout taken from a field rather than a literal; for New Year 2026 it gives "01.01.2026".
  std::string layout = "02.01.2006";
  Item item;
  std::vector<Item> items;
  // Must stay empty: the cases for range with else, and those for bodies that never run, depend on
  // it.
  std::vector<Item> none;
  std::vector<Group> groups;
};

// The static is built on the first call and returned by reference, because a Shape cannot be
// copied and other shapes keep its address. The order of the Field calls is the order in which
// {{.}} prints an item, so reordering them changes the text expected in PrintsValuesAsGoDoes.
const Shape& ItemShape() {
  static const Shape shape = ShapeBuilder<Item>("test.Item")
                                 .Field("Object", &Item::object)
                                 .Field("Kind", &Item::kind)
                                 .Field("Status", &Item::status)
                                 .Field("Level", &Item::level)
                                 .Field("Contact", &Item::contact)
                                 .Field("Output", &Item::output)
                                 .Field("Perfdata", &Item::perfdata)
                                 .Field("At", &Item::at)
                                 .Field("ProblemSince", &Item::problem_since)
                                 .Field("Duration", &Item::duration)
                                 .Field("Author", &Item::author)
                                 .Field("Comment", &Item::comment)
                                 .Build();
  return shape;
}

// ItemShape() is called while this static is being built, so the item shape is complete first and,
// as statics are destroyed in reverse order, outlives this one that points to it.
const Shape& DigestShape() {
  static const Shape shape = ShapeBuilder<Digest>("test.Digest")
                                 .Field("Count", &Digest::count)
                                 .Field("Contact", &Digest::contact)
                                 .List("Items", &Digest::items, ItemShape())
                                 .Build();
  return shape;
}

const Shape& GroupShape() {
  static const Shape shape = ShapeBuilder<Group>("test.Group")
                                 .Field("Name", &Group::name)
                                 .List("Items", &Group::items, ItemShape())
                                 .Build();
  return shape;
}

// Names missing here matter as much as those present: Foo, Nope, A, B and lower-case name must
// stay undefined for the error cases. Object belongs only to items and Name only to the sample and
// groups, which lets a test tell which record dot stands for.
const Shape& SampleShape() {
  static const Shape shape = ShapeBuilder<Sample>("test.Sample")
                                 .Field("Name", &Sample::name)
                                 .Field("Empty", &Sample::empty)
                                 .Field("N", &Sample::n)
                                 .Field("Zero", &Sample::zero)
                                 .Field("Negative", &Sample::negative)
                                 .Field("Wait", &Sample::wait)
                                 .Field("Never", &Sample::never)
                                 .Field("At", &Sample::at)
                                 .Field("Layout", &Sample::layout)
                                 .Record("Item", &Sample::item, ItemShape())
                                 .List("Items", &Sample::items, ItemShape())
                                 .List("None", &Sample::none, ItemShape())
                                 .List("Groups", &Sample::groups, GroupShape())
                                 .Build();
  return shape;
}

// Midnight UTC on 1 January 2026, a Thursday. The weekday, the 12-hour clock and the zone all show
// up in expected strings.
Time NewYear() {
  return Time(absl::FromCivil(absl::CivilSecond(2026, 1, 1, 0, 0, 0), absl::UTCTimeZone()));
}

// Every field has a value that differs from its default, and the shipped texts are compared
// against these words literally. The comment is not empty, so the optional comment part is printed
// unless a test clears it.
Item Probe() {
  Item p;
  p.object = "web1/http";
  p.kind = "PROBLEM";
  p.status = "CRITICAL";
  p.level = 1;
  p.contact = "oncall";
  p.output = "connection refused";
  p.perfdata = "time=0.5s";
  p.at = NewYear();
  p.problem_since = NewYear();
  p.duration = "0d 0h 0m 0s";
  p.author = "oncall";
  p.comment = "looking into it";
  return p;
}

// Changes only the object and status, so an item made here still carries Probe's comment, author,
// level and times. The range case that prints "a: looking into it;" relies on that.
Item Named(std::string object, std::string status) {
  Item it = Probe();
  it.object = std::move(object);
  it.status = std::move(status);
  return it;
}

// Fills in what the default initialisers of Sample leave open. The three groups hold one, zero and
// two items, so one nested range runs its body once, its else branch once and then its body twice.
Sample NewSample() {
  Sample s;
  s.at = NewYear();
  s.item = Named("db1", "OK");
  s.items = {Named("a", "OK"), Named("b", "WARNING")};
  s.groups = {Group{"g1", {Named("x", "OK")}}, Group{"g2", {}},
              Group{"g3", {Named("y", "OK"), Named("z", "CRITICAL")}}};
  return s;
}

// Returns the output, or the error text of whichever step failed. Check is not called, so a bad
// field path gets as far as Render and yields an "executing" message. The template is named "t",
// which is why the expected errors begin with "template: t:".
std::string RenderOrError(std::string_view text, const Sample& data) {
  auto t = Parse("t", text);
  if (!t.ok()) return t.error().Text();
  auto out = t->Render(RecordView(SampleShape(), data));
  return out.ok() ? *out : out.error().Text();
}

// Both members are views, so the text behind them must live as long as the table; string literals
// do, and a std::string has to be kept in a variable.
struct Case {
  std::string_view text;
  std::string_view want;
};

// EXPECT_EQ lets the remaining rows run after a mismatch, and the trace prints the template text
// of the row that failed.
void ExpectRenders(const std::vector<Case>& cases) {
  const Sample data = NewSample();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RenderOrError(c.text, data), c.want);
  }
}

// Covers text outside actions, where a lone "}}" is ordinary, and both kinds of literal. In the
// quoted one \x41 and \101 are both 65, hence "AA". In the raw one the backslash and the inner
// {{.Name}} stay as written, while the carriage return is dropped.
TEST(Render, TextFieldsAndLiterals) {
  ExpectRenders({
      {"", ""},
      {"plain text, }} and { alone", "plain text, }} and { alone"},
      {"{{.Name}}", "web1"},
      {"<{{.Empty}}>", "<>"},
      {"{{.N}} {{.Zero}} {{.Negative}}", "42 0 -7"},
      {"{{.Item.Object}}/{{.Item.Status}}", "db1/OK"},
      {"{{ .Name }}{{\n.Name\n}}", "web1web1"},
      {R"({{"a\tb\x41\101\u00e9\U0001F600\\\"\a\b\f\n\r\v"}})",
       "a\tbAA\u00e9\U0001F600\\\"\a\b\f\n\r\v"},
      {"{{`raw \\n {{.Name}} \"q\"\nline\r`}}", "raw \\n {{.Name}} \"q\"\nline"},
      {"{{\"<b>&amp;</b>\"}}", "<b>&amp;</b>"},
  });
}

// In the case with if, the marker before if removes the newline after x and the one before end
// removes the newline after y. The newline after the if action and the one at the very end remain,
// which gives "x\n  y\n".
TEST(Render, TrimMarkersEatAdjacentWhiteSpace) {
  ExpectRenders({
      {"a \t\r\n {{- .Name}} b", "aweb1 b"},
      {"a {{.Name -}} \t\r\n b", "a web1b"},
      {"a\n  {{- .Name -}}\n  b", "aweb1b"},
      {"x\n{{- if .Name}}\n  y\n{{- end}}\n", "x\n  y\n"},
      {"a {{- \"\" -}} b", "ab"},
      {"{{- .Name -}}", "web1"},
      // A marker only touches its own side, and only white space.
      {"a. {{- .Name}} .b", "a.web1 .b"},
  });
}

TEST(Render, CommentsLeaveNothing) {
  ExpectRenders({
      {"a{{/* note */}}b", "ab"},
      {"a{{/* two\nlines {{.Foo}} }} */}}b", "ab"},
      {"a {{- /* trimmed */ -}} b", "ab"},
      {"a {{/* kept */}} b", "a  b"},
  });
}

// Empty text, a zero integer, a zero duration and an empty list are false; a negative number is
// true. The record and the instant tried here are true as well. The last row tests the result of a
// call: an empty layout formats to empty text, which is false.
TEST(Render, IfFollowsTruth) {
  ExpectRenders({
      {"{{if .Name}}y{{end}}", "y"},
      {"{{if .Empty}}y{{end}}", ""},
      {"{{if .N}}y{{else}}n{{end}}", "y"},
      {"{{if .Zero}}y{{else}}n{{end}}", "n"},
      {"{{if .Negative}}y{{else}}n{{end}}", "y"},
      {"{{if .Wait}}y{{else}}n{{end}}", "y"},
      {"{{if .Never}}y{{else}}n{{end}}", "n"},
      {"{{if .Items}}y{{else}}n{{end}}", "y"},
      {"{{if .None}}y{{else}}n{{end}}", "n"},
      {"{{if .At}}y{{else}}n{{end}}", "y"},
      {"{{if .Item}}y{{else}}n{{end}}", "y"},
      {"{{if .}}y{{else}}n{{end}}", "y"},
      {"{{if \"\"}}y{{else}}n{{end}}", "n"},
      {"{{if .At.Format \"\"}}y{{else}}n{{end}}", "n"},
  });
}

// An else if condition is evaluated only when the ones before it were false, so the last row gives
// "1" although .Foo does not exist.
TEST(Render, ElseIfChainTakesFirstTrueBranch) {
  // Kept in a named string because the Case refers to it by view. Empty, Zero and Never are all
  // false and N is 42, so the fourth branch is taken.
  const std::string chain =
      "{{if .Empty}}1{{else if .Zero}}2{{else if .Never}}3{{else if .N}}4{{else}}5{{end}}";
  ExpectRenders({
      {chain, "4"},
      {"{{if .Empty}}1{{else if .Zero}}2{{end}}", ""},
      {"{{if .Empty}}1{{else if .Zero}}2{{else}}3{{end}}", "3"},
      {"{{if .Name}}1{{else if .Foo}}2{{end}}", "1"},
  });
}

// Inside the body dot is the element, but in the else branch it is still the outer value: "none
// for web1" needs the sample's Name, which an item lacks. The nested case prints g1(x), then g2(-)
// from the inner else, then g3(yz).
TEST(Render, RangeRebindsDot) {
  ExpectRenders({
      {"{{range .Items}}[{{.Object}} {{.Status}}]{{end}}", "[a OK][b WARNING]"},
      {"{{range .None}}x{{else}}none for {{.Name}}{{end}}", "none for web1"},
      {"{{range .Items}}{{.Object}}{{else}}none{{end}}", "ab"},
      {"{{range .None}}x{{end}}", ""},
      {"{{range .Items}}{{if .Comment}}{{.Object}}: {{.Comment}};{{end}}{{end}}",
       "a: looking into it;b: looking into it;"},
      {"{{range .Groups}}{{.Name}}({{range .Items}}{{.Object}}{{else}}-{{end}}){{end}}",
       "g1(x)g2(-)g3(yz)"},
      {"{{range .Groups}}{{range .Items}}{{if .Status}}{{if .Object}}{{.Object}}{{end}}"
       "{{end}}{{end}}{{end}}",
       "xyz"},
  });
}

// Only Parse is called. The nested .Name would not resolve on an item, but Parse is given no shape
// and does not look fields up.
TEST(Parse, NestingIsBounded) {
  auto nested = [](int depth) {
    std::string text;
    // Alternates the two block kinds, starting with if, so the limit is shown to count both
    // together rather than each by itself.
    for (int i = 0; i < depth; ++i) text += i % 2 ? "{{range .Items}}" : "{{if .Name}}";
    text += "x";
    for (int i = 0; i < depth; ++i) text += "{{end}}";
    return text;
  };
  auto ok = Parse("t", nested(100));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  auto deep = Parse("t", nested(101));
  ASSERT_FALSE(deep.ok());
  // The 100 openers before the failing one are 50 ifs of 12 characters and 50 ranges of 16, 1400
  // in all. The 101st opens at column 1401 and its keyword, where the error points, is at 1403.
  EXPECT_EQ(deep.error().Text(), "template: t:1:1403: if and range nested more than 100 deep");
}

// Fields such as .A are unknown to the sample, and that does not matter at this stage. The rows
// also cover white space and newlines inside an action, an empty comment, and "}}" within a quoted
// string, which must not close the action.
TEST(Parse, AcceptsTheLanguage) {
  for (std::string_view text : {
           "{{.A.B.C}}",
           "{{ . }}",
           "{{- .A -}}",
           "{{.At.Format `2006`}}",
           "{{.At.Format .Layout}}",
           "{{if .A}}{{else if .B}}{{else if .C}}{{else}}{{end}}",
           "{{range .A}}{{else}}{{end}}",
           "{{if\n\t.A\r\n}}{{end}}",
           "{{/**/}}",
           "{{\"}}\"}}",
           "{{-\t.A\n-}}",
       }) {
    SCOPED_TRACE(text);
    auto t = Parse("t", text);
    // The streamed message is evaluated only if the expectation fails, so error() is not asked of
    // a successful result.
    EXPECT_TRUE(t.ok()) << t.error().Text();
  }
}

// Columns count characters, not bytes: in "héé {{.A" the action starts at column 5 although six
// bytes precede it. A tab counts as one column. An unclosed action is reported at its braces, a
// block without end at its keyword, and a bad escape at its backslash.
TEST(Parse, ErrorsNameLineAndColumn) {
  const Case cases[] = {
      {"{{.Name", "template: t:1:1: unclosed action"},
      {"ab{{.Name}", "template: t:1:10: bad character U+007D '}'"},
      {"héé {{.A", "template: t:1:5: unclosed action"},
      {"x\n\tcd{{if .Name}}y", "template: t:2:6: unexpected EOF: {{if}} has no {{end}}"},
      {"{{range .Items}}{{else}}", "template: t:1:3: unexpected EOF: {{range}} has no {{end}}"},
      {"{{if .A}}{{else}}", "template: t:1:3: unexpected EOF: {{if}} has no {{end}}"},
      {"a{{end}}", "template: t:1:4: unexpected {{end}}"},
      {"a{{else}}", "template: t:1:4: unexpected {{else}}"},
      {"{{else if .A}}", "template: t:1:3: unexpected {{else if}}"},
      {"{{if .A}}{{else}}{{else}}{{end}}", "template: t:1:20: expected {{end}}; found {{else}}"},
      {"{{if .A}}{{else}}{{else if .B}}{{end}}",
       "template: t:1:20: expected {{end}}; found {{else if}}"},
      {"{{range .A}}{{else if .B}}{{end}}",
       "template: t:1:15: unexpected {{else if}} in {{range}}"},
      {"{{}}", "template: t:1:1: missing value for command"},
      {"\n {{- \t}}", "template: t:2:2: missing value for command"},
      {"{{if}}", "template: t:1:3: missing value for if"},
      {"{{range -}}", "template: t:1:3: missing value for range"},
      {"{{if .A}}{{else if}}{{end}}", "template: t:1:17: missing value for if"},
      {"{{else .A}}", "template: t:1:8: unexpected \".A\" in else"},
      {"{{if .A}}{{end .A}}", "template: t:1:16: unexpected \".A\" in end"},
      {"{{.A end}}", "template: t:1:6: unexpected \"end\" in operand"},
      {"{{if .A else}}{{end}}", "template: t:1:9: unexpected \"else\" in operand"},
      {"{{.A | printf}}", "template: t:1:6: pipelines are not supported"},
      {"{{.A|printf}}", "template: t:1:5: pipelines are not supported"},
      {"{{$x := .A}}", "template: t:1:3: variables are not supported"},
      {"{{(.A)}}", "template: t:1:3: parentheses are not supported"},
      {"{{3}}", "template: t:1:3: number and character constants are not supported"},
      {"{{-3}}", "template: t:1:3: number and character constants are not supported"},
      {"{{.A -1}}", "template: t:1:6: number and character constants are not supported"},
      {"{{'a'}}", "template: t:1:3: number and character constants are not supported"},
      {"{{len .Items}}", "template: t:1:3: function \"len\" not defined"},
      {"{{.At.Format printf}}", "template: t:1:14: function \"printf\" not defined"},
      {"{{with .A}}x{{end}}", "template: t:1:3: \"with\" is not supported"},
      {"{{if true}}x{{end}}", "template: t:1:6: \"true\" is not supported"},
      {"{{\"a\" \"b\"}}", "template: t:1:7: can't give argument to non-function \"a\""},
      {"{{. .A}}", "template: t:1:5: can't give argument to non-function ."},
      {"{{.A\"x\"}}", "template: t:1:5: bad character U+0022 '\"'"},
      {"{{.A.}}", "template: t:1:5: bad character U+002E '.'"},
      {"{{.A#}}", "template: t:1:5: bad character U+0023 '#'"},
      {"{{.A}}\n  {{é}}", "template: t:2:5: bad character U+00E9 'é'"},
      {"{{\x01}}", "template: t:1:3: bad character U+0001"},
      {"{{ /* not at the brace */ }}", "template: t:1:4: bad character U+002F '/'"},
      {"{{\"abc}}", "template: t:1:3: unterminated quoted string"},
      {"{{\"a\nb\"}}", "template: t:1:3: unterminated quoted string"},
      {"{{\"a\\\nb\"}}", "template: t:1:3: unterminated quoted string"},
      {"{{`abc}}", "template: t:1:3: unterminated raw quoted string"},
      {"{{\"ab\\q\"}}", "template: t:1:6: invalid escape in quoted string"},
      {"{{\"\\'\"}}", "template: t:1:4: invalid escape in quoted string"},
      {"{{\"\\400\"}}", "template: t:1:4: invalid escape in quoted string"},
      {"{{\"\\08\"}}", "template: t:1:4: invalid escape in quoted string"},
      {"{{\"\\x4\"}}", "template: t:1:4: invalid escape in quoted string"},
      {"{{\"\\uD800\"}}", "template: t:1:4: invalid escape in quoted string"},
      {"{{\"\\U00110000\"}}", "template: t:1:4: invalid escape in quoted string"},
      {"a\n{{/* open", "template: t:2:1: unclosed comment"},
      {"{{/* x */ }}", "template: t:1:8: comment ends before closing delimiter"},
      {"{{/* x */.A}}", "template: t:1:8: comment ends before closing delimiter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Parse("t", c.text);
    // ASSERT ends the whole test here, since reading error() makes sense only for a failed parse.
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

TEST(Parse, ErrorsNameTheTemplate) {
  // "Object: " takes 8 columns, the braces 9 and 10, and .Object 11 to 17, so the single closing
  // brace is at column 18.
  auto t = Parse("body_template", "Object: {{.Object}\n");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "template: body_template:1:18: bad character U+007D '}'");
}

// The position is that of the operand at fault, which may be an argument: in {{.At.Format .N}} the
// path fills columns 3 to 12, so .N is reported at 14. Format in the middle of a path gets no
// arguments, so .At.Format.Foo fails on the argument count and not on Foo. Range over a non-list
// names the value here, web1.
TEST(Render, MissingFieldsAndBadCallsFail) {
  ExpectRenders({
      {"{{.Foo}}",
       "template: t:1:3: executing \"t\" at <.Foo>: can't evaluate field Foo in type test.Sample"},
      {"ok\n  {{.Item.Foo}}",
       "template: t:2:5: executing \"t\" at <.Item.Foo>: "
       "can't evaluate field Foo in type test.Item"},
      {"{{.name}}",
       "template: t:1:3: executing \"t\" at <.name>: can't evaluate field name in type "
       "test.Sample"},
      {"{{.Name.Foo}}",
       "template: t:1:3: executing \"t\" at <.Name.Foo>: can't evaluate field Foo in type string"},
      {"{{.N.Foo}}",
       "template: t:1:3: executing \"t\" at <.N.Foo>: can't evaluate field Foo in type int"},
      {"{{.Items.Object}}",
       "template: t:1:3: executing \"t\" at <.Items.Object>: "
       "can't evaluate field Object in type []test.Item"},
      {"{{.At.Year}}",
       "template: t:1:3: executing \"t\" at <.At.Year>: can't evaluate field Year in type "
       "time.Time"},
      {"{{.Wait.Format \"x\"}}",
       "template: t:1:3: executing \"t\" at <.Wait.Format>: "
       "can't evaluate field Format in type time.Duration"},
      {"{{.At.Format}}",
       "template: t:1:3: executing \"t\" at <.At.Format>: "
       "wrong number of args for Format: want 1 got 0"},
      {"{{.At.Format.Foo \"x\"}}",
       "template: t:1:3: executing \"t\" at <.At.Format.Foo>: "
       "wrong number of args for Format: want 1 got 0"},
      {"{{.At.Format \"a\" \"b\"}}",
       "template: t:1:3: executing \"t\" at <.At.Format>: "
       "wrong number of args for Format: want 1 got 2"},
      {"{{.At.Format .N}}",
       "template: t:1:14: executing \"t\" at <.N>: "
       "wrong type for value; expected string; got int"},
      {"{{.At.Format .Nope}}",
       "template: t:1:14: executing \"t\" at <.Nope>: "
       "can't evaluate field Nope in type test.Sample"},
      {"{{.Name \"x\"}}",
       "template: t:1:3: executing \"t\" at <.Name>: Name is not a method but has arguments"},
      {"{{range .Name}}{{end}}",
       "template: t:1:9: executing \"t\" at <.Name>: range can't iterate over web1"},
      {"{{if .Foo}}{{end}}",
       "template: t:1:6: executing \"t\" at <.Foo>: can't evaluate field Foo in type test.Sample"},
      {"{{range .Items}}{{.Name}}{{end}}",
       "template: t:1:19: executing \"t\" at <.Name>: "
       "can't evaluate field Name in type test.Item"},
      // Nothing of a failed render is returned, even what came before.
      {"before {{.Foo}}",
       "template: t:1:10: executing \"t\" at <.Foo>: can't evaluate field Foo in type test.Sample"},
  });
}

// A bad path in a branch that is not taken goes unnoticed by Render, including a range body over
// an empty list. The Check tests below expect errors for paths like these.
TEST(Render, BranchesNotTakenAreNotEvaluated) {
  ExpectRenders({
      {"{{if .Empty}}{{.Foo}}{{end}}ok", "ok"},
      {"{{if .Name}}ok{{else}}{{.Foo}}{{end}}", "ok"},
      {"{{if .Name}}ok{{else if .Foo}}{{end}}", "ok"},
      {"{{range .None}}{{.Foo}}{{end}}ok", "ok"},
      {"{{range .Items}}{{else}}{{.Foo}}{{end}}ok", "ok"},
  });
}

// Check works from the shape instead of values, so the body of a range over the empty None is
// still checked against the item type. In the else branch of a range the type is the outer one
// again, which is why .Object fails there on test.Sample. Range errors name a type, as there is no
// value to print.
TEST(Check, FindsProblemsInEveryBranch) {
  const Case cases[] = {
      {"{{.Foo}}",
       "template: t:1:3: checking \"t\" at <.Foo>: can't evaluate field Foo in type test.Sample"},
      {"{{if .Empty}}{{.Foo}}{{end}}",
       "template: t:1:16: checking \"t\" at <.Foo>: can't evaluate field Foo in type test.Sample"},
      {"{{if .Name}}{{else}}{{.Foo}}{{end}}",
       "template: t:1:23: checking \"t\" at <.Foo>: can't evaluate field Foo in type test.Sample"},
      {"{{if .Name}}{{else if .Item.Foo}}{{end}}",
       "template: t:1:23: checking \"t\" at "
       "<.Item.Foo>: can't evaluate field Foo in "
       "type test.Item"},
      {"{{range .None}}{{.Name}}{{end}}",
       "template: t:1:18: checking \"t\" at <.Name>: can't evaluate field Name in type test.Item"},
      {"{{range .None}}{{else}}{{.Object}}{{end}}",
       "template: t:1:26: checking \"t\" at "
       "<.Object>: can't evaluate field Object in "
       "type test.Sample"},
      {"{{range .Groups}}{{range .Items}}{{.Foo}}{{end}}{{end}}",
       "template: t:1:36: checking \"t\" at <.Foo>: can't evaluate field Foo in type test.Item"},
      {"{{range .Name}}{{end}}",
       "template: t:1:9: checking \"t\" at <.Name>: range can't iterate over type string"},
      {"{{range .Item}}{{end}}",
       "template: t:1:9: checking \"t\" at <.Item>: range can't iterate over type test.Item"},
      {"{{.At.Format}}",
       "template: t:1:3: checking \"t\" at <.At.Format>: "
       "wrong number of args for Format: want 1 got 0"},
      {"{{if .Zero}}{{.At.Format .Wait}}{{end}}",
       "template: t:1:26: checking \"t\" at <.Wait>: "
       "wrong type for value; expected string; got "
       "time.Duration"},
      {"{{.At.Format .Foo}}",
       "template: t:1:14: checking \"t\" at <.Foo>: "
       "can't evaluate field Foo in type test.Sample"},
      {"{{.Items.Object}}",
       "template: t:1:3: checking \"t\" at <.Items.Object>: "
       "can't evaluate field Object in type []test.Item"},
      {"{{.Name \"x\"}}",
       "template: t:1:3: checking \"t\" at <.Name>: Name is not a method but has arguments"},
      // The first problem in text order wins.
      {"{{if .Zero}}{{.B}}{{end}}{{.A}}",
       "template: t:1:15: checking \"t\" at <.B>: can't evaluate field B in type test.Sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Parse("t", c.text);
    // Each text is valid syntax; its problem appears only once it is held against a shape.
    ASSERT_TRUE(t.ok()) << t.error().Text();
    const orvel::base::Status st = t->Check(SampleShape());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

// In the nested ranges the inner else prints .Name, which resolves because dot is the group there.
// Format accepts .Object as its layout because the field is text, whatever it may contain.
TEST(Check, AcceptsWhatAlwaysRenders) {
  for (std::string_view text : {
           "",
           "{{.}} {{.Name}} {{.Item.Object}} {{.At.Format \"2006\"}} {{.At.Format .Layout}}",
           "{{if .None}}{{range .None}}{{.Object}}{{.At.Format .Object}}{{end}}{{end}}",
           "{{range .Groups}}{{.Name}}{{range .Items}}{{.}}{{else}}{{.Name}}{{end}}{{end}}",
           "{{if .At.Format \"x\"}}{{else if .Item}}{{\"lit\"}}{{end}}",
       }) {
    SCOPED_TRACE(text);
    auto t = Parse("t", text);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    const orvel::base::Status st = t->Check(SampleShape());
    EXPECT_TRUE(st.ok()) << st.ToString();
  }
}

TEST(Render, PrintsValuesAsGoDoes) {
  Sample data = NewSample();
  // Half a second prints as ".5", without trailing zeros.
  data.at = NewYear() + absl::Nanoseconds(500000000);
  // Starts from an item with nothing set, so the record print shows each empty text as a bare gap:
  // between db1 and 3 there are three spaces around the empty kind and status. The unset instants
  // print as the first day of year 1 in UTC.
  data.item = Item{};
  data.item.object = "db1";
  data.item.level = 3;
  data.items = {Named("a", "OK")};
  // An empty kind leaves two spaces between "a" and "OK" in the expected element.
  data.items[0].kind.clear();
  const Case cases[] = {
      {"{{.Wait}}", "1h30m0s"},
      {"{{.Never}}", "0s"},
      {"{{.At}}", "2026-01-01 00:00:00.5 +0000 UTC"},
      {"{{.Item}}", "{db1   3    0001-01-01 00:00:00 +0000 UTC 0001-01-01 00:00:00 +0000 UTC   }"},
      {"{{.None}}", "[]"},
      {"{{range .Items}}{{.}}{{end}}",
       "{a  OK 1 oncall connection refused time=0.5s 2026-01-01 00:00:00 +0000 UTC "
       "2026-01-01 00:00:00 +0000 UTC 0d 0h 0m 0s oncall looking into it}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RenderOrError(c.text, data), c.want);
  }
}

// The layouts are written as Go's reference time, so "_2" pads the day with a space and "3:04PM"
// turns midnight into 12:00AM. An empty layout gives empty text, not an error.
TEST(Render, FormatUsesReferenceLayouts) {
  Sample data = NewSample();
  // Built by a lambda called on the spot so that the zone can be const. The lambda returns a
  // value, which rules out ASSERT, so a failed load is recorded with EXPECT.
  const absl::TimeZone berlin = [] {
    absl::TimeZone z;
    EXPECT_TRUE(absl::LoadTimeZone("Europe/Berlin", &z));
    return z;
  }();
  const Case cases[] = {
      {"{{.At.Format \"2006-01-02 15:04:05 MST\"}}", "2026-01-01 00:00:00 UTC"},
      {"{{.At.Format `2006-01-02 15:04:05 MST`}}", "2026-01-01 00:00:00 UTC"},
      {"{{.At.Format .Layout}}", "01.01.2026"},
      {"{{.At.Format \"Mon Jan _2 3:04PM -07:00\"}}", "Thu Jan  1 12:00AM +00:00"},
      {"{{.At.Format \"\"}}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RenderOrError(c.text, data), c.want);
  }
  // Midnight UTC is 01:00 in Berlin in winter, and 12 hours later it is 13:00. The result also
  // shows that adding a duration keeps the zone, both as the name CET and as the offset +0100.
  data.at = NewYear().In(berlin) + absl::Hours(12);
  EXPECT_EQ(RenderOrError("{{.At.Format \"2006-01-02 15:04:05 MST\"}} / {{.At}}", data),
            "2026-01-01 13:00:00 CET / 2026-01-01 13:00:00 +0100 CET");
}

// The notification texts the system ships, as operators would also write them.
constexpr std::string_view kSubject = "[orvel] {{.Kind}} {{.Object}} is {{.Status}}";
// The newline of the comment line is inside the if, so an item without a comment leaves no blank
// line between Output and Since.
constexpr std::string_view kBody =
    "Object: {{.Object}}\nKind: {{.Kind}}\nStatus: {{.Status}}\nOutput: {{.Output}}\n"
    "{{if .Comment}}Comment: {{.Comment}} ({{.Author}})\n{{end}}"
    "Since: {{.ProblemSince.Format \"2006-01-02 15:04:05 MST\"}} ({{.Duration}})\n"
    "Level: {{.Level}}\nContact: {{.Contact}}\nAt: {{.At.Format \"2006-01-02 15:04:05 MST\"}}\n";
// Here the newline after {{end}} is outside the if, so without a comment a blank line still
// separates the output from Since. There is no newline at the end.
constexpr std::string_view kMessage =
    "[{{.Kind}}] {{.Object}} is {{.Status}}\n{{.Output}}\n"
    "{{if .Comment}}\n{{.Author}}: {{.Comment}}{{end}}\n"
    "Since: {{.ProblemSince.Format \"2006-01-02 15:04:05 MST\"}} ({{.Duration}})\nLevel {{.Level}}";
constexpr std::string_view kDigestSubject = "[orvel] {{.Count}} notifications";
// The newline before {{end}} belongs to the body, so each item ends its own line and the last one
// ends the text.
constexpr std::string_view kDigestBody =
    "{{.Count}} notifications for {{.Contact}}:\n\n"
    "{{range .Items}}[{{.Kind}}] {{.Object}} is {{.Status}}: {{.Output}}\n"
    "  Since: {{.ProblemSince.Format \"2006-01-02 15:04:05 MST\"}} ({{.Duration}}), level "
    "{{.Level}}\n{{end}}";
constexpr std::string_view kDigestShort =
    "{{.Count}} notifications:\n"
    "{{range .Items}}[{{.Kind}}] {{.Object}} is {{.Status}}: {{.Output}}\n{{end}}";

// Renders each text over the record type it is written for. The probe has a comment and the quiet
// item does not, which exercises both sides of the optional part.
TEST(Render, ShippedNotificationTexts) {
  const Item probe = Probe();
  Item quiet = Probe();
  quiet.comment.clear();
  // 7507 seconds are 2 h 5 min 7 s, so the At line reads 02:05:07. The duration text has to be set
  // to match by hand, while problem_since stays at midnight.
  quiet.at = NewYear() + absl::Seconds(7507);
  quiet.duration = "0d 2h 5m 7s";
  const Digest digest{2, "oncall", {Probe(), Probe()}};

  struct Row {
    std::string_view name, text;
    // Also selects the shape: a non-null pointer means ItemShape, null means DigestShape with the
    // one digest above.
    const Item* item;  // else the digest
    std::string_view want;
  };
  const Row rows[] = {
      {"subject_template", kSubject, &probe, "[orvel] PROBLEM web1/http is CRITICAL"},
      {"body_template", kBody, &probe,
       "Object: web1/http\nKind: PROBLEM\nStatus: CRITICAL\nOutput: connection refused\n"
       "Comment: looking into it (oncall)\nSince: 2026-01-01 00:00:00 UTC (0d 0h 0m 0s)\n"
       "Level: 1\nContact: oncall\nAt: 2026-01-01 00:00:00 UTC\n"},
      {"body_template", kBody, &quiet,
       "Object: web1/http\nKind: PROBLEM\nStatus: CRITICAL\nOutput: connection refused\n"
       "Since: 2026-01-01 00:00:00 UTC (0d 2h 5m 7s)\n"
       "Level: 1\nContact: oncall\nAt: 2026-01-01 02:05:07 UTC\n"},
      {"template", kMessage, &probe,
       "[PROBLEM] web1/http is CRITICAL\nconnection refused\n\noncall: looking into it\n"
       "Since: 2026-01-01 00:00:00 UTC (0d 0h 0m 0s)\nLevel 1"},
      {"template", kMessage, &quiet,
       "[PROBLEM] web1/http is CRITICAL\nconnection refused\n\n"
       "Since: 2026-01-01 00:00:00 UTC (0d 2h 5m 7s)\nLevel 1"},
      {"digest_subject_template", kDigestSubject, nullptr, "[orvel] 2 notifications"},
      {"digest_body_template", kDigestBody, nullptr,
       "2 notifications for oncall:\n\n"
       "[PROBLEM] web1/http is CRITICAL: connection refused\n"
       "  Since: 2026-01-01 00:00:00 UTC (0d 0h 0m 0s), level 1\n"
       "[PROBLEM] web1/http is CRITICAL: connection refused\n"
       "  Since: 2026-01-01 00:00:00 UTC (0d 0h 0m 0s), level 1\n"},
      {"digest_template", kDigestShort, nullptr,
       "2 notifications:\n[PROBLEM] web1/http is CRITICAL: connection refused\n"
       "[PROBLEM] web1/http is CRITICAL: connection refused\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto t = Parse(r.name, r.text);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(t->name(), r.name);
    const Shape& shape = r.item != nullptr ? ItemShape() : DigestShape();
    // Check and Render must be given the same shape, because passing Check promises only that
    // records of that shape render.
    const orvel::base::Status st = t->Check(shape);
    EXPECT_TRUE(st.ok()) << st.ToString();
    // The choice is made around the whole Render call, since RecordView takes its record type from
    // the argument and asserts that the shape was built for that type.
    auto out = r.item != nullptr ? t->Render(RecordView(ItemShape(), *r.item))
                                 : t->Render(RecordView(DigestShape(), digest));
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(*out, r.want);
  }
}

// All threads share one parsed template while each renders its own item, so an output with the
// wrong host would show that renders disturb one another.
TEST(Render, OneTemplateOnManyThreads) {
  auto t = Parse("body_template", kBody);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  std::vector<Item> items;
  for (int i = 0; i < 8; ++i) items.push_back(Named(absl::StrCat("host", i), "OK"));
  // Sized before the threads start, so each thread writes to its own element and the vector is not
  // resized meanwhile.
  std::vector<std::string> got(items.size());
  {
    // The jthreads join when this block ends, so the comparison below reads got only after all
    // writes are done.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < items.size(); ++i) {
      // The index is captured by value because the loop changes it while the threads run; the
      // template, items and results are captured by reference and outlive the block.
      threads.emplace_back([&, i] {
        for (int round = 0; round < 50; ++round) {
          auto out = t->Render(RecordView(ItemShape(), items[i]));
          got[i] = out.ok() ? *out : out.error().Text();
        }
      });
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    // The object name is the only field that differs between items, and kBody prints it on the
    // first line. A failed render leaves its error text here, which does not match the prefix.
    EXPECT_THAT(got[i], testing::StartsWith(absl::StrCat("Object: host", i, "\n")));
  }
}

}  // namespace
