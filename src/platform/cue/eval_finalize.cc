// Finalizing a vertex: closedness, struct validators and its first error.

#include <algorithm>

#include "platform/cue/eval_internal.h"

namespace orvel::cue::detail {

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

}  // namespace orvel::cue::detail
