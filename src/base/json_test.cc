/*
 * Pins the exact bytes and error texts of the JSON writer, reader and member tables by running
 * tables of inputs against expected results. Writer tests append to a string the test owns and
 * then look at the writer's status; reader tests pull values in document order and finish with
 * End, which rejects trailing input. SkipAll drives the path that passes over a value, while
 * ReadResult drives ReadObject with a callback per member, so malformed text is tried through
 * both. Most error cases compare whole messages with their offsets, so a change of wording or of
 * the reported position fails here.
 */
#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace base = orvel::base;
using base::JSONMembers;
using base::JSONNames;
using base::JSONReader;
using base::JSONWriter;
using base::Status;
using ::testing::HasSubstr;

// AppendJSONString adds to the end of its output, so starting from an empty string makes the
// result exactly one literal, both quotes included.
std::string Encoded(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

TEST(JSONWriter, EscapesStringsForTheWire) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Each byte that is not valid UTF-8 becomes one replacement escape.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The free function and the writer's String must agree byte for byte, so each case goes
    // through both.
    EXPECT_EQ(Encoded(c.in), c.want);
    std::string out;
    JSONWriter w(out);
    w.String(c.in);
    EXPECT_EQ(out, c.want);
  }
}

// The plain check runs 16 bytes at a time with an overlapping last block:
// a byte to escape is found at every place of every length around those
// blocks, and AppendJSONString escapes it either way.
TEST(JSONPlain, FindsAByteToEscapeAtEveryPlace) {
  // The lengths sit on and around multiples of 16. With 17 bytes, one block covers 0 to 15 and the
  // overlapping last one covers 1 to 16. Length 0 counts as plain and skips the inner loop.
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 48}) {
    const std::string plain(n, 'a');
    EXPECT_TRUE(base::JSONPlain(plain)) << n;
    EXPECT_EQ(Encoded(plain), "\"" + plain + "\"");
    for (size_t at = 0; at < n; ++at) {
      // The last two bytes are negative where char is signed, so a signed comparison with a lower
      // bound would treat them differently from an unsigned one. They must be reported as not
      // plain either way.
      for (char bad : {'"', '\\', '<', '>', '&', '\x1f', '\x80', '\xff'}) {
        std::string s = plain;
        s[at] = bad;
        SCOPED_TRACE(testing::Message()
                     << "n=" << n << " at=" << at << " byte=" << static_cast<int>(bad));
        EXPECT_FALSE(base::JSONPlain(s));
        EXPECT_NE(Encoded(s), "\"" + s + "\"");
      }
    }
  }
  // These are the ASCII neighbours of the bytes that need escaping, such as '!' and '#' around the
  // quote, '%' and the apostrophe around '&', and '[' and ']' around the backslash. A range check
  // that is off by one at either end fails here. The text is longer than 16 bytes, so it also
  // reaches the block code.
  EXPECT_TRUE(base::JSONPlain("~ !#$%'()*+,-./09:;=?@AZ[]^_`az{|}\x7f"));
}

TEST(JSONWriter, WritesMembersInOrderCompact) {
  // The text already in the output must survive, and the writer must not put a comma between it
  // and the first value.
  std::string out = "prefix:";
  JSONWriter w(out);
  // The calls give only keys and values; commas and colons come from the writer's own state. A
  // nested value must leave that state right for its parent, which is why "at" follows the closed
  // "data" object. The instant is 12:00:00.5 UTC, shown in a zone 7200 seconds ahead as
  // 14:00:00.5+02:00 with the trailing zeros of the fraction dropped.
  w.BeginObject()
      .Key("v")
      .Int(2)
      .Key("type")
      .String("check_executed")
      .Key("seq")
      .Uint(0)
      .Key("data")
      .BeginObject()
      .Key("status")
      .String("OK")
      .Key("latency_ns")
      .Int(-5)
      .Key("contacts")
      .BeginArray()
      .String("a")
      .String("b")
      .EndArray()
      .Key("empty")
      .BeginArray()
      .EndArray()
      .Key("none")
      .Null()
      .Key("nested")
      .BeginObject()
      .EndObject()
      .Key("ok")
      .Bool(true)
      .Key("bad")
      .Bool(false)
      .EndObject()
      .Key("at")
      .Instant(base::Time(absl::FromUnixNanos(1772366400'500000000), absl::FixedTimeZone(7200)))
      .EndObject();
  ASSERT_TRUE(w.status().ok());
  EXPECT_EQ(out, R"(prefix:{"v":2,"type":"check_executed","seq":0,"data":{"status":"OK",)"
                 R"("latency_ns":-5,"contacts":["a","b"],"empty":[],"none":null,"nested":{},)"
                 R"("ok":true,"bad":false},"at":"2026-03-01T14:00:00.5+02:00"})");
}

TEST(JSONWriter, IndentedPutsEachMemberOnItsOwnLine) {
  struct Case {
    const char* name;
    // Each case is a function rather than a text because the writer is made inside the loop, and
    // the calls must run against that fresh writer and its own output.
    std::function<void(JSONWriter&)> write;
    std::string want;
  } cases[] = {
      {"empty array", [](JSONWriter& w) { w.BeginArray().EndArray(); }, "[]"},
      {"scalar", [](JSONWriter& w) { w.Int(3); }, "3"},
      {"nested",
       [](JSONWriter& w) {
         // Nesting sets the indent: "x" lies inside an array, an object and a list, so it gets
         // three times two spaces. Empty containers stay on one line, and the raw value is
         // compacted to {"k":[1,2]} rather than laid out with the indent.
         w.BeginArray()
             .BeginObject()
             .Key("a")
             .Int(1)
             .Key("empty")
             .BeginArray()
             .EndArray()
             .Key("none")
             .BeginObject()
             .EndObject()
             .Key("list")
             .BeginArray()
             .String("x")
             .Bool(false)
             .EndArray()
             .Key("raw")
             .Raw(R"({ "k" : [1, 2] })")
             .EndObject()
             .Int(2)
             .EndArray();
       },
       "[\n"
       "  {\n"
       "    \"a\": 1,\n"
       "    \"empty\": [],\n"
       "    \"none\": {},\n"
       "    \"list\": [\n"
       "      \"x\",\n"
       "      false\n"
       "    ],\n"
       "    \"raw\": {\"k\":[1,2]}\n"
       "  },\n"
       "  2\n"
       "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    JSONWriter w(out, "  ");
    c.write(w);
    ASSERT_TRUE(w.status().ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(JSONWriter, WritesNumbersAsTheWireRulesSay) {
  struct Case {
    double v;
    const char* want;
  };
  // The form changes at fixed sizes: 1e-6 is still written out as 0.000001 but 1e-7 takes an
  // exponent, and 1e20 is written in full while 1e21 becomes 1e+21. A positive exponent carries
  // its plus sign, negative zero keeps its minus, and digits are the shortest that read back as
  // the same double, so 0.1 stays 0.1.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    JSONWriter w(out);
    w.Double(c.v);
    EXPECT_TRUE(w.status().ok());
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  JSONWriter w(out);
  // The 64-bit limits must not pass through a double, which holds integers exactly only up to
  // 2^53: the largest uint64_t would come out as 18446744073709551616, one too high.
  w.BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Int(std::numeric_limits<int64_t>::max())
      .Uint(std::numeric_limits<uint64_t>::max())
      .EndArray();
  EXPECT_EQ(out, "[-9223372036854775808,9223372036854775807,18446744073709551615]");
}

TEST(JSONWriter, NonFiniteFloatIsAnErrorThatSticks) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    JSONWriter w(out);
    // The writer stays callable after the failure, and the first error is kept. In the two
    // infinity cases the later NaN would change the message if a second error replaced the first;
    // the NaN case cannot tell them apart.
    w.BeginObject().Key("flap_value").Double(c.v).Key("x").Double(std::nan("")).EndObject();
    ASSERT_FALSE(w.status().ok());
    EXPECT_EQ(w.status().error().Text(), c.want);
  }
}

TEST(JSONWriter, RawValuesAreCheckedCompactedAndEscaped) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {"", "null"},
      {R"({ "verb" : "add_comment" , "args" : [1, 2.5, true, null] })",
       R"({"verb":"add_comment","args":[1,2.5,true,null]})"},
      {" \"a b\\\" <c> & d\" ", R"("a b\" \u003cc\u003e \u0026 d")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"[\n]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string out;
    JSONWriter w(out);
    w.BeginArray().Raw(c.raw).EndArray();
    ASSERT_TRUE(w.status().ok()) << w.status().ToString();
    EXPECT_EQ(out, "[" + c.want + "]");
  }

  // Raw takes exactly one complete value, so two objects side by side fail just as a cut literal
  // or a trailing comma does.
  for (std::string_view bad : {"{", "[1,]", "{} {}", "tru", "'x'"}) {
    SCOPED_TRACE(bad);
    std::string out;
    JSONWriter w(out);
    w.Raw(bad);
    ASSERT_FALSE(w.status().ok());
    EXPECT_THAT(w.status().error().Text(), HasSubstr("json: invalid raw value: "));
  }
}

// Runs the reader over one whole value, as a decoder that skips it would.
Status SkipAll(std::string_view text) {
  JSONReader r(text);
  if (Status st = r.Skip(); !st.ok()) return st;
  // Skip stops after one value, so it is End that rejects what follows. For 01 the number ends
  // after the 0, and the 1 is then reported as a character after the top-level value.
  return r.End();
}

TEST(JSONReader, WalksEveryTokenKind) {
  const std::string text =
      " {\"s\":\"x\\ty\", \"i\":-42, \"u\":18446744073709551615, \"d\":-1.25e-3,\n"
      "  \"t\":true, \"f\":false, \"n\":null, \"a\":[1,[2]], \"o\":{}} \r\n\t";
  JSONReader r(text);
  // Peek passes the leading space and tells the type without consuming the value, so BeginObject
  // still finds the brace.
  EXPECT_EQ(r.Peek(), base::JSONType::kObject);
  ASSERT_TRUE(r.BeginObject().ok());
  // The previous value must be fully consumed before this asks for the next member. ASSERT macros
  // return from the enclosing function, which here is the lambda, so a failure is recorded but the
  // test body carries on.
  auto next = [&](std::string_view want) {
    base::Result<bool> more = r.NextMember();
    ASSERT_TRUE(more.ok()) << more.error().Text();
    ASSERT_TRUE(*more);
    EXPECT_EQ(r.member(), want);
  };
  next("s");
  EXPECT_EQ(r.Peek(), base::JSONType::kString);
  EXPECT_EQ(*r.String(), "x\ty");
  next("i");
  EXPECT_EQ(*r.Int64(), -42);
  next("u");
  // This value fits only the unsigned read; Int64 fails above 9223372036854775807.
  EXPECT_EQ(*r.Uint64(), std::numeric_limits<uint64_t>::max());
  next("d");
  EXPECT_EQ(*r.Double(), -1.25e-3);
  next("t");
  EXPECT_EQ(*r.Bool(), true);
  next("f");
  EXPECT_EQ(r.Peek(), base::JSONType::kBool);
  EXPECT_EQ(*r.Bool(), false);
  next("n");
  EXPECT_EQ(r.Peek(), base::JSONType::kNull);
  EXPECT_TRUE(r.Null());
  next("a");
  ASSERT_TRUE(r.BeginArray().ok());
  EXPECT_TRUE(*r.NextElement());
  EXPECT_EQ(*r.Int64(), 1);
  EXPECT_TRUE(*r.NextElement());
  // Raw hands back the source text of the whole nested array and moves past it, so the next
  // NextElement call sees the outer closing bracket.
  EXPECT_EQ(*r.Raw(), "[2]");
  // A false result also consumes the closing bracket: there is no separate call to end the array,
  // and the next step already asks for member "o".
  EXPECT_FALSE(*r.NextElement());
  next("o");
  EXPECT_TRUE(r.Skip().ok());
  EXPECT_FALSE(*r.NextMember());
  // End accepts trailing white space, here a space, CR, LF and tab, and afterwards Peek has no
  // value left to report.
  EXPECT_TRUE(r.End().ok());
  EXPECT_EQ(r.Peek(), base::JSONType::kNone);
}

TEST(JSONReader, UnescapesStringsAsTheReferenceDoes) {
  struct Case {
    std::string json, want;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u003cb\u003e \u0026")", "<b> &"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("x\ud800y")", "x\xef\xbf\xbdy"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xed\xa0\x80\\n\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\n"},
      {"\"\xe2\x80\xa8\"", "\xe2\x80\xa8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    JSONReader r(c.json);
    // The result is a view, so it is compared while both the reader and the input text are still
    // alive.
    base::Result<std::string_view> s = r.String();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(*s, c.want);
    EXPECT_TRUE(r.End().ok());
    // Skipping must accept whatever String accepts, including lone surrogates and invalid UTF-8,
    // or an unknown member could fail a record that a known one would not.
    EXPECT_TRUE(SkipAll(c.json).ok());
  }
}

TEST(JSONReader, StringsRoundTripThroughTheWriter) {
  // These hold the characters that the writer rewrites, such as '<', '&', controls and U+2028.
  // Reading undoes each escape, so valid UTF-8 returns byte for byte.
  const std::string texts[] = {
      "",
      "<b>output</b> & more",
      "line1\nline2\t\"quoted\" \\",
      std::string("\x00\x1f\x7f", 3),
      "\xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x98\x80",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string json = Encoded(text);
    JSONReader r(json);
    EXPECT_EQ(*r.String(), text);
  }
  // Invalid UTF-8 comes back as replacement characters.
  const std::string invalid = Encoded("a\xff");
  JSONReader r(invalid);
  EXPECT_EQ(*r.String(), "a\xef\xbf\xbd");
}

TEST(JSONReader, NumbersReadAsTheirTypeOrFail) {
  struct IntCase {
    const char* json;
    std::optional<int64_t> want;
  };
  // An empty want means that the read must fail. The limits are tried exactly and one step beyond.
  // A fraction or an exponent rules a number out by its spelling, so 1.0 and 1e3 fail although
  // their values are whole.
  const IntCase ints[] = {
      {"0", 0},
      {"-0", 0},
      {"7", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.json);
    JSONReader r(c.json);
    base::Result<int64_t> v = r.Int64();
    ASSERT_EQ(v.ok(), c.want.has_value());
    if (v.ok()) {
      EXPECT_EQ(*v, *c.want);
    } else {
      // The message quotes the number as it was written and gives the offset of its first byte,
      // not of the digit where it overflowed.
      EXPECT_EQ(v.error().Text(),
                "json: cannot read number " + std::string(c.json) + " as int64 at offset 0");
    }
  }

  struct UintCase {
    const char* json;
    std::optional<uint64_t> want;
  };
  // Any minus sign fails the unsigned read, even in -0, which Int64 reads as 0.
  const UintCase uints[] = {
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"2.5", std::nullopt},
  };
  for (const UintCase& c : uints) {
    SCOPED_TRACE(c.json);
    JSONReader r(c.json);
    base::Result<uint64_t> v = r.Uint64();
    ASSERT_EQ(v.ok(), c.want.has_value());
    if (v.ok()) {
      EXPECT_EQ(*v, *c.want);
    }
  }

  struct DoubleCase {
    const char* json;
    std::optional<double> want;
  };
  // The two ends of the range differ: 1e-400 is too small for a double and quietly becomes 0,
  // while 1e400 is too large and is an error. A whole number with more digits than a double can
  // hold is rounded to the nearest one.
  const DoubleCase doubles[] = {
      {"0", 0.0},
      {"-0.0", -0.0},
      {"0.1", 0.1},
      {"1E+2", 100.0},
      {"1e-7", 1e-7},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e-400", 0.0},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
  };
  for (const DoubleCase& c : doubles) {
    SCOPED_TRACE(c.json);
    JSONReader r(c.json);
    base::Result<double> v = r.Double();
    ASSERT_EQ(v.ok(), c.want.has_value());
    if (v.ok()) {
      EXPECT_EQ(*v, *c.want);
    }
  }
}

TEST(JSONReader, MalformedInputNamesTheProblemAndOffset) {
  struct Case {
    std::string json;
    const char* want;
  };
  // Offsets count bytes from 0 and point at the offending byte, or equal the text's length when
  // the input ran out. In {"a":1,} the comma is byte 6 and the brace that should have been a key
  // is byte 7. A leading byte order mark is not skipped, so its first byte is reported. Bytes that
  // do not print appear as escapes in the message.
  const Case cases[] = {
      {"", "json: unexpected end of input at offset 0"},
      {"   ", "json: unexpected end of input at offset 3"},
      {"{", "json: unexpected end of input at offset 1"},
      {R"({"a":1,})",
       "json: invalid character '}' looking for beginning of object key string at offset 7"},
      {R"({"a" 1})", "json: invalid character '1' after object key at offset 5"},
      {R"({"a":1 "b":2})", "json: invalid character '\"' after object key:value pair at offset 7"},
      {R"({a:1})",
       "json: invalid character 'a' looking for beginning of object key string at offset 1"},
      {"[1 2]", "json: invalid character '2' after array element at offset 3"},
      {"[1,]", "json: invalid character ']' looking for beginning of value at offset 3"},
      {R"({"a":1])", "json: invalid character ']' after object key:value pair at offset 6"},
      {"\"a\x01\"", "json: invalid character '\\x01' in string literal at offset 2"},
      {"\"a\nb\"", "json: invalid character '\\n' in string literal at offset 2"},
      {R"("\q")", "json: invalid character 'q' in string escape code at offset 2"},
      {R"("\u12g4")",
       "json: invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {R"("\u12)", "json: unexpected end of input at offset 5"},
      {R"("abc)", "json: unexpected end of input at offset 4"},
      {"01", "json: invalid character '1' after top-level value at offset 1"},
      {"-", "json: unexpected end of input at offset 1"},
      {"-x", "json: invalid character 'x' in numeric literal at offset 1"},
      {"1.", "json: unexpected end of input at offset 2"},
      {"1.e5", "json: invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+", "json: unexpected end of input at offset 3"},
      {"1ex", "json: invalid character 'x' in exponent of numeric literal at offset 2"},
      {"tru", "json: unexpected end of input at offset 3"},
      {"nul1", "json: invalid character '1' in literal null at offset 3"},
      {"'x'", "json: invalid character '\\'' looking for beginning of value at offset 0"},
      {"{} x", "json: invalid character 'x' after top-level value at offset 3"},
      {"\xef\xbb\xbf{}",
       "json: invalid character '\\xef' looking for beginning of value at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Status st = SkipAll(c.json);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST(JSONReader, NestingIsBounded) {
  // The limit is inclusive: 10000 open arrays are accepted and one more fails. Both texts are
  // balanced, so depth is the only thing that can be wrong with them.
  const std::string deep_ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(SkipAll(deep_ok).ok());
  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  Status st = SkipAll(too_deep);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Text(), HasSubstr("exceeded max depth"));
}

TEST(JSONReader, WrongTypeSaysWhatWasFound) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The offset is that of the value, after any white space. The found type is named only for a
  // value that starts properly: "nope" begins like null, so it fails as a broken literal at its
  // second byte.
  const Case cases[] = {
      {"12", "json: expected string, found number at offset 0"},
      {" {}", "json: expected string, found object at offset 1"},
      {"[]", "json: expected string, found array at offset 0"},
      {"true", "json: expected string, found boolean at offset 0"},
      {"null", "json: expected string, found null at offset 0"},
      {"nope", "json: invalid character 'o' in literal null at offset 1"},
      {"}", "json: invalid character '}' looking for beginning of value at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    JSONReader r(c.json);
    base::Result<std::string_view> s = r.String();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.want);
  }
  // A quoted number is a string and is not converted.
  JSONReader r(R"("5")");
  base::Result<int64_t> v = r.Int64();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Text(), "json: expected number, found string at offset 0");
}

TEST(JSONMembers, FindsNamesUnderEitherRule) {
  // Find returns the position of a name in this list, or -1, and callers switch on that position.
  // The exact table below holds only the first five names, so "S" and the long name have no match
  // there under any spelling.
  const JSONMembers fold(JSONNames::kFoldCase,
                         {"status", "output", "latency_ns", "kind", "id", "s",
                          "a_member_name_that_is_longer_than_the_buckets_are_wide"});
  const JSONMembers exact(JSONNames::kExact, {"status", "output", "latency_ns", "kind", "id"});
  struct Case {
    std::string name;
    int fold, exact;
  };
  // Folding can change the length in bytes: U+017F takes two, so "\xc5\xbftatus" has seven bytes
  // and still matches the six of "status". A key therefore cannot be ruled out by length alone
  // under kFoldCase. An accented letter such as the one in "st\xc3\xa4tus" does not fold to its
  // plain form.
  const Case cases[] = {
      {"status", 0, 0},
      {"Status", 0, -1},
      {"STATUS", 0, -1},
      {"latency_NS", 2, -1},
      {"\xc5\xbftatus", 0, -1},    // U+017F LONG S folds to s
      {"\xe2\x84\xaaind", 3, -1},  // U+212A KELVIN SIGN folds to k
      {"\xc4\xb1"
       "d",
       4, -1},  // U+0131 DOTLESS I folds to i
      {"\xc4\xb0"
       "D",
       4, -1},  // U+0130 I WITH DOT folds to i
      {"st\xc3\xa4tus", -1, -1},
      {"statu", -1, -1},
      {"statuss", -1, -1},
      {"", -1, -1},
      {"S", 5, -1},
      {"A_MEMBER_NAME_THAT_IS_LONGER_THAN_THE_BUCKETS_ARE_WIDE", 6, -1},
      {"a_member_name_that_is_longer_than_the_buckets_are_wide!", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold.Find(c.name), c.fold);
    EXPECT_EQ(exact.Find(c.name), c.exact);
  }
  // An exact match wins over an earlier key that only folds to the name.
  const JSONMembers both(JSONNames::kFoldCase, {"Name", "name"});
  EXPECT_EQ(both.Find("name"), 1);
  EXPECT_EQ(both.Find("Name"), 0);
  // With no exact match, the first key in the list that folds to the name is taken.
  EXPECT_EQ(both.Find("NAME"), 0);
}

// A record as a hand-written FromJSON fills it.
struct CheckRecord {
  // Starts as something other than empty so that a test can tell a member that was never read from
  // one that was read as "".
  std::string status = "unset";
  std::string output;
  int64_t latency_ns = 0;
  double flap = 0;
  bool flapping = false;
  uint64_t seq = 0;
  base::Time at;
};

// Tests look for this with base::Is after ReadObject has put a member name in front of its text,
// so wrapping must keep the original error findable.
const base::Error kErrBadStatus("test: bad status");

Status ReadResult(JSONReader& r, CheckRecord& out, JSONNames rule) {
  // Both tables must list the same names in the same order, as the one switch below serves both by
  // position. A name added to one needs its place in the other and a new case. Being static, they
  // are built once, on the first call.
  static const JSONMembers kFold(
      JSONNames::kFoldCase, {"status", "output", "latency_ns", "flap", "flapping", "seq", "at"});
  static const JSONMembers kExact(
      JSONNames::kExact, {"status", "output", "latency_ns", "flap", "flapping", "seq", "at"});
  // ReadObject matches each member name against the table and calls back with its position; the
  // callback then reads the value from the same reader. Members that match no name do not arrive
  // here, as ReadObject skips them itself.
  return r.ReadObject(rule == JSONNames::kExact ? kExact : kFold, [&](int m) -> Status {
    switch (m) {
      case 0:
        if (Status st = r.Read(out.status); !st.ok()) return st;
        // A check of the value, made after the read has succeeded, fails the whole object just as
        // a read error does.
        if (out.status == "bogus") return kErrBadStatus;
        return base::OkStatus();
      case 1:
        return r.Read(out.output);
      case 2:
        return r.Read(out.latency_ns);
      case 3:
        return r.Read(out.flap);
      case 4:
        return r.Read(out.flapping);
      case 5:
        return r.Read(out.seq);
      case 6:
        return r.Read(out.at);
    }
    return base::OkStatus();
  });
}

base::Result<CheckRecord> DecodeResult(std::string_view text, JSONNames rule) {
  JSONReader r(text);
  CheckRecord out;
  if (Status st = ReadResult(r, out, rule); !st.ok()) return st.error();
  // ReadResult stops at the closing brace, so this is what rejects a second value after the
  // record.
  if (Status st = r.End(); !st.ok()) return st.error();
  return out;
}

TEST(JSONReaderReadObject, AppliesTheMemberRules) {
  // "x" and "extra" match no name and are passed over whole, whatever they nest. "Status",
  // "OUTPUT" and "Flapping" reach their fields only because this table folds case.
  base::Result<CheckRecord> got = DecodeResult(
      R"({"Status":"OK","x":{"deep":[1,{"y":null}]},"OUTPUT":"a\u003cb","latency_ns":5,)"
      R"("latency_ns":7,"flap":0.25,"Flapping":true,"seq":9,"output":null,)"
      R"("at":"2026-03-01T14:00:00.5+02:00","extra":"ignored"})",
      JSONNames::kFoldCase);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->status, "OK");
  EXPECT_EQ(got->output, "a<b");  // null leaves the earlier value
  EXPECT_EQ(got->latency_ns, 7);  // the last duplicate wins
  EXPECT_EQ(got->flap, 0.25);
  EXPECT_TRUE(got->flapping);
  EXPECT_EQ(got->seq, 9u);
  EXPECT_EQ(base::FormatRFC3339Nano(got->at), "2026-03-01T14:00:00.5+02:00");

  // Under the exact rule "Status" and "OUTPUT" are unknown members, so only the lower-case
  // "status" is stored and output keeps its default.
  got = DecodeResult(R"({"Status":"OK","status":"CRITICAL","OUTPUT":"x"})", JSONNames::kExact);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, "CRITICAL");
  EXPECT_EQ(got->output, "");

  got = DecodeResult("{}", JSONNames::kFoldCase);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, "unset");
  // A top-level null is accepted like an empty object: it is no error, and every field keeps its
  // default.
  got = DecodeResult(" null ", JSONNames::kFoldCase);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, "unset");
  EXPECT_TRUE(got->at.IsZero());
}

TEST(JSONReaderReadObject, ErrorsNameTheMember) {
  struct Case {
    const char* json;
    const char* want;
  };
  // An error inside a value carries the member's name, even for the unknown "other". Errors in the
  // object's own punctuation, in its type or after its end carry none. Errors about a value's
  // meaning, such as a bad time or status, have no offset. In the first case the key and colon
  // fill bytes 1 to 13, so the value starts at 14.
  const Case cases[] = {
      {R"({"latency_ns":"5"})",
       R"(json: member "latency_ns": expected number, found string at offset 14)"},
      {R"({"latency_ns":1.5})",
       R"(json: member "latency_ns": cannot read number 1.5 as int64 at offset 14)"},
      {R"({"seq":-1})", R"(json: member "seq": cannot read number -1 as uint64 at offset 7)"},
      {R"({"flapping":"yes"})",
       R"(json: member "flapping": expected boolean, found string at offset 12)"},
      {R"({"at":5})", R"(json: member "at": expected RFC 3339 string, found number at offset 6)"},
      {R"({"at":"yesterday"})",
       R"(json: member "at": parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"output":"a)", R"(json: member "output": unexpected end of input at offset 12)"},
      {R"({"other":[1,}})",
       R"(json: member "other": invalid character '}' looking for beginning of value at offset 12)"},
      {R"({"status":"OK",})",
       "json: invalid character '}' looking for beginning of object key string at offset 15"},
      {"[]", "json: expected object, found array at offset 0"},
      {R"({"status":"OK"} {})", "json: invalid character '{' after top-level value at offset 16"},
      {R"({"status":"bogus"})", R"(json: member "status": test: bad status)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    base::Result<CheckRecord> got = DecodeResult(c.json, JSONNames::kFoldCase);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  base::Result<CheckRecord> got = DecodeResult(R"({"status":"bogus"})", JSONNames::kFoldCase);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), kErrBadStatus));
}

TEST(JSONReaderReadObject, NestedMembersJoinTheirNames) {
  static const JSONMembers kEnvelope(JSONNames::kExact, {"v", "data"});
  auto decode = [](std::string_view text) -> Status {
    JSONReader r(text);
    CheckRecord data;
    int64_t v = 0;
    Status st = r.ReadObject(kEnvelope, [&](int m) -> Status {
      if (m == 0) return r.Read(v);
      // The nested read uses the same reader, so offsets still count from the start of the whole
      // text: below, the inner value "3" is reported at 28. The inner and outer names are joined
      // with a dot into one path.
      return ReadResult(r, data, JSONNames::kExact);
    });
    if (!st.ok()) return st;
    return r.End();
  };
  // The second "data" is null, which the nested read also accepts.
  EXPECT_TRUE(decode(R"({"v":2,"data":{"latency_ns":3},"data":null})").ok());
  Status st = decode(R"({"v":2,"data":{"latency_ns":"3"}})");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            R"(json: member "data.latency_ns": expected number, found string at offset 28)");
  st = decode(R"({"data":{"status":"bogus"}})");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), R"(json: member "data.status": test: bad status)");
  EXPECT_TRUE(base::Is(st, kErrBadStatus));
}

TEST(JSONReaderReadObject, EveryCutOfARecordFails) {
  const std::string text =
      R"({"status":"OK","output":"a\u003cb \ud83d\ude00 \"q\"","latency_ns":-12,)"
      R"("flap":1.5e-7,"flapping":false,"seq":18,"at":"2026-03-01T14:00:00.5+02:00",)"
      R"("x":[true,null,{"y":"z"}]})";
  // The uncut text must pass both ways first; otherwise the loop would succeed for a text that
  // fails at any length.
  ASSERT_TRUE(SkipAll(text).ok());
  ASSERT_TRUE(DecodeResult(text, JSONNames::kExact).ok());
  // Each shorter prefix must fail because the record is an object and its last byte is the closing
  // brace. A bare number would not do here, since 12 cut to 1 is still valid. The cuts fall inside
  // escapes, the surrogate pair, numbers, literals and nested values.
  for (size_t n = 0; n < text.size(); ++n) {
    SCOPED_TRACE(n);
    // A copy of exactly n bytes, so that a read past the cut is caught.
    const std::string cut = text.substr(0, n);
    EXPECT_FALSE(SkipAll(cut).ok());
    EXPECT_FALSE(DecodeResult(cut, JSONNames::kExact).ok());
  }
}

}  // namespace
