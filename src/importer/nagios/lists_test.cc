/*
 * Checks list expansion, the regular-expression decision and the cutting of "!" arguments with
 * tables of cases, each traced by its input text so a failure names its row. Expansion runs
 * against a small universe that includes a literal "*", and one test drops that entry to show the
 * difference. The decision is tested twice per row, directly and through the expansion, so the two
 * cannot drift apart.
 */
#include "importer/nagios/lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_split.h"

namespace {

namespace nagios = orvel::importer::nagios;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Kept in byte order, as the expansion requires; "*" sorts before the letters. Its presence lets
// "*,!web1" find an object really named "*".
const std::vector<std::string> kUniverse = {"*", "db1", "web1", "web2"};

TEST(ExpandObjectList, NamesExclusionsAndErrors) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::vector<std::string> errors;
  };
  // Names are expected in universe order and without repeats, so "web2, db1, web2" gives db1,
  // web2. A bad item adds an error but does not discard the good names beside it.
  const Case cases[] = {
      {"", {}, {}},
      {" , ,", {}, {}},
      {"*", {"*", "db1", "web1", "web2"}, {}},
      {"web2, db1, web2", {"db1", "web2"}, {}},
      {"*,!web1", {"*"}, {}},  // "*" beside other items is a literal name
      {"web1,web2,!web1", {"web2"}, {}},
      {"!web1", {}, {}},
      {"web1,!*",
       {"web1"},
       {"o.cfg:7: \"!*\": '!' does not combine with '*'; '!*' looks up a literal object named "
        "\"*\""}},
      {"web1,ghost,!gone",
       {"web1"},
       {"o.cfg:7: \"ghost\" matches no registered object",
        "o.cfg:7: \"gone\" matches no registered object"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const nagios::ObjectList got =
        nagios::ExpandObjectList(c.text, false, false, kUniverse, nagios::Position("o.cfg", 7));
    EXPECT_FALSE(got.engaged);
    EXPECT_THAT(got.names, ElementsAreArray(c.names));
    std::vector<std::string> errors;
    // Each joined problem stands on its own line. The split is guarded because StrSplit yields at
    // least one piece even for an empty text, which would not match an empty error list.
    if (!got.err.ok()) errors = absl::StrSplit(got.err.ToString(), '\n');
    EXPECT_THAT(errors, ElementsAreArray(c.errors));
  }
}

TEST(ExpandObjectList, WithoutTheStarInTheUniverseAStarBesideNamesIsUnknown) {
  const std::vector<std::string> universe = {"web1", "web2"};
  const nagios::ObjectList got =
      nagios::ExpandObjectList("web1,*", false, false, universe, nagios::Position("o.cfg", 2));
  EXPECT_THAT(got.names, ElementsAreArray({"web1"}));
  EXPECT_EQ(got.err.ToString(), "o.cfg:2: \"*\" matches no registered object");
}

TEST(RegexpEngaged, ByItemAndSetting) {
  struct Case {
    std::string text;
    bool use_regexp, use_true_regexp, engaged;
  };
  const Case cases[] = {
      {"web1", false, true, true},  // true regexp matching engages for every list
      {"*", false, true, true},       {"web*", false, false, false},
      {"*", true, false, false},      {"!web1,*", true, false, false},
      {"!*", true, false, false},     {"web1,!db1", true, false, false},
      {"web*", true, false, true},    {"!web?", true, false, true},
      {"a+b", true, false, true},     {"web\\.example", true, false, true},
      {"web\\d", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nagios::RegexpEngaged(c.text, c.use_regexp, c.use_true_regexp), c.engaged);
    // Only the decision is compared for rows that do not engage: "web*" is then an ordinary name
    // that the universe lacks, so errors are possible there.
    const nagios::ObjectList got = nagios::ExpandObjectList(
        c.text, c.use_regexp, c.use_true_regexp, kUniverse, nagios::Position("o.cfg", 1));
    EXPECT_EQ(got.engaged, c.engaged);
    if (c.engaged) {
      EXPECT_THAT(got.names, IsEmpty());
      EXPECT_TRUE(got.err.ok());
    }
  }
}

TEST(SplitBangArgs, KeepsEmptyArguments) {
  struct Case {
    std::string text, name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", "", {}},
      {"check_ssh", "check_ssh", {}},
      {"check_ping!100,20%!500,60%", "check_ping", {"100,20%", "500,60%"}},
      {"check_x!!tail", "check_x", {"", "tail"}},
      {"check_y!", "check_y", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The result holds views into c.text, which outlives it; a temporary string here would leave
    // them dangling.
    const nagios::BangArgs got = nagios::SplitBangArgs(c.text);
    EXPECT_EQ(got.name, c.name);
    EXPECT_THAT(got.args, ElementsAreArray(c.args));
    EXPECT_EQ(nagios::CommandName(c.text), c.name);
  }
}

}  // namespace
