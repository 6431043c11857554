// A vertex's arcs: finding and adding them, and the lists they make.

#include <algorithm>

#include "platform/cue/eval_internal.h"

namespace orvel::cue::detail {

// Follows forwarding, and finds, adds and lists the arcs of a vertex. GetArc asks FindArc before
// it appends, and keeps up the kArcsInOrder flag and the label index that FindArc reads, so code
// that appends arcs by another way must keep both right. ListElems uses the same flag to skip
// sorting.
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
  // With defaults {false, true, false} this gives alts[1]; no default, or two, gives null, so
  // callers must check.
  return n == 1 ? Deref(found) : nullptr;
}

Vertex* Evaluator::FindArc(Vertex* v, Label label) const {
  // Under this flag the arc at position i has integer label i, so the id is the position and a
  // string label cannot be present.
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
    // One non-optional request makes the field regular for good; later optional ones do not undo
    // it.
    if (!optional) a->flags &= ~kArcOptional;
    return a;
  }
  a = NewVertex(v, label);
  a->src = src;
  if (optional) a->flags |= kArcOptional;
  // Labels 0, 1, 2 keep the flag; a string or label 5 next clears it, and it cannot return while
  // arcs remain.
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
  // RunDelayed applies patterns to the arcs it finds; a string arc added from then on gets them
  // here.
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
  // Arcs stand in insertion order here, so labels 2, 0, 1 must be sorted into element order.
  std::sort(out->begin(), out->end(),
            [](const Vertex* a, const Vertex* b) { return a->label.id() < b->label.id(); });
  return true;
}

int64_t Evaluator::FieldCount(Vertex* v) {
  int64_t n = 0;
  for (Vertex* a : v->arcs) {
    // Integer arcs and fields still optional are not counted.
    if (a->label.kind() == LabelKind::kString && !a->optional()) ++n;
  }
  return n;
}

}  // namespace orvel::cue::detail
