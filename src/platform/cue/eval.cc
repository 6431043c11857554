#include "platform/cue/eval.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/strings/str_join.h"
#include "platform/cue/quote.h"
#include "platform/cue/text.h"

namespace orvel::cue::detail {
namespace {

// Nested evaluations (a reference that needs another vertex, which needs
// another ...) beyond this are refused rather than risking the stack.
constexpr int kMaxDepth = 800;
// Vertices below this many ancestors are not evaluated.
constexpr int kMaxTreeDepth = 1000;
// Past this many ancestors a vertex counts one more against the budget
// for every kLevelsPerUnit further ones (WithinBudget).
constexpr int kCheapLevels = 256;
constexpr int kLevelsPerUnit = 64;
// Reporting is bounded too, as every problem carries its path: the most
// failed alternatives one empty disjunction is expanded into (nested
// disjunctions multiply them), and the most problems in one list. Both are
// far more than anyone reads.
constexpr size_t kMaxReasons = 10000;
constexpr size_t kMaxProblems = 1000;
constexpr char kTooManyFormat[] = "too many problems: only the first %d are shown";
// Work units a comprehension's yielded value costs (see Yields), and each
// element of a list that an operation builds (counted when the operation
// takes its size and again when the list is made): the reference it is
// made of and the vertex it will be, several times a plain vertex's work.
constexpr int64_t kYieldCost = 3;
constexpr int64_t kBuiltElementCost = 4;
// Alternatives tried for the disjunctions of one vertex.
constexpr size_t kMaxCombinations = 4096;
constexpr char kBudgetFormat[] = "evaluation budget exceeded (limit %d)";
// Arcs searched linearly up to this many.
constexpr size_t kIndexThreshold = 24;

bool IsReal(const ErrRec* e) {
  return e->code != ErrCode::kIncomplete && e->code != ErrCode::kDelay;
}

// Errors that say nothing about the value, only that it was not worked
// out: an alternative failing so must not leave the others to win.
bool Refused(const ErrRec* e) {
  return e->code == ErrCode::kUnsupported || e->code == ErrCode::kLimit;
}

const ErrRec* FirstReal(const ErrRec* chain) {
  const ErrRec* found = nullptr;  // the oldest: chains grow at the head
  for (const ErrRec* e = chain; e != nullptr; e = e->next) {
    if (IsReal(e)) found = e;
  }
  return found;
}

const ErrRec* Oldest(const ErrRec* chain) {
  const ErrRec* found = nullptr;
  for (const ErrRec* e = chain; e != nullptr; e = e->next) found = e;
  return found;
}

KindMask AtomKind(const Val* v) {
  switch (v->kind) {
    case VK::kNull:
      return kNullKind;
    case VK::kBool:
      return kBoolKind;
    case VK::kNum:
      return (v->flags & kValInt) ? kIntKind : kFloatKind;
    case VK::kString:
      return kStringKind;
    case VK::kBytes:
      return kBytesKind;
    default:
      return 0;
  }
}

const NumVal* AsNum(const Val* v) { return static_cast<const NumVal*>(v); }
const StrVal* AsStr(const Val* v) { return static_cast<const StrVal*>(v); }
bool AsBool(const Val* v) { return static_cast<const BoolVal*>(v)->b; }

bool AtomEqual(const Val* a, const Val* b) {
  if (AtomKind(a) != AtomKind(b)) return false;
  switch (a->kind) {
    case VK::kNull:
      return true;
    case VK::kBool:
      return AsBool(a) == AsBool(b);
    case VK::kNum:
      return AsNum(a)->d == AsNum(b)->d;
    case VK::kString:
    case VK::kBytes:
      return AsStr(a)->s == AsStr(b)->s;
    default:
      return false;
  }
}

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

bool IsDefRef(const Expr* x) {
  switch (x->kind) {
    case X::kFieldRef:
      return static_cast<const RefExpr*>(x)->label.IsDef();
    case X::kSelector: {
      const auto* s = static_cast<const SelectorX*>(x);
      return s->sel.IsDef() || IsDefRef(s->x);
    }
    case X::kIndex:
      return IsDefRef(static_cast<const IndexX*>(x)->x);
    case X::kVertexRef:
      return static_cast<const VertexRefExpr*>(x)->is_def;
    default:
      return false;
  }
}

Evaluator::Evaluator(Runtime& rt) : rt_(rt) { top_ = rt.New<Val>(VK::kTop); }

// ---------------------------------------------------------------- making things

VertexExtra* Evaluator::Extra(Vertex* v) {
  if (v->x == nullptr) v->x = rt_.New<VertexExtra>();
  return v->x;
}

StructExtra* Evaluator::SExtra(Vertex* v) {
  VertexExtra* x = Extra(v);
  if (x->s == nullptr) x->s = rt_.New<StructExtra>();
  return x->s;
}

const StructExtra& Evaluator::SX(const Vertex* v) {
  static const StructExtra kNone;
  return v->x != nullptr && v->x->s != nullptr ? *v->x->s : kNone;
}

Vertex* Evaluator::NewVertex(Vertex* parent, Label label) {
  auto* v = rt_.New<Vertex>();
  v->parent = parent;
  v->label = label;
  if (parent != nullptr && parent->levels < 0xffff) v->levels = parent->levels + 1;
  return v;
}

Vertex* Evaluator::NewRoot(const Expr* x, Env* env, const CloseNode* ci) {
  Vertex* v = NewVertex(nullptr, kNoLabel);
  v->conj.push_back(rt_.arena(), Conjunct{x, env, ci});
  v->src = x->src;
  return v;
}

Env* Evaluator::NewEnv(Env* up, Vertex* v) {
  auto* e = rt_.New<Env>();
  e->up = up;
  e->vertex = v;
  return e;
}

Env* Evaluator::BindingEnv(Env* up, std::initializer_list<const Val*> vals) {
  static_assert(sizeof(Env) % alignof(const Val*) == 0);
  void* m = rt_.arena().Allocate(sizeof(Env) + sizeof(const Val*) * vals.size(), alignof(Env));
  auto* e = new (m) Env();
  e->up = up;
  e->nslots = static_cast<uint32_t>(vals.size());
  size_t i = 0;
  for (const Val* v : vals) e->slots()[i++] = v;
  return e;
}

const CloseNode* Evaluator::NewDef(const CloseNode* parent) {
  auto* n = rt_.New<CloseNode>();
  n->kind = CloseNode::kDef;
  n->parent = parent;
  return n;
}

const CloseNode* Evaluator::NewEmbed(const CloseNode* parent, const Vertex* owner, uint32_t si) {
  auto* n = rt_.New<CloseNode>();
  n->kind = CloseNode::kEmbed;
  n->parent = parent;
  n->owner = owner;
  n->owner_struct = si;
  return n;
}

const Val* Evaluator::Top() { return top_; }

const Val* Evaluator::MakeBool(bool b, Src src) {
  // One value for each place and answer: comparisons repeat at every
  // instance of the definition that makes them.
  const uint64_t key = (uint64_t{src.file} << 33) | (uint64_t{src.off} << 1) | (b ? 1 : 0);
  const Val*& slot = bools_[key];
  if (slot != nullptr) return slot;
  auto* v = rt_.New<BoolVal>();
  v->b = b;
  v->src = src;
  slot = v;
  return v;
}

const Val* Evaluator::MakeNum(const Decimal& d, bool is_int, Src src) {
  auto* v = rt_.New<NumVal>();
  v->d = d;
  if (is_int) v->flags |= kValInt;
  v->src = src;
  return v;
}

const Val* Evaluator::RefuseString(size_t n, Src src, bool bytes) {
  const auto size = static_cast<int64_t>(n);
  if (size > limits_.max_string_bytes) {
    return Fail(ErrCode::kLimit, "%s too long: %d bytes, more than the limit of %d",
                {Arg(bytes ? "bytes" : "string"), Arg(size), Arg(limits_.max_string_bytes)}, src);
  }
  if (size > built_left_) {
    return Fail(ErrCode::kLimit,
                "evaluation budget exceeded: built strings pass the limit of %d bytes",
                {Arg(limits_.built_bytes)}, src);
  }
  return nullptr;
}

const Val* Evaluator::RefuseList(size_t n, Src src) {
  const auto size = static_cast<int64_t>(n);
  if (size > limits_.max_list_length) {
    return Fail(ErrCode::kLimit, "list too long: %d elements, more than the limit of %d",
                {Arg(size), Arg(limits_.max_list_length)}, src);
  }
  if (!Spend(size * kBuiltElementCost)) return MakeBottom(BudgetErr(src, nullptr));
  return nullptr;
}

bool Evaluator::Spend(int64_t n) {
  if (budget_ < n) {
    budget_ = -1;
    return false;
  }
  budget_ -= n;
  return true;
}

const Val* Evaluator::MakeString(std::string_view s, Src src, bool bytes) {
  if (const Val* refused = RefuseString(s.size(), src, bytes)) return refused;
  built_left_ -= static_cast<int64_t>(s.size());
  auto* v = rt_.New<StrVal>(bytes ? VK::kBytes : VK::kString);
  v->s = rt_.Copy(s);
  v->src = src;
  return v;
}

const Val* Evaluator::MakeVertex(Vertex* w, Src src) {
  auto* v = rt_.New<VertexVal>();
  v->v = w;
  v->src = src;
  return v;
}

const Val* Evaluator::MakeList(std::span<const Val* const> elems, Src src) {
  if (const Val* refused = RefuseList(elems.size(), src)) return refused;
  auto* l = rt_.New<ListExpr>();
  l->src = src;
  std::vector<const Expr*> xs;
  xs.reserve(elems.size());
  for (const Val* e : elems) {
    if (e->kind == VK::kVertex) {
      auto* r = rt_.New<VertexRefExpr>();
      r->v = static_cast<const VertexVal*>(e)->v;
      r->src = e->src;
      xs.push_back(r);
    } else {
      auto* a = rt_.New<AtomExpr>();
      a->val = e;
      a->src = e->src;
      xs.push_back(a);
    }
  }
  l->elems = rt_.CopySpan<const Expr*>(xs);
  return MakeVertex(NewRoot(l, nullptr), src);
}

// An element that is nothing but a reference to another vertex (what list
// `+` and `*` make) comes to what that vertex comes to: referring to the
// vertex it ends at keeps an element of a list built from lists built from
// lists one step from its value instead of a step per list.
Vertex* Evaluator::ElementOrigin(Vertex* e) {
  while (e->state == VState::kFinal && e->conj.size() == 1 && e->conj[0].ci == nullptr &&
         e->conj[0].x->kind == X::kVertexRef) {
    const auto* r = static_cast<const VertexRefExpr*>(e->conj[0].x);
    if (r->is_def) break;
    e = r->v;
  }
  return e;
}

const Val* Evaluator::MakeListOf(std::span<Vertex* const> elems, Src src) {
  if (const Val* refused = RefuseList(elems.size(), src)) return refused;
  auto* l = rt_.New<ListExpr>();
  l->src = src;
  if (!elems.empty()) {
    auto** xs = static_cast<const Expr**>(
        rt_.arena().Allocate(sizeof(const Expr*) * elems.size(), alignof(const Expr*)));
    for (size_t i = 0; i < elems.size(); ++i) {
      auto* r = rt_.New<VertexRefExpr>();
      r->v = ElementOrigin(elems[i]);
      r->src = src;
      xs[i] = r;
    }
    l->elems = {xs, elems.size()};
  }
  return MakeVertex(NewRoot(l, nullptr), src);
}

const Val* Evaluator::MakeBottom(ErrRec* e) {
  auto* v = rt_.New<BottomVal>();
  v->err = e;
  v->src = e->pos;
  return v;
}

ErrRec* Evaluator::NewErr(ErrCode code, const char* format, std::initializer_list<ErrArg> args,
                          Src pos, const Vertex* at) {
  auto* e = rt_.New<ErrRec>();
  e->code = code;
  e->format = format;
  for (const ErrArg& a : args) {
    if (e->nargs < 3) e->args[e->nargs++] = a;
  }
  e->pos = pos;
  e->at = at;
  return e;
}

void Evaluator::AddNewErr(Vertex* v, ErrRec* e) {
  if (e->at == nullptr) e->at = v;
  e->next = v->leaf.err;
  v->leaf.err = e;
}

void Evaluator::AddErr(Vertex* v, ErrRec* e) {
  auto* c = rt_.New<ErrRec>(*e);
  if (c->at == nullptr) c->at = v;
  c->next = v->leaf.err;
  v->leaf.err = c;
}

// ---------------------------------------------------------------- arcs

Vertex* Evaluator::Deref(Vertex* v) {
  while (v->forward != nullptr) v = v->forward;
  return v;
}

Vertex* Evaluator::DefaultOf(Vertex* v) {
  v = Deref(v);
  if (v->x == nullptr || v->x->result == nullptr) return v;
  const Resolution* r = v->x->result;
  Vertex* found = nullptr;
  int n = 0;
  for (size_t i = 0; i < r->alts.size(); ++i) {
    if (r->defaults[i]) {
      found = r->alts[i];
      ++n;
    }
  }
  return n == 1 ? Deref(found) : nullptr;
}

Vertex* Evaluator::FindArc(Vertex* v, Label label) const {
  if (v->flags & kArcsInOrder) {
    if (label.kind() != LabelKind::kInt) return nullptr;
    return label.id() < v->arcs.size() ? v->arcs[label.id()] : nullptr;
  }
  if (v->x != nullptr && v->x->index != nullptr) {
    auto it = v->x->index->find(label.bits);
    return it == v->x->index->end() ? nullptr : it->second;
  }
  for (Vertex* a : v->arcs) {
    if (a->label == label) return a;
  }
  return nullptr;
}

Vertex* Evaluator::GetArc(Vertex* v, Label label, Src src, bool optional) {
  Vertex* a = FindArc(v, label);
  if (a != nullptr) {
    if (!optional) a->flags &= ~kArcOptional;
    return a;
  }
  a = NewVertex(v, label);
  a->src = src;
  if (optional) a->flags |= kArcOptional;
  const bool in_order = (v->arcs.empty() || (v->flags & kArcsInOrder)) &&
                        label == rt_.labels().Index(static_cast<uint32_t>(v->arcs.size()));
  v->arcs.push_back(rt_.arena(), a);
  if (in_order) {
    v->flags |= kArcsInOrder;
    return a;
  }
  v->flags &= ~kArcsInOrder;
  if (v->x != nullptr && v->x->index != nullptr) {
    (*v->x->index)[label.bits] = a;
  } else if (v->arcs.size() > kIndexThreshold) {
    auto* index = rt_.NewIndex();
    Extra(v)->index = index;
    for (Vertex* b : v->arcs) (*index)[b->label.bits] = b;
  }
  if (v->state >= VState::kDelayed && v->x != nullptr && label.kind() == LabelKind::kString) {
    StructExtra* sx = v->x->s;
    for (size_t i = 0; sx != nullptr && i < sx->patterns.size(); ++i) {
      ApplyPattern(v, sx->patterns[i], a);
    }
  }
  return a;
}

bool Evaluator::IsLeaf(Vertex* v) {
  return (v->flags & kHasStruct) == 0 && v->arcs.empty() &&
         (v->x == nullptr || (!IsList(v) && v->x->result == nullptr));
}

bool Evaluator::IsList(Vertex* v) {
  return v->x != nullptr && v->x->list != nullptr && v->x->list->any;
}

ListState& Evaluator::ListOf(Vertex* v) {
  VertexExtra* x = Extra(v);
  if (x->list == nullptr) x->list = rt_.New<ListState>();
  return *x->list;
}

bool Evaluator::ListElems(Vertex* v, std::vector<Vertex*>* out) {
  if (!IsList(v)) return false;
  out->clear();
  if (v->flags & kArcsInOrder) {
    out->assign(v->arcs.begin(), v->arcs.end());
    return true;
  }
  for (Vertex* a : v->arcs) {
    if (a->label.kind() == LabelKind::kInt) out->push_back(a);
  }
  std::sort(out->begin(), out->end(),
            [](const Vertex* a, const Vertex* b) { return a->label.id() < b->label.id(); });
  return true;
}

int64_t Evaluator::FieldCount(Vertex* v) {
  int64_t n = 0;
  for (Vertex* a : v->arcs) {
    if (a->label.kind() == LabelKind::kString && !a->optional()) ++n;
  }
  return n;
}

// ---------------------------------------------------------------- processing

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
  if (Vertex* d = SharedDefinition(v)) {
    v->forward = d;
    v->state = VState::kArcs;
    return;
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
bool Evaluator::RepeatsAncestor(const Vertex* v) const {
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
        if (SameConjuncts(v, q)) return true;
      }
    }
    return false;
  }
  for (const Conjunct& c : v->conj) {
    bool found = false;
    for (const Vertex* p = v->parent; p != nullptr && !found; p = p->parent) {
      for (const Vertex* q = p; q != nullptr && !found; q = CloneOf(q)) {
        for (const Conjunct& d : q->conj) {
          if (d.x == c.x) {
            found = true;
            break;
          }
        }
      }
    }
    if (!found) return false;
  }
  return true;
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

// ---------------------------------------------------------------- structs and lists

void Evaluator::AddStruct(Vertex* v, const StructExpr* s, Env* env, const CloseNode* ci) {
  Env* ne = NewEnv(env, v);
  if (s->has_fields) MeetKind(v, kStructKind, s);
  StructExtra* ex = SExtra(v);
  const auto si = static_cast<uint32_t>(ex->structs.size());
  ex->structs.push_back(rt_.arena(), StructInfo{s, ne, ci});
  // The first literal of a vertex makes most of its arcs; the others
  // mostly meet them again.
  if (v->arcs.empty()) v->arcs.reserve(rt_.arena(), s->decls.size());
  for (const Decl& d : s->decls) {
    switch (d.kind) {
      case DeclKind::kField: {
        Vertex* arc = GetArc(v, d.label, d.src, (d.flags & kDeclOptional) != 0);
        AddConjunct(arc, Conjunct{d.value, ne, ci});
        break;
      }
      case DeclKind::kLet: {
        Vertex* arc = GetArc(v, d.label, d.src, false);
        AddConjunct(arc, Conjunct{d.value, ne, nullptr});
        break;
      }
      case DeclKind::kPattern: {
        ex->patterns.push_back(rt_.arena(), PatternInfo{&d, ne, ci, si});
        if (v->state >= VState::kDelayed) {
          const size_t p = ex->patterns.size() - 1;
          for (size_t i = 0; i < v->arcs.size(); ++i) ApplyPattern(v, ex->patterns[p], v->arcs[i]);
        }
        break;
      }
      case DeclKind::kEmbed:
        AddExpr(v, d.value, ne, NewEmbed(ci, v, si));
        break;
      case DeclKind::kDynField:
      case DeclKind::kComprehension: {
        Delayed dl{};
        dl.kind = DelayKind::kDecl;
        dl.decl = &d;
        dl.c = Conjunct{nullptr, ne, ci};
        dl.si = si;
        WorkOf(v).delayed.push_back(dl);
        break;
      }
    }
  }
}

void Evaluator::ApplyPattern(Vertex* v, PatternInfo& p, Vertex* arc) {
  (void)v;
  if (arc->label.kind() != LabelKind::kString) return;
  if (!MatchPattern(p, arc->label)) return;
  Env* env = p.env;
  if (p.decl->flags & kDeclAlias) {
    env = BindingEnv(p.env, {MakeString(rt_.labels().StringOf(arc->label), arc->src)});
  }
  AddConjunct(arc, Conjunct{p.decl->value, env, p.ci});
}

bool Evaluator::MatchPattern(PatternInfo& p, Label label) {
  if (p.pattern == nullptr) {
    const Val* pv = Eval(p.decl->label_expr, p.env);
    if (pv->kind == VK::kVertex) {
      Vertex* w = static_cast<const VertexVal*>(pv)->v;
      Process(w);
      w = Deref(w);
      pv = IsLeaf(w) ? LeafValue(w) : pv;
    }
    p.pattern = pv;
  }
  const Val* pv = p.pattern;
  if (pv->kind == VK::kTop) return true;
  if (pv->kind == VK::kType) return (pv->mask & kStringKind) != 0;
  if (pv->kind == VK::kBound && static_cast<const BoundVal*>(pv)->op == Op::kMatch) {
    const std::string_view s = rt_.labels().StringOf(label);
    return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()),
                                  *static_cast<const BoundVal*>(pv)->re);
  }
  if (pv->kind == VK::kVertex || pv->kind == VK::kBottom) return false;
  const Val* r = Meet(pv, MakeString(rt_.labels().StringOf(label), Src{}));
  return r->kind != VK::kBottom;
}

void Evaluator::AddList(Vertex* v, const ListExpr* l, Env* env, const CloseNode* ci) {
  MeetKind(v, kListKind, l);
  if (l->has_comprehension && v->state == VState::kProcessing) {
    Delayed d{};
    d.kind = DelayKind::kList;
    d.c = Conjunct{l, env, ci};
    WorkOf(v).delayed.push_back(d);
    ListOf(v).any = true;
    return;
  }
  ListState& ls = ListOf(v);
  ls.any = true;
  if (v->arcs.empty()) v->arcs.reserve(rt_.arena(), l->elems.size());
  int64_t idx = 0;
  for (const Expr* e : l->elems) {
    if (e->kind == X::kCompElem) {
      const auto* ce = static_cast<const CompElem*>(e);
      std::vector<Env*> frames;
      ErrRec* why = nullptr;
      if (!Yields(ce->comp, 0, env, v, &frames, &why)) {
        AddErr(v, why);
        continue;
      }
      if (const Val* refused = RefuseList(static_cast<size_t>(idx) + frames.size(), ce->src)) {
        AddErr(v, static_cast<const BottomVal*>(refused)->err);
        continue;
      }
      for (Env* f : frames) {
        Vertex* arc = GetArc(v, rt_.labels().Index(static_cast<uint32_t>(idx++)), ce->src, false);
        AddConjunct(arc, Conjunct{ce->comp->body, f, ci});
      }
      continue;
    }
    Vertex* arc = GetArc(v, rt_.labels().Index(static_cast<uint32_t>(idx++)), e->src, false);
    AddConjunct(arc, Conjunct{e, env, ci});
  }
  ListState& ls2 = ListOf(v);
  if (l->ellipsis != nullptr) {
    ls2.ellipses.push_back(rt_.arena(), ListState::Ellipsis{l->ellipsis, env, ci, idx});
    ls2.min_len = std::max(ls2.min_len, idx);
  } else {
    if (ls2.closed_len >= 0 && ls2.closed_len != idx) {
      ls2.failed = true;
      AddNewErr(v, NewErr(ErrCode::kEval, "incompatible list lengths (%d and %d)",
                          {Arg(ls2.closed_len), Arg(idx)}, l->src, v));
      return;
    }
    ls2.closed_len = idx;
    ls2.closed_src = l;
  }
}

void Evaluator::FinishList(Vertex* v) {
  if (!IsList(v)) return;
  ListState& ls = *v->x->list;
  int64_t arcs = 0;
  for (Vertex* a : v->arcs) {
    if (a->label.kind() == LabelKind::kInt) arcs = std::max<int64_t>(arcs, a->label.id() + 1);
  }
  const int64_t open_len = std::max(ls.min_len, arcs);
  if (ls.closed_len >= 0 && open_len > ls.closed_len && !ls.failed) {
    AddNewErr(v, NewErr(ErrCode::kEval, "incompatible list lengths (%d and %d)",
                        {Arg(ls.closed_len), Arg(open_len)}, ls.closed_src->src, v));
  }
  const int64_t n = ls.closed_len >= 0 ? ls.closed_len : open_len;
  for (const ListState::Ellipsis& e : ls.ellipses) {
    if (e.type->kind == X::kTop) continue;
    for (int64_t i = e.start; i < n; ++i) {
      Vertex* arc = FindArc(v, rt_.labels().Index(static_cast<uint32_t>(i)));
      if (arc != nullptr) AddConjunct(arc, Conjunct{e.type, e.env, e.ci});
    }
  }
}

void Evaluator::AddCall(Vertex* v, const CallX* c, Env* env, const CloseNode* ci) {
  if (c->fn->kind == X::kBuiltin && c->args.size() == 1) {
    const Builtin* b = static_cast<const BuiltinExpr*>(c->fn)->fn;
    if (b->pkg.empty() && b->name == "close") {
      AddExpr(v, c->args[0], env, NewDef(ci));
      return;
    }
    if (b->pkg.empty() && (b->name == "and" || b->name == "or")) {
      const Expr* arg = c->args[0];
      const bool is_and = b->name == "and";
      if (arg->kind == X::kList) {
        const auto* l = static_cast<const ListExpr*>(arg);
        if (l->ellipsis == nullptr && !l->has_comprehension) {
          if (!is_and && l->elems.empty()) {
            AddValue(v, Fail(ErrCode::kEval, "empty list in call to or", {}, c->src), c, env, ci);
            return;
          }
          if (is_and) {
            for (const Expr* e : l->elems) AddExpr(v, e, env, ci);
          } else {
            auto* n = rt_.New<NaryExpr>(X::kDisj);
            n->src = c->src;
            n->terms = l->elems;
            std::vector<char> defs(l->elems.size(), 0);
            n->defaults = rt_.CopySpan<bool>(
                std::span<const bool>(reinterpret_cast<const bool*>(defs.data()), defs.size()));
            PushDisj(v, c, n, nullptr, env, ci);
          }
          return;
        }
      }
      const Val* lv = ConcreteOf(arg, env, arg->src);
      std::vector<Vertex*> elems;
      if (lv->kind != VK::kVertex || !ListElems(static_cast<const VertexVal*>(lv)->v, &elems)) {
        AddValue(v,
                 lv->kind == VK::kBottom
                     ? lv
                     : Fail(ErrCode::kEval, "%s: argument must be a list", {Arg(b->name)}, c->src),
                 c, env, ci);
        return;
      }
      if (is_and) {
        for (Vertex* e : elems) ExpandVertex(v, e, ci, false, c->src);
        return;
      }
      if (elems.empty()) {
        AddValue(v, Fail(ErrCode::kEval, "empty list in call to or", {}, c->src), c, env, ci);
        return;
      }
      auto* d = rt_.New<DisjVal>();
      d->src = c->src;
      std::vector<const Val*> alts;
      for (Vertex* e : elems) alts.push_back(MakeVertex(e, c->src));
      std::vector<char> defs(alts.size(), 1);
      d->alts = rt_.CopySpan<const Val*>(alts);
      d->defaults = rt_.CopySpan<bool>(
          std::span<const bool>(reinterpret_cast<const bool*>(defs.data()), defs.size()));
      PushDisj(v, c, nullptr, d, env, ci);
      return;
    }
  }
  AddValue(v, EvalCall(c, env), c, env, ci);
}

// ---------------------------------------------------------------- delayed work

void Evaluator::RunDelayed(Vertex* v, Work& work) {
  StructExtra* ex = v->x != nullptr ? v->x->s : nullptr;
  if (ex != nullptr && !ex->patterns.empty()) {
    // A pattern's conjuncts go first, so that the fields its value declares
    // keep their order ahead of those the field adds.
    for (size_t i = 0; i < v->arcs.size(); ++i) {
      Vertex* arc = v->arcs[i];
      if (arc->state != VState::kNew) {
        for (size_t p = 0; p < ex->patterns.size(); ++p) ApplyPattern(v, ex->patterns[p], arc);
        continue;
      }
      const ArenaVec<Conjunct> own = arc->conj;
      arc->conj = ArenaVec<Conjunct>();
      for (size_t p = 0; p < ex->patterns.size(); ++p) ApplyPattern(v, ex->patterns[p], arc);
      for (const Conjunct& c : own) arc->conj.push_back(rt_.arena(), c);
    }
  }
  if (work.delayed.empty()) return;
  // Running an item may add more (a comprehension's body): by index.
  std::vector<ErrRec*> why;
  bool progress = true;
  bool pending = false;
  while (progress) {
    progress = false;
    pending = false;
    for (size_t i = 0; i < work.delayed.size(); ++i) {
      if (work.delayed[i].done) continue;
      const Delayed d = work.delayed[i];
      ErrRec* e = nullptr;
      if (RunOne(v, d, &e)) {
        work.delayed[i].done = true;
        progress = true;
      } else {
        pending = true;
        if (why.size() <= i) why.resize(i + 1);
        why[i] = e;
      }
    }
  }
  if (!pending) return;
  v->flags |= kPendingComp;
  for (size_t i = 0; i < work.delayed.size(); ++i) {
    if (!work.delayed[i].done && i < why.size() && why[i] != nullptr) AddErr(v, why[i]);
  }
}

bool Evaluator::RunOne(Vertex* v, const Delayed& d, ErrRec** why_pending) {
  switch (d.kind) {
    case DelayKind::kConjunct:
      AddExpr(v, d.c.x, d.c.env, d.c.ci);
      return true;
    case DelayKind::kList:
      AddList(v, static_cast<const ListExpr*>(d.c.x), d.c.env, d.c.ci);
      return true;
    case DelayKind::kDecl:
      break;
  }
  const Decl* decl = d.decl;
  if (decl->kind == DeclKind::kDynField) {
    const Val* lv = ConcreteOf(decl->label_expr, d.c.env, decl->src);
    if (lv->kind == VK::kBottom) {
      ErrRec* e = static_cast<const BottomVal*>(lv)->err;
      if (e->code == ErrCode::kIncomplete) {
        *why_pending = e;
        return false;
      }
      AddErr(v, e);
      return true;
    }
    if (lv->kind != VK::kString) {
      AddNewErr(
          v, NewErr(ErrCode::kEval, "invalid label %s: must be a string", {Arg(lv)}, decl->src, v));
      return true;
    }
    const Label label = rt_.labels().FromString(AsStr(lv)->s);
    Vertex* arc = GetArc(v, label, decl->src, (decl->flags & kDeclOptional) != 0);
    AddConjunct(arc, Conjunct{decl->value, d.c.env, d.c.ci});
    v->x->s->dyn.push_back(rt_.arena(), DynDecl{d.si, label});
    return true;
  }
  std::vector<Env*> frames;
  ErrRec* why = nullptr;
  if (!Yields(decl->comp, 0, d.c.env, v, &frames, &why)) {
    if (why->code == ErrCode::kIncomplete) {
      *why_pending = why;
      return false;
    }
    AddErr(v, why);
    return true;
  }
  if (frames.empty()) return true;
  const CloseNode* e = NewEmbed(d.c.ci, v, d.si);
  for (Env* f : frames) AddStruct(v, decl->comp->body, f, e);
  return true;
}

// A clause nested in others ranges over its source once for every value
// of theirs: the keys and values of a list are made once, for as long as
// the clause meets the same list. A struct's keys are made each time, as
// they count against the budget of built bytes.
std::shared_ptr<const Evaluator::ForItems> Evaluator::ItemsOf(const Clause& cl, Vertex* w) {
  std::shared_ptr<const ForItems>& cached = for_items_[&cl];
  if (cached != nullptr && cached->source == w && cached->arcs == w->arcs.size()) return cached;
  auto items = std::make_shared<ForItems>();
  items->source = w;
  items->arcs = w->arcs.size();
  std::vector<Vertex*> elems;
  if (ListElems(w, &elems)) {
    for (size_t k = 0; k < elems.size(); ++k) {
      const Val* key = cl.has_key ? MakeInt(static_cast<int64_t>(k), cl.src) : nullptr;
      items->items.emplace_back(key, MakeVertex(elems[k], elems[k]->src));
    }
    cached = items;
    return items;
  }
  for (Vertex* a : w->arcs) {
    if (a->label.kind() != LabelKind::kString || a->optional()) continue;
    items->items.emplace_back(MakeString(rt_.labels().StringOf(a->label), a->src),
                              MakeVertex(a, a->src));
  }
  cached = nullptr;
  return items;
}

bool Evaluator::Yields(const CompX* c, size_t clause, Env* env, Vertex* owner,
                       std::vector<Env*>* out, ErrRec** pending) {
  if (clause == c->clauses.size()) {
    // What a yielded value will build (its field or element, the struct
    // it embeds, their bindings) is paid for here, before any of it is
    // made: clauses nested six deep then stop while they are counted.
    if (!Spend(kYieldCost)) {
      *pending = BudgetErr(c->body->src, owner);
      return false;
    }
    out->push_back(env);
    return true;
  }
  const Clause& cl = c->clauses[clause];
  switch (cl.kind) {
    case ClauseKind::kIf: {
      const Val* b = ConcreteOf(cl.expr, env, cl.src);
      if (b->kind == VK::kBottom) {
        *pending = static_cast<const BottomVal*>(b)->err;
        if ((*pending)->code == ErrCode::kDelay || (*pending)->code == ErrCode::kCycle) {
          *pending = NewErr(ErrCode::kIncomplete, "incomplete condition", {}, cl.src, owner);
        }
        return false;
      }
      if (b->kind != VK::kBool) {
        *pending = NewErr(ErrCode::kEval, "cannot use %s as a condition", {Arg(b)}, cl.src, owner);
        return false;
      }
      if (!AsBool(b)) return true;
      return Yields(c, clause + 1, env, owner, out, pending);
    }
    case ClauseKind::kLet: {
      Vertex* lv = NewVertex(owner, cl.let_label);
      lv->conj.push_back(rt_.arena(), Conjunct{cl.expr, env, nullptr});
      lv->src = cl.src;
      return Yields(c, clause + 1, BindingEnv(env, {MakeVertex(lv, cl.src)}), owner, out, pending);
    }
    case ClauseKind::kFor: {
      const Val* s = ConcreteOf(cl.expr, env, cl.expr->src);
      if (s->kind == VK::kBottom) {
        *pending = static_cast<const BottomVal*>(s)->err;
        if ((*pending)->code == ErrCode::kDelay || (*pending)->code == ErrCode::kCycle) {
          *pending =
              NewErr(ErrCode::kIncomplete, "incomplete source of a for clause", {}, cl.src, owner);
        }
        return false;
      }
      if (s->kind != VK::kVertex) {
        *pending = NewErr(ErrCode::kEval, "cannot range over %s", {Arg(s)}, cl.expr->src, owner);
        return false;
      }
      Vertex* w = static_cast<const VertexVal*>(s)->v;
      std::shared_ptr<const ForItems> items = ItemsOf(cl, w);
      for (const auto& [key, val] : items->items) {
        if (!Spend(1)) {
          *pending = BudgetErr(cl.src, owner);
          return false;
        }
        Env* f = cl.has_key ? BindingEnv(env, {key, val}) : BindingEnv(env, {val});
        if (!Yields(c, clause + 1, f, owner, out, pending)) return false;
      }
      return true;
    }
  }
  return true;
}

// ---------------------------------------------------------------- disjunctions

void Evaluator::PushDisj(Vertex* v, const Expr* origin, const NaryExpr* x, const DisjVal* val,
                         Env* env, const CloseNode* ci) {
  CloneInfo* clone = v->x != nullptr ? v->x->clone : nullptr;
  Work& work = WorkOf(v);
  uint32_t occ = 0;
  if (clone != nullptr) {
    bool seen = false;
    for (auto& s : clone->seen) {
      if (s.first == origin) {
        occ = ++s.second;
        seen = true;
        break;
      }
    }
    if (!seen) clone->seen.push_back(rt_.arena(), {origin, 0});
  } else {
    // Without choices every disjunction met is pending.
    for (const PendingDisj& p : work.disj) occ += p.origin == origin ? 1 : 0;
  }
  for (const Choice& ch : clone != nullptr ? clone->choices.span() : std::span<const Choice>()) {
    if (ch.origin == origin && ch.occurrence == occ) {
      if (x != nullptr) {
        AddExpr(v, x->terms[ch.term], env, ci);
      } else {
        AddValue(v, val->alts[ch.term], origin, env, ci);
      }
      return;
    }
  }
  work.disj.push_back(PendingDisj{origin, occ, x, val, env, ci});
}

void Evaluator::ResolveDisjunctions(Vertex* v, const std::vector<PendingDisj>& disj) {
  // A conflict among the other conjuncts fails every alternative alike.
  if (FirstReal(v->leaf.err) != nullptr) return;
  // Copied: resolving processes other vertices, whose work may reuse disj.
  const absl::InlinedVector<PendingDisj, 2> pending(disj.begin(), disj.end());
  if (ResolveLeaf(v, pending)) return;
  std::vector<const void*> key;
  if (SharedDisjunctionKey(v, pending, &key)) {
    if (auto it = shared_disj_.find(key); it != shared_disj_.end()) {
      if (it->second != nullptr) {
        v->forward = it->second;
        return;
      }
      ResolveGeneral(v, pending);
      return;
    }
    ResolveGeneral(v, pending);
    Vertex* d = Deref(v);
    shared_disj_[key] = d != v && Settled(d) ? d : nullptr;
    return;
  }
  ResolveGeneral(v, pending);
}

// A field that holds nothing but one written disjunction (`vars: *{} |
// #Vars` left out by the user) comes to the same alternative wherever the
// disjunction's references lead to the same vertices and the same
// closedness applies: a field resolved once to a settled value can stand
// for every other such field. The key: the expression, whether a
// definition closes it, and what its references name.
bool Evaluator::SharedDisjunctionKey(Vertex* v, std::span<const PendingDisj> pending,
                                     std::vector<const void*>* key) {
  if (pending.size() != 1 || v->conj.size() != 1 || !v->arcs.empty()) return false;
  const PendingDisj& p = pending[0];
  if (p.x == nullptr || p.origin != v->conj[0].x || p.occurrence != 0) return false;
  if (v->x != nullptr || (v->flags & kHasStruct) != 0) return false;
  const Leaf& l = v->leaf;
  if (l.kinds != kAllKinds || l.kind_src != nullptr || l.atom != nullptr || !l.cons.empty() ||
      l.disj != nullptr || l.err != nullptr) {
    return false;
  }
  auto [it, fresh] = plain_disj_.try_emplace(p.x, false);
  if (fresh) {
    bool plain = true;
    for (const Expr* t : p.x->terms) plain = plain && (IsDefRef(t) || WithoutRefs(t, true));
    it->second = plain;
  }
  if (!it->second) return false;
  bool closed = false;
  for (const CloseNode* n = p.ci; n != nullptr && !closed; n = n->parent) {
    closed = n->kind == CloseNode::kDef;
  }
  key->push_back(p.x);
  key->push_back(closed ? p.x : nullptr);
  for (const Expr* t : p.x->terms) {
    if (!IsDefRef(t)) continue;
    Vertex* r = Resolve(t, p.env).v;
    if (r == nullptr) return false;
    key->push_back(r);
  }
  return true;
}

// Whether x's value is the same in every environment: nothing in it refers
// to anything. Without `literals` x must also be a leaf's value (no struct
// or list literal), which needs neither closedness nor a vertex of its own.
bool Evaluator::WithoutRefs(const Expr* x, bool literals) {
  switch (x->kind) {
    case X::kTop:
    case X::kAtom:
    case X::kType:
    case X::kBuiltin:
      return true;
    case X::kUnary:
      return WithoutRefs(static_cast<const UnaryX*>(x)->x, literals);
    case X::kConj:
    case X::kDisj:
      for (const Expr* t : static_cast<const NaryExpr*>(x)->terms) {
        if (!WithoutRefs(t, literals)) return false;
      }
      return true;
    case X::kList: {
      if (!literals) return false;
      const auto* l = static_cast<const ListExpr*>(x);
      if (l->has_comprehension) return false;
      for (const Expr* e : l->elems) {
        if (!WithoutRefs(e, true)) return false;
      }
      return l->ellipsis == nullptr || WithoutRefs(l->ellipsis, true);
    }
    case X::kStruct:
      if (!literals) return false;
      for (const Decl& d : static_cast<const StructExpr*>(x)->decls) {
        switch (d.kind) {
          case DeclKind::kField:
          case DeclKind::kEmbed:
            if (!WithoutRefs(d.value, true)) return false;
            break;
          case DeclKind::kPattern:
            if ((d.flags & kDeclAlias) || !WithoutRefs(d.label_expr, true) ||
                !WithoutRefs(d.value, true)) {
              return false;
            }
            break;
          default:
            return false;
        }
      }
      return true;
    default:
      return false;
  }
}

// Whether v (finalized) is a value that nothing can report on: clean, or
// an empty list.
bool Evaluator::Settled(Vertex* v) {
  if (Clean(v)) return true;
  return IsList(v) && v->arcs.empty() && v->leaf.err == nullptr && v->forward == nullptr &&
         v->x->result == nullptr &&
         (v->flags & (kSubtreeError | kSubtreeUnsupported | kPendingComp)) == 0;
}

namespace {

// Whether evaluating x makes a list or a struct with arcs of its own
// only, which no conjunct or reference of it can turn into anything else.
bool LiteralNotLeaf(const Expr* x) {
  if (x->kind == X::kList) return !static_cast<const ListExpr*>(x)->has_comprehension;
  if (x->kind != X::kStruct) return false;
  const auto* s = static_cast<const StructExpr*>(x);
  if (!s->has_fields || s->has_delayed) return false;
  for (const Decl& d : s->decls) {
    if (d.kind != DeclKind::kField && d.kind != DeclKind::kLet && d.kind != DeclKind::kPattern) {
      return false;
    }
  }
  return true;
}

bool TermInDefaults(const PendingDisj& p, size_t k) {
  if (p.x != nullptr) return !p.x->has_defaults || p.x->defaults[k];
  return p.val->defaults[k];
}

size_t TermCount(const PendingDisj& p) {
  return p.x != nullptr ? p.x->terms.size() : p.val->alts.size();
}

}  // namespace

bool Evaluator::ResolveLeaf(Vertex* v, std::span<const PendingDisj> disj) {
  if (!IsLeaf(v) || !SX(v).structs.empty() || !SX(v).patterns.empty()) return false;
  // A field with nothing but a written disjunction of constants and
  // definitions (`*true | bool` or `*"60s" | #Duration` left as the schema
  // has it, met once or through several instances of its definition) comes
  // out the same wherever its definitions are the same vertices.
  const Leaf& own = v->leaf;
  const PendingDisj first = disj[0];
  bool reusable = first.x != nullptr && own.kinds == kAllKinds && own.kind_src == nullptr &&
                  own.atom == nullptr && own.cons.empty() && own.disj == nullptr &&
                  own.err == nullptr;
  LeafKey key;
  if (reusable) {
    key.push_back(first.origin);
    key.push_back(first.x);
    key.push_back(reinterpret_cast<const void*>(disj.size()));
    for (const PendingDisj& p : disj) {
      if (p.x != first.x || p.origin != first.origin) {
        reusable = false;
        break;
      }
      for (const Expr* t : p.x->terms) {
        if (WithoutRefs(t, false)) continue;
        Vertex* r = IsDefRef(t) ? Resolve(t, p.env).v : nullptr;
        if (r == nullptr) {
          reusable = false;
          break;
        }
        key.push_back(r);
      }
      if (!reusable) break;
    }
  }
  if (reusable) {
    if (auto it = const_leaves_.find(key); it != const_leaves_.end()) {
      v->leaf = it->second;
      v->leaf.cons = v->leaf.cons.Fork();
      return true;
    }
  }
  struct Term {
    const Val* val;
    bool def;
  };
  using Terms = absl::InlinedVector<Term, 8>;
  absl::InlinedVector<Terms, 2> entries;
  for (const PendingDisj& p : disj) {
    Terms terms;
    for (size_t k = 0; k < TermCount(p); ++k) {
      const Expr* tx = p.x != nullptr ? p.x->terms[k] : nullptr;
      const Val* tv = nullptr;
      if (tx != nullptr && (tx->kind == X::kConj || tx->kind == X::kDisj)) {
        if (auto it = const_terms_.find(tx); it != const_terms_.end()) tv = it->second;
      }
      // A list literal, or a struct literal of fields and patterns (`{}`),
      // comes out a list or a struct, never a leaf: its value would be
      // made and processed only to find that (the budget counts it all the
      // same). The depth limit, comprehensions or embeddings could make it
      // a problem or evaluate more.
      if (tv == nullptr && tx != nullptr && depth_ < kMaxDepth && LiteralNotLeaf(tx) && Spend(1)) {
        return false;
      }
      if (tv == nullptr) {
        tv = tx != nullptr ? Eval(tx, p.env) : p.val->alts[k];
        if (tv->kind == VK::kBottom &&
            static_cast<const BottomVal*>(tv)->err->code == ErrCode::kDelay) {
          return false;
        }
        if (tv->kind == VK::kVertex) {
          Vertex* w = static_cast<const VertexVal*>(tv)->v;
          if (w->state == VState::kProcessing || w->state == VState::kDelayed) return false;
          Process(w);
          w = Deref(w);
          if (!IsLeaf(w)) return false;
          tv = LeafValue(w);
          // `number & >0` comes out the same wherever it is met: met once
          // rather than once for every instance of its definition.
          if (w->leaf.err == nullptr && tv->kind != VK::kBottom && WithoutRefs(tx, false)) {
            const_terms_[tx] = tv;
          }
        }
      }
      const bool def = TermInDefaults(p, k);
      if (tv->kind == VK::kDisj) {
        const auto* d = static_cast<const DisjVal*>(tv);
        for (size_t j = 0; j < d->alts.size(); ++j) {
          if (d->alts[j]->kind == VK::kVertex) return false;
          terms.push_back({d->alts[j], def && d->defaults[j]});
        }
        continue;
      }
      terms.push_back({tv, def});
    }
    if (terms.empty()) return false;
    entries.push_back(std::move(terms));
  }
  // The disjunctions are met one after the other, keeping only the distinct
  // values that survive: a type written twice (`type: #Kind` from a
  // definition and from a template anchored on it) costs the sum of its
  // alternatives, not their product.
  absl::InlinedVector<Leaf, 4> leaves{v->leaf};
  absl::InlinedVector<const Val*, 4> vals{nullptr};
  absl::InlinedVector<bool, 4> defs{true};
  absl::InlinedVector<const ErrRec*, 8> failures;
  const ErrRec* unsupported = nullptr;
  for (const Terms& terms : entries) {
    if (leaves.size() * terms.size() > kMaxCombinations) return false;
    absl::InlinedVector<Leaf, 4> next_leaves;
    absl::InlinedVector<const Val*, 4> next_vals;
    absl::InlinedVector<bool, 4> next_defs;
    failures.clear();
    // Two different strings cannot meet; the error that says so is only
    // made when no alternative is left to report it for.
    absl::InlinedVector<std::pair<size_t, const Val*>, 8> clashes;
    for (size_t i = 0; i < leaves.size(); ++i) {
      const Val* atom = leaves[i].atom;
      for (const Term& t : terms) {
        if (atom != nullptr && atom->kind == VK::kString && t.val->kind == VK::kString &&
            AsStr(atom)->s != AsStr(t.val)->s) {
          clashes.emplace_back(i, t.val);
          continue;
        }
        Leaf l = leaves[i];
        l.cons = l.cons.Fork();
        MeetLeaf(l, t.val);
        const bool def = defs[i] && t.def;
        if (const ErrRec* e = FirstReal(l.err)) {
          failures.push_back(e);
          if (Refused(e)) unsupported = e;
          continue;
        }
        const Val* val = LeafToVal(l);
        bool dup = false;
        for (size_t j = 0; j < next_vals.size(); ++j) {
          if (ValEqual(next_vals[j], val)) {
            next_defs[j] = next_defs[j] || def;
            dup = true;
            break;
          }
        }
        if (dup) continue;
        next_leaves.push_back(l);
        next_vals.push_back(val);
        next_defs.push_back(def);
      }
    }
    if (next_vals.empty()) {
      for (const auto& [i, val] : clashes) {
        Leaf l = leaves[i];
        l.cons = l.cons.Fork();
        MeetLeaf(l, val);
        if (const ErrRec* e = FirstReal(l.err)) failures.push_back(e);
      }
    }
    leaves = std::move(next_leaves);
    vals = std::move(next_vals);
    defs = std::move(next_defs);
    if (vals.empty() || unsupported != nullptr) break;
  }
  if (unsupported != nullptr) {
    AddErr(v, const_cast<ErrRec*>(unsupported));
    return true;
  }
  if (vals.empty()) {
    AddNewErr(v, EmptyDisjunction(v, failures, disj[0].origin->src));
    return true;
  }
  if (vals.size() == 1) {
    ErrRec* keep = v->leaf.err;
    v->leaf = leaves[0];
    (void)keep;
    if (reusable && v->leaf.err == nullptr) {
      Leaf& kept = const_leaves_[key];
      kept = v->leaf;
      kept.cons = v->leaf.cons.Fork();
    }
    return true;
  }
  auto* d = rt_.New<DisjVal>();
  d->src = disj[0].origin->src;
  d->alts = rt_.CopySpan<const Val*>(vals);
  std::unique_ptr<bool[]> flags(new bool[defs.size()]);
  for (size_t i = 0; i < defs.size(); ++i) flags[i] = defs[i];
  d->defaults = rt_.CopySpan<bool>(std::span<const bool>(flags.get(), defs.size()));
  v->leaf.disj = d;
  if (reusable) const_leaves_[key] = v->leaf;
  return true;
}

void Evaluator::ResolveGeneral(Vertex* v, std::span<const PendingDisj> entries) {
  const CloneInfo* vc = v->x != nullptr ? v->x->clone : nullptr;
  size_t total = 1;
  for (const PendingDisj& p : entries) {
    total *= std::max<size_t>(TermCount(p), 1);
    if (total > kMaxCombinations) {
      AddNewErr(v,
                NewErr(ErrCode::kUnsupported, "unsupported: more than %d disjunction combinations",
                       {Arg(static_cast<int64_t>(kMaxCombinations))}, entries[0].origin->src, v));
      return;
    }
  }
  struct Cand {
    Vertex* w;
    bool def;
  };
  std::vector<Cand> survivors;
  std::vector<const ErrRec*> reasons;
  const ErrRec* unsupported = nullptr;
  std::vector<size_t> idx(entries.size(), 0);
  for (size_t k = 0; k < total; ++k) {
    size_t rem = k;
    for (size_t j = entries.size(); j-- > 0;) {
      idx[j] = rem % TermCount(entries[j]);
      rem /= TermCount(entries[j]);
    }
    Vertex* w = NewVertex(v->parent, v->label);
    w->flags = v->flags & kArcOptional;
    w->src = v->src;
    w->conj = v->conj.Fork();
    VertexExtra* wx = Extra(w);
    wx->clone = rt_.New<CloneInfo>();
    wx->clone->of = v;
    if (vc != nullptr) wx->clone->choices = vc->choices.Fork();
    bool def = vc == nullptr || vc->is_default;
    for (size_t j = 0; j < entries.size(); ++j) {
      wx->clone->choices.push_back(rt_.arena(), Choice{entries[j].origin, entries[j].occurrence,
                                                       static_cast<uint32_t>(idx[j])});
      def = def && TermInDefaults(entries[j], idx[j]);
    }
    wx->clone->is_default = def;
    const ErrRec* failed = FinalizeToError(w);
    Vertex* d = Deref(w);
    if (d->x != nullptr && d->x->result != nullptr) {
      for (size_t i = 0; i < d->x->result->alts.size(); ++i) {
        survivors.push_back({d->x->result->alts[i], def && d->x->result->defaults[i]});
      }
      continue;
    }
    if (const ErrRec* e = failed) {
      reasons.push_back(e);
      if (Refused(e)) unsupported = e;
      continue;
    }
    survivors.push_back({d, def});
  }
  if (unsupported != nullptr) {
    AddErr(v, const_cast<ErrRec*>(unsupported));
    v->flags |= kSubtreeUnsupported;
    return;
  }
  std::vector<Cand> kept;
  for (const Cand& c : survivors) {
    bool dup = false;
    for (Cand& k : kept) {
      if (VertexEqual(k.w, c.w)) {
        k.def = k.def || c.def;
        dup = true;
        break;
      }
    }
    if (!dup) kept.push_back(c);
  }
  if (kept.empty()) {
    AddNewErr(v, EmptyDisjunction(v, reasons, entries[0].origin->src));
    return;
  }
  if (kept.size() == 1) {
    v->forward = kept[0].w;
    return;
  }
  auto* r = rt_.New<Resolution>();
  for (const Cand& c : kept) {
    r->alts.push_back(rt_.arena(), c.w);
    r->defaults.push_back(rt_.arena(), c.def);
  }
  Extra(v)->result = r;
}

ErrRec* Evaluator::EmptyDisjunction(Vertex* v, std::span<const ErrRec* const> reasons, Src src) {
  ErrRec* e = NewErr(ErrCode::kEval, "empty disjunction", {}, src, v);
  for (const ErrRec* r : reasons) e->reasons.push_back(rt_.arena(), const_cast<ErrRec*>(r));
  return e;
}

// ---------------------------------------------------------------- finalizing

void Evaluator::Finalize(Vertex* v) {
  if (v->state == VState::kNew) Process(v);
  if (v->forward != nullptr) {
    Vertex* d = Deref(v);
    Finalize(d);
    v->flags |= d->flags & (kSubtreeError | kSubtreeUnsupported);
    for (const ErrRec* e = v->leaf.err; e != nullptr; e = e->next) {
      if (IsReal(e)) v->flags |= kSubtreeError;
    }
    v->state = VState::kFinal;
    return;
  }
  if (v->state != VState::kArcs) return;
  v->state = VState::kFinalizing;
  if (v->x == nullptr || v->x->result == nullptr) {
    CheckClosed(v);
    for (size_t i = 0; i < v->arcs.size(); ++i) {
      Vertex* a = v->arcs[i];
      if (a->optional() || a->label.kind() == LabelKind::kLet) continue;
      Finalize(a);
      v->flags |= a->flags & (kSubtreeError | kSubtreeUnsupported);
    }
    CheckStructValidators(v);
  }
  for (const ErrRec* e = v->leaf.err; e != nullptr; e = e->next) {
    if (IsReal(e)) v->flags |= kSubtreeError;
    if (Refused(e)) v->flags |= kSubtreeUnsupported;
  }
  v->state = VState::kFinal;
}

// The same error as FirstError after a full Finalize: arcs are finalized
// in the order FirstError walks them, and a vertex's oldest own error stays
// its first however many follow. A vertex it stops in is left unfinished;
// it belongs to an alternative that fails. Struct validators add errors to
// their vertex after its arcs, ahead of theirs, so they take the full way.
const ErrRec* Evaluator::FinalizeToError(Vertex* v) {
  if (v->state == VState::kNew) Process(v);
  if (v->state != VState::kArcs || HasStructValidators(v)) {
    Finalize(v);
    return FirstError(v);
  }
  if (const ErrRec* e = FirstReal(v->leaf.err)) return e;
  if (v->forward != nullptr) {
    Vertex* d = Deref(v);
    if (const ErrRec* e = FinalizeToError(d)) return e;
    Finalize(v);
    return nullptr;
  }
  v->state = VState::kFinalizing;
  if (v->x == nullptr || v->x->result == nullptr) {
    // Arcs past the first one not allowed are never reached.
    CheckClosed(v, true);
    for (size_t i = 0; i < v->arcs.size(); ++i) {
      Vertex* a = v->arcs[i];
      if (a->optional() || a->label.kind() == LabelKind::kLet) continue;
      if (const ErrRec* e = FinalizeToError(a)) return e;
      v->flags |= a->flags & (kSubtreeError | kSubtreeUnsupported);
    }
  }
  for (const ErrRec* e = v->leaf.err; e != nullptr; e = e->next) {
    if (IsReal(e)) v->flags |= kSubtreeError;
    if (Refused(e)) v->flags |= kSubtreeUnsupported;
  }
  v->state = VState::kFinal;
  return FirstError(v);
}

bool Evaluator::HasStructValidators(const Vertex* v) const {
  for (const Val* c : v->leaf.cons) {
    if (c->kind == VK::kValidator &&
        (static_cast<const ValidatorVal*>(c)->fn->checks & (kStructKind | kListKind)) != 0) {
      return true;
    }
  }
  return false;
}

const ErrRec* Evaluator::FirstError(Vertex* v) {
  if (const ErrRec* e = FirstReal(v->leaf.err)) return e;
  Vertex* d = Deref(v);
  if (d != v) return FirstError(d);
  if ((v->flags & kSubtreeError) == 0) return nullptr;
  if (v->x != nullptr && v->x->result != nullptr) return nullptr;
  for (Vertex* a : v->arcs) {
    if (a->optional() || a->label.kind() == LabelKind::kLet) continue;
    if (const ErrRec* e = FirstError(a)) return e;
  }
  return nullptr;
}

// Closedness. Every conjunct carries a node of a tree whose def nodes stand
// for references to definitions and whose embed nodes stand for embeddings;
// every struct literal of a vertex records its node. A field is allowed when
//  - for each definition node that no embedding into a literal of this
//    vertex shields, some literal below that node declares it, and
//  - for each literal that is no definition's and that embeds a closed
//    value, it or one of the literals it embeds declares it.
// An embedded definition thus widens the literal that embeds it instead of
// closing the vertex on its own.
void Evaluator::CheckClosed(Vertex* v, bool first_only) {
  if (SX(v).structs.empty()) return;
  if (v->flags & kPendingComp) return;
  // When an embedded disjunction failed, its alternatives' fields are
  // missing from the declarations; the empty disjunction already says why
  // each of them would not do.
  for (const ErrRec* e = v->leaf.err; e != nullptr; e = e->next) {
    if (!e->reasons.empty()) return;
  }
  const auto& S = v->x->s->structs;
  const size_t m = S.size();
  auto owned = [&](const CloseNode* n) { return n->kind == CloseNode::kEmbed && n->owner == v; };
  using Members = absl::InlinedVector<uint32_t, 4>;
  // The definition nodes above the literals, in the order met; the
  // literals under each; and whether a literal of v embeds it (shielded).
  // Chains grow with the depth of a recursive definition, so each is
  // walked once: a walk per pair of nodes made deep nesting quadratic.
  absl::InlinedVector<const CloseNode*, 8> defs;
  absl::InlinedVector<Members, 8> under;
  absl::InlinedVector<bool, 8> shielded;
  absl::flat_hash_map<const CloseNode*, uint32_t> index;  // once defs are many
  absl::InlinedVector<const CloseNode*, 16> chain;
  absl::InlinedVector<bool, 16> embedded_above;
  for (size_t i = 0; i < m; ++i) {
    chain.clear();
    for (const CloseNode* n = S[i].ci; n != nullptr; n = n->parent) chain.push_back(n);
    embedded_above.assign(chain.size(), false);
    for (size_t j = chain.size(); j > 1; --j) {
      embedded_above[j - 2] = embedded_above[j - 1] || owned(chain[j - 1]);
    }
    for (size_t j = 0; j < chain.size(); ++j) {
      const CloseNode* n = chain[j];
      if (n->kind != CloseNode::kDef) continue;
      size_t k = defs.size();
      if (!index.empty()) {
        k = index.try_emplace(n, static_cast<uint32_t>(defs.size())).first->second;
      } else {
        k = static_cast<size_t>(std::find(defs.begin(), defs.end(), n) - defs.begin());
      }
      if (k == defs.size()) {
        defs.push_back(n);
        under.emplace_back();
        shielded.push_back(embedded_above[j]);
        if (defs.size() == 16) {
          for (size_t d = 0; d < defs.size(); ++d) index[defs[d]] = static_cast<uint32_t>(d);
        }
      }
      under[k].push_back(static_cast<uint32_t>(i));
    }
  }
  if (defs.empty()) return;
  // Each constraint once: the same literals under several definitions
  // allow the same fields.
  absl::InlinedVector<Members, 4> constraints;
  auto add = [&](Members members) {
    if (std::find(constraints.begin(), constraints.end(), members) == constraints.end()) {
      constraints.push_back(std::move(members));
    }
  };
  for (size_t k = 0; k < defs.size(); ++k) {
    if (!shielded[k]) add(std::move(under[k]));
  }
  // Literal units: a literal with the literals embedded into it.
  absl::InlinedVector<uint32_t, 8> root(m);
  for (size_t i = 0; i < m; ++i) {
    uint32_t r = static_cast<uint32_t>(i);
    while (true) {
      const CloseNode* e = nullptr;
      for (const CloseNode* n = S[r].ci; n != nullptr; n = n->parent) {
        if (owned(n)) {
          e = n;
          break;
        }
      }
      if (e == nullptr) break;
      r = e->owner_struct;
    }
    root[i] = r;
  }
  for (size_t r = 0; r < m; ++r) {
    if (root[r] != r) continue;
    bool under_def = false;
    for (const CloseNode* n = S[r].ci; n != nullptr; n = n->parent) {
      under_def = under_def || n->kind == CloseNode::kDef;
    }
    if (under_def) continue;
    bool closed = false;
    Members members;
    for (size_t i = 0; i < m; ++i) {
      if (root[i] != r) continue;
      members.push_back(static_cast<uint32_t>(i));
      if (i == r) continue;
      for (const CloseNode* n = S[i].ci; n != nullptr && !owned(n); n = n->parent) {
        closed = closed || n->kind == CloseNode::kDef;
      }
    }
    if (closed) add(std::move(members));
  }
  if (constraints.empty()) return;
  for (size_t k = 0; k < v->arcs.size(); ++k) {
    Vertex* arc = v->arcs[k];
    if (arc->label.kind() != LabelKind::kString || arc->optional()) continue;
    for (const auto& members : constraints) {
      bool ok = false;
      for (uint32_t i : members) {
        if (Declares(v, i, arc->label)) {
          ok = true;
          break;
        }
      }
      if (ok) continue;
      // A key refused under a pattern says which keys the pattern takes.
      const PatternInfo* pattern = nullptr;
      for (const PatternInfo& p : v->x->s->patterns) {
        if (p.pattern != nullptr &&
            std::find(members.begin(), members.end(), p.si) != members.end()) {
          pattern = &p;
          break;
        }
      }
      ErrRec* e = pattern == nullptr
                      ? NewErr(ErrCode::kEval, "field not allowed", {}, arc->src, arc)
                      : NewErr(ErrCode::kEval, "field not allowed: keys here must match %s",
                               {Arg(pattern->pattern)}, arc->src, arc);
      if (pattern != nullptr && pattern->decl->src.valid()) {
        e->inputs.push_back(rt_.arena(), pattern->decl->src);
      }
      for (const Conjunct& c : arc->conj) {
        if (c.x->src.valid() && (c.x->src.off != arc->src.off || c.x->src.file != arc->src.file)) {
          e->inputs.push_back(rt_.arena(), c.x->src);
        }
      }
      AddNewErr(arc, e);
      arc->flags |= kSubtreeError;
      if (first_only) return;
      break;
    }
  }
}

bool Evaluator::Declares(Vertex* v, uint32_t si, Label label) {
  StructExtra* sx = v->x->s;
  const StructExpr* s = sx->structs[si].s;
  if (s->open) return true;
  const auto& labels = s->static_labels;
  if (std::binary_search(labels.begin(), labels.end(), label,
                         [](Label a, Label b) { return a.bits < b.bits; })) {
    return true;
  }
  for (size_t i = 0; i < sx->patterns.size(); ++i) {
    PatternInfo& p = sx->patterns[i];
    if (p.si == si && MatchPattern(p, label)) return true;
  }
  for (const DynDecl& d : sx->dyn) {
    if (d.si == si && d.label == label) return true;
  }
  return false;
}

void Evaluator::CheckStructValidators(Vertex* v) {
  for (const Val* c : v->leaf.cons) {
    if (c->kind != VK::kValidator) continue;
    const auto* vv = static_cast<const ValidatorVal*>(c);
    if ((vv->fn->checks & (kStructKind | kListKind)) == 0) continue;
    std::vector<const Val*> args;
    args.push_back(MakeVertex(v, v->src));
    args.insert(args.end(), vv->args.begin(), vv->args.end());
    const Val* r = vv->fn->call(*this, *vv->fn, args, c->src);
    if (r->kind == VK::kBottom) {
      AddErr(v, static_cast<const BottomVal*>(r)->err);
      continue;
    }
    if (r->kind == VK::kBool && AsBool(r)) continue;
    AddNewErr(v, NewErr(ErrCode::kEval, "invalid value %s (does not satisfy %s)",
                        {Arg(args[0]), Arg(c)}, c->src, v));
  }
}

// ---------------------------------------------------------------- references

Evaluator::Ref Evaluator::Resolve(const Expr* x, Env* env) {
  switch (x->kind) {
    case X::kFieldRef: {
      const auto* r = static_cast<const RefExpr*>(x);
      Env* e = env;
      for (int i = 0; i < r->up && e != nullptr; ++i) e = e->up;
      if (e == nullptr || e->vertex == nullptr) {
        return {nullptr, Fail(ErrCode::kUnsupported, "unsupported: reference %s out of scope",
                              {Arg(r->name)}, x->src)};
      }
      return SelectArc(e->vertex, r->label, x);
    }
    case X::kBindingRef: {
      const auto* r = static_cast<const RefExpr*>(x);
      Env* e = env;
      for (int i = 0; i < r->up && e != nullptr; ++i) e = e->up;
      if (e == nullptr || r->slot >= e->nslots) {
        return {nullptr, Fail(ErrCode::kUnsupported, "unsupported: reference %s out of scope",
                              {Arg(r->name)}, x->src)};
      }
      const Val* val = e->slots()[r->slot];
      if (val->kind == VK::kVertex) return {static_cast<const VertexVal*>(val)->v, nullptr};
      return {nullptr, val};
    }
    case X::kVertexRef:
      return {static_cast<const VertexRefExpr*>(x)->v, nullptr};
    case X::kSelector: {
      const auto* s = static_cast<const SelectorX*>(x);
      Ref b = ResolveBase(s->x, env);
      if (b.v == nullptr) return b;
      return SelectArc(b.v, s->sel, x);
    }
    case X::kIndex: {
      const auto* ix = static_cast<const IndexX*>(x);
      Ref b = ResolveBase(ix->x, env);
      if (b.v == nullptr) return b;
      const Val* i = ConcreteOf(ix->index, env, ix->index->src);
      if (i->kind == VK::kBottom) return {nullptr, i};
      if (i->kind == VK::kString) return SelectArc(b.v, rt_.labels().FromString(AsStr(i)->s), x);
      if (i->kind == VK::kNum && AsNum(i)->is_int()) {
        Vertex* p = b.v;
        if (p->state == VState::kNew) Process(p);
        if (p->state == VState::kProcessing || p->state == VState::kDelayed) {
          return {nullptr, Fail(ErrCode::kCycle, "cycle error", {}, x->src)};
        }
        p = DefaultOf(p);
        std::vector<Vertex*> elems;
        if (p == nullptr || !ListElems(p, &elems)) {
          return {nullptr,
                  Fail(ErrCode::kEval, "invalid operand for index: not a list", {}, x->src)};
        }
        const auto n = AsNum(i)->d.ToInt64();
        if (!n || *n < 0 || *n >= static_cast<int64_t>(elems.size())) {
          return {nullptr, Fail(ErrCode::kEval, "index out of range [%s] with length %d",
                                {Arg(i), Arg(static_cast<int64_t>(elems.size()))}, x->src)};
        }
        return {elems[static_cast<size_t>(*n)], nullptr};
      }
      return {nullptr, Fail(ErrCode::kEval, "invalid index %s", {Arg(i)}, x->src)};
    }
    default: {
      const Val* val = Eval(x, env);
      if (val->kind == VK::kVertex) return {static_cast<const VertexVal*>(val)->v, nullptr};
      return {nullptr, val};
    }
  }
}

Evaluator::Ref Evaluator::ResolveBase(const Expr* x, Env* env) {
  Ref r = Resolve(x, env);
  if (r.v != nullptr) return r;
  if (r.val->kind == VK::kVertex) return {static_cast<const VertexVal*>(r.val)->v, nullptr};
  if (r.val->kind == VK::kBottom) return r;
  return {nullptr, Fail(ErrCode::kEval, "invalid selector on %s", {Arg(r.val)}, x->src)};
}

Evaluator::Ref Evaluator::SelectArc(Vertex* p, Label label, const Expr* x) {
  if (p->state == VState::kNew) Process(p);
  if (p->state == VState::kProcessing) {
    ErrRec* e = NewErr(ErrCode::kDelay, "", {}, x->src);
    e->at = p;
    return {nullptr, MakeBottom(e)};
  }
  Vertex* q = p;
  if (p->state >= VState::kArcs) {
    q = Deref(p);
    if (q->x != nullptr && q->x->result != nullptr) {
      Vertex* d = DefaultOf(q);
      if (d == nullptr) {
        return {nullptr, Fail(ErrCode::kIncomplete, "unresolved disjunction %s",
                              {Arg(MakeVertex(q, q->src))}, x->src)};
      }
      q = d;
    }
  }
  Vertex* a = FindArc(q, label);
  if (a == nullptr) {
    const bool incomplete = (q->flags & kPendingComp) != 0 || q->state < VState::kArcs;
    return {nullptr, Fail(incomplete ? ErrCode::kIncomplete : ErrCode::kEval, "undefined field: %s",
                          {Arg(rt_.Copy(rt_.labels().Name(label)))}, x->src)};
  }
  if (a->optional()) {
    return {nullptr, Fail(ErrCode::kIncomplete, "cannot reference optional field: %s",
                          {Arg(rt_.Copy(rt_.labels().Name(label)))}, x->src)};
  }
  return {a, nullptr};
}

// ---------------------------------------------------------------- expressions

const Val* Evaluator::Eval(const Expr* x, Env* env) {
  switch (x->kind) {
    case X::kTop:
      return top_;
    case X::kAtom:
      return static_cast<const AtomExpr*>(x)->val;
    case X::kType: {
      auto* t = rt_.New<Val>(VK::kType);
      t->mask = static_cast<const TypeExpr*>(x)->mask;
      t->src = x->src;
      return t;
    }
    case X::kStruct:
    case X::kList:
    case X::kConj:
    case X::kDisj:
      return MakeVertex(NewRoot(x, env), x->src);
    case X::kFieldRef:
    case X::kBindingRef:
    case X::kSelector:
    case X::kIndex:
    case X::kVertexRef: {
      Ref r = Resolve(x, env);
      return r.v != nullptr ? MakeVertex(r.v, x->src) : r.val;
    }
    case X::kCall: {
      const auto* c = static_cast<const CallX*>(x);
      if (c->fn->kind == X::kBuiltin) {
        const Builtin* b = static_cast<const BuiltinExpr*>(c->fn)->fn;
        if (b->pkg.empty() && (b->name == "close" || b->name == "and" || b->name == "or")) {
          return MakeVertex(NewRoot(x, env), x->src);
        }
      }
      return EvalCall(c, env);
    }
    case X::kUnary:
      return EvalUnary(static_cast<const UnaryX*>(x), env);
    case X::kBinary:
      return EvalBinary(static_cast<const BinaryX*>(x), env);
    case X::kInterp:
      return EvalInterp(static_cast<const InterpExpr*>(x), env);
    case X::kBuiltin: {
      const Builtin* b = static_cast<const BuiltinExpr*>(x)->fn;
      if (b->validator && b->arity == 1) {
        auto* v = rt_.New<ValidatorVal>();
        v->fn = b;
        v->src = x->src;
        return v;
      }
      return Fail(ErrCode::kEval, "cannot use builtin %s as a value", {Arg(b->name)}, x->src);
    }
    case X::kUnsupported:
      return Fail(ErrCode::kUnsupported, "unsupported: %s",
                  {Arg(static_cast<const UnsupportedExpr*>(x)->what)}, x->src);
    case X::kCompElem:
      break;
  }
  return Fail(ErrCode::kUnsupported, "unsupported: expression", {}, x->src);
}

const Val* Evaluator::Concrete(const Val* v, Src at) {
  switch (v->kind) {
    case VK::kNull:
    case VK::kBool:
    case VK::kNum:
    case VK::kString:
    case VK::kBytes:
    case VK::kBottom:
      return v;
    case VK::kVertex:
      return ConcreteVertex(static_cast<const VertexVal*>(v)->v, v, v->src, at);
    case VK::kDisj: {
      const auto* d = static_cast<const DisjVal*>(v);
      const Val* found = nullptr;
      int n = 0;
      for (size_t i = 0; i < d->alts.size(); ++i) {
        if (d->defaults[i]) {
          found = d->alts[i];
          ++n;
        }
      }
      if (n == 1) return Concrete(found, at);
      if (d->alts.size() == 1) return Concrete(d->alts[0], at);
      return Fail(ErrCode::kIncomplete, "unresolved disjunction %s", {Arg(v)}, at);
    }
    default:
      return Fail(ErrCode::kIncomplete, "incomplete value %s", {Arg(v)}, at);
  }
}

// Concrete of the vertex w, as the value `self` (or, when null, a new one
// at src) names it.
const Val* Evaluator::ConcreteVertex(Vertex* w, const Val* self, Src src, Src at) {
  Vertex* const named = w;
  if (w->state == VState::kProcessing || w->state == VState::kDelayed) {
    return Fail(ErrCode::kCycle, "cycle error", {}, at);
  }
  Process(w);
  w = Deref(w);
  if (const ErrRec* e = FirstReal(w->leaf.err)) return MakeBottom(const_cast<ErrRec*>(e));
  if (w->x != nullptr && w->x->result != nullptr) {
    Vertex* d = DefaultOf(w);
    if (d == nullptr) {
      return Fail(ErrCode::kIncomplete, "unresolved disjunction %s", {Arg(MakeVertex(w, w->src))},
                  at);
    }
    w = d;
  }
  if (!IsLeaf(w)) return w == named && self != nullptr ? self : MakeVertex(w, src);
  return Concrete(LeafValue(w), at);
}

// Concrete(Eval(x, env), at), without a value made for a reference that
// names a vertex: operands and conditions are mostly such references.
const Val* Evaluator::ConcreteOf(const Expr* x, Env* env, Src at) {
  switch (x->kind) {
    case X::kFieldRef:
    case X::kBindingRef:
    case X::kSelector:
    case X::kIndex:
    case X::kVertexRef: {
      const Ref r = Resolve(x, env);
      if (r.v == nullptr) return Concrete(r.val, at);
      return ConcreteVertex(r.v, nullptr, x->src, at);
    }
    default:
      return Concrete(Eval(x, env), at);
  }
}

const Val* Evaluator::EvalUnary(const UnaryX* u, Env* env) {
  if (u->op == Op::kMul) return Eval(u->x, env);
  const Val* v = ConcreteOf(u->x, env, u->src);
  if (v->kind == VK::kBottom) return v;
  switch (u->op) {
    case Op::kSub:
    case Op::kAdd:
      if (v->kind != VK::kNum) break;
      if (u->op == Op::kAdd) return v;
      return MakeNum(AsNum(v)->d.Neg(), AsNum(v)->is_int(), u->src);
    case Op::kNot:
      if (v->kind != VK::kBool) break;
      return MakeBool(!AsBool(v), u->src);
    case Op::kLess:
    case Op::kLessEqual:
    case Op::kGreater:
    case Op::kGreaterEqual:
    case Op::kNotEqual:
    case Op::kMatch:
    case Op::kNotMatch: {
      const bool order = u->op != Op::kNotEqual && u->op != Op::kMatch && u->op != Op::kNotMatch;
      if (order && v->kind != VK::kNum && v->kind != VK::kString && v->kind != VK::kBytes) break;
      if ((u->op == Op::kMatch || u->op == Op::kNotMatch) && v->kind != VK::kString) break;
      if (v->kind == VK::kVertex) break;
      auto* b = rt_.New<BoundVal>();
      b->op = u->op;
      b->rhs = v;
      b->src = u->src;
      if (u->op == Op::kMatch || u->op == Op::kNotMatch) {
        std::string error;
        b->re = rt_.Regexp(AsStr(v)->s, &error);
        if (b->re == nullptr) {
          return Fail(ErrCode::kEval, "invalid regular expression %s: %s",
                      {Arg(v), Arg(rt_.Copy(error))}, u->src);
        }
      }
      return b;
    }
    default:
      break;
  }
  return Fail(ErrCode::kEval, "invalid operand %s to '%s'", {Arg(v), Arg(OpText(u->op))}, u->src);
}

const Val* Evaluator::EvalBinary(const BinaryX* b, Env* env) {
  if (b->op == Op::kAnd || b->op == Op::kOr) {
    const Val* x = ConcreteOf(b->x, env, b->x->src);
    if (x->kind == VK::kBottom) return x;
    if (x->kind != VK::kBool) {
      return Fail(ErrCode::kEval, "invalid operand %s to '%s'", {Arg(x), Arg(OpText(b->op))},
                  b->src);
    }
    if (b->op == Op::kAnd ? !AsBool(x) : AsBool(x)) return x;
    const Val* y = ConcreteOf(b->y, env, b->y->src);
    if (y->kind == VK::kBottom) return y;
    if (y->kind != VK::kBool) {
      return Fail(ErrCode::kEval, "invalid operand %s to '%s'", {Arg(y), Arg(OpText(b->op))},
                  b->src);
    }
    return y;
  }
  const Val* x = ConcreteOf(b->x, env, b->x->src);
  if (x->kind == VK::kBottom) return x;
  const Val* y = ConcreteOf(b->y, env, b->y->src);
  if (y->kind == VK::kBottom) return y;
  switch (b->op) {
    case Op::kEqual:
    case Op::kNotEqual:
    case Op::kLess:
    case Op::kLessEqual:
    case Op::kGreater:
    case Op::kGreaterEqual:
    case Op::kMatch:
    case Op::kNotMatch:
      return Compare(b->op, x, y, b->src);
    default:
      return Arith(b->op, x, y, b->src);
  }
}

const Val* Evaluator::Compare(Op op, const Val* a, const Val* b, Src src) {
  auto bad = [&]() {
    return Fail(ErrCode::kEval, "invalid operands %s and %s to '%s'",
                {Arg(a), Arg(b), Arg(OpText(op))}, src);
  };
  if (op == Op::kMatch || op == Op::kNotMatch) {
    if (a->kind != VK::kString || b->kind != VK::kString) return bad();
    std::string error;
    const re2::RE2* re = rt_.Regexp(AsStr(b)->s, &error);
    if (re == nullptr) {
      return Fail(ErrCode::kEval, "invalid regular expression %s: %s",
                  {Arg(b), Arg(rt_.Copy(error))}, src);
    }
    const std::string_view s = AsStr(a)->s;
    const bool m = re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re);
    return MakeBool(op == Op::kMatch ? m : !m, src);
  }
  if (!a->IsAtom() || !b->IsAtom()) return bad();
  if (op == Op::kEqual || op == Op::kNotEqual) {
    bool eq;
    if (a->kind == VK::kNull || b->kind == VK::kNull) {
      eq = a->kind == b->kind;
    } else if (a->kind == VK::kNum && b->kind == VK::kNum) {
      eq = AsNum(a)->d == AsNum(b)->d;
    } else if (a->kind != b->kind) {
      return bad();
    } else {
      eq = AtomEqual(a, b);
    }
    return MakeBool(op == Op::kEqual ? eq : !eq, src);
  }
  std::strong_ordering c = std::strong_ordering::equal;
  if (a->kind == VK::kNum && b->kind == VK::kNum) {
    c = AsNum(a)->d.Compare(AsNum(b)->d);
  } else if ((a->kind == VK::kString && b->kind == VK::kString) ||
             (a->kind == VK::kBytes && b->kind == VK::kBytes)) {
    c = AsStr(a)->s.compare(AsStr(b)->s) <=> 0;
  } else {
    return bad();
  }
  bool r = false;
  switch (op) {
    case Op::kLess:
      r = c < 0;
      break;
    case Op::kLessEqual:
      r = c <= 0;
      break;
    case Op::kGreater:
      r = c > 0;
      break;
    case Op::kGreaterEqual:
      r = c >= 0;
      break;
    default:
      break;
  }
  return MakeBool(r, src);
}

const Val* Evaluator::Arith(Op op, const Val* a, const Val* b, Src src) {
  auto bad = [&]() {
    return Fail(ErrCode::kEval, "invalid operands %s and %s to '%s'",
                {Arg(a), Arg(b), Arg(OpText(op))}, src);
  };
  if (a->kind == VK::kNum && b->kind == VK::kNum) {
    const Decimal& x = AsNum(a)->d;
    const Decimal& y = AsNum(b)->d;
    const bool ints = AsNum(a)->is_int() && AsNum(b)->is_int();
    std::optional<Decimal> r;
    switch (op) {
      case Op::kAdd:
        r = x.Add(y);
        break;
      case Op::kSub:
        r = x.Sub(y);
        break;
      case Op::kMul:
        r = x.Mul(y);
        break;
      case Op::kDiv:
        if (y.IsZero()) return Fail(ErrCode::kEval, "division by zero", {}, src);
        r = x.Quo(y);
        break;
      default:
        return bad();
    }
    if (!r) return Fail(ErrCode::kEval, "number out of range", {}, src);
    const bool is_int = ints && op != Op::kDiv;
    return MakeNum(is_int ? *r : r->RoundFloat(), is_int, src);
  }
  if (op == Op::kAdd && a->kind == b->kind && (a->kind == VK::kString || a->kind == VK::kBytes)) {
    if (const Val* refused =
            RefuseString(AsStr(a)->s.size() + AsStr(b)->s.size(), src, a->kind == VK::kBytes)) {
      return refused;
    }
    const std::string_view x = AsStr(a)->s, y = AsStr(b)->s;
    return MakeStringWith(x.size() + y.size(), src, a->kind == VK::kBytes, [&](char* out) {
      if (!x.empty()) std::memcpy(out, x.data(), x.size());
      if (!y.empty()) std::memcpy(out + x.size(), y.data(), y.size());
    });
  }
  if (op == Op::kMul && ((a->kind == VK::kString && b->kind == VK::kNum) ||
                         (a->kind == VK::kNum && b->kind == VK::kString))) {
    const Val* s = a->kind == VK::kString ? a : b;
    const Val* n = a->kind == VK::kNum ? a : b;
    const auto count = AsNum(n)->is_int() ? AsNum(n)->d.ToInt64() : std::nullopt;
    if (!count || *count < 0 || *count * static_cast<int64_t>(AsStr(s)->s.size()) > (1 << 24)) {
      return bad();
    }
    std::string out;
    for (int64_t i = 0; i < *count; ++i) out.append(AsStr(s)->s);
    return MakeString(out, src);
  }
  if (a->kind == VK::kVertex && (op == Op::kAdd || op == Op::kMul)) {
    std::vector<Vertex*> xs, ys;
    if (!ListElems(static_cast<const VertexVal*>(a)->v, &xs)) return bad();
    std::vector<Vertex*> out;
    if (op == Op::kAdd) {
      if (b->kind != VK::kVertex || !ListElems(static_cast<const VertexVal*>(b)->v, &ys)) {
        return bad();
      }
      if (const Val* refused = RefuseList(xs.size() + ys.size(), src)) return refused;
      out.reserve(xs.size() + ys.size());
      out.insert(out.end(), xs.begin(), xs.end());
      out.insert(out.end(), ys.begin(), ys.end());
    } else {
      if (b->kind != VK::kNum || !AsNum(b)->is_int()) return bad();
      const auto count = AsNum(b)->d.ToInt64();
      if (!count || *count < 0 || *count * static_cast<int64_t>(xs.size()) > (1 << 20)) {
        return bad();
      }
      for (int64_t i = 0; i < *count; ++i) out.insert(out.end(), xs.begin(), xs.end());
    }
    return MakeListOf(out, src);
  }
  return bad();
}

const Val* Evaluator::EvalInterp(const InterpExpr* in, Env* env) {
  std::string out(in->frags[0]);
  for (size_t i = 0; i < in->exprs.size(); ++i) {
    const Val* v = ConcreteOf(in->exprs[i], env, in->exprs[i]->src);
    switch (v->kind) {
      case VK::kBottom:
        return v;
      case VK::kString:
      case VK::kBytes:
        if (const Val* refused =
                RefuseString(out.size() + AsStr(v)->s.size(), in->src, in->bytes)) {
          return refused;
        }
        out.append(AsStr(v)->s);
        break;
      case VK::kNum:
        out.append(AsNum(v)->d.String(AsNum(v)->is_int()));
        break;
      case VK::kBool:
        out.append(AsBool(v) ? "true" : "false");
        break;
      default:
        return Fail(ErrCode::kEval, "invalid interpolation: cannot use %s as a string", {Arg(v)},
                    in->exprs[i]->src);
    }
    out.append(in->frags[i + 1]);
  }
  return MakeString(out, in->src, in->bytes);
}

const Val* Evaluator::EvalCall(const CallX* c, Env* env) {
  if (c->fn->kind != X::kBuiltin) {
    const Val* f = Eval(c->fn, env);
    if (f->kind == VK::kBottom) return f;
    return Fail(ErrCode::kEval, "cannot call non-function %s", {Arg(f)}, c->src);
  }
  const Builtin* b = static_cast<const BuiltinExpr*>(c->fn)->fn;
  const int n = static_cast<int>(c->args.size());
  if (n == b->arity) {
    std::vector<const Val*> args;
    for (const Expr* a : c->args) args.push_back(Eval(a, env));
    return b->call(*this, *b, args, c->src);
  }
  if (b->validator && n + 1 == b->arity) {
    std::vector<const Val*> args;
    for (const Expr* a : c->args) {
      const Val* v = ConcreteOf(a, env, a->src);
      if (v->kind == VK::kBottom) return v;
      args.push_back(v);
    }
    auto* v = rt_.New<ValidatorVal>();
    v->fn = b;
    v->args = rt_.CopySpan<const Val*>(args);
    v->src = c->src;
    return v;
  }
  return Fail(ErrCode::kEval, "wrong number of arguments in call to %s (have %d, want %d)",
              {Arg(b->name), Arg(static_cast<int64_t>(n)), Arg(static_cast<int64_t>(b->arity))},
              c->src);
}

// ---------------------------------------------------------------- equality

bool Evaluator::ValEqual(const Val* a, const Val* b) {
  if (a == b) return true;
  if (a->kind != b->kind) return false;
  switch (a->kind) {
    case VK::kTop:
      return true;
    case VK::kBottom:
      return false;
    case VK::kNull:
    case VK::kBool:
    case VK::kNum:
    case VK::kString:
    case VK::kBytes:
      return AtomEqual(a, b);
    case VK::kType:
      return a->mask == b->mask;
    case VK::kBound: {
      const auto* x = static_cast<const BoundVal*>(a);
      const auto* y = static_cast<const BoundVal*>(b);
      return x->op == y->op && AtomEqual(x->rhs, y->rhs);
    }
    case VK::kValidator: {
      const auto* x = static_cast<const ValidatorVal*>(a);
      const auto* y = static_cast<const ValidatorVal*>(b);
      if (x->fn != y->fn || x->args.size() != y->args.size()) return false;
      for (size_t i = 0; i < x->args.size(); ++i) {
        if (!ValEqual(x->args[i], y->args[i])) return false;
      }
      return true;
    }
    case VK::kConj:
    case VK::kDisj: {
      auto parts = [](const Val* v) {
        return v->kind == VK::kConj ? static_cast<const ConjVal*>(v)->parts
                                    : static_cast<const DisjVal*>(v)->alts;
      };
      auto pa = parts(a), pb = parts(b);
      if (pa.size() != pb.size()) return false;
      for (size_t i = 0; i < pa.size(); ++i) {
        if (!ValEqual(pa[i], pb[i])) return false;
      }
      return true;
    }
    case VK::kVertex:
      return VertexEqual(static_cast<const VertexVal*>(a)->v, static_cast<const VertexVal*>(b)->v);
  }
  return false;
}

bool Evaluator::VertexEqual(Vertex* a, Vertex* b) {
  Finalize(a);
  Finalize(b);
  a = Deref(a);
  b = Deref(b);
  if (a == b) return true;
  if ((a->x != nullptr && a->x->result != nullptr) ||
      (b->x != nullptr && b->x->result != nullptr)) {
    return false;
  }
  if (IsLeaf(a) != IsLeaf(b)) return false;
  if (IsLeaf(a)) return ValEqual(LeafValue(a), LeafValue(b));
  if (IsList(a) != IsList(b)) return false;
  auto regular = [](Vertex* v) {
    std::vector<Vertex*> out;
    for (Vertex* x : v->arcs) {
      if (x->label.IsRegular() && !x->optional()) out.push_back(x);
    }
    return out;
  };
  std::vector<Vertex*> xa = regular(a), xb = regular(b);
  if (xa.size() != xb.size()) return false;
  for (Vertex* x : xa) {
    Vertex* y = FindArc(b, x->label);
    if (y == nullptr || y->optional() || !VertexEqual(x, y)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- reporting

std::string Evaluator::ValText(const Val* v) {
  switch (v->kind) {
    case VK::kTop:
      return "_";
    case VK::kBottom:
      return "_|_";
    case VK::kNull:
      return "null";
    case VK::kBool:
      return AsBool(v) ? "true" : "false";
    case VK::kNum:
      return AsNum(v)->d.String(AsNum(v)->is_int());
    case VK::kString:
      return QuoteString(AsStr(v)->s);
    case VK::kBytes: {
      std::string q = QuoteString(AsStr(v)->s);
      q.front() = '\'';
      q.back() = '\'';
      return q;
    }
    case VK::kType:
      return KindsText(v->mask);
    case VK::kBound: {
      const auto* b = static_cast<const BoundVal*>(v);
      return Cat(OpText(b->op), ValText(b->rhs));
    }
    case VK::kValidator: {
      const auto* x = static_cast<const ValidatorVal*>(v);
      std::string out =
          x->fn->pkg.empty() ? std::string(x->fn->name) : Cat(x->fn->pkg, ".", x->fn->name);
      if (x->fn->arity == 1 && x->args.empty()) return out;
      out.push_back('(');
      for (size_t i = 0; i < x->args.size(); ++i) {
        if (i > 0) out.append(", ");
        out.append(ValText(x->args[i]));
      }
      out.push_back(')');
      return out;
    }
    case VK::kConj: {
      std::string out;
      for (const Val* p : static_cast<const ConjVal*>(v)->parts) {
        if (!out.empty()) out.append(" & ");
        out.append(ValText(p));
      }
      return out;
    }
    case VK::kDisj: {
      const auto* d = static_cast<const DisjVal*>(v);
      const int ndef = d->DefaultCount();
      const bool mark = ndef > 0 && ndef < static_cast<int>(d->alts.size());
      std::string out;
      for (size_t i = 0; i < d->alts.size(); ++i) {
        if (i > 0) out.append(" | ");
        if (mark && d->defaults[i]) out.push_back('*');
        out.append(ValText(d->alts[i]));
      }
      return out;
    }
    case VK::kVertex: {
      Vertex* w = Deref(static_cast<const VertexVal*>(v)->v);
      if (w->x != nullptr && w->x->result != nullptr) {
        std::string out;
        for (size_t i = 0; i < w->x->result->alts.size(); ++i) {
          if (i > 0) out.append(" | ");
          out.append(IsList(w->x->result->alts[i]) ? "[...]" : "{...}");
        }
        return out;
      }
      if (IsList(w)) return "[...]";
      if (w->state >= VState::kArcs && IsLeaf(w)) return ValText(LeafValue(w));
      return "{...}";
    }
  }
  return "?";
}

std::vector<std::string> Evaluator::PathOf(const Vertex* v) const {
  std::vector<std::string> out;
  for (; v != nullptr; v = v->parent) {
    if (v->label == kNoLabel) continue;
    out.push_back(rt_.labels().Name(v->label));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Problem Evaluator::ToProblem(const ErrRec* e) {
  std::vector<ProblemArg> args;
  for (int i = 0; i < e->nargs; ++i) {
    const ErrArg& a = e->args[i];
    switch (a.tag) {
      case ErrArg::Tag::kVal:
        args.emplace_back(ValText(a.v));
        break;
      case ErrArg::Tag::kStr:
        args.emplace_back(std::string(a.s()));
        break;
      case ErrArg::Tag::kInt:
        args.emplace_back(a.i);
        break;
      case ErrArg::Tag::kNone:
        break;
    }
  }
  Problem p = Problem::At(rt_.PositionOf(e->pos), e->format, std::move(args));
  for (const Src& s : e->inputs) p.inputs.push_back(rt_.PositionOf(s));
  p.path = PathOf(e->at);
  return p;
}

void Evaluator::ExpandProblem(const ErrRec* e, std::vector<Problem>& out) {
  size_t left = kMaxReasons;
  ExpandReasons(e, out, left);
  if (left == 0) {
    out.push_back(
        ToProblem(NewErr(ErrCode::kLimit, "too many reasons: only the first %d were looked at",
                         {Arg(static_cast<int64_t>(kMaxReasons))}, e->pos, e->at)));
  }
}

void Evaluator::ExpandReasons(const ErrRec* e, std::vector<Problem>& out, size_t& left) {
  if (e->reasons.empty()) {
    if (left == 0) return;
    --left;
    out.push_back(ToProblem(e));
    return;
  }
  // An empty disjunction says why each alternative failed, down to the
  // alternatives of a disjunction inside an alternative. Alternatives
  // often fail alike: each reason is kept once, at every level, as the
  // lists multiply with the nesting.
  const std::vector<std::string> path = PathOf(e->at);
  absl::flat_hash_set<std::string> seen;
  for (const ErrRec* r : e->reasons) {
    if (left == 0) break;
    std::vector<Problem> inner;
    ExpandReasons(r, inner, left);
    for (Problem& p : inner) {
      const std::span<const std::string> at = p.EffectivePath();
      std::vector<std::string> rel;
      if (at.size() > path.size() && std::equal(path.begin(), path.end(), at.begin())) {
        rel.assign(at.begin() + static_cast<ptrdiff_t>(path.size()), at.end());
      }
      Problem w = rel.empty() ? Problem::Wrap(std::move(p), "empty disjunction")
                              : Problem::Wrap(std::move(p), "empty disjunction: %s",
                                              {absl::StrJoin(rel, ".")});
      w.path = path;
      if (seen.insert(w.Print()).second) out.push_back(std::move(w));
    }
  }
}

void Evaluator::AppendProblems(const ErrRec* chain, ProblemList& out) {
  std::vector<const ErrRec*> in_order;
  for (const ErrRec* e = chain; e != nullptr; e = e->next) in_order.push_back(e);
  std::reverse(in_order.begin(), in_order.end());
  for (const ErrRec* e : in_order) {
    if (e->code == ErrCode::kDelay) continue;
    if (out.size() >= kMaxProblems) {
      if (out[out.size() - 1].format != kTooManyFormat) {
        out.Add(ToProblem(NewErr(ErrCode::kLimit, kTooManyFormat,
                                 {Arg(static_cast<int64_t>(kMaxProblems))}, e->pos, e->at)));
      }
      return;
    }
    std::vector<Problem> expanded;
    ExpandProblem(e, expanded);
    for (Problem& p : expanded) out.Add(std::move(p));
  }
}

}  // namespace orvel::cue::detail
