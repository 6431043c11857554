/*
 * Exercises the label index on a fixture of seven objects, one of them without labels. Select is
 * held to two standards: id lists written out by hand, and a scan that runs Matches on every
 * object's set, so the indexed lookup has to agree with the plain definition of a match. Further
 * tests cover selectors with empty results, lookup of a single object's set, and equality of whole
 * indexes.
 */
#include "labels/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "labels/selector.h"
#include "labels/set.h"

namespace {

namespace labels = orvel::labels;
namespace state = orvel::state;
using state::ObjectID;

// A rejected map is recorded as a failure and replaced by the empty set, so the test goes on
// without dereferencing an error result.
labels::Set MakeSet(const std::map<std::string, std::string>& m) {
  auto set = labels::NewSet(m);
  EXPECT_TRUE(set.ok()) << set.error().Text();
  return set.ok() ? *set : labels::Set();
}

labels::Selector Parse(std::string_view text) {
  auto sel = labels::NewSelector(text);
  EXPECT_TRUE(sel.ok()) << text << ": " << sel.error().Text();
  return sel.ok() ? *sel : labels::Selector();
}

// Ids are compared as text, so a failed expectation prints readable names.
std::vector<std::string> Texts(const std::vector<ObjectID>& ids) {
  std::vector<std::string> out;
  for (const ObjectID& id : ids) out.push_back(id.String());
  return out;
}

class IndexTest : public ::testing::Test {
 protected:
  IndexTest() : index_(labels::NewIndex(Objects())) {}

  // The host "bare" has no labels, so only selectors made up entirely of negative requirements
  // (!=, notin, !key) can pick it.
  static absl::flat_hash_map<ObjectID, labels::Set> Objects() {
    return {
        {state::NewHostID("web1"), MakeSet({{"env", "prod"}, {"tier", "web"}, {"region", "eu"}})},
        {state::NewServiceID("web1", "http"), MakeSet({{"env", "prod"}, {"tier", "web"}})},
        {state::NewHostID("web2"), MakeSet({{"env", "staging"}, {"tier", "web"}})},
        {state::NewHostID("db1"), MakeSet({{"env", "prod"}, {"tier", "db"}, {"region", "us"}})},
        {state::NewServiceID("db1", "disk"), MakeSet({{"env", "prod"}})},
        {state::NewProcessID("shop"), MakeSet({{"tier", "web"}})},
        {state::NewHostID("bare"), labels::Set()},
    };
  }

  // What Select must give: every object's set tested, in ObjectID order.
  std::vector<std::string> Scan(const labels::Selector& sel) const {
    // Objects() returns a hash map with no useful iteration order; the std::map puts the ids into
    // the ObjectID order that Select promises.
    std::map<ObjectID, labels::Set> sorted;
    for (auto& [id, set] : Objects()) sorted.emplace(id, set);
    std::vector<std::string> out;
    for (const auto& [id, set] : sorted) {
      if (sel.Matches(set)) out.push_back(id.String());
    }
    return out;
  }

  labels::Index index_;
};

TEST_F(IndexTest, SelectGivesMatchesInObjectOrder) {
  EXPECT_THAT(Texts(index_.Select(Parse("tier=web"))),
              testing::ElementsAre("bp:shop", "web1", "web1/http", "web2"));
  // A negative requirement also holds where the key is missing, so "bare" and "bp:shop", which
  // have no env, join "web2", whose env is staging.
  EXPECT_THAT(Texts(index_.Select(Parse("env!=prod"))),
              testing::ElementsAre("bare", "bp:shop", "web2"));
  EXPECT_THAT(Texts(index_.Select(Parse("!env"))), testing::ElementsAre("bare", "bp:shop"));
  EXPECT_THAT(Texts(index_.Select(Parse("region"))), testing::ElementsAre("db1", "web1"));
}

TEST_F(IndexTest, SelectAgreesWithTestingEverySet) {
  // Several cases give the same requirements in both orders, because the answer must not depend on
  // which requirement the index starts from. For example, env=prod holds on four objects and
  // region on two, yet either order must give db1 and web1.
  for (std::string_view text : {
           "env=prod",
           "env=prod, tier=web",
           "tier=web, env=prod",
           "env in (prod, staging)",
           "env, tier notin (web)",
           "tier notin (db), !region",
           "env=prod, region",
           "region, env=prod",
           "tier in (web), env!=staging",
           "env!=prod, tier",
           "tier=db, env in (prod)",
           "env=prod, tier=web, region=eu",
           "env=prod, env=staging",
           "!region, !env",
           "env notin (prod), tier=web",
       }) {
    SCOPED_TRACE(text);
    const labels::Selector sel = Parse(text);
    EXPECT_EQ(Texts(index_.Select(sel)), Scan(sel));
  }
}

TEST_F(IndexTest, SelectorsThatNoObjectCanMeetSelectNothing) {
  // These cover an unknown key, an unknown value of a known key, one unmet requirement beside a
  // met one, and a pair that contradicts itself.
  for (std::string_view text :
       {"nokey=x", "env=nope", "nokey", "nokey in (a, b)", "env=prod, nokey", "!tier, tier"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(index_.Select(Parse(text)), testing::IsEmpty());
  }
  EXPECT_THAT(index_.Select(labels::Selector()), testing::IsEmpty());
  // "!env" holds even on an empty set, but an index of no objects has no set to test.
  EXPECT_THAT(labels::Index().Select(Parse("!env")), testing::IsEmpty());
}

TEST_F(IndexTest, OfGivesTheObjectsSet) {
  EXPECT_EQ(index_.Len(), 7);
  EXPECT_TRUE(index_.Of(state::NewServiceID("web1", "http"))
                  .Equal(MakeSet({{"env", "prod"}, {"tier", "web"}})));
  EXPECT_EQ(index_.Of(state::NewProcessID("shop")).Get("tier"), "web");
  // The host "shop" is not the process "shop".
  EXPECT_EQ(index_.Of(state::NewHostID("shop")).Len(), 0);
  EXPECT_EQ(index_.Of(state::NewHostID("zzz")).Len(), 0);
  EXPECT_EQ(labels::Index().Len(), 0);
}

TEST_F(IndexTest, EqualComparesObjectsAndSets) {
  const labels::Index same = labels::NewIndex(Objects());
  EXPECT_TRUE(index_.Equal(same));
  EXPECT_TRUE(labels::Equal(&index_, &same));

  auto changed = Objects();
  // The ids stay the same and one set changes, its env going from staging to prod.
  changed[state::NewHostID("web2")] = MakeSet({{"env", "prod"}, {"tier", "web"}});
  EXPECT_FALSE(index_.Equal(labels::NewIndex(changed)));

  auto fewer = Objects();
  fewer.erase(state::NewHostID("bare"));
  EXPECT_FALSE(index_.Equal(labels::NewIndex(fewer)));

  auto renamed = Objects();
  // The count and the sets stay as they were, so only the ids tell the two indexes apart.
  renamed.erase(state::NewHostID("bare"));
  renamed[state::NewHostID("bare2")] = labels::Set();
  EXPECT_FALSE(index_.Equal(labels::NewIndex(renamed)));

  EXPECT_TRUE(labels::Equal(nullptr, nullptr));
  EXPECT_FALSE(labels::Equal(&index_, nullptr));
  EXPECT_FALSE(labels::Equal(nullptr, &index_));
}

}  // namespace
