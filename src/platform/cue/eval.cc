/*
 * Tells, without evaluating anything, whether a reference goes through a definition, and sets up a
 * new evaluator.
 */
#include "platform/cue/eval.h"

#include "platform/cue/eval_internal.h"

namespace orvel::cue::detail {

bool IsDefRef(const Expr* x) {
  switch (x->kind) {
    case X::kFieldRef:
      return static_cast<const RefExpr*>(x)->label.IsDef();
    // `#a.b` counts too: `b` is no definition, but the recursion reaches `#a`.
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

// rt is held by reference, so it must outlive the evaluator.
Evaluator::Evaluator(Runtime& rt) : rt_(rt) { top_ = rt.New<Val>(VK::kTop); }

}  // namespace orvel::cue::detail
