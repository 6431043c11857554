// Equality of values and vertices.

#include "platform/cue/eval_internal.h"

namespace orvel::cue::detail {

// Tests two values for structural equality. ValEqual goes kind by kind and hands vertices to
// VertexEqual, which finalizes both, follows their forwards and compares leaf values through
// ValEqual again or fields by recursing into itself. A difference in kind, size or a single part
// ends the walk with false.
bool Evaluator::ValEqual(const Val* a, const Val* b) {
  if (a == b) return true;
  if (a->kind != b->kind) return false;
  switch (a->kind) {
    case VK::kTop:
      return true;
    case VK::kBottom:
      // Bottoms match by pointer alone, in the test at the top.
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
      // AtomEqual tells integers from floats, so >1 and >1.0 are different bounds.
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
  // A vertex with a disjunction result equals nothing but itself.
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
      // Optional fields and labels that are not regular do not count towards equality.
      if (x->label.IsRegular() && !x->optional()) out.push_back(x);
    }
    return out;
  };
  std::vector<Vertex*> xa = regular(a), xb = regular(b);
  // With equal counts, looking up a's fields in b is enough: {x, y} against {x, z} passes here but
  // fails on y.
  if (xa.size() != xb.size()) return false;
  for (Vertex* x : xa) {
    Vertex* y = FindArc(b, x->label);
    if (y == nullptr || y->optional() || !VertexEqual(x, y)) return false;
  }
  return true;
}

}  // namespace orvel::cue::detail
