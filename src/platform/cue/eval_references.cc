// Resolving references to the vertices they name.

#include "platform/cue/eval_internal.h"

namespace orvel::cue::detail {

// Follows a reference, selector or index to the vertex it names, and evaluates any other
// expression. A non-null v in the returned Ref is the answer; with v null, the second field holds
// a plain value or the error. Bases of selectors and indexes come back through ResolveBase, and
// lookups by label end in SelectArc.
Evaluator::Ref Evaluator::Resolve(const Expr* x, Env* env) {
  switch (x->kind) {
    case X::kFieldRef: {
      const auto* r = static_cast<const RefExpr*>(x);
      Env* e = env;
      // The null test ends the walk when up exceeds the depth of the chain, so that case becomes
      // the out-of-scope error below instead of a null dereference.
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
      // A slot may hold a vertex wrapped as a value. Unwrapping it lets a selector on the binding
      // go on to its fields.
      if (val->kind == VK::kVertex) return {static_cast<const VertexVal*>(val)->v, nullptr};
      return {nullptr, val};
    }
    case X::kVertexRef:
      return {static_cast<const VertexRefExpr*>(x)->v, nullptr};
    case X::kSelector: {
      const auto* s = static_cast<const SelectorX*>(x);
      Ref b = ResolveBase(s->x, env);
      // The base's own error is passed on unchanged, so the message tells of the first step that
      // failed.
      if (b.v == nullptr) return b;
      return SelectArc(b.v, s->sel, x);
    }
    case X::kIndex: {
      const auto* ix = static_cast<const IndexX*>(x);
      Ref b = ResolveBase(ix->x, env);
      if (b.v == nullptr) return b;
      const Val* i = ConcreteOf(ix->index, env, ix->index->src);
      if (i->kind == VK::kBottom) return {nullptr, i};
      // A string index is a selector with a computed label: x["a"] looks up the same arc as x.a.
      if (i->kind == VK::kString) return SelectArc(b.v, rt_.labels().FromString(AsStr(i)->s), x);
      if (i->kind == VK::kNum && AsNum(i)->is_int()) {
        Vertex* p = b.v;
        if (p->state == VState::kNew) Process(p);
        // The length of a list is known only once its elements are. A list still in progress is
        // reported as a cycle rather than counted half built.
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
        // An empty n means that the number does not fit in 64 bits. With two elements, 0 and 1
        // pass, while -1, 2 and an oversized number all give the range error.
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

// Narrows Resolve to what can be selected from: a plain value such as 3 has no arcs and becomes an
// error here, while a bottom keeps its own message.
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
    // Arcs may still be added to p, so a missing one proves nothing yet. The error records p as
    // the vertex waited for, and AppendProblems leaves this code out of the report.
    ErrRec* e = NewErr(ErrCode::kDelay, "", {}, x->src);
    e->at = p;
    return {nullptr, MakeBottom(e)};
  }
  Vertex* q = p;
  if (p->state >= VState::kArcs) {
    q = Deref(p);
    // A field of a disjunction is read from its default. Without one there is no single vertex to
    // search, and the error stays incomplete, as later constraints may decide.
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
    // Absence is final only once the arcs are settled. Until then the field may still appear, so
    // the error is incomplete instead of an evaluation error.
    const bool incomplete = (q->flags & kPendingComp) != 0 || q->state < VState::kArcs;
    return {nullptr, Fail(incomplete ? ErrCode::kIncomplete : ErrCode::kEval, "undefined field: %s",
                          {Arg(rt_.Copy(rt_.labels().Name(label)))}, x->src)};
  }
  // An optional arc holds a constraint for a field that nobody has set, so there is no value to
  // refer to.
  if (a->optional()) {
    return {nullptr, Fail(ErrCode::kIncomplete, "cannot reference optional field: %s",
                          {Arg(rt_.Copy(rt_.labels().Name(label)))}, x->src)};
  }
  return {a, nullptr};
}

}  // namespace orvel::cue::detail
