/*
 * Checks the registry of configured objects, together with the check defaults and the staleness
 * rule it hands out. Registries are built through NewObjects from small maps and then queried,
 * with the emphasis on list order, on independence from the caller's maps and on what an absent id
 * yields. Each test builds its own registry, so nothing carries over between them.
 */
#include "state/objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/check.h"

namespace {

namespace base = orvel::base;
namespace state = orvel::state;
using state::ObjectID;
using testing::ElementsAre;

// Keeps the order of the ids, which is what the list tests look at.
std::vector<std::string> Texts(const std::vector<ObjectID>& ids) {
  std::vector<std::string> out;
  for (const ObjectID& id : ids) out.push_back(id.String());
  return out;
}

// Only the interval varies; the 3 attempts are relied on further down to show that a registry kept
// its own value.
state::Check Every(absl::Duration interval) {
  return state::NewCheck(interval, absl::Minutes(1), absl::Seconds(10), 3);
}

TEST(NewCheck, DefaultsAndOptionsInOrder) {
  state::Check c = state::NewCheck(absl::Minutes(5), absl::Minutes(1), absl::Seconds(10), 4);
  EXPECT_EQ(c.check_interval, absl::Minutes(5));
  EXPECT_EQ(c.retry_interval, absl::Minutes(1));
  EXPECT_EQ(c.timeout, absl::Seconds(10));
  EXPECT_EQ(c.max_attempts, 4);
  EXPECT_EQ(c.flap, state::NewFlapSettings());
  EXPECT_TRUE(c.flap.enabled);
  EXPECT_EQ(c.flap.alpha, 0.1);
  EXPECT_EQ(c.flap.high_threshold, 0.3);
  EXPECT_EQ(c.flap.low_threshold, 0.15);
  EXPECT_FALSE(c.flap.notify_on_stop);
  EXPECT_EQ(c.check_period, nullptr);

  // Starting from NewFlapSettings gives enabled settings, while a bare FlapSettings{} has
  // detection off. Passing the two in this order shows that the later option replaces the whole
  // settings rather than merging with them.
  state::FlapSettings loud = state::NewFlapSettings();
  loud.notify_on_stop = true;
  c = state::NewCheck(absl::Minutes(5), absl::Minutes(1), absl::Seconds(10), 4,
                      state::WithFlap(loud), state::WithFlap(state::FlapSettings{}));
  EXPECT_EQ(c.flap, state::FlapSettings{});  // the last option wins
  EXPECT_FALSE(c.flap.enabled);
}

TEST(Objects, IDListsSortByTextNotCompare) {
  absl::flat_hash_map<ObjectID, state::Check> checks;
  for (const ObjectID& id :
       {state::NewHostID("c"), state::NewProcessID("b"), state::NewServiceID("a", "x"),
        state::NewHostID("a-b"), state::NewHostID("a"), state::NewHostID("bq")}) {
    checks[id] = Every(absl::Minutes(1));
  }
  absl::flat_hash_map<ObjectID, state::Freshness> freshness = {
      {state::NewServiceID("a", "x"), {absl::Minutes(10), state::Status::kUnknown}},
      {state::NewHostID("a-b"), {absl::Minutes(10), state::Status::kCritical}},
  };
  state::Objects objects = state::NewObjects(checks, freshness);
  // The pair "a-b" and "a/x" tells the two orders apart: '-' (0x2d) is below '/' (0x2f), so text
  // order puts the host first, while Compare would put service "x" of host "a" ahead of it. The
  // process sorts under its full text "bp:b", just before "bq".
  EXPECT_THAT(Texts(objects.IDs()), ElementsAre("a", "a-b", "a/x", "bp:b", "bq", "c"));
  EXPECT_THAT(Texts(objects.PassiveIDs()), ElementsAre("a-b", "a/x"));
}

TEST(Objects, SameTextKeepsAStableOrder) {
  // A host named "bp:x" and the process "x" print alike.
  absl::flat_hash_map<ObjectID, state::Check> checks = {
      {state::NewProcessID("x"), Every(absl::Minutes(2))},
      {state::NewHostID("bp:x"), Every(absl::Minutes(1))},
  };
  // IDs returns a copy, so the list outlives the temporary registry it came from.
  std::vector<ObjectID> ids = state::NewObjects(checks, {}).IDs();
  // With equal texts Compare decides by the host field, and "bp:x" is below "x". The result holds
  // whatever order the hash map yields its keys in.
  EXPECT_THAT(ids, ElementsAre(state::NewHostID("bp:x"), state::NewProcessID("x")));
}

TEST(Objects, IsACopyOfItsInputsAndHandsOutCopies) {
  absl::flat_hash_map<ObjectID, state::Check> checks = {
      {state::NewHostID("a"), Every(absl::Minutes(1))}};
  absl::flat_hash_map<ObjectID, state::Freshness> freshness = {
      {state::NewHostID("a"), {absl::Minutes(10), state::Status::kUnknown}}};
  absl::flat_hash_map<ObjectID, std::vector<state::RecurringDowntime>> recurring = {
      {state::NewHostID("a"),
       {state::NewRecurringDowntime("nightly", "backup", nullptr),
        state::NewRecurringDowntime("weekly", "patch", nullptr)}}};
  state::Objects objects =
      state::NewObjects(checks, freshness, state::WithRecurringDowntimes(recurring));

  // The caller's maps are changed only after the registry is built. Each edit would show below if
  // anything were shared: a new id, a changed field, an emptied map and an emptied list.
  checks[state::NewHostID("b")] = Every(absl::Minutes(1));
  checks[state::NewHostID("a")].max_attempts = 9;
  freshness.clear();
  recurring[state::NewHostID("a")].clear();

  EXPECT_FALSE(objects.Has(state::NewHostID("b")));
  // The 3 comes from Every; a 9 here would mean the registry still looked at the caller's map.
  EXPECT_EQ(objects.Check(state::NewHostID("a")).max_attempts, 3);
  ASSERT_TRUE(objects.Freshness(state::NewHostID("a")).has_value());
  // Must be fatal, as the next lines index the span, and an index past its end is undefined.
  ASSERT_EQ(objects.RecurringDowntimes(state::NewHostID("a")).size(), 2u);
  EXPECT_EQ(objects.RecurringDowntimes(state::NewHostID("a"))[0].name, "nightly");
  EXPECT_EQ(objects.RecurringDowntimes(state::NewHostID("a"))[1].comment, "patch");

  std::vector<ObjectID> ids = objects.IDs();
  // Emptying the returned list must leave the registry's own list alone, which the second call to
  // IDs confirms.
  ids.clear();
  EXPECT_THAT(Texts(objects.IDs()), ElementsAre("a"));
}

TEST(Objects, AbsentObjectsGiveZeroValues) {
  state::Objects objects =
      state::NewObjects({{state::NewHostID("a"), Every(absl::Minutes(1))}}, {});
  const ObjectID missing = state::NewServiceID("a", "x");
  EXPECT_FALSE(objects.Has(missing));
  // For an unknown id the reference is to one shared zero Check, not to a new entry, so asking
  // does not configure the object. Interval 0 and attempts 0 cannot be told from a configured
  // zero; Has or Find can tell.
  const state::Check& zero = objects.Check(missing);
  EXPECT_EQ(zero.check_interval, absl::ZeroDuration());
  EXPECT_EQ(zero.max_attempts, 0);
  EXPECT_FALSE(zero.flap.enabled);
  EXPECT_EQ(zero.check_period, nullptr);
  EXPECT_FALSE(objects.Freshness(missing).has_value());
  // Host "a" has a check but no freshness rule: being configured does not make an object passive.
  EXPECT_FALSE(objects.Freshness(state::NewHostID("a")).has_value());
  EXPECT_TRUE(objects.RecurringDowntimes(missing).empty());
  EXPECT_TRUE(state::Objects().IDs().empty());
}

TEST(Freshness, StaleAtIsLastPlusThreshold) {
  const state::Freshness rule{absl::Minutes(15), state::Status::kCritical};
  const base::Time last(absl::FromUnixSeconds(1700000000), absl::FixedTimeZone(2 * 3600));
  const base::Time stale = rule.StaleAt(last);
  // 15 minutes are 900 seconds, so the result is 1700000900. The offset of 7200 seconds must come
  // through unchanged, since the stale time keeps the zone of the last result.
  EXPECT_EQ(stale.UnixSeconds(), 1700000000 + 15 * 60);
  EXPECT_EQ(stale.OffsetSeconds(), 2 * 3600);
}

}  // namespace
