/*
 * Checks the quoting, the state, directive and name tables, and the inheritance rules against
 * values written out by hand. Each quoting case is compared with the exact expected literal, then
 * read back through the CUE parser by ParseBack, so both the spelling and the meaning are pinned.
 * The same inputs run through AppendQuotedCUEString, which has to give the same text as
 * QuoteCUEString.
 */
#include "importer/nagios/tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "importer/nagios/rules.h"
#include "platform/cue/ast.h"
#include "platform/cue/parser.h"

namespace {

namespace base = orvel::base;
namespace cue = orvel::cue;
namespace nagios = orvel::importer::nagios;

// What a quoted text reads back as through the CUE parser.
std::string ParseBack(const std::string& quoted) {
  // The parser takes a whole file, so the literal is made the value of a single field x.
  auto file = cue::ParseFile("q.cue", "x: " + quoted + "\n");
  if (!file.ok()) {
    ADD_FAILURE() << quoted << ": " << file.error().Text();
    // ADD_FAILURE marks the test failed but does not stop it, so an empty string is returned and
    // the caller goes on to its next case.
    return "";
  }
  const auto decls = file->decls();
  // Exactly one declaration is demanded: a quote that ended the literal early and let the rest
  // parse as more declarations must fail here.
  const cue::Field* field = decls.size() == 1 ? decls[0]->As<cue::Field>() : nullptr;
  const cue::BasicLit* lit = field == nullptr ? nullptr : field->value->As<cue::BasicLit>();
  if (lit == nullptr) {
    ADD_FAILURE() << quoted << ": not one field with a plain literal";
    return "";
  }
  // Returned as a string of its own because file is destroyed when the function returns.
  return std::string(lit->value);
}

TEST(QuoteCUEString, EscapesEveryAsciiByte) {
  for (int b = 0; b < 0x80; ++b) {
    // The count and character constructor keeps byte 0 as a one-character string; a C string would
    // be empty for it.
    const std::string in(1, static_cast<char>(b));
    SCOPED_TRACE(b);
    std::string want;
    switch (b) {
      case '"':
        want = R"("\"")";
        break;
      case '\\':
        want = R"("\\")";
        break;
      case '\a':
        want = R"("\a")";
        break;
      case '\b':
        want = R"("\b")";
        break;
      case '\f':
        want = R"("\f")";
        break;
      case '\n':
        want = R"("\n")";
        break;
      case '\r':
        want = R"("\r")";
        break;
      case '\t':
        want = R"("\t")";
        break;
      case '\v':
        want = R"("\v")";
        break;
      default:
        want = b < 0x20 || b == 0x7f ? absl::StrFormat("\"\\u%04x\"", b) : "\"" + in + "\"";
    }
    const std::string got = nagios::QuoteCUEString(in);
    EXPECT_EQ(got, want);
    EXPECT_EQ(ParseBack(got), in);
    // Starting with "x" proves that the function appends and does not overwrite; the next test
    // starts from an empty string.
    std::string appended = "x";
    nagios::AppendQuotedCUEString(appended, in);
    EXPECT_EQ(appended, "x" + want);
  }
}

TEST(QuoteCUEString, EscapesWhatIsNotPrintableAndReadsBack) {
  // back equals in except where in is not valid UTF-8: each bad byte then reads back as U+FFFD,
  // which is ef bf bd in UTF-8.
  struct Case {
    std::string in, want, back;
  };
  // The bytes ed a0 80 would encode the surrogate U+D800, which UTF-8 forbids, so they count as
  // three bad bytes and not as one character. In the last case the backslash has to be doubled,
  // because \( starts an interpolation in a CUE string.
  const Case cases[] = {
      {"", R"("")", ""},
      {"web 01\t\"x\"", R"("web 01\t\"x\"")", "web 01\t\"x\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\xc2\xa0", R"("\u00a0")", "\xc2\xa0"},          // no-break space
      {"\xe2\x80\xa8", R"("\u2028")", "\xe2\x80\xa8"},  // line separator
      {"\xef\xbf\xbf", R"("\uffff")", "\xef\xbf\xbf"},  // noncharacter
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")", "\xf4\x8f\xbf\xbf"},
      {"\xff", R"("\ufffd")", "\xef\xbf\xbd"},     // invalid byte
      {"a\xc3", R"("a\ufffd")", "a\xef\xbf\xbd"},  // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"$USER1$/check_x \\(x)", R"q("$USER1$/check_x \\(x)")q", "$USER1$/check_x \\(x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    const std::string got = nagios::QuoteCUEString(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ParseBack(got), c.back);
    std::string appended;
    nagios::AppendQuotedCUEString(appended, c.in);
    EXPECT_EQ(appended, c.want);
  }
}

TEST(Tables, StateLettersAndPatterns) {
  EXPECT_EQ(nagios::HostStateLetters().at('d'), "critical");
  EXPECT_EQ(nagios::HostStateLetters().at('u'), "unreachable");
  EXPECT_FALSE(nagios::HostStateLetters().contains('w'));
  EXPECT_FALSE(nagios::HostStateLetters().contains('n'));
  EXPECT_EQ(nagios::ServiceStateLetters().at('w'), "warning");
  EXPECT_EQ(nagios::ServiceStateLetters().at('u'), "unknown");
  EXPECT_FALSE(nagios::ServiceStateLetters().contains('d'));
  EXPECT_TRUE(nagios::TimeperiodNonRangeKeys().contains("exclude"));
  EXPECT_FALSE(nagios::TimeperiodNonRangeKeys().contains("exclusions"));
  EXPECT_EQ(nagios::UnsupportedHostDirectives().at("obsess_over_host"),
            "orvel has no equivalent (M9)");
  EXPECT_FALSE(nagios::UnsupportedHostDirectives().contains("obsess_over_service"));
  EXPECT_FALSE(nagios::UnsupportedServiceDirectives().contains("obsess_over_host"));
  for (const char* name : {"USER1", "USER255"}) {
    // PartialMatch searches anywhere in the name, so it is the pattern's own anchors that reject
    // "USER1X" below.
    EXPECT_TRUE(re2::RE2::PartialMatch(name, nagios::UserMacroPattern())) << name;
  }
  for (const char* name : {"USER", "user1", "USER1X", "PASSWORD"}) {
    EXPECT_FALSE(re2::RE2::PartialMatch(name, nagios::UserMacroPattern())) << name;
  }
  EXPECT_TRUE(re2::RE2::PartialMatch("SNMP_COMMUNITY", nagios::VarNamePattern()));
  // BuildVars strips the leading underscore and upper-cases the rest, so "_snmp" is tested against
  // this pattern's form only as "SNMP".
  EXPECT_FALSE(re2::RE2::PartialMatch("_SNMP", nagios::VarNamePattern()));
  EXPECT_FALSE(re2::RE2::PartialMatch("snmp", nagios::VarNamePattern()));
}

// The inheritance table's size per type catches a key lost or misspelt in
// transcription; the spot checks catch one filed under the wrong mechanism.
TEST(InheritanceRules, KeysPerTypeAndMechanism) {
  using M = nagios::Mechanism;
  const struct {
    std::string type;
    size_t keys;
  } sizes[] = {{"host", 45},
               {"service", 43},
               {"contact", 17},
               {"hostescalation", 9},
               {"serviceescalation", 11},
               {"hostdependency", 10},
               {"servicedependency", 14},
               {"hostgroup", 7},
               {"servicegroup", 7},
               {"contactgroup", 4},
               {"timeperiod", 3},
               {"command", 2},
               {"hostextinfo", 0},
               {"serviceextinfo", 0}};
  const auto& rules = nagios::InheritanceRules();
  // Equal sizes together with the contains check on each listed type mean the table holds these
  // types and no others.
  EXPECT_EQ(rules.size(), std::size(sizes));
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.type);
    // ASSERT leaves the test here, before at() would throw for a missing type.
    ASSERT_TRUE(rules.contains(s.type));
    EXPECT_EQ(rules.at(s.type).fields.size(), s.keys);
  }
  EXPECT_EQ(rules.at("host").fields.at("host_groups"), M::kAdditive);
  // The mechanism is filed under "host_groups" alone; the spelling "hostgroups" must not have an
  // entry of its own.
  EXPECT_FALSE(rules.at("host").fields.contains("hostgroups"));
  EXPECT_EQ(rules.at("host").fields.at("address"), M::kInheritEmpty);
  EXPECT_EQ(rules.at("host").fields.at("3d_coords"), M::kInheritUndeclared);
  EXPECT_EQ(rules.at("service").fields.at("is_volatile"), M::kInheritUndeclaredOption);
  EXPECT_EQ(rules.at("service").fields.at("host_name"), M::kAdditive);
  EXPECT_EQ(rules.at("timeperiod").fields.at("exclusions"), M::kInheritEmpty);
  EXPECT_EQ(rules.at("host").null_capable.size(), 15u);
  EXPECT_EQ(rules.at("service").null_capable.size(), 14u);
  EXPECT_FALSE(rules.at("service").null_capable.contains("vrml_image"));
  EXPECT_TRUE(rules.at("hostextinfo").has_default);
  EXPECT_EQ(rules.at("hostextinfo").default_mechanism, M::kInheritUndeclared);
  EXPECT_TRUE(rules.at("serviceescalation").defer_plus_strip.contains("contact_groups"));
  EXPECT_FALSE(rules.at("hostgroup").custom_vars_merge);
  EXPECT_EQ(nagios::NameDirectives().size(), 10u);
  EXPECT_EQ(nagios::NameDirectives().at("serviceextinfo"), "service_description");
  EXPECT_FALSE(nagios::NameDirectives().contains("hostescalation"));
}

}  // namespace
