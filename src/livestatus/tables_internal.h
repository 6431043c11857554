#pragma once
// What the table files of this package share and nothing outside uses:
// columns declared with the function that computes each cell, so that a
// row computes only the cells a query reads, the operations several tables
// use, and the constructors of the eleven tables.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/log.h"
#include "base/time.h"
#include "clock/clock.h"
#include "config/check_spec.h"
#include "config/config.h"
#include "labels/set.h"
#include "livestatus/activity.h"
#include "livestatus/log_ring.h"
#include "livestatus/read_model.h"
#include "livestatus/table.h"
#include "notify/suppression.h"
#include "projection/object.h"

namespace orvel::livestatus::detail {

// One declared column and how a row of context Ctx computes its cell.
// The cell is either made as a Value or, for tables that also write their
// answer without building rows, put into a sink.
template <class Ctx>
struct ColumnDef {
  using Make = Value (*)(Ctx&);
  using Write = void (*)(Ctx&, CellSink&);

  constexpr ColumnDef() = default;
  constexpr ColumnDef(std::string_view name, ColumnType type, Make make,
                      std::string_view description)
      : name(name), type(type), description(description), make(make) {}
  constexpr ColumnDef(std::string_view name, ColumnType type, Write write,
                      std::string_view description)
      : name(name), type(type), description(description), write(write) {}

  std::string_view name;
  ColumnType type = ColumnType::kString;
  std::string_view description;  // for the "columns" table
  Make make = nullptr;
  Write write = nullptr;
};

// The zero time (0001-01-01T00:00:00Z) in Unix seconds: what a time that
// never happened answers, and what Localtime leaves alone.
inline constexpr int64_t kNeverUnix = -62135596800;

// A time cell moved by offset seconds; other cells and the zero time as
// they are.
inline Value Shifted(Value v, int64_t offset) {
  if (offset == 0 || v.kind() != ValueKind::kInt || v.i() == kNeverUnix) return v;
  return NewIntValue(v.i() + offset);
}

// The zero value of a column type, for a cell of an object that is not
// there (the service columns of a host's downtime).
inline void PutZero(ColumnType type, CellSink& out) {
  switch (type) {
    case ColumnType::kInt:
      out.Int(0);
      return;
    case ColumnType::kTime:
      out.Int(kNeverUnix);
      return;
    case ColumnType::kFloat:
      out.Put(NewFloatValue(0));
      return;
    case ColumnType::kList:
      out.Put(NewListValue({}));
      return;
    case ColumnType::kDict:
      out.Put(NewDictValue({}));
      return;
    case ColumnType::kString:
      out.String("");
      return;
  }
}

// Keeps the one cell put into it as a Value.
class ValueMaker final : public CellSink {
 public:
  void String(std::string_view text) override { v_ = NewStringValue(std::string(text)); }
  void Int(int64_t v) override { v_ = NewIntValue(v); }
  void Put(const Value& v) override { v_ = v; }
  Value Take() { return std::move(v_); }

 private:
  Value v_;
};

// Writes cells over one Value, keeping the room its string had.
class ValueReuser final : public CellSink {
 public:
  explicit ValueReuser(Value& into) : into_(into) {}
  void String(std::string_view text) override { into_.AssignString(text); }
  void Int(int64_t v) override { into_ = NewIntValue(v); }
  void Put(const Value& v) override { into_ = v; }

 private:
  Value& into_;
};

// The cell of def for ctx as a Value, a time moved by offset.
template <class Ctx>
Value MakeCell(const ColumnDef<Ctx>& def, Ctx& ctx, int64_t offset = 0) {
  Value v;
  if (def.make != nullptr) {
    v = def.make(ctx);
  } else {
    ValueMaker m;
    def.write(ctx, m);
    v = m.Take();
  }
  return def.type == ColumnType::kTime ? Shifted(std::move(v), offset) : v;
}

// Puts the cell of def for ctx into sink, a time moved by offset.
template <class Ctx>
void WriteCell(const ColumnDef<Ctx>& def, Ctx& ctx, CellSink& sink, int64_t offset = 0) {
  if (offset != 0 && def.type == ColumnType::kTime) {
    sink.Put(MakeCell(def, ctx, offset));
  } else if (def.write != nullptr) {
    def.write(ctx, sink);
  } else {
    sink.Put(def.make(ctx));
  }
}

template <class Ctx>
std::vector<Column> Columns(std::span<const ColumnDef<Ctx>> defs) {
  std::vector<Column> out;
  out.reserve(defs.size());
  for (const ColumnDef<Ctx>& d : defs) {
    out.push_back({std::string(d.name), d.type, std::string(d.description)});
  }
  return out;
}

// A text kept for the life of the program, for the names of columns that
// are made at start (prefixed ones).
std::string_view Interned(std::string text);

// Puts the cell of Defs[I] of the context that get gives for c, or the
// column type's zero value when it gives none.
template <class Ctx, class Inner, Inner* (*Get)(Ctx&), const auto& Defs, size_t I>
void ViaCell(Ctx& c, CellSink& out) {
  Inner* inner = Get(c);
  if (inner == nullptr) {
    PutZero(Defs[I].type, out);
    return;
  }
  WriteCell(Defs[I], *inner, out);
}

// The columns Defs of another context, reached through get, each named
// prefix and its name, except those named in skip (which the table has
// of its own). "Host: " or the like goes before each description.
template <class Ctx, class Inner, Inner* (*Get)(Ctx&), const auto& Defs, size_t... I>
std::vector<ColumnDef<Ctx>> ViaColumns(std::string_view prefix, std::string_view described,
                                       std::span<const std::string_view> skip,
                                       std::index_sequence<I...>) {
  std::vector<ColumnDef<Ctx>> out;
  auto add = [&](size_t i, typename ColumnDef<Ctx>::Write write) {
    const std::string name = std::string(prefix) + std::string(Defs[i].name);
    for (std::string_view s : skip) {
      if (s == name) return;
    }
    out.emplace_back(Interned(name), Defs[i].type, write,
                     Interned(std::string(described) + std::string(Defs[i].description)));
  };
  (add(I, &ViaCell<Ctx, Inner, Get, Defs, I>), ...);
  return out;
}

// Which cells of a query's rows to build, and in which order: with a
// filter, the cells it tests come first, and a row it refuses is neither
// finished nor kept.
template <class Ctx>
class RowPlan {
 public:
  RowPlan(std::span<const ColumnDef<Ctx>> defs, const RowRequest& request)
      : defs_(defs), offset_(request.time_offset) {
    const bool filter = request.passes && request.tested.size() == defs.size();
    if (filter) passes_ = &request.passes;
    for (size_t i = 0; i < defs.size(); ++i) {
      // A flag missing past the end of reads counts as read.
      if (i < request.reads.size() && !request.reads[i]) continue;
      const bool tested = filter && request.tested[i];
      (tested ? tested_ : rest_).push_back(i);
      width_ = i + 1;
      if (tested) tested_width_ = i + 1;
    }
  }

 protected:
  // Builds the tested cells into scratch_; whether the row passes. Always
  // true without a filter.
  bool Test(Ctx& ctx) {
    if (passes_ == nullptr) return true;
    // A refused row leaves its room to the next; the next row's tested
    // cells replace its own.
    scratch_.resize(tested_width_);
    for (size_t i : tested_) {
      const ColumnDef<Ctx>& def = defs_[i];
      if (def.write != nullptr && def.type != ColumnType::kTime) {
        // Tested rows are mostly refused: a text cell costs no allocation.
        ValueReuser into(scratch_[i]);
        def.write(ctx, into);
      } else {
        scratch_[i] = MakeCell(def, ctx, offset_);
      }
    }
    return (*passes_)(scratch_);
  }

  std::span<const ColumnDef<Ctx>> defs_;
  int64_t offset_ = 0;  // added to time cells
  const std::function<bool(const Row&)>* passes_ = nullptr;
  std::vector<size_t> tested_;  // read and tested by the filter
  std::vector<size_t> rest_;    // read, not tested
  size_t width_ = 0;            // one past the last column read
  size_t tested_width_ = 0;     // one past the last column tested
  Row scratch_;
};

// Builds the rows of one query: only the cells of the columns it reads,
// each row cut after the last of them (the executor never looks past it).
template <class Ctx>
class RowBuilder : public RowPlan<Ctx> {
 public:
  using RowPlan<Ctx>::RowPlan;

  void Append(Ctx& ctx, std::vector<Row>& rows) {
    if (!this->Test(ctx)) return;
    Row& row = rows.emplace_back(std::move(this->scratch_));
    this->scratch_ = Row();
    row.resize(this->width_);
    for (size_t i : this->rest_) row[i] = MakeCell(this->defs_[i], ctx, this->offset_);
  }
};

// Writes the answer of one query row by row, each the cells of the
// answer's columns: a cell the filter tested as it was built for the test,
// every other one put straight into the sink.
template <class Ctx>
class RowWriter : public RowPlan<Ctx> {
 public:
  RowWriter(std::span<const ColumnDef<Ctx>> defs, const RowRequest& request,
            std::span<const int> picks, RowSink& sink)
      : RowPlan<Ctx>(defs, request), picks_(picks), sink_(sink) {
    is_tested_.assign(defs.size(), false);
    for (size_t i : this->tested_) is_tested_[i] = true;
  }

  // Writes ctx's row if it passes; false once the sink takes no more rows.
  bool Write(Ctx& ctx) {
    if (!this->Test(ctx)) return true;
    for (int pick : picks_) {
      const auto i = static_cast<size_t>(pick);
      if (is_tested_[i]) {
        sink_.Put(this->scratch_[i]);
      } else {
        WriteCell(this->defs_[i], ctx, sink_, this->offset_);
      }
    }
    return sink_.EndRow();
  }

 private:
  std::span<const int> picks_;
  RowSink& sink_;
  std::vector<bool> is_tested_;  // by position
};

inline Value FlagValue(bool flag) { return NewIntValue(flag ? 1 : 0); }
// Whole seconds since 1970, rounded down; the zero time is -62135596800.
inline Value TimeValue(const base::Time& t) { return NewIntValue(t.UnixSeconds()); }

// The views whose selector text begins with a prefix, in ascending byte
// order of their names; chosen once per query, matched per row.
class GroupViews {
 public:
  GroupViews(const config::Config& config, std::string_view prefix);
  // The names of the chosen views whose selector matches labels.
  std::vector<std::string> Matching(const labels::Set& labels) const;

 private:
  std::vector<const labels::View*> views_;
};

// The label set of id in the configuration's index, empty when none.
const labels::Set& LabelsOf(const config::Config& config, const state::ObjectID& id);

// The check's command line: a plugin's path or a module's file and the
// arguments, joined by blanks without quoting; empty for other kinds.
std::string CheckCommandName(const config::CheckSpec* check);

// The row's downtimes active at now plus the recurring downtimes of the
// row's object whose period is open at now.
int64_t ActiveDowntimeDepth(const config::Config& config, const base::Time& now,
                            const state::ObjectID& id, const notify::Suppression& suppression);

// Host states 0 UP, 1 DOWN, 2 UNREACHABLE; service states 0 (also for
// PENDING) to 3.
int64_t HostState(const projection::Object& row);
int64_t ServiceState(const projection::Object& row);

// The contacts of the object's notification policy, every level's, in
// level order without repeats; empty without a policy.
std::vector<std::string> ContactsOf(const config::Config& config, const state::ObjectID& id);

// Whether contact may see the object: it is one of its contacts, or, for a
// service, one of its host's (a service without a policy of its own is
// then still seen by those who see its host).
bool MaySee(const config::Config& config, std::string_view contact, const state::ObjectID& id);

// The contact groups: the contacts whose labels hold a key "contactgroup."
// followed by the group's name, by group name in byte order, each group's
// members in byte order.
std::map<std::string, std::vector<std::string>> ContactGroups(const config::Config& config);

// What the tables of objects share: the configured objects paired with
// their projection rows, kept from query to query while neither changes.
class Catalog;
std::shared_ptr<Catalog> NewCatalog(const ConfigStore& store, const Projection& projection);

Table NewHostsTable(std::shared_ptr<Catalog> catalog, std::shared_ptr<const clock::Clock> clock);
Table NewServicesTable(std::shared_ptr<Catalog> catalog, std::shared_ptr<const clock::Clock> clock);
Table NewHostgroupsTable(std::shared_ptr<Catalog> catalog,
                         std::shared_ptr<const clock::Clock> clock);
Table NewServicegroupsTable(std::shared_ptr<Catalog> catalog,
                            std::shared_ptr<const clock::Clock> clock);
Table NewHostsByGroupTable(std::shared_ptr<Catalog> catalog,
                           std::shared_ptr<const clock::Clock> clock);
Table NewServicesByGroupTable(std::shared_ptr<Catalog> catalog,
                              std::shared_ptr<const clock::Clock> clock);
Table NewServicesByHostgroupTable(std::shared_ptr<Catalog> catalog,
                                  std::shared_ptr<const clock::Clock> clock);
Table NewDowntimesTable(std::shared_ptr<Catalog> catalog,
                        std::shared_ptr<const clock::Clock> clock);
Table NewCommentsTable(std::shared_ptr<Catalog> catalog, std::shared_ptr<const clock::Clock> clock);
Table NewContactsTable(const ConfigStore& store, const Projection& projection,
                       std::shared_ptr<const clock::Clock> clock);
Table NewContactgroupsTable(const ConfigStore& store);
Table NewCommandsTable(const ConfigStore& store);
Table NewTimePeriodsTable(const ConfigStore& store, std::shared_ptr<const clock::Clock> clock);
Table NewStatusTable(const ConfigStore& store, const Projection& projection, base::Time start,
                     int64_t pid, std::shared_ptr<const clock::Clock> clock, const LogRing& ring,
                     Activity* activity);
Table NewLogTable(const ConfigStore& store, const Projection& projection, const LogRing& ring,
                  const audit::Log& audit);
// The "columns" table over every table of registry, itself included.
Table NewColumnsTable(const Tables& registry);

}  // namespace orvel::livestatus::detail
