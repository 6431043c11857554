// Resolving disjunctions: the alternatives of a vertex and its defaults.

#include <algorithm>

#include "platform/cue/eval_internal.h"

namespace orvel::cue::detail {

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

}  // namespace orvel::cue::detail
