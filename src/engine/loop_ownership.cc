// The loop's ownership test, dropped inputs, reloads and business
// processes. Until they are built: ownership is the ownership's plain
// answer (no epoch fence), a dropped input leaves no trace, a reload is
// ignored and business processes are never evaluated.

#include "engine/loop.h"

namespace orvel::engine {

bool Loop::Owns(const state::ObjectID& id) { return ownership_->Owns(id); }

void Loop::DropNotOwned(const state::ObjectID&, std::string_view) {}

base::Status Loop::ApplyReload(const base::Context&, const Reload&) { return base::OkStatus(); }

base::Status Loop::SeedProcesses(const base::Context&, const base::Time&) {
  return base::OkStatus();
}

base::Status Loop::ApplyProcesses(const base::Context&, const state::ObjectID&, const base::Time&) {
  return base::OkStatus();
}

}  // namespace orvel::engine
