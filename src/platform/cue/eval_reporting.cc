// Reporting: values as text and errors as positioned problems.

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_join.h"
#include "platform/cue/eval_internal.h"
#include "platform/cue/quote.h"

namespace orvel::cue::detail {

// Writes a value as short text for messages, calling itself for the operands of bounds,
// validators, conjunctions and disjunctions. Structs and lists shrink to {...} and [...], which
// keeps a message short however large the value is.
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
      // Bytes borrow the string quoting, and just the outer quotes are exchanged: "ab" becomes
      // 'ab'. QuoteString must therefore return at least the two quotes, even for empty text.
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
      // A validator of arity 1 without arguments prints as its bare name. Any other gets
      // parentheses, even if the list between them is empty.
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
      // Stars are printed only where they tell alternatives apart. One default among three gives
      // *1 | 2 | 3; with three out of three, or none, no star is written.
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
      // An undecided disjunction of vertices has no single shape, so each alternative is shown by
      // its own, as in {...} | [...].
      if (w->x != nullptr && w->x->result != nullptr) {
        std::string out;
        for (size_t i = 0; i < w->x->result->alts.size(); ++i) {
          if (i > 0) out.append(" | ");
          out.append(IsList(w->x->result->alts[i]) ? "[...]" : "{...}");
        }
        return out;
      }
      if (IsList(w)) return "[...]";
      // The leaf value is read only from kArcs on. A vertex in an earlier state prints as {...},
      // even if it turns out to be a scalar.
      if (w->state >= VState::kArcs && IsLeaf(w)) return ValText(LeafValue(w));
      return "{...}";
    }
  }
  return "?";
}

std::vector<std::string> Evaluator::PathOf(const Vertex* v) const {
  std::vector<std::string> out;
  for (; v != nullptr; v = v->parent) {
    // Vertices without a label add no path element. Labels are gathered from the inside out, hence
    // the reversal at the end; a null v gives an empty path.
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
        // Values become text at this point, so the finished problem keeps no pointer to them.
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
  // One budget covers the whole tree of reasons under e. It is passed down by reference, so
  // sibling disjunctions draw on the same count.
  size_t left = kMaxReasons;
  ExpandReasons(e, out, left);
  if (left == 0) {
    out.push_back(
        ToProblem(NewErr(ErrCode::kLimit, "too many reasons: only the first %d were looked at",
                         {Arg(static_cast<int64_t>(kMaxReasons))}, e->pos, e->at)));
  }
}

void Evaluator::ExpandReasons(const ErrRec* e, std::vector<Problem>& out, size_t& left) {
  // Only errors without reasons of their own cost budget. They come out as they are, and the
  // wrapping is done by the levels above.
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
      // The part of the reason's path below the disjunction goes into the message: for a
      // disjunction at hosts.web and a reason at hosts.web.check, that is "check". Testing the
      // size first keeps std::equal from reading past the end of a shorter path.
      if (at.size() > path.size() && std::equal(path.begin(), path.end(), at.begin())) {
        rel.assign(at.begin() + static_cast<ptrdiff_t>(path.size()), at.end());
      }
      Problem w = rel.empty() ? Problem::Wrap(std::move(p), "empty disjunction")
                              : Problem::Wrap(std::move(p), "empty disjunction: %s",
                                              {absl::StrJoin(rel, ".")});
      // The wrapped problem is filed under the disjunction itself, as the place of the reason is
      // already in its message.
      w.path = path;
      // Reasons count as alike when they print alike.
      if (seen.insert(w.Print()).second) out.push_back(std::move(w));
    }
  }
}

void Evaluator::AppendProblems(const ErrRec* chain, ProblemList& out) {
  // The chain is reported from its far end, so the record at its head comes out last.
  std::vector<const ErrRec*> in_order;
  for (const ErrRec* e = chain; e != nullptr; e = e->next) in_order.push_back(e);
  std::reverse(in_order.begin(), in_order.end());
  for (const ErrRec* e : in_order) {
    // A delay marks a vertex that was not ready when SelectArc asked for it. It has an empty
    // format and nothing to tell the user.
    if (e->code == ErrCode::kDelay) continue;
    // The limit is tested per error, not per problem, so one error with many reasons can carry the
    // list past it. Comparing the last format keeps a further call on a full list from adding the
    // note twice.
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
