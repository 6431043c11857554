/*
 * Folds events into a shared projection table and reads them back as rows, downtimes and comments,
 * while counting check results on the way in. The reads go through the table and hand out copies.
 * Number lookups search by hashing every stored id again, so no separate index has to be kept in
 * step.
 */
#include "livestatus/read_model.h"

#include <utility>
#include <variant>

#include "base/hash.h"
#include "livestatus/activity.h"

namespace orvel::livestatus {

int64_t IdNumber(std::string_view id) {
  // The mask also keeps the value positive after the cast. A hash whose low 53 bits are zero
  // shares the number 1.
  const int64_t n = static_cast<int64_t>(base::FNV1a64(id) & ((uint64_t{1} << 53) - 1));
  return n == 0 ? 1 : n;
}

base::Status Projection::Apply(const base::Context& ctx, const eventlog::Event& event) {
  if (activity_ != nullptr && event.payload != nullptr) {
    if (const auto* c = std::get_if<eventlog::CheckExecuted>(&*event.payload)) {
      // Results of stale origin are not counted.
      if (c->origin != eventlog::Origin::kStale) {
        activity_->Add(c->result.object_id.IsHost() ? Activity::kHostChecks
                                                    : Activity::kServiceChecks);
      }
    }
  }
  return table_->Apply(ctx, event);
}

std::vector<projection::Object> Projection::Rows() const { return table_->Objects(); }

std::optional<projection::Object> Projection::Row(const state::ObjectID& id) const {
  return table_->Get(id);
}

projection::Program Projection::Program() const { return table_->Program(); }

std::vector<DowntimeRow> Projection::Downtimes() const {
  std::vector<DowntimeRow> out;
  for (projection::Object& row : table_->Objects()) {
    // The rows are copies, so moving downtimes out leaves the table unchanged.
    for (notify::Downtime& d : row.suppression.downtimes) out.push_back({row.id, std::move(d)});
  }
  return out;
}

std::optional<std::string> Projection::DowntimeID(int64_t number) const {
  std::optional<std::string> found;
  table_->ReadAll([&](std::span<const projection::Object* const> rows, uint64_t) {
    for (const projection::Object* row : rows) {
      for (const notify::Downtime& d : row->suppression.downtimes) {
        const std::string& id = notify::Meta(d).id;
        if (IdNumber(id) == number) {
          found = id;
          // Leaves the lambda only. The first match in row order wins, and its id was copied
          // because the rows are only lent.
          return;
        }
      }
    }
  });
  return found;
}

std::optional<std::string> Projection::CommentID(int64_t number) const {
  std::optional<std::string> found;
  table_->ReadAll([&](std::span<const projection::Object* const> rows, uint64_t) {
    for (const projection::Object* row : rows) {
      for (const projection::Comment& c : row->comments) {
        if (IdNumber(c.id) == number) {
          found = c.id;
          return;
        }
      }
    }
  });
  return found;
}

std::unique_ptr<Projection> NewProjection(std::shared_ptr<projection::Table> table) {
  return std::make_unique<Projection>(std::move(table));
}

}  // namespace orvel::livestatus
