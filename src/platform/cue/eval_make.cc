// Making vertices, environments, values and errors, within the evaluator's
// limits.

#include "platform/cue/eval_internal.h"

namespace orvel::cue::detail {

// Allocates the evaluator's nodes and values through rt_, and charges strings and lists by size
// before building them. Strings draw on built_left_ and lists on budget_; the refusal helpers
// return a bottom value when a limit is passed and null when building may go ahead, so makers hand
// a refusal straight back as their result. A list becomes a ListExpr under a parentless vertex and
// is not evaluated here. Errors are chained from a vertex's leaf, newest first, or wrapped in a
// bottom value.
VertexExtra* Evaluator::Extra(Vertex* v) {
  if (v->x == nullptr) v->x = rt_.New<VertexExtra>();
  return v->x;
}

StructExtra* Evaluator::SExtra(Vertex* v) {
  VertexExtra* x = Extra(v);
  if (x->s == nullptr) x->s = rt_.New<StructExtra>();
  return x->s;
}

// Reading does not allocate: a vertex without the record gets one shared empty constant. Writers
// go through SExtra, which creates the record.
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
  // The slot pointers sit in the same block, right behind the Env, so its size must leave them
  // aligned.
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
  // The key holds the answer in bit 0 and the offset from bit 1: file 2, offset 5, true gives (2
  // << 33) | 11. A null slot means the first request for that key.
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

// Only checks; the caller must subtract from built_left_ itself. A size equal to a limit passes:
// with 4 bytes left, 4 are accepted and 5 refused.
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
  // Unlike RefuseString this also charges, so it must run once per list. There is no vertex to
  // blame yet, hence the null.
  if (!Spend(size * kBuiltElementCost)) return MakeBottom(BudgetErr(src, nullptr));
  return nullptr;
}

bool Evaluator::Spend(int64_t n) {
  if (budget_ < n) {
    // Failure is made permanent: with 3 left, Spend(5) leaves -1, and then even Spend(0) fails.
    // Spend(3) would have left 0, which is not yet a failure.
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
    // A vertex element stays a reference to that vertex; other values are wrapped as constants.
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
  // No environment is needed, since the elements are constants or direct references with no names
  // to look up.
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
    // A definition reference can add a closedness node when expanded, so stepping past it would
    // lose that closing.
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
    // A record holds three arguments at most; further ones are dropped.
    if (e->nargs < 3) e->args[e->nargs++] = a;
  }
  e->pos = pos;
  e->at = at;
  return e;
}

// Links e itself and overwrites its next, so e must not already be in another chain. Use AddErr
// for a shared record.
void Evaluator::AddNewErr(Vertex* v, ErrRec* e) {
  if (e->at == nullptr) e->at = v;
  e->next = v->leaf.err;
  v->leaf.err = e;
}

void Evaluator::AddErr(Vertex* v, ErrRec* e) {
  // The copy lets one record, such as the single budget error, be reported at several vertices
  // without their chains or places overwriting each other.
  auto* c = rt_.New<ErrRec>(*e);
  if (c->at == nullptr) c->at = v;
  c->next = v->leaf.err;
  v->leaf.err = c;
}

}  // namespace orvel::cue::detail
