// Evaluating expressions to values: operators, interpolation and calls.

#include <re2/re2.h>

#include <cstring>

#include "platform/cue/eval_internal.h"

namespace orvel::cue::detail {

// Turns expressions into values. Eval dispatches on the expression's kind: structs, lists,
// conjunctions and disjunctions become new root vertices, references go through Resolve, and
// operators, interpolations and calls have their own methods. Operators and interpolations get
// their operands from ConcreteOf, which reduces a value to an atom, a struct or list vertex, or a
// bottom. Failures travel as bottom values, so a caller has to test for kBottom before it looks at
// an operand's content. Compare and Arith rely on EvalBinary having done so.
const Val* Evaluator::Eval(const Expr* x, Env* env) {
  switch (x->kind) {
    case X::kTop:
      return top_;
    case X::kAtom:
      return static_cast<const AtomExpr*>(x)->val;
    case X::kType: {
      auto* t = rt_.New<Val>(VK::kType);
      t->mask = static_cast<const TypeExpr*>(x)->mask;
      t->src = x->src;
      return t;
    }
    case X::kStruct:
    case X::kList:
    case X::kConj:
    case X::kDisj:
      return MakeVertex(NewRoot(x, env), x->src);
    case X::kFieldRef:
    case X::kBindingRef:
    case X::kSelector:
    case X::kIndex:
    case X::kVertexRef: {
      Ref r = Resolve(x, env);
      // Resolve gives either a vertex, which is wrapped with the source of this reference, or a
      // value that is passed on as it is.
      return r.v != nullptr ? MakeVertex(r.v, x->src) : r.val;
    }
    case X::kCall: {
      const auto* c = static_cast<const CallX*>(x);
      if (c->fn->kind == X::kBuiltin) {
        const Builtin* b = static_cast<const BuiltinExpr*>(c->fn)->fn;
        // These three calls become a vertex with the call as its expression, as struct literals
        // do, instead of going to EvalCall. The empty package keeps a package's function of the
        // same name out.
        if (b->pkg.empty() && (b->name == "close" || b->name == "and" || b->name == "or")) {
          return MakeVertex(NewRoot(x, env), x->src);
        }
      }
      return EvalCall(c, env);
    }
    case X::kUnary:
      return EvalUnary(static_cast<const UnaryX*>(x), env);
    case X::kBinary:
      return EvalBinary(static_cast<const BinaryX*>(x), env);
    case X::kInterp:
      return EvalInterp(static_cast<const InterpExpr*>(x), env);
    case X::kBuiltin: {
      const Builtin* b = static_cast<const BuiltinExpr*>(x)->fn;
      // A validator whose one parameter is the value under test needs no call to be usable, so its
      // bare name already makes a ValidatorVal. EvalCall makes the same kind of value when other
      // arguments are given.
      if (b->validator && b->arity == 1) {
        auto* v = rt_.New<ValidatorVal>();
        v->fn = b;
        v->src = x->src;
        return v;
      }
      return Fail(ErrCode::kEval, "cannot use builtin %s as a value", {Arg(b->name)}, x->src);
    }
    case X::kUnsupported:
      return Fail(ErrCode::kUnsupported, "unsupported: %s",
                  {Arg(static_cast<const UnsupportedExpr*>(x)->what)}, x->src);
    case X::kCompElem:
      break;
  }
  return Fail(ErrCode::kUnsupported, "unsupported: expression", {}, x->src);
}

// Reduces v to something an operator can work on. Atoms and bottoms come back unchanged, and
// vertices go to ConcreteVertex. Types, bounds and other open values give kIncomplete, which
// IsReal does not count as a real error.
const Val* Evaluator::Concrete(const Val* v, Src at) {
  switch (v->kind) {
    case VK::kNull:
    case VK::kBool:
    case VK::kNum:
    case VK::kString:
    case VK::kBytes:
    case VK::kBottom:
      return v;
    case VK::kVertex:
      return ConcreteVertex(static_cast<const VertexVal*>(v)->v, v, v->src, at);
    case VK::kDisj: {
      const auto* d = static_cast<const DisjVal*>(v);
      const Val* found = nullptr;
      // Exactly one marked default decides. For *1 | 2 the count is 1 and the result is 1; for *1
      // | *2 | 3 it is 2, so the disjunction stays unresolved.
      int n = 0;
      for (size_t i = 0; i < d->alts.size(); ++i) {
        if (d->defaults[i]) {
          found = d->alts[i];
          ++n;
        }
      }
      if (n == 1) return Concrete(found, at);
      if (d->alts.size() == 1) return Concrete(d->alts[0], at);
      return Fail(ErrCode::kIncomplete, "unresolved disjunction %s", {Arg(v)}, at);
    }
    default:
      return Fail(ErrCode::kIncomplete, "incomplete value %s", {Arg(v)}, at);
  }
}

// Concrete of the vertex w, as the value `self` (or, when null, a new one
// at src) names it.
const Val* Evaluator::ConcreteVertex(Vertex* w, const Val* self, Src src, Src at) {
  // Kept to tell below whether a forward or a default has led to another vertex.
  Vertex* const named = w;
  // A vertex still being worked on was reached again from its own evaluation. This has to be
  // tested before Process is called on it.
  if (w->state == VState::kProcessing || w->state == VState::kDelayed) {
    return Fail(ErrCode::kCycle, "cycle error", {}, at);
  }
  Process(w);
  w = Deref(w);
  // The oldest real error stands for the vertex. Incomplete ones are passed over here, as the
  // value may still turn out usable.
  if (const ErrRec* e = FirstReal(w->leaf.err)) return MakeBottom(const_cast<ErrRec*>(e));
  if (w->x != nullptr && w->x->result != nullptr) {
    // With a disjunction result the default takes the vertex's place; without one the operand is
    // incomplete.
    Vertex* d = DefaultOf(w);
    if (d == nullptr) {
      return Fail(ErrCode::kIncomplete, "unresolved disjunction %s", {Arg(MakeVertex(w, w->src))},
                  at);
    }
    w = d;
  }
  // A struct or list is concrete as a vertex, whatever its fields hold. The caller's value is
  // reused just when it still names the vertex arrived at.
  if (!IsLeaf(w)) return w == named && self != nullptr ? self : MakeVertex(w, src);
  // The leaf may itself hold a type, bound or disjunction, so it is reduced in turn.
  return Concrete(LeafValue(w), at);
}

// Concrete(Eval(x, env), at), without a value made for a reference that
// names a vertex: operands and conditions are mostly such references.
const Val* Evaluator::ConcreteOf(const Expr* x, Env* env, Src at) {
  switch (x->kind) {
    case X::kFieldRef:
    case X::kBindingRef:
    case X::kSelector:
    case X::kIndex:
    case X::kVertexRef: {
      const Ref r = Resolve(x, env);
      if (r.v == nullptr) return Concrete(r.val, at);
      return ConcreteVertex(r.v, nullptr, x->src, at);
    }
    default:
      return Concrete(Eval(x, env), at);
  }
}

const Val* Evaluator::EvalUnary(const UnaryX* u, Env* env) {
  // The mark of a default means nothing outside a disjunction's alternatives. It is dropped before
  // the operand has to be concrete, so *int still yields the type.
  if (u->op == Op::kMul) return Eval(u->x, env);
  const Val* v = ConcreteOf(u->x, env, u->src);
  if (v->kind == VK::kBottom) return v;
  switch (u->op) {
    case Op::kSub:
    case Op::kAdd:
      if (v->kind != VK::kNum) break;
      if (u->op == Op::kAdd) return v;
      // The sign changes but the integer flag is carried over: 3 gives the integer -3, 3.0 a
      // float.
      return MakeNum(AsNum(v)->d.Neg(), AsNum(v)->is_int(), u->src);
    case Op::kNot:
      if (v->kind != VK::kBool) break;
      return MakeBool(!AsBool(v), u->src);
    case Op::kLess:
    case Op::kLessEqual:
    case Op::kGreater:
    case Op::kGreaterEqual:
    case Op::kNotEqual:
    case Op::kMatch:
    case Op::kNotMatch: {
      // Ordering bounds need a number, string or bytes and match bounds a string. != also takes
      // null and booleans, leaving vertices to be turned away separately.
      const bool order = u->op != Op::kNotEqual && u->op != Op::kMatch && u->op != Op::kNotMatch;
      if (order && v->kind != VK::kNum && v->kind != VK::kString && v->kind != VK::kBytes) break;
      if ((u->op == Op::kMatch || u->op == Op::kNotMatch) && v->kind != VK::kString) break;
      if (v->kind == VK::kVertex) break;
      auto* b = rt_.New<BoundVal>();
      b->op = u->op;
      b->rhs = v;
      b->src = u->src;
      // The pattern is compiled with the bound, so a malformed one is reported where it is
      // written, and the compiled form stays with the bound.
      if (u->op == Op::kMatch || u->op == Op::kNotMatch) {
        std::string error;
        b->re = rt_.Regexp(AsStr(v)->s, &error);
        if (b->re == nullptr) {
          return Fail(ErrCode::kEval, "invalid regular expression %s: %s",
                      {Arg(v), Arg(rt_.Copy(error))}, u->src);
        }
      }
      return b;
    }
    default:
      break;
  }
  return Fail(ErrCode::kEval, "invalid operand %s to '%s'", {Arg(v), Arg(OpText(u->op))}, u->src);
}

const Val* Evaluator::EvalBinary(const BinaryX* b, Env* env) {
  // The logical operators come first because they may skip the right operand: false && y returns
  // false without evaluating y, even if y would fail.
  if (b->op == Op::kAnd || b->op == Op::kOr) {
    const Val* x = ConcreteOf(b->x, env, b->x->src);
    if (x->kind == VK::kBottom) return x;
    if (x->kind != VK::kBool) {
      return Fail(ErrCode::kEval, "invalid operand %s to '%s'", {Arg(x), Arg(OpText(b->op))},
                  b->src);
    }
    if (b->op == Op::kAnd ? !AsBool(x) : AsBool(x)) return x;
    const Val* y = ConcreteOf(b->y, env, b->y->src);
    if (y->kind == VK::kBottom) return y;
    if (y->kind != VK::kBool) {
      return Fail(ErrCode::kEval, "invalid operand %s to '%s'", {Arg(y), Arg(OpText(b->op))},
                  b->src);
    }
    // The left side did not decide, so the right one is the result: true && y is y, and so is
    // false || y.
    return y;
  }
  // Operands are evaluated left to right, so when both fail the left one's error is returned.
  const Val* x = ConcreteOf(b->x, env, b->x->src);
  if (x->kind == VK::kBottom) return x;
  const Val* y = ConcreteOf(b->y, env, b->y->src);
  if (y->kind == VK::kBottom) return y;
  switch (b->op) {
    case Op::kEqual:
    case Op::kNotEqual:
    case Op::kLess:
    case Op::kLessEqual:
    case Op::kGreater:
    case Op::kGreaterEqual:
    case Op::kMatch:
    case Op::kNotMatch:
      return Compare(b->op, x, y, b->src);
    default:
      return Arith(b->op, x, y, b->src);
  }
}

// Compares two operands that are already concrete and not bottoms. Matching, equality and ordering
// each accept different pairs of kinds; the rest end in bad().
const Val* Evaluator::Compare(Op op, const Val* a, const Val* b, Src src) {
  auto bad = [&]() {
    return Fail(ErrCode::kEval, "invalid operands %s and %s to '%s'",
                {Arg(a), Arg(b), Arg(OpText(op))}, src);
  };
  if (op == Op::kMatch || op == Op::kNotMatch) {
    if (a->kind != VK::kString || b->kind != VK::kString) return bad();
    std::string error;
    const re2::RE2* re = rt_.Regexp(AsStr(b)->s, &error);
    if (re == nullptr) {
      return Fail(ErrCode::kEval, "invalid regular expression %s: %s",
                  {Arg(b), Arg(rt_.Copy(error))}, src);
    }
    const std::string_view s = AsStr(a)->s;
    // The match is unanchored: "abc" matches the pattern b. A pattern has to carry ^ and $ to
    // cover the whole string.
    const bool m = re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re);
    return MakeBool(op == Op::kMatch ? m : !m, src);
  }
  if (!a->IsAtom() || !b->IsAtom()) return bad();
  if (op == Op::kEqual || op == Op::kNotEqual) {
    bool eq;
    // Null may be compared with an atom of another kind and is then unequal, whereas 1 == "1" is
    // an error.
    if (a->kind == VK::kNull || b->kind == VK::kNull) {
      eq = a->kind == b->kind;
    } else if (a->kind == VK::kNum && b->kind == VK::kNum) {
      // Numbers compare by value alone, so 1 == 1.0 holds here. AtomEqual would say no, since it
      // sets integers and floats apart.
      eq = AsNum(a)->d == AsNum(b)->d;
    } else if (a->kind != b->kind) {
      return bad();
    } else {
      eq = AtomEqual(a, b);
    }
    return MakeBool(op == Op::kEqual ? eq : !eq, src);
  }
  std::strong_ordering c = std::strong_ordering::equal;
  if (a->kind == VK::kNum && b->kind == VK::kNum) {
    c = AsNum(a)->d.Compare(AsNum(b)->d);
  } else if ((a->kind == VK::kString && b->kind == VK::kString) ||
             (a->kind == VK::kBytes && b->kind == VK::kBytes)) {
    // Strings and bytes are ordered byte by byte, not as numbers: "10" sorts before "9". Comparing
    // with 0 turns the int result into an ordering.
    c = AsStr(a)->s.compare(AsStr(b)->s) <=> 0;
  } else {
    return bad();
  }
  bool r = false;
  switch (op) {
    case Op::kLess:
      r = c < 0;
      break;
    case Op::kLessEqual:
      r = c <= 0;
      break;
    case Op::kGreater:
      r = c > 0;
      break;
    case Op::kGreaterEqual:
      r = c >= 0;
      break;
    default:
      break;
  }
  return MakeBool(r, src);
}

// Handles numbers first, then joining strings or bytes, repeating strings, and joining or
// repeating lists. A pair that fits none of these falls through to bad().
const Val* Evaluator::Arith(Op op, const Val* a, const Val* b, Src src) {
  auto bad = [&]() {
    return Fail(ErrCode::kEval, "invalid operands %s and %s to '%s'",
                {Arg(a), Arg(b), Arg(OpText(op))}, src);
  };
  if (a->kind == VK::kNum && b->kind == VK::kNum) {
    const Decimal& x = AsNum(a)->d;
    const Decimal& y = AsNum(b)->d;
    const bool ints = AsNum(a)->is_int() && AsNum(b)->is_int();
    std::optional<Decimal> r;
    switch (op) {
      case Op::kAdd:
        r = x.Add(y);
        break;
      case Op::kSub:
        r = x.Sub(y);
        break;
      case Op::kMul:
        r = x.Mul(y);
        break;
      case Op::kDiv:
        if (y.IsZero()) return Fail(ErrCode::kEval, "division by zero", {}, src);
        r = x.Quo(y);
        break;
      default:
        return bad();
    }
    // An empty result from the decimal operation is reported as a number out of range.
    if (!r) return Fail(ErrCode::kEval, "number out of range", {}, src);
    // Two integers give an integer except under division: 6 / 2 is the float 3.0. Integer results
    // are kept as computed, while floats are rounded.
    const bool is_int = ints && op != Op::kDiv;
    return MakeNum(is_int ? *r : r->RoundFloat(), is_int, src);
  }
  if (op == Op::kAdd && a->kind == b->kind && (a->kind == VK::kString || a->kind == VK::kBytes)) {
    // The combined size is put to the limit before memory is taken for the result.
    if (const Val* refused =
            RefuseString(AsStr(a)->s.size() + AsStr(b)->s.size(), src, a->kind == VK::kBytes)) {
      return refused;
    }
    const std::string_view x = AsStr(a)->s, y = AsStr(b)->s;
    return MakeStringWith(x.size() + y.size(), src, a->kind == VK::kBytes, [&](char* out) {
      // An empty view may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!x.empty()) std::memcpy(out, x.data(), x.size());
      if (!y.empty()) std::memcpy(out + x.size(), y.data(), y.size());
    });
  }
  if (op == Op::kMul && ((a->kind == VK::kString && b->kind == VK::kNum) ||
                         (a->kind == VK::kNum && b->kind == VK::kString))) {
    // Either order is accepted: "ab" * 3 and 3 * "ab" both give "ababab".
    const Val* s = a->kind == VK::kString ? a : b;
    const Val* n = a->kind == VK::kNum ? a : b;
    const auto count = AsNum(n)->is_int() ? AsNum(n)->d.ToInt64() : std::nullopt;
    if (!count || *count < 0 || *count * static_cast<int64_t>(AsStr(s)->s.size()) > (1 << 24)) {
      return bad();
    }
    std::string out;
    for (int64_t i = 0; i < *count; ++i) out.append(AsStr(s)->s);
    return MakeString(out, src);
  }
  if (a->kind == VK::kVertex && (op == Op::kAdd || op == Op::kMul)) {
    std::vector<Vertex*> xs, ys;
    if (!ListElems(static_cast<const VertexVal*>(a)->v, &xs)) return bad();
    std::vector<Vertex*> out;
    if (op == Op::kAdd) {
      if (b->kind != VK::kVertex || !ListElems(static_cast<const VertexVal*>(b)->v, &ys)) {
        return bad();
      }
      // As with strings, the size is checked before the elements are gathered.
      if (const Val* refused = RefuseList(xs.size() + ys.size(), src)) return refused;
      out.reserve(xs.size() + ys.size());
      out.insert(out.end(), xs.begin(), xs.end());
      out.insert(out.end(), ys.begin(), ys.end());
    } else {
      if (b->kind != VK::kNum || !AsNum(b)->is_int()) return bad();
      const auto count = AsNum(b)->d.ToInt64();
      if (!count || *count < 0 || *count * static_cast<int64_t>(xs.size()) > (1 << 20)) {
        return bad();
      }
      for (int64_t i = 0; i < *count; ++i) out.insert(out.end(), xs.begin(), xs.end());
    }
    // The gathered vertices are the operands' own elements, so repeating a list names the same
    // vertices several times.
    return MakeListOf(out, src);
  }
  return bad();
}

const Val* Evaluator::EvalInterp(const InterpExpr* in, Env* env) {
  // Fragments and expressions alternate, starting and ending with a fragment, so frags must hold
  // one more entry than exprs. With fragments "a", "-" and "b" around the values 1 and 2, the
  // result is "a1-2b".
  std::string out(in->frags[0]);
  for (size_t i = 0; i < in->exprs.size(); ++i) {
    const Val* v = ConcreteOf(in->exprs[i], env, in->exprs[i]->src);
    switch (v->kind) {
      case VK::kBottom:
        return v;
      case VK::kString:
      case VK::kBytes:
        if (const Val* refused =
                RefuseString(out.size() + AsStr(v)->s.size(), in->src, in->bytes)) {
          return refused;
        }
        out.append(AsStr(v)->s);
        break;
      case VK::kNum:
        out.append(AsNum(v)->d.String(AsNum(v)->is_int()));
        break;
      case VK::kBool:
        out.append(AsBool(v) ? "true" : "false");
        break;
      // Null, structs and lists have no text form here. Values that are merely incomplete have
      // already left as bottoms above.
      default:
        return Fail(ErrCode::kEval, "invalid interpolation: cannot use %s as a string", {Arg(v)},
                    in->exprs[i]->src);
    }
    out.append(in->frags[i + 1]);
  }
  return MakeString(out, in->src, in->bytes);
}

const Val* Evaluator::EvalCall(const CallX* c, Env* env) {
  // Evaluating the callee serves just to report the error: its own bottom if it fails, otherwise
  // the value that cannot be called.
  if (c->fn->kind != X::kBuiltin) {
    const Val* f = Eval(c->fn, env);
    if (f->kind == VK::kBottom) return f;
    return Fail(ErrCode::kEval, "cannot call non-function %s", {Arg(f)}, c->src);
  }
  const Builtin* b = static_cast<const BuiltinExpr*>(c->fn)->fn;
  const int n = static_cast<int>(c->args.size());
  // A full call gets its arguments from Eval, not ConcreteOf, so the builtin may be handed open
  // values or bottoms and has to deal with them itself.
  if (n == b->arity) {
    std::vector<const Val*> args;
    for (const Expr* a : c->args) args.push_back(Eval(a, env));
    return b->call(*this, *b, args, c->src);
  }
  // One argument short, a validator becomes a constraint: with arity 2 and one argument given, the
  // value under test is still to come. CheckStructValidators puts it ahead of the stored arguments
  // when it makes the call.
  if (b->validator && n + 1 == b->arity) {
    std::vector<const Val*> args;
    for (const Expr* a : c->args) {
      const Val* v = ConcreteOf(a, env, a->src);
      if (v->kind == VK::kBottom) return v;
      args.push_back(v);
    }
    auto* v = rt_.New<ValidatorVal>();
    v->fn = b;
    // The vector is local, so the arguments are copied into the runtime for the validator to keep.
    v->args = rt_.CopySpan<const Val*>(args);
    v->src = c->src;
    return v;
  }
  return Fail(ErrCode::kEval, "wrong number of arguments in call to %s (have %d, want %d)",
              {Arg(b->name), Arg(static_cast<int64_t>(n)), Arg(static_cast<int64_t>(b->arity))},
              c->src);
}

}  // namespace orvel::cue::detail
