#pragma once
// The evaluator over the value model (platform/cue/model.h); internal to
// this folder. One Evaluator works on one Runtime, on one thread.

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "platform/cue/limits.h"
#include "platform/cue/model.h"

namespace orvel::cue::detail {

class Evaluator {
 public:
  explicit Evaluator(Runtime& rt);
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  Runtime& rt() { return rt_; }

  // What evaluation may spend before it gives up with a problem: a
  // configuration that would not terminate must still end.
  void SetLimits(const Limits& limits) {
    limits_ = limits;
    budget_ = limits.eval_budget;
    built_left_ = limits.built_bytes;
  }
  const Limits& limits() const { return limits_; }
  // Whether e is the error of a spent budget, which every vertex met
  // afterwards carries: worth reporting once.
  static bool IsBudgetErr(const ErrRec* e);
  // Null when a string or bytes value of n bytes may be made; otherwise
  // the error that refuses it, at src. Counts nothing: see MakeString.
  const Val* RefuseString(size_t n, Src src, bool bytes = false);
  // The same for a list of n elements, which it counts against the budget.
  const Val* RefuseList(size_t n, Src src);

  // ---- vertices
  Vertex* NewVertex(Vertex* parent, Label label);
  // A vertex with no parent made of one conjunct.
  Vertex* NewRoot(const Expr* x, Env* env, const CloseNode* ci = nullptr);
  // Adds the conjuncts, runs comprehensions and resolves disjunctions:
  // afterwards the arcs and the leaf are known.
  void Process(Vertex* v);
  // Process, then closedness, and every regular, hidden and definition arc
  // in turn (optional fields stay as they are).
  void Finalize(Vertex* v);
  // The alternative a resolved disjunction came to, or v itself.
  static Vertex* Deref(Vertex* v);
  // The default alternative of a vertex with several alternatives left,
  // the vertex itself when it has one; null when no single default exists.
  Vertex* DefaultOf(Vertex* v);
  Vertex* FindArc(Vertex* v, Label label) const;
  // Whether v (processed) holds no struct and no list.
  bool IsLeaf(Vertex* v);
  // The value of a processed leaf vertex: an atom, constraints, a
  // disjunction of what is left, or a bottom.
  const Val* LeafValue(Vertex* v);
  const Val* LeafToVal(const Leaf& l);

  // The vertex a reference names, or null when it names none.
  Vertex* ResolveVertex(const Expr* x, Env* env) { return Resolve(x, env).v; }

  // ---- values
  const Val* Eval(const Expr* x, Env* env);
  // An atom, a VertexVal of a struct or list, or a bottom: references are
  // evaluated and a disjunction gives its default.
  const Val* Concrete(const Val* v, Src at);

  const Val* Top();
  const Val* MakeBool(bool b, Src src);
  const Val* MakeNum(const Decimal& d, bool is_int, Src src);
  const Val* MakeInt(int64_t i, Src src) { return MakeNum(Decimal::FromInt(i), true, src); }
  // A string or bytes value; an error when it is over the size limit or
  // the budget of built bytes is spent.
  const Val* MakeString(std::string_view s, Src src, bool bytes = false);
  // The same for n bytes that fill(char*) writes in place: a long text is
  // built once, where it stays.
  template <class F>
  const Val* MakeStringWith(size_t n, Src src, bool bytes, F&& fill) {
    if (const Val* refused = RefuseString(n, src, bytes)) return refused;
    built_left_ -= static_cast<int64_t>(n);
    char* text = n == 0 ? nullptr : static_cast<char*>(rt_.arena().Allocate(n, 1));
    if (n != 0) fill(text);
    auto* v = rt_.New<StrVal>(bytes ? VK::kBytes : VK::kString);
    v->s = std::string_view(text, n);
    v->src = src;
    return v;
  }
  const Val* MakeVertex(Vertex* v, Src src);
  // A closed list of the given element values, as a vertex; an error when
  // it is over the length limit or the budget is spent.
  const Val* MakeList(std::span<const Val* const> elems, Src src);
  // The same for elements that are vertices, each referred to from src.
  const Val* MakeListOf(std::span<Vertex* const> elems, Src src);
  Vertex* ElementOrigin(Vertex* e);
  const Val* MakeBottom(ErrRec* e);
  ErrRec* NewErr(ErrCode code, const char* format, std::initializer_list<ErrArg> args, Src pos,
                 const Vertex* at = nullptr);
  const Val* Fail(ErrCode code, const char* format, std::initializer_list<ErrArg> args, Src pos) {
    return MakeBottom(NewErr(code, format, args, pos));
  }
  static ErrArg Arg(const Val* v) { return ErrArg::Of(v); }
  static ErrArg Arg(std::string_view s) { return ErrArg::Of(s); }
  static ErrArg Arg(int64_t i) { return ErrArg::Of(i); }

  // Meets two leaf values (no vertices); a bottom on conflict.
  const Val* Meet(const Val* a, const Val* b);
  bool ValEqual(const Val* a, const Val* b);
  bool VertexEqual(Vertex* a, Vertex* b);

  // ---- reporting
  std::string ValText(const Val* v);
  std::vector<std::string> PathOf(const Vertex* v) const;
  // The problems of an error chain, in order.
  void AppendProblems(const ErrRec* e, ProblemList& out);
  Problem ToProblem(const ErrRec* e);
  void ExpandProblem(const ErrRec* e, std::vector<Problem>& out);
  // ExpandProblem without its last line, reporting at most `left` failed
  // alternatives, which it counts down.
  void ExpandReasons(const ErrRec* e, std::vector<Problem>& out, size_t& left);
  // The first non-incomplete error in v's finalized subtree (regular,
  // hidden and definition arcs), or null.
  const ErrRec* FirstError(Vertex* v);

  // For builtins: the number of regular, non-optional fields of a struct.
  int64_t FieldCount(Vertex* v);
  // The elements of a processed list vertex in order; false when v is not a
  // list.
  bool ListElems(Vertex* v, std::vector<Vertex*>* out);
  bool IsList(Vertex* v);

 private:
  struct Ref {
    Vertex* v = nullptr;
    const Val* val = nullptr;
  };

  // What a vertex needs only while it is processed: the disjunctions met,
  // the vertices brought in and the work put off until its conjuncts are
  // in. Kept off the vertex and reused, as no vertex needs it afterwards.
  struct Work {
    Vertex* v = nullptr;
    std::vector<PendingDisj> disj;
    std::vector<Expansion> expanded;
    std::vector<Delayed> delayed;
  };
  Work& BeginWork(Vertex* v);
  // The work of v, which is being processed.
  Work& WorkOf(Vertex* v);

  bool WithinBudget(Vertex* v);
  // Takes n units off the budget; false, once it is spent.
  bool Spend(int64_t n);
  ErrRec* BudgetErr(Src src, const Vertex* at);
  VertexExtra* Extra(Vertex* v);
  StructExtra* SExtra(Vertex* v);
  // v's struct extras, or empty ones to read when it has none.
  static const StructExtra& SX(const Vertex* v);
  ListState& ListOf(Vertex* v);
  Env* NewEnv(Env* up, Vertex* v);
  Env* BindingEnv(Env* up, std::initializer_list<const Val*> vals);
  const CloseNode* NewDef(const CloseNode* parent);
  const CloseNode* NewEmbed(const CloseNode* parent, const Vertex* owner, uint32_t si);

  void AddConjunct(Vertex* arc, Conjunct c);
  void LateConjunct(Vertex* arc, Conjunct c);
  void AddExpr(Vertex* v, const Expr* x, Env* env, const CloseNode* ci);
  void AddValue(Vertex* v, const Val* val, const Expr* origin, Env* env, const CloseNode* ci);
  void AddRef(Vertex* v, const Expr* x, Env* env, const CloseNode* ci);
  void ExpandVertex(Vertex* v, Vertex* r, const CloseNode* ci, bool is_def, Src src);
  void AddStruct(Vertex* v, const StructExpr* s, Env* env, const CloseNode* ci);
  void AddList(Vertex* v, const ListExpr* l, Env* env, const CloseNode* ci);
  void AddCall(Vertex* v, const CallX* c, Env* env, const CloseNode* ci);
  void PushDisj(Vertex* v, const Expr* origin, const NaryExpr* x, const DisjVal* val, Env* env,
                const CloseNode* ci);
  // Records e, which may be shared, on v.
  void AddErr(Vertex* v, ErrRec* e);
  // Records e, made for v alone, on v.
  void AddNewErr(Vertex* v, ErrRec* e);
  void MeetKind(Vertex* v, KindMask mask, const Expr* src);
  void MeetLeaf(Leaf& l, const Val* val);
  void CheckAtom(Leaf& l, const Val* cons);

  Vertex* GetArc(Vertex* v, Label label, Src src, bool optional);
  void ApplyPattern(Vertex* v, PatternInfo& p, Vertex* arc);
  bool MatchPattern(PatternInfo& p, Label label);

  void RunDelayed(Vertex* v, Work& work);
  // Runs one delayed item; false, with *why set, when it cannot be decided
  // yet.
  bool RunOne(Vertex* v, const Delayed& d, ErrRec** why);
  // Every binding frame a comprehension yields, or false (with *pending
  // set to why) when one of its conditions or sources is not known yet.
  bool Yields(const CompX* c, size_t clause, Env* env, Vertex* owner, std::vector<Env*>* out,
              ErrRec** pending);
  void FinishList(Vertex* v);
  // The keys (null when the clause names none) and values a for clause
  // ranges over in w.
  struct ForItems {
    const Vertex* source = nullptr;
    size_t arcs = 0;
    std::vector<std::pair<const Val*, const Val*>> items;
  };
  std::shared_ptr<const ForItems> ItemsOf(const Clause& cl, Vertex* w);

  // Finalize, then FirstError, but stopping at the first error: a failing
  // alternative is dropped, so the rest of it need not be evaluated.
  const ErrRec* FinalizeToError(Vertex* v);
  bool HasStructValidators(const Vertex* v) const;
  void ResolveDisjunctions(Vertex* v, const std::vector<PendingDisj>& disj);
  bool ResolveLeaf(Vertex* v, std::span<const PendingDisj> disj);
  void ResolveGeneral(Vertex* v, std::span<const PendingDisj> disj);
  ErrRec* EmptyDisjunction(Vertex* v, std::span<const ErrRec* const> reasons, Src src);

  // Marks the fields of v that it does not allow; with first_only, only
  // the first of them.
  void CheckClosed(Vertex* v, bool first_only = false);
  bool Declares(Vertex* v, uint32_t si, Label label);
  void CheckStructValidators(Vertex* v);

  Ref Resolve(const Expr* x, Env* env);
  Ref SelectArc(Vertex* p, Label label, const Expr* x);
  Ref ResolveBase(const Expr* x, Env* env);

  const Val* ConcreteVertex(Vertex* w, const Val* self, Src src, Src at);
  const Val* ConcreteOf(const Expr* x, Env* env, Src at);
  const Val* EvalUnary(const UnaryX* u, Env* env);
  const Val* EvalBinary(const BinaryX* b, Env* env);
  const Val* EvalInterp(const InterpExpr* in, Env* env);
  const Val* EvalCall(const CallX* c, Env* env);
  const Val* Arith(Op op, const Val* a, const Val* b, Src src);
  const Val* Compare(Op op, const Val* a, const Val* b, Src src);
  Vertex* SharedDefinition(Vertex* v);
  // The definition c names when v may stand for its value, or null.
  Vertex* Shareable(Vertex* v, const Conjunct& c);
  static bool PlainStruct(const Vertex* v);
  bool Clean(Vertex* v);
  bool Settled(Vertex* v);
  static bool WithoutRefs(const Expr* x, bool literals);
  bool SharedDisjunctionKey(Vertex* v, std::span<const PendingDisj> pending,
                            std::vector<const void*>* key);
  bool IsAncestor(const Vertex* r, const Vertex* v) const;
  bool RepeatsAncestor(const Vertex* v);
  static bool SameConjuncts(const Vertex* v, const Vertex* q);
  // What RepeatsAncestor needs of a vertex with many conjuncts, kept up to
  // date as they are added: their references, and whether they are all
  // references or conjunctions.
  struct ConjRefs {
    const Conjunct* data = nullptr;  // the storage summarised, and how much
    size_t seen = 0;
    bool only_refs = true;
    absl::flat_hash_set<const Expr*> refs;
  };
  const ConjRefs& RefsOf(const Vertex* q);
  bool HasRefConjunct(const Vertex* q, const Expr* x);
  static bool SameTargets(const Expr* x, const Env* a, const Env* b);

  Runtime& rt_;
  // work_[0, active_) belongs to the vertices being processed, innermost
  // last; the rest waits for reuse.
  std::vector<std::unique_ptr<Work>> work_;
  size_t active_ = 0;
  int depth_ = 0;
  // The expansions under way (ExpandVertex), innermost last: the vertex
  // and what is brought into it.
  std::vector<std::pair<const Vertex*, const Vertex*>> expanding_;
  Limits limits_;
  int64_t budget_ = limits_.eval_budget;
  int64_t built_left_ = limits_.built_bytes;
  ErrRec* budget_err_ = nullptr;
  const Val* top_ = nullptr;
  // Values of constant alternatives of leaf disjunctions (ResolveLeaf).
  absl::flat_hash_map<const Expr*, const Val*> const_terms_;
  // What a field with only a disjunction of constants and definitions
  // comes to (ResolveLeaf), by the disjunction's origin and expression, how
  // often it was met and the vertices its definitions name.
  using LeafKey = absl::InlinedVector<const void*, 6>;
  absl::flat_hash_map<LeafKey, Leaf> const_leaves_;
  // Struct definitions a field may stand for (SharedDefinition).
  absl::flat_hash_map<const Vertex*, bool> shared_defs_;
  // Fields whose sharing is being decided: a field that reaches itself
  // while deciding (`#a: #a.b`) is evaluated as it stands.
  std::vector<const Vertex*> deciding_;
  absl::flat_hash_map<uint64_t, const Val*> bools_;  // MakeBool
  // Written disjunctions of plain terms (SharedDisjunctionKey), and what
  // fields of nothing but one of them came to (null: not shareable).
  absl::flat_hash_map<const Expr*, bool> plain_disj_;
  absl::flat_hash_map<std::vector<const void*>, Vertex*> shared_disj_;
  absl::flat_hash_map<const Vertex*, ConjRefs> conj_refs_;  // RefsOf
  // The items of a list each for clause ranged over last (ItemsOf).
  absl::flat_hash_map<const Clause*, std::shared_ptr<const ForItems>> for_items_;
};

bool IsDefRef(const Expr* x);

}  // namespace orvel::cue::detail
