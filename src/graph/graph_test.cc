/*
 * Tests the graph through its public functions: topologies that must be refused with an exact
 * message, sequences of hosts going down and up, and random graphs compared with a simpler model.
 * Short host specs become configured objects, then a graph, then a Reachability driven through
 * SetHostDown, whose ids are compared as text. State carries over between the steps of a sequence,
 * so an expected list depends on the steps before it.
 */
#include "graph/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace base = orvel::base;
namespace graph = orvel::graph;
namespace state = orvel::state;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Holds just what NewGraph reads of a host. Parents are names, which may repeat or match no host,
// as some cases need.
struct HostSpec {
  std::string name;
  std::vector<std::string> parents;
};

std::vector<state::Host> Hosts(const std::vector<HostSpec>& specs) {
  std::vector<state::Host> hosts;
  for (const HostSpec& s : specs) hosts.push_back(state::NewHost(s.name, "", s.parents, {}));
  return hosts;
}

// "ping" and "disk" on every host, listed out of name order.
std::vector<state::Service> TwoServicesEach(const std::vector<state::Host>& hosts) {
  std::vector<state::Service> services;
  for (const state::Host& h : hosts) {
    services.push_back(state::NewService(h.name, "ping", {}));
    services.push_back(state::NewService(h.name, "disk", {}));
  }
  return services;
}

// Keeps the order of the ids, so the matchers test the sorting too. A host reads "b", its service
// "b/disk".
std::vector<std::string> Texts(const std::vector<state::ObjectID>& ids) {
  std::vector<std::string> out;
  for (const state::ObjectID& id : ids) out.push_back(id.String());
  return out;
}

TEST(NewGraph, RejectsBadTopologies) {
  struct Case {
    std::string name;
    std::vector<HostSpec> hosts;
    std::vector<std::pair<std::string, std::string>> services;  // host, name
    std::string message;
  };
  // In the first case the unknown parent stands earlier in the list, yet the duplicate is
  // reported, because all names are indexed before a parent is resolved. In the last, taking root
  // frees ok but only lowers x from 2 to 1; with 2 of 5 hosts taken, the other three are named in
  // byte order.
  const Case cases[] = {
      {"duplicate host before unknown parent",
       {{"a", {"nope"}}, {"b", {}}, {"a", {}}},
       {},
       R"(duplicate host "a")"},
      {"duplicate host escaped", {{"a\nb", {}}, {"a\nb", {}}}, {}, R"(duplicate host "a\nb")"},
      {"unknown parent", {{"a", {}}, {"b", {"a", "x"}}}, {}, R"(host "b": unknown parent "x")"},
      {"unknown parent before unknown service host",
       {{"a", {"x"}}},
       {{"zz", "disk"}},
       R"(host "a": unknown parent "x")"},
      {"unknown service host",
       {{"a", {}}},
       {{"a", "disk"}, {"x", "ping"}},
       R"(service "ping": unknown host "x")"},
      {"duplicate service",
       {{"a", {}}, {"b", {}}},
       {{"a", "disk"}, {"b", "disk"}, {"a", "disk"}},
       R"(duplicate service "disk" on host "a")"},
      {"self parent", {{"a", {}}, {"s", {"s"}}}, {}, "parent cycle involving hosts: s"},
      {"two-host cycle with a host below",
       {{"root", {}}, {"y", {"x"}}, {"x", {"y", "root"}}, {"below", {"x"}}, {"ok", {"root"}}},
       {},
       "parent cycle involving hosts: below, x, y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<state::Service> services;
    for (const auto& [host, name] : c.services)
      services.push_back(state::NewService(host, name, {}));
    // The host vector is a temporary that ends with this statement; the graph keeps copies of the
    // strings, not the span.
    base::Result<graph::Graph> g = graph::NewGraph(Hosts(c.hosts), services);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().Text(), c.message);
  }
}

TEST(NewGraph, ParentListedTwiceIsNoCycle) {
  // b holds two parent entries and a holds two child entries for it, so taking a lowers b's count
  // from 2 to 0 and queues it once. Were the repeat dropped from the children alone, b would stay
  // at 1 and look like a cycle.
  auto hosts = Hosts({{"a", {}}, {"b", {"a", "a"}}, {"c", {"b"}}});
  base::Result<graph::Graph> g = graph::NewGraph(hosts, {});
  ASSERT_TRUE(g.ok()) << g.error().Text();

  graph::Reachability r = graph::NewReachability(std::make_shared<const graph::Graph>(*g));
  (void)r.SetHostDown("b", true);
  // b is already down, so a decides its answer. a has neither parents nor services, hence no id of
  // its own here, and b appears once although it is a's child twice.
  EXPECT_THAT(Texts(r.SetHostDown("a", true)), ElementsAre("b"));
  EXPECT_THAT(Texts(r.SetHostDown("a", false)), ElementsAre("b"));
}

TEST(Graph, ServicesInConfiguredOrder) {
  auto hosts = Hosts({{"a", {}}, {"b", {}}});
  std::vector<state::Service> services = {state::NewService("a", "ping", {}),
                                          state::NewService("a", "disk", {}),
                                          state::NewService("a", "cpu", {})};
  base::Result<graph::Graph> g = graph::NewGraph(hosts, services);
  ASSERT_TRUE(g.ok()) << g.error().Text();
  // Configured order, although the graph also holds the sorted positions, {2, 1, 0} for these
  // names.
  EXPECT_THAT(g->Services("a"), ElementsAre("ping", "disk", "cpu"));
  EXPECT_THAT(g->Services("b"), IsEmpty());
  EXPECT_THAT(g->Services("nope"), IsEmpty());

  std::vector<std::string> copy = g->Services("a");
  copy.clear();
  EXPECT_THAT(g->Services("a"), ElementsAre("ping", "disk", "cpu"));
}

TEST(Reachability, SetHostDownReportsChangedObjects) {
  struct Step {
    std::string host;
    bool down;
    std::vector<std::string> want;
  };
  struct Case {
    std::string name;
    std::vector<HostSpec> hosts;
    std::vector<Step> steps;
  };
  const std::vector<HostSpec> chain = {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}};
  // In the case with two parents, b going down first costs only its services, and a going down
  // changes nothing for b while x is up. When x follows, b flips and is listed ahead of x's
  // services because hosts sort by name.
  const Case cases[] = {
      // a has no parents: down, it stays reachable and only its services go.
      {"chain: a down and up",
       chain,
       {{"a", true, {"a/disk", "a/ping"}}, {"a", false, {"a/disk", "a/ping"}}}},
      {"chain: twice each way",
       chain,
       {{"a", true, {"a/disk", "a/ping"}},
        {"a", true, {}},
        {"a", false, {"a/disk", "a/ping"}},
        {"a", false, {}}}},
      {"up while not down", chain, {{"a", false, {}}}},
      {"unknown host", chain, {{"nope", true, {}}}},
      // A child whose own check passes stays reachable below a down parent;
      // once it fails too it is unreachable, and so is a failing grandchild
      // of it, while the parent's recovery makes only the child reachable.
      {"chain: failures from the top",
       chain,
       {{"a", true, {"a/disk", "a/ping"}},
        {"b", true, {"b", "b/disk", "b/ping"}},
        {"c", true, {"c", "c/disk", "c/ping"}},
        {"a", false, {"a/disk", "a/ping", "b"}},
        {"b", false, {"b/disk", "b/ping", "c"}}}},
      {"chain: failures from the bottom",
       chain,
       {{"c", true, {"c/disk", "c/ping"}},
        {"b", true, {"b/disk", "b/ping", "c"}},
        {"a", true, {"a/disk", "a/ping", "b"}}}},
      {"two parents: both must be down",
       {{"a", {}}, {"x", {}}, {"b", {"a", "x"}}},
       {{"b", true, {"b/disk", "b/ping"}},
        {"a", true, {"a/disk", "a/ping"}},
        {"x", true, {"b", "x/disk", "x/ping"}},
        {"a", false, {"a/disk", "a/ping", "b"}}}},
      // ObjectID order, not text order: "a" and all its services before "a-b".
      {"sorted by host, then kind, then service",
       {{"r", {}}, {"a-b", {"r"}}, {"a", {"r"}}},
       {{"a-b", true, {"a-b/disk", "a-b/ping"}},
        {"a", true, {"a/disk", "a/ping"}},
        {"r", true, {"a", "a-b", "r/disk", "r/ping"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hosts = Hosts(c.hosts);
    base::Result<graph::Graph> g = graph::NewGraph(hosts, TwoServicesEach(hosts));
    ASSERT_TRUE(g.ok()) << g.error().Text();
    graph::Reachability r = graph::NewReachability(std::make_shared<const graph::Graph>(*g));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.host + (step.down ? " down" : " up"));
      EXPECT_THAT(Texts(r.SetHostDown(step.host, step.down)), ElementsAreArray(step.want));
    }
  }
}

TEST(Reachability, IsReachableByKind) {
  auto hosts = Hosts({{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"ok", {"a"}}, {"solo", {}}});
  base::Result<graph::Graph> g = graph::NewGraph(hosts, TwoServicesEach(hosts));
  ASSERT_TRUE(g.ok()) << g.error().Text();
  graph::Reachability r = graph::NewReachability(std::make_shared<const graph::Graph>(*g));
  // The order of these calls does not affect the final state: b is unreachable through a, c
  // through b, and ok stays up below a failed parent.
  for (const char* host : {"a", "b", "c", "solo"}) (void)r.SetHostDown(host, true);

  struct Case {
    state::ObjectID id;
    bool want;
  };
  // The lookup goes by host name alone: an unconfigured service on a follows a's state, while a
  // name the graph does not know is reachable as host, service or process.
  const Case cases[] = {
      {state::NewHostID("a"), true},  // down, but without parents never unreachable
      {state::NewServiceID("a", "ping"), false},
      {state::NewHostID("b"), false},
      {state::NewHostID("c"), false},
      {state::NewServiceID("c", "disk"), false},
      {state::NewHostID("ok"), true},  // its own check passes
      {state::NewServiceID("ok", "disk"), true},
      {state::NewHostID("solo"), true},
      {state::NewServiceID("solo", "ping"), false},
      {state::NewServiceID("a", "not configured"), false},
      {state::NewProcessID("b"), false},  // a process shares a host's name
      {state::NewProcessID("shop"), true},
      {state::NewHostID("nope"), true},
      {state::NewServiceID("nope", "x"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.String());
    EXPECT_EQ(r.IsReachable(c.id), c.want);
  }
}

TEST(Reachability, NullGraphIsEmpty) {
  // The null pointer is replaced by an empty graph, which makes every host unknown: no changes,
  // and everything reachable.
  graph::Reachability r = graph::NewReachability(nullptr);
  EXPECT_THAT(r.SetHostDown("a", true), IsEmpty());
  EXPECT_TRUE(r.IsReachable(state::NewServiceID("a", "x")));
}

// Random DAGs and random down/up sequences, against the definition: a host
// is unreachable when it is down and has parents that are all down, a
// service when its host is down, and the changes are exactly the objects
// whose answer differs.
TEST(Reachability, MatchesDefinitionOnRandomGraphs) {
  uint64_t x = 0x2545F4914F6CDD1Du;  // fixed seed
  // A xorshift generator, whose state must not be zero because zero would stay zero. Results lie
  // in 0 to n - 1, so n must be at least 1.
  auto next = [&x](uint64_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % n;
  };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Gives 2 to 15 hosts. From 10 hosts up, byte order also departs from numeric order, as h10
    // sorts before h2.
    const int n = 2 + static_cast<int>(next(14));
    std::vector<HostSpec> specs;
    for (int h = 0; h < n; ++h) {
      HostSpec s{"h" + std::to_string(n - h), {}};  // names not in configured order
      // Parents are drawn only from hosts already made, so no cycle can arise and NewGraph has to
      // accept the result.
      for (int p = 0; p < h; ++p) {
        if (next(3) == 0) s.parents.push_back(specs[p].name);
      }
      specs.push_back(s);
    }
    auto hosts = Hosts(specs);
    std::vector<state::Service> services;
    for (int h = 0; h < n; ++h) {
      // Counting down gives no service, s1 alone, or s2 then s1, the last being out of name order.
      for (uint64_t s = next(3); s > 0; --s) {
        services.push_back(state::NewService(specs[h].name, "s" + std::to_string(s), {}));
      }
    }
    base::Result<graph::Graph> g = graph::NewGraph(hosts, services);
    ASSERT_TRUE(g.ok()) << g.error().Text();
    graph::Reachability r = graph::NewReachability(std::make_shared<const graph::Graph>(*g));

    std::vector<state::ObjectID> all;
    for (const state::Host& h : hosts) all.push_back(h.ID());
    for (const state::Service& s : services) all.push_back(s.ID());
    std::set<std::string> down;

    for (int step = 0; step < 30; ++step) {
      // The host may already be in the wanted state; the model then stays as it is and an empty
      // list is expected.
      const std::string& host = specs[next(n)].name;
      const bool want_down = next(2) == 0;
      std::vector<bool> before;
      // Must be read before SetHostDown, which overwrites the flags behind these answers.
      for (const state::ObjectID& id : all) before.push_back(r.IsReachable(id));
      std::vector<state::ObjectID> got = r.SetHostDown(host, want_down);
      if (want_down) {
        down.insert(host);
      } else {
        down.erase(host);
      }

      std::set<std::string> unreachable;
      for (const HostSpec& s : specs) {
        // False from the start for a host that is up or has no parents; below, one parent that is
        // up is enough to clear it.
        bool all_gone = down.contains(s.name) && !s.parents.empty();
        for (const std::string& p : s.parents) all_gone = all_gone && down.contains(p);
        if (all_gone) unreachable.insert(s.name);
      }
      std::vector<state::ObjectID> want;
      for (size_t i = 0; i < all.size(); ++i) {
        const state::ObjectID& id = all[i];
        const bool now = id.IsHost() ? !unreachable.contains(id.host) : !down.contains(id.host);
        // Asks about every object, so a stale answer shows even if the call left that id out of
        // its list.
        EXPECT_EQ(r.IsReachable(id), now) << id.String();
        if (now != before[i]) want.push_back(id);
      }
      // Configured order puts all hosts before the services, so the wanted ids need sorting. The
      // returned ones are compared as they came, which tests their order as well.
      std::sort(want.begin(), want.end());
      EXPECT_EQ(Texts(got), Texts(want)) << host << (want_down ? " down" : " up");
    }
  }
}

}  // namespace
