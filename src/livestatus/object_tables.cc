// The tables of monitored objects: "hosts" and "services", their groups
// ("hostgroups", "servicegroups") and memberships ("hostsbygroup",
// "servicesbygroup", "servicesbyhostgroup"), and what the projection holds
// of them ("downtimes", "comments"). Every row is built inside one read of
// the projection's rows from the objects of the current configuration, and
// a table that names another object (a service's host, a downtime's
// service) reaches that object's columns through it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/mutex.h"
#include "livestatus/tables_internal.h"
#include "notify/downtime.h"
#include "state/enums.h"

namespace orvel::livestatus::detail {

// --- pairing configured objects with projection rows ---

// Where each object of one configuration is.
struct ConfigIndex {
  // Owning the configuration here keeps the string_view keys of host_by_name valid, since they
  // point into the names of config->hosts. Every position below counts into this one configuration
  // and means nothing for another.
  std::shared_ptr<const config::Config> config;
  // With two hosts of one name the first position stays, because emplace does not replace an
  // existing key.
  absl::flat_hash_map<std::string_view, uint32_t> host_by_name;  // into config->hosts
  // -1 marks a service whose host is not in config->hosts. Readers must test for it before they
  // cast the value to an unsigned position.
  std::vector<int32_t> service_host;  // by service position: its host's, or -1
  // A half-open range, so a host without services has {0, 0} and a loop over it does nothing. For
  // services a/x, a/y, b/z the range of a is [0, 2) and that of b is [2, 3).
  std::vector<std::pair<uint32_t, uint32_t>> host_services;  // by host: [first, last) services
  std::vector<std::vector<uint32_t>> children;               // by host: hosts naming it a parent
  // The positions of hosts and of services in ObjectID order.
  std::vector<uint32_t> hosts_by_id, services_by_id;
};

// The projection row of every configured object, for one generation of
// the projection's rows.
struct RowsIndex {
  // Sharing the ConfigIndex lets a new generation of rows rebuild only the pairing below, while
  // the name map, service ranges and sort orders stay as they are.
  std::shared_ptr<const ConfigIndex> cx;
  uint64_t generation = 0;
  // Both lists run parallel to the configuration's hosts and services. The pointers are borrowed
  // from the projection, so they may be followed only while the generation they were taken from is
  // being read.
  std::vector<const projection::Object*> host_rows, service_rows;  // null: not seen
};

namespace {

// The (host, kind, service) of an object as ObjectID::Compare orders them,
// without making an ObjectID.
struct IdView {
  std::string_view host;
  state::Kind kind;
  std::string_view service;

  // The views borrow the names of their argument, so an IdView must not outlive the object or
  // ObjectID it was made from.
  explicit IdView(const state::ObjectID& id) : host(id.host), kind(id.kind), service(id.service) {}
  // The service part stays empty for a host, so two hosts of one name compare equal on all three
  // parts.
  explicit IdView(const state::Host& h) : host(h.name), kind(state::Kind::kHost) {}
  explicit IdView(const state::Service& s)
      : host(s.host), kind(state::Kind::kService), service(s.name) {}

  // Returns negative, zero or positive as string compare does. The host name decides first, so a
  // host and its services sit next to each other; kind decides before the service name. PairRows
  // relies on this being the order in which the projection hands out its rows.
  int Compare(const IdView& o) const {
    if (const int c = host.compare(o.host); c != 0) return c;
    if (kind != o.kind) return kind < o.kind ? -1 : 1;
    return service.compare(o.service);
  }
};

// Gives the positions of the list in ObjectID order and leaves the list as it is, because the
// other vectors of ConfigIndex address objects by their configuration position. For hosts c, a, b
// the result is 1, 2, 0.
template <class Object>
std::vector<uint32_t> ByID(const std::vector<Object>& list) {
  std::vector<uint32_t> out(list.size());
  for (size_t i = 0; i < list.size(); ++i) out[i] = static_cast<uint32_t>(i);
  std::sort(out.begin(), out.end(), [&list](uint32_t a, uint32_t b) {
    return IdView(list[a]).Compare(IdView(list[b])) < 0;
  });
  return out;
}

// Builds everything that depends on the configuration alone. Catalog::Index calls it only when the
// configuration itself has changed, so its sorting is not repeated for every new generation of
// rows.
std::shared_ptr<const ConfigIndex> IndexConfig(std::shared_ptr<const config::Config> config) {
  auto cx = std::make_shared<ConfigIndex>();
  const config::Config& c = *config;
  for (size_t i = 0; i < c.hosts.size(); ++i) {
    cx->host_by_name.emplace(c.hosts[i].name, static_cast<uint32_t>(i));
  }
  // Hosts that no service names keep this empty range, and services whose host is not configured
  // keep the -1 set next.
  cx->host_services.assign(c.hosts.size(), {0, 0});
  cx->service_host.assign(c.services.size(), -1);
  // Services come grouped by host, so each host's are one run.
  for (size_t j = 0; j < c.services.size();) {
    // The inner loop moves end past the last service with the host name of service j. The grouping
    // is a precondition: a second, separate run of the same host would replace the range stored
    // for the first one.
    size_t end = j;
    while (end < c.services.size() && c.services[end].host == c.services[j].host) ++end;
    // A run whose host is not configured gets no range and keeps -1 for its services. They still
    // have rows of their own in the services table, just no host to reach.
    if (const auto it = cx->host_by_name.find(c.services[j].host); it != cx->host_by_name.end()) {
      cx->host_services[it->second] = {static_cast<uint32_t>(j), static_cast<uint32_t>(end)};
      for (size_t k = j; k < end; ++k) cx->service_host[k] = static_cast<int32_t>(it->second);
    }
    // Starting again at the end of the run makes this one pass over the services; end is at least
    // j + 1 here, as service j matches its own host, so the loop always advances.
    j = end;
  }
  cx->children.resize(c.hosts.size());
  for (size_t i = 0; i < c.hosts.size(); ++i) {
    for (const std::string& parent : c.hosts[i].parents) {
      const auto it = cx->host_by_name.find(parent);
      // A parent name without a configured host has no position to hang the child on, so it is
      // left out of children. The "parents" column still shows it, as that one copies the
      // configured names.
      if (it == cx->host_by_name.end()) continue;
      std::vector<uint32_t>& kids = cx->children[it->second];
      // Guards against a host that lists the same parent twice. Since i only grows, an earlier
      // entry for this host can only be the last one, so looking at back() is enough.
      if (kids.empty() || kids.back() != i) kids.push_back(static_cast<uint32_t>(i));
    }
  }
  cx->hosts_by_id = ByID(c.hosts);
  cx->services_by_id = ByID(c.services);
  // The move comes last because c refers to the object config points at. Ownership passes to the
  // index, so c and the name keys stay valid.
  cx->config = std::move(config);
  return cx;
}

// Both sides in ObjectID order: one walk pairs them.
template <class Object>
std::vector<const projection::Object*> PairRows(const std::vector<Object>& list,
                                                const std::vector<uint32_t>& by_id,
                                                std::span<const projection::Object* const> rows) {
  // A null entry stands for an object without a row; View::HostRow and View::ServiceRow turn it
  // into the Unseen object.
  std::vector<const projection::Object*> out(list.size(), nullptr);
  size_t k = 0;
  // The cursor k only moves forward, so the cost is the length of both lists rather than a search
  // per object. Rows that sort before the wanted object are passed over: they are of the other
  // kind or of objects not in this list. With hosts a, c and rows a, a/x, b, c, the cursor stops
  // at 0 and then at 3.
  for (const uint32_t i : by_id) {
    const IdView want(list[i]);
    while (k < rows.size() && IdView(rows[k]->id).Compare(want) < 0) ++k;
    // The cursor stays on the matched row instead of stepping past it, so a second entry with the
    // same ID would find the same row. The test is repeated because the walk above may also have
    // stopped at a later ID or at the end.
    if (k < rows.size() && IdView(rows[k]->id).Compare(want) == 0) out[i] = rows[k];
  }
  return out;
}

}  // namespace

// The objects of one query: valid during Catalog::Read only.
struct View {
  // The members are references and a span into things that Catalog::Read keeps alive, so a View
  // must not be stored beyond the callback that receives it.
  const config::Config& config;
  const ConfigIndex& cx;
  const RowsIndex& rx;
  std::span<const projection::Object* const> rows;  // every row, in ObjectID order

  // An object the projection has not seen is reachable, pending, never
  // checked and has every switch on.
  static const projection::Object& Unseen() {
    // One default-made object serves every unseen host and service. Its own id names no object, so
    // the ID of a configured object has to come from the configuration, as ObjectCtx::Id does.
    static const projection::Object kUnseen;
    return kUnseen;
  }
  const projection::Object& HostRow(uint32_t i) const {
    return rx.host_rows[i] ? *rx.host_rows[i] : Unseen();
  }
  const projection::Object& ServiceRow(uint32_t j) const {
    return rx.service_rows[j] ? *rx.service_rows[j] : Unseen();
  }
  std::optional<uint32_t> FindHost(std::string_view name) const {
    const auto it = cx.host_by_name.find(name);
    if (it == cx.host_by_name.end()) return std::nullopt;
    return it->second;
  }
  // Narrows the search to the services of one host and then bisects by name. This needs the
  // services of each host to be sorted by name in the configuration, besides being grouped by
  // host.
  std::optional<uint32_t> FindService(std::string_view host, std::string_view name) const {
    const std::optional<uint32_t> h = FindHost(host);
    if (!h) return std::nullopt;
    const auto [first, last] = cx.host_services[*h];
    const auto begin = config.services.begin() + first, end = config.services.begin() + last;
    const auto it = std::lower_bound(
        begin, end, name, [](const state::Service& s, std::string_view n) { return s.name < n; });
    // lower_bound gives the first name not below the one wanted, which may be the end of the run
    // or a different service, so both must be ruled out.
    if (it == end || it->name != name) return std::nullopt;
    // The difference is taken from the start of all services, not of the host's run, so the result
    // is a position as the other indexes use it.
    return static_cast<uint32_t>(it - config.services.begin());
  }
};

// Joins the current configuration with the projection's rows and keeps the resulting index for
// later queries. Tables that are given the same Catalog share that index.
class Catalog {
 public:
  // Only references are kept, so the store and the projection must outlive the catalog and any
  // table that holds it.
  Catalog(const ConfigStore& store, const Projection& projection)
      : store_(store), projection_(projection) {}

  // Calls read once, within one read of the projection's rows, with the
  // current configuration's objects; not at all without a configuration.
  // read must not call into the projection.
  void Read(absl::FunctionRef<void(const View&)> read) const {
    // The local shared_ptr pins this configuration for the whole query: a configuration that
    // becomes current meanwhile does not affect rows already being built.
    std::shared_ptr<const config::Config> config = store_.Current();
    if (!config) return;
    projection_.ReadRows([&](std::span<const projection::Object* const> rows, uint64_t generation) {
      // Holding the index in a local pointer matters because another query may replace rx_ while
      // this one is still reading; the View's references then stay valid until read returns.
      const std::shared_ptr<const RowsIndex> rx = Index(config, rows, generation);
      const View view{*config, *rx->cx, *rx, rows};
      read(view);
    });
  }

 private:
  // Gives the index for exactly this configuration and generation, reusing as much of the kept one
  // as still fits. It runs inside the projection's read, so mu_ is taken within whatever ReadRows
  // holds, and nothing under mu_ calls the projection.
  std::shared_ptr<const RowsIndex> Index(const std::shared_ptr<const config::Config>& config,
                                         std::span<const projection::Object* const> rows,
                                         uint64_t generation) const {
    {
      // Queries of unchanged objects only read, side by side.
      base::ReaderMutexLock lock(mu_);
      if (rx_ && rx_->generation == generation && rx_->cx->config == config) return rx_;
    }
    base::WriterMutexLock lock(mu_);
    // Asked again under the writer lock, as another query may have built the same index between
    // the release of the reader lock and this point. Without it, queries that miss together would
    // each rebuild.
    if (rx_ && rx_->generation == generation && rx_->cx->config == config) return rx_;
    // A change of rows alone keeps the ConfigIndex; only a different configuration object,
    // compared by pointer, pays for IndexConfig.
    std::shared_ptr<const ConfigIndex> cx =
        rx_ && rx_->cx->config == config ? rx_->cx : IndexConfig(config);
    auto rx = std::make_shared<RowsIndex>();
    rx->cx = cx;
    rx->generation = generation;
    rx->host_rows = PairRows(config->hosts, cx->hosts_by_id, rows);
    rx->service_rows = PairRows(config->services, cx->services_by_id, rows);
    // Stored only after both row lists are filled. Queries share the object without a lock once
    // they have it, so it must not change from here on.
    rx_ = rx;
    return rx;
  }

  const ConfigStore& store_;
  const Projection& projection_;
  // Guards rx_, the pointer only. The index behind it is const and is read without the lock.
  mutable base::SharedMutex mu_;
  // Holds the configuration it was made for, so that a configuration is
  // never mistaken for a new one that took its address.
  mutable std::shared_ptr<const RowsIndex> rx_;
};

std::shared_ptr<Catalog> NewCatalog(const ConfigStore& store, const Projection& projection) {
  return std::make_shared<Catalog>(store, projection);
}

namespace {

// Short names for the column tables below, where one stands in each row.
constexpr ColumnType kString = ColumnType::kString;
constexpr ColumnType kInt = ColumnType::kInt;
constexpr ColumnType kFloat = ColumnType::kFloat;
constexpr ColumnType kList = ColumnType::kList;
constexpr ColumnType kDict = ColumnType::kDict;
constexpr ColumnType kTime = ColumnType::kTime;

// The length of one interval as clients count it: "interval_length" is 60,
// so intervals are minutes.
constexpr double kIntervalSeconds = 60;

// The number that names a downtime or comment id (the 53 bits a double
// holds, so that every client's number type keeps it), never 0.
int64_t Number(std::string_view id) { return IdNumber(id); }

// Declared ahead because ObjectCtx points to it while Env in turn holds an ObjectCtx. The
// ObjectCtx methods that look into Env are therefore defined after Env.
struct Env;

// One host or service while its row is built; what several cells need is
// looked up once, on first use.
struct ObjectCtx {
  // Must point to the Env of the running query; lookups go through it to the configuration, the
  // view and the cached host.
  Env* env = nullptr;
  bool is_host = true;
  uint32_t index = 0;                       // in the configuration's hosts or services
  // For a service this may be null, so a service's cell must not read it unchecked. For a host it
  // is the object itself and set by Env::HostCtx.
  const state::Host* host = nullptr;        // a service's host when it is configured
  const state::Service* service = nullptr;  // null for a host
  const projection::Object* row = nullptr;  // never null

  const state::ObjectID& Id();
  const projection::Object& Row() const { return *row; }
  // Reads host without a test when is_host is set, which holds because HostCtx always fills it.
  const state::Check& Check() const { return is_host ? host->check : service->check; }
  // The host's context: this one for a host, null for a service whose
  // host is not configured.
  ObjectCtx* Host();
  const config::PeriodNames& Periods();
  const config::CheckSpec* HowChecked();
  // An object without a check spec counts as not passive, so the columns built on this treat it as
  // actively checked.
  bool Passive() {
    const config::CheckSpec* check = HowChecked();
    return check != nullptr && std::holds_alternative<config::PassiveSpec>(*check);
  }
  const std::vector<config::Handler>* Handlers();
  const notify::Policy* Policy();
  const std::vector<std::string>& Contacts();
  const macro::Vars* Vars();
  // State numbers: this table's state, and a status as this kind's state
  // (for a host without reachability).
  int64_t State() const { return is_host ? HostState(Row()) : ServiceState(Row()); }
  // For a host any problem status becomes 1, so the result is only ever 0 or 1. For a service the
  // status numbers 0 and 1 both become 0 and the rest move down by one: 2 gives 1, 3 gives 2, 4
  // gives 3.
  int64_t StateOf(state::Status s) const {
    if (is_host) return state::IsProblem(s) ? 1 : 0;
    const auto n = static_cast<int64_t>(s);
    return n == 0 ? 0 : n - 1;
  }
  bool Hard() const { return Row().state.type == state::StateType::kHard; }
  // While the state is soft, the last hard status answers instead. A service now in soft state 2
  // whose last hard status has the number 1 gives StateOf(1), which is 0.
  int64_t HardState() const { return Hard() ? State() : StateOf(Row().history.last_hard_status); }
  bool Checked() const { return Row().state.status != state::Status::kPending; }

  // The members from here on are caches filled on first use. They belong to this one object, so a
  // context must be made anew for another index rather than have its index changed.
  state::ObjectID id_;
  bool id_set_ = false;
  std::optional<config::PeriodNames> periods_;
  std::optional<std::vector<std::string>> contacts_;
};

// How much a service state weighs among others: CRITICAL above UNKNOWN.
int ServiceSeverity(int64_t state) {
  // State 2 weighs 3 and state 3 weighs 2, while 0 and 1 weigh what they are. The weights are for
  // comparing only; the columns answer the state number.
  return state == 2 ? 3 : state == 3 ? 2 : static_cast<int>(state);
}
// DOWN above UNREACHABLE.
int HostSeverity(int64_t state) { return state == 1 ? 2 : state == 2 ? 1 : 0; }

// Counts over a set of services, as host and group columns give them.
struct ServiceCounts {
  // The checked services in by_state, and likewise those in by_hard_state, add up to total minus
  // pending.
  int64_t total = 0, pending = 0;
  int64_t by_state[4] = {0, 0, 0, 0};  // checked ones
  int64_t by_hard_state[4] = {0, 0, 0, 0};
  int64_t worst = 0, worst_hard = 0;

  // Callers decide which services to pass: one that the contact may not see must be left out
  // before this call, as nothing here asks.
  void Add(ObjectCtx& s) {
    ++total;
    // A pending service is left out of the states and of the worst values, so a host whose
    // services are all pending reports a worst state of 0.
    if (!s.Checked()) {
      ++pending;
      return;
    }
    const int64_t st = s.State(), hard = s.HardState();
    // The mask keeps the index inside the four entries whatever number the state has.
    ++by_state[st & 3];
    ++by_hard_state[hard & 3];
    // Compares weights but stores the state. After states 3 and 2 in this order worst goes from 0
    // to 3 and then to 2, since 2 weighs more than 3.
    if (ServiceSeverity(st) > ServiceSeverity(worst)) worst = st;
    if (ServiceSeverity(hard) > ServiceSeverity(worst_hard)) worst_hard = hard;
  }
};

// The counts of a host's services, once per host.
struct HostServices {
  // Filled by ServicesOf in one walk, so the counts and the three lists describe the same set of
  // services in the same order.
  ServiceCounts counts;
  std::vector<std::string> names;
  std::vector<Value> with_state, with_info;
};

// What every row of one query shares.
struct Env {
  const View& view;
  // Read from the clock once per query, so every row and cell judges periods, downtimes and
  // staleness at the same moment.
  base::Time now;
  // Null means that no contact limits the query and every object may be seen. The string belongs
  // to the request.
  const std::string* auth;  // "AuthUser:", or null
  GroupViews host_groups;
  GroupViews service_groups;
  // The context of the host whose services are being answered, kept from
  // one service to the next of the same host.
  std::optional<ObjectCtx> host_ctx;
  // Turned around from the contact groups on first use; a query that asks for no contact groups
  // never builds it.
  std::optional<std::map<std::string, std::vector<std::string>>> groups_of_contact;
  // The services of the host last asked about (host position, or none).
  uint32_t services_host = UINT32_MAX;
  HostServices host_services;

  Env(const View& v, base::Time now, const std::string* auth)
      : view(v),
        now(now),
        auth(auth),
        host_groups(v.config, "hostgroup."),
        service_groups(v.config, "servicegroup.") {}

  const config::Config& config() const { return view.config; }

  // Leaves the caches of the new context empty and costs two lookups by position, so a context can
  // be made for each row. The result points back to this Env and must not outlive it.
  ObjectCtx HostCtx(uint32_t i) {
    ObjectCtx c;
    c.env = this;
    c.is_host = true;
    c.index = i;
    c.host = &config().hosts[i];
    c.row = &view.HostRow(i);
    return c;
  }
  ObjectCtx ServiceCtx(uint32_t j) {
    ObjectCtx c;
    c.env = this;
    c.is_host = false;
    c.index = j;
    c.service = &config().services[j];
    // A negative position means that the host is not configured; it is tested before the cast,
    // which would otherwise turn -1 into a huge index.
    const int32_t h = view.cx.service_host[j];
    c.host = h < 0 ? nullptr : &config().hosts[static_cast<size_t>(h)];
    c.row = &view.ServiceRow(j);
    return c;
  }
  // Since services come grouped by host, one context usually serves a whole run of them, together
  // with the ID, periods and contacts it has cached. The pointer holds until a service of another
  // host is asked about, which replaces the context in place.
  ObjectCtx* HostOfService(uint32_t j) {
    const int32_t h = view.cx.service_host[j];
    if (h < 0) return nullptr;
    if (!host_ctx || host_ctx->index != static_cast<uint32_t>(h)) {
      host_ctx.emplace(HostCtx(static_cast<uint32_t>(h)));
    }
    return &*host_ctx;
  }
  // Without a contact this answers true at once. Some callers test auth first as well, which saves
  // making an ObjectID for every object of an unrestricted query.
  bool MaySeeObject(const state::ObjectID& id) const {
    return auth == nullptr || MaySee(config(), *auth, id);
  }
  const std::vector<std::string>& GroupsOfContact(const std::string& contact) {
    if (!groups_of_contact) {
      groups_of_contact.emplace();
      // The configuration lists members by group and the columns need groups by contact, so one
      // pass inverts it. Members {x: a, b} and {y: b} become a: x and b: x, y.
      for (const auto& [group, members] : ContactGroups(config())) {
        for (const std::string& m : members) (*groups_of_contact)[m].push_back(group);
      }
    }
    // Must be static, because the method returns a reference and a contact in no group has no list
    // in the map to refer to.
    static const std::vector<std::string> kNone;
    const auto it = groups_of_contact->find(contact);
    return it == groups_of_contact->end() ? kNone : it->second;
  }
};

// The ID is made from the configured names and not from the row, because an unseen object's row is
// the shared Unseen one, whose id is not this object's.
const state::ObjectID& ObjectCtx::Id() {
  if (!id_set_) {
    id_ =
        is_host ? state::NewHostID(host->name) : state::NewServiceID(service->host, service->name);
    id_set_ = true;
  }
  return id_;
}

// A service goes through the Env cache, so the returned context is shared with the other services
// of that host.
ObjectCtx* ObjectCtx::Host() { return is_host ? this : env->HostOfService(index); }

const config::PeriodNames& ObjectCtx::Periods() {
  if (!periods_) periods_ = env->config().PeriodNames(Id());
  return *periods_;
}

// Null when the configuration has no spec for this ID. The lookup runs on each call, as only the
// ID is cached, not the spec.
const config::CheckSpec* ObjectCtx::HowChecked() {
  const auto it = env->config().specs.find(Id());
  return it == env->config().specs.end() ? nullptr : &it->second;
}

const std::vector<config::Handler>* ObjectCtx::Handlers() {
  const auto it = env->config().handlers.find(Id());
  return it == env->config().handlers.end() ? nullptr : &it->second;
}

const notify::Policy* ObjectCtx::Policy() {
  const auto it = env->config().policies.find(Id());
  return it == env->config().policies.end() ? nullptr : &it->second;
}

const std::vector<std::string>& ObjectCtx::Contacts() {
  if (!contacts_) contacts_ = ContactsOf(env->config(), Id());
  return *contacts_;
}

// Null when the object has no macros. For a service only its own variables are given; those of its
// host are reached through the host's columns.
const macro::Vars* ObjectCtx::Vars() {
  const auto it = env->config().macros.find(Id());
  if (it == env->config().macros.end()) return nullptr;
  return is_host ? &it->second.host_vars : &it->second.service_vars;
}

using Def = ColumnDef<ObjectCtx>;

void Flag(CellSink& out, bool flag) { out.Int(flag ? 1 : 0); }
// Whole seconds since 1970, as TimeValue.
void UnixTime(CellSink& out, const base::Time& t) { out.Int(t.UnixSeconds()); }
void Float(CellSink& out, double v) { out.Put(NewFloatValue(v)); }
// Turns a duration into intervals of 60 seconds and keeps the fraction: 300 s gives 5 and 90 s
// gives 1.5.
void Minutes(CellSink& out, absl::Duration d) {
  Float(out, absl::ToDoubleSeconds(d) / kIntervalSeconds);
}

// The first time replaces the zero start value without a comparison. If the list is empty or holds
// nothing but zero times, the result is the zero time, which stands for never.
base::Time Latest(std::initializer_list<base::Time> times) {
  base::Time out;
  for (const base::Time& t : times) {
    if (out.IsZero() || t.After(out)) out = t;
  }
  return out;
}

// When the next check is due: the last one and the interval of its state.
// The schedule is the engine's; spreading and retries it moves are not
// seen here, so this is when a check without them would come.
base::Time NextCheck(ObjectCtx& c) {
  const projection::Object& row = c.Row();
  // The zero time means that no check can be foretold: an object never seen has no starting point,
  // and a passive one is not checked on a schedule.
  if (row.last_seen.IsZero() || c.Passive()) return base::Time();
  // Only a soft problem uses the retry interval. With the last check at 12:00, a check interval of
  // 5 minutes and a retry interval of 1, a soft problem is due at 12:01, while a hard problem or a
  // good state is due at 12:05.
  const bool retrying = state::IsProblem(row.state.status) && !c.Hard();
  return row.last_seen + (retrying ? c.Check().retry_interval : c.Check().check_interval);
}

// The downtimes of the row, with the numbers that name them.
void Downtimes(ObjectCtx& c, CellSink& out, bool with_info) {
  std::vector<Value> items;
  // Lists the downtimes held in the row. Occurrences of recurring downtimes are not stored there;
  // EachDowntime works those out for its own table.
  for (const notify::Downtime& d : c.Row().suppression.downtimes) {
    const notify::DowntimeMeta& m = notify::Meta(d);
    if (!with_info) {
      items.push_back(NewIntValue(Number(m.id)));
    } else {
      items.push_back(NewMixedListValue(
          {NewIntValue(Number(m.id)), NewStringValue(m.author), NewStringValue(m.comment)}));
    }
  }
  out.Put(NewMixedListValue(std::move(items)));
}

constexpr int64_t kUserComment = 1;
constexpr int64_t kDowntimeComment = 2;
constexpr int64_t kAckComment = 4;

// The number of an object's acknowledgement as a comment.
int64_t AckNumber(const state::ObjectID& id) { return Number("ack " + id.String()); }

// The comments of the row: the acknowledgement, then the user comments,
// then the downtimes, as the "comments" table lists them.
void Comments(ObjectCtx& c, CellSink& out, int detail) {
  const projection::Object& row = c.Row();
  std::vector<Value> items;
  // One writer for all three sources, so that the shape of an entry depends on detail alone: 0
  // gives the bare number, 1 gives [number, author, text], and 2 adds the entry type and the Unix
  // time.
  auto add = [&](int64_t number, const std::string& author, const std::string& text, int64_t type,
                 const base::Time& at) {
    if (detail == 0) {
      items.push_back(NewIntValue(number));
    } else if (detail == 1) {
      items.push_back(
          NewMixedListValue({NewIntValue(number), NewStringValue(author), NewStringValue(text)}));
    } else {
      items.push_back(
          NewMixedListValue({NewIntValue(number), NewStringValue(author), NewStringValue(text),
                             NewIntValue(type), NewIntValue(at.UnixSeconds())}));
    }
  };
  if (row.suppression.acked) {
    add(AckNumber(c.Id()), row.ack_author, row.ack_comment, kAckComment, row.ack_at);
  }
  for (const projection::Comment& comment : row.comments) {
    add(Number(comment.id), comment.author, comment.text, kUserComment, comment.at);
  }
  for (const notify::Downtime& d : row.suppression.downtimes) {
    const notify::DowntimeMeta& m = notify::Meta(d);
    add(Number(m.id), m.author, m.comment, kDowntimeComment, notify::Window(d).from);
  }
  out.Put(NewMixedListValue(std::move(items)));
}

// The part selects names (0), values (1) or the dictionary (2). Names and values are taken from
// the same container in the same order, so entry i of one list belongs to entry i of the other.
// Without variables each form is empty.
void CustomVariables(ObjectCtx& c, CellSink& out, int part) {
  const macro::Vars* vars = c.Vars();
  if (part == 2) {
    std::vector<Value::Entry> entries;
    if (vars) {
      for (const auto& [k, v] : *vars) entries.emplace_back(k, v);
    }
    out.Put(NewDictValue(std::move(entries)));
    return;
  }
  std::vector<std::string> items;
  if (vars) {
    for (const auto& [k, v] : *vars) items.push_back(part == 0 ? k : v);
  }
  out.Put(NewListValue(std::move(items)));
}

int64_t PendingFlexDowntimes(const projection::Object& row) {
  int64_t n = 0;
  for (const notify::Downtime& d : row.suppression.downtimes) {
    // Downtimes of the other kinds give null here and are not counted, even if their window is
    // still ahead.
    if (const auto* f = std::get_if<notify::FlexibleDowntime>(&d); f && f->Pending()) ++n;
  }
  return n;
}

// --- the columns both hosts and services have ---

constexpr Def kOutput[] = {
    {"plugin_output", kString, [](ObjectCtx& c, CellSink& out) { out.String(c.Row().output); },
     "Output of the last check"},
};

// Kept apart from kOutput because the two tables place it differently: hosts have it right after
// plugin_output, services only after kCommonD.
constexpr Def kLongOutput[] = {
    {"long_plugin_output", kString, [](ObjectCtx&, CellSink& out) { out.String(""); },
     "Lines of output after the first (always empty: checks report one text)"},
};

// A cell is a lambda that either writes to the sink or returns a Value. None of them captures
// anything, so what a cell needs must come from the context.
constexpr Def kCommonB[] = {
    {"perf_data", kString, [](ObjectCtx& c, CellSink& out) { out.String(c.Row().perfdata); },
     "Performance data of the last check"},
    // When the last result was executed, not when the state last changed: a
    // client shows it as the time of the last check.
    {"last_check", kTime, [](ObjectCtx& c, CellSink& out) { UnixTime(out, c.Row().last_seen); },
     "Time of the last check (Unix seconds)"},
    {"last_state_change", kTime,
     [](ObjectCtx& c, CellSink& out) { UnixTime(out, c.Row().state.last_change); },
     "Time of the last state change (Unix seconds)"},
    {"acknowledged", kInt,
     [](ObjectCtx& c, CellSink& out) { Flag(out, c.Row().suppression.acked); },
     "Whether the current problem is acknowledged (0/1)"},
    {"scheduled_downtime_depth", kInt,
     [](ObjectCtx& c, CellSink& out) {
       // The depth is worked out at the query's own time, so it counts what is active now rather
       // than how many downtimes the row holds.
       out.Int(ActiveDowntimeDepth(c.env->config(), c.env->now, c.Id(), c.Row().suppression));
     },
     "Number of downtimes active now"},
    {"is_flapping", kInt, [](ObjectCtx& c, CellSink& out) { Flag(out, c.Row().state.flapping); },
     "Whether the state is flapping (0/1)"},
    {"groups", kList,
     [](ObjectCtx& c) {
       // The Env builds both sets of group views once per query; only the matching of this
       // object's labels is done per cell.
       const GroupViews& g = c.is_host ? c.env->host_groups : c.env->service_groups;
       return NewListValue(g.Matching(LabelsOf(c.env->config(), c.Id())));
     },
     "Names of the groups the object is in"},
};

// A block of its own since kHostOwnMid stands between it and kCommonB in the hosts table, while in
// the services table it follows directly.
constexpr Def kChecked[] = {
    {"has_been_checked", kInt, [](ObjectCtx& c, CellSink& out) { Flag(out, c.Checked()); },
     "Whether the object has been checked (0/1)"},
};

constexpr Def kCommonD[] = {
    {"check_command", kString,
     [](ObjectCtx& c, CellSink& out) { out.String(CheckCommandName(c.HowChecked())); },
     "Command line of the check"},
    {"notifications_enabled", kInt,
     [](ObjectCtx& c, CellSink& out) { Flag(out, !c.Row().suppression.disabled); },
     "Whether notifications are enabled (0/1)"},
    {"active_checks_enabled", kInt,
     [](ObjectCtx& c, CellSink& out) {
       // Two conditions must hold: the object is actively checked at all, and nobody has switched
       // its checks off. A passive object gives 0 whatever its switch says.
       Flag(out, !c.Passive() && !c.Row().toggles.checks_disabled);
     },
     "Whether active checks are enabled (0/1)"},
    {"accept_passive_checks", kInt, [](ObjectCtx&, CellSink& out) { out.Int(1); },
     "Whether passive check results are accepted (always 1)"},
    {"flap_detection_enabled", kInt,
     [](ObjectCtx& c, CellSink& out) {
       // The configuration has to enable flap detection and the run-time switch must not have
       // disabled it; the switch alone cannot turn on what the configuration leaves off.
       Flag(out, c.Check().flap.enabled && !c.Row().toggles.flap_detection_disabled);
     },
     "Whether flap detection is enabled (0/1)"},
    {"event_handler_enabled", kInt,
     [](ObjectCtx& c, CellSink& out) {
       const std::vector<config::Handler>* h = c.Handlers();
       // Without a configured handler there is nothing to enable, so both a missing entry and an
       // empty list give 0.
       Flag(out, h != nullptr && !h->empty() && !c.Row().toggles.event_handler_disabled);
     },
     "Whether the event handler is enabled (0/1)"},
    {"check_period", kString, [](ObjectCtx& c, CellSink& out) { out.String(c.Periods().check); },
     "Name of the check period"},
    {"notification_period", kString,
     [](ObjectCtx& c, CellSink& out) { out.String(c.Periods().notification); },
     "Name of the notification period"},
    {"in_check_period", kInt,
     [](ObjectCtx& c, CellSink& out) {
       const calendar::PeriodPtr& p = c.Check().check_period;
       // No check period means no limit in time, hence 1.
       Flag(out, !p || p->Contains(c.env->now));
     },
     "Whether the check period is open now (0/1)"},
    {"in_notification_period", kInt,
     [](ObjectCtx& c, CellSink& out) {
       const notify::Policy* p = c.Policy();
       // An object without a policy, or with a policy that has no period, counts as inside its
       // period. The order of the tests guards both pointers before Contains is called.
       Flag(out, p == nullptr || !p->period || p->period->Contains(c.env->now));
     },
     "Whether the notification period is open now (0/1)"},
};

// Separate from the other blocks because hosts list the attempts after kCommonD and services
// before it. The lower bound of 1 applies to both cells, so current_attempt never shows 0 and a
// limit below 1 reads as 1.
constexpr Def kAttempts[] = {
    // An object without a problem is on its first attempt.
    {"current_attempt", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(std::max(1, c.Row().state.attempt)); },
     "Attempt of the current state (1 without a problem)"},
    {"max_check_attempts", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(std::max(1, c.Check().max_attempts)); },
     "Attempts before a problem is hard"},
};

// The flap rates and thresholds are fractions here and percentages for the client, so these cells
// multiply by 100: 0.25 is answered as 25.
constexpr Def kStatusColumns[] = {
    {"state_type", kInt, [](ObjectCtx& c, CellSink& out) { Flag(out, c.Hard()); },
     "Type of the state (0: soft, 1: hard)"},
    {"last_state", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(c.StateOf(c.Row().history.previous_status)); },
     "State before the last state change"},
    {"last_hard_state", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(c.StateOf(c.Row().history.last_hard_status)); },
     "The last hard state"},
    {"last_hard_state_change", kTime,
     [](ObjectCtx& c, CellSink& out) { UnixTime(out, c.Row().history.last_hard_change); },
     "Time of the last hard state change (Unix seconds)"},
    {"next_check", kTime, [](ObjectCtx& c, CellSink& out) { UnixTime(out, NextCheck(c)); },
     "When the next check is due, from the last one and the interval (Unix seconds)"},
    {"latency", kFloat,
     [](ObjectCtx& c, CellSink& out) {
       // The duration is answered in seconds with its fraction, so 1500 ms gives 1.5.
       Float(out, absl::ToDoubleSeconds(c.Row().history.latency));
     },
     "Seconds the last check started late"},
    {"execution_time", kFloat, [](ObjectCtx&, CellSink& out) { Float(out, 0); },
     "Seconds the last check ran (not measured: 0)"},
    {"check_interval", kFloat,
     [](ObjectCtx& c, CellSink& out) { Minutes(out, c.Check().check_interval); },
     "Interval between checks, in intervals of interval_length seconds"},
    {"retry_interval", kFloat,
     [](ObjectCtx& c, CellSink& out) { Minutes(out, c.Check().retry_interval); },
     "Interval between retries of a soft problem, in intervals of interval_length seconds"},
    {"check_type", kInt, [](ObjectCtx& c, CellSink& out) { Flag(out, c.Passive()); },
     "Type of the check (0: active, 1: passive)"},
    {"checks_enabled", kInt,
     [](ObjectCtx& c, CellSink& out) {
       Flag(out, !c.Passive() && !c.Row().toggles.checks_disabled);
     },
     "Whether active checks are enabled (0/1)"},
    {"check_freshness", kInt, [](ObjectCtx& c, CellSink& out) { Flag(out, c.Passive()); },
     "Whether passive results are watched for freshness (0/1)"},
    {"percent_state_change", kFloat,
     [](ObjectCtx& c, CellSink& out) { Float(out, 100 * c.Row().state.flap_value); },
     "Recent rate of state changes, in percent"},
    {"low_flap_threshold", kFloat,
     [](ObjectCtx& c, CellSink& out) { Float(out, 100 * c.Check().flap.low_threshold); },
     "Rate of state changes in percent below which flapping stops"},
    {"high_flap_threshold", kFloat,
     [](ObjectCtx& c, CellSink& out) { Float(out, 100 * c.Check().flap.high_threshold); },
     "Rate of state changes in percent above which flapping starts"},
    {"problem_has_been_acknowledged", kInt,
     [](ObjectCtx& c, CellSink& out) { Flag(out, c.Row().suppression.acked); },
     "Whether the current problem is acknowledged (0/1)"},
    {"acknowledgement_type", kInt,
     [](ObjectCtx& c, CellSink& out) {
       const notify::Suppression& s = c.Row().suppression;
       // The sticky flag counts only while the object is acknowledged, so a flag left over without
       // an acknowledgement still gives 0.
       out.Int(!s.acked ? 0 : s.ack_sticky ? 2 : 1);
     },
     "Type of the acknowledgement (0: none, 1: normal, 2: sticky)"},
    {"pending_flex_downtime", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(PendingFlexDowntimes(c.Row())); },
     "Number of flexible downtimes waiting for a problem"},
    {"last_notification", kTime,
     [](ObjectCtx& c, CellSink& out) { UnixTime(out, c.Row().history.last_notification); },
     "Time of the last notification sent (Unix seconds)"},
    {"next_notification", kTime, [](ObjectCtx&, CellSink& out) { UnixTime(out, base::Time()); },
     "Time of the next notification (not planned ahead: never)"},
    {"current_notification_number", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(c.Row().history.notification_number); },
     "Problem notifications since the object was last without a problem"},
    {"notification_interval", kFloat,
     [](ObjectCtx& c, CellSink& out) {
       const notify::Policy* p = c.Policy();
       // The first escalation level stands for the whole policy. If there is no policy or no such
       // level, the interval is given as 0.
       const notify::EscalationLevel* l = p ? p->LevelAt(0) : nullptr;
       Minutes(out, l ? l->renotify_interval : absl::ZeroDuration());
     },
     "Least time between problem notifications, in intervals of interval_length seconds"},
    {"first_notification_delay", kFloat, [](ObjectCtx&, CellSink& out) { Float(out, 0); },
     "Delay of the first notification (none: 0)"},
    {"no_more_notifications", kInt, [](ObjectCtx&, CellSink& out) { out.Int(0); },
     "Whether notifications stopped for good (never: 0)"},
    {"is_executing", kInt, [](ObjectCtx&, CellSink& out) { out.Int(0); },
     "Whether a check is running now (not tracked: 0)"},
    {"contacts", kList, [](ObjectCtx& c) { return NewListValue(c.Contacts()); },
     "Contacts of the notification policy"},
    {"contact_groups", kList,
     [](ObjectCtx& c) {
       std::vector<std::string> groups;
       for (const std::string& contact : c.Contacts()) {
         for (const std::string& g : c.env->GroupsOfContact(contact)) groups.push_back(g);
       }
       // Contacts may share groups, and unique drops only neighbours, so the names must be sorted
       // first. Contacts in groups {x, y} and {y} give x, y, y and then x, y.
       std::sort(groups.begin(), groups.end());
       groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
       return NewListValue(std::move(groups));
     },
     "Contact groups of the contacts"},
    {"custom_variable_names", kList,
     [](ObjectCtx& c, CellSink& out) { CustomVariables(c, out, 0); },
     "Names of the custom variables"},
    {"custom_variable_values", kList,
     [](ObjectCtx& c, CellSink& out) { CustomVariables(c, out, 1); },
     "Values of the custom variables"},
    {"custom_variables", kDict, [](ObjectCtx& c, CellSink& out) { CustomVariables(c, out, 2); },
     "Custom variables by name"},
    {"downtimes", kList, [](ObjectCtx& c, CellSink& out) { Downtimes(c, out, false); },
     "Numbers of the downtimes"},
    {"downtimes_with_info", kList, [](ObjectCtx& c, CellSink& out) { Downtimes(c, out, true); },
     "Downtimes as [number, author, comment]"},
    {"comments", kList, [](ObjectCtx& c, CellSink& out) { Comments(c, out, 0); },
     "Numbers of the comments"},
    {"comments_with_info", kList, [](ObjectCtx& c, CellSink& out) { Comments(c, out, 1); },
     "Comments as [number, author, comment]"},
    {"comments_with_extra_info", kList, [](ObjectCtx& c, CellSink& out) { Comments(c, out, 2); },
     "Comments as [number, author, comment, entry type, entry time]"},
    {"event_handler", kString,
     [](ObjectCtx& c, CellSink& out) {
       const std::vector<config::Handler>* h = c.Handlers();
       // When several handlers are configured, the last one gives the name.
       out.String(h && !h->empty() ? h->back().name : "");
     },
     "Name of the object's event handler"},
    {"process_performance_data", kInt, [](ObjectCtx&, CellSink& out) { out.Int(1); },
     "Whether performance data is processed (always 1)"},
    {"modified_attributes", kInt, [](ObjectCtx&, CellSink& out) { out.Int(0); },
     "Attributes changed at run time, as bits (not tracked: 0)"},
    {"modified_attributes_list", kList, [](ObjectCtx&) { return NewListValue({}); },
     "Names of the attributes changed at run time (not tracked: none)"},
    {"initial_state", kInt, [](ObjectCtx&, CellSink& out) { out.Int(0); },
     "State before the first check"},
    {"staleness", kFloat,
     [](ObjectCtx& c, CellSink& out) {
       const projection::Object& row = c.Row();
       const absl::Duration every = c.Check().check_interval;
       // Both tests are needed: an object never seen has no starting time, and an interval of zero
       // or less cannot divide.
       if (row.last_seen.IsZero() || every <= absl::ZeroDuration()) {
         Float(out, 0);
         return;
       }
       // Gives a fraction, not whole intervals: 150 s after the last check with an interval of 60
       // s the staleness is 2.5.
       Float(out, absl::FDivDuration(c.env->now - row.last_seen, every));
     },
     "Time since the last check in check intervals"},
    {"notes", kString, [](ObjectCtx&, CellSink& out) { out.String(""); }, "Notes (none)"},
    {"notes_expanded", kString, [](ObjectCtx&, CellSink& out) { out.String(""); },
     "Notes, macros expanded (none)"},
    {"notes_url", kString, [](ObjectCtx&, CellSink& out) { out.String(""); },
     "URL of notes (none)"},
    {"notes_url_expanded", kString, [](ObjectCtx&, CellSink& out) { out.String(""); },
     "URL of notes, macros expanded (none)"},
    {"action_url", kString, [](ObjectCtx&, CellSink& out) { out.String(""); },
     "URL of an action (none)"},
    {"action_url_expanded", kString, [](ObjectCtx&, CellSink& out) { out.String(""); },
     "URL of an action, macros expanded (none)"},
    {"icon_image", kString, [](ObjectCtx&, CellSink& out) { out.String(""); }, "Icon (none)"},
    {"icon_image_expanded", kString, [](ObjectCtx&, CellSink& out) { out.String(""); },
     "Icon, macros expanded (none)"},
    {"icon_image_alt", kString, [](ObjectCtx&, CellSink& out) { out.String(""); },
     "Text of the icon (none)"},
    {"check_options", kInt, [](ObjectCtx&, CellSink& out) { out.Int(0); },
     "Options of the next check, as bits (none: 0)"},
    {"check_flapping_recovery_notification", kInt, [](ObjectCtx&, CellSink& out) { out.Int(0); },
     "Whether a recovery notification waits for flapping to end (never: 0)"},
    {"filename", kString, [](ObjectCtx&, CellSink& out) { out.String(""); },
     "File the object is defined in (none: the configuration is one whole)"},
};

// --- hosts ---

// The host's services, counted once per host and query.
HostServices& ServicesOf(ObjectCtx& h);

constexpr Def kHostOwnFirst[] = {
    {"name", kString, [](ObjectCtx& c, CellSink& out) { out.String(c.host->name); }, "Host name"},
    {"address", kString, [](ObjectCtx& c, CellSink& out) { out.String(c.host->address); },
     "Address"},
    {"alias", kString, [](ObjectCtx& c, CellSink& out) { out.String(c.host->name); },
     "Alias (the name)"},
    {"state", kInt, [](ObjectCtx& c, CellSink& out) { out.Int(HostState(c.Row())); },
     "State (0: up, 1: down, 2: unreachable)"},
};

// Stands alone so that parents can sit in the middle of the shared columns in the hosts table
// only.
constexpr Def kHostOwnMid[] = {
    {"parents", kList, [](ObjectCtx& c) { return NewListValue(c.host->parents); },
     "Names of the parent hosts"},
};

constexpr Def kHostOwnLast[] = {
    {"display_name", kString, [](ObjectCtx& c, CellSink& out) { out.String(c.host->name); },
     "Name to show (the name)"},
    {"hard_state", kInt, [](ObjectCtx& c, CellSink& out) { out.Int(c.HardState()); },
     "The hard state: the state when it is hard, else the last hard state"},
    {"last_time_up", kTime,
     [](ObjectCtx& c, CellSink& out) { UnixTime(out, c.Row().history.last_ok); },
     "Time of the last check that found the host up (Unix seconds)"},
    {"last_time_down", kTime,
     [](ObjectCtx& c, CellSink& out) {
       const projection::StatusHistory& h = c.Row().history;
       // A host is down for any of these three results, in line with StateOf, which makes 1 of
       // every problem. With a warning at 100, a critical at 250 and no unknown, the answer is
       // 250; with none of them it is the zero time.
       UnixTime(out, Latest({h.last_warning, h.last_critical, h.last_unknown}));
     },
     "Time of the last check that found the host down (Unix seconds)"},
    {"last_time_unreachable", kTime,
     [](ObjectCtx& c, CellSink& out) { UnixTime(out, c.Row().history.last_unreachable); },
     "Time of the last check that found the host unreachable (Unix seconds)"},
    {"obsess_over_host", kInt, [](ObjectCtx&, CellSink& out) { out.Int(0); },
     "Whether results go to an obsessive command (never: 0)"},
    {"statusmap_image", kString, [](ObjectCtx&, CellSink& out) { out.String(""); },
     "Image on the status map (none)"},
    {"childs", kList,
     [](ObjectCtx& c) {
       std::vector<std::string> names;
       // The positions were collected by IndexConfig in ascending order, so the names come in
       // configuration order.
       for (uint32_t k : c.env->view.cx.children[c.index]) {
         names.push_back(c.env->config().hosts[k].name);
       }
       return NewListValue(std::move(names));
     },
     "Names of the hosts that name this one a parent"},
    {"services", kList, [](ObjectCtx& c) { return NewListValue(ServicesOf(c).names); },
     "Names of the host's services"},
    {"services_with_state", kList,
     [](ObjectCtx& c) { return NewMixedListValue(ServicesOf(c).with_state); },
     "Services as [name, state, has been checked]"},
    {"services_with_info", kList,
     [](ObjectCtx& c) { return NewMixedListValue(ServicesOf(c).with_info); },
     "Services as [name, state, has been checked, output]"},
    {"num_services", kInt, [](ObjectCtx& c, CellSink& out) { out.Int(ServicesOf(c).counts.total); },
     "Number of services"},
    {"total_services", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(ServicesOf(c).counts.total); },
     "Number of services"},
    {"num_services_pending", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(ServicesOf(c).counts.pending); },
     "Number of services not checked yet"},
    {"num_services_ok", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(ServicesOf(c).counts.by_state[0]); },
     "Number of checked services in state OK"},
    {"num_services_warn", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(ServicesOf(c).counts.by_state[1]); },
     "Number of checked services in state WARNING"},
    {"num_services_crit", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(ServicesOf(c).counts.by_state[2]); },
     "Number of checked services in state CRITICAL"},
    {"num_services_unknown", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(ServicesOf(c).counts.by_state[3]); },
     "Number of checked services in state UNKNOWN"},
    {"num_services_hard_ok", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(ServicesOf(c).counts.by_hard_state[0]); },
     "Number of checked services in hard state OK"},
    {"num_services_hard_warn", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(ServicesOf(c).counts.by_hard_state[1]); },
     "Number of checked services in hard state WARNING"},
    {"num_services_hard_crit", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(ServicesOf(c).counts.by_hard_state[2]); },
     "Number of checked services in hard state CRITICAL"},
    {"num_services_hard_unknown", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(ServicesOf(c).counts.by_hard_state[3]); },
     "Number of checked services in hard state UNKNOWN"},
    {"worst_service_state", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(ServicesOf(c).counts.worst); },
     "Worst state of the checked services (CRITICAL above UNKNOWN)"},
    {"worst_service_hard_state", kInt,
     [](ObjectCtx& c, CellSink& out) { out.Int(ServicesOf(c).counts.worst_hard); },
     "Worst hard state of the checked services (CRITICAL above UNKNOWN)"},
};

// --- services ---

constexpr Def kServiceOwnFirst[] = {
    {"host_name", kString, [](ObjectCtx& c, CellSink& out) { out.String(c.service->host); },
     "Host name"},
    {"description", kString, [](ObjectCtx& c, CellSink& out) { out.String(c.service->name); },
     "Service name"},
    {"state", kInt, [](ObjectCtx& c, CellSink& out) { out.Int(ServiceState(c.Row())); },
     "State (0: OK, 1: WARNING, 2: CRITICAL, 3: UNKNOWN)"},
};

constexpr Def kServiceOwnLast[] = {
    {"display_name", kString, [](ObjectCtx& c, CellSink& out) { out.String(c.service->name); },
     "Name to show (the name)"},
    {"last_time_ok", kTime,
     [](ObjectCtx& c, CellSink& out) { UnixTime(out, c.Row().history.last_ok); },
     "Time of the last check that found OK (Unix seconds)"},
    {"last_time_warning", kTime,
     [](ObjectCtx& c, CellSink& out) { UnixTime(out, c.Row().history.last_warning); },
     "Time of the last check that found WARNING (Unix seconds)"},
    {"last_time_critical", kTime,
     [](ObjectCtx& c, CellSink& out) { UnixTime(out, c.Row().history.last_critical); },
     "Time of the last check that found CRITICAL (Unix seconds)"},
    {"last_time_unknown", kTime,
     [](ObjectCtx& c, CellSink& out) { UnixTime(out, c.Row().history.last_unknown); },
     "Time of the last check that found UNKNOWN (Unix seconds)"},
    {"obsess_over_service", kInt, [](ObjectCtx&, CellSink& out) { out.Int(0); },
     "Whether results go to an obsessive command (never: 0)"},
    {"is_volatile", kInt, [](ObjectCtx&, CellSink& out) { out.Int(0); },
     "Whether every problem result notifies (never: 0)"},
};

// Arrays joined at compile time, in order.
template <class T, size_t... N>
constexpr std::array<T, (N + ...)> Join(const T (&... parts)[N]) {
  // The array is filled by copying, so T needs a default value to start from. The fold runs left
  // to right and at grows by the length of each part: parts of 3 and 1 entries land at offsets 0
  // and 3.
  std::array<T, (N + ...)> out{};
  size_t at = 0;
  ((std::copy(std::begin(parts), std::end(parts), out.begin() + at), at += N), ...);
  return out;
}

// The tables' first columns keep the order they always had.
constexpr auto kHostColumns = Join(kHostOwnFirst, kOutput, kLongOutput, kCommonB, kHostOwnMid,
                                   kChecked, kCommonD, kAttempts, kStatusColumns, kHostOwnLast);
// Holds only what the service has itself. The tables of members and of held objects reuse this
// array and reach the host by ways of their own.
constexpr auto kServiceOwnColumns = Join(kServiceOwnFirst, kOutput, kCommonB, kChecked, kAttempts,
                                         kCommonD, kLongOutput, kStatusColumns, kServiceOwnLast);

HostServices& ServicesOf(ObjectCtx& h) {
  Env& env = *h.env;
  // The many service columns of one host row would each walk its services again without this test.
  // The key is the host's position alone, which is enough because the contact and the view are
  // fixed for an Env.
  if (env.services_host == h.index) return env.host_services;
  env.services_host = h.index;
  HostServices& out = env.host_services;
  // The storage is reused from host to host and must be emptied first, or the counts would run on.
  // A reference got from an earlier call then shows the new host, so callers copy what they need
  // at once.
  out = HostServices();
  const auto [first, last] = env.view.cx.host_services[h.index];
  for (uint32_t j = first; j < last; ++j) {
    ObjectCtx s = env.ServiceCtx(j);
    // Hidden services are skipped before anything is counted, so the counts, the worst states and
    // the lists tell a contact only of services it may see.
    if (env.auth != nullptr && !env.MaySeeObject(s.Id())) continue;
    out.counts.Add(s);
    out.names.push_back(s.service->name);
    out.with_state.push_back(NewMixedListValue(
        {NewStringValue(s.service->name), NewIntValue(s.State()), NewIntValue(s.Checked())}));
    out.with_info.push_back(
        NewMixedListValue({NewStringValue(s.service->name), NewIntValue(s.State()),
                           NewIntValue(s.Checked()), NewStringValue(s.Row().output)}));
  }
  return out;
}

// --- groups ---

// A view is a group when its selector is one requirement that only asks
// for a key with the prefix: no value, operator, list or second part.
bool IsSingleGroupSelector(std::string_view text, std::string_view prefix) {
  // "hostgroup.web" passes. "hostgroup.web=1" fails on the equals sign, "hostgroup.a,hostgroup.b"
  // on the comma, and "!hostgroup.web" on the prefix already.
  return text.starts_with(prefix) && text.find_first_of("!=(), ") == std::string_view::npos;
}

// One host or service group while its row (or its members' rows) is
// built; its members are resolved on first use.
struct GroupCtx {
  GroupCtx(Env* env, const labels::View* view, bool services)
      : env(env), view(view), services(services) {}

  Env* env;
  const labels::View* view;
  // Decides in Resolve which lists are filled: a service group fills only services_, a host group
  // fills hosts_ and the services of those hosts.
  bool services;  // a service group

  // The objects the view selects that the contact may see, in ObjectID
  // order, whatever their kind.
  const std::vector<state::ObjectID>& Selected() {
    Resolve();
    return selected_;
  }
  // The configured hosts among the selected objects' hosts, each once.
  const std::vector<uint32_t>& Hosts() {
    Resolve();
    return hosts_;
  }
  // A service group's selected services; a host group's hosts' services.
  const std::vector<uint32_t>& Services() {
    Resolve();
    return services_;
  }
  // Counted once per group and on demand. Services() holds only what the contact may see, so no
  // further test is needed before Add.
  const ServiceCounts& Counts() {
    if (!counts_) {
      counts_.emplace();
      for (uint32_t j : Services()) {
        ObjectCtx s = env->ServiceCtx(j);
        counts_->Add(s);
      }
    }
    return *counts_;
  }

 private:
  void Resolve() {
    if (resolved_) return;
    // Set before the work, so a group that ends up empty, also for want of labels, is not resolved
    // again on the next call.
    resolved_ = true;
    const config::Config& config = env->config();
    const View& v = env->view;
    if (!config.labels) return;
    for (state::ObjectID& id : config.labels->Select(view->selector)) {
      // The ID is tested before it is moved from; the other way round the test would read an
      // emptied ID.
      if (env->MaySeeObject(id)) selected_.push_back(std::move(id));
    }
    std::optional<uint32_t> last;
    for (const state::ObjectID& id : selected_) {
      if (services) {
        // A host that carries a service group's label adds nothing here; it shows only through
        // Selected(), in the "members" column.
        if (!id.IsService()) continue;
        // A selected service that is not configured has no position and so cannot have a row or a
        // count.
        if (const std::optional<uint32_t> j = v.FindService(id.host, id.service)) {
          services_.push_back(*j);
        }
        continue;
      }
      const std::optional<uint32_t> h = v.FindHost(id.host);
      // Selected objects come in ObjectID order, so a host's come together.
      if (!h || h == last) continue;
      last = h;
      // The test against last catches the usual repeats cheaply; this search covers a host that
      // turns up again later, so that neither it nor its services are listed twice.
      if (std::find(hosts_.begin(), hosts_.end(), *h) != hosts_.end()) continue;
      hosts_.push_back(*h);
      const auto [first, end] = v.cx.host_services[*h];
      for (uint32_t j = first; j < end; ++j) {
        const state::Service& svc = config.services[j];
        // Each service is asked about on its own: the host may have come in through one selected
        // service, which does not make the host's other services visible to the contact.
        if (env->MaySeeObject(state::NewServiceID(svc.host, svc.name))) services_.push_back(j);
      }
    }
  }

  bool resolved_ = false;
  std::vector<state::ObjectID> selected_;
  std::vector<uint32_t> hosts_;
  std::vector<uint32_t> services_;
  std::optional<ServiceCounts> counts_;
};

using GroupDef = ColumnDef<GroupCtx>;

// Counts the group's hosts in one pass and answers the entry that which picks: 0 to 2 for the
// states, 3 for pending, 4 for the worst state and 5 for the number of hosts, which includes the
// pending ones.
void HostCounts(GroupCtx& g, CellSink& out, int which) {
  int64_t n[5] = {0, 0, 0, 0, 0};  // up, down, unreachable, pending, worst
  for (uint32_t i : g.Hosts()) {
    ObjectCtx h = g.env->HostCtx(i);
    if (!h.Checked()) {
      ++n[3];
      // A pending host belongs to no state, and skipping it here also keeps it out of the worst
      // one.
      continue;
    }
    const int64_t st = h.State();
    ++n[st];
    // Hosts in states 2 and 1 leave 1 in n[4], because down (1) outweighs unreachable (2) although
    // its number is smaller.
    if (HostSeverity(st) > HostSeverity(n[4])) n[4] = st;
  }
  out.Int(which == 5 ? static_cast<int64_t>(g.Hosts().size()) : n[which]);
}

constexpr GroupDef kGroupFirst[] = {
    {"name", kString, [](GroupCtx& g, CellSink& out) { out.String(g.view->name); },
     "Name of the group"},
    {"alias", kString,
     [](GroupCtx& g, CellSink& out) {
       out.String(g.view->description.empty() ? g.view->name : g.view->description);
     },
     "Alias of the group (its view's description, else its name)"},
};

constexpr GroupDef kHostgroupMembers[] = {
    // Every selected object gives its host name, whatever its kind.
    {"members", kList,
     [](GroupCtx& g) {
       std::vector<std::string> members;
       // A host repeats here once per selected object: if a host and two of its services carry the
       // label, its name appears three times, while num_hosts counts it once.
       for (const state::ObjectID& id : g.Selected()) members.push_back(id.host);
       return NewListValue(std::move(members));
     },
     "Host names of the selected objects"},
    {"members_with_state", kList,
     [](GroupCtx& g) {
       std::vector<Value> items;
       // Uses the resolved hosts instead of Selected(), so each host appears once and unconfigured
       // ones are missing.
       for (uint32_t i : g.Hosts()) {
         ObjectCtx h = g.env->HostCtx(i);
         items.push_back(NewMixedListValue(
             {NewStringValue(h.host->name), NewIntValue(h.State()), NewIntValue(h.Checked())}));
       }
       return NewMixedListValue(std::move(items));
     },
     "Member hosts as [name, state, has been checked]"},
};

constexpr GroupDef kServicegroupMembers[] = {
    // A selected host is a pair with an empty service name.
    {"members", kList,
     [](GroupCtx& g) {
       std::vector<Value> items;
       for (const state::ObjectID& id : g.Selected()) {
         items.push_back(NewListValue({id.host, id.service}));
       }
       return NewMixedListValue(std::move(items));
     },
     "Members as [host name, service name]"},
    {"members_with_state", kList,
     [](GroupCtx& g) {
       std::vector<Value> items;
       // Unlike the plain members, this list needs a state per entry, so it is limited to
       // configured services.
       for (uint32_t j : g.Services()) {
         ObjectCtx s = g.env->ServiceCtx(j);
         items.push_back(
             NewMixedListValue({NewStringValue(s.service->host), NewStringValue(s.service->name),
                                NewIntValue(s.State()), NewIntValue(s.Checked())}));
       }
       return NewMixedListValue(std::move(items));
     },
     "Member services as [host name, service name, state, has been checked]"},
};

constexpr GroupDef kGroupNotes[] = {
    {"notes", kString, [](GroupCtx&, CellSink& out) { out.String(""); }, "Notes (none)"},
    {"notes_url", kString, [](GroupCtx&, CellSink& out) { out.String(""); }, "URL of notes (none)"},
    {"action_url", kString, [](GroupCtx&, CellSink& out) { out.String(""); },
     "URL of an action (none)"},
};

// Used by the host group columns only, because Hosts() stays empty for a service group.
constexpr GroupDef kGroupHostCounts[] = {
    {"num_hosts", kInt, [](GroupCtx& g, CellSink& out) { HostCounts(g, out, 5); },
     "Number of member hosts"},
    {"num_hosts_up", kInt, [](GroupCtx& g, CellSink& out) { HostCounts(g, out, 0); },
     "Number of checked member hosts that are up"},
    {"num_hosts_down", kInt, [](GroupCtx& g, CellSink& out) { HostCounts(g, out, 1); },
     "Number of checked member hosts that are down"},
    {"num_hosts_unreach", kInt, [](GroupCtx& g, CellSink& out) { HostCounts(g, out, 2); },
     "Number of checked member hosts that are unreachable"},
    {"num_hosts_pending", kInt, [](GroupCtx& g, CellSink& out) { HostCounts(g, out, 3); },
     "Number of member hosts not checked yet"},
    {"worst_host_state", kInt, [](GroupCtx& g, CellSink& out) { HostCounts(g, out, 4); },
     "Worst state of the checked member hosts (down above unreachable)"},
};

constexpr GroupDef kGroupServiceCounts[] = {
    {"num_services", kInt, [](GroupCtx& g, CellSink& out) { out.Int(g.Counts().total); },
     "Number of services (of a host group: of its hosts)"},
    {"num_services_pending", kInt, [](GroupCtx& g, CellSink& out) { out.Int(g.Counts().pending); },
     "Number of services not checked yet"},
    {"num_services_ok", kInt, [](GroupCtx& g, CellSink& out) { out.Int(g.Counts().by_state[0]); },
     "Number of checked services in state OK"},
    {"num_services_warn", kInt, [](GroupCtx& g, CellSink& out) { out.Int(g.Counts().by_state[1]); },
     "Number of checked services in state WARNING"},
    {"num_services_crit", kInt, [](GroupCtx& g, CellSink& out) { out.Int(g.Counts().by_state[2]); },
     "Number of checked services in state CRITICAL"},
    {"num_services_unknown", kInt,
     [](GroupCtx& g, CellSink& out) { out.Int(g.Counts().by_state[3]); },
     "Number of checked services in state UNKNOWN"},
    {"num_services_hard_ok", kInt,
     [](GroupCtx& g, CellSink& out) { out.Int(g.Counts().by_hard_state[0]); },
     "Number of checked services in hard state OK"},
    {"num_services_hard_warn", kInt,
     [](GroupCtx& g, CellSink& out) { out.Int(g.Counts().by_hard_state[1]); },
     "Number of checked services in hard state WARNING"},
    {"num_services_hard_crit", kInt,
     [](GroupCtx& g, CellSink& out) { out.Int(g.Counts().by_hard_state[2]); },
     "Number of checked services in hard state CRITICAL"},
    {"num_services_hard_unknown", kInt,
     [](GroupCtx& g, CellSink& out) { out.Int(g.Counts().by_hard_state[3]); },
     "Number of checked services in hard state UNKNOWN"},
    {"worst_service_state", kInt, [](GroupCtx& g, CellSink& out) { out.Int(g.Counts().worst); },
     "Worst state of the checked services (CRITICAL above UNKNOWN)"},
    {"worst_service_hard_state", kInt,
     [](GroupCtx& g, CellSink& out) { out.Int(g.Counts().worst_hard); },
     "Worst hard state of the checked services (CRITICAL above UNKNOWN)"},
};

constexpr auto kHostgroupColumns =
    Join(kGroupFirst, kHostgroupMembers, kGroupNotes, kGroupHostCounts, kGroupServiceCounts);
constexpr auto kServicegroupColumns =
    Join(kGroupFirst, kServicegroupMembers, kGroupNotes, kGroupServiceCounts);

// --- memberships ---

// One member's row: its own columns and its group's.
struct MemberCtx {
  // Both pointers refer to locals of the loop that emits the row, so a MemberCtx is good only
  // until emit returns.
  ObjectCtx* object;
  GroupCtx* group;
};

// These getters are the steps from a row's context to that of another object. The ones that lead
// to a host give null if that host is not configured.
ObjectCtx* HostOf(ObjectCtx& c) { return c.Host(); }
ObjectCtx* ObjectOf(MemberCtx& c) { return c.object; }
ObjectCtx* HostOfMember(MemberCtx& c) { return c.object->Host(); }
GroupCtx* GroupOf(MemberCtx& c) { return c.group; }

// Turns the columns of Inner into columns of Ctx that first go through Get. Get and Defs are
// template arguments, so Defs must be an array with static storage such as kHostColumns; a list
// built at run time, like ServiceColumns(), cannot be passed.
template <class Ctx, class Inner, Inner* (*Get)(Ctx&), const auto& Defs>
std::vector<ColumnDef<Ctx>> Via(std::string_view prefix, std::string_view described,
                                std::span<const std::string_view> skip = {}) {
  return ViaColumns<Ctx, Inner, Get, Defs>(prefix, described, skip,
                                           std::make_index_sequence<std::size(Defs)>());
}

template <class T>
void Append(std::vector<T>& to, const std::vector<T>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The prefixed form is what has to be skipped: "host_" before the hosts table's "name" would give
// a second "host_name".
constexpr std::string_view kSkipHostName[] = {"host_name"};

// Made on first use and kept in a static, as NewViewTable stores only a span of the definitions.
const std::vector<Def>& ServiceColumns() {
  static const std::vector<Def> defs = [] {
    std::vector<Def> out(kServiceOwnColumns.begin(), kServiceOwnColumns.end());
    // The service's own host_name is the same text.
    Append(out, Via<ObjectCtx, ObjectCtx, &HostOf, kHostColumns>("host_", "Host: ", kSkipHostName));
    return out;
  }();
  return defs;
}

// --- table builders ---

// A table of rows of context Ctx that each(env, emit) makes within one read
// of the catalog, emit returning false once the query takes no more.
template <class Ctx>
using Each = void (*)(Env& env, absl::FunctionRef<bool(Ctx&)> emit);

// Builds a table from its column definitions and its row loop. The span defs is captured by the
// stored functions, so the definitions must live as long as the table; all callers here pass
// static arrays or vectors.
template <class Ctx>
Table NewViewTable(std::string name, std::span<const ColumnDef<Ctx>> defs, Each<Ctx> each,
                   std::shared_ptr<Catalog> catalog, std::shared_ptr<const clock::Clock> clock) {
  Table t;
  t.name = std::move(name);
  t.columns = Columns<Ctx>(defs);
  // Collects the complete answer in memory, hence an emit that always returns true. If there is no
  // configuration, Read does not call back and the list stays empty.
  t.rows = [defs, each, catalog, clock](const RowRequest& request) -> RowList {
    auto rows = std::make_shared<std::vector<Row>>();
    catalog->Read([&](const View& v) {
      Env env(v, clock->Now(), request.auth_user);
      RowBuilder<Ctx> builder(defs, request);
      each(env, [&](Ctx& c) {
        builder.Append(c, *rows);
        return true;
      });
    });
    return rows;
  };
  // Writes each row to the sink as it is made, so the row loop can stop as soon as Write returns
  // false. The pointers may be moved only here because the function above has already copied them.
  // The sink is written to during the projection's read.
  t.write = [defs, each, catalog = std::move(catalog), clock = std::move(clock)](
                const RowRequest& request, std::span<const int> picks, RowSink& sink) {
    catalog->Read([&](const View& v) {
      Env env(v, clock->Now(), request.auth_user);
      RowWriter<Ctx> writer(defs, request, picks, sink);
      each(env, [&](Ctx& c) { return writer.Write(c); });
    });
  };
  return t;
}

// Goes through the configured hosts, not the projection's rows, so a host never seen still has a
// row, and the order is that of the configuration.
void EachHost(Env& env, absl::FunctionRef<bool(ObjectCtx&)> emit) {
  for (uint32_t i = 0; i < env.config().hosts.size(); ++i) {
    ObjectCtx c = env.HostCtx(i);
    if (env.auth != nullptr && !env.MaySeeObject(c.Id())) continue;
    if (!emit(c)) return;
  }
}

void EachService(Env& env, absl::FunctionRef<bool(ObjectCtx&)> emit) {
  for (uint32_t j = 0; j < env.config().services.size(); ++j) {
    ObjectCtx c = env.ServiceCtx(j);
    // Testing auth first avoids making an ID for each service when the query has no contact. When
    // it has one, the ID made here stays in the context for the cells.
    if (env.auth != nullptr && !env.MaySeeObject(c.Id())) continue;
    if (!emit(c)) return;
  }
}

// The group views of prefix, in name order; a contact sees the groups
// that hold something it may see.
template <class F>
void EachGroup(Env& env, std::string_view prefix, F each) {
  for (const auto& [name, view] : env.config().views) {
    if (!IsSingleGroupSelector(view.selector.String(), prefix)) continue;
    // Lives for one turn of the loop, so whatever each receives from it, the resolved lists
    // included, must not be kept.
    GroupCtx g{&env, &view, prefix == "servicegroup."};
    // Selected() is already cut down to what the contact may see. Without a contact an empty group
    // is still listed.
    if (env.auth != nullptr && g.Selected().empty()) continue;
    // A false result ends the whole table, not just this group. The membership loops rely on it to
    // pass a stop from emit outwards.
    if (!each(g)) return;
  }
}

void EachHostgroup(Env& env, absl::FunctionRef<bool(GroupCtx&)> emit) {
  EachGroup(env, "hostgroup.", [&](GroupCtx& g) { return emit(g); });
}

void EachServicegroup(Env& env, absl::FunctionRef<bool(GroupCtx&)> emit) {
  EachGroup(env, "servicegroup.", [&](GroupCtx& g) { return emit(g); });
}

void EachHostByGroup(Env& env, absl::FunctionRef<bool(MemberCtx&)> emit) {
  EachGroup(env, "hostgroup.", [&](GroupCtx& g) {
    for (uint32_t i : g.Hosts()) {
      ObjectCtx h = env.HostCtx(i);
      // Needed although Resolve has tested the selection: a host may be in Hosts() because of a
      // visible service while the host itself is hidden from the contact.
      if (env.auth != nullptr && !env.MaySeeObject(h.Id())) continue;
      MemberCtx m{&h, &g};
      // Returning false from the lambda leaves both loops, since EachGroup stops on it too.
      if (!emit(m)) return false;
    }
    return true;
  });
}

void EachServiceByGroup(Env& env, absl::FunctionRef<bool(MemberCtx&)> emit) {
  EachGroup(env, "servicegroup.", [&](GroupCtx& g) {
    // No test of rights is needed here, because Resolve put only services the contact may see into
    // this list. A service in two groups gets a row for each.
    for (uint32_t j : g.Services()) {
      ObjectCtx s = env.ServiceCtx(j);
      MemberCtx m{&s, &g};
      if (!emit(m)) return false;
    }
    return true;
  });
}

void EachServiceByHostgroup(Env& env, absl::FunctionRef<bool(MemberCtx&)> emit) {
  EachGroup(env, "hostgroup.", [&](GroupCtx& g) {
    // For a host group, Services() holds all visible services of its hosts, not just the ones that
    // carry the label.
    for (uint32_t j : g.Services()) {
      ObjectCtx s = env.ServiceCtx(j);
      MemberCtx m{&s, &g};
      if (!emit(m)) return false;
    }
    return true;
  });
}

using MemberDef = ColumnDef<MemberCtx>;

// The host's columns keep their plain names through the empty prefix, and the group's become
// "hostgroup_name", "hostgroup_alias" and so on, so the two sets stay apart.
const std::vector<MemberDef>& HostsByGroupColumns() {
  static const std::vector<MemberDef> defs = [] {
    std::vector<MemberDef> out = Via<MemberCtx, ObjectCtx, &ObjectOf, kHostColumns>("", "");
    Append(out,
           Via<MemberCtx, GroupCtx, &GroupOf, kHostgroupColumns>("hostgroup_", "Host group: "));
    return out;
  }();
  return defs;
}

// Shared by both service membership tables, which add their group's columns to it. The host is
// reached from the member's service, so its columns are joined from kHostColumns again and not
// taken from ServiceColumns().
std::vector<MemberDef> ServiceMemberColumns() {
  std::vector<MemberDef> out = Via<MemberCtx, ObjectCtx, &ObjectOf, kServiceOwnColumns>("", "");
  Append(out,
         Via<MemberCtx, ObjectCtx, &HostOfMember, kHostColumns>("host_", "Host: ", kSkipHostName));
  return out;
}

const std::vector<MemberDef>& ServicesByGroupColumns() {
  static const std::vector<MemberDef> defs = [] {
    std::vector<MemberDef> out = ServiceMemberColumns();
    Append(out, Via<MemberCtx, GroupCtx, &GroupOf, kServicegroupColumns>("servicegroup_",
                                                                         "Service group: "));
    return out;
  }();
  return defs;
}

const std::vector<MemberDef>& ServicesByHostgroupColumns() {
  static const std::vector<MemberDef> defs = [] {
    std::vector<MemberDef> out = ServiceMemberColumns();
    Append(out,
           Via<MemberCtx, GroupCtx, &GroupOf, kHostgroupColumns>("hostgroup_", "Host group: "));
    return out;
  }();
  return defs;
}

// --- downtimes and comments ---

// What the projection holds of one object (a downtime, a comment), with
// the object's columns reached through it.
struct HeldCtx {
  Env* env;
  // Comes from the projection, so its object may be missing in the configuration. Host() and
  // Service() then give null, while the ID and the held data are still there.
  const projection::Object* row;  // the object's
  // Set for rows of the downtimes table, whose cells follow it without a test, and for comments
  // made from a downtime; null for the other comments.
  const notify::Downtime* downtime = nullptr;
  // A comment's texts and kind, for the "comments" table.
  int64_t number = 0;
  // Author and text point into the projection's row. EachComment sets both before it emits, as the
  // cells follow them unchecked.
  const std::string* author = nullptr;
  const std::string* text = nullptr;
  base::Time entry;
  int64_t entry_type = 0;
  bool recurring = false;  // an occurrence of a recurring downtime of the configuration

  const state::ObjectID& Id() const { return row->id; }
  ObjectCtx* Host() {
    if (!host_) {
      // Sets the outer optional with an empty inner one, which records that the lookup was made. A
      // host that is not found is thus not searched again for each of its many columns.
      host_.emplace();
      if (const std::optional<uint32_t> i = env->view.FindHost(Id().host)) {
        host_->emplace(env->HostCtx(*i));
      }
    }
    return *host_ ? &**host_ : nullptr;
  }
  ObjectCtx* Service() {
    if (!service_) {
      service_.emplace();
      // A host's downtime or comment has no service, so the lookup is skipped and the result stays
      // null.
      if (Id().IsService()) {
        if (const std::optional<uint32_t> j = env->view.FindService(Id().host, Id().service)) {
          service_->emplace(env->ServiceCtx(*j));
        }
      }
    }
    return *service_ ? &**service_ : nullptr;
  }

  // The outer level says whether the lookup was made, the inner one whether it found something.
  // Testing only one of them would confuse "not asked yet" with "not configured".
  std::optional<std::optional<ObjectCtx>> host_, service_;
};

ObjectCtx* HostOfHeld(HeldCtx& c) { return c.Host(); }
ObjectCtx* ServiceOfHeld(HeldCtx& c) { return c.Service(); }

// When the downtime of id was scheduled; the zero time when the row does
// not know (a recurring occurrence).
base::Time EntryOf(const projection::Object& row, const std::string& id) {
  // The entry times are kept beside the downtimes and matched by id, so a downtime without an
  // entry is a normal case that callers must handle.
  for (const projection::DowntimeEntry& e : row.downtime_entries) {
    if (e.id == id) return e.at;
  }
  return base::Time();
}

using HeldDef = ColumnDef<HeldCtx>;

// The table's first columns keep the order they always had.
constexpr HeldDef kDowntimeOwnColumns[] = {
    {"host_name", kString, [](HeldCtx& c, CellSink& out) { out.String(c.Id().host); }, "Host name"},
    {"service_description", kString, [](HeldCtx& c, CellSink& out) { out.String(c.Id().service); },
     "Service name (empty for a host)"},
    {"author", kString,
     [](HeldCtx& c, CellSink& out) { out.String(notify::Meta(*c.downtime).author); },
     "Who scheduled it"},
    {"comment", kString,
     [](HeldCtx& c, CellSink& out) { out.String(notify::Meta(*c.downtime).comment); },
     "Its comment"},
    {"start_time", kTime,
     [](HeldCtx& c, CellSink& out) { UnixTime(out, notify::Window(*c.downtime).from); },
     "Start of its window (Unix seconds)"},
    {"end_time", kTime,
     [](HeldCtx& c, CellSink& out) { UnixTime(out, notify::Window(*c.downtime).until); },
     "End of its window (Unix seconds)"},
    {"id", kInt, [](HeldCtx& c, CellSink& out) { out.Int(Number(notify::Meta(*c.downtime).id)); },
     "Number of the downtime, as DEL_HOST_DOWNTIME and DEL_SVC_DOWNTIME take it"},
    {"fixed", kInt,
     [](HeldCtx& c, CellSink& out) {
       // Only the fixed kind gives 1; flexible and triggered downtimes both give 0.
       Flag(out, std::holds_alternative<notify::FixedDowntime>(*c.downtime));
     },
     "Whether it is fixed (0/1)"},
    {"duration", kInt,
     [](HeldCtx& c, CellSink& out) {
       const auto* flexible = std::get_if<notify::FlexibleDowntime>(c.downtime);
       // The fraction of a second is dropped. Fixed and triggered downtimes have their length in
       // the window instead and give 0 here.
       out.Int(flexible ? absl::ToInt64Seconds(flexible->duration) : 0);
     },
     "Seconds a flexible downtime lasts once started (0 for others)"},
    {"triggered_by", kInt,
     [](HeldCtx& c, CellSink& out) {
       const auto* triggered = std::get_if<notify::TriggeredDowntime>(c.downtime);
       // Goes through the same Number as the "id" column, so a client can match this value with
       // the id of the triggering row.
       out.Int(triggered ? Number(triggered->by) : 0);
     },
     "Number of the downtime that triggers it (0 for others)"},
    // 0 while active, 1 while pending or over.
    {"type", kInt,
     [](HeldCtx& c, CellSink& out) { out.Int(notify::IsActive(*c.downtime, c.env->now) ? 0 : 1); },
     "0 while active, 1 while pending or over"},
    {"is_service", kInt, [](HeldCtx& c, CellSink& out) { Flag(out, c.Id().IsService()); },
     "Whether it is a service's (0/1)"},
    {"entry_time", kTime, [](HeldCtx& c, CellSink& out) { UnixTime(out, c.entry); },
     "When it was scheduled (Unix seconds)"},
    {"is_pending", kInt,
     [](HeldCtx& c, CellSink& out) {
       const notify::Interval w = notify::Window(*c.downtime);
       // The start of the window is not consulted: a downtime with the window 10:00 to 12:00 that
       // is not active at 11:00 still counts as pending. At 12:00 sharp it no longer does, because
       // Before is strict.
       Flag(out, !notify::IsActive(*c.downtime, c.env->now) && c.env->now.Before(w.until));
     },
     "Whether it has not started yet (0/1)"},
    {"persistent", kInt, [](HeldCtx&, CellSink& out) { out.Int(1); },
     "Whether it outlives a restart (always 1: the event log or the configuration keeps it)"},
    {"source", kInt, [](HeldCtx& c, CellSink& out) { Flag(out, !c.recurring); },
     "0 from the configuration (recurring), 1 by a command"},
    {"expires", kInt, [](HeldCtx&, CellSink& out) { out.Int(1); },
     "Whether it expires (always 1: it ends with its window)"},
    {"expire_time", kTime,
     [](HeldCtx& c, CellSink& out) { UnixTime(out, notify::Window(*c.downtime).until); },
     "When it expires: the end of its window (Unix seconds)"},
};

// The table's first columns keep the order they always had.
constexpr HeldDef kCommentOwnColumns[] = {
    {"host_name", kString, [](HeldCtx& c, CellSink& out) { out.String(c.Id().host); }, "Host name"},
    {"service_description", kString, [](HeldCtx& c, CellSink& out) { out.String(c.Id().service); },
     "Service name (empty for a host)"},
    {"author", kString, [](HeldCtx& c, CellSink& out) { out.String(*c.author); }, "Who wrote it"},
    {"comment", kString, [](HeldCtx& c, CellSink& out) { out.String(*c.text); }, "Its text"},
    {"entry_time", kTime, [](HeldCtx& c, CellSink& out) { UnixTime(out, c.entry); },
     "When it was made (Unix seconds)"},
    {"entry_type", kInt, [](HeldCtx& c, CellSink& out) { out.Int(c.entry_type); },
     "1 a user comment, 2 a downtime, 4 an acknowledgement"},
    {"id", kInt, [](HeldCtx& c, CellSink& out) { out.Int(c.number); },
     "Number of the comment, as DEL_HOST_COMMENT and DEL_SVC_COMMENT take it"},
    {"type", kInt, [](HeldCtx& c, CellSink& out) { out.Int(c.Id().IsService() ? 2 : 1); },
     "1 a host's comment, 2 a service's"},
    {"is_service", kInt, [](HeldCtx& c, CellSink& out) { Flag(out, c.Id().IsService()); },
     "Whether it is a service's (0/1)"},
    {"persistent", kInt,
     [](HeldCtx& c, CellSink& out) { Flag(out, c.entry_type != kDowntimeComment); },
     "Whether it outlives a restart (0/1); a downtime's goes with the downtime"},
    {"source", kInt, [](HeldCtx& c, CellSink& out) { Flag(out, c.entry_type != kDowntimeComment); },
     "0 made by the system, 1 by a command"},
    {"expires", kInt, [](HeldCtx&, CellSink& out) { out.Int(0); }, "Whether it expires (never: 0)"},
    {"expire_time", kTime, [](HeldCtx&, CellSink& out) { UnixTime(out, base::Time()); },
     "When it expires (never)"},
};

// Again the names with their prefix: the host's "name" and the service's "description" would
// otherwise repeat the first two columns of the table itself.
constexpr std::string_view kSkipHeld[] = {"host_name", "service_description"};

// Both tables differ only in their own columns. Those come first, then the host's and the
// service's, so a new own column shifts the joined ones but leaves their names alone.
template <const auto& Own>
std::vector<HeldDef> HeldColumns() {
  std::vector<HeldDef> out(std::begin(Own), std::end(Own));
  Append(out, Via<HeldCtx, ObjectCtx, &HostOfHeld, kHostColumns>("host_", "Host: ", kSkipHeld));
  Append(out, Via<HeldCtx, ObjectCtx, &ServiceOfHeld, kServiceOwnColumns>("service_",
                                                                          "Service: ", kSkipHeld));
  return out;
}

const std::vector<HeldDef>& DowntimeColumns() {
  static const std::vector<HeldDef> defs = HeldColumns<kDowntimeOwnColumns>();
  return defs;
}

const std::vector<HeldDef>& CommentColumns() {
  static const std::vector<HeldDef> defs = HeldColumns<kCommentOwnColumns>();
  return defs;
}

// Every downtime the rows hold, rows in ObjectID order; then the open or
// next occurrence of each recurring downtime of an object with a row.
void EachDowntime(Env& env, absl::FunctionRef<bool(HeldCtx&)> emit) {
  for (const projection::Object* row : env.view.rows) {
    // The test for an empty list is the cheaper one and comes first, so the contact's rights are
    // looked up only for rows that have something to show.
    if (row->suppression.downtimes.empty() || !env.MaySeeObject(row->id)) continue;
    for (const notify::Downtime& d : row->suppression.downtimes) {
      HeldCtx c{&env, row, &d};
      c.entry = EntryOf(*row, notify::Meta(d).id);
      if (!emit(c)) return;
    }
  }
  // Saves the second walk over all rows when the configuration has no recurring downtimes.
  if (env.config().downtimes.empty()) return;
  for (const projection::Object* row : env.view.rows) {
    const auto it = env.config().downtimes.find(row->id);
    if (it == env.config().downtimes.end() || !env.MaySeeObject(row->id)) continue;
    for (const state::RecurringDowntime& recurring : it->second) {
      std::optional<notify::FixedDowntime> occurrence =
          notify::NewRecurringOccurrence(row->id, env.now, recurring);
      // A recurring downtime without an occurrence to report at this time gives no row.
      if (!occurrence) continue;
      // The row's cells expect a notify::Downtime, so the occurrence is turned into one. It is a
      // local that c points to, which is enough because emit is done with the row when it returns.
      const notify::Downtime d = std::move(*occurrence);
      HeldCtx c{&env, row, &d};
      // Makes "source" answer 0. The entry time is left at zero, as an occurrence worked out now
      // was never scheduled by anybody.
      c.recurring = true;
      if (!emit(c)) return;
    }
  }
}

// Per object in ObjectID order its acknowledgement and its comments; then
// the downtimes of every object.
void EachComment(Env& env, absl::FunctionRef<bool(HeldCtx&)> emit) {
  // A downtime's comment is held back for the second walk below, so an object with both kinds has
  // its rows in two places of the table.
  for (const projection::Object* row : env.view.rows) {
    if (!env.MaySeeObject(row->id)) continue;
    if (row->suppression.acked) {
      // A row restored from a build that kept no time of its own has the
      // time of the state change it acknowledges.
      HeldCtx c{&env, row};
      c.number = AckNumber(row->id);
      c.author = &row->ack_author;
      c.text = &row->ack_comment;
      // Without this fallback a missing time would be answered as the zero time instead of the
      // moment the problem began.
      c.entry = row->ack_at.IsZero() ? row->state.last_change : row->ack_at;
      c.entry_type = kAckComment;
      if (!emit(c)) return;
    }
    for (const projection::Comment& comment : row->comments) {
      HeldCtx c{&env, row};
      c.number = Number(comment.id);
      c.author = &comment.author;
      c.text = &comment.text;
      c.entry = comment.at;
      c.entry_type = kUserComment;
      if (!emit(c)) return;
    }
  }
  for (const projection::Object* row : env.view.rows) {
    if (row->suppression.downtimes.empty() || !env.MaySeeObject(row->id)) continue;
    for (const notify::Downtime& d : row->suppression.downtimes) {
      const notify::DowntimeMeta& m = notify::Meta(d);
      HeldCtx c{&env, row, &d};
      c.number = Number(m.id);
      c.author = &m.author;
      c.text = &m.comment;
      const base::Time entry = EntryOf(*row, m.id);
      // When the row has no entry time for this downtime, the start of its window is the nearest
      // time known.
      c.entry = entry.IsZero() ? notify::Window(d).from : entry;
      c.entry_type = kDowntimeComment;
      if (!emit(c)) return;
    }
  }
}

}  // namespace

// Passes a static array and a plain function; the template argument is spelled out so that the
// array converts to the span the builder expects.
Table NewHostsTable(std::shared_ptr<Catalog> catalog, std::shared_ptr<const clock::Clock> clock) {
  return NewViewTable<ObjectCtx>("hosts", kHostColumns, &EachHost, std::move(catalog),
                                 std::move(clock));
}

Table NewServicesTable(std::shared_ptr<Catalog> catalog,
                       std::shared_ptr<const clock::Clock> clock) {
  // ServiceColumns() returns a reference to a static vector, so the span made of it stays valid
  // for the table's life.
  return NewViewTable<ObjectCtx>("services", ServiceColumns(), &EachService, std::move(catalog),
                                 std::move(clock));
}

Table NewHostgroupsTable(std::shared_ptr<Catalog> catalog,
                         std::shared_ptr<const clock::Clock> clock) {
  return NewViewTable<GroupCtx>("hostgroups", kHostgroupColumns, &EachHostgroup, std::move(catalog),
                                std::move(clock));
}

Table NewServicegroupsTable(std::shared_ptr<Catalog> catalog,
                            std::shared_ptr<const clock::Clock> clock) {
  // Has no host counts among its columns, in contrast to the host groups, since a service group
  // resolves no hosts.
  return NewViewTable<GroupCtx>("servicegroups", kServicegroupColumns, &EachServicegroup,
                                std::move(catalog), std::move(clock));
}

Table NewHostsByGroupTable(std::shared_ptr<Catalog> catalog,
                           std::shared_ptr<const clock::Clock> clock) {
  return NewViewTable<MemberCtx>("hostsbygroup", HostsByGroupColumns(), &EachHostByGroup,
                                 std::move(catalog), std::move(clock));
}

Table NewServicesByGroupTable(std::shared_ptr<Catalog> catalog,
                              std::shared_ptr<const clock::Clock> clock) {
  return NewViewTable<MemberCtx>("servicesbygroup", ServicesByGroupColumns(), &EachServiceByGroup,
                                 std::move(catalog), std::move(clock));
}

Table NewServicesByHostgroupTable(std::shared_ptr<Catalog> catalog,
                                  std::shared_ptr<const clock::Clock> clock) {
  // Differs from "servicesbygroup" in where the members come from: a service is here because its
  // host is in the host group, whatever groups the service itself is in.
  return NewViewTable<MemberCtx>("servicesbyhostgroup", ServicesByHostgroupColumns(),
                                 &EachServiceByHostgroup, std::move(catalog), std::move(clock));
}

Table NewDowntimesTable(std::shared_ptr<Catalog> catalog,
                        std::shared_ptr<const clock::Clock> clock) {
  // Rows are driven by the projection instead of the configuration, so a downtime stays visible
  // even when its object is no longer configured; the host and service columns then have no object
  // behind them.
  return NewViewTable<HeldCtx>("downtimes", DowntimeColumns(), &EachDowntime, std::move(catalog),
                               std::move(clock));
}

Table NewCommentsTable(std::shared_ptr<Catalog> catalog,
                       std::shared_ptr<const clock::Clock> clock) {
  return NewViewTable<HeldCtx>("comments", CommentColumns(), &EachComment, std::move(catalog),
                               std::move(clock));
}

}  // namespace orvel::livestatus::detail
