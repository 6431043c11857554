/*
 * Sends Livestatus requests as text through ParseRequest and Execute, over small in-memory tables,
 * and compares the answers cell by cell. The fixture's constructor registers four tables whose
 * producers build fixed rows on each call; the one for hosts also records what it was asked, so
 * tests can check column sets and call counts besides results. Run turns a request into a result,
 * Names reduces that to host names, and Cells copies a result for comparison. The tests are
 * largely case tables, and the last one calls Evaluate directly on a single row.
 */
#include "livestatus/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/strings.h"
#include "livestatus/fake_io_test.h"

namespace {

namespace base = orvel::base;
using namespace orvel::livestatus;
using orvel::livestatus::testing::StringReader;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The cells of a result as values.
std::vector<std::vector<Value>> Cells(const QueryResult& r) {
  std::vector<std::vector<Value>> out;
  for (size_t i = 0; i < r.size(); ++i) {
    // The result hands out pointers, so the values are copied and the matchers compare contents,
    // not addresses. The reference stays valid because out grows only at the start of the next
    // round.
    std::vector<Value>& row = out.emplace_back();
    for (const Value* v : r.row(i)) row.push_back(*v);
  }
  return out;
}

// A small "hosts" table; rows_asked counts the calls of its producer, and
// the last_ members keep what the last call was asked.
class QueryTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the counter and the last_ members start
  // fresh and no test sees another's calls.
  QueryTest() {
    Table hosts;
    hosts.name = "hosts";
    hosts.columns = {{"name", ColumnType::kString},
                     {"state", ColumnType::kInt},
                     {"groups", ColumnType::kList},
                     {"output", ColumnType::kString},
                     {"latency", ColumnType::kFloat}};
    // The lambda captures this, so it may run only while the fixture lives. It is stored in
    // tables_, a member of the same fixture.
    hosts.rows = [this](const RowRequest& request) {
      ++rows_asked;
      last_reads = request.reads;
      last_tested = request.tested;
      // The expected lists in the tests depend on these rows and their order. The states run 0, 2,
      // 1, so table order differs from sorted order; db1 has an empty group list, and its output
      // holds a sharp s that the case-folding filters rely on.
      auto rows = std::make_shared<const std::vector<Row>>(std::vector<Row>{
          {NewStringValue("web1"), NewIntValue(0), NewListValue({"linux", "web"}),
           NewStringValue("OK - disk fine"), NewFloatValue(0.5)},
          {NewStringValue("web2"), NewIntValue(2), NewListValue({"web"}),
           NewStringValue("CRITICAL - disk full"), NewFloatValue(1.25)},
          {NewStringValue("db1"), NewIntValue(1), NewListValue({}),
           NewStringValue("WARNING - Stra\u00dfe"), NewFloatValue(2)},
      });
      // Cleared on each call, so the list describes the last request alone.
      last_passing.clear();
      for (const Row& row : *rows) {
        // The predicate is tested before it is called, because a request may come without one; the
        // list then stays empty.
        if (request.passes && request.passes(row)) last_passing.push_back(row[0].str());
      }
      // All three rows go back whether they pass or not, so a filtered answer shows that the query
      // applies the filter itself.
      return rows;
    };
    tables_.emplace("hosts", std::move(hosts));

    Table nums;  // for the aggregates
    nums.name = "nums";
    nums.columns = {{"i", ColumnType::kInt},
                    {"f", ColumnType::kFloat},
                    {"s", ColumnType::kString},
                    {"big", ColumnType::kInt}};
    // The second row holds an int in the float column f. The column big holds the int64 maximum
    // twice and the minimum once, which takes its sum past the int64 range.
    nums.rows = [](const RowRequest&) {
      constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
      constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
      return std::make_shared<const std::vector<Row>>(std::vector<Row>{
          {NewIntValue(1), NewFloatValue(0.5), NewStringValue("x"), NewIntValue(kMax)},
          {NewIntValue(2), NewIntValue(1), NewStringValue("y"), NewIntValue(kMax)},
          {NewIntValue(0), NewFloatValue(0), NewStringValue("z"), NewIntValue(kMin)},
      });
    };
    tables_.emplace("nums", std::move(nums));

    Table partial;  // rows that lack columns
    partial.name = "partial";
    partial.columns = {{"name", ColumnType::kString}, {"state", ColumnType::kInt}};
    // The second row has one cell for two declared columns, so its state is missing rather than
    // zero.
    partial.rows = [](const RowRequest&) {
      return std::make_shared<const std::vector<Row>>(
          std::vector<Row>{{NewStringValue("a"), NewIntValue(1)}, {NewStringValue("b")}});
    };
    tables_.emplace("partial", std::move(partial));

    Table objs;  // the collection kinds
    objs.name = "objs";
    objs.columns = {{"name", ColumnType::kString},
                    {"members", ColumnType::kList},
                    {"vars", ColumnType::kDict},
                    {"ids", ColumnType::kList}};
    objs.rows = [](const RowRequest&) {
      // Builds a list element that is itself a two-part list; filters see the parts "web" and
      // "http" as the text "web|http".
      auto pair = [](std::string h, std::string s) {
        return NewListValue({std::move(h), std::move(s)});
      };
      return std::make_shared<const std::vector<Row>>(std::vector<Row>{
          {NewStringValue("a"), NewMixedListValue({pair("web", "http"), pair("web", "disk")}),
           NewDictValue({{"OWNER", "alice"}, {"ENV", "prod"}}),
           NewMixedListValue({NewIntValue(7), NewIntValue(12)})},
          {NewStringValue("b"), NewMixedListValue({pair("db", "disk")}),
           NewDictValue({{"OWNER", "bob"}}), NewMixedListValue({})},
          {NewStringValue("c"), NewMixedListValue({}), NewDictValue({}), NewMixedListValue({})},
      });
    };
    tables_.emplace("objs", std::move(objs));
  }

  // Parses "GET ..." and header lines, then runs the query.
  base::Result<QueryResult> Run(const std::string& request) {
    // The line reader works on source, so source is declared first and outlives it.
    StringReader source(request);
    LineReader lines(source);
    base::Result<std::optional<Request>> parsed = ParseRequest(lines);
    // ASSERT macros cannot be used in a function that returns a value. The failure is recorded
    // here and the error returned below, before parsed is dereferenced.
    EXPECT_TRUE(parsed.ok()) << parsed.error().Text();
    if (!parsed.ok()) return parsed.error();
    // The first star opens the Result, the second the optional. std::get throws when the request
    // is not a Query, so callers pass GET requests only.
    return Execute(tables_, std::get<Query>(**parsed));
  }

  // The names of the hosts that pass the filter headers.
  std::vector<std::string> Names(const std::string& filter_headers) {
    // The headers are appended as they stand, so each must end with its own newline.
    base::Result<QueryResult> r = Run("GET hosts\nColumns: name\n" + filter_headers);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    std::vector<std::string> out;
    // A failed query has been reported above and yields an empty list; the result is not touched.
    if (r.ok()) {
      for (size_t i = 0; i < r->size(); ++i) out.push_back(r->row(i)[0]->str());
    }
    return out;
  }

  Tables tables_;
  // Counts calls for hosts only; the other three producers leave it alone.
  int rows_asked = 0;
  ColumnSet last_reads;
  ColumnSet last_tested;
  std::vector<std::string> last_passing;  // the names of the rows the filter passes
};

// Names and patterns are checked before rows are fetched, so a bad request fails even when no row
// would have reached the faulty part.
TEST_F(QueryTest, UnknownTableAndColumnFailBeforeAnyRow) {
  struct Case {
    std::string request;
    const base::Error* sentinel;
    std::string text;
  };
  // Names are case-sensitive: "Hosts" and "Name" are unknown. The sentinel depends on where an
  // unknown column stands: in Columns it is kErrUnknownColumn, in Filter or Stats kErrBadQuery.
  // For a folding operator the message quotes the pattern as written, but its detail can show the
  // "(?i)" put in front before compiling, as with "a(b".
  const Case cases[] = {
      {"GET hostz", &kErrUnknownTable, R"(livestatus: unknown table: "hostz")"},
      {"GET Hosts", &kErrUnknownTable, R"(livestatus: unknown table: "Hosts")"},
      {"GET hostz\nStats: state = 0", &kErrUnknownTable, R"(livestatus: unknown table: "hostz")"},
      {"GET hosts\nColumns: name Name state", &kErrUnknownColumn,
       R"(livestatus: unknown column: "Name")"},
      // Grouping columns are looked up too.
      {"GET hosts\nColumns: state bogus\nStats: state = 0", &kErrUnknownColumn,
       R"(livestatus: unknown column: "bogus")"},
      // A filter or a stats header on a column the table lacks would
      // silently answer nothing: it is the client's mistake.
      {"GET hosts\nFilter: state = 0\nFilter: nothing != x\nOr: 2\nNegate:", &kErrBadQuery,
       R"(livestatus: Filter: table "hosts" has no column "nothing")"},
      {"GET hosts\nStats: nothing = 1", &kErrBadQuery,
       R"(livestatus: Stats: table "hosts" has no column "nothing")"},
      {"GET hosts\nStats: state = 0\nStats: nothing = 1\nStatsOr: 2", &kErrBadQuery,
       R"(livestatus: Stats: table "hosts" has no column "nothing")"},
      {"GET hosts\nStats: sum nothing", &kErrBadQuery,
       R"(livestatus: Stats: table "hosts" has no column "nothing")"},
      // So would a pattern that does not compile, for every pattern operator.
      {"GET hosts\nFilter: output ~ [", &kErrBadQuery,
       R"(livestatus: Filter: invalid regular expression "[": missing ]: [)"},
      {"GET hosts\nFilter: output !~ [\nNegate:", &kErrBadQuery,
       R"(livestatus: Filter: invalid regular expression "[": missing ]: [)"},
      {"GET hosts\nFilter: output ~~ (?i", &kErrBadQuery,
       R"(livestatus: Filter: invalid regular expression "(?i": invalid perl operator: (?i)"},
      {"GET hosts\nFilter: name !~~ a(b", &kErrBadQuery,
       R"(livestatus: Filter: invalid regular expression "a(b": missing ): (?i)a(b)"},
      {"GET hosts\nStats: output ~ [", &kErrBadQuery,
       R"(livestatus: Stats: invalid regular expression "[": missing ]: [)"},
      // On a dict column the pattern is what follows the key.
      {"GET objs\nFilter: vars ~ RACK r[1", &kErrBadQuery,
       R"(livestatus: Filter: invalid regular expression "r[1": missing ]: [1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    base::Result<QueryResult> r = Run(c.request);
    ASSERT_FALSE(r.ok());
    // The whole text is compared because clients see it, and the sentinel separately because code
    // tells errors apart by it.
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
  }
  EXPECT_EQ(rows_asked, 0);
}

// Without Columns the answer has all columns and a header row by default; naming columns turns the
// header off. An explicit ColumnHeaders overrides either default.
TEST_F(QueryTest, ColumnsAndHeaderRow) {
  struct Case {
    std::string headers;
    std::vector<std::string> columns;
    bool header;
  };
  const std::vector<std::string> all = {"name", "state", "groups", "output", "latency"};
  const Case cases[] = {
      {"", all, true},
      {"ColumnHeaders: on\n", all, true},
      {"ColumnHeaders: off\n", all, false},
      {"Columns: state name\n", {"state", "name"}, false},
      {"Columns: state name\nColumnHeaders: on\n", {"state", "name"}, true},
      {"Columns: state name\nColumnHeaders: off\n", {"state", "name"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    base::Result<QueryResult> r = Run("GET hosts\n" + c.headers);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->columns(), c.columns);
    EXPECT_EQ(r->header(), c.header);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(r->row(0).size(), c.columns.size());
  }
  // Values come in the order asked, a column asked twice twice.
  base::Result<QueryResult> r = Run("GET hosts\nColumns: state name state\nLimit: 1\n");
  // Limit 1 leaves web1, whose state 0 appears both before and after its name.
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(Cells(*r),
              ElementsAre(ElementsAre(NewIntValue(0), NewStringValue("web1"), NewIntValue(0))));
}

// The reads set covers output columns, stats columns and filter columns, while tested covers the
// Filter headers alone. A column used only by a Stats test is therefore read but not tested.
TEST_F(QueryTest, ProducerIsToldWhatTheQueryReadsAndTests) {
  // Columns of "hosts": name, state, groups, output, latency.
  struct Case {
    std::string request;
    ColumnSet reads;
    ColumnSet tested;
    // Names of the rows the predicate accepts; empty also when the request has no Filter header,
    // even though such a query answers with every row.
    std::vector<std::string> passing;
  };
  // One flag per column of hosts, in table order.
  const ColumnSet none(5, false);
  // In the third case Negate applies to the latency test, and Or: 2 joins that with the groups
  // test. The output test stays outside and is ANDed with the result. web1 and web2 contain "disk"
  // and have latencies other than 9, so they pass; db1 fails on its output.
  const Case cases[] = {
      {"GET hosts", {true, true, true, true, true}, none, {}},
      {"GET hosts\nColumns: state", {false, true, false, false, false}, none, {}},
      {"GET hosts\nColumns: name\nFilter: output ~ disk\nFilter: latency = 9\nNegate:\n"
       "Filter: groups >= linux\nOr: 2",
       {true, false, true, true, true},
       {false, false, true, true, true},
       {"web1", "web2"}},
      // Stats read their grouping columns, their own and the filter's.
      {"GET hosts\nColumns: name\nFilter: state != 0\nStats: groups >= web\nStats: avg latency",
       {true, true, true, false, true},
       {false, true, false, false, false},
       {"web2", "db1"}},
      {"GET hosts\nStats: groups >= web\nStats: output ~ x\nStatsAnd: 2",
       {false, false, true, true, false},
       none,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(Run(c.request).ok());
    EXPECT_EQ(last_reads, c.reads);
    EXPECT_EQ(last_tested, c.tested);
    EXPECT_EQ(last_passing, c.passing);
  }
}

// Filtering comes before limiting: states other than 0 leave web2 and db1, and Limit 1 then keeps
// web2. Zero and negative limits mean no limit.
TEST_F(QueryTest, LimitCountsRowsThatPassTheFilter) {
  EXPECT_THAT(Names("Filter: state != 0\nLimit: 1\n"), ElementsAre("web2"));
  EXPECT_THAT(Names("Limit: 2\n"), ElementsAre("web1", "web2"));
  EXPECT_THAT(Names("Limit: 0\n"), ElementsAre("web1", "web2", "db1"));
  EXPECT_THAT(Names("Limit: -5\n"), ElementsAre("web1", "web2", "db1"));
  // Four queries make four producer calls, so each query asks for its rows exactly once.
  EXPECT_EQ(rows_asked, 4);
}

// Negative operators are not always the complement of positive ones. On a number column both "=
// two" and "!= two" pass nothing, because the value is no number, whereas "!= nan" passes every
// row since NaN differs from everything. On lists web1 passes both "= web" and "!= web", because
// it has one element that equals and one that differs. Negate is the way to get a true complement.
TEST_F(QueryTest, Filters) {
  struct Case {
    // Header lines joined by newlines, without the last one; the loop adds it.
    std::string headers;
    // Expected hosts in table order, since filtering does not reorder rows.
    std::vector<std::string> names;
  };
  // Patterns match anywhere unless anchored, so "disk full" finds web2. Folding pairs single
  // characters: the capital sharp s (U+1E9E) matches the small one in db1's output, but "SS" does
  // not. In the Or and Negate case, states 0 and 2 are combined and then inverted, which leaves
  // db1 with state 1. An empty And passes every row and an empty Or none.
  const Case cases[] = {
      // Numbers: the value read as a double.
      {"Filter: state = 2", {"web2"}},
      {"Filter: state = 2.0", {"web2"}},
      {"Filter: state = 0x1p1", {"web2"}},
      {"Filter: state = 2e0", {"web2"}},
      {"Filter: state =~ 2", {"web2"}},
      {"Filter: state < Inf", {"web1", "web2", "db1"}},
      {"Filter: state > -infinity", {"web1", "web2", "db1"}},
      {"Filter: state = NaN", {}},
      {"Filter: state != nan", {"web1", "web2", "db1"}},
      {"Filter: state >= 1", {"web2", "db1"}},
      {"Filter: state <= 1", {"web1", "db1"}},
      {"Filter: state = two", {}},
      {"Filter: state != two", {}},
      {"Filter: state != ", {}},
      {"Filter: state !=  1", {}},  // a value with a leading blank is no number
      {"Filter: state != 1e999", {}},
      {"Filter: state ~ ^2$", {"web2"}},  // the decimal text
      {"Filter: state !~ 2", {"web1", "db1"}},
      {"Filter: latency >= 1.25", {"web2", "db1"}},
      {"Filter: latency ~ ^0\\.5$", {"web1"}},
      {"Filter: latency ~~ ^2$", {"db1"}},
      // Strings: bytes, patterns, folding.
      {"Filter: name = web1", {"web1"}},
      {"Filter: name != web1", {"web2", "db1"}},
      {"Filter: name < web2", {"web1", "db1"}},
      {"Filter: name >= web", {"web1", "web2"}},
      {"Filter: name > web1", {"web2"}},
      {"Filter: name <= db1", {"db1"}},
      {"Filter: name =~ WEB1", {"web1"}},
      {"Filter: output ~ disk full", {"web2"}},
      {"Filter: output ~ DISK", {}},
      {"Filter: output ~~ DISK", {"web1", "web2"}},
      {"Filter: output !~ disk", {"db1"}},
      {"Filter: output ~ \\bdisk\\s+fu\\w+$", {"web2"}},  // Perl classes
      {"Filter: output =~ warning - STRASSE", {}},        // no full folding
      {"Filter: output =~ warning - STRA\u1e9eE", {"db1"}},
      {"Filter: output ~~ stra\u1e9ee$", {"db1"}},
      {"Filter: output ~ stra\u1e9ee$", {}},
      // Lists.
      {"Filter: groups = web", {"web1", "web2"}},
      {"Filter: groups = linux", {"web1"}},
      {"Filter: groups != web", {"web1"}},    // an element that differs
      {"Filter: groups >= linux", {"web1"}},  // membership
      {"Filter: groups >= lin", {}},
      {"Filter: groups < linux", {"web2", "db1"}},  // no such element; an empty list passes
      {"Filter: groups <= web", {"web1", "web2"}},
      {"Filter: groups > linux", {"web1", "web2"}},
      {"Filter: groups ~ ^we", {"web1", "web2"}},
      {"Filter: groups !~ ^we", {"web1"}},
      {"Filter: groups =~ WEB", {"web1", "web2"}},
      {"Filter: groups !=~ WEB", {"web1"}},
      {"Filter: groups !~~ ^WE", {"web1"}},
      // No value: whether the list is empty.
      {"Filter: groups =", {"db1"}},
      {"Filter: groups !=", {"web1", "web2"}},
      {"Filter: groups = \nNegate:", {"web1", "web2"}},
      // The negated folding operators.
      {"Filter: name !=~ WEB1", {"web2", "db1"}},
      {"Filter: output !~~ DISK", {"db1"}},
      {"Filter: state !=~ 2", {"web1", "db1"}},
      // Combinators.
      {"Filter: state = 0\nFilter: state = 2\nOr: 2\nNegate:", {"db1"}},
      {"Filter: name ~ ^web\nFilter: state > 0", {"web2"}},
      {"Filter: output ~ disk\nFilter: output ~ disk\nOr: 2", {"web1", "web2"}},
      {"And: 0", {"web1", "web2", "db1"}},
      {"Or: 0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(Names(c.headers + "\n"), c.names);
  }
}

// Elements of a mixed list are tested as their text, parts joined by "|";
// a dict filter names a key and tests its value.
TEST_F(QueryTest, FiltersOnMixedListsAndDicts) {
  struct Case {
    std::string headers;
    std::vector<std::string> names;
  };
  // Equality looks at the whole joined text, so "web|disk" finds row a but "disk" alone finds
  // nothing. The bar is escaped in the pattern because it would otherwise mean alternation. "!=
  // OWNER alice" passes b, whose owner is bob, and c, whose missing owner reads as empty text.
  const Case cases[] = {
      {"Filter: members >= web|disk", {"a"}},
      {"Filter: members >= disk", {}},
      {"Filter: members < web|disk", {"b", "c"}},
      {"Filter: members ~ \\|disk$", {"a", "b"}},
      {"Filter: members =", {"c"}},
      {"Filter: members !=", {"a", "b"}},
      {"Filter: ids >= 12", {"a"}},
      {"Filter: ids =", {"b", "c"}},
      {"Filter: vars = OWNER alice", {"a"}},
      {"Filter: vars != OWNER alice", {"b", "c"}},
      {"Filter: vars ~~ owner ^B", {}},  // the key is exact
      {"Filter: vars ~~ OWNER ^B", {"b"}},
      {"Filter: vars = ENV", {"b", "c"}},  // a missing entry is the empty text
      {"Filter: vars =", {"c"}},           // no key: whether the dict is empty
      {"Filter: vars !=", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // Names is tied to hosts, so the request is built here for objs.
    base::Result<QueryResult> r = Run("GET objs\nColumns: name\n" + c.headers + "\n");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    std::vector<std::string> names;
    for (size_t i = 0; i < r->size(); ++i) names.push_back(r->row(i)[0]->str());
    EXPECT_EQ(names, c.names);
  }
}

// A missing cell is output as empty text even in an int column. It is no number either: row b
// fails "state != 5", and summing state is an error although the column is declared as int.
TEST_F(QueryTest, RowsThatLackColumns) {
  base::Result<QueryResult> r = Run("GET partial\n");
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(Cells(*r), ElementsAre(ElementsAre(NewStringValue("a"), NewIntValue(1)),
                                     ElementsAre(NewStringValue("b"), NewStringValue(""))));
  r = Run("GET partial\nColumns: name\nFilter: state != 5\n");
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(Cells(*r), ElementsAre(ElementsAre(NewStringValue("a"))));
  r = Run("GET partial\nStats: sum state\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), R"(livestatus: column "state" is not numeric)");
}

// An ungrouped stats query answers with exactly one row, holding one value per remaining Stats
// entry, even when no row passes the filter.
TEST_F(QueryTest, Stats) {
  struct Case {
    std::string request;
    // The kind of each number matters too. Counts are ints, averages are floats, and sum, min and
    // max come out as ints when the inputs are ints and the result fits. Over no rows the count is
    // int 0 and the aggregates are float 0.
    std::vector<Value> values;
  };
  // As a double the int64 maximum rounds to 2^63, so the sum of big is 2^63 + 2^63 - 2^63 = 2^63.
  // That and the maximum exceed the int64 range and stay floats, while the minimum, -2^63, is
  // exact and becomes an int again.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Summing the string column output succeeds in the first case because no row passes, so no text
  // is met. StatsAnd and StatsOr replace the entries they join: five tests give three counts, each
  // 1, the last being web1 after negation. For i = 1 and 2, std divides by the row count: the mean
  // is 1.5 and the deviation 0.5. suminv gives 1/1 + 1/2 = 1.5, and avginv of 0.5 and 1 gives (2 +
  // 1) / 2 = 1.5.
  const Case cases[] = {
      {"GET hosts\nFilter: state > 5\nStats: state = 0\nStats: sum state\nStats: min state\n"
       "Stats: max state\nStats: avg state\nStats: sum output\n",
       {NewIntValue(0), NewFloatValue(0), NewFloatValue(0), NewFloatValue(0), NewFloatValue(0),
        NewFloatValue(0)}},
      {"GET nums\nFilter: i > 0\nStats: avg i\nStats: sum i\nStats: min i\nStats: max i\n",
       {NewFloatValue(1.5), NewIntValue(3), NewIntValue(1), NewIntValue(2)}},
      {"GET nums\nFilter: i = 1\nFilter: f = 1\nOr: 2\nStats: sum f\nStats: min f\n"
       "Stats: max f\n",
       {NewFloatValue(1.5), NewFloatValue(0.5), NewFloatValue(1)}},
      {"GET nums\nFilter: i = 1\nStats: sum f\nStats: sum i\n",
       {NewFloatValue(0.5), NewIntValue(1)}},
      // Past the int64 range the result stays a float.
      {"GET nums\nStats: sum big\nStats: max big\nStats: min big\n",
       {NewFloatValue(0x1p63), NewFloatValue(0x1p63), NewIntValue(kMin)}},
      // Counts are leaf tests.
      {"GET hosts\nStats: state = 0\nStats: state >= 1\nStats: groups >= web\n"
       "Stats: output ~~ DISK\nStats: output ~ ^$\n",
       {NewIntValue(1), NewIntValue(2), NewIntValue(2), NewIntValue(2), NewIntValue(0)}},
      // Combined counts, as a dashboard asks for unhandled problems.
      {"GET hosts\nStats: state = 0\nStats: state != 0\nStats: groups >= web\nStatsAnd: 2\n"
       "Stats: state = 1\nStats: state = 2\nStatsOr: 2\nStatsNegate:\n",
       {NewIntValue(1), NewIntValue(1), NewIntValue(1)}},
      // Spread and inverses: i is 1, 2 and 0; f is 0.5, 1 and 0.
      {"GET nums\nFilter: i > 0\nStats: std i\nStats: suminv i\nStats: avginv f\n",
       {NewFloatValue(0.5), NewFloatValue(1.5), NewFloatValue(1.5)}},
      {"GET nums\nFilter: i = 1\nStats: std i\n", {NewFloatValue(0)}},
      {"GET nums\nFilter: i > 5\nStats: std i\nStats: suminv i\nStats: avginv i\n",
       {NewFloatValue(0), NewFloatValue(0), NewFloatValue(0)}},
      // Limit and ColumnHeaders do nothing without columns.
      {"GET hosts\nLimit: 1\nColumnHeaders: on\nStats: state >= 0\n", {NewIntValue(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    base::Result<QueryResult> r = Run(c.request);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_THAT(r->columns(), IsEmpty());
    EXPECT_FALSE(r->header());
    // One inner matcher means one row, so this also checks that no second row appears.
    EXPECT_THAT(Cells(*r), ElementsAre(c.values));
  }
}

// With columns, one row per distinct combination of their cells, in order.
TEST_F(QueryTest, StatsGroupedByColumns) {
  // Groups are sorted by their cells, not kept in the order met: states 0, 2, 1 come out as 0, 1,
  // 2. Unlike an ungrouped query, a filter that passes nothing gives no rows at all.
  struct Case {
    std::string request;
    // Stats columns are named stats_1, stats_2 and so on after the grouping columns.
    std::vector<std::string> columns;
    bool header;
    std::vector<std::vector<Value>> rows;
  };
  // In the groups case the filter drops db1, and both remaining lists form a row despite Limit 1,
  // while ColumnHeaders does take effect. In the nums case the group y, 2 is kept although its
  // count is 0.
  const Case cases[] = {
      {"GET hosts\nColumns: state\nStats: state >= 0\nStats: avg latency\n",
       {"state", "stats_1", "stats_2"},
       false,
       {{NewIntValue(0), NewIntValue(1), NewFloatValue(0.5)},
        {NewIntValue(1), NewIntValue(1), NewFloatValue(2)},
        {NewIntValue(2), NewIntValue(1), NewFloatValue(1.25)}}},
      {"GET hosts\nStatsGroupBy: groups\nFilter: name ~ ^web\nStats: sum state\nLimit: 1\n"
       "ColumnHeaders: on\n",
       {"groups", "stats_1"},
       true,
       {{NewListValue({"linux", "web"}), NewIntValue(0)}, {NewListValue({"web"}), NewIntValue(2)}}},
      {"GET nums\nColumns: s i\nFilter: i > 0\nStats: i = 1\n",
       {"s", "i", "stats_1"},
       false,
       {{NewStringValue("x"), NewIntValue(1), NewIntValue(1)},
        {NewStringValue("y"), NewIntValue(2), NewIntValue(0)}}},
      {"GET hosts\nColumns: state\nFilter: state > 5\nStats: state = 0\n",
       {"state", "stats_1"},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    base::Result<QueryResult> r = Run(c.request);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->columns(), c.columns);
    EXPECT_EQ(r->header(), c.header);
    EXPECT_EQ(Cells(*r), c.rows);
  }
}

// The columns all exist, so these requests get past the name check and fail on the cell values.
// The valid count in front does not rescue the answer: one failing aggregate fails the whole
// query.
TEST_F(QueryTest, StatsOverColumnsThatAreNotNumbers) {
  for (std::string stat : {"sum s", "min output", "max groups", "avg name", "std name"}) {
    SCOPED_TRACE(stat);
    // Column s exists only in nums; the other four are columns of hosts. The count below must use
    // a column of the same table.
    const std::string table = stat == "sum s" ? "nums" : "hosts";
    const std::string count = table == "nums" ? "i = 0" : "state = 0";
    base::Result<QueryResult> r =
        Run("GET " + table + "\nStats: " + count + "\nStats: " + stat + "\n");
    ASSERT_FALSE(r.ok());
    // Each function name has three letters and a blank, so the column name starts at index 4.
    EXPECT_EQ(r.error().Text(),
              "livestatus: column " + base::Quote(stat.substr(4)) + " is not numeric");
  }
}

// Evaluate needs only columns and a row that match by position, so this test uses no fixture.
TEST(Evaluate, OneRowWithoutATable) {
  const Column columns[] = {{"name", ColumnType::kString}, {"groups", ColumnType::kList}};
  const Row row = {NewStringValue("web1"), NewListValue({"web", "linux"})};
  EXPECT_TRUE(Evaluate(NewFilterLeaf("groups", Op::kGreaterOrEqual, "web"), columns, row));
  EXPECT_FALSE(Evaluate(NewFilterLeaf("groups", Op::kLess, "web"), columns, row));
  // Here a pattern that does not compile is no error: the leaf is false, and the Not around it
  // makes it true. Execute rejects such a pattern in a request.
  EXPECT_TRUE(Evaluate(NewFilterNot(NewFilterLeaf("name", Op::kMatch, "(")), columns, row));
  EXPECT_FALSE(Evaluate(NewFilterOr({}), columns, row));
  EXPECT_TRUE(Evaluate(NewFilterAnd({}), columns, row));
  // The same pattern twice, once as "~~" and once as "~".
  EXPECT_FALSE(Evaluate(NewFilterAnd({NewFilterLeaf("name", Op::kMatchFold, "WEB"),
                                      NewFilterLeaf("name", Op::kMatch, "WEB")}),
                        columns, row));
}

}  // namespace
