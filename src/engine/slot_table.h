#pragma once
// SlotTable: what the engine loop keeps per object, reached through one
// look-up of the id per result and per due check. A slot is numbered in
// the order it was made and keeps its number for the table's life (the
// check schedule knows each object by it). Used on the loop's thread only.
//
//   SlotTable slots;
//   const uint32_t i = slots.Of(id, objects);  // made on first use
//   slots[i].due = next;

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/time.h"
#include "projection/object.h"
#include "sched/sched.h"
#include "state/object_id.h"
#include "state/objects.h"

namespace orvel::engine {

// One object's slot. The pointers lead into memory the table does not own:
// the registry's check (until the next Refresh) and the loop's row and
// epoch (until ForgetRow).
struct Slot {
  const state::Check* check = nullptr;  // the registry's; null when not configured
  std::optional<state::Freshness> freshness;
  projection::Object* row = nullptr;  // the loop's, once looked up
  uint64_t* seen_epoch = nullptr;     // the loop's, once there is one
  std::optional<base::Time> due;      // of its check or freshness deadline
  // When its check was handed to the executor, until the result is
  // decided.
  std::optional<base::Time> running_since;
  // The next check runs even while its checks are switched off.
  bool forced = false;
};

class SlotTable {
 public:
  SlotTable() = default;
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  // The object's slot, made on first use with the check and freshness rule
  // objects holds for it (none when it is not configured there); a slot
  // that stands keeps what it holds.
  uint32_t Of(const state::ObjectID& id, const state::Objects& objects);
  // The object's slot; sched::kNoSlot when it has none. Makes nothing.
  uint32_t Find(const state::ObjectID& id) const;

  // The slot numbered i, which Of or Find gave (never sched::kNoSlot). The
  // reference lasts until the next Of makes a slot.
  Slot& operator[](uint32_t i) { return slots_[i]; }
  const Slot& operator[](uint32_t i) const { return slots_[i]; }
  size_t size() const { return slots_.size(); }

  // Takes every slot's check and freshness rule again from objects (the
  // configuration changed): a slot whose object left gets none, one whose
  // object came back gets the new ones. Numbers and every other entry stay.
  void Refresh(const state::Objects& objects);
  // Forgets where the object's row and epoch were (the loop erased them);
  // nothing when it has no slot.
  void ForgetRow(const state::ObjectID& id);
  // The object's due time; none when it has no slot or nothing is due.
  std::optional<base::Time> DueOf(const state::ObjectID& id) const;
  // Drops the object's due time; nothing when it has no slot.
  void ClearDue(const state::ObjectID& id);

  // Room for n slots, so that seeding does not grow the table object by
  // object.
  void Reserve(size_t n);
  // Asks for the id's entry to be brought near before Find reads it.
  void PrefetchFind(const state::ObjectID& id) const { index_.prefetch(id); }
  // Asks for what the slot points at to be brought near: deciding a batch
  // of checks one after another would wait for each object's memory in turn.
  void Prefetch(uint32_t i) const;

 private:
  absl::flat_hash_map<state::ObjectID, uint32_t> index_;
  std::vector<Slot> slots_;
};

}  // namespace orvel::engine
