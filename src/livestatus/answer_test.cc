/*
 * Pins the exact bytes of answers in each output format, of the fixed16 line and of plain Value
 * rendering. The Encode tests run Execute over a small in-memory table and compare what Encode
 * makes of the result; the Python formats are also read back by a real interpreter. The framing
 * tests need no table and write into a string writer that can be told to fail.
 */
#include "livestatus/answer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/proc.h"
#include "livestatus/fake_io_test.h"
#include "livestatus/query.h"
#include "livestatus/wire_format.h"

namespace {

namespace base = orvel::base;
using namespace orvel::livestatus;
using orvel::livestatus::testing::StringWriter;

// The answer of "GET t" over a table of these columns and rows, all columns,
// with or without the header row.
QueryResult Answer(const std::vector<std::string>& names, bool header, std::vector<Row> rows) {
  // Each column is declared kString whatever its cells hold; the numbers and lists expected below
  // show that cells are written by their own kind, not by the column's type.
  Table t;
  t.name = "t";
  for (const std::string& name : names) t.columns.push_back({name, ColumnType::kString});
  auto shared = std::make_shared<const std::vector<Row>>(std::move(rows));
  t.rows = [shared](const RowRequest&) { return shared; };
  Tables tables;
  tables.emplace("t", std::move(t));
  Query q{.table = "t",
          .column_headers = header ? ColumnHeadersMode::kOn : ColumnHeadersMode::kOff};
  base::Result<QueryResult> r = Execute(tables, q);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot stand in a function
  // that returns one; a failure goes on with an empty result.
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(*r) : QueryResult();
}

// Each result is encoded as CSV and as JSON, because the two differ in what they keep. CSV passes
// bytes through as they are, even the invalid \xff and a ; inside a cell, while JSON escapes <, >
// and & and turns \xff into U+FFFD.
TEST(Encode, GoldenBodies) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<std::string> columns;
    bool header;
    std::vector<Row> rows;
    std::string csv, json;
  };
  // An empty list, a default Value and a list of one empty string each render as nothing in CSV,
  // hence ;; for three cells, while JSON keeps [], "" and [""] apart. In the last case the second
  // row has one cell for two columns, and the missing one reads as an empty string.
  const Case cases[] = {
      {"one row",
       {"s", "i", "l"},
       false,
       {{NewStringValue("a"), NewIntValue(1), NewListValue({"x", "y"})}},
       "a;1;x,y\n",
       R"([["a",1,["x","y"]]])"},
      {"one row with header",
       {"s", "i", "l"},
       true,
       {{NewStringValue("a"), NewIntValue(1), NewListValue({"x", "y"})}},
       "s;i;l\na;1;x,y\n",
       R"([["s","i","l"],["a",1,["x","y"]]])"},
      {"nothing", {"a"}, false, {}, "", "[]"},
      {"header only", {"a", "b"}, true, {}, "a;b\n", R"([["a","b"]])"},
      {"escaping",
       {"<c>"},
       true,
       {{NewStringValue("<a>&\"\\\n\t\u2028\u2029\xff;b,c")}},
       "<c>\n<a>&\"\\\n\t\u2028\u2029\xff;b,c\n",
       R"([["\u003cc\u003e"],["\u003ca\u003e\u0026\"\\\n\t\u2028\u2029\ufffd;b,c"]])"},
      {"numbers",
       {"a", "b", "c", "d", "e", "f"},
       false,
       {{NewFloatValue(1e-7), NewFloatValue(1e21), NewFloatValue(1.5), NewFloatValue(0),
         NewFloatValue(-0.25), NewIntValue(std::numeric_limits<int64_t>::min())}},
       "0.0000001;1000000000000000000000;1.5;0;-0.25;-9223372036854775808\n",
       "[[1e-7,1e+21,1.5,0,-0.25,-9223372036854775808]]"},
      {"empty list and strings",
       {"a", "b", "c"},
       false,
       {{NewListValue({}), Value(), NewListValue({""})}},
       ";;\n",
       R"([[[],"",[""]]])"},
      {"floats JSON cannot hold",
       {"a", "b", "c"},
       false,
       {{NewFloatValue(inf), NewFloatValue(-inf), NewFloatValue(std::nan(""))}},
       "+Inf;-Inf;NaN\n",
       "[[null,null,null]]"},
      {"several rows, one short",
       {"n", "m"},
       false,
       {{NewIntValue(1), NewIntValue(3)}, {NewIntValue(2)}},
       "1;3\n2;\n",
       R"([[1,3],[2,""]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QueryResult r = Answer(c.columns, c.header, c.rows);
    EXPECT_EQ(Encode(OutputFormat::kCSV, r), c.csv);
    EXPECT_EQ(Encode(OutputFormat::kJSON, r), c.json);
  }
}

// One answer with every kind of cell, in every format; Separators change
// every separator of the CSV form and nothing else.
TEST(Encode, EveryFormat) {
  // The row mixes valid two-byte UTF-8 with the invalid byte \xff, and a pair of strings with a
  // pair of string and number. The dict is given OWNER first, but each format is expected to write
  // ENV first.
  const QueryResult r =
      Answer({"s", "i", "f", "l", "pairs", "ids", "vars"}, true,
             {{NewStringValue("w\u00e9b \"1\"\n\xff"), NewIntValue(-3), NewFloatValue(0.25),
               NewListValue({"a", "b"}),
               NewMixedListValue({NewListValue({"web", "http"}),
                                  NewMixedListValue({NewStringValue("db"), NewIntValue(2)})}),
               NewMixedListValue({NewIntValue(7), NewIntValue(12)}),
               NewDictValue({{"OWNER", "al"}, {"ENV", "\U0001F600"}})}});
  struct Case {
    OutputFormat format;
    Separators seps;
    std::string want;
  };
  // The second case sets \x01 to end rows, \x02 between cells, \x03 between list elements and \x04
  // inside pairs and dict entries. Its string is cut into pieces because a C++ hex escape takes
  // every hex digit that follows: \x02f would be one character, not \x02 and f.
  const Case cases[] = {
      {OutputFormat::kCSV,
       {},
       "s;i;f;l;pairs;ids;vars\n"
       "w\u00e9b \"1\"\n\xff;-3;0.25;a,b;web|http,db|2;7,12;ENV|\U0001F600,OWNER|al\n"},
      {OutputFormat::kCSV,
       {'\x01', '\x02', '\x03', '\x04'},
       "s\x02i\x02"
       "f\x02l\x02pairs\x02ids\x02vars\x01"
       "w\u00e9b \"1\"\n\xff\x02-3\x02"
       "0.25\x02"
       "a\x03"
       "b\x02web\x04http\x03"
       "db\x04"
       "2\x02"
       "7\x03"
       "12\x02"
       "ENV\x04\U0001F600\x03OWNER\x04"
       "al\x01"},
      {OutputFormat::kJSON,
       {},
       R"([["s","i","f","l","pairs","ids","vars"],)"
       "[\"w\u00e9b \\\"1\\\"\\n\\ufffd\",-3,0.25,"
       R"(["a","b"],[["web","http"],["db",2]],[7,12],)"
       "{\"ENV\":\"\U0001F600\",\"OWNER\":\"al\"}]]"},
      {OutputFormat::kWrappedJSON,
       {},
       R"({"columns":["s","i","f","l","pairs","ids","vars"],)"
       "\"data\":[[\"w\u00e9b \\\"1\\\"\\n\\ufffd\",-3,0.25,"
       R"(["a","b"],[["web","http"],["db",2]],[7,12],)"
       "{\"ENV\":\"\U0001F600\",\"OWNER\":\"al\"}]],\"total_count\":1}"},
      {OutputFormat::kPython3,
       {},
       R"([["s","i","f","l","pairs","ids","vars"],)"
       R"(["w\xe9b \"1\"\n\ufffd",-3,0.25,["a","b"],[["web","http"],["db",2]],[7,12],)"
       R"({"ENV":"\U0001f600","OWNER":"al"}]])"},
      {OutputFormat::kPython,
       {},
       R"([[u"s",u"i",u"f",u"l",u"pairs",u"ids",u"vars"],)"
       R"([u"w\xe9b \"1\"\n\ufffd",-3,0.25,[u"a",u"b"],[[u"web",u"http"],[u"db",2]],[7,12],)"
       R"({u"ENV":u"\U0001f600",u"OWNER":u"al"}]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    EXPECT_EQ(Encode(c.format, c.seps, r), c.want);
  }
  // No rows and no header.
  const QueryResult none = Answer({"a"}, false, {});
  // Without the header flag the columns key is left out, not written as an empty array.
  EXPECT_EQ(Encode(OutputFormat::kWrappedJSON, none), R"({"data":[],"total_count":0})");
  EXPECT_EQ(Encode(OutputFormat::kPython, none), "[]");
}

// What Python reads from the python formats is what JSON readers read from
// the JSON one.
TEST(Encode, PythonFormatsReadBackAsTheirJSON) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const QueryResult r =
      Answer({"s", "l", "d"}, true,
             {{NewStringValue("tab\there \\ 'q' \x7f \u2028 \U0001F600"),
               NewMixedListValue({NewListValue({"h", "s"}), NewIntValue(-1), NewFloatValue(1e-7)}),
               NewDictValue({{"K", "v\"\n"}})},
              {NewStringValue(""), NewMixedListValue({}), NewDictValue({})}});
  const std::string json = Encode(OutputFormat::kJSON, r);
  // Python 3 accepts the u prefix too, so one interpreter can check both formats.
  for (const OutputFormat format : {OutputFormat::kPython, OutputFormat::kPython3}) {
    SCOPED_TRACE(static_cast<int>(format));
    base::proc::OutputBuffer out(1 << 16), err(1 << 16);
    // The script gets the Python text as argv[1] and the JSON as argv[2], parses each and compares
    // the values, so differences in escaping do not matter. literal_eval takes literals only, and
    // end='' leaves exactly the word equal on stdout.
    base::proc::Command cmd{
        .path = "/usr/bin/python3",
        .args = {"-c",
                 "import ast, json, sys\n"
                 "a, b = ast.literal_eval(sys.argv[1]), json.loads(sys.argv[2])\n"
                 "print('equal' if a == b else repr(a) + ' != ' + repr(b), end='')",
                 Encode(format, r), json},
        .env = std::vector<std::string>{"PYTHONIOENCODING=utf-8"}};
    cmd.on_stdout = out.Writer();
    cmd.on_stderr = err.Writer();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(30));
    base::Result<base::proc::Exit> exit = base::proc::Run(ctx, std::move(cmd));
    cancel();
    ASSERT_TRUE(exit.ok()) << exit.error().Text();
    // Checked before the output, so that a script error shows Python's own message from stderr.
    ASSERT_EQ(exit->exit_code, 0) << err.text();
    EXPECT_EQ(out.text(), "equal");
  }
}

TEST(Encode, StatsAnswers) {
  Table t{.name = "t", .columns = {{"n", ColumnType::kInt}}, .rows = [](const RowRequest&) {
            return std::make_shared<const std::vector<Row>>(
                std::vector<Row>{{NewIntValue(1)}, {NewIntValue(2)}});
          }};
  Tables tables;
  tables.emplace("t", std::move(t));
  struct Case {
    std::string filter;
    std::string csv, json;
  };
  // Over the rows 1 and 2 the count of n >= 0 is 2, the sum 3 and the average 3 / 2 = 1.5. When
  // the filter lets no row through there is still one row of zeros, and the average of nothing is
  // 0.
  const Case cases[] = {
      {"", "2;3;1.5\n", "[[2,3,1.5]]"},
      {"Filter: n > 5\n", "0;0;0\n", "[[0,0,0]]"},  // the float 0 writes as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // Headers are asked for, yet the expected bodies begin with the numbers: this query of stats
    // alone gets no row of names.
    Query q{.table = "t",
            .stats = {{"n", Op::kGreaterOrEqual, "0", AggKind::kCount},
                      {"n", Op::kEqual, "", AggKind::kSum},
                      {"n", Op::kEqual, "", AggKind::kAvg}},
            .column_headers = ColumnHeadersMode::kOn};
    if (!c.filter.empty()) q.filter = NewFilterLeaf("n", Op::kGreater, "5");
    base::Result<QueryResult> r = Execute(tables, q);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Encode(OutputFormat::kCSV, *r), c.csv);
    EXPECT_EQ(Encode(OutputFormat::kJSON, *r), c.json);
  }
}

TEST(Value, RenderAndKinds) {
  EXPECT_EQ(Value().kind(), ValueKind::kString);
  EXPECT_EQ(Value().Render(), "");
  EXPECT_EQ(NewIntValue(-42).Render(), "-42");
  // Enough digits to read back as the same double, which is not 0.3.
  EXPECT_EQ(NewFloatValue(0.1 + 0.2).Render(), "0.30000000000000004");
  // Commas inside an element are not escaped, so two elements can look like three.
  EXPECT_EQ(NewListValue({"a", "b,c"}).Render(), "a,b,c");
  // Accessors of another kind give zero values.
  EXPECT_EQ(NewIntValue(3).str(), "");
  EXPECT_EQ(NewStringValue("3").i(), 0);
  EXPECT_TRUE(NewFloatValue(3).list().empty());
  EXPECT_NE(NewIntValue(3), NewFloatValue(3));
}

TEST(WriteFramed, StatusLineAndBody) {
  struct Case {
    ResponseHeader header;
    int status;
    std::string body;
    std::string want;
  };
  // Three digits of length leave eight blanks of padding, against nine for the 12-byte body, so
  // the status line stays 16 bytes.
  const std::string body117(117, 'e');
  const Case cases[] = {
      {ResponseHeader::kFixed16, 200, "[[\"web1\",0]]", "200          12\n[[\"web1\",0]]"},
      {ResponseHeader::kFixed16, 404, body117, "404         117\n" + body117},
      {ResponseHeader::kFixed16, 200, "", "200           0\n"},
      {ResponseHeader::kOff, 200, "a;1\n", "a;1\n"},
      {ResponseHeader::kOff, 400, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    StringWriter w;
    ASSERT_TRUE(WriteFramed(w, c.header, c.status, c.body).ok());
    EXPECT_EQ(w.out, c.want);
    if (c.header == ResponseHeader::kFixed16) {
      EXPECT_EQ(w.out.size() - c.body.size(), kFixed16Size);
    }
  }
}

TEST(WriteFramed, WriteFailuresAreWrapped) {
  struct Case {
    ResponseHeader header;
    int fail_at;
    std::string text;
  };
  // fail_at is the index of the write that fails. With framing the status line is write 0 and the
  // body write 1; without it the body is write 0, so the same index yields a different message.
  const Case cases[] = {
      {ResponseHeader::kFixed16, 0, "livestatus: write fixed16 header: broken pipe"},
      {ResponseHeader::kFixed16, 1, "livestatus: write body: broken pipe"},
      {ResponseHeader::kOff, 0, "livestatus: write body: broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StringWriter w(c.fail_at);
    base::Status st = WriteFramed(w, c.header, 200, "body");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.text);
  }
}

}  // namespace
