#include "internal/api/query_service.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/strings.h"
#include "bp/program.h"
#include "bp/rule.h"
#include "calendar/period.h"
#include "internal/api/convert.h"
#include "platform/connect/code.h"
#include "platform/connect/error.h"
#include "proto/wire.h"

namespace orvel::api {

namespace {

namespace connect = platform::connect;

constexpr uint32_t kDefaultHistoryLimit = 100;
constexpr ptrdiff_t kPrefetchRows = 4;
// A status answer leaves in pieces of about this size.
constexpr size_t kPieceBytes = 64 << 10;
// About what a status row with a few short texts takes encoded: room for
// one beyond a full piece spares most pieces a regrowth.
constexpr size_t kRowBytesGuess = 160;

// The rows, and their outputs, lie wherever the table put them: asking for
// a row's lines some rows ahead of converting it hides most of the wait.
void PrefetchRow(const projection::Object* row) {
  const char* p = reinterpret_cast<const char*>(row);
  for (size_t at = 0; at < sizeof(projection::Object); at += 64) __builtin_prefetch(p + at);
}

class ProjectionReadModel final : public ReadModel {
 public:
  explicit ProjectionReadModel(std::shared_ptr<const projection::Projection> p)
      : p_(std::move(p)) {}

  // api::ReadModel
  std::optional<projection::Object> Get(const state::ObjectID& id) const override {
    return p_->Get(id);
  }
  std::vector<projection::HistoryEntry> History(const state::ObjectID& id) const override {
    return p_->History(id);
  }
  std::vector<projection::HistoryEntry> RecentHistory(int n) const override {
    return p_->RecentHistory(n);
  }
  std::vector<projection::Object> Rows() const override { return p_->Rows(); }
  std::vector<projection::Activity> Activities(const state::ObjectID& id) const override {
    return p_->Activities(id);
  }
  std::vector<projection::Activity> RecentActivities(int n) const override {
    return p_->RecentActivities(n);
  }
  projection::Program Program() const override { return p_->Program(); }
  void ReadRows(
      absl::FunctionRef<void(std::span<const projection::Object* const>)> read) const override {
    p_->ReadRows([&](std::span<const projection::Object* const> rows, uint64_t) { read(rows); });
  }

 private:
  const std::shared_ptr<const projection::Projection> p_;
};

class StoreConfigSource final : public ConfigSource {
 public:
  explicit StoreConfigSource(std::shared_ptr<const config::Store> store)
      : store_(std::move(store)) {}

  // api::ConfigSource
  std::shared_ptr<const config::Config> Current() const override { return store_->Current(); }

 private:
  const std::shared_ptr<const config::Store> store_;
};

// The rows' hard statuses for evaluating a process: a soft state is as
// unknown as no row at all.
class RowStatusSource final : public bp::StatusSource {
 public:
  explicit RowStatusSource(const ReadModel& rm) {
    rm.ReadRows([&](std::span<const projection::Object* const> rows) {
      hard_.reserve(rows.size());
      for (const projection::Object* row : rows) {
        if (row->state.type == state::StateType::kHard) {
          hard_.insert_or_assign(row->id, row->state.status);
        }
      }
    });
  }

  // bp::StatusSource
  std::optional<state::Status> HardStatus(const state::ObjectID& id) override {
    auto it = hard_.find(id);
    if (it == hard_.end()) return std::nullopt;
    return it->second;
  }

 private:
  absl::flat_hash_map<state::ObjectID, state::Status> hard_;
};

std::string_view NameOf(const calendar::PeriodPtr& p) {
  return p == nullptr ? std::string_view() : std::string_view(p->name());
}

// What the configuration says of each row, for rows visited in ObjectID
// order: the configuration keeps its objects' periods and recurring
// downtimes in that order, so each lookup goes on from where the previous
// one stopped: one pass over the rows and that list together.
class RowConfigCursor {
 public:
  explicit RowConfigCursor(const config::Config& cfg)
      : at_(cfg.object_periods.begin()), end_(cfg.object_periods.end()) {}

  // The entry of id, or null; ids asked for must ascend. Lives as long as
  // the configuration.
  const config::ObjectPeriods* Of(const state::ObjectID& id) {
    if (!started_) {
      started_ = true;
      at_ = std::lower_bound(at_, end_, id,
                             [](const config::ObjectPeriods& e, const state::ObjectID& want) {
                               return e.id.Compare(want) < 0;
                             });
    }
    // Usually the next entry is the row's own: one equality test.
    while (at_ != end_) {
      if (at_->id == id) return &*at_++;
      if (at_->id.Compare(id) > 0) return nullptr;
      ++at_;
    }
    return nullptr;
  }

 private:
  std::vector<config::ObjectPeriods>::const_iterator at_;
  const std::vector<config::ObjectPeriods>::const_iterator end_;
  bool started_ = false;
};

bool Admitted(const std::optional<MemberSet>& members, const state::ObjectID& id) {
  return !members.has_value() || members->contains(id);
}

// The process's row, or the row of an object never evaluated.
void ToProcessInfo(const ReadModel& rm, const bp::Process& process, v1::ProcessInfo* out) {
  const state::ObjectID id = state::NewProcessID(process.name);
  const projection::Object row = rm.Get(id).value_or(projection::NewObject(id));
  out->set_name(process.name);
  out->set_impact(process.impact);
  out->set_status(ToStatus(row.state.status));
  out->set_output(row.output);
  ToTimestamp(row.state.last_change, out->mutable_since());
}

// The ListStatus answer for host and service (either may be empty) and
// members, in pieces of about kPieceBytes; stops once out asks for no more.
void WriteStatus(const ReadModel& rm, const config::Config& cfg, const clock::Clock& clk,
                 const std::string& host, const std::string& service,
                 const std::optional<MemberSet>& members, connect::EncodingSink out) {
  std::string piece;
  piece.reserve(kPieceBytes + kRowBytesGuess);
  bool more = true;
  RowConfigCursor of(cfg);
  rm.ReadRows([&](std::span<const projection::Object* const> rows) {
    auto first = rows.begin();
    auto last = rows.end();
    if (!host.empty()) {
      // Rows are sorted by host first, so one host's rows are one stretch.
      first = std::lower_bound(rows.begin(), rows.end(), host,
                               [](const projection::Object* row, const std::string& name) {
                                 return row->id.host < name;
                               });
      last = std::find_if(first, rows.end(),
                          [&](const projection::Object* row) { return row->id.host != host; });
    }
    if (!service.empty()) {
      const state::ObjectID want = state::NewServiceID(host, service);
      first =
          std::find_if(first, last, [&](const projection::Object* row) { return row->id == want; });
      if (first != last) last = first + 1;
    }
    proto::WireWriter w(piece);
    for (auto it = first; it != last && more; ++it) {
      if (last - it > 2 * kPrefetchRows) PrefetchRow(*(it + 2 * kPrefetchRows));
      if (last - it > kPrefetchRows) __builtin_prefetch((*(it + kPrefetchRows))->output.data());
      const projection::Object& row = **it;
      if (!Admitted(members, row.id)) continue;
      const config::ObjectPeriods* periods = of.Of(row.id);
      const std::span<const state::RecurringDowntime> recurring =
          periods != nullptr ? std::span(periods->downtimes)
                             : std::span<const state::RecurringDowntime>();
      // Only an occurrence depends on the time, so only a row with one
      // reads the clock.
      const base::Time now = recurring.empty() ? base::Time() : clk.Now();
      // ListStatusResponse.objects; a row's length takes two bytes unless
      // the row is short or very long.
      const proto::WireWriter::Mark at = w.Begin(1, 2);
      AppendObjectStatus(row, periods != nullptr ? NameOf(periods->check) : std::string_view(),
                         periods != nullptr ? NameOf(periods->notification) : std::string_view(),
                         recurring, now, w);
      w.End(at);
      if (piece.size() >= kPieceBytes) {
        more = out(piece);
        piece.clear();
      }
    }
  });
  if (more && !piece.empty()) out(piece);
}

}  // namespace

std::vector<projection::Activity> ReadModel::Activities(const state::ObjectID&) const { return {}; }

std::vector<projection::Activity> ReadModel::RecentActivities(int) const { return {}; }

projection::Program ReadModel::Program() const { return {}; }

void ReadModel::ReadRows(
    absl::FunctionRef<void(std::span<const projection::Object* const>)> read) const {
  const std::vector<projection::Object> rows = Rows();
  std::vector<const projection::Object*> order;
  order.reserve(rows.size());
  for (const projection::Object& row : rows) order.push_back(&row);
  read(order);
}

std::shared_ptr<const ReadModel> NewProjectionReadModel(
    std::shared_ptr<const projection::Projection> projection) {
  return std::make_shared<ProjectionReadModel>(std::move(projection));
}

std::shared_ptr<const ConfigSource> NewStoreConfigSource(
    std::shared_ptr<const config::Store> store) {
  return std::make_shared<StoreConfigSource>(std::move(store));
}

QueryService::QueryService(std::shared_ptr<const ReadModel> rm,
                           std::shared_ptr<const ConfigSource> cfg,
                           std::shared_ptr<datasource::Registry> ds,
                           std::shared_ptr<const clock::Clock> clk, ServerInfo info)
    : rm_(std::move(rm)),
      cfg_(std::move(cfg)),
      ds_(std::move(ds)),
      clk_(std::move(clk)),
      info_(std::move(info)) {}

std::unique_ptr<QueryService> NewQueryService(std::shared_ptr<const ReadModel> rm,
                                              std::shared_ptr<const ConfigSource> cfg,
                                              std::shared_ptr<datasource::Registry> ds,
                                              std::shared_ptr<const clock::Clock> clk,
                                              ServerInfo info) {
  return std::make_unique<QueryService>(std::move(rm), std::move(cfg), std::move(ds),
                                        std::move(clk), std::move(info));
}

base::Result<connect::Response<v1::ListStatusResponse>> QueryService::ListStatus(
    const base::Context&, const connect::Request<v1::ListStatusRequest>& req) {
  const v1::ListStatusRequest& msg = req.Msg();
  if (!msg.service().empty() && msg.host().empty()) {
    return connect::NewError(connect::Code::kInvalidArgument, "service: requires host");
  }
  const std::shared_ptr<const config::Config> cfg = cfg_->Current();
  ORVEL_ASSIGN_OR_RETURN(std::optional<MemberSet> members,
                         SelectorMembers(cfg->labels.get(), msg.selector()));

  // The answer is written as its encoding straight from the rows when it
  // is sent, piece by piece, so that its first pieces are on their way
  // while the rest is made: no message is built for it, only the rows it
  // names are read, and each text is copied once, into the encoding.
  return connect::Response<v1::ListStatusResponse>::FromEncodingWriter(
      [rm = rm_, cfg, clk = clk_, host = msg.host(), service = msg.service(),
       members = std::move(members)](connect::EncodingSink out) {
        WriteStatus(*rm, *cfg, *clk, host, service, members, out);
      });
}

base::Result<connect::Response<v1::ListHistoryResponse>> QueryService::ListHistory(
    const base::Context&, const connect::Request<v1::ListHistoryRequest>& req) {
  const v1::ListHistoryRequest& msg = req.Msg();
  const uint32_t limit = msg.limit() == 0 ? kDefaultHistoryLimit : msg.limit();
  const int n = static_cast<int>(std::min<uint32_t>(limit, INT_MAX));
  std::vector<projection::HistoryEntry> entries;
  std::vector<projection::Activity> activities;
  if (!msg.host().empty()) {
    const state::ObjectID id = msg.service().empty()
                                   ? state::NewHostID(msg.host())
                                   : state::NewServiceID(msg.host(), msg.service());
    entries = rm_->History(id);
    if (entries.size() > limit) entries.resize(limit);
    if (msg.activities()) {
      activities = rm_->Activities(id);
      if (activities.size() > limit) activities.resize(limit);
    }
  } else {
    entries = rm_->RecentHistory(n);
    if (msg.activities()) activities = rm_->RecentActivities(n);
  }
  v1::ListHistoryResponse resp;
  if (!msg.activities()) {
    resp.mutable_entries()->Reserve(static_cast<int>(entries.size()));
    for (const projection::HistoryEntry& e : entries) ToHistoryEntry(e, resp.add_entries());
    return connect::Response(std::move(resp));
  }
  const std::shared_ptr<const config::Config> cfg = cfg_->Current();
  // Both lists are newest first; on equal times the state change goes
  // first, as it is what the activity answers.
  size_t i = 0, j = 0;
  while (resp.entries_size() < n && (i < entries.size() || j < activities.size())) {
    v1::HistoryEntry* out = resp.add_entries();
    const bool change =
        j == activities.size() || (i < entries.size() && !(entries[i].at < activities[j].at));
    const state::ObjectID& id = change ? entries[i].id : activities[j].id;
    if (change) {
      ToHistoryEntry(entries[i++], out);
    } else {
      ToActivityEntry(activities[j++], *cfg, out);
    }
    if (const state::Check* check = ConfiguredCheck(*cfg, id)) {
      out->set_max_attempts(static_cast<uint32_t>(std::max(1, check->max_attempts)));
    }
  }
  return connect::Response(std::move(resp));
}

base::Result<connect::Response<v1::ListObjectsResponse>> QueryService::ListObjects(
    const base::Context&, const connect::Request<v1::ListObjectsRequest>& req) {
  const std::shared_ptr<const config::Config> cfg = cfg_->Current();
  ORVEL_ASSIGN_OR_RETURN(std::optional<MemberSet> members,
                         SelectorMembers(cfg->labels.get(), req.Msg().selector()));
  v1::ListObjectsResponse resp;
  auto add = [&](const state::ObjectID& id) {
    if (Admitted(members, id)) ToObjectInfo(id, cfg->labels.get(), resp.add_objects());
  };
  for (const state::Host& host : cfg->hosts) add(state::NewHostID(host.name));
  for (const state::Service& service : cfg->services) add(service.ID());
  return connect::Response(std::move(resp));
}

base::Result<connect::Response<v1::ListContactsResponse>> QueryService::ListContacts(
    const base::Context&, const connect::Request<v1::ListContactsRequest>&) {
  const std::shared_ptr<const config::Config> cfg = cfg_->Current();
  v1::ListContactsResponse resp;
  // std::map walks its ids in byte order.
  for (const auto& [id, spec] : cfg->contacts) {
    auto labels = cfg->contact_labels.find(id);
    ToContactInfo(id, spec, labels == cfg->contact_labels.end() ? nullptr : &labels->second,
                  resp.add_contacts());
  }
  return connect::Response(std::move(resp));
}

base::Result<connect::Response<v1::ListViewsResponse>> QueryService::ListViews(
    const base::Context&, const connect::Request<v1::ListViewsRequest>&) {
  const std::shared_ptr<const config::Config> cfg = cfg_->Current();
  v1::ListViewsResponse resp;
  for (const auto& [name, view] : cfg->views) {
    v1::ViewInfo* info = resp.add_views();
    info->set_name(view.name);
    info->set_selector(view.selector.String());
    info->set_description(view.description);
    const size_t members = cfg->labels != nullptr ? cfg->labels->Select(view.selector).size() : 0;
    info->set_member_count(static_cast<int32_t>(members));
  }
  return connect::Response(std::move(resp));
}

base::Result<connect::Response<v1::ListSinksResponse>> QueryService::ListSinks(
    const base::Context&, const connect::Request<v1::ListSinksRequest>&) {
  const std::shared_ptr<const config::Config> cfg = cfg_->Current();
  v1::ListSinksResponse resp;
  for (const auto& [name, spec] : cfg->sinks) ToSink(name, spec, resp.add_sinks());
  return connect::Response(std::move(resp));
}

base::Result<connect::Response<v1::GetServerInfoResponse>> QueryService::GetServerInfo(
    const base::Context&, const connect::Request<v1::GetServerInfoRequest>&) {
  v1::GetServerInfoResponse resp;
  resp.set_version(info_.version);
  resp.set_auth_enabled(info_.auth_enabled);
  resp.set_read_only(info_.read_only);
  return connect::Response(std::move(resp));
}

base::Result<connect::Response<v1::ListProcessesResponse>> QueryService::ListProcesses(
    const base::Context&, const connect::Request<v1::ListProcessesRequest>&) {
  const std::shared_ptr<const config::Config> cfg = cfg_->Current();
  std::vector<const bp::Process*> processes;
  processes.reserve(cfg->processes.Ordered().size());
  for (const bp::Process& p : cfg->processes.Ordered()) processes.push_back(&p);
  std::sort(processes.begin(), processes.end(),
            [](const bp::Process* a, const bp::Process* b) { return a->name < b->name; });
  v1::ListProcessesResponse resp;
  for (const bp::Process* p : processes) ToProcessInfo(*rm_, *p, resp.add_processes());
  return connect::Response(std::move(resp));
}

base::Result<connect::Response<v1::GetProcessTraceResponse>> QueryService::GetProcessTrace(
    const base::Context&, const connect::Request<v1::GetProcessTraceRequest>& req) {
  const std::shared_ptr<const config::Config> cfg = cfg_->Current();
  const bp::Process* process = cfg->processes.Get(req.Msg().name());
  if (process == nullptr) {
    return connect::NewError(connect::Code::kNotFound,
                             "process " + base::Quote(req.Msg().name()) + " not found");
  }
  RowStatusSource source(*rm_);
  const bp::Node root = bp::Expand(cfg->processes, source, bp::Evaluate(process->rule, source));
  v1::GetProcessTraceResponse resp;
  ToProcessInfo(*rm_, *process, resp.mutable_info());
  ToTraceNode(root, resp.mutable_root());
  return connect::Response(std::move(resp));
}

}  // namespace orvel::api
