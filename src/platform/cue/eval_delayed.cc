// Delayed work: comprehensions and the conjuncts that wait for other values.

#include "platform/cue/eval_internal.h"

namespace orvel::cue::detail {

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

}  // namespace orvel::cue::detail
