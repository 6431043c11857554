/*
 * Checks the request parser, the scan for a request's end and the line reader's buffering with
 * inputs held in strings. Most parser cases are tables of an input and the request or error text
 * wanted, run through Check with several read sizes so that no result depends on how the bytes
 * arrive. The bounds have a table of their own with inputs built to sit exactly at a limit or one
 * past it. Others read a whole stream of requests in turn, or compare the scan with the reader on
 * every prefix of a stream. Error texts are compared in full, so rewording a message means
 * changing it here too.
 */
#include "livestatus/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/strings.h"
#include "livestatus/fake_io_test.h"
#include "livestatus/wire_format.h"

namespace orvel::livestatus {

// Readable failures: gtest prints these instead of bytes.
std::string Describe(const FilterExpr& e) {
  // Writes the operator as its number, so a leaf a = 0 appears as (a 0 '0').
  if (const auto* l = std::get_if<FilterLeaf>(&e.node)) {
    return absl::StrCat("(", l->column, " ", static_cast<int>(l->op), " '", l->value, "')");
  }
  // Calls Describe for each member, so nested filters print as nested brackets, such as and[(a 0
  // '0') (b 0 '1')].
  auto list = [](std::string_view name, const std::vector<FilterExpr>& exprs) {
    std::vector<std::string> parts;
    parts.reserve(exprs.size());
    for (const FilterExpr& x : exprs) parts.push_back(Describe(x));
    return absl::StrCat(std::string(name), "[", absl::StrJoin(parts, " "), "]");
  };
  if (const auto* a = std::get_if<FilterAnd>(&e.node)) return list("and", a->exprs);
  if (const auto* o = std::get_if<FilterOr>(&e.node)) return list("or", o->exprs);
  // Only a negation is left at this point. Its member must be set, as NewFilterNot does, because
  // it is dereferenced unchecked.
  return "not" + Describe(*std::get<FilterNot>(e.node).expr);
}
// gtest finds this overload through the namespace of Query, so it has to stay outside the unnamed
// namespace below. It gives only the number of stats and leaves out fields such as separators and
// ignored_headers; two queries that differ only there print alike although they compare unequal.
void PrintTo(const Query& q, std::ostream* os) {
  *os << "GET " << q.table << " columns=[" << absl::StrJoin(q.columns, " ")
      << "] filter=" << (q.filter ? Describe(*q.filter) : "none") << " stats=" << q.stats.size()
      << " limit=" << q.limit << " format=" << static_cast<int>(q.output_format)
      << " header=" << static_cast<int>(q.response_header) << " keepalive=" << q.keep_alive
      << " columnheaders=" << static_cast<int>(q.column_headers);
}

}  // namespace orvel::livestatus

namespace {

namespace base = orvel::base;
using namespace orvel::livestatus;
using orvel::livestatus::testing::StringReader;

FilterExpr Leaf(std::string c, Op op, std::string v) {
  return NewFilterLeaf(std::move(c), op, std::move(v));
}
// The i-th of a row of simple filters: A(0) is a = 0, A(1) is b = 1 and A(2) is c = 2, matching
// the lines "Filter: a = 0" and so on in the tables.
FilterExpr A(int i) {
  return Leaf(std::string(1, static_cast<char>('a' + i)), Op::kEqual, std::to_string(i));
}

// The reader and its source end with this call, which is fine because a Request owns its strings.
// chunk is the number of bytes that the source gives per read.
base::Result<std::optional<Request>> ParseOne(const std::string& text, size_t chunk = 1 << 16) {
  StringReader source(text, chunk);
  LineReader lines(source);
  return ParseRequest(lines);
}

// A request (a BadRequest too) or the text of a failure that ends the
// connection (which the cases here do not reach: see Bounds).
struct Want {
  // Must be set whenever error is empty, because Check dereferences it without looking.
  std::optional<Request> request;
  std::string error;
};
Want Q(Query q) { return {Request(std::move(q)), ""}; }
Want Cmd(std::string line) { return {Request(Command{std::move(line)}), ""}; }
// The defaults are the framing of a request that set neither ResponseHeader nor KeepAlive before
// or after it failed.
Want Bad(std::string text, ResponseHeader header = ResponseHeader::kOff, bool keep_alive = false) {
  return {Request(BadRequest{base::Error(std::move(text)), header, keep_alive}), ""};
}

// An ASSERT that fails here leaves only this function, so the caller's loop still goes on to its
// next case.
void Check(const std::string& input, const Want& want) {
  // One byte at a time splits every line and every CR LF pair between reads, 7 puts the cuts at
  // shifting places, and 65536 delivers these short inputs at once. The result must be the same
  // for all three.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 16}) {
    SCOPED_TRACE(absl::StrCat("chunk ", chunk));
    base::Result<std::optional<Request>> got = ParseOne(input, chunk);
    if (!want.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), want.error);
      continue;
    }
    if (!got.ok()) {
      ADD_FAILURE() << got.error().Text();
      continue;
    }
    // get_if gives null for a null pointer, so an empty result falls through to the has_value()
    // check below instead of being dereferenced.
    if (const auto* bad = std::get_if<BadRequest>(got->has_value() ? &**got : nullptr)) {
      const auto* want_bad = std::get_if<BadRequest>(&*want.request);
      ASSERT_NE(want_bad, nullptr) << "bad request: " << bad->error.Text();
      EXPECT_EQ(bad->error.Text(), want_bad->error.Text());
      // Compares the framing as well as the text; the line before it is there to show the two
      // texts when they differ.
      EXPECT_EQ(*bad, *want_bad);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_TRUE(got->has_value());
    // Queries are compared as Query rather than as Request so that PrintTo above describes both
    // sides of a mismatch.
    if (const auto* q = std::get_if<Query>(&**got)) {
      ASSERT_TRUE(std::holds_alternative<Query>(*want.request));
      EXPECT_EQ(*q, std::get<Query>(*want.request));
    } else {
      EXPECT_EQ(**got, *want.request);
    }
  }
}

// Covers where lines and requests begin and end, and what counts as a first line. Both LF and CR
// LF end a line, the end of the input may stand in for either, and empty lines before the first
// are skipped.
TEST(ParseRequest, Lines) {
  const Query hosts{.table = "hosts"};
  const Query name_state{.table = "hosts", .columns = {"name", "state"}};
  struct Case {
    std::string input;
    Want want;
  };
  // Only truly empty lines are skipped: "  " before "GET hosts" is taken as the first line and
  // makes the request bad. The keywords are matched exactly, with their case and the one blank
  // after them, while blanks around the table name or the command are dropped. The "GET ignored"
  // line after a command is left unread and so has no effect on the result.
  const Case cases[] = {
      {"GET hosts", Q(hosts)},  // no line feed at all
      {"GET hosts\n", Q(hosts)},
      {"GET hosts\n\n", Q(hosts)},
      {"GET hosts\nColumns: name state", Q(name_state)},
      {"GET hosts\r\nColumns: name state\r\n\r\n", Q(name_state)},
      {"GET hosts\r", Q(hosts)},
      {"\n\r\n\nGET hosts\n", Q(hosts)},
      {"GET   hosts  \n", Q(hosts)},
      {"GET hosts\xe3\x80\x80\n", Q(hosts)},  // trailing ideographic space
      {"  \nGET hosts\n",
       Bad(R"(livestatus: expected "GET <table>" or "COMMAND <line>" line, got "  ")")},
      {"GET hosts\n \n", Bad(R"(livestatus: malformed header line " ")")},
      {"GET hosts\nColumns name\n", Bad(R"(livestatus: malformed header line "Columns name")")},
      {"GET \n", Bad("livestatus: GET line is missing a table name")},
      {"GET", Bad(R"(livestatus: expected "GET <table>" or "COMMAND <line>" line, got "GET")")},
      {"get hosts",
       Bad(R"(livestatus: expected "GET <table>" or "COMMAND <line>" line, got "get hosts")")},
      {" GET hosts",
       Bad(R"(livestatus: expected "GET <table>" or "COMMAND <line>" line, got " GET hosts")")},

      {"COMMAND [1700000000] DISABLE_NOTIFICATIONS\n", Cmd("[1700000000] DISABLE_NOTIFICATIONS")},
      {"COMMAND   [1] X;a b  \r\nGET ignored\n", Cmd("[1] X;a b")},
      // A command line is a request of its own, which keeps the connection.
      {"COMMAND \n",
       Bad("livestatus: COMMAND line is missing a command", ResponseHeader::kOff, true)},
      {"COMMAND \t \n",
       Bad("livestatus: COMMAND line is missing a command", ResponseHeader::kOff, true)},
      {"COMMAND",
       Bad(R"(livestatus: expected "GET <table>" or "COMMAND <line>" line, got "COMMAND")")},
      {"COMMAND\t[1] X",
       Bad(R"(livestatus: expected "GET <table>" or "COMMAND <line>" line, got "COMMAND\t[1] X")")},
      {"command [1] X",
       Bad(R"(livestatus: expected "GET <table>" or "COMMAND <line>" line, got "command [1] X")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Check(c.input, c.want);
  }
}

// Covers each header on its own and where several act on one another. The input has no closing
// empty line, so here the end of the input closes the request.
TEST(ParseRequest, Headers) {
  struct Case {
    std::string headers;  // after "GET hosts\n"
    Want want;
  };
  // Builds the wanted query from a bare "GET hosts" and the changes made by set. Since whole
  // queries are compared, a field that set does not mention must still have its default.
  auto q = [](const std::function<void(Query&)>& set) {
    Query query{.table = "hosts"};
    set(query);
    return Q(std::move(query));
  };
  const Case cases[] = {
      // Filter stacks.
      {"Filter: a = 0\nFilter: b = 1\nOr: 2\nNegate:\n", q([](Query& x) {
         // Or: 2 turns the stack [a, b] into the single entry or(a, b), which Negate then wraps.
         // With one entry left, no closing And is added.
         x.filter = NewFilterNot(NewFilterOr({A(0), A(1)}));
       })},
      {"Filter: a = 0\nFilter: b = 1\nFilter: c = 2\n", q([](Query& x) {
         // Without combinators the three filters become one flat And, not nested pairs.
         x.filter = NewFilterAnd({A(0), A(1), A(2)});
       })},
      {"Filter: a = 0\nFilter: b = 1\nFilter: c = 2\nOr: 2\n", q([](Query& x) {
         // Or: 2 takes the two latest filters, b and c. That leaves a and or(b, c) on the stack,
         // which the end of the request joins by And.
         x.filter = NewFilterAnd({A(0), NewFilterOr({A(1), A(2)})});
       })},
      {"Filter: a = 0\nNegate: anything\nNegate:\n",
       q([](Query& x) { x.filter = NewFilterNot(NewFilterNot(A(0))); })},
      {"Filter: a = 0\n", q([](Query& x) { x.filter = A(0); })},
      {"And: 0\n", q([](Query& x) { x.filter = NewFilterAnd({}); })},
      {"Filter: a = 0\nOr: 0\n", q([](Query& x) {
         // Or: 0 takes nothing from the stack and adds an empty Or, so a remains and is joined
         // with it.
         x.filter = NewFilterAnd({A(0), NewFilterOr({})});
       })},
      {"Filter: a = 0\nFilter: b = 1\nAnd: 3\n",
       Bad("livestatus: combinator requests 3 filters, only 2 on the stack")},
      {"And: -1\n", Bad("livestatus: combinator requests -1 filters, only 0 on the stack")},
      {"Or: two\n", Bad(R"(livestatus: combinator count "two" is not an integer)")},
      {"And:\n", Bad(R"(livestatus: combinator count "" is not an integer)")},
      {"Negate:\n", Bad("livestatus: Negate: filter stack is empty")},
      {"Filter: a = 0\nAnd: 1\nNegate:\nNegate:\nOr: 1\n", q([](Query& x) {
         // Combinators of one member are kept as they are, and a double negation is not cancelled:
         // the tree mirrors the lines one for one.
         x.filter = NewFilterOr({NewFilterNot(NewFilterNot(NewFilterAnd({A(0)})))});
       })},

      // Filter leaves and their values.
      {"Filter: plugin_output ~ disk full\n",
       q([](Query& x) { x.filter = Leaf("plugin_output", Op::kMatch, "disk full"); })},
      {"Filter: a =  b\n", q([](Query& x) { x.filter = Leaf("a", Op::kEqual, " b"); })},
      {"Filter: a =\n", q([](Query& x) { x.filter = Leaf("a", Op::kEqual, ""); })},
      {"Filter: a = \t\n", q([](Query& x) { x.filter = Leaf("a", Op::kEqual, ""); })},
      {"Filter: a >= x\tz\n",
       q([](Query& x) { x.filter = Leaf("a", Op::kGreaterOrEqual, "x\tz"); })},
      {"Filter: a\n", Bad(R"(livestatus: malformed Filter: "a")")},
      {"Filter:\n", Bad(R"(livestatus: malformed Filter: "")")},
      {"Filter: a\t= 1\n",
       Bad(R"(livestatus: Filter: "a\t= 1": livestatus: unknown operator "1")")},
      {"Filter: a  = 1\n", Bad(R"(livestatus: Filter: "a  = 1": livestatus: unknown operator "")")},
      {"Filter: a == 1\n",
       Bad(R"(livestatus: Filter: "a == 1": livestatus: unknown operator "==")")},

      // Limit.
      {"Limit: 0\n", q([](Query&) {})},
      {"Limit: -5\n", q([](Query& x) { x.limit = -5; })},
      {"Limit: +7\nLimit: 3\n", q([](Query& x) { x.limit = 3; })},
      {"Limit: ten\n", Bad(R"(livestatus: Limit: "ten" is not an integer)")},
      {"Limit: 9223372036854775808\n",
       Bad(R"(livestatus: Limit: "9223372036854775808" is not an integer)")},

      // Stats.
      {"Stats: sum latency\nStats: min a\nStats: max b c\nStats: avg  d \nStats: state = 2\n"
       "Stats: x !=\n",
       q([](Query& x) {
         // An aggregate takes the whole rest of its line as the column, so "max b c" names the
         // column "b c". "x !=" is a count whose value is empty.
         x.stats = {{"latency", Op::kEqual, "", AggKind::kSum},
                    {"a", Op::kEqual, "", AggKind::kMin},
                    {"b c", Op::kEqual, "", AggKind::kMax},
                    {"d", Op::kEqual, "", AggKind::kAvg},
                    {"state", Op::kEqual, "2", AggKind::kCount},
                    {"x", Op::kNotEqual, "", AggKind::kCount}};
       })},
      {"Stats: sum\n", Bad(R"(livestatus: malformed Stats: "sum")")},
      {"Stats: state\n", Bad(R"(livestatus: malformed Stats: "state")")},
      {"Stats:\n", Bad(R"(livestatus: malformed Stats: "")")},
      {"Stats: total latency\n",
       Bad(R"(livestatus: Stats: "total latency": livestatus: unknown operator "latency")")},
      {"Stats: SUM latency\n",
       Bad(R"(livestatus: Stats: "SUM latency": livestatus: unknown operator "latency")")},
      {"Stats: std a\nStats: suminv b\nStats: avginv c\n", q([](Query& x) {
         x.stats = {{"a", Op::kEqual, "", AggKind::kStd},
                    {"b", Op::kEqual, "", AggKind::kSumInv},
                    {"c", Op::kEqual, "", AggKind::kAvgInv}};
       })},
      // Stats combinators: the counts on the stack become one count.
      {"Stats: a = 0\nStats: b = 1\nStats: c = 2\nStatsOr: 2\nStatsNegate:\n", q([](Query& x) {
         // Three counts become two entries: a stays first, and StatsOr: 2 folds b and c into one.
         // StatsNegate then changes only that last entry. The combined count has no column or
         // value of its own, hence the StatSpec{}.
         x.stats = {{"a", Op::kEqual, "0", AggKind::kCount}, StatSpec{}};
         x.stats[1].combined = NewFilterNot(NewFilterOr({A(1), A(2)}));
       })},
      {"Stats: a = 0\nStats: b = 1\nStatsAnd: 2\nStats: sum x\n", q([](Query& x) {
         // The combined count takes the place of its members, ahead of the sum that was sent
         // later. An aggregate may stand beside it, as long as no combinator reaches it.
         x.stats = {StatSpec{}, {"x", Op::kEqual, "", AggKind::kSum}};
         x.stats[0].combined = NewFilterAnd({A(0), A(1)});
       })},
      {"Stats: a = 0\nStatsAnd: 2\n",
       Bad("livestatus: StatsAnd requests 2 Stats, only 1 on the stack")},
      {"Stats: sum x\nStats: b = 1\nStatsOr: 2\n",
       Bad(R"(livestatus: StatsOr: only counts combine, not the aggregate of "x")")},
      {"StatsNegate:\n", Bad("livestatus: StatsNegate: no Stats to negate")},
      {"Stats: avg x\nStatsNegate:\n",
       Bad(R"(livestatus: StatsNegate: only counts negate, not the aggregate of "x")")},
      {"StatsOr: x\n", Bad(R"(livestatus: combinator count "x" is not an integer)")},
      {"Filter: a !=~ B\nFilter: a !~~ b\n", q([](Query& x) {
         // The three-character operators must not be cut short to "!=" or "!~", which would push
         // the last character into the value.
         x.filter =
             NewFilterAnd({Leaf("a", Op::kNotEqualFold, "B"), Leaf("a", Op::kNotMatchFold, "b")});
       })},

      // Enumerations, names and their case.
      {"OutputFormat: json\nResponseHeader: fixed16\nKeepAlive: on\nColumnHeaders: off\n",
       q([](Query& x) {
         // Each field is set to something other than its default, so a header that was ignored
         // would show up.
         x.output_format = OutputFormat::kJSON;
         x.response_header = ResponseHeader::kFixed16;
         x.keep_alive = true;
         x.column_headers = ColumnHeadersMode::kOff;
       })},
      {"OutputFormat: json\nOutputFormat: csv\nKeepAlive: on\nKeepAlive: off\nColumnHeaders: on\n"
       "ResponseHeader: fixed16\nResponseHeader: off\n",
       q([](Query& x) { x.column_headers = ColumnHeadersMode::kOn; })},
      {"OutputFormat: JSON\n", Bad(R"(livestatus: OutputFormat: unknown value "JSON")")},
      {"OutputFormat: python\n", q([](Query& x) { x.output_format = OutputFormat::kPython; })},
      {"OutputFormat: python3\n", q([](Query& x) { x.output_format = OutputFormat::kPython3; })},
      {"OutputFormat: wrapped_json\n",
       q([](Query& x) { x.output_format = OutputFormat::kWrappedJSON; })},
      {"ResponseHeader: fixed\n", Bad(R"(livestatus: ResponseHeader: unknown value "fixed")")},
      {"KeepAlive: yes\n", Bad(R"(livestatus: KeepAlive: unknown value "yes")")},
      {"ColumnHeaders: On\n", Bad(R"(livestatus: ColumnHeaders: unknown value "On")")},
      // Headers of other servers, or of other spellings, are passed over.
      {"keepalive: on\nFilter : a = 1\nWaitObject: web1\nWaitTimeout: 1000\nOffset: 5\n",
       q([](Query& x) {
         // Names differing in case or with a blank before the colon are not the known ones. They
         // are recorded just as sent, blank included, and the filter in "Filter : a = 1" has no
         // effect.
         x.ignored_headers = {"keepalive", "Filter ", "WaitObject", "WaitTimeout", "Offset"};
       })},
      {"AuthUser: alice\nLocaltime: 1700000000\nSeparators: 10 1 2 3\nAuthUser: bob\n",
       q([](Query& x) {
         // The second AuthUser line wins, even with other headers in between.
         x.auth_user = "bob";
         x.localtime = 1700000000;
         // The decimal numbers 10 1 2 3 become those byte values, in the order of the fields:
         // dataset, field, list, host_service.
         x.separators = Separators{'\n', '\x01', '\x02', '\x03'};
       })},
      {"AuthUser:\n", Bad("livestatus: AuthUser: missing contact name")},
      {"Localtime: noon\n", Bad(R"(livestatus: Localtime: "noon" is not a time in Unix seconds)")},
      {"Separators: 10 59 44\n",
       Bad(R"(livestatus: Separators: "10 59 44" is not four byte values)")},
      {"Separators: 10 59 44 256\n",
       Bad(R"(livestatus: Separators: "10 59 44 256" is not four byte values)")},

      // Columns.
      {"Columns: name\tstate\xc2\xa0"
       "address \n",
       q([](Query& x) {
         // A tab and a no-break space (the bytes c2 a0) separate names as a blank does. The
         // literal above is cut in two because the a of "address" would otherwise be read as one
         // more hex digit of the escape.
         x.columns = {"name", "state", "address"};
       })},
      {"Columns: name state\nColumns:\nColumns:   \n", q([](Query& x) {
         // A Columns line without names does not clear the list that an earlier line gave.
         x.columns = {"name", "state"};
       })},
      {"Columns: a\nColumns: b c\n", q([](Query& x) {
         // A later list replaces the earlier one; the two are not appended.
         x.columns = {"b", "c"};
       })},
      {"Columns: a\nStatsGroupBy: b c\n", q([](Query& x) {
         // StatsGroupBy writes the same list as Columns, so it replaces that too.
         x.columns = {"b", "c"};
       })},

      // A failure keeps the first error and reads on to the end of the
      // request, taking only the framing from the lines after it.
      {"Limit: x\nbogus\nNegate:\nKeepAlive: on\nResponseHeader: fixed16\nResponseHeader: x\n",
       Bad(R"(livestatus: Limit: "x" is not an integer)", ResponseHeader::kFixed16, true)},
      {"ResponseHeader: fixed16\nKeepAlive: on\nFilter: a\nKeepAlive: off\n",
       Bad(R"(livestatus: malformed Filter: "a")", ResponseHeader::kFixed16, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    Check("GET hosts\n" + c.headers, c.want);
  }
}

// Pairs inputs that just fit a limit with inputs one step over it, for line length, request
// length, columns, Stats headers and nesting. A comparison that is off by one would fail one of
// the two.
TEST(ParseRequest, Bounds) {
  const std::string get = "GET hosts\n";
  auto columns_line = [](size_t total) {  // a "Columns" line of `total` bytes without its end
    // The 9 is the length of "Columns: ", so total must be at least that. The rest is a single
    // long name, which keeps the limit on the number of columns out of play.
    return "Columns: " + std::string(total - 9, 'x');
  };
  auto repeat = [](const std::string& line, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += line;
    return out;
  };
  // A request of exactly `total` bytes: "Columns" lines of half the line
  // bound, one more to make up the rest, and the empty line.
  auto request_of = [&](size_t total) {
    // Each of these lines is well within the line bound, so only the length of the whole request
    // can fail.
    const std::string half = columns_line(kMaxLineBytes / 2) + "\n";
    std::string out = get;
    while (total - out.size() > kMaxLineBytes + 2) out += half;
    // The 2 bytes set aside are the line feed of this line and that of the empty line. The loop
    // stops with at most kMaxLineBytes + 2 bytes to fill, so this line is itself at most
    // kMaxLineBytes long.
    out += columns_line(total - out.size() - 2) + "\n\n";
    EXPECT_EQ(out.size(), total);
    return out;
  };
  // The leaf has depth 1 and each Negate adds one, so negates(n) is n + 1 deep: negates(999) just
  // fits the limit of 1000.
  auto negates = [&](size_t n) { return get + "Filter: a = 1\n" + repeat("Negate:\n", n); };
  const std::string columns_1024 = [] {
    std::string line = "Columns:";
    // Names c0 to c1023. The line is left without its line feed so that a case can append " c1024"
    // as the first name too many.
    for (int i = 0; i < 1024; ++i) line += " c" + std::to_string(i);
    return line;
  }();

  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: the request parses
    bool bad = false;   // the error is a BadRequest's, not the reader's
  };
  // The length of a line is counted without its LF or CR LF, hence the cases with each ending.
  // Overlong lines and requests fail the read as a whole, while too many columns or Stats and too
  // deep a nesting give a BadRequest. Nesting can also pass the limit without a combinator line: a
  // filter of depth 1000 followed by another needs the closing And, which is level 1001.
  const Case cases[] = {
      {"line at the bound", get + columns_line(kMaxLineBytes) + "\n", ""},
      {"line at the bound with CR LF", get + columns_line(kMaxLineBytes) + "\r\n", ""},
      {"line at the bound, last", get + columns_line(kMaxLineBytes), ""},
      {"line past the bound", get + columns_line(kMaxLineBytes + 1) + "\n",
       "livestatus: request line longer than 1048576 bytes"},
      {"line past the bound with CR LF", get + columns_line(kMaxLineBytes + 1) + "\r\n",
       "livestatus: request line longer than 1048576 bytes"},
      {"line past the bound, last", get + columns_line(kMaxLineBytes + 1),
       "livestatus: request line longer than 1048576 bytes"},
      {"line past the bound, never ended", get + columns_line(3 * kMaxLineBytes),
       "livestatus: request line longer than 1048576 bytes"},
      {"first line past the bound", "GET " + std::string(kMaxLineBytes, 'h') + "\n",
       "livestatus: request line longer than 1048576 bytes"},
      {"request at the bound", request_of(kMaxRequestBytes), ""},
      {"request past the bound", request_of(kMaxRequestBytes + 1),
       "livestatus: request longer than 16777216 bytes"},
      {"1024 columns", get + columns_1024 + "\n", ""},
      {"1025 columns", get + columns_1024 + " c1024\n", "livestatus: more than 1024 columns", true},
      {"1024 Stats", get + repeat("Stats: sum latency\n", 1024), ""},
      {"1025 Stats", get + repeat("Stats: sum latency\n", 1025),
       "livestatus: more than 1024 Stats headers", true},
      {"depth 1000", negates(999), ""},
      {"depth 1001", negates(1000), "livestatus: filters nested deeper than 1000 levels", true},
      {"depth 1000 under Or", negates(998) + "Or: 1\n", ""},
      {"depth 1001 under Or", negates(999) + "Or: 1\n",
       "livestatus: filters nested deeper than 1000 levels", true},
      {"depth 1001 by the closing And", negates(999) + "Filter: b = 2\n",
       "livestatus: filters nested deeper than 1000 levels", true},
      {"Stats depth 1001", get + "Stats: a = 1\n" + repeat("StatsNegate:\n", 1000),
       "livestatus: filters nested deeper than 1000 levels", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read in large pieces only, because some of these inputs are over 16 million bytes long and
    // single-byte reads would be slow.
    base::Result<std::optional<Request>> got = ParseOne(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      ASSERT_TRUE(got->has_value());
      EXPECT_TRUE(std::holds_alternative<Query>(**got));
    } else if (c.bad) {
      // The result itself is a success here: the request was read to its end, and the error is
      // carried inside the BadRequest.
      ASSERT_TRUE(got.ok()) << got.error().Text();
      ASSERT_TRUE(got->has_value());
      const auto* bad = std::get_if<BadRequest>(&**got);
      ASSERT_NE(bad, nullptr);
      EXPECT_EQ(bad->error.Text(), c.error);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Reads several requests from one LineReader, which shows that each call takes exactly its own
// bytes and leaves the next request whole.
TEST(ParseRequest, ConnectionReadsRequestsInTurn) {
  // Five requests with the joints that could go wrong: empty lines before a command, a command
  // directly followed by a query, CR LF line ends, a bad request in the middle and a last one
  // without any line feed.
  const std::string stream =
      "GET hosts\nColumns: name\n\n"
      "\n\nCOMMAND [1] A\n"
      "GET services\r\nKeepAlive: on\r\n\r\n"
      "GET hosts\nFilter: state\nKeepAlive: on\n\n"
      "GET status";
  for (size_t chunk : {size_t{1}, size_t{5}, size_t{1} << 16}) {
    SCOPED_TRACE(chunk);
    StringReader source(stream, chunk);
    LineReader lines(source);
    std::vector<Request> got;
    for (;;) {
      base::Result<std::optional<Request>> r = ParseRequest(lines);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      if (!*r) break;
      got.push_back(std::move(**r));
    }
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], Request(Query{.table = "hosts", .columns = {"name"}}));
    EXPECT_EQ(got[1], Request(Command{"[1] A"}));
    EXPECT_EQ(got[2], Request(Query{.table = "services", .keep_alive = true}));
    // Its KeepAlive line comes after the failing Filter and still counts. The request after it is
    // read correctly, so the failure did not shift the stream.
    EXPECT_EQ(got[3], Request(BadRequest{base::Error(R"(livestatus: malformed Filter: "state")"),
                                         ResponseHeader::kOff, true}));
    EXPECT_EQ(got[4], Request(Query{.table = "status"}));
    // The end stays the end.
    base::Result<std::optional<Request>> again = ParseRequest(lines);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
  }
}

// The end FindRequestEnd finds is where ParseRequest stops, and no prefix
// that ends earlier passes for a whole request.
TEST(FindRequestEnd, AgreesWithTheReaderOnEveryPrefix) {
  // Includes requests that parse as bad: "get hosts" and "COMMAND" without a blank after it both
  // run to their empty line, not just to the end of their first line.
  const std::string requests[] = {
      "GET hosts\nColumns: name\n\n",           "\n\r\nGET hosts\r\nFilter: state = 1\r\n\r\n",
      "COMMAND [1] DISABLE_NOTIFICATIONS\n",    "\nCOMMAND [1] X;a\r\n",
      "get hosts\nKeepAlive: on\n\n",           "COMMAND\nColumns: a\n\n",
      "GET hosts\nLimit: x\nKeepAlive: on\n\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    // More bytes follow the request, so the scan has to stop at the first end and not at the last
    // one it could find.
    const std::string stream = request + "GET next\n\n";
    StringReader source(stream);
    LineReader lines(source);
    ASSERT_TRUE(ParseRequest(lines).ok());
    // Bad requests pass the line above as well, since they are successful results; what matters
    // here is how many bytes were consumed.
    EXPECT_EQ(lines.consumed(), request.size());
    RequestScan scan;  // goes on as the bytes grow
    std::optional<size_t> resumed;
    for (size_t k = 0; k <= stream.size(); ++k) {
      const std::string_view prefix = std::string_view(stream).substr(0, k);
      const std::optional<size_t> end = FindRequestEnd(prefix);
      // Not called again once it has an end, because scan would go on into the bytes of the next
      // request.
      if (!resumed) resumed = FindRequestEnd(prefix, scan);
      // A prefix shorter than the request must not give an end, since a server that trusted it
      // would start parsing too early. From the full length on, the answer must stay the same
      // however much follows.
      if (k < request.size()) {
        EXPECT_EQ(end, std::nullopt) << "prefix " << k;
        EXPECT_EQ(resumed, std::nullopt) << "prefix " << k;
      } else {
        EXPECT_EQ(end, request.size()) << "prefix " << k;
        EXPECT_EQ(resumed, request.size()) << "prefix " << k;
      }
    }
  }
  // Past a bound, the bytes go to the reader to fail on.
  const std::string long_line = "GET hosts\nColumns: " + std::string(kMaxLineBytes, 'x');
  // The open line is 9 + kMaxLineBytes long and has no line feed, yet the scan reports an end at
  // the last byte instead of waiting for more.
  EXPECT_EQ(FindRequestEnd(long_line), long_line.size());
  // The 10 bytes are "GET hosts\n", which leaves an open line of exactly kMaxLineBytes. That may
  // still turn out to be valid, so the scan keeps waiting.
  EXPECT_EQ(FindRequestEnd(long_line.substr(0, 10 + kMaxLineBytes)), std::nullopt);
}

// A resumed scan does not read again the bytes it has passed: a long line
// that comes in small reads then costs its length, not its square. The
// passed bytes of the open line, but for its first 8, are overwritten with
// line feeds, which a scan from the start of the line would see.
TEST(FindRequestEnd, ResumedScanReadsNoByteTwice) {
  const struct {
    std::string first, more;
  } cases[] = {
      {"GET hosts\nColumns: name", " state\n\n"},
      {"COMMAND [1] DISABLE_NOTIFICATIONS;", "x\n"},
      {"GET hosts\nFilter: state = 1\r\nColumns: a b", " c\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::string bytes = c.first;
    RequestScan scan;
    // The first call must find no end; it leaves in scan how far it got.
    ASSERT_EQ(FindRequestEnd(bytes, scan), std::nullopt);
    const size_t line_start = bytes.rfind('\n') == std::string::npos ? 0 : bytes.rfind('\n') + 1;
    // The 8 bytes kept are "COMMAND ", "Columns:" and so on: the scan looks at the start of a line
    // again once the line is complete, to tell a command from a query. The others are only
    // searched for a line feed, so a second search of them would find one planted here and report
    // too early an end.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(line_start + 8), bytes.end(), '\n');
    bytes += c.more;
    EXPECT_EQ(FindRequestEnd(bytes, scan), bytes.size());
  }
}

// What a connection holds for a slow client is about the bytes it sent,
// not a read buffer per read; a buffer a large request grew is given back.
TEST(LineReader, HoldsWhatCameAndNoReadBuffer) {
  StringReader slow("Columns: " + std::string(500, 'x') + "\n", 1);
  LineReader lines(slow);
  // Each Fill brings one byte, and 300 of them stay short of the line's end, so all of them must
  // still be buffered.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(lines.Fill().ok());
  EXPECT_EQ(lines.buffered().size(), 300u);
  EXPECT_LT(lines.held(), 1024u);

  StringReader big(std::string(1 << 20, 'x') + "\nGET hosts\n", 1 << 16);
  LineReader many(big);
  ASSERT_TRUE(many.ReadLine().ok());
  ASSERT_TRUE(many.ReadLine().ok());
  ASSERT_TRUE(many.ReadLine().ok());  // the end
  EXPECT_TRUE(many.at_end());
  // The first line alone took over a million bytes of buffer, so staying below 64 KiB shows that
  // the space was released after use.
  EXPECT_LT(many.held(), 64u * 1024);
}

// A client that closes between requests, even after sending stray empty lines, yields an empty
// optional and not an error or a BadRequest.
TEST(ParseRequest, EndOfInputBeforeAFirstLineIsNoFailure) {
  for (std::string input : {"", "\n", "\r\n\n\n"}) {
    SCOPED_TRACE(input);
    base::Result<std::optional<Request>> got = ParseOne(input);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_FALSE(got->has_value());
  }
}

// The source fails at the very start, after an empty line and in the middle of a header line. In
// none of these places may the failure pass for a normal end of the input, which would be an empty
// result or, in the last case, a finished query.
TEST(ParseRequest, ReadFailuresAreWrapped) {
  const base::Error reset("connection reset by peer");
  for (std::string before : {"", "\n", "GET hosts\nColu"}) {
    SCOPED_TRACE(before);
    StringReader source(before, 3, reset);
    LineReader lines(source);
    base::Result<std::optional<Request>> got = ParseRequest(lines);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "livestatus: read request: connection reset by peer");
    // The reader's own error can still be recognized behind the added text, so a caller can tell
    // its cause.
    EXPECT_TRUE(base::Is(got.error(), reset));
  }
}

TEST(ParseOp, EveryTextAndNoOther) {
  const std::pair<std::string, Op> ops[] = {
      {"=", Op::kEqual},      {"!=", Op::kNotEqual},      {"<", Op::kLess},
      {">", Op::kGreater},    {"<=", Op::kLessOrEqual},   {">=", Op::kGreaterOrEqual},
      {"~", Op::kMatch},      {"!~", Op::kNotMatch},      {"=~", Op::kEqualFold},
      {"~~", Op::kMatchFold}, {"!=~", Op::kNotEqualFold}, {"!~~", Op::kNotMatchFold},
  };
  for (int i = 0; i < 12; ++i) {  // in the order of their numbers
    const auto& [text, op] = ops[i];
    SCOPED_TRACE(text);
    base::Result<Op> got = ParseOp(text);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, op);
    // Fixes the numeric values of the enumerators as well: reordering Op fails here even if every
    // text still maps to its name.
    EXPECT_EQ(static_cast<int>(op), i);
  }
  // Near misses: an empty text, swapped or repeated characters, a leading blank, and longer texts
  // that begin with a valid operator. None may be trimmed or matched by its beginning.
  for (std::string text : {"", "==", "=<", " =", "~*", "!~=", "~!~"}) {
    SCOPED_TRACE(text);
    base::Result<Op> got = ParseOp(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "livestatus: unknown operator " + base::Quote(text));
  }
}

}  // namespace
