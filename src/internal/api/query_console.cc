// The procedures the console reads its views through: QueryStatus,
// GetProblems, GetObject, ListDowntimes, ListComments and GetProgramStatus.
// Each classifies the rows (state word, problem, handled) the same way, so
// that the counts, the problem lists and the filtered lists agree.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/hash.h"
#include "base/strconv.h"
#include "exec/perfdata.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "internal/api/convert.h"
#include "internal/api/query_service.h"
#include "notify/downtime.h"
#include "platform/connect/code.h"
#include "platform/connect/error.h"

namespace orvel::api {

namespace {

namespace connect = platform::connect;

// A limit of 0 in a request stands for the default. QueryStatus also caps its limit at kMaxPage,
// so a request for 5000 rows gets at most 1000. kDefaultProblems holds for each of the two lists
// of GetProblems on its own.
constexpr uint32_t kDefaultPage = 100;
constexpr uint32_t kMaxPage = 1000;
constexpr uint32_t kDefaultProblems = 500;

// What every console procedure needs to know of one host or service row.
struct Fact {
  // Borrowed, not owned: the row must outlive the Fact. Rows seen inside ReadRows are gone after
  // the call, and GetObject keeps its own copies in locals for this reason.
  const projection::Object* row = nullptr;
  // Views a string literal from HostWord or StatusWord, so it stays valid longer than the row does
  // and can serve as a map key.
  std::string_view state;  // the state word
  int severity = 0;        // higher is worse
  bool problem = false;
  bool in_downtime = false;
  // Set only together with problem, so an ok service in a downtime has in_downtime true and
  // handled false.
  bool handled = false;
};

// Reachability is tested before the status, so a host that cannot be reached is "unreachable"
// whatever its last check said, even if it was never checked. It follows that a host called "down"
// is a reachable one, which the walk in Topology relies on.
std::string_view HostWord(const projection::Object& row) {
  if (!row.reachable) return "unreachable";
  if (row.state.status == state::Status::kPending) return "pending";
  return state::IsProblem(row.state.status) ? "down" : "up";
}

// Looks at the status alone. Unlike a host, a service that is unreachable keeps the word of its
// last status; its reachability shows only in the handled flag and in the counts behind a down
// host.
std::string_view StatusWord(state::Status s) {
  switch (s) {
    case state::Status::kOk:
      return "ok";
    case state::Status::kWarning:
      return "warning";
    case state::Status::kCritical:
      return "critical";
    case state::Status::kUnknown:
      return "unknown";
    default:
      return "pending";
  }
}

// Down hosts outrank unreachable ones, which outrank every service
// problem: a host's failure explains its services'.
int Severity(std::string_view word) {
  // The words must match those of HostWord and StatusWord letter for letter, since a word that is
  // not listed falls through to 0. That is meant for "ok" and "up". Pending gets 1, above them but
  // below the threshold that Classify sets for a problem.
  static const std::pair<std::string_view, int> kRanks[] = {
      {"down", 7},    {"unreachable", 6}, {"critical", 5},
      {"unknown", 4}, {"warning", 3},     {"pending", 1},
  };
  for (const auto& [w, rank] : kRanks) {
    if (w == word) return rank;
  }
  return 0;
}

// Recurring downtimes live in the configuration and not in the row's suppression, so they need a
// test of their own. Each rule is turned into an occurrence relative to now; a rule that yields
// none is passed over, and one active occurrence is enough.
bool RecurringActive(const config::Config& cfg, const state::ObjectID& id, const base::Time& now) {
  if (cfg.downtimes.empty()) return false;
  const auto it = cfg.downtimes.find(id);
  if (it == cfg.downtimes.end()) return false;
  for (const state::RecurringDowntime& r : it->second) {
    std::optional<notify::FixedDowntime> occ = notify::NewRecurringOccurrence(id, now, r);
    if (occ && occ->IsActive(now)) return true;
  }
  return false;
}

// The one place where state, problem and handled are decided. The steps build on each other: the
// word gives the severity, the severity gives problem, and handled needs both problem and
// in_downtime.
Fact Classify(const config::Config& cfg, const projection::Object& row, const base::Time& now) {
  Fact f;
  f.row = &row;
  f.state = row.id.kind == state::Kind::kHost ? HostWord(row) : StatusWord(row.state.status);
  f.severity = Severity(f.state);
  // Ranks 0 (ok, up) and 1 (pending) are no problem; from warning at 3 upwards everything is. A
  // new word that ranks above 1 becomes a problem by that alone.
  f.problem = f.severity > 1;
  f.in_downtime = row.suppression.InDowntime(now) || RecurringActive(cfg, row.id, now);
  // A service on a host that is down is unreachable too.
  f.handled = f.problem && (row.suppression.acked || f.in_downtime || !row.reachable);
  return f;
}

// A binary search, so cfg.hosts must be sorted by name. The result points into cfg and is valid
// only while the caller holds that configuration; an unknown name gives nullptr.
const state::Host* HostOf(const config::Config& cfg, std::string_view name) {
  const auto it =
      std::lower_bound(cfg.hosts.begin(), cfg.hosts.end(), name,
                       [](const state::Host& h, std::string_view n) { return h.name < n; });
  return it != cfg.hosts.end() && it->name == name ? &*it : nullptr;
}

// The row as ToObjectStatus gives it, with the console's fields.
void ToConsoleStatus(const config::Config& cfg, const Fact& f, const base::Time& now,
                     v1::ObjectStatus* out) {
  const projection::Object& row = *f.row;
  // Stands in for an object without recurring downtimes. Being static and const, it lets the
  // conditional below bind to a list without copying one.
  static const std::vector<state::RecurringDowntime> kNone;
  const auto recurring = cfg.downtimes.find(row.id);
  // This must come first: the setters below then have the last word on the fields they share with
  // it, such as the state, which has to be the word that the counts and filters use.
  ToObjectStatus(row, cfg.PeriodNames(row.id),
                 recurring == cfg.downtimes.end() ? kNone : recurring->second, now, out);
  // Clamped before the cast, because a negative attempt would turn into a huge unsigned number: -1
  // would read as 4294967295.
  out->set_attempt(static_cast<uint32_t>(std::max(0, row.state.attempt)));
  if (const state::Check* check = ConfiguredCheck(cfg, row.id)) {
    // At least 1, so that a display such as "attempt 1 of n" never has a zero or negative n.
    // Without a configured check the field stays unset.
    out->set_max_attempts(static_cast<uint32_t>(std::max(1, check->max_attempts)));
  }
  ToTimestamp(row.last_seen, out->mutable_last_check());
  out->set_in_downtime(f.in_downtime);
  out->set_problem(f.problem);
  out->set_handled(f.handled);
  out->set_state(std::string(f.state));
}

// An etag names an answer by its bytes: deterministic, so that an equal
// answer always has the same one.
std::string ETag(const google::protobuf::Message& m) {
  std::string bytes;
  {
    // The inner scope matters: the coded stream buffers, and only its destructor brings bytes to
    // its final length. Hashing before the scope ends could take in unwritten or surplus bytes.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    // Without this, map fields such as an object's labels may be written in a different order each
    // time, and equal answers would get different tags.
    out.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&out);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t h = base::FNV1a64(bytes);
  std::string tag(16, '0');
  // Fills the tag from its right end, four bits a step, so it always has 16 digits with leading
  // zeros. A hash of 0x1f gives "f" at position 15, "1" at 14 and "0" in the other places.
  for (int i = 15; i >= 0; --i, h >>= 4) tag[static_cast<size_t>(i)] = kHex[h & 15];
  return tag;
}

// Sets the etag of resp (built without one); an unchanged answer is
// replaced by one that says so.
template <class Resp>
connect::Response<Resp> Tagged(Resp resp, const std::string& known) {
  // The tag is computed while the etag field is still empty. If it were set first, the tag would
  // depend on itself and would not match the one the client sends back.
  std::string tag = ETag(resp);
  // An empty known tag means that the client holds no earlier answer, so it gets the full one. The
  // whole answer is built before the comparison: a match saves the transfer, not the work.
  if (!known.empty() && known == tag) {
    Resp same;
    same.set_etag(std::move(tag));
    same.set_not_modified(true);
    return connect::Response(std::move(same));
  }
  resp.set_etag(std::move(tag));
  return connect::Response(std::move(resp));
}

// Folds ASCII letters only; other bytes must match exactly. An empty needle is found in
// everything.
bool ContainsFolded(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
           return absl::ascii_tolower(static_cast<unsigned char>(a)) ==
                  absl::ascii_tolower(static_cast<unsigned char>(b));
         }) != hay.end();
}

// The unreachable objects that host `cause`, being down, accounts for: the
// hosts below it that are unreachable and the unreachable services of it
// and of those hosts. Empty unless the host is down.
class Topology {
 public:
  // Behind returns positions in this same vector of facts, so it must be given the vector the maps
  // were built from, unsorted and unchanged. Hosts which the selector left out have no entry in
  // hosts_, and the walk stops at them.
  Topology(const config::Config& cfg, const std::vector<Fact>& facts) {
    for (const state::Host& h : cfg.hosts) {
      // The configuration names the parents of each host; this turns the relation round so that
      // the walk can go downwards.
      for (const std::string& p : h.parents) children_[p].push_back(h.name);
    }
    for (size_t i = 0; i < facts.size(); ++i) {
      const state::ObjectID& id = facts[i].row->id;
      if (id.kind == state::Kind::kHost) {
        hosts_[id.host] = i;
      } else if (!facts[i].row->reachable) {
        // Every unreachable service is kept, whatever its status. One whose last result was ok
        // therefore counts as behind its host too, although it is no problem itself.
        services_[id.host].push_back(i);
      }
    }
  }

  // Indices into facts, hosts first in the order the walk finds them.
  std::vector<size_t> Behind(const std::vector<Fact>& facts, const std::string& cause) const {
    std::vector<size_t> out;
    const auto self = hosts_.find(cause);
    if (self == hosts_.end() || facts[self->second].state != "down") return out;
    // A breadth-first walk. The queue starts with the cause itself, so that its own services are
    // picked up, but the cause is not put into the result.
    std::vector<std::string> queue = {cause};
    absl::flat_hash_set<std::string> seen = {cause};
    std::vector<size_t> services;
    for (size_t at = 0; at < queue.size(); ++at) {
      if (const auto s = services_.find(queue[at]); s != services_.end()) {
        // Services are gathered apart and appended at the end, which keeps the hosts in front.
        services.insert(services.end(), s->second.begin(), s->second.end());
      }
      const auto c = children_.find(queue[at]);
      if (c == children_.end()) continue;
      for (const std::string& child : c->second) {
        const auto h = hosts_.find(child);
        // A reachable child ends its branch: what lies below it is not the fault of this cause.
        // With A down, B unreachable below A and C unreachable below B, the result is B, C. The
        // insert into seen comes last and admits each host once, so a host with two parents is not
        // doubled and a loop of parents cannot run for ever.
        if (h == hosts_.end() || facts[h->second].row->reachable || !seen.insert(child).second) {
          continue;
        }
        out.push_back(h->second);
        queue.push_back(child);
      }
    }
    out.insert(out.end(), services.begin(), services.end());
    return out;
  }

 private:
  absl::flat_hash_map<std::string, std::vector<std::string>> children_;
  absl::flat_hash_map<std::string, size_t> hosts_;
  absl::flat_hash_map<std::string, std::vector<size_t>> services_;
};

// Calls use once with the facts of every host and service row the
// selector keeps (members absent: every row), in ObjectID order, inside
// the read model's read: the rows are not copied, and the facts are valid
// only during the call.
template <class Use>
void WithFacts(const ReadModel& rm, const config::Config& cfg,
               const std::optional<MemberSet>& members, const base::Time& now, Use use) {
  rm.ReadRows([&](std::span<const projection::Object* const> rows) {
    std::vector<Fact> facts;
    facts.reserve(rows.size());
    for (const projection::Object* row : rows) {
      // The other kinds of row have no place in the views; HostWord and StatusWord know only hosts
      // and services.
      if (row->id.kind != state::Kind::kHost && row->id.kind != state::Kind::kService) continue;
      // An absent member set lets every row through, while a present but empty one lets none
      // through.
      if (members && !members->contains(row->id)) continue;
      facts.push_back(Classify(cfg, *row, now));
    }
    // Called even when no row was kept. Use must copy what it wants to keep into the response,
    // since neither the facts nor the pointers to them survive this call.
    use(facts);
  });
}

// Orders by ObjectID, the same order in which WithFacts hands out the facts.
bool NameLess(const Fact& a, const Fact& b) { return a.row->id.Compare(b.row->id) < 0; }

// The worst first, then the longest-standing, then by name.
bool WorseFirst(const Fact& a, const Fact& b) {
  // The earlier last_change wins among equals, as that problem has stood longer. The comparison by
  // id at the end settles the rest, so the order does not depend on the sorting method.
  if (a.severity != b.severity) return a.severity > b.severity;
  if (a.row->state.last_change != b.row->state.last_change) {
    return a.row->state.last_change < b.row->state.last_change;
  }
  return NameLess(a, b);
}

// The list must arrive in ObjectID order: the stable sorts keep that order for ties, and the
// default case leaves it as it is or turns it round.
void Sort(std::vector<const Fact*>& list, v1::StatusSort sort, bool reverse) {
  // Ties keep the name order, whichever way the key runs.
  auto by = [&](auto key, bool greater_first) {
    std::stable_sort(list.begin(), list.end(), [&](const Fact* a, const Fact* b) {
      const auto ka = key(*a), kb = key(*b);
      if (ka == kb) return false;
      // The two flags cancel out when both are set. Last check has greater_first, so the newest
      // comes first; with reverse the oldest does. The comparison is swapped, not the list, which
      // is what leaves ties alone.
      return (greater_first != reverse) ? kb < ka : ka < kb;
    });
  };
  switch (sort) {
    case v1::STATUS_SORT_SEVERITY:
      std::stable_sort(list.begin(), list.end(), [&](const Fact* a, const Fact* b) {
        // Swapping the arguments turns the whole order round, names included, unlike the sorts by
        // a single key.
        return reverse ? WorseFirst(*b, *a) : WorseFirst(*a, *b);
      });
      return;
    case v1::STATUS_SORT_DURATION:
      by([](const Fact& f) { return f.row->state.last_change; }, false);
      return;
    case v1::STATUS_SORT_LAST_CHECK:
      by([](const Fact& f) { return f.row->last_seen; }, true);
      return;
    case v1::STATUS_SORT_OUTPUT:
      by([](const Fact& f) { return std::string_view(f.row->output); }, false);
      return;
    case v1::STATUS_SORT_ATTEMPT:
      by([](const Fact& f) { return f.row->state.attempt; }, true);
      return;
    case v1::STATUS_SORT_SERVICE:
      by(
          [](const Fact& f) {
            return std::make_pair(std::string_view(f.row->id.service),
                                  std::string_view(f.row->id.host));
          },
          false);
      return;
    default:
      if (reverse) std::reverse(list.begin(), list.end());
      return;
  }
}

// Gives "web1" for a host and "web1/http" for a service. The text filter searches this form, so a
// text such as "web1/ht" finds a service by both its parts.
std::string ObjectText(const state::ObjectID& id) {
  return id.service.empty() ? id.host : absl::StrCat(id.host, "/", id.service);
}

// Whether the fact passes every part of the filter but `behind`.
bool Keeps(const v1::StatusFilter& f, const Fact& fact, const std::vector<std::string>& states) {
  const projection::Object& row = *fact.row;
  if (f.kind() == v1::OBJECT_KIND_HOST && row.id.kind != state::Kind::kHost) return false;
  if (f.kind() == v1::OBJECT_KIND_SERVICE && row.id.kind != state::Kind::kService) return false;
  if (f.problems() && !fact.problem) return false;
  if (f.handling() == v1::HANDLING_HANDLED && !fact.handled) return false;
  // The test for a problem is needed because handled is false for ok, up and pending rows as well;
  // without it they would all be listed as unhandled.
  if (f.handling() == v1::HANDLING_UNHANDLED && (!fact.problem || fact.handled)) return false;
  // An empty list of states means no restriction. The words are compared exactly, so they must be
  // spelled as HostWord and StatusWord give them.
  if (!states.empty() && std::find(states.begin(), states.end(), fact.state) == states.end()) {
    return false;
  }
  if (!f.text().empty() && !ContainsFolded(ObjectText(row.id), f.text()) &&
      !ContainsFolded(row.output, f.text())) {
    return false;
  }
  return true;
}

void ToProgramStatus(const projection::Program& p, v1::ProgramStatus* out) {
  // The program holds what is switched off and the message what is switched on, so each flag is
  // inverted.
  out->set_notifications_enabled(!p.notifications_disabled);
  out->set_host_checks_enabled(!p.host_checks_disabled);
  out->set_service_checks_enabled(!p.service_checks_disabled);
  out->set_flap_detection_enabled(!p.flap_detection_disabled);
  out->set_event_handlers_enabled(!p.event_handlers_disabled);
  for (const projection::ContactScope& c : p.contacts_disabled) {
    if (c.kind == state::Kind::kHost) out->add_host_notifications_off(c.contact);
    if (c.kind == state::Kind::kService) out->add_service_notifications_off(c.contact);
  }
}

std::string_view CheckType(const config::CheckSpec& spec) {
  // Indexed by the position of the alternative held in the variant, so the order here must be that
  // of config::CheckSpec. A new alternative needs its name at the same place.
  static constexpr std::string_view kTypes[] = {"tcp",  "http",   "dns",  "icmp",   "tls",
                                                "snmp", "legacy", "wasm", "passive"};
  return kTypes[spec.index()];
}

// What runs, without anything secret: an SNMP community or pass phrase
// and the user and password of a URL stay out.
std::string CheckCommand(const config::CheckSpec& spec) {
  struct Text {
    std::string operator()(const config::TCPSpec& s) const { return s.address; }
    std::string operator()(const config::HTTPSpec& s) const {
      const size_t scheme = s.url.find("://");
      if (scheme == std::string::npos) return s.url;
      const size_t host = scheme + 3;
      // The search for "@" is bounded by the first "/", "?" or "#" after the scheme, so an "@" in
      // a path or query is left alone. The last one within the bound is taken: "user:pw@web1"
      // becomes "web1", with the scheme put back in front and the rest of the URL behind.
      const size_t end = s.url.find_first_of("/?#", host);
      const size_t at = s.url.rfind('@', end == std::string::npos ? s.url.size() : end);
      if (at == std::string::npos || at < host) return s.url;
      return absl::StrCat(s.url.substr(0, host), s.url.substr(at + 1));
    }
    std::string operator()(const config::DNSSpec& s) const {
      return absl::StrCat(s.name, " @", s.server);
    }
    std::string operator()(const config::ICMPSpec& s) const { return s.host; }
    std::string operator()(const config::TLSSpec& s) const { return s.address; }
    std::string operator()(const config::SNMPSpec& s) const {
      return absl::StrCat(s.address, " ", s.oid);
    }
    std::string operator()(const config::LegacySpec& s) const {
      return s.args.empty() ? s.path : absl::StrCat(s.path, " ", absl::StrJoin(s.args, " "));
    }
    std::string operator()(const config::WASMSpec& s) const {
      return s.args.empty() ? s.module : absl::StrCat(s.module, " ", absl::StrJoin(s.args, " "));
    }
    std::string operator()(const config::PassiveSpec& s) const {
      return absl::StrCat("results from outside, fresh for ",
                          base::FormatDuration(s.freshness.threshold));
    }
  };
  return std::visit(Text{}, spec);
}

void ToPerfValue(const exec::PerfdataPoint& p, v1::PerfValue* out) {
  out->set_label(p.label);
  out->set_value(p.value);
  out->set_unit(p.uom);
  out->set_warn(p.warn.String());
  out->set_crit(p.crit.String());
  // Min and max are optional in performance data and stay unset when absent, so that a missing
  // bound differs from one of 0.
  if (p.min) out->set_min(base::FormatFloatPlain(*p.min));
  if (p.max) out->set_max(base::FormatFloatPlain(*p.max));
  // The critical range is tested first, so a value that violates both ranges is critical and not a
  // warning.
  out->set_status(p.crit.Violated(p.value)   ? v1::STATUS_CRITICAL
                  : p.warn.Violated(p.value) ? v1::STATUS_WARNING
                                             : v1::STATUS_OK);
}

// Keeps the object's own switch, the program-wide one and the configuration apart, so that the
// console can tell which of them holds a function back.
void AddSwitch(std::string_view name, bool enabled, bool program, bool configured,
               v1::ObjectDetail* out) {
  v1::ObjectSwitch* s = out->add_switches();
  s->set_name(std::string(name));
  s->set_enabled(enabled);
  s->set_program_enabled(program);
  s->set_configured(configured);
}

}  // namespace

base::Result<connect::Response<v1::QueryStatusResponse>> QueryService::QueryStatus(
    const base::Context&, const connect::Request<v1::QueryStatusRequest>& req) {
  const v1::QueryStatusRequest& msg = req.Msg();
  const v1::StatusFilter& filter = msg.filter();
  // Taken once and held to the end, so that one configuration serves the whole answer and the
  // pointers into it stay valid.
  const std::shared_ptr<const config::Config> cfg = cfg_->Current();
  ORVEL_ASSIGN_OR_RETURN(std::optional<MemberSet> members,
                         SelectorMembers(cfg->labels.get(), filter.selector()));
  // A single reading of the clock, so that all rows are judged for downtimes at the same instant.
  const base::Time now = clk_->Now();
  const std::vector<std::string> states(filter.states().begin(), filter.states().end());
  const uint32_t limit = msg.limit() == 0 ? kDefaultPage : std::min(msg.limit(), kMaxPage);
  v1::QueryStatusResponse resp;
  WithFacts(*rm_, *cfg, members, now, [&](const std::vector<Fact>& facts) {
    std::vector<const Fact*> kept;
    if (!filter.behind().empty()) {
      // The topology is built from all the facts of the selector, before the filter applies. A
      // host that the filter drops can thus still link the cause to objects further down.
      for (size_t i : Topology(*cfg, facts).Behind(facts, filter.behind())) {
        if (Keeps(filter, facts[i], states)) kept.push_back(&facts[i]);
      }
      // Behind returns the order of its walk, but Sort needs the list in name order for its ties
      // and its default case.
      std::sort(kept.begin(), kept.end(),
                [](const Fact* a, const Fact* b) { return NameLess(*a, *b); });
    } else {
      for (const Fact& f : facts) {
        if (Keeps(filter, f, states)) kept.push_back(&f);
      }
    }
    Sort(kept, msg.sort(), msg.reverse());
    // Counts the matches before paging, so the client can tell how many pages there are.
    resp.set_total(static_cast<uint32_t>(kept.size()));
    // The sum is done in size_t, where a large 32-bit offset does not wrap round on a 64-bit
    // platform. Offset 200 with limit 0 gives the rows 200 to 299; an offset past the end gives no
    // rows but still the total.
    for (size_t i = msg.offset(); i < kept.size() && i < size_t{msg.offset()} + limit; ++i) {
      ToConsoleStatus(*cfg, *kept[i], now, resp.add_objects());
    }
  });
  return Tagged(std::move(resp), msg.etag());
}

base::Result<connect::Response<v1::GetProblemsResponse>> QueryService::GetProblems(
    const base::Context&, const connect::Request<v1::GetProblemsRequest>& req) {
  const v1::GetProblemsRequest& msg = req.Msg();
  const std::shared_ptr<const config::Config> cfg = cfg_->Current();
  ORVEL_ASSIGN_OR_RETURN(std::optional<MemberSet> members,
                         SelectorMembers(cfg->labels.get(), msg.selector()));
  const base::Time now = clk_->Now();
  const uint32_t limit = msg.limit() == 0 ? kDefaultProblems : msg.limit();
  v1::GetProblemsResponse resp;
  WithFacts(*rm_, *cfg, members, now, [&](const std::vector<Fact>& facts) {
    {
      static constexpr std::string_view kHostWords[] = {"up", "down", "unreachable", "pending"};
      static constexpr std::string_view kServiceWords[] = {"ok", "warning", "critical", "unknown",
                                                           "pending"};
      absl::flat_hash_map<std::string_view, std::pair<uint32_t, uint32_t>> hosts, services;
      // Counts every fact, before any folding or limit, so these numbers can exceed the length of
      // the lists below.
      for (const Fact& f : facts) {
        auto& count = (f.row->id.kind == state::Kind::kHost ? hosts : services)[f.state];
        ++count.first;
        if (f.handled) ++count.second;
      }
      auto fill = [](auto& words, auto& counts, auto* out) {
        for (std::string_view w : words) {
          v1::StateCount* c = out->Add();
          c->set_state(std::string(w));
          // Looking up a word that no row had inserts a pair of zeros, so the answer names every
          // state in a fixed order, absent ones with 0.
          c->set_total(counts[w].first);
          c->set_handled(counts[w].second);
        }
      };
      fill(kHostWords, hosts, resp.mutable_counts()->mutable_hosts());
      fill(kServiceWords, services, resp.mutable_counts()->mutable_services());
    }

    std::vector<const Fact*> problems;
    for (const Fact& f : facts) {
      if (f.problem) problems.push_back(&f);
    }
    // Down hosts have the highest rank and so come first, which makes the folding below run
    // through them in a settled order.
    std::sort(problems.begin(), problems.end(),
              [](const Fact* a, const Fact* b) { return WorseFirst(*a, *b); });
    // Each object behind a down host is folded under the first such host in
    // that order, so that an object below two down parents counts once.
    const Topology topology(*cfg, facts);
    // One mark for each fact, by position. The problems are pointers into facts, so p -
    // facts.data() gives the position back.
    std::vector<bool> folded(facts.size(), false);
    absl::flat_hash_map<const Fact*, std::pair<uint32_t, uint32_t>> behind;
    for (const Fact* p : problems) {
      if (p->state != "down" || folded[static_cast<size_t>(p - facts.data())]) continue;
      auto& counts = behind[p];
      for (size_t i : topology.Behind(facts, p->row->id.host)) {
        // An object claimed by an earlier host is skipped. If A and B are both down and C is
        // unreachable below both, the one sorted first counts C and the other does not.
        if (folded[i]) continue;
        folded[i] = true;
        ++(facts[i].row->id.kind == state::Kind::kHost ? counts.first : counts.second);
      }
    }
    uint32_t unhandled = 0, handled = 0;
    for (const Fact* p : problems) {
      // Folded problems are left out of the lists and the totals; they show only in the counts
      // behind their host.
      if (folded[static_cast<size_t>(p - facts.data())]) continue;
      uint32_t& n = p->handled ? handled : unhandled;
      // The count goes up even when the row is not added, so the total is the full number. With a
      // limit of 2 and 5 unhandled problems, 2 are listed and unhandled_total is 5. Handled ones
      // have their own count and limit.
      if (n++ >= limit) continue;
      v1::Problem* out = p->handled ? resp.add_handled() : resp.add_unhandled();
      ToConsoleStatus(*cfg, *p, now, out->mutable_object());
      if (const auto it = behind.find(p); it != behind.end()) {
        out->set_hosts_behind(it->second.first);
        out->set_services_behind(it->second.second);
      }
    }
    resp.set_unhandled_total(unhandled);
    resp.set_handled_total(handled);
  });
  ToProgramStatus(rm_->Program(), resp.mutable_program());
  return Tagged(std::move(resp), msg.etag());
}

base::Result<connect::Response<v1::GetObjectResponse>> QueryService::GetObject(
    const base::Context&, const connect::Request<v1::GetObjectRequest>& req) {
  const v1::GetObjectRequest& msg = req.Msg();
  if (msg.host().empty())
    return connect::NewError(connect::Code::kInvalidArgument, "host: required");
  const std::shared_ptr<const config::Config> cfg = cfg_->Current();
  // Without a service the request means the host itself.
  const state::ObjectID id = msg.service().empty() ? state::NewHostID(msg.host())
                                                   : state::NewServiceID(msg.host(), msg.service());
  const state::Check* check = ConfiguredCheck(*cfg, id);
  std::optional<projection::Object> row = rm_->Get(id);
  // Either source is enough: a row without a configured check is still shown, and a configured
  // object without a row gets a fresh one below. Only an object that neither side knows is not
  // found.
  if (!row && check == nullptr) {
    return connect::NewError(connect::Code::kNotFound,
                             absl::StrCat("object ", ObjectText(id), " not found"));
  }
  if (!row) row = projection::NewObject(id);
  const base::Time now = clk_->Now();
  const projection::Program program = rm_->Program();

  v1::GetObjectResponse resp;
  v1::ObjectDetail* d = resp.mutable_object();
  // The fact points at the local row, which therefore must not be reassigned from here on.
  const Fact fact = Classify(*cfg, *row, now);
  ToConsoleStatus(*cfg, fact, now, d->mutable_status());
  d->set_configured(check != nullptr);
  const auto spec = cfg->specs.find(id);
  const bool passive =
      spec != cfg->specs.end() && std::holds_alternative<config::PassiveSpec>(spec->second);
  if (spec != cfg->specs.end()) {
    d->set_check_type(std::string(CheckType(spec->second)));
    d->set_check_command(CheckCommand(spec->second));
  }
  const bool checks_on = !row->toggles.checks_disabled && !program.ChecksDisabled(id.kind);
  if (check != nullptr) {
    ToDuration(check->check_interval, d->mutable_check_interval());
    ToDuration(check->retry_interval, d->mutable_retry_interval());
    // A next check is given only where one can be reckoned from the last: not for passive checks,
    // not with checks switched off for the object or the program, and not before a first result.
    if (!passive && checks_on && !row->last_seen.IsZero()) {
      const bool retrying =
          row->state.type == state::StateType::kSoft && state::IsProblem(row->state.status);
      // A soft problem is checked again at the retry interval, if that is above zero. With a check
      // interval of 5 minutes and a retry interval of 1, a result at 12:00 gives 12:01 for a soft
      // problem and 12:05 otherwise.
      const absl::Duration every = retrying && check->retry_interval > absl::ZeroDuration()
                                       ? check->retry_interval
                                       : check->check_interval;
      ToTimestamp(row->last_seen + every, d->mutable_next_check());
    }
  }
  ToDuration(row->history.latency, d->mutable_execution_time());
  d->set_perfdata(row->perfdata);
  for (const exec::PerfdataPoint& p : exec::ParsePerfdata(row->perfdata)) {
    ToPerfValue(p, d->add_perf());
  }
  const auto handlers = cfg->handlers.find(id);
  // The last two flags are the program's switch and whether the object is configured for the
  // function at all. Active checks count as configured only with a check that is not passive,
  // event handlers only with a list that is not empty.
  AddSwitch("notifications", !row->suppression.disabled, !program.notifications_disabled, true, d);
  AddSwitch("active_checks", !row->toggles.checks_disabled, !program.ChecksDisabled(id.kind),
            spec != cfg->specs.end() && !passive, d);
  AddSwitch("flap_detection", !row->toggles.flap_detection_disabled,
            !program.flap_detection_disabled, check != nullptr && check->flap.enabled, d);
  AddSwitch("event_handler", !row->toggles.event_handler_disabled, !program.event_handlers_disabled,
            handlers != cfg->handlers.end() && !handlers->second.empty(), d);
  d->set_flap_value(row->state.flap_value);
  ToLabelsMap(cfg->labels != nullptr ? &cfg->labels->Of(id) : nullptr, d->mutable_labels());
  if (const state::Host* host = HostOf(*cfg, id.host)) d->set_address(host->address);

  // The neighbours, each as its row tells (a configured object without one
  // is pending).
  auto neighbour = [&](const state::ObjectID& nid, v1::ObjectStatus* out) {
    // Must be a named local: the fact keeps its address until ToConsoleStatus has copied the
    // fields out.
    const projection::Object other = rm_->Get(nid).value_or(projection::NewObject(nid));
    ToConsoleStatus(*cfg, Classify(*cfg, other, now), now, out);
  };
  if (id.kind == state::Kind::kHost) {
    if (const state::Host* host = HostOf(*cfg, id.host)) {
      for (const std::string& p : host->parents) neighbour(state::NewHostID(p), d->add_parents());
    }
    // The configuration stores only parents, so the children are found by going through every
    // host.
    for (const state::Host& h : cfg->hosts) {
      if (std::find(h.parents.begin(), h.parents.end(), id.host) != h.parents.end()) {
        neighbour(state::NewHostID(h.name), d->add_children());
      }
    }
    // Relies on cfg->services being sorted by host: the search finds the first service of the host
    // and the loop ends at the first one of another.
    auto first =
        std::lower_bound(cfg->services.begin(), cfg->services.end(), id.host,
                         [](const state::Service& s, const std::string& h) { return s.host < h; });
    for (auto it = first; it != cfg->services.end() && it->host == id.host; ++it) {
      neighbour(it->ID(), d->add_services());
    }
  } else {
    neighbour(state::NewHostID(id.host), d->mutable_host());
  }
  ToProgramStatus(program, resp.mutable_program());
  return Tagged(std::move(resp), msg.etag());
}

base::Result<connect::Response<v1::ListDowntimesResponse>> QueryService::ListDowntimes(
    const base::Context&, const connect::Request<v1::ListDowntimesRequest>& req) {
  const std::shared_ptr<const config::Config> cfg = cfg_->Current();
  const base::Time now = clk_->Now();
  std::vector<v1::DowntimeEntry> entries;
  // Returns a reference into the vector, which the next call may invalidate when the vector grows.
  // Each entry must be filled before the next is asked for.
  auto entry = [&](const state::ObjectID& id) -> v1::DowntimeEntry& {
    v1::DowntimeEntry& e = entries.emplace_back();
    e.set_host(id.host);
    e.set_service(id.service);
    e.set_kind(ToObjectKind(id.kind));
    return e;
  };
  // Downtimes set at run time hang on the rows and are listed whether active or not; the active
  // flag tells them apart.
  rm_->ReadRows([&](std::span<const projection::Object* const> rows) {
    for (const projection::Object* row : rows) {
      for (const notify::Downtime& d : row->suppression.downtimes) {
        v1::DowntimeEntry& e = entry(row->id);
        ToDowntime(d, e.mutable_downtime());
        e.set_active(notify::IsActive(d, now));
      }
    }
  });
  for (const auto& [id, list] : cfg->downtimes) {
    for (const state::RecurringDowntime& r : list) {
      // A recurring rule appears as a single occurrence reckoned from now, not as the whole
      // series. A rule without an occurrence is left out.
      if (std::optional<notify::FixedDowntime> occ = notify::NewRecurringOccurrence(id, now, r)) {
        v1::DowntimeEntry& e = entry(id);
        ToRecurringDowntime(r, *occ, e.mutable_downtime());
        e.set_active(occ->IsActive(now));
      }
    }
  }
  // By start, then host, then service. This settles the order whatever order the map of recurring
  // downtimes is walked in, so that equal answers keep the same etag. Entries equal in all three
  // stay as added, those from rows before recurring ones.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const v1::DowntimeEntry& a, const v1::DowntimeEntry& b) {
                     const auto& x = a.downtime().start();
                     const auto& y = b.downtime().start();
                     if (x.seconds() != y.seconds()) return x.seconds() < y.seconds();
                     if (x.nanos() != y.nanos()) return x.nanos() < y.nanos();
                     if (a.host() != b.host()) return a.host() < b.host();
                     return a.service() < b.service();
                   });
  v1::ListDowntimesResponse resp;
  for (v1::DowntimeEntry& e : entries) *resp.add_downtimes() = std::move(e);
  return Tagged(std::move(resp), req.Msg().etag());
}

base::Result<connect::Response<v1::ListCommentsResponse>> QueryService::ListComments(
    const base::Context&, const connect::Request<v1::ListCommentsRequest>& req) {
  // Pairs a comment with its row, since the comment alone is not enough to name its object. Both
  // pointers hold only inside ReadRows, so sorting and copying happen there too.
  struct Found {
    const projection::Object* row;
    const projection::Comment* comment;
  };
  v1::ListCommentsResponse resp;
  rm_->ReadRows([&](std::span<const projection::Object* const> rows) {
    std::vector<Found> found;
    for (const projection::Object* row : rows) {
      for (const projection::Comment& c : row->comments) found.push_back({row, &c});
    }
    // The newest first; comments of the same time keep the order of the rows and, within a row,
    // their own.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return b.comment->at < a.comment->at; });
    for (const Found& f : found) {
      v1::CommentEntry* e = resp.add_comments();
      e->set_host(f.row->id.host);
      e->set_service(f.row->id.service);
      e->set_kind(ToObjectKind(f.row->id.kind));
      v1::Comment* c = e->mutable_comment();
      c->set_id(f.comment->id);
      c->set_author(f.comment->author);
      c->set_text(f.comment->text);
      ToTimestamp(f.comment->at, c->mutable_at());
    }
  });
  return Tagged(std::move(resp), req.Msg().etag());
}

base::Result<connect::Response<v1::GetProgramStatusResponse>> QueryService::GetProgramStatus(
    const base::Context&, const connect::Request<v1::GetProgramStatusRequest>&) {
  // Sent without an etag, so the client gets the full status each time.
  v1::GetProgramStatusResponse resp;
  ToProgramStatus(rm_->Program(), resp.mutable_program());
  return connect::Response(std::move(resp));
}

}  // namespace orvel::api
