#include "livestatus/read_model.h"

#include <utility>

namespace orvel::livestatus {

base::Status Projection::Apply(const base::Context& ctx, const eventlog::Event& event) {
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
    for (notify::Downtime& d : row.suppression.downtimes) out.push_back({row.id, std::move(d)});
  }
  return out;
}

std::unique_ptr<Projection> NewProjection(std::shared_ptr<projection::Table> table) {
  return std::make_unique<Projection>(std::move(table));
}

}  // namespace orvel::livestatus
