/*
 * Exercises the slot table against small registries of three objects: one checked actively, one
 * passive with a freshness rule and one configured nowhere. The cases follow a slot from its first
 * use, through a change of registry, to the dropping of single entries. What the loop would fill
 * in comes from a helper, so that each test can tell which entries an operation changed and which
 * it left.
 */
#include "engine/slot_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "absl/time/time.h"
#include "base/time.h"
#include "projection/object.h"
#include "sched/sched.h"
#include "state/check.h"
#include "state/object_id.h"
#include "state/objects.h"

namespace {

using orvel::engine::Slot;
using orvel::engine::SlotTable;
using orvel::sched::kNoSlot;
namespace base = orvel::base;
namespace projection = orvel::projection;
namespace state = orvel::state;

const state::ObjectID kSlotWeb = state::NewHostID("web");
const state::ObjectID kSlotPush = state::NewServiceID("web", "push");
const state::ObjectID kSlotGone = state::NewServiceID("web", "gone");
const base::Time kSlotDue = base::Time::FromUnixSeconds(1'772'359'200);

state::Check SlotCheckEvery(absl::Duration interval) {
  state::Check c;
  c.check_interval = interval;
  c.max_attempts = 1;
  return c;
}

// web is checked every web_every, push is passive with a freshness rule of
// ten minutes, gone is configured nowhere.
state::Objects SlotRegistry(absl::Duration web_every = absl::Minutes(1)) {
  return state::NewObjects(
      {{kSlotWeb, SlotCheckEvery(web_every)}, {kSlotPush, SlotCheckEvery(absl::Minutes(5))}},
      {{kSlotPush, state::Freshness{.threshold = absl::Minutes(10)}}});
}

// What the loop fills in besides the registry's entries.
struct SlotFill {
  // Slots point at these two members, so a SlotFill has to stay where it is for as long as a test
  // compares the slot's pointers.
  projection::Object row;
  uint64_t epoch = 7;

  void Into(Slot& s) {
    s.row = &row;
    s.seen_epoch = &epoch;
    s.due = kSlotDue;
    // Three seconds before the due time, so that the two times in a slot differ and one cannot
    // pass for the other.
    s.running_since = kSlotDue - absl::Seconds(3);
    s.forced = true;
  }
};

TEST(SlotTable, MakesASlotOnFirstUseWithTheRegistrysEntries) {
  const state::Objects objects = SlotRegistry();
  struct Case {
    const char* name;
    state::ObjectID id;
    bool configured;
    std::optional<absl::Duration> freshness;
  };
  const Case cases[] = {
      {"active", kSlotWeb, true, std::nullopt},
      {"passive", kSlotPush, true, absl::Minutes(10)},
      {"not configured", kSlotGone, false, std::nullopt},
  };
  // One table serves all the cases, so the numbers run on from case to case: 0, 1, 2.
  SlotTable slots;
  uint32_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before Of: it shows that the id is new here, and that asking with Find did not
    // make a slot.
    EXPECT_EQ(slots.Find(c.id), kNoSlot);
    const uint32_t i = slots.Of(c.id, objects);
    EXPECT_EQ(i, next++) << "slots are numbered in the order they are made";
    EXPECT_EQ(slots.Of(c.id, objects), i);
    EXPECT_EQ(slots.Find(c.id), i);
    EXPECT_EQ(slots[i].check, objects.Find(c.id));
    // The object that is configured nowhere gets a slot as well, with a null check.
    EXPECT_EQ(slots[i].check != nullptr, c.configured);
    ASSERT_EQ(slots[i].freshness.has_value(), c.freshness.has_value());
    if (c.freshness) {
      EXPECT_EQ(slots[i].freshness->threshold, *c.freshness);
    }
    EXPECT_EQ(slots[i].row, nullptr);
    EXPECT_FALSE(slots[i].due.has_value());
    EXPECT_FALSE(slots[i].forced);
  }
  EXPECT_EQ(slots.size(), 3u);
}

TEST(SlotTable, RefreshTakesTheNewRegistrysEntriesAndKeepsTheRest) {
  const state::Objects before = SlotRegistry();
  SlotTable slots;
  // One per object, so that a pointer that ended up in the wrong slot would show.
  SlotFill filled[3];
  const state::ObjectID ids[] = {kSlotWeb, kSlotPush, kSlotGone};
  // The reference is used up within the statement, because the next Of may move the slots. The
  // loop's order gives web slot 0, push slot 1 and gone slot 2.
  for (int i = 0; i < 3; ++i) filled[i].Into(slots[slots.Of(ids[i], before)]);

  // web checks every two minutes now, push left the configuration and gone
  // joined it.
  const state::Objects after = state::NewObjects(
      {{kSlotWeb, SlotCheckEvery(absl::Minutes(2))}, {kSlotGone, SlotCheckEvery(absl::Minutes(3))}},
      {});
  slots.Refresh(after);

  struct Case {
    const char* name;
    state::ObjectID id;
    uint32_t slot;
    std::optional<absl::Duration> interval;  // none: not configured
  };
  const Case cases[] = {
      {"changed", kSlotWeb, 0, absl::Minutes(2)},
      {"left", kSlotPush, 1, std::nullopt},
      {"joined", kSlotGone, 2, absl::Minutes(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(slots.Find(c.id), c.slot);
    const Slot& s = slots[c.slot];
    EXPECT_EQ(s.check, after.Find(c.id));
    if (c.interval) {
      ASSERT_NE(s.check, nullptr);
      EXPECT_EQ(s.check->check_interval, *c.interval);
    } else {
      EXPECT_EQ(s.check, nullptr);
    }
    // The new registry has no freshness rules at all, so push must lose its ten minutes, while web
    // and gone had none to lose.
    EXPECT_FALSE(s.freshness.has_value());
    EXPECT_EQ(s.row, &filled[c.slot].row);
    EXPECT_EQ(s.seen_epoch, &filled[c.slot].epoch);
    EXPECT_EQ(s.due, kSlotDue);
    EXPECT_TRUE(s.forced);
  }

  // A standing slot is not made again from the registry it is handed.
  EXPECT_EQ(slots.Of(kSlotWeb, before), 0u);
  EXPECT_EQ(slots[0].check, after.Find(kSlotWeb));
}

TEST(SlotTable, ForgettingTouchesOnlyItsEntriesOfItsObject) {
  struct Case {
    const char* name;
    void (*forget)(SlotTable&, const state::ObjectID&);
    bool row_kept;
    bool due_kept;
  };
  const Case cases[] = {
      {"ForgetRow", [](SlotTable& t, const state::ObjectID& id) { t.ForgetRow(id); }, false, true},
      {"ClearDue", [](SlotTable& t, const state::ObjectID& id) { t.ClearDue(id); }, true, false},
  };
  const state::Objects objects = SlotRegistry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case, so that what one operation dropped is not missing in the next.
    SlotTable slots;
    SlotFill web, push;
    web.Into(slots[slots.Of(kSlotWeb, objects)]);
    push.Into(slots[slots.Of(kSlotPush, objects)]);

    c.forget(slots, kSlotWeb);
    const Slot& w = slots[slots.Find(kSlotWeb)];
    EXPECT_EQ(w.row, c.row_kept ? &web.row : nullptr);
    EXPECT_EQ(w.seen_epoch, c.row_kept ? &web.epoch : nullptr);
    EXPECT_EQ(w.due, c.due_kept ? std::optional(kSlotDue) : std::nullopt);
    EXPECT_EQ(slots.DueOf(kSlotWeb), w.due);
    EXPECT_EQ(w.check, objects.Find(kSlotWeb));
    EXPECT_TRUE(w.running_since.has_value());
    EXPECT_TRUE(w.forced);

    // push was filled in the same way but not named in the call, so its entries must all stand.
    const Slot& p = slots[slots.Find(kSlotPush)];
    EXPECT_EQ(p.row, &push.row);
    EXPECT_EQ(p.seen_epoch, &push.epoch);
    EXPECT_EQ(slots.DueOf(kSlotPush), kSlotDue);

    // An object without a slot gets none.
    c.forget(slots, kSlotGone);
    // Neither operation may make a slot for an id it does not find, so the size below stays at
    // two.
    EXPECT_EQ(slots.Find(kSlotGone), kNoSlot);
    EXPECT_FALSE(slots.DueOf(kSlotGone).has_value());
    EXPECT_EQ(slots.size(), 2u);
  }
}

}  // namespace
