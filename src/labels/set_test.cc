/*
 * Covers label sets and the group keys derived from names. The set tests check which entries
 * NewSet accepts, the exact error texts, lookup, ordered visiting and equality. The group tests
 * check how a free-form name is folded into key characters, and when a prefix and a name together
 * make a valid key.
 */
#include "labels/set.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "labels/group.h"

namespace {

namespace labels = orvel::labels;

TEST(NewSet, ChecksKeysAndValuesAgainstTheirPatterns) {
  struct Case {
    std::string key, value;
    std::string_view error;  // empty: accepted
  };
  const Case kCases[] = {
      {"a", "A", ""},
      {"a1._-", "9", ""},
      {"zone", "a:b/c.d-e_f", ""},
      {"1a", "x", "labels: invalid key \"1a\""},
      {"_a", "x", "labels: invalid key \"_a\""},
      {"", "x", "labels: invalid key \"\""},
      {"aB", "x", "labels: invalid key \"aB\""},
      {"a b", "x", "labels: invalid key \"a b\""},
      {"a/b", "x", "labels: invalid key \"a/b\""},
      {"env", "", "labels: invalid value \"\" for key \"env\""},
      {"env", "-a", "labels: invalid value \"-a\" for key \"env\""},
      {"env", ".a", "labels: invalid value \".a\" for key \"env\""},
      {"env", "a b", "labels: invalid value \"a b\" for key \"env\""},
      {"env", "a=b", "labels: invalid value \"a=b\" for key \"env\""},
      {"env", "caf\xc3\xa9", "labels: invalid value \"caf\xc3\xa9\" for key \"env\""},
      {"env", "a\n", "labels: invalid value \"a\\n\" for key \"env\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    // The valid entry ok=yes goes along with each case, so the error must name the bad entry and
    // not merely report that the map failed.
    auto set = labels::NewSet({{"ok", "yes"}, {c.key, c.value}});
    if (c.error.empty()) {
      ASSERT_TRUE(set.ok()) << set.error().Text();
      EXPECT_EQ(set->Get(c.key), c.value);
    } else {
      ASSERT_FALSE(set.ok());
      EXPECT_EQ(set.error().Text(), c.error);
    }
  }
}

TEST(Set, ReadsBackWhatItHolds) {
  auto set = labels::NewSet({{"tier", "web"}, {"env", "prod"}, {"a.b", "1"}});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->Len(), 3);
  EXPECT_EQ(set->Get("env"), "prod");
  EXPECT_EQ(set->Get("zone"), std::nullopt);
  // NewSet refuses an empty key, so looking one up can only find nothing.
  EXPECT_EQ(set->Get(""), std::nullopt);
  EXPECT_EQ(labels::Set().Len(), 0);
  EXPECT_EQ(labels::Set().Get("env"), std::nullopt);

  std::vector<std::string> seen;
  set->All([&](std::string_view k, std::string_view v) {
    seen.push_back(std::string(k) + "=" + std::string(v));
    return true;
  });
  // The labels were given as tier, env, a.b; the visit follows the byte order of the keys instead.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.b=1", "env=prod", "tier=web"}));

  seen.clear();
  set->All([&](std::string_view k, std::string_view) {
    seen.emplace_back(k);
    // The visitor records a key before it answers, so "env" is still seen and only "tier" is cut
    // off.
    return k != "env";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a.b", "env"}));
}

TEST(Set, EqualNeedsTheSameKeysAndValues) {
  auto make = [](std::map<std::string, std::string> m) { return *labels::NewSet(m); };
  const labels::Set a = make({{"env", "prod"}, {"tier", "web"}});
  EXPECT_TRUE(a.Equal(make({{"tier", "web"}, {"env", "prod"}})));
  EXPECT_FALSE(a.Equal(make({{"env", "prod"}})));
  EXPECT_FALSE(make({{"env", "prod"}}).Equal(a));
  EXPECT_FALSE(a.Equal(make({{"env", "prod"}, {"tier", "db"}})));
  // The value "web" is the same but sits under another key.
  EXPECT_FALSE(a.Equal(make({{"env", "prod"}, {"zone", "web"}})));
  EXPECT_TRUE(labels::Set().Equal(make({})));
}

TEST(NormalizeGroupIdentifier, FoldsNamesIntoKeyWords) {
  struct Case {
    std::string_view name, want;
  };
  // A run of characters that do not fit becomes one hyphen, and hyphens at either end are dropped,
  // while "_" and "." stay even there. A non-ASCII letter survives only where lower-casing gives
  // an ASCII one, as before "elvin". Literals are split where a hex digit follows a \x escape,
  // which would otherwise swallow it.
  const Case kCases[] = {
      {"Web Servers", "web-servers"},
      {"  Linux  Servers (EU) ", "linux-servers-eu"},
      {"DB_Primary.01", "db_primary.01"},
      {"--a--b--", "a-b"},
      {"_x_", "_x_"},
      {".hidden.", ".hidden."},
      {"!!!", ""},
      {"", ""},
      {"\xff", ""},
      {"a\xff\xfe"
       "b",
       "a-b"},
      {"\xc3\x9cn\xc3\xaf"
       "code Hosts",
       "n-code-hosts"},
      {"\xe2\x84\xaa"
       "elvin",
       "kelvin"},
      {"\xc4\xb0zmir", "i-zmir"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(labels::NormalizeGroupIdentifier(c.name), c.want);
  }
}

TEST(GroupKey, GivesAKeyOnlyWhenTheResultIsValid) {
  struct Case {
    std::string_view prefix, name;
    std::optional<std::string> want;
  };
  // "9 Lives" works because the digit comes after the prefix, not at the start of the key. A name
  // that folds to nothing gives no key, although "hostgroup." alone would fit the key pattern. The
  // prefix is not folded, so its capital letter makes "Hostgroup" fail.
  const Case kCases[] = {
      {"hostgroup", "Web Servers", "hostgroup.web-servers"},
      {"hostgroup", "-web-", "hostgroup.web"},
      {"servicegroup", "9 Lives", "servicegroup.9-lives"},
      {"hostgroup", "!!!", std::nullopt},
      {"hostgroup", "", std::nullopt},
      {"Hostgroup", "web", std::nullopt},
      {"", "web", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.prefix) + "/" + std::string(c.name));
    EXPECT_EQ(labels::GroupKey(c.prefix, c.name), c.want);
  }
}

}  // namespace
