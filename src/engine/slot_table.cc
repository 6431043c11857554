/*
 * Keeps two structures in step: index_ maps an object's id to a number, and slots_ holds the entry
 * at that number. Of alone adds to them and nothing is erased, so a number once given stays good
 * for later calls.
 */
#include "engine/slot_table.h"

namespace orvel::engine {

uint32_t SlotTable::Of(const state::ObjectID& id, const state::Objects& objects) {
  // size() is read before the slot is appended, so the number stored is the index the new slot
  // gets: with two slots standing, the third object gets 2.
  auto [it, inserted] = index_.try_emplace(id, static_cast<uint32_t>(slots_.size()));
  if (inserted) {
    Slot& s = slots_.emplace_back();
    s.check = objects.Find(id);
    s.freshness = objects.Freshness(id);
  }
  return it->second;
}

uint32_t SlotTable::Find(const state::ObjectID& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? sched::kNoSlot : it->second;
}

void SlotTable::Refresh(const state::Objects& objects) {
  for (const auto& [id, i] : index_) {
    slots_[i].check = objects.Find(id);
    slots_[i].freshness = objects.Freshness(id);
  }
}

void SlotTable::ForgetRow(const state::ObjectID& id) {
  if (const uint32_t i = Find(id); i != sched::kNoSlot) {
    slots_[i].row = nullptr;
    slots_[i].seen_epoch = nullptr;
  }
}

std::optional<base::Time> SlotTable::DueOf(const state::ObjectID& id) const {
  const uint32_t i = Find(id);
  return i == sched::kNoSlot ? std::nullopt : slots_[i].due;
}

void SlotTable::ClearDue(const state::ObjectID& id) {
  if (const uint32_t i = Find(id); i != sched::kNoSlot) slots_[i].due.reset();
}

void SlotTable::Reserve(size_t n) {
  index_.reserve(n);
  slots_.reserve(n);
}

void SlotTable::Prefetch(uint32_t i) const {
  const Slot& s = slots_[i];
  __builtin_prefetch(s.check);
  __builtin_prefetch(s.row);
  __builtin_prefetch(s.seen_epoch);
}

}  // namespace orvel::engine
