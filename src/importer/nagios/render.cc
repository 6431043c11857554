/*
 * Turns a model of a Nagios configuration into CUE text, and returns with it report entries for
 * what was dropped or approximated, the joined errors and a count of written objects. The renderer
 * first decides which contacts and policy levels survive, then appends the sections to one string.
 * Dropped contacts thin out the policy levels, hosts and services mark the policies they use, and
 * dependencies are checked against the hosts that were written. Later steps read what earlier ones
 * stored, so their order is part of the logic. A dropped object does not stop the run.
 */
#include "importer/nagios/render.h"

#include <sys/mman.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"
#include "importer/nagios/lists.h"
#include "importer/nagios/tables.h"

namespace orvel::importer::nagios {
namespace {

// A large text is faulted in 4 KiB pages otherwise, which costs more than
// writing it; the 2 MiB-aligned part of its buffer is offered huge pages.
void AdviseHugePages(char* data, size_t size) {
  // The start is rounded up and the end down, so that the advice covers no byte outside the
  // buffer. With 2 MiB pages, a 5 MiB buffer that begins 4 KiB below the 2 MiB mark gives 2 MiB to
  // 6 MiB.
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHugePage - 1);
  // A buffer that holds no whole aligned 2 MiB block ends up with end at or below begin and is
  // left alone. The advice is a hint, so its result is not looked at: without it the text is the
  // same.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Pieces of a line: text written as it is, a quoted text, a duration, a
// list of quoted texts, a whole number.
struct Q {
  // A view, so the text must live until the Line call that takes it returns.
  std::string_view text;
};
struct D {
  absl::Duration d;
};
template <class T>
struct L {
  // A reference, not a copy: the vector must outlive the Line call. This is why callers name a
  // sorted copy or a split command before they pass its list.
  const std::vector<T>& items;
};
template <class T>
L(const std::vector<T>&) -> L<T>;

// What became of a check. The defaults mean that it can be written; a refusal sets writable to
// false and, where it is to be reported, the field and the detail.
struct CheckOutcome {
  bool writable = true;
  bool error = false;  // the drop is also an error
  std::string field;
  std::string detail;  // empty: nothing to record
};

// A policy's levels once dropped contacts are gone: the model's own where
// nothing changed, copies where something did.
struct ResolvedPolicy {
  // Points into the model, as do the levels that were not changed; changed levels live in
  // trimmed_levels_.
  std::string_view period;
  std::vector<const EmitEscalationLevel*> levels;
  // What changed where a level lost every contact, for the report.
  std::vector<std::string> notes;
};

// Shared tail of both contact entries. It starts with a comma because it continues a sentence that
// ends in "dropped", and a rule tag follows it.
constexpr absl::string_view kContactDropped =
    ", and every reference to it from a policy's contact list is dropped with it, silently "
    "\u2014 E4's entry already covers a ladder emptied that way";

// Holds the output and all decisions of one rendering. Run moves the text and the entries out, so
// an instance serves for one call.
class Renderer {
 public:
  explicit Renderer(const EmitModel& model) : model_(model) {}

  // ResolveContacts must come before ResolvePolicies, which filters by the dropped contacts, and
  // both before RenderHosts, which looks policies up. RenderHosts in turn fills the used policies
  // for RenderNotifications and the written hosts for RenderDependencies.
  RenderOutcome Run() {
    // About what one host or service takes, so that the text rarely grows.
    size_t objects = model_.hosts.size();
    for (const EmitHost& h : model_.hosts) objects += h.services.size();
    // 100 hosts with 10 services each are 1100 objects, which reserves 704000 bytes. A longer text
    // still works, as the string grows by itself.
    out_.reserve(objects * 640);
    // Done before the first byte is written, since pages are chosen when they are first touched.
    // The whole capacity is passed because the string is still empty and its size is 0.
    AdviseHugePages(out_.data(), out_.capacity());
    RenderResources();
    RenderCommands();
    RenderTimeperiods();
    ResolveContacts();
    ResolvePolicies();
    RenderHosts();
    RenderContacts();
    RenderNotifications();
    RenderViews();
    RenderDependencies();
    RenderHandlers();
    RenderEventHandlers();
    return RenderOutcome{std::move(out_), std::move(entries_), emitted_, base::Join(errs_)};
  }

 private:
  // One line: indent tabs, the pieces, a line feed. The pieces go straight
  // into the text, which is built once for tens of thousands of objects.
  template <class... Pieces>
  void Line(int indent, const Pieces&... pieces) {
    out_.append(static_cast<size_t>(indent), '\t');
    (Put(pieces), ...);
    out_.push_back('\n');
  }
  void Put(std::string_view text) { out_.append(text); }
  // Needed for literals: without this overload they would convert equally well to string_view and
  // std::string, and the call would be ambiguous.
  void Put(const char* text) { out_.append(text); }
  void Put(const std::string& text) { out_.append(text); }
  void Put(int64_t n) { absl::StrAppend(&out_, n); }
  void Put(Q q) { AppendQuotedCUEString(out_, q.text); }
  // Formats and quotes a duration once and copies the stored text afterwards. The key is the
  // length in nanoseconds, so one minute and sixty seconds share an entry.
  void Put(D d) {
    // Most checks share a few intervals.
    auto [it, inserted] = durations_.try_emplace(absl::ToInt64Nanoseconds(d.d));
    if (inserted) it->second = QuoteCUEString(base::FormatDuration(d.d));
    out_.append(it->second);
  }
  template <class T>
  void Put(L<T> l) {
    out_.push_back('[');
    for (size_t i = 0; i < l.items.size(); ++i) {
      if (i > 0) out_.append(", ");
      Put(Q{l.items[i]});
    }
    out_.push_back(']');
  }

  // Adds an entry for something that has no counterpart in the output. The position is copied, so
  // the entry does not depend on the model's lifetime.
  void Record(std::string object, std::string field, const Position& pos, std::string detail) {
    entries_.push_back(importer::NewEntry(std::move(object), std::move(field), Kind::kUnsupported,
                                          std::make_shared<const Position>(pos),
                                          std::move(detail)));
  }

  // Adds an error in the form "file:line: object: detail". Rendering goes on, so one run collects
  // several errors, and Run joins them at the end.
  void Fail(const Position& pos, std::string_view object, std::string_view detail) {
    errs_.push_back(base::Error(absl::StrCat(pos.File(), ":", pos.Line(), ": ",
                                             base::ToAbsl(object), ": ", base::ToAbsl(detail))));
  }

  void RenderResources() {
    if (model_.resources.empty()) return;
    Line(0, "resources: {");
    for (const auto& [name, value] : model_.resources) Line(1, Q{name}, ": ", Q{value});
    Line(0, "}");
  }

  void RenderCommands() {
    if (model_.commands.empty()) return;
    Line(0, "commands: {");
    for (const auto& [name, command] : model_.commands) {
      Line(1, Q{name}, ": {");
      Line(2, "line: ", Q{command.line});
      Line(1, "}");
      // The count covers commands, hosts, services and contacts; the other sections do not add to
      // it.
      ++emitted_;
    }
    Line(0, "}");
  }

  void RenderTimeperiods() {
    if (model_.timeperiods.empty()) return;
    // The timezone is written just with time periods, so a model without any has neither.
    Line(0, "timezone: ", Q{model_.timezone});
    Line(0, "timeperiods: {");
    for (const auto& [name, tp] : model_.timeperiods) {
      Line(1, Q{name}, ": {");
      Line(2, "ranges: {");
      for (const auto& [expr, times] : tp.ranges) Line(3, Q{expr}, ": ", Q{times});
      Line(2, "}");
      if (!tp.exclude.empty()) {
        // Sorted in a copy, because the model is const here.
        std::vector<std::string> exclude = tp.exclude;
        std::sort(exclude.begin(), exclude.end());
        Line(2, "exclude: ", L{exclude});
      }
      Line(1, "}");
    }
    Line(0, "}");
  }

  // Contacts in byte order of their names.
  void ResolveContacts() {
    for (const auto& [name, c] : model_.contacts) {
      const std::string object = absl::StrCat("contact/", name);
      if (c.cls == ContactClass::kEmail && c.address.empty()) {
        Record(object, "email", c.pos,
               absl::StrCat("reachable by nothing: no email and no notification command; dropped",
                            kContactDropped, " (E5)"));
        dropped_contacts_.insert(name);
        continue;
      }
      if (c.cls == ContactClass::kCommand && !model_.commands.contains(CommandName(c.command))) {
        const std::string detail = absl::StrCat(
            "names command ", base::Quote(CommandName(c.command)),
            ", which no command object defines (E1); dropped", kContactDropped, " (E5, extended)");
        Record(object, "host_notification_commands/service_notification_commands", c.pos, detail);
        Fail(c.pos, object, detail);
        dropped_contacts_.insert(name);
        continue;
      }
      written_contacts_.push_back(&c);
    }
  }

  // Works out the levels of each policy without its dropped contacts and keeps notes on levels
  // that lost their last one. The notes are not reported here, because a policy that no object
  // uses should leave no trace; RenderNotification reports them.
  void ResolvePolicies() {
    auto dropped = [&](const std::string& c) { return dropped_contacts_.contains(c); };
    policies_.reserve(model_.policies.size());
    for (const auto& [name, policy] : model_.policies) {
      // This reference holds for one round of the loop: the next insertion may move the map's
      // values.
      ResolvedPolicy& r = policies_[name];
      r.period = policy.period;
      int64_t from = 1;  // the first notice number of the level
      for (size_t i = 0; i < policy.levels.size(); ++i) {
        const EmitEscalationLevel& level = policy.levels[i];
        const EmitEscalationLevel* kept = &level;
        if (std::any_of(level.contacts.begin(), level.contacts.end(), dropped)) {
          // The level is copied before contacts are erased, as the model must stay as it is. The
          // deque keeps earlier elements in place when it grows, so pointers already stored in
          // levels remain valid.
          EmitEscalationLevel& trimmed = trimmed_levels_.emplace_back(level);
          std::erase_if(trimmed.contacts, dropped);
          kept = &trimmed;
        }
        if (!kept->contacts.empty()) {
          r.levels.push_back(kept);
        } else if (policy.levels.size() > 1) {
          // A level needs a contact: the level before takes the notices, so
          // that the later levels still switch at their own numbers.
          const bool last = i + 1 == policy.levels.size();
          // With thresholds 2 and 3 and a third level after them, losing the second makes the
          // first 2 + 3 = 5 long. It then covers notices 1 to 5, and the third still starts at 6.
          // The last level has no successor to keep in step, and a first level has none before it
          // to lengthen.
          if (!last && !r.levels.empty()) {
            EmitEscalationLevel& longer = trimmed_levels_.emplace_back(*r.levels.back());
            longer.threshold += level.threshold;
            r.levels.back() = &longer;
          }
          // For that second level, from is 3 and the threshold 3, which gives "notices 3 to 5".
          const std::string notices =
              last ? absl::StrFormat("notices from %d on", from)
                   : absl::StrFormat("notices %d to %d", from, from + level.threshold - 1);
          r.notes.push_back(absl::StrCat(
              notices, " reach no contact that could be written, where Nagios pages nobody; ",
              r.levels.empty()
                  ? "the next level takes them, and every later level switches that much earlier"
                  : "the level before takes them"));
        }
        // Advances by the model's own threshold, also for a lost level, so that the notes keep the
        // original numbering.
        from += level.threshold;
      }
    }
  }

  // Decides whether a host or service can be written, by its check alone. It changes nothing, so
  // it can be asked again for the same check, as RenderHosts and Written do; recording is left to
  // Drop.
  CheckOutcome ResolveCheckOutcome(const EmitCheck& check) const {
    // No detail is given, so Drop records nothing for a conflict.
    if (check.cls == CheckClass::kConflict) return {.writable = false};
    if (check.max_attempts <= 0) {
      return {.writable = false,
              .field = "max_check_attempts",
              .detail =
                  "max_check_attempts was missing or invalid (M2); "
                  "#Schedule.max_attempts requires a positive integer and the object "
                  "cannot be emitted without one"};
    }
    // Just an active check must name a defined command. A passive one passes without it, and
    // RenderCheck then leaves out the stale check.
    if (check.cls == CheckClass::kActive) {
      const std::string_view name = CommandName(check.check_command);
      if (name.empty()) {
        return {.writable = false,
                .field = "check_command",
                .detail =
                    "no check_command declared; #CommandCheck.command requires a "
                    "non-empty value, and orvel has no representation for a host or "
                    "service with no active check (E3, extended)"};
      }
      if (!model_.commands.contains(name)) {
        return {.writable = false,
                .error = true,
                .field = "check_command",
                .detail = absl::StrCat("check_command names command ", base::Quote(name),
                                       ", which no command object defines (E1)")};
      }
    }
    return {};
  }

  // Records a drop's entry, and its error when it is one.
  void Drop(const CheckOutcome& outcome, const std::string& object, const Position& pos) {
    if (outcome.detail.empty()) return;
    Record(object, outcome.field, pos, outcome.detail);
    if (outcome.error) Fail(pos, object, outcome.detail);
  }

  // Writes the hosts that have a usable check, with their services inside them. A dropped host
  // takes its services along, and each of them gets its own entry.
  void RenderHosts() {
    if (model_.hosts.empty()) return;
    absl::flat_hash_map<std::string_view, const EmitHost*>& writable = written_hosts_;
    // A pass of its own, because a parent may stand later in the list than its child. If a name
    // occurs twice, the first writable host stays in the map.
    for (const EmitHost& h : model_.hosts) {
      if (ResolveCheckOutcome(h.check).writable) writable.emplace(h.name, &h);
    }
    Line(0, "hosts: {");
    for (const EmitHost& h : model_.hosts) {
      const std::string object = absl::StrCat("host/", h.name);
      const CheckOutcome outcome = ResolveCheckOutcome(h.check);
      if (!outcome.writable) {
        Drop(outcome, object, h.pos);
        for (const EmitService& s : h.services) {
          Record(absl::StrCat("service/", h.name, "/", s.description), "", s.pos,
                 absl::StrCat("dropped along with host ", base::Quote(h.name),
                              ", which has no valid #Check variant to emit (E3)"));
        }
        continue;
      }
      std::vector<std::string> parents;
      for (const std::string& p : h.parents) {
        if (writable.contains(p)) {
          parents.push_back(p);
          continue;
        }
        // The child is still written, just without this parent; a reference to a host that is not
        // in the output would dangle.
        Record(object, "parents", h.pos,
               absl::StrCat("parent ", base::Quote(p),
                            " was dropped as unsupported and is no longer part of the emitted "
                            "host universe (E3, extended)"));
      }
      RenderHost(1, h, object, parents);
    }
    Line(0, "}");
  }

  // Writes one host at indent n. The caller has already checked that it is writable and has
  // filtered its parents.
  void RenderHost(int n, const EmitHost& h, const std::string& object,
                  const std::vector<std::string>& parents) {
    ++emitted_;
    Line(n, Q{h.name}, ": {");
    Line(n + 1, "address: ", Q{h.address});
    if (!parents.empty()) Line(n + 1, "parents: ", L{parents});
    RenderVars(n + 1, h.vars, object, h.pos);
    RenderLabels(n + 1, h.labels);
    RenderCheck(n + 1, h.check);
    RenderHandlerFields(n + 1, h.handler, h.handler_enabled, h.handler_enabled_set);
    RenderNotification(n + 1, h.notification, object, h.pos);
    if (h.notifications_off) Line(n + 1, "notifications: false");
    RenderServices(n + 1, h);
    Line(n, "}");
  }

  // Writes the usable services of a host in order of description and drops the others. The section
  // is left out when none remain.
  void RenderServices(int n, const EmitHost& h) {
    std::vector<const EmitService*> kept;
    for (const EmitService& s : h.services) {
      const CheckOutcome outcome = ResolveCheckOutcome(s.check);
      if (outcome.writable) {
        kept.push_back(&s);
      } else {
        Drop(outcome, absl::StrCat("service/", h.name, "/", s.description), s.pos);
      }
    }
    if (kept.empty()) return;
    // Stable, so services with equal descriptions keep the model's order and the text comes out
    // the same each time.
    std::stable_sort(kept.begin(), kept.end(), [](const EmitService* a, const EmitService* b) {
      return a->description < b->description;
    });
    Line(n, "services: {");
    for (const EmitService* s : kept) {
      ++emitted_;
      const std::string object = absl::StrCat("service/", h.name, "/", s->description);
      Line(n + 1, Q{s->description}, ": {");
      RenderVars(n + 2, s->vars, object, s->pos);
      RenderLabels(n + 2, s->labels);
      RenderCheck(n + 2, s->check);
      RenderHandlerFields(n + 2, s->handler, s->handler_enabled, s->handler_enabled_set);
      RenderNotification(n + 2, s->notification, object, s->pos);
      if (s->notifications_off) Line(n + 2, "notifications: false");
      Line(n + 1, "}");
    }
    Line(n, "}");
  }

  void RenderVars(int n, const TextMap& vars, const std::string& object, const Position& pos) {
    // Pointers to the model's own pairs, collected first so that no empty block is written when
    // every name fails. By the pattern quoted in the entry, RACK_2 stays and 2ND is dropped.
    std::vector<const std::pair<const std::string, std::string>*> kept;
    for (const auto& var : vars) {
      if (re2::RE2::FullMatch(var.first, VarNamePattern())) {
        kept.push_back(&var);
        continue;
      }
      Record(object, "vars", pos,
             absl::StrCat("custom variable ", var.first,
                          " does not match #Vars' ^[A-Z][A-Z0-9_]*$ pattern even after "
                          "uppercasing and is dropped, never rewritten (E6)"));
    }
    if (kept.empty()) return;
    Line(n, "vars: {");
    for (const auto* var : kept) Line(n + 1, Q{var->first}, ": ", Q{var->second});
    Line(n, "}");
  }

  void RenderLabels(int n, const TextMap& labels) {
    if (labels.empty()) return;
    Line(n, "labels: {");
    for (const auto& [key, value] : labels) Line(n + 1, Q{key}, ": ", Q{value});
    Line(n, "}");
  }

  // Writes a check that ResolveCheckOutcome has accepted, so max_attempts is positive and an
  // active check has a defined command. Optional values are left out when they are empty or zero.
  void RenderCheck(int n, const EmitCheck& c) {
    Line(n, "check: {");
    Line(n + 1, "check_interval: ", D{c.check_interval});
    Line(n + 1, "retry_interval: ", D{c.retry_interval});
    if (c.timeout > absl::ZeroDuration()) Line(n + 1, "timeout: ", D{c.timeout});
    Line(n + 1, "max_attempts: ", c.max_attempts);
    if (!c.check_period.empty()) Line(n + 1, "check_period: ", Q{c.check_period});
    const EmitFlap& f = c.flap;
    // The set flags tell a setting that was given from one that was not: an explicit false or 0 is
    // written, an absent one is not.
    if (f.enabled_set || f.low_threshold_set || f.high_threshold_set) {
      Line(n + 1, "flap: {");
      if (f.enabled_set) Line(n + 2, "enabled: ", f.enabled ? "true" : "false");
      if (f.low_threshold_set) Line(n + 2, "low_threshold: ", base::FormatFloatG(f.low_threshold));
      if (f.high_threshold_set) {
        Line(n + 2, "high_threshold: ", base::FormatFloatG(f.high_threshold));
      }
      Line(n + 1, "}");
    }
    if (c.cls == CheckClass::kPassive) {
      Line(n + 1, "type: \"passive\"");
      if (c.freshness > absl::ZeroDuration()) {
        Line(n + 1, "freshness_threshold: ", D{c.freshness});
        // Nagios runs the check command of a stale object.
        if (model_.commands.contains(CommandName(c.check_command))) {
          const BangArgs split = SplitBangArgs(c.check_command);
          Line(n + 1, "stale_check: {");
          Line(n + 2, "type: \"command\"");
          Line(n + 2, "command: ", Q{split.name});
          if (!split.args.empty()) Line(n + 2, "args: ", L{split.args});
          Line(n + 1, "}");
        }
      }
    } else {
      const BangArgs split = SplitBangArgs(c.check_command);
      Line(n + 1, "type: \"command\"");
      Line(n + 1, "command: ", Q{split.name});
      if (!split.args.empty()) Line(n + 1, "args: ", L{split.args});
      if (c.accept_passive) Line(n + 1, "accept_passive: true");
    }
    Line(n, "}");
  }

  // Only an explicit switch-off is written; unset and enabled both give no line.
  void RenderHandlerFields(int n, const std::string& handler, bool enabled, bool enabled_set) {
    if (!handler.empty()) Line(n, "handler: ", Q{handler});
    if (enabled_set && !enabled) Line(n, "handler_enabled: false");
  }

  // Writes the policy's name if it still has a level, and marks it for RenderNotifications.
  // Otherwise it writes an empty name, with an entry when the object did ask for a policy.
  void RenderNotification(int n, const std::string& policy, const std::string& object,
                          const Position& pos) {
    if (!policy.empty()) {
      auto it = policies_.find(policy);
      if (it != policies_.end() && !it->second.levels.empty()) {
        used_policies_.insert(it->first);
        // The notes are repeated for each object that uses the policy, under that object's name
        // and position: two hosts sharing a policy with one note give two entries.
        for (const std::string& note : it->second.notes) {
          entries_.push_back(importer::NewEntry(object, "notification", Kind::kApproximated,
                                                std::make_shared<const Position>(pos), note));
        }
        Line(n, "notification: ", Q{policy});
        return;
      }
      Record(object, "notification", pos,
             "every escalation level lost its last contact (E4/E5); the object declared "
             "notification behaviour reaching nobody and gets no policy");
    }
    Line(n, "notification: \"\"");
  }

  // Writes the contacts that ResolveContacts kept, in its order. An email contact has an address
  // at this point, whereas for a command contact it is optional.
  void RenderContacts() {
    if (written_contacts_.empty()) return;
    Line(0, "contacts: {");
    for (const EmitContact* c : written_contacts_) {
      ++emitted_;
      Line(1, Q{c->name}, ": {");
      if (c->cls == ContactClass::kCommand) {
        const BangArgs split = SplitBangArgs(c->command);
        Line(2, "type: \"command\"");
        Line(2, "command: ", Q{split.name});
        if (!split.args.empty()) Line(2, "args: ", L{split.args});
        if (!c->address.empty()) Line(2, "address: ", Q{c->address});
        if (!c->host_command.empty()) {
          const BangArgs host = SplitBangArgs(c->host_command);
          Line(2, "host_command: ", Q{host.name});
          if (!host.args.empty()) Line(2, "host_args: ", L{host.args});
        }
      } else {
        Line(2, "type: \"email\"");
        Line(2, "address: ", Q{c->address});
      }
      if (!c->notification_period.empty())
        Line(2, "notification_period: ", Q{c->notification_period});
      // Tested by the flag and not by the list's length, so that a list given as empty is written
      // as [] and differs from one not given.
      if (c->host_notifications_set) Line(2, "host_notifications: ", L{c->host_notifications});
      if (c->service_notifications_set) {
        Line(2, "service_notifications: ", L{c->service_notifications});
      }
      RenderLabels(2, c->labels);
      Line(1, "}");
    }
    Line(0, "}");
  }

  // Writes just the policies that a written host or service names. It must follow RenderHosts,
  // which fills that set.
  void RenderNotifications() {
    if (used_policies_.empty()) return;
    Line(0, "notifications: {");
    for (const std::string_view name : used_policies_) {
      // The name was taken from this map in RenderNotification, so at() finds it.
      const ResolvedPolicy& p = policies_.at(name);
      Line(1, Q{name}, ": {");
      if (!p.period.empty()) Line(2, "period: ", Q{p.period});
      Line(2, "levels: [");
      for (const EmitEscalationLevel* l : p.levels) {
        const EmitEscalationLevel& level = *l;
        Line(3, "{");
        Line(4, "contacts: ", L{level.contacts});
        Line(4, "threshold: ", level.threshold);
        Line(4, "renotify_interval: ", D{level.renotify_interval});
        if (!level.disabled_kinds.empty()) Line(4, "disabled_kinds: ", L{level.disabled_kinds});
        if (!level.period.empty()) Line(4, "period: ", Q{level.period});
        // Each level ends in a comma, the last too, which CUE accepts in a list.
        Line(3, "},");
      }
      Line(2, "]");
      Line(1, "}");
    }
    Line(0, "}");
  }

  void RenderViews() {
    if (model_.views.empty()) return;
    Line(0, "views: {");
    for (const EmitView& v : model_.views) {
      Line(1, Q{v.name}, ": {");
      Line(2, "selector: ", Q{v.selector});
      if (!v.description.empty()) Line(2, "description: ", Q{v.description});
      Line(1, "}");
    }
    Line(0, "}");
  }

  // Whether a dependency reference, "host" or "host/description", names a
  // written object. Only after RenderHosts.
  bool Written(std::string_view ref) const {
    // The first slash divides the two parts: "web1/Disk /var" gives host "web1" and description
    // "Disk /var". Without a slash, substr takes the whole text as the host name.
    const size_t slash = ref.find('/');
    auto h = written_hosts_.find(ref.substr(0, slash));
    if (h == written_hosts_.end()) return false;
    if (slash == std::string_view::npos) return true;
    const std::string_view description = ref.substr(slash + 1);
    // The map holds hosts only, so the service's own check is judged again. A service of a dropped
    // host has already failed at the host lookup.
    for (const EmitService& s : h->second->services) {
      if (s.description == description && ResolveCheckOutcome(s.check).writable) return true;
    }
    return false;
  }

  // Keeps a dependency only when both of its ends were written. If both are missing, the entry
  // names the dependent, which is tested first.
  void RenderDependencies() {
    std::vector<const EmitDependency*> kept;
    for (const EmitDependency& d : model_.dependencies) {
      // A reference to an object that is not written would be refused.
      const std::string* missing = !Written(d.dependent) ? &d.dependent
                                   : !Written(d.master)  ? &d.master
                                                         : nullptr;
      if (missing == nullptr) {
        kept.push_back(&d);
        continue;
      }
      Record(d.object, d.name, d.pos,
             absl::StrCat("dependency object ", base::Quote(*missing),
                          " is not part of the emitted configuration; the dependency was dropped "
                          "with it (E3, extended)"));
    }
    if (kept.empty()) return;
    Line(0, "dependencies: {");
    for (const EmitDependency* d : kept) {
      Line(1, Q{d->name}, ": {");
      Line(2, "dependents: [{ref: ", Q{d->dependent}, "}]");
      Line(2, "on:         {ref: ", Q{d->master}, "}");
      Line(2, "fails_on:   ", L{d->fails_on});
      if (d->inherits) Line(2, "inherits:   true");
      if (!d->period.empty()) Line(2, "period:     ", Q{d->period});
      Line(1, "}");
    }
    Line(0, "}");
  }

  void RenderHandlers() {
    if (model_.handlers.empty()) return;
    Line(0, "handlers: {");
    for (const auto& [name, h] : model_.handlers) {
      Line(1, Q{name}, ": {");
      Line(2, "type:    \"command\"");
      Line(2, "command: ", Q{h.command});
      if (!h.args.empty()) Line(2, "args:    ", L{h.args});
      if (h.timeout > absl::ZeroDuration()) Line(2, "timeout: ", D{h.timeout});
      Line(1, "}");
    }
    Line(0, "}");
  }

  // Writes the global event handlers. The section appears when they are switched off explicitly or
  // when a host or service handler is named.
  void RenderEventHandlers() {
    const EmitEventHandlers& eh = model_.event_handlers;
    const bool off = eh.enabled_set && !eh.enabled;
    if (!off && eh.host.empty() && eh.service.empty()) return;
    Line(0, "event_handlers: {");
    if (off) Line(1, "enabled: false");
    if (!eh.host.empty()) Line(1, "host:    ", Q{eh.host});
    if (!eh.service.empty()) Line(1, "service: ", Q{eh.service});
    Line(0, "}");
  }

  // Not owned: the model must outlive the renderer, whose views and pointers lead into it.
  const EmitModel& model_;
  std::string out_;
  absl::flat_hash_map<int64_t, std::string> durations_;  // nanoseconds to quoted text
  std::vector<importer::Entry> entries_;
  std::vector<base::Status> errs_;
  int64_t emitted_ = 0;
  std::vector<const EmitContact*> written_contacts_;  // by name
  absl::flat_hash_set<std::string> dropped_contacts_;
  // Keys point into the model.
  absl::flat_hash_map<std::string_view, ResolvedPolicy> policies_;
  // Owns the changed levels that ResolvedPolicy points to. A vector would move them as it grows
  // and leave those pointers dangling.
  std::deque<EmitEscalationLevel> trimmed_levels_;
  // Ordered, unlike the map of policies, so the notifications section comes out sorted by name on
  // every run.
  std::set<std::string_view> used_policies_;
  absl::flat_hash_map<std::string_view, const EmitHost*> written_hosts_;  // by name
};

}  // namespace

// The text in the result is complete even when there are errors, so a caller has to look at both.
RenderOutcome RenderModel(const EmitModel& model) { return Renderer(model).Run(); }

}  // namespace orvel::importer::nagios
