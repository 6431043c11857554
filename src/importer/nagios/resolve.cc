/*
 * Resolves a tree of raw objects into flat ones. The Resolver's constructor turns each object into
 * a Node with sorted slots and enrols the named ones as templates; Run then merges templates depth
 * first, adds the values implied by hosts and services, validates and flattens. The order matters:
 * implied values are worked out from slots the templates have already filled, and flattening moves
 * the values out of the nodes. Nodes point into the tree, which must outlive the run. Problems go
 * into one list, in the order met, and the work goes on past them.
 */
#include "importer/nagios/resolve.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/strings.h"
#include "importer/nagios/lists.h"
#include "importer/nagios/rules.h"

namespace orvel::importer::nagios {
namespace {

using Errors = std::vector<base::Status>;

base::Error At(const Position& pos, std::string_view what) {
  return base::Error(absl::StrCat(pos.File(), ":", pos.Line(), ": ", base::ToAbsl(what)));
}

// The last register line wins, as it does in NewNode, so both agree on which objects are
// templates: "register 0" followed by "register 1" is registered.
bool IsRegistered(const Object& obj) {
  bool registered = true;
  for (const Directive& d : obj.directives) {
    if (d.key == "register") registered = AtoiPrefix(d.value) > 0;
  }
  return registered;
}

// The emptiness test must come first, since s[0] of an empty view is not allowed.
bool StartsWithPlus(std::string_view s) { return !s.empty() && s[0] == '+'; }
bool IsCustomVar(std::string_view key) { return !key.empty() && key[0] == '_'; }

// One key of an object under resolution. A key may be declared without a
// value (a template declared it empty); present is false then and value
// is empty.
struct Slot {
  std::string value;
  Position source;
  // Set by a line of the object itself or by a declaring template, and then it blocks later
  // templates under most mechanisms. Values from a host or a default leave it false.
  bool declared = false;
  // Flatten writes only present slots. Declared but not present therefore means: absent from the
  // result, yet closed to later templates.
  bool present = false;

  // Leaves declared to the caller, because kInheritEmpty hands over a value without declaring the
  // key.
  void Take(const Slot& from) {
    value = from.value;
    source = from.source;
    present = true;
  }
};

// The keys of one node, sorted: an object has a few dozen, and a vector
// holds them in far less memory than a hash table, for tens of thousands
// of nodes alive at once. Inserting may move the slots.
class SlotMap {
 public:
  using value_type = std::pair<std::string_view, Slot>;

  void reserve(size_t n) { items_.reserve(n); }
  size_t size() const { return items_.size(); }
  std::vector<value_type>::iterator begin() { return items_.begin(); }
  std::vector<value_type>::iterator end() { return items_.end(); }
  std::vector<value_type>::const_iterator begin() const { return items_.begin(); }
  std::vector<value_type>::const_iterator end() const { return items_.end(); }

  // The pointer holds until the next key is inserted.
  Slot* find(std::string_view key) {
    auto it = LowerBound(key);
    return it != items_.end() && it->first == key ? &it->second : nullptr;
  }
  const Slot* find(std::string_view key) const { return const_cast<SlotMap*>(this)->find(key); }
  // Inserting at the lower bound keeps items_ sorted and free of duplicates, which every lookup
  // relies on.
  Slot& operator[](std::string_view key) {
    auto it = LowerBound(key);
    if (it == items_.end() || it->first != key) it = items_.emplace(it, key, Slot{});
    return it->second;
  }

 private:
  std::vector<value_type>::iterator LowerBound(std::string_view key) {
    return std::lower_bound(items_.begin(), items_.end(), key,
                            [](const value_type& a, std::string_view k) { return a.first < k; });
  }
  std::vector<value_type> items_;
};

// A node is kResolving while it has a frame on the stack; meeting such a node again through a use
// name is a cycle.
enum class State { kUnresolved, kResolving, kResolved };

struct Node {
  const Object* obj = nullptr;
  const TypeRules* rules = nullptr;  // null for a type without rules
  std::string_view name;
  Position name_pos;
  bool registered = true;
  // In the order written, which is the order of merging, so an earlier template takes precedence.
  std::vector<std::string_view> use_names;
  // Keys point into the tree's directives or into fixed texts, which
  // outlive the resolution.
  SlotMap slots;
  State state = State::kUnresolved;

  const std::string& type() const { return obj->type; }
  Slot* Find(std::string_view key) { return slots.find(key); }
  const Slot* Find(std::string_view key) const { return slots.find(key); }
  // An absent key and an empty value look the same here; callers that must tell them apart use
  // Find or Declared.
  std::string_view Value(std::string_view key) const {
    const Slot* s = Find(key);
    return s == nullptr ? std::string_view() : std::string_view(s->value);
  }
  bool Declared(std::string_view key) const {
    const Slot* s = Find(key);
    return s != nullptr && s->declared;
  }
  // Gives key the value with its source; declared is left as it is.
  void Set(std::string_view key, std::string value, const Position& source) {
    Slot& s = slots[key];
    s.value = std::move(value);
    s.source = source;
    s.present = true;
  }
};

// Sorts the directives into the node's own fields and its slots. A repeated key overwrites the
// earlier one. An empty null-capable directive is reported but still stored, so the object stays
// complete.
Node NewNode(const Object& obj, Errors& errs) {
  Node n;
  n.obj = &obj;
  const KeyMap<TypeRules>& all = InheritanceRules();
  if (auto it = all.find(obj.type); it != all.end()) n.rules = &it->second;
  n.slots.reserve(obj.directives.size());
  for (const Directive& d : obj.directives) {
    if (d.key == "name") {
      n.name = d.value;
      n.name_pos = d.pos;
      continue;
    }
    if (d.key == "register") {
      n.registered = AtoiPrefix(d.value) > 0;
      continue;
    }
    if (d.key == "use") {
      n.use_names = SplitTrimComma(d.value);
      continue;
    }
    Slot& s = n.slots[d.key];
    s.declared = true;
    s.present = true;
    s.source = d.pos;
    // Tested before the rules, so "null" empties a custom variable even for a type without rules.
    // The slot stays declared and present, and the result holds the key with an empty value.
    if (IsCustomVar(d.key)) {
      s.value = d.value == "null" ? std::string() : d.value;
    } else if (n.rules != nullptr && n.rules->null_capable.contains(d.key)) {
      if (d.value.empty()) {
        errs.push_back(At(d.pos, absl::StrCat(d.key,
                                              " is null-capable and empty; empty is a hard error, "
                                              "not an unset \u2014 use 'null'")));
      }
      s.value = d.value == "null" ? std::string() : d.value;
    } else {
      s.value = d.value;
    }
  }
  return n;
}

// Merges one template slot into the child. The child's slot may be missing, and it is created only
// where the mechanism has something to record. t must not lie in the child, since creating a slot
// can move the others; Merge sees to that.
void ApplyMechanism(Node& child, std::string_view key, const Slot& t, Mechanism m) {
  Slot* c = child.Find(key);
  switch (m) {
    case Mechanism::kAdditive:
      if (!t.declared) return;
      // The first template that declares the key settles it, even with an empty value: the slot is
      // then marked declared and a later template cannot fill it.
      if (c == nullptr || !c->declared) {
        Slot& s = c != nullptr ? *c : child.slots[key];
        if (!t.value.empty()) s.Take(t);
        s.declared = true;
      } else if (StartsWithPlus(c->value) && !t.value.empty()) {
        // "+c" on "p" becomes "p,c". The "+" is used up, so the next template adds nothing, unless
        // the template's own text still begins with one: "+x" on "+t" gives "+t,x". The source
        // stays the child's line.
        c->value = absl::StrCat(t.value, ",", base::ToAbsl(std::string_view(c->value).substr(1)));
      }
      return;
    case Mechanism::kInheritUndeclared:
    case Mechanism::kInheritUndeclaredOption: {
      if (!t.declared || (c != nullptr && c->declared)) return;
      Slot& s = c != nullptr ? *c : child.slots[key];
      if (!t.value.empty()) s.Take(t);
      s.declared = true;
      return;
    }
    case Mechanism::kInheritEmpty:
      // Only the values count here, not the declarations. An empty line of the child is filled,
      // and a template hands on a value it merely received itself.
      if ((c != nullptr && !c->value.empty()) || t.value.empty()) return;
      (c != nullptr ? *c : child.slots[key]).Take(t);
      return;
  }
}

// Every mechanism does nothing for a key the template neither declared nor
// holds, so only the template's own keys are visited.
void MergeTemplate(Node& child, const Node& tmpl) {
  const TypeRules& rules = *child.rules;
  // At most every key of the template is added: one allocation instead of
  // one per added key.
  child.slots.reserve(child.slots.size() + tmpl.slots.size());
  for (const auto& [key, t] : tmpl.slots) {
    if (auto f = rules.fields.find(key); f != rules.fields.end()) {
      ApplyMechanism(child, key, t, f->second);
    } else if (IsCustomVar(key)) {
      // A custom variable that the template itself received only as declared and empty is not
      // handed on, since it is not present there.
      if (!rules.custom_vars_merge || !t.present || !t.declared || child.Declared(key)) continue;
      Slot& s = child.slots[key];
      if (!t.value.empty()) s.Take(t);
      s.declared = true;
    } else if (rules.has_default && t.present) {
      ApplyMechanism(child, key, t, rules.default_mechanism);
    }
  }
}

// Runs once the last template is merged, when no list is left to join. Keys in defer_plus_strip
// keep their "+", so that an escalation's list can still be joined to its host's or service's.
void StripLeftoverPlus(Node& n) {
  for (const auto& [key, m] : n.rules->fields) {
    if (m != Mechanism::kAdditive || n.rules->defer_plus_strip.contains(key)) continue;
    Slot* s = n.Find(key);
    if (s != nullptr && StartsWithPlus(s->value)) s->value.erase(0, 1);
  }
}

void StripEscalationContactPlus(Node& esc) {
  for (std::string_view key : {"contacts", "contact_groups"}) {
    Slot* s = esc.Find(key);
    if (s != nullptr && StartsWithPlus(s->value)) s->value.erase(0, 1);
  }
}

// The two keys count as one setting: declaring either, even as "null", keeps both of the parent's
// out. Otherwise a service with its own contact_groups would still notify the host's contacts.
void ApplyContactPairFromParent(Node& child, const Node& parent) {
  if (child.Declared("contacts") || child.Declared("contact_groups")) return;
  for (std::string_view key : {"contacts", "contact_groups"}) {
    const Slot* p = parent.Find(key);
    if (child.Value(key).empty() && p != nullptr && !p->value.empty()) {
      child.Set(key, p->value, p->source);
    }
  }
}

// Copies parent's from_key into child's to_key when the child's is empty.
void InheritEmptyFrom(Node& child, std::string_view to_key, const Node& parent,
                      std::string_view from_key) {
  const Slot* p = parent.Find(from_key);
  if (child.Value(to_key).empty() && p != nullptr && !p->value.empty()) {
    child.Set(to_key, p->value, p->source);
  }
}

// No line of the input holds this value, so the "define" line serves as its source.
void DefaultAll(Node& n, std::string_view key) {
  if (n.Value(key).empty()) n.Set(key, "all", n.obj->pos);
}

void ApplyServiceImplied(Node& service, const Node& host) {
  ApplyContactPairFromParent(service, host);
  InheritEmptyFrom(service, "notification_interval", host, "notification_interval");
  InheritEmptyFrom(service, "notification_period", host, "notification_period");
  DefaultAll(service, "notification_options");
}

// Without a "+" the pair rule applies. With one, only the "+" fields are joined and the other
// field is left alone: "+x" on a host with "a,b" gives "a,b,x". If the parent's field is empty the
// "+" remains for the later strip.
void ApplyEscalationContactPair(Node& esc, const Node& parent) {
  if (!StartsWithPlus(esc.Value("contacts")) && !StartsWithPlus(esc.Value("contact_groups"))) {
    ApplyContactPairFromParent(esc, parent);
    return;
  }
  for (std::string_view key : {"contacts", "contact_groups"}) {
    Slot* s = esc.Find(key);
    if (s == nullptr || !StartsWithPlus(s->value)) continue;
    const std::string_view from = parent.Value(key);
    if (!from.empty())
      s->value =
          absl::StrCat(base::ToAbsl(from), ",", base::ToAbsl(std::string_view(s->value).substr(1)));
  }
}

void ApplyEscalationImplied(Node& esc, const Node& parent) {
  ApplyEscalationContactPair(esc, parent);
  InheritEmptyFrom(esc, "notification_interval", parent, "notification_interval");
  InheritEmptyFrom(esc, "escalation_period", parent, "notification_period");
  DefaultAll(esc, "escalation_options");
  // Must come last, since ApplyEscalationContactPair chooses its way by the "+".
  StripEscalationContactPlus(esc);
}

// Two texts as one key; a NUL cannot stand in either, since the reader
// refuses files that hold one.
std::string PairKey(std::string_view a, std::string_view b) {
  std::string key(a);
  key.push_back('\0');
  key.append(b);
  return key;
}

// Good for one Run, as Flatten empties the nodes.
class Resolver {
 public:
  explicit Resolver(const Tree& tree) {
    // templates_ keeps pointers to the nodes, so the vector must not reallocate while it is
    // filled.
    nodes_.reserve(tree.objects.size());
    for (const Object& obj : tree.objects) {
      Node& n = nodes_.emplace_back(NewNode(obj, errs_));
      if (n.name.empty()) continue;
      auto [it, inserted] = templates_.try_emplace(PairKey(n.type(), n.name), &n);
      // The later definition cannot be used as a template, but its node is still resolved like the
      // others.
      if (!inserted) {
        errs_.push_back(At(n.name_pos, absl::StrCat("duplicate definition of ", n.type(),
                                                    " template ", base::Quote(n.name))));
      }
    }
  }

  // Implied values wait until all templates are merged. Set earlier, a default such as "all" would
  // look like a value of the object and could be passed on to its users.
  ResolveOutcome Run() {
    for (Node& n : nodes_) Resolve(n);
    ApplyImplied();
    ValidateRegistered();
    ResolveOutcome out;
    out.flattened = Flatten();
    out.err = base::Join(errs_);
    return out;
  }

 private:
  struct Frame {
    Node* node;
    size_t next_use = 0;
    Node* pending = nullptr;  // a template to merge once it is resolved
  };

  // Depth first over the use names, with an explicit stack: a long chain of
  // templates must not exhaust the thread's stack.
  void Resolve(Node& root) {
    // An earlier root may already have resolved this node as its template.
    if (root.state != State::kUnresolved) return;
    Enter(root);
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.pending != nullptr) {
        Node* t = std::exchange(f.pending, nullptr);
        // Reached on the next visit to this frame, after the template's own frame is gone, so
        // templates merge one by one in use order. For a type without rules the names are still
        // looked up, but nothing is merged.
        if (f.node->rules != nullptr) Merge(*f.node, *t);
      }
      if (f.next_use == f.node->use_names.size()) {
        // Before the node counts as resolved, since users of this template must see its finished
        // lists.
        if (f.node->rules != nullptr) StripLeftoverPlus(*f.node);
        f.node->state = State::kResolved;
        frames_.pop_back();
        continue;
      }
      const std::string_view name = f.node->use_names[f.next_use++];
      auto it = templates_.find(PairKey(f.node->type(), name));
      if (it == templates_.end()) {
        errs_.push_back(
            At(f.node->obj->pos, absl::StrCat("use references undefined ", f.node->type(),
                                              " template ", base::Quote(name))));
        // The remaining use names are still followed.
        continue;
      }
      Node* t = it->second;
      f.pending = t;
      if (t->state == State::kResolving) {
        CycleError(*t);
      } else if (t->state == State::kUnresolved) {
        Enter(*t);  // f is not used after this: the push may move it
      }
    }
  }

  void Enter(Node& n) {
    n.state = State::kResolving;
    frames_.push_back(Frame{&n});
  }

  // The template's values as they are now: its own resolution is still
  // under way further up the stack.
  void CycleError(const Node& again) {
    std::vector<std::string> chain;
    bool in_cycle = false;
    for (const Frame& f : frames_) {
      in_cycle = in_cycle || f.node == &again;
      // Frames below the repeated node only led into the cycle and are left out. With a using b
      // and b using a, the text is "host:a -> host:b -> host:a".
      if (in_cycle) chain.push_back(absl::StrCat(f.node->type(), ":", base::ToAbsl(f.node->name)));
    }
    chain.push_back(absl::StrCat(again.type(), ":", base::ToAbsl(again.name)));
    errs_.push_back(
        At(again.obj->pos, absl::StrCat("inheritance cycle: ", absl::StrJoin(chain, " -> "))));
  }

  static void Merge(Node& child, const Node& tmpl) {
    if (&child == &tmpl) {
      // A template that uses itself: merge from a copy, so that the slots
      // being read are not the ones being written.
      const Node copy = tmpl;
      MergeTemplate(child, copy);
      return;
    }
    MergeTemplate(child, tmpl);
  }

  // Three passes, each needing the one before: hosts are indexed by name, services take from their
  // host, and escalations take from either, including what a service has just received. The order
  // of definitions in the files therefore does not matter.
  void ApplyImplied() {
    absl::flat_hash_map<std::string, std::vector<Node*>> hosts;
    for (Node& n : nodes_) {
      if (n.type() != "host") continue;
      DefaultAll(n, "notification_options");
      if (const std::string_view name = n.Value("host_name"); !name.empty()) {
        // Templates are indexed too, so a template with the same host_name makes the name
        // ambiguous.
        hosts[std::string(name)].push_back(&n);
      }
    }
    auto single_host = [&](std::string_view text) -> const Node* {
      auto it = hosts.find(std::string(text));
      return it != hosts.end() && it->second.size() == 1 ? it->second[0] : nullptr;
    };

    absl::flat_hash_map<std::string, std::vector<Node*>> services;
    for (Node& n : nodes_) {
      if (n.type() != "service") continue;
      const std::vector<std::string_view> names = SplitTrimComma(n.Value("host_name"));
      const Node* host = names.size() == 1 ? single_host(names[0]) : nullptr;
      if (host != nullptr) {
        ApplyServiceImplied(n, *host);
      } else {
        skipped_group_services_.push_back(n.obj->pos);
      }
      // Read again here, because adding implied slots can move the short strings that earlier
      // views pointed into.
      const std::string_view host_name = n.Value("host_name");
      const std::string_view description = n.Value("service_description");
      if (!host_name.empty() && !description.empty()) {
        // The key holds the whole host_name text, so an escalation for "web" does not find a
        // service given for "web,db".
        services[PairKey(host_name, description)].push_back(&n);
      }
    }

    for (Node& n : nodes_) {
      const Node* parent = nullptr;
      if (n.type() == "hostescalation") {
        parent = single_host(n.Value("host_name"));
      } else if (n.type() == "serviceescalation") {
        auto it = services.find(PairKey(n.Value("host_name"), n.Value("service_description")));
        if (it != services.end() && it->second.size() == 1) parent = it->second[0];
      } else {
        continue;
      }
      if (parent != nullptr) {
        ApplyEscalationImplied(n, *parent);
      } else {
        // With no single parent to join it to, a "+" list stands alone;
        // left in place, "+x" would be looked up as a contact named "+x".
        StripEscalationContactPlus(n);
      }
    }
  }

  // Checks the resolved value, so a name that came from a template is enough. Types without an
  // entry in NameDirectives are passed over.
  void ValidateRegistered() {
    const KeyMap<std::string>& name_directives = NameDirectives();
    for (const Node& n : nodes_) {
      if (!n.registered || !n.name.empty()) continue;
      auto it = name_directives.find(n.type());
      if (it == name_directives.end() || !n.Value(it->second).empty()) continue;
      errs_.push_back(At(n.obj->pos, absl::StrCat("registered ", n.type(),
                                                  " has neither 'name' nor '", it->second, "'")));
    }
  }

  Flattened Flatten() {
    Flattened out;
    out.skipped_group_services = std::move(skipped_group_services_);
    for (Node& n : nodes_) {
      if (!n.registered) continue;
      Resolved& r = out.objects.emplace_back();
      r.type = n.type();
      r.pos = n.obj->pos;
      std::vector<FieldMap::value_type> items;
      items.reserve(n.slots.size());
      for (auto& [key, slot] : n.slots) {
        if (slot.present)
          items.emplace_back(std::string(key), Field{std::move(slot.value), slot.source});
      }
      r.fields = FieldMap(std::move(items));
      // Freed as it goes, the node's storage is what the next objects take.
      n.slots = {};
    }
    return out;
  }

  // Not resized after the constructor: templates_, the frames and the maps of ApplyImplied all
  // point into it.
  std::vector<Node> nodes_;
  // By (type, name); the first definition keeps the name.
  absl::flat_hash_map<std::string, Node*> templates_;
  // Empty between calls of Resolve(Node&); its order is the path from the root to the current
  // template.
  std::vector<Frame> frames_;
  Errors errs_;
  std::vector<Position> skipped_group_services_;
};

}  // namespace

FieldMap::FieldMap(std::vector<value_type> items) : items_(std::move(items)) {
  std::sort(items_.begin(), items_.end(),
            [](const value_type& a, const value_type& b) { return a.first < b.first; });
}

FieldMap::const_iterator FieldMap::find(std::string_view key) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& a, std::string_view k) { return a.first < k; });
  return it != items_.end() && it->first == key ? it : items_.end();
}

// An existing entry is left untouched and the new field is discarded.
std::pair<FieldMap::iterator, bool> FieldMap::Add(std::string key, Field field) {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& a, std::string_view k) { return a.first < k; });
  if (it != items_.end() && it->first == key) return {it, false};
  return {items_.emplace(it, std::move(key), std::move(field)), true};
}

size_t FieldMap::Remove(std::string_view key) {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& a, std::string_view k) { return a.first < k; });
  if (it == items_.end() || it->first != key) return 0;
  items_.erase(it);
  return 1;
}

ResolveOutcome Resolve(const Tree& tree) { return Resolver(tree).Run(); }

int64_t CountSourceObjects(const Tree& tree) {
  int64_t n = 0;
  for (const Object& obj : tree.objects) n += IsRegistered(obj) ? 1 : 0;
  return n;
}

std::map<std::string, int64_t, std::less<>> CountSourceKinds(const Tree& tree) {
  std::map<std::string, int64_t, std::less<>> kinds;
  for (const Object& obj : tree.objects) {
    // "Host" and "host" count together here, while resolution tells them apart and finds rules by
    // the type as written.
    if (IsRegistered(obj)) ++kinds[absl::AsciiStrToLower(obj.type)];
  }
  return kinds;
}

}  // namespace orvel::importer::nagios
