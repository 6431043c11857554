#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/strconv.h"

namespace {

namespace base = orvel::base;

TEST(Quote, EscapesAsGoDoes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"web1", R"("web1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x98\xba", "\"caf\xc3\xa9 \xe2\x98\xba\""},  // printable kept
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                               // BOM is a format char
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // tag, not printable
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // emoji printable
      {"\xff", R"("\xff")"},                                         // invalid byte
      {"a\xc3", R"("a\xc3")"},                                       // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // a real U+FFFD stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::Quote(c.in), c.want);
  }
}

TEST(UTF8, InvalidBytesBecomeReplacement) {
  EXPECT_TRUE(base::ValidUTF8("caf\xc3\xa9"));
  EXPECT_FALSE(base::ValidUTF8("a\xff"));
  EXPECT_EQ(base::ToValidUTF8("a\xff"
                              "b\xc3"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
}

// A bad byte or a cut sequence is found wherever it falls among ASCII text,
// whether inside, at the edge of or after a run of whole words.
TEST(UTF8, ValidityAtEveryPlace) {
  const std::string ascii(40, 'a');
  for (size_t at = 0; at <= ascii.size(); ++at) {
    SCOPED_TRACE(at);
    const std::string head = ascii.substr(0, at);
    const std::string tail = ascii.substr(at);
    EXPECT_TRUE(base::ValidUTF8(head));
    EXPECT_TRUE(base::ValidUTF8(head + "\xc3\xa9" + tail));
    EXPECT_TRUE(base::ValidUTF8(head + "\xf0\x9f\x98\x80" + tail));
    EXPECT_FALSE(base::ValidUTF8(head + "\xff" + tail));
    EXPECT_FALSE(base::ValidUTF8(head + "\x80" + tail));
    EXPECT_FALSE(base::ValidUTF8(head + "\xc3"));
    EXPECT_FALSE(base::ValidUTF8(head + "\xe2\x82" + tail));
    EXPECT_FALSE(base::ValidUTF8(head + "\xed\xa0\x80" + tail));  // surrogate
  }
}

TEST(UTF8, CutKeepsWholeCharacters) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 5, "abc"},
      {"abcd", 3, "abc"},
      {"abc", 0, ""},
      {"a\xc3\xa9", 2, "a"},  // two-byte character over the limit
      {"a\xc3\xa9", 3, "a\xc3\xa9"},
      {"ab\xe2\x82\xac", 3, "ab"},     // three-byte, cut after its first byte
      {"ab\xe2\x82\xac", 4, "ab"},     // and after its second
      {"a\xf0\x9f\x98\x80z", 4, "a"},  // four-byte
      {"a\xf0\x9f\x98\x80z", 5, "a\xf0\x9f\x98\x80"},
      {"ab\x80\x80\x80\x80\x80", 6, "ab\x80"},  // stray bytes: three back at most
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    SCOPED_TRACE(c.max);
    EXPECT_EQ(base::CutUTF8(c.in, c.max), c.want);
  }
}

TEST(WhiteSpace, TrimsAndSplitsOnUnicodeWhiteSpace) {
  // Every White_Space code point, and the near misses that are not.
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_TRUE(base::IsSpace(r));
  }
  for (char32_t r : {U'\0', U'a', U'\u200B', U'\u180E', U'\uFEFF', U'\uFFFD', U'\u001C'}) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_FALSE(base::IsSpace(r));
  }
  struct Case {
    std::string_view in;
    std::string_view trimmed;
    std::vector<std::string_view> fields;
  };
  const Case cases[] = {
      {"", "", {}},
      {" \t\r\n", "", {}},
      {"\u3000a b\u00A0", "a b", {"a", "b"}},
      {"\xC2\xA0x\xE2\x80\xA8\xE2\x80\xA9y  z\n", "x\xE2\x80\xA8\xE2\x80\xA9y  z", {"x", "y", "z"}},
      {" \xff ", "\xff", {"\xff"}},   // an invalid byte is not white space
      {"a\xC2", "a\xC2", {"a\xC2"}},  // nor is a truncated sequence
      {"x\x80\xE2\x80\xA8", "x\x80", {"x\x80"}},
      {"\xE2\x80\xA8\x80", "\x80", {"\x80"}},
      {"\xE2\x80\xA8\x80\x80\x80 ", "\x80\x80\x80", {"\x80\x80\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::TrimSpace(c.in), c.trimmed);
    EXPECT_EQ(base::Fields(c.in), c.fields);
  }
}

TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Web1", "wEB1", true},
      {"web1", "web", false},
      {"@", "`", false},  // ASCII neighbours of the letters
      {"[", "{", false},
      {"\u00C9t\u00C9", "\u00E9T\u00E9", true},  // Latin-1
      {"\u03A3", "\u03C2", true},                // capital sigma and final sigma
      {"\u03C3", "\u03C2", true},
      {"K", "\u212A", true},   // Kelvin sign, lengths differ
      {"s", "\u017F", true},   // long s
      {"\u0130", "i", false},  // only a full or Turkic folding
      {"\u0131", "I", false},
      {"stra\u00DFe", "STRASSE", false},       // no full folding to "ss"
      {"\u1E9E", "\u00DF", true},              // capital sharp s folds simply
      {"\U00010400", "\U00010428", true},      // Deseret, outside the BMP
      {"\u0100\u0101", "\u0101\u0100", true},  // a stride-2 run
      {"\u0101", "\u0102", false},
      {"\xff", "\xfe", true},  // both read as U+FFFD
      {"\xff", "\uFFFD", true},
      {"a\xc3", "A\xc3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(base::EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(base::EqualFold(c.b, c.a), c.equal);
  }
}

TEST(FormatList, IsGoPercentV) {
  EXPECT_EQ(base::FormatList({}), "[]");
  EXPECT_EQ(base::FormatList({"a", "b", "c"}), "[a b c]");
}

TEST(FormatFloat, GoForms) {
  struct Case {
    double v;
    const char* g;
    const char* plain;
    const char* json;
  };
  const Case cases[] = {
      {0, "0", "0", "0"},
      {1, "1", "1", "1"},
      {0.5, "0.5", "0.5", "0.5"},
      {123456, "123456", "123456", "123456"},
      {1e6, "1e+06", "1000000", "1000000"},
      {1234567, "1.234567e+06", "1234567", "1234567"},
      {2.5e-05, "2.5e-05", "0.000025", "0.000025"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {1e-7, "1e-07", "0.0000001", "1e-7"},
      {1e21, "1e+21", "1000000000000000000000", "1e+21"},
      {1e20, "1e+20", "100000000000000000000", "100000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {-3.25, "-3.25", "-3.25", "-3.25"},
      {0.3439, "0.3439", "0.3439", "0.3439"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.g);
    EXPECT_EQ(base::FormatFloatG(c.v), c.g);
    EXPECT_EQ(base::FormatFloatPlain(c.v), c.plain);
    EXPECT_EQ(base::FormatFloatJSON(c.v), c.json);
  }
  EXPECT_EQ(base::FormatFloatG(1.0 / 0.0), "+Inf");
  EXPECT_EQ(base::FormatFloatG(-1.0 / 0.0), "-Inf");
}

TEST(ParseInt, AcceptsOnlyWholeDecimal) {
  EXPECT_EQ(*base::ParseInt64("42"), 42);
  EXPECT_EQ(*base::ParseInt64("-7"), -7);
  EXPECT_EQ(*base::ParseInt64("+7"), 7);
  for (const char* bad : {"", "-", "+", "+-5", "--5", "4x", " 4", "1.5", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base::ParseInt64(bad).ok());
  }
  EXPECT_EQ(base::ParseInt64("9x").error().Text(), "strconv: parsing \"9x\": invalid syntax");
}

}  // namespace
