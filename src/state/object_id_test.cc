/*
 * Checks reading, printing, equality and ordering of object ids, mostly through tables of cases.
 * Parsing is compared field by field and then printed again, because several texts do not come
 * back unchanged. The ordering tests hold Compare, the operators and std::map to one order, which
 * differs from the byte order of the printed texts.
 */
#include "state/object_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

namespace base = orvel::base;
namespace state = orvel::state;
using state::Kind;
using state::ObjectID;

TEST(ParseObjectID, ReadsEveryForm) {
  struct Case {
    std::string text;
    ObjectID want;
    // Kept apart from text because printing can shorten it: "web/" is read as the host "web" and
    // prints without the slash.
    std::string printed;  // String of the parsed id
  };
  const Case cases[] = {
      {"web1", state::NewHostID("web1"), "web1"},
      {"web1/disk /", state::NewServiceID("web1", "disk /"), "web1/disk /"},
      {"a/b/c", state::NewServiceID("a", "b/c"), "a/b/c"},
      {"web/", state::NewHostID("web"), "web"},
      {"", state::NewHostID(""), ""},
      {"/", state::NewHostID(""), ""},
      {"bp:shop", state::NewProcessID("shop"), "bp:shop"},
      {"bp:", state::NewProcessID(""), "bp:"},
      {"bp:a/b", state::NewProcessID("a/b"), "bp:a/b"},
      {"bp", state::NewHostID("bp"), "bp"},
      {"b", state::NewHostID("b"), "b"},
      {"BP:x", state::NewHostID("BP:x"), "BP:x"},
      {"bp/x", state::NewServiceID("bp", "x"), "bp/x"},
      {"h\xc3\xa9/\xff", state::NewServiceID("h\xc3\xa9", "\xff"), "h\xc3\xa9/\xff"},
  };
  // The fields are compared one by one because the text alone does not show the kind: a service
  // with an empty name prints like its host.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<ObjectID> got = state::ParseObjectID(c.text);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->service, c.want.service);
    EXPECT_EQ(got->kind, c.want.kind);
    EXPECT_EQ(got->String(), c.printed);
    EXPECT_EQ(got->MarshalText(), c.printed);
  }
}

// The cut is at the first slash, so "//" is an empty host with the service "/" and fails, whereas
// a single "/" leaves both parts empty and is accepted as a host.
TEST(ParseObjectID, RejectsServiceWithoutHost) {
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"/disk", R"(state: invalid object id: object id "/disk")"},
      {"//", R"(state: invalid object id: object id "//")"},
      {"/a\nb", R"(state: invalid object id: object id "/a\nb")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<ObjectID> got = state::ParseObjectID(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.message);
    EXPECT_TRUE(base::Is(got.error(), state::kErrInvalidObjectID));
    // The two error values stay distinct, so a caller can tell a bad id from a bad enumeration
    // word.
    EXPECT_FALSE(base::Is(got.error(), state::kErrUnknownEnum));
  }
}

TEST(ObjectID, StringOfConstructedIDs) {
  EXPECT_EQ(state::NewServiceID("web1", "").String(), "web1");
  EXPECT_EQ(state::NewProcessID("web1").String(), "bp:web1");
  EXPECT_EQ(state::NewHostID("a").String(), "a");
  // Names are not escaped, so these texts read back as other ids.
  EXPECT_EQ(state::NewHostID("a/b").String(), "a/b");
  // Read back, "bp:x" would be the process "x", and "a/b" above would be the service "b" on host
  // "a". CheckHostName refuses both as host names.
  EXPECT_EQ(state::NewHostID("bp:x").String(), "bp:x");
}

TEST(ObjectID, KindPredicatesAndEquality) {
  const ObjectID host = state::NewHostID("a");
  const ObjectID empty_service = state::NewServiceID("a", "");
  const ObjectID process = state::NewProcessID("a");
  EXPECT_TRUE(host.IsHost());
  // The predicates look at kind alone: an empty service name does not turn a service id into a
  // host.
  EXPECT_TRUE(empty_service.IsService());
  EXPECT_TRUE(process.IsProcess());
  EXPECT_FALSE(process.IsHost());
  // Same text, different kinds: not equal.
  EXPECT_NE(host, empty_service);
  // Both have "a" in the host field and an empty service; only the kind separates a host from a
  // process of the same name.
  EXPECT_NE(host, process);
  EXPECT_EQ(host, state::NewHostID("a"));
}

TEST(ObjectIDCompare, HostThenKindThenService) {
  struct Case {
    ObjectID a, b;
    // The sign of a against b; the loop derives the reverse comparison and both operators from it.
    int want;
  };
  const Case cases[] = {
      {state::NewHostID("a"), state::NewHostID("a"), 0},
      {state::NewHostID("a"), state::NewHostID("b"), -1},
      {state::NewHostID("a"), state::NewHostID("a-b"), -1},
      {state::NewHostID("a"), state::NewServiceID("a", "x"), -1},
      {state::NewServiceID("a", "z"), state::NewProcessID("a"), -1},
      {state::NewProcessID("a"), state::NewHostID("b"), -1},
      {state::NewServiceID("a", "x"), state::NewServiceID("a", "y"), -1},
      // Host before kind: service a/x sorts before host a-b, whose text is
      // smaller byte for byte.
      {state::NewServiceID("a", "x"), state::NewHostID("a-b"), -1},
      // Bytes compare unsigned.
      {state::NewHostID("z"), state::NewHostID("\xc3\xa9"), -1},
      {state::NewHostID(""), state::NewHostID("a"), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.String() + " vs " + c.b.String());
    EXPECT_EQ(c.a.Compare(c.b), c.want);
    // Swapping the sides must flip the sign exactly. A sorted container needs this, and a rule
    // that looked at one side only would break it.
    EXPECT_EQ(c.b.Compare(c.a), -c.want);
    EXPECT_EQ(c.a < c.b, c.want < 0);
    // Equality is the defaulted memberwise one and does not go through Compare. Were they to
    // disagree, a hash map and an ordered map would treat the same ids differently.
    EXPECT_EQ(c.a == c.b, c.want == 0);
  }
}

TEST(ObjectIDCompare, MapsWalkInCompareOrder) {
  // The ids go in out of order, so the walk below shows the map's own sorting.
  std::map<ObjectID, int> m;
  for (const ObjectID& id :
       {state::NewHostID("a-b"), state::NewProcessID("a"), state::NewServiceID("a", "x"),
        state::NewHostID("a"), state::NewServiceID("a", "b")}) {
    m[id] = 0;
  }
  std::vector<std::string> texts;
  for (const auto& [id, _] : m) texts.push_back(id.String());
  // Process "a" comes before host "a-b" because its host field is just "a"; the "bp:" of its text
  // plays no part. Sorted by text, "a-b" would stand second, as '-' is a smaller byte than '/'.
  EXPECT_THAT(texts, testing::ElementsAre("a", "a/b", "a/x", "bp:a", "a-b"));
}

}  // namespace
