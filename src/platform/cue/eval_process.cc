// Processing a vertex: its conjuncts, the vertices it may share and the
// meeting of its leaf.

#include <re2/re2.h>

#include <algorithm>

#include "platform/cue/eval_internal.h"

namespace orvel::cue::detail {

namespace {

KindMask ImpliedKinds(const Val* c) {
  if (c->kind == VK::kValidator) return static_cast<const ValidatorVal*>(c)->fn->checks;
  const auto* b = static_cast<const BoundVal*>(c);
  switch (b->op) {
    case Op::kMatch:
    case Op::kNotMatch:
      return kStringKind | kBytesKind;
    case Op::kNotEqual:
      return kAllKinds;
    default: {
      const KindMask k = AtomKind(b->rhs);
      return (k & kNumberKind) ? kNumberKind : k;
    }
  }
}

// Whether atom satisfies the bound.
bool BoundHolds(const BoundVal* b, const Val* atom) {
  switch (b->op) {
    case Op::kNotEqual: {
      if ((AtomKind(atom) & kNumberKind) && (AtomKind(b->rhs) & kNumberKind)) {
        return !(AsNum(atom)->d == AsNum(b->rhs)->d);
      }
      return !AtomEqual(atom, b->rhs);
    }
    case Op::kMatch:
    case Op::kNotMatch: {
      if (atom->kind != VK::kString && atom->kind != VK::kBytes) return false;
      const std::string_view s = AsStr(atom)->s;
      const bool m = re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *b->re);
      return b->op == Op::kMatch ? m : !m;
    }
    default:
      break;
  }
  std::strong_ordering c = std::strong_ordering::equal;
  if (atom->kind == VK::kNum && b->rhs->kind == VK::kNum) {
    c = AsNum(atom)->d.Compare(AsNum(b->rhs)->d);
  } else if ((atom->kind == VK::kString && b->rhs->kind == VK::kString) ||
             (atom->kind == VK::kBytes && b->rhs->kind == VK::kBytes)) {
    c = AsStr(atom)->s.compare(AsStr(b->rhs)->s) <=> 0;
  } else {
    return false;
  }
  switch (b->op) {
    case Op::kLess:
      return c < 0;
    case Op::kLessEqual:
      return c <= 0;
    case Op::kGreater:
      return c > 0;
    case Op::kGreaterEqual:
      return c >= 0;
    default:
      return false;
  }
}

}  // namespace

void Evaluator::Process(Vertex* v) {
  if (v->state != VState::kNew) return;
  if (depth_ >= kMaxDepth) {
    v->state = VState::kArcs;
    AddNewErr(
        v, NewErr(ErrCode::kUnsupported, "unsupported: evaluation nested too deep", {}, v->src, v));
    return;
  }
  if (RepeatsAncestor(v)) {
    v->state = VState::kArcs;
    AddNewErr(v, NewErr(ErrCode::kStructural, "structural cycle", {}, v->conj[0].x->src, v));
    return;
  }
  if (!WithinBudget(v)) return;
  if (std::find(deciding_.begin(), deciding_.end(), v) == deciding_.end()) {
    deciding_.push_back(v);
    Vertex* d = SharedDefinition(v);
    deciding_.pop_back();
    // Deciding may have evaluated v itself, through a reference to it.
    if (v->state != VState::kNew) return;
    if (d != nullptr) {
      v->forward = d;
      v->state = VState::kArcs;
      return;
    }
  }
  ++depth_;
  const size_t frame = active_;
  Work& work = BeginWork(v);
  v->state = VState::kProcessing;
  for (size_t i = 0; i < v->conj.size(); ++i) {
    const Conjunct c = v->conj[i];
    AddExpr(v, c.x, c.env, c.ci);
  }
  v->state = VState::kDelayed;
  RunDelayed(v, work);
  if (v->x != nullptr) FinishList(v);
  if (!work.disj.empty()) ResolveDisjunctions(v, work.disj);
  active_ = frame;
  v->state = VState::kArcs;
  --depth_;
}

Evaluator::Work& Evaluator::BeginWork(Vertex* v) {
  if (active_ == work_.size()) work_.push_back(std::make_unique<Work>());
  Work& w = *work_[active_++];
  w.v = v;
  w.disj.clear();
  w.expanded.clear();
  w.delayed.clear();
  return w;
}

Evaluator::Work& Evaluator::WorkOf(Vertex* v) {
  for (size_t i = active_; i-- > 0;) {
    if (work_[i]->v == v) return *work_[i];
  }
  // Only vertices being processed take conjuncts (AddConjunct); should one
  // ever arrive elsewhere, it gets work of its own rather than another's.
  return BeginWork(v);
}

// A field that is nothing but references to a struct definition
// (`flap: #Flap` with no field of its own, met once or through several
// definitions that declare it) has the definition's value: it can stand
// for that value instead of evaluating it again, when the definition comes
// out concrete and without any problem, so that no problem or path of it
// is ever reported.
Vertex* Evaluator::SharedDefinition(Vertex* v) {
  if (v->conj.empty() || v->x != nullptr || v->parent == nullptr ||
      v->parent->state < VState::kArcs) {
    return nullptr;
  }
  for (const Conjunct& c : v->conj) {
    if ((c.x->kind != X::kFieldRef && c.x->kind != X::kSelector) || !IsDefRef(c.x)) return nullptr;
  }
  // Deciding needs nothing else under way: the definition is then evaluated
  // as it would be on its own, never meeting a value still being made. A
  // decision made holds at any depth (inside a disjunction's alternative).
  if (depth_ != 0 && shared_defs_.empty()) return nullptr;
  Vertex* d = nullptr;
  for (const Conjunct& c : v->conj) {
    Vertex* e = Shareable(v, c);
    if (e == nullptr) return nullptr;
    // The same definition reached through two instances of the schema (the
    // package's own and the one unified with #Schema): equal plain structs.
    if (d != nullptr && e != d && !(PlainStruct(d) && PlainStruct(e) && VertexEqual(d, e))) {
      return nullptr;
    }
    if (d == nullptr) d = e;
  }
  return d;
}

Vertex* Evaluator::Shareable(Vertex* v, const Conjunct& c) {
  Vertex* d = Resolve(c.x, c.env).v;
  if (d == nullptr || d == v || (d->state != VState::kNew && d->state < VState::kArcs) ||
      IsAncestor(d, v)) {
    return nullptr;
  }
  if (auto it = shared_defs_.find(d); it != shared_defs_.end()) return it->second ? d : nullptr;
  if (depth_ != 0) return nullptr;
  shared_defs_[d] = false;
  Finalize(d);
  const bool ok = d->forward == nullptr && Clean(d);
  shared_defs_[d] = ok;
  return ok ? d : nullptr;
}

bool Evaluator::PlainStruct(const Vertex* v) {
  for (const Vertex* a : v->arcs) {
    if (a->label.kind() != LabelKind::kString || a->optional()) return false;
  }
  return true;
}

// Whether nothing in v's tree has a problem, an undecided part, or a
// value that is not concrete.
bool Evaluator::Clean(Vertex* v) {
  if (v->leaf.err != nullptr || (v->flags & (kSubtreeError | kSubtreeUnsupported | kPendingComp))) {
    return false;
  }
  Vertex* d = Deref(v);
  if (d != v) return d->forward == nullptr && Clean(d);
  if (d->x != nullptr && d->x->result != nullptr) return false;
  if (IsLeaf(d)) {
    const Val* c = Concrete(LeafValue(d), d->src);
    return c->kind != VK::kBottom && c->IsAtom();
  }
  if (IsList(d)) return false;
  for (Vertex* a : d->arcs) {
    if (!Clean(a)) return false;
  }
  return true;
}

// Counts v against the budget, and refuses it when the budget is spent or
// it stands so deep in the tree that walking it would exhaust the stack.
bool Evaluator::WithinBudget(Vertex* v) {
  const int levels = v->levels;
  // The checks on a vertex's ancestors (cycles, closedness) walk them all:
  // deep down, a vertex counts for more.
  if (!Spend(1 + (levels > kCheapLevels ? (levels - kCheapLevels) / kLevelsPerUnit : 0))) {
    v->state = VState::kArcs;
    AddErr(v, BudgetErr(v->src, v));
    return false;
  }
  if (levels <= kMaxTreeDepth) return true;
  v->state = VState::kArcs;
  AddNewErr(v, NewErr(ErrCode::kLimit, "evaluation nested too deep", {}, v->src, v));
  return false;
}

// Once the budget is spent everything that follows fails the same way:
// one error, where it was reached, stands for all of them.
ErrRec* Evaluator::BudgetErr(Src src, const Vertex* at) {
  if (budget_err_ == nullptr) {
    budget_err_ = NewErr(ErrCode::kLimit, kBudgetFormat, {Arg(limits_.eval_budget)}, src, at);
  }
  return budget_err_;
}

bool Evaluator::IsBudgetErr(const ErrRec* e) { return e->format == kBudgetFormat; }

void Evaluator::AddConjunct(Vertex* arc, Conjunct c) {
  switch (arc->state) {
    case VState::kNew:
    case VState::kProcessing:
      arc->conj.push_back(rt_.arena(), c);
      return;
    case VState::kDelayed:
      arc->conj.push_back(rt_.arena(), c);
      AddExpr(arc, c.x, c.env, c.ci);
      return;
    default:
      arc->conj.push_back(rt_.arena(), c);
      LateConjunct(arc, c);
      return;
  }
}

// A conjunct for a field whose value was already used (a comprehension's
// condition read it, then its body adds to it). Accepted when it leaves the
// value as it was.
void Evaluator::LateConjunct(Vertex* arc, Conjunct c) {
  Vertex* tmp = NewVertex(arc->parent, arc->label);
  tmp->conj.push_back(rt_.arena(), c);
  Finalize(tmp);
  Vertex* a = Deref(arc);
  Vertex* t = Deref(tmp);
  if (IsLeaf(a) && IsLeaf(t)) {
    const Val* tv = LeafValue(t);
    const Val* av = LeafValue(a);
    if (tv->kind != VK::kDisj && av->kind != VK::kDisj) {
      if (ValEqual(av, tv)) return;
      Leaf l = a->leaf;
      l.cons = l.cons.Fork();
      MeetLeaf(l, tv);
      if (l.err != a->leaf.err && FirstReal(l.err) != FirstReal(a->leaf.err)) {
        for (ErrRec* e = l.err; e != a->leaf.err && e != nullptr; e = e->next) AddErr(a, e);
        a->flags |= kSubtreeError;
        return;
      }
      if (ValEqual(LeafToVal(l), av)) return;
    }
  }
  AddNewErr(arc,
            NewErr(ErrCode::kUnsupported, "unsupported: field %s changed after its value was used",
                   {Arg(rt_.Copy(rt_.labels().Name(arc->label)))}, c.x->src, arc));
  arc->flags |= kSubtreeError | kSubtreeUnsupported;
}

void Evaluator::AddExpr(Vertex* v, const Expr* x, Env* env, const CloseNode* ci) {
  switch (x->kind) {
    case X::kTop:
      return;
    case X::kStruct:
      AddStruct(v, static_cast<const StructExpr*>(x), env, ci);
      return;
    case X::kList:
      AddList(v, static_cast<const ListExpr*>(x), env, ci);
      return;
    case X::kConj:
      for (const Expr* t : static_cast<const NaryExpr*>(x)->terms) AddExpr(v, t, env, ci);
      return;
    case X::kDisj:
      PushDisj(v, x, static_cast<const NaryExpr*>(x), nullptr, env, ci);
      return;
    case X::kFieldRef:
    case X::kBindingRef:
    case X::kSelector:
    case X::kIndex:
    case X::kVertexRef:
      AddRef(v, x, env, ci);
      return;
    case X::kCall:
      AddCall(v, static_cast<const CallX*>(x), env, ci);
      return;
    default:
      AddValue(v, Eval(x, env), x, env, ci);
      return;
  }
}

void Evaluator::AddValue(Vertex* v, const Val* val, const Expr* origin, Env* env,
                         const CloseNode* ci) {
  switch (val->kind) {
    case VK::kBottom: {
      ErrRec* e = static_cast<const BottomVal*>(val)->err;
      if (e->code == ErrCode::kDelay) {
        if (e->at == v && v->state == VState::kProcessing) {
          Delayed d{};
          d.kind = DelayKind::kConjunct;
          d.c = Conjunct{origin, env, ci};
          WorkOf(v).delayed.push_back(d);
          return;
        }
        AddNewErr(v, NewErr(ErrCode::kCycle, "cycle error: reference into %s while it is evaluated",
                            {Arg(rt_.Copy(rt_.labels().Name(e->at->label)))}, origin->src, v));
        return;
      }
      AddErr(v, e);
      return;
    }
    case VK::kVertex:
      ExpandVertex(v, static_cast<const VertexVal*>(val)->v, ci, false, val->src);
      return;
    case VK::kDisj:
      PushDisj(v, origin, nullptr, static_cast<const DisjVal*>(val), env, ci);
      return;
    default: {
      Leaf& l = v->leaf;
      ErrRec* before = l.err;
      MeetLeaf(l, val);
      for (ErrRec* e = l.err; e != before && e != nullptr; e = e->next) {
        if (e->at == nullptr) e->at = v;
      }
      return;
    }
  }
}

void Evaluator::AddRef(Vertex* v, const Expr* x, Env* env, const CloseNode* ci) {
  Ref r = Resolve(x, env);
  if (r.v != nullptr) {
    ExpandVertex(v, r.v, ci, IsDefRef(x), x->src);
  } else {
    AddValue(v, r.val, x, env, ci);
  }
}

// A vertex made only of references that an enclosing vertex was made of
// too (a recursive definition met again with nothing added, as the list of
// `#R: {x: string} | {of: [#R]}` inside its own second alternative) would
// repeat that enclosing vertex without end: a structural cycle. A vertex
// with anything of its own (the user's literal) is evaluated as usual.
//
// A conjunction (`#D & _y`, `#D & {}`) counts when an enclosing vertex
// was made of exactly the same conjuncts, each meaning there what it means
// here: its references name the same vertices and the rest refers to
// nothing. A reference to a field of the vertex itself (`#F & m`) names
// another field each round, and an enclosing vertex with more conjuncts
// may take another way (its comprehensions may not yield the field again).
bool Evaluator::RepeatsAncestor(const Vertex* v) {
  if (v->conj.empty()) return false;
  bool conjunctions = false;
  for (const Conjunct& c : v->conj) {
    if (c.x->kind == X::kConj) {
      conjunctions = true;
    } else if (c.x->kind != X::kFieldRef && c.x->kind != X::kSelector) {
      return false;
    }
  }
  if (conjunctions) {
    for (const Vertex* p = v->parent; p != nullptr; p = p->parent) {
      for (const Vertex* q = p; q != nullptr; q = CloneOf(q)) {
        // An enclosing vertex with a conjunct of another kind (a struct
        // literal) cannot have the same conjuncts as v.
        if (q->conj.size() >= kConjIndexThreshold && !RefsOf(q).only_refs) continue;
        if (SameConjuncts(v, q)) return true;
      }
    }
    return false;
  }
  for (const Conjunct& c : v->conj) {
    bool found = false;
    for (const Vertex* p = v->parent; p != nullptr && !found; p = p->parent) {
      for (const Vertex* q = p; q != nullptr && !found; q = CloneOf(q)) {
        found = HasRefConjunct(q, c.x);
      }
    }
    if (!found) return false;
  }
  return true;
}

bool Evaluator::HasRefConjunct(const Vertex* q, const Expr* x) {
  if (q->conj.size() < kConjIndexThreshold) {
    return std::any_of(q->conj.begin(), q->conj.end(), [&](const Conjunct& d) { return d.x == x; });
  }
  return RefsOf(q).refs.contains(x);
}

// A struct declared field by field (`hosts: "a": {...}` ten thousand
// times) has a conjunct per declaration, and every vertex below it asks
// about them: scanning them each time is quadratic.
const Evaluator::ConjRefs& Evaluator::RefsOf(const Vertex* q) {
  ConjRefs& r = conj_refs_[q];
  // Conjuncts are only added, at the end; a field's own are put back
  // behind its patterns' in new storage (RunDelayed), and growing may move
  // them: then the summary starts over.
  if (r.data != q->conj.begin() || r.seen > q->conj.size()) {
    r.data = q->conj.begin();
    r.seen = 0;
    r.only_refs = true;
    r.refs.clear();
  }
  for (; r.seen < q->conj.size(); ++r.seen) {
    const Expr* x = q->conj[r.seen].x;
    if (x->kind == X::kFieldRef || x->kind == X::kSelector) {
      r.refs.insert(x);
    } else if (x->kind != X::kConj) {
      r.only_refs = false;
    }
  }
  return r;
}

bool Evaluator::SameConjuncts(const Vertex* v, const Vertex* q) {
  auto same = [](const Conjunct& c, const Conjunct& d) {
    return c.x == d.x && SameTargets(c.x, c.env, d.env);
  };
  auto covers = [&](const Vertex* a, const Vertex* b) {
    for (const Conjunct& c : a->conj) {
      if (std::none_of(b->conj.begin(), b->conj.end(),
                       [&](const Conjunct& d) { return same(c, d); })) {
        return false;
      }
    }
    return true;
  };
  return !q->conj.empty() && covers(v, q) && covers(q, v);
}

// Whether x (a reference, or a conjunction of references and values)
// means the same in env a as in env b, seen without resolving anything:
// each term refers to nothing, or is a field reference or a chain of
// selectors on one that starts from the same frame.
bool Evaluator::SameTargets(const Expr* x, const Env* a, const Env* b) {
  std::span<const Expr* const> terms(&x, 1);
  if (x->kind == X::kConj) terms = static_cast<const NaryExpr*>(x)->terms;
  for (const Expr* t : terms) {
    if (WithoutRefs(t, true)) continue;
    while (t->kind == X::kSelector) t = static_cast<const SelectorX*>(t)->x;
    if (t->kind != X::kFieldRef) return false;
    const Env* ea = a;
    const Env* eb = b;
    for (int i = 0; i < static_cast<const RefExpr*>(t)->up && ea != nullptr && eb != nullptr; ++i) {
      ea = ea->up;
      eb = eb->up;
    }
    if (ea == nullptr || eb == nullptr || ea->vertex == nullptr || ea->vertex != eb->vertex) {
      return false;
    }
  }
  return true;
}

bool Evaluator::IsAncestor(const Vertex* r, const Vertex* v) const {
  for (const Vertex* p = v->parent; p != nullptr; p = p->parent) {
    for (const Vertex* q = p; q != nullptr; q = CloneOf(q)) {
      if (q == r) return true;
    }
  }
  return false;
}

void Evaluator::ExpandVertex(Vertex* v, Vertex* r, const CloseNode* ci, bool is_def, Src src) {
  for (Vertex* w = v; w != nullptr; w = CloneOf(w)) {
    if (w == r) return;
  }
  if (IsAncestor(r, v)) {
    AddNewErr(v, NewErr(ErrCode::kStructural, "structural cycle", {}, src, v));
    return;
  }
  // Bringing in the same vertex twice adds nothing, unless it comes under
  // another closedness node: its literals must then count as declarations
  // for that node too (`#A & #B` where both embed `#S`).
  Work& work = WorkOf(v);
  for (const Expansion& e : work.expanded) {
    if (e.v == r && e.ci == ci && e.is_def == is_def) return;
  }
  // Meeting r again while its own conjuncts are being added into v (`#A:
  // b: #A.b` brought into x.b) would nest without end: each round comes
  // under a fresh closedness node, so the check above never matches.
  for (const auto& [ev, er] : expanding_) {
    if (ev == v && er == r) {
      AddNewErr(v, NewErr(ErrCode::kStructural, "structural cycle", {}, src, v));
      return;
    }
  }
  if (depth_ + static_cast<int>(expanding_.size()) >= kMaxDepth) {
    AddNewErr(v,
              NewErr(ErrCode::kUnsupported, "unsupported: evaluation nested too deep", {}, src, v));
    return;
  }
  work.expanded.push_back(Expansion{r, ci, is_def});
  // Closedness concerns only structs and lists: a definition of nothing but
  // constants (`#NonEmpty: string & !=""`) needs no node of its own.
  bool constant = is_def;
  for (size_t i = 0; constant && i < r->conj.size(); ++i) {
    constant = WithoutRefs(r->conj[i].x, false);
  }
  const CloseNode* nci = is_def && !constant ? NewDef(ci) : ci;
  expanding_.emplace_back(v, r);
  for (size_t i = 0; i < r->conj.size(); ++i) {
    const Conjunct c = r->conj[i];
    AddExpr(v, c.x, c.env, nci);
  }
  expanding_.pop_back();
}

void Evaluator::MeetKind(Vertex* v, KindMask mask, const Expr* src) {
  Leaf& l = v->leaf;
  if ((l.kinds & mask) == 0) {
    const Val* existing = l.atom != nullptr ? l.atom : l.kind_src;
    auto* t = rt_.New<Val>(VK::kType);
    t->mask = mask;
    t->src = src->src;
    if (existing == nullptr) {
      auto* e = rt_.New<Val>(VK::kType);
      e->mask = l.kinds;
      existing = e;
    }
    ErrRec* e = NewErr(ErrCode::kEval, "conflicting values %s and %s", {Arg(existing), Arg(t)},
                       src->src, v);
    if (existing->src.valid()) e->inputs.push_back(rt_.arena(), existing->src);
    AddNewErr(v, e);
    return;
  }
  l.kinds &= mask;
  if (mask == kStructKind) v->flags |= kHasStruct;
}

void Evaluator::CheckAtom(Leaf& l, const Val* c) {
  bool ok = true;
  const char* format = "invalid value %s (out of bound %s)";
  if (c->kind == VK::kBound) {
    ok = BoundHolds(static_cast<const BoundVal*>(c), l.atom);
  } else if (c->kind == VK::kValidator) {
    const auto* vv = static_cast<const ValidatorVal*>(c);
    format = "invalid value %s (does not satisfy %s)";
    if ((vv->fn->checks & AtomKind(l.atom)) == 0) {
      ok = false;
    } else {
      std::vector<const Val*> args;
      args.push_back(l.atom);
      args.insert(args.end(), vv->args.begin(), vv->args.end());
      const Val* r = vv->fn->call(*this, *vv->fn, args, c->src);
      if (r->kind == VK::kBottom) {
        auto* copy = rt_.New<ErrRec>(*static_cast<const BottomVal*>(r)->err);
        copy->next = l.err;
        l.err = copy;
        return;
      }
      ok = r->kind == VK::kBool && AsBool(r);
    }
  }
  if (ok) return;
  // The newer of the two is the problem's own place.
  const bool atom_newer = l.atom->src.off > c->src.off || l.atom->src.file != c->src.file;
  const Src own = atom_newer ? l.atom->src : c->src;
  const Src other = atom_newer ? c->src : l.atom->src;
  ErrRec* e = NewErr(ErrCode::kEval, format, {Arg(l.atom), Arg(c)}, own.valid() ? own : other);
  if (other.valid() && own.valid()) e->inputs.push_back(rt_.arena(), other);
  e->next = l.err;
  l.err = e;
}

void Evaluator::MeetLeaf(Leaf& l, const Val* val) {
  auto conflict = [&](const Val* existing) {
    if (existing == nullptr) {
      auto* t = rt_.New<Val>(VK::kType);
      t->mask = l.kinds;
      existing = t;
    }
    ErrRec* e = NewErr(ErrCode::kEval, "conflicting values %s and %s", {Arg(existing), Arg(val)},
                       val->src.valid() ? val->src : existing->src);
    if (existing->src.valid() && val->src.valid()) e->inputs.push_back(rt_.arena(), existing->src);
    e->next = l.err;
    l.err = e;
  };
  switch (val->kind) {
    case VK::kTop:
      return;
    case VK::kBottom: {
      auto* copy = rt_.New<ErrRec>(*static_cast<const BottomVal*>(val)->err);
      copy->next = l.err;
      l.err = copy;
      return;
    }
    case VK::kType: {
      const KindMask k = l.kinds & val->mask;
      if (k == 0) {
        conflict(l.atom != nullptr ? l.atom : l.kind_src);
        return;
      }
      l.kinds = k;
      l.kind_src = val;
      return;
    }
    case VK::kNull:
    case VK::kBool:
    case VK::kNum:
    case VK::kString:
    case VK::kBytes: {
      const KindMask k = AtomKind(val);
      if (l.atom != nullptr) {
        if (!AtomEqual(l.atom, val)) conflict(l.atom);
        return;
      }
      if ((l.kinds & k) == 0) {
        conflict(l.kind_src);
        return;
      }
      l.atom = val;
      l.kinds = k;
      for (const Val* c : l.cons) CheckAtom(l, c);
      return;
    }
    case VK::kBound:
    case VK::kValidator: {
      const KindMask k = ImpliedKinds(val);
      if ((l.kinds & k) == 0) {
        conflict(l.atom != nullptr ? l.atom : l.kind_src);
        return;
      }
      l.kinds &= k;
      if (l.atom != nullptr) {
        CheckAtom(l, val);
        return;
      }
      for (const Val* c : l.cons) {
        if (ValEqual(c, val)) return;
      }
      l.cons.push_back(rt_.arena(), val);
      return;
    }
    case VK::kConj:
      for (const Val* p : static_cast<const ConjVal*>(val)->parts) MeetLeaf(l, p);
      return;
    case VK::kDisj:
    case VK::kVertex:
      conflict(l.atom != nullptr ? l.atom : l.kind_src);
      return;
  }
}

const Val* Evaluator::LeafToVal(const Leaf& l) {
  if (l.err != nullptr) {
    const ErrRec* e = FirstReal(l.err);
    if (e == nullptr) e = Oldest(l.err);
    auto* b = rt_.New<BottomVal>();
    b->err = const_cast<ErrRec*>(e);
    b->src = e->pos;
    return b;
  }
  if (l.disj != nullptr) return l.disj;
  if (l.atom != nullptr) return l.atom;
  KindMask implied = kAllKinds;
  for (const Val* c : l.cons) implied &= ImpliedKinds(c);
  absl::InlinedVector<const Val*, 4> parts;
  if (l.kinds != implied) {
    if (l.kind_src != nullptr && l.kind_src->kind == VK::kType && l.kind_src->mask == l.kinds) {
      parts.push_back(l.kind_src);
    } else {
      auto* t = rt_.New<Val>(VK::kType);
      t->mask = l.kinds;
      if (l.kind_src != nullptr) t->src = l.kind_src->src;
      parts.push_back(t);
    }
  }
  parts.insert(parts.end(), l.cons.begin(), l.cons.end());
  if (parts.empty()) return top_;
  if (parts.size() == 1) return parts[0];
  auto* c = rt_.New<ConjVal>();
  c->parts = rt_.CopySpan<const Val*>(parts);
  c->src = parts.back()->src;
  return c;
}

const Val* Evaluator::LeafValue(Vertex* v) { return LeafToVal(v->leaf); }

const Val* Evaluator::Meet(const Val* a, const Val* b) {
  if (a->kind == VK::kDisj) {
    const auto* d = static_cast<const DisjVal*>(a);
    for (const Val* alt : d->alts) {
      const Val* r = Meet(alt, b);
      if (r->kind != VK::kBottom) return r;
    }
    return Fail(ErrCode::kEval, "conflicting values %s and %s", {Arg(a), Arg(b)}, b->src);
  }
  Leaf l;
  MeetLeaf(l, a);
  MeetLeaf(l, b);
  return LeafToVal(l);
}

}  // namespace orvel::cue::detail
