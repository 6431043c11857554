// Struct, list and call conjuncts: their fields, patterns and elements.

#include <re2/re2.h>

#include <algorithm>

#include "platform/cue/eval_internal.h"

namespace orvel::cue::detail {

// Spreads a struct literal over v: fields become conjuncts of arcs, embeddings become conjuncts of
// v itself, and declarations whose labels need evaluating are queued. The new environment points
// at v, so references inside the literal find the arcs of the merged struct, including those that
// other literals add.
void Evaluator::AddStruct(Vertex* v, const StructExpr* s, Env* env, const CloseNode* ci) {
  Env* ne = NewEnv(env, v);
  // A literal without fields leaves the kind open, so that an embedded value can decide it.
  if (s->has_fields) MeetKind(v, kStructKind, s);
  StructExtra* ex = SExtra(v);
  // Taken before the push, so it is the index of the entry added next. Patterns, embeddings and
  // delayed declarations use it to name their literal.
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
        // Unlike a field, a let passes no close node on to its value.
        AddConjunct(arc, Conjunct{d.value, ne, nullptr});
        break;
      }
      case DeclKind::kPattern: {
        ex->patterns.push_back(rt_.arena(), PatternInfo{&d, ne, ci, si});
        // From kDelayed on, arcs that already exist must be matched here, or the new pattern would
        // miss them. Both vectors are indexed afresh on each turn, as matching evaluates
        // expressions.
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
        // The label or the number of fields depends on evaluation, which may read other fields of
        // v. The work is kept with its environment and close node until those are in place.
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
  // Patterns constrain string labels only; list indexes, for one, pass by untouched.
  if (arc->label.kind() != LabelKind::kString) return;
  if (!MatchPattern(p, arc->label)) return;
  Env* env = p.env;
  if (p.decl->flags & kDeclAlias) {
    // The alias is bound to the label's text in an environment around the value. With
    // [Name=string]: {id: Name}, the arc web gets id: "web".
    env = BindingEnv(p.env, {MakeString(rt_.labels().StringOf(arc->label), arc->src)});
  }
  AddConjunct(arc, Conjunct{p.decl->value, env, p.ci});
}

bool Evaluator::MatchPattern(PatternInfo& p, Label label) {
  // The label expression is evaluated on first use and kept in p, which is why p is passed by
  // non-const reference.
  if (p.pattern == nullptr) {
    const Val* pv = Eval(p.decl->label_expr, p.env);
    if (pv->kind == VK::kVertex) {
      Vertex* w = static_cast<const VertexVal*>(pv)->v;
      Process(w);
      w = Deref(w);
      // A pattern given by reference is reduced to its scalar. A vertex that is not a leaf stays a
      // vertex and matches nothing below.
      pv = IsLeaf(w) ? LeafValue(w) : pv;
    }
    p.pattern = pv;
  }
  const Val* pv = p.pattern;
  if (pv->kind == VK::kTop) return true;
  if (pv->kind == VK::kType) return (pv->mask & kStringKind) != 0;
  if (pv->kind == VK::kBound && static_cast<const BoundVal*>(pv)->op == Op::kMatch) {
    const std::string_view s = rt_.labels().StringOf(label);
    // The match is unanchored: =~"web" accepts my-web-1, and ^ or $ must be written to pin it
    // down.
    return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()),
                                  *static_cast<const BoundVal*>(pv)->re);
  }
  if (pv->kind == VK::kVertex || pv->kind == VK::kBottom) return false;
  // Other patterns are tested by unification: "a" | "b" meets the label b without conflict and so
  // matches, while c gives bottom.
  const Val* r = Meet(pv, MakeString(rt_.labels().StringOf(label), Src{}));
  return r->kind != VK::kBottom;
}

void Evaluator::AddList(Vertex* v, const ListExpr* l, Env* env, const CloseNode* ci) {
  MeetKind(v, kListKind, l);
  // Comprehensions may read fields that are not ready while v is processing, so the whole literal
  // is put off. Called again in a later state, the same literal is expanded below.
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
  // Counts elements after expansion, not as written: [1, for x in [2, 3] {x}, 4] fills the indexes
  // 0 to 3 and leaves 4.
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
      // The length is checked before any arc is made for the comprehension, so a refused one adds
      // no elements.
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
    // An open list sets a lower bound: [1, 2, ...int] needs at least 2 elements, and its type
    // applies from index 2.
    ls2.min_len = std::max(ls2.min_len, idx);
  } else {
    // A negative closed_len means that no closed list has been seen. [1, 2] & [1, 2, 3] fails with
    // lengths 2 and 3, and the failed flag keeps FinishList from reporting the lengths again.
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

// Settles the length and then hands the ellipsis types to the elements. It relies on the bounds
// that AddList gathers, so the literals must have been added first.
void Evaluator::FinishList(Vertex* v) {
  if (!IsList(v)) return;
  ListState& ls = *v->x->list;
  int64_t arcs = 0;
  for (Vertex* a : v->arcs) {
    if (a->label.kind() == LabelKind::kInt) arcs = std::max<int64_t>(arcs, a->label.id() + 1);
  }
  const int64_t open_len = std::max(ls.min_len, arcs);
  // Catches an open list that asks for more than a closed one has: [1, 2] & [_, _, _, ...] gives 2
  // and 3.
  if (ls.closed_len >= 0 && open_len > ls.closed_len && !ls.failed) {
    AddNewErr(v, NewErr(ErrCode::kEval, "incompatible list lengths (%d and %d)",
                        {Arg(ls.closed_len), Arg(open_len)}, ls.closed_src->src, v));
  }
  const int64_t n = ls.closed_len >= 0 ? ls.closed_len : open_len;
  for (const ListState::Ellipsis& e : ls.ellipses) {
    if (e.type->kind == X::kTop) continue;
    // For [1, ...int] & [_, 5, 6], start is 1 and n is 3, so int is added to elements 1 and 2.
    for (int64_t i = e.start; i < n; ++i) {
      Vertex* arc = FindArc(v, rt_.labels().Index(static_cast<uint32_t>(i)));
      if (arc != nullptr) AddConjunct(arc, Conjunct{e.type, e.env, e.ci});
    }
  }
}

// Treats close, and and or with one argument as ways of adding conjuncts to v, which keeps
// environments and close nodes attached. Other calls are evaluated to a value first.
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
        // The elements of such a list are known without evaluating it, so they can be used as
        // expressions. and([a, b]) acts as a & b, and and([]) adds nothing.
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
            // No alternative is a default. The flags are chars because std::vector<bool> packs its
            // bits and cannot be viewed as a span.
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
        // An argument that failed keeps its own error; one that is merely no list gets a new one.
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
      // The alternatives are marked alike, so none is preferred; ValText prints no star for such a
      // disjunction.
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

}  // namespace orvel::cue::detail
