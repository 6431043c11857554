#pragma once
// The evaluator's value model; internal to this folder.
//
// Source files compile (compile.cc) into expressions whose references are
// resolved to (frames up, label) pairs. Evaluation (eval.cc) works on
// vertices: a vertex is one node of the value tree, made from conjuncts
// (an expression and the environment it is evaluated in). Processing a
// vertex adds each conjunct: a struct literal adds conjuncts to child arcs
// and binds the literal's scope to this vertex, a reference brings in the
// conjuncts of the vertex it names, scalars and constraints meet in the
// vertex's leaf. Everything lives in the Runtime's arena and is freed with
// it; nothing here is safe for concurrent use.

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "platform/cue/ast.h"
#include "platform/cue/file_data.h"
#include "platform/cue/number.h"
#include "platform/cue/problem.h"

namespace re2 {
class RE2;
}

namespace orvel::cue::detail {

// ---------------------------------------------------------------- labels

enum class LabelKind : uint8_t {
  kString = 0,  // a regular field
  kInt = 1,     // a list index
  kDef = 2,     // #name
  kHidden = 3,  // _name
  kHiddenDef = 4,
  kLet = 5,  // one let declaration; never exported
};

struct Label {
  uint32_t bits = 0;

  static Label Make(LabelKind k, uint32_t id) { return Label{(id << 3) | uint32_t(k)}; }
  LabelKind kind() const { return static_cast<LabelKind>(bits & 7); }
  uint32_t id() const { return bits >> 3; }
  // Regular fields and list elements: exported and checked by closedness.
  bool IsRegular() const { return kind() == LabelKind::kString || kind() == LabelKind::kInt; }
  bool IsDef() const { return kind() == LabelKind::kDef || kind() == LabelKind::kHiddenDef; }
  friend bool operator==(Label a, Label b) { return a.bits == b.bits; }
};

inline constexpr Label kNoLabel{~uint32_t{0}};

class LabelTable {
 public:
  // The label of a field name as an identifier spells it: `#a` a definition,
  // `_a` hidden, `_#a` a hidden definition, anything else regular.
  Label FromIdent(std::string_view name);
  // A regular field, whatever its text.
  Label FromString(std::string_view name);
  Label Index(uint32_t i) { return Label::Make(LabelKind::kInt, i); }
  Label NewLet(std::string_view name);
  // The text of a label as a path element ("a", "#A", "_a", "3").
  std::string Name(Label l) const;
  std::string_view StringOf(Label l) const { return names_[l.id()]; }

 private:
  Label Intern(LabelKind kind, std::string_view name);
  std::deque<std::string> names_;
  absl::flat_hash_map<std::string, uint32_t> ids_;  // kind byte + name
};

// ---------------------------------------------------------------- arena vectors

// A growable array in an arena for trivially copyable T. Copies share their
// storage until one of them grows; Fork() makes a copy that never writes
// into the original's storage.
template <class T>
class ArenaVec {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& back() { return data_[size_ - 1]; }
  std::span<const T> span() const { return {data_, size_}; }

  void push_back(Arena& a, const T& v) {
    if (size_ == cap_) Grow(a);
    data_[size_++] = v;
  }
  // Room for n elements, so that as many pushes allocate nothing more.
  void reserve(Arena& a, size_t n) {
    if (n <= cap_) return;
    T* d = static_cast<T*>(a.Allocate(sizeof(T) * n, alignof(T)));
    if (size_ > 0) std::memcpy(static_cast<void*>(d), data_, sizeof(T) * size_);
    data_ = d;
    cap_ = static_cast<uint32_t>(n);
  }
  void clear() { size_ = 0; }
  void resize_down(size_t n) { size_ = n; }
  ArenaVec Fork() const {
    ArenaVec c = *this;
    c.cap_ = c.size_;
    return c;
  }

 private:
  void Grow(Arena& a) {
    const uint32_t cap = cap_ == 0 ? 1 : cap_ * 2;
    // Most vectors stay at one or two elements, so the first holds one.
    // Pushes often follow each other with nothing allocated in between:
    // growing in place then leaves no dead copy behind. Storage shared with
    // a copy stays the copy's up to its own capacity, which ends before.
    if (cap_ > 0 && a.Extend(data_, sizeof(T) * cap_, sizeof(T) * cap)) {
      cap_ = cap;
      return;
    }
    T* d = static_cast<T*>(a.Allocate(sizeof(T) * cap, alignof(T)));
    if (size_ > 0) std::memcpy(static_cast<void*>(d), data_, sizeof(T) * size_);
    data_ = d;
    cap_ = cap;
  }
  T* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
};

// ---------------------------------------------------------------- sources

// A place in a compiled file: the file's index in the Runtime and an offset.
struct Src {
  Offset off = kNoOffset;
  uint16_t file = 0xffff;
  bool valid() const { return file != 0xffff; }
};

// ---------------------------------------------------------------- kinds

using KindMask = uint16_t;
inline constexpr KindMask kNullKind = 1 << 0;
inline constexpr KindMask kBoolKind = 1 << 1;
inline constexpr KindMask kIntKind = 1 << 2;
inline constexpr KindMask kFloatKind = 1 << 3;
inline constexpr KindMask kStringKind = 1 << 4;
inline constexpr KindMask kBytesKind = 1 << 5;
inline constexpr KindMask kStructKind = 1 << 6;
inline constexpr KindMask kListKind = 1 << 7;
inline constexpr KindMask kNumberKind = kIntKind | kFloatKind;
inline constexpr KindMask kScalarKinds =
    kNullKind | kBoolKind | kNumberKind | kStringKind | kBytesKind;
inline constexpr KindMask kAllKinds = kScalarKinds | kStructKind | kListKind;

// "int", "number", "string|int", "_" ...
std::string KindsText(KindMask m);

// ---------------------------------------------------------------- values

struct Vertex;
struct Builtin;
struct ErrRec;

enum class VK : uint8_t {
  kTop,
  kBottom,
  kNull,
  kBool,
  kNum,
  kString,
  kBytes,
  kType,       // a basic type: `int`, `string`
  kBound,      // `>=0`, `=~"x"`
  kValidator,  // a builtin constraint: time.Duration, struct.MaxFields(3)
  kConj,       // several constraints of a non-concrete leaf
  kDisj,       // alternatives that survived, with defaults
  kVertex,     // a struct or list (or any vertex, lazily)
};

struct Val {
  VK kind;
  uint8_t flags = 0;  // kNum: kValInt for integers
  KindMask mask = 0;  // kType: the kinds
  Src src;

  explicit Val(VK k) : kind(k) {}
  bool IsAtom() const {
    return kind == VK::kNull || kind == VK::kBool || kind == VK::kNum || kind == VK::kString ||
           kind == VK::kBytes;
  }
};
inline constexpr uint8_t kValInt = 1;

struct BoolVal : Val {
  BoolVal() : Val(VK::kBool) {}
  bool b = false;
};
struct NumVal : Val {
  NumVal() : Val(VK::kNum) {}
  Decimal d;
  bool is_int() const { return (flags & kValInt) != 0; }
};
struct StrVal : Val {  // kString and kBytes
  explicit StrVal(VK k) : Val(k) {}
  std::string_view s;
};
struct BoundVal : Val {
  BoundVal() : Val(VK::kBound) {}
  Op op = Op::kEqual;
  const Val* rhs = nullptr;      // an atom
  const re2::RE2* re = nullptr;  // for =~ and !~
};
struct ValidatorVal : Val {
  ValidatorVal() : Val(VK::kValidator) {}
  const Builtin* fn = nullptr;
  std::span<const Val* const> args;  // the arguments after the checked value
};
struct ConjVal : Val {
  ConjVal() : Val(VK::kConj) {}
  std::span<const Val* const> parts;
};
struct DisjVal : Val {
  DisjVal() : Val(VK::kDisj) {}
  std::span<const Val* const> alts;
  std::span<const bool> defaults;
  int DefaultCount() const {
    int n = 0;
    for (bool d : defaults) n += d ? 1 : 0;
    return n;
  }
};
struct VertexVal : Val {
  VertexVal() : Val(VK::kVertex) {}
  Vertex* v = nullptr;
};
struct BottomVal : Val {
  BottomVal() : Val(VK::kBottom) {}
  ErrRec* err = nullptr;
};

// ---------------------------------------------------------------- errors

enum class ErrCode : uint8_t {
  kIncomplete,   // not concrete yet; not an error of a definition
  kEval,         // a conflict
  kCycle,        // a reference cycle
  kStructural,   // a structural cycle
  kUnsupported,  // something this evaluator does not implement
  kLimit,        // a limit of the evaluation was reached (Limits)
  kDelay,        // internal: retry once the struct being built is complete
};

// One argument of a problem's message: a value, a text or a number.
struct ErrArg {
  enum class Tag : uint8_t { kNone, kVal, kStr, kInt } tag = Tag::kNone;
  uint32_t len = 0;  // kStr
  union {
    const Val* v;
    const char* str;
    int64_t i;
  };

  ErrArg() : v(nullptr) {}
  static ErrArg Of(const Val* v) {
    ErrArg a;
    a.tag = Tag::kVal;
    a.v = v;
    return a;
  }
  static ErrArg Of(std::string_view s) {
    ErrArg a;
    a.tag = Tag::kStr;
    a.str = s.data();
    a.len = static_cast<uint32_t>(s.size());
    return a;
  }
  static ErrArg Of(int64_t i) {
    ErrArg a;
    a.tag = Tag::kInt;
    a.i = i;
    return a;
  }
  std::string_view s() const { return {str, len}; }
};

// One problem, made cheaply; it turns into a Problem only when reported, as
// most are dropped with the disjunction alternatives that made them.
struct ErrRec {
  ErrCode code = ErrCode::kEval;
  uint8_t nargs = 0;
  const char* format = "";
  ErrArg args[3];
  Src pos;                     // the problem's own place
  ArenaVec<Src> inputs;        // further places
  const Vertex* at = nullptr;  // the vertex whose path the problem has
  ArenaVec<ErrRec*> reasons;   // empty disjunction: why each alternative failed
  // The problem recorded before this one on the same vertex. Chains only
  // ever grow at the head, so a copied leaf can add problems of its own.
  ErrRec* next = nullptr;
};

// ---------------------------------------------------------------- expressions

enum class X : uint8_t {
  kTop,
  kAtom,  // a literal or any fixed value
  kType,  // int, string ...
  kStruct,
  kList,
  kFieldRef,    // a field or let of an enclosing struct
  kBindingRef,  // a comprehension variable, a let clause, a pattern alias
  kBuiltin,
  kSelector,
  kIndex,
  kCall,
  kUnary,  // - + ! and the bounds
  kBinary,
  kConj,
  kDisj,
  kInterp,
  kVertexRef,  // a vertex given by the API, optionally as a definition
  kCompElem,   // a comprehension as a list element
  kUnsupported,
};

struct Expr {
  X kind;
  Op op = Op::kAdd;
  Src src;
  explicit Expr(X k) : kind(k) {}
};

struct AtomExpr : Expr {
  AtomExpr() : Expr(X::kAtom) {}
  const Val* val = nullptr;
};
struct TypeExpr : Expr {
  TypeExpr() : Expr(X::kType) {}
  KindMask mask = 0;
};
struct RefExpr : Expr {  // kFieldRef, kBindingRef
  explicit RefExpr(X k) : Expr(k) {}
  uint16_t up = 0;
  uint16_t slot = 0;  // kBindingRef
  Label label;        // kFieldRef
  std::string_view name;
};
struct BuiltinExpr : Expr {
  BuiltinExpr() : Expr(X::kBuiltin) {}
  const Builtin* fn = nullptr;
};
struct SelectorX : Expr {
  SelectorX() : Expr(X::kSelector) {}
  const Expr* x = nullptr;
  Label sel;
  std::string_view name;
};
struct IndexX : Expr {
  IndexX() : Expr(X::kIndex) {}
  const Expr* x = nullptr;
  const Expr* index = nullptr;
};
struct CallX : Expr {
  CallX() : Expr(X::kCall) {}
  const Expr* fn = nullptr;
  std::span<const Expr* const> args;
};
struct UnaryX : Expr {
  UnaryX() : Expr(X::kUnary) {}
  const Expr* x = nullptr;
};
struct BinaryX : Expr {
  BinaryX() : Expr(X::kBinary) {}
  const Expr* x = nullptr;
  const Expr* y = nullptr;
};
struct NaryExpr : Expr {  // kConj, kDisj
  explicit NaryExpr(X k) : Expr(k) {}
  std::span<const Expr* const> terms;
  std::span<const bool> defaults;  // kDisj: the terms marked with *
  bool has_defaults = false;
};
struct InterpExpr : Expr {
  InterpExpr() : Expr(X::kInterp) {}
  bool bytes = false;
  std::span<const std::string_view> frags;
  std::span<const Expr* const> exprs;
};
struct VertexRefExpr : Expr {
  VertexRefExpr() : Expr(X::kVertexRef) {}
  Vertex* v = nullptr;
  bool is_def = false;
};
struct UnsupportedExpr : Expr {
  UnsupportedExpr() : Expr(X::kUnsupported) {}
  std::string_view what;
};

struct StructExpr;

enum class ClauseKind : uint8_t { kFor, kIf, kLet };
struct Clause {
  ClauseKind kind;
  bool has_key = false;  // for: `for k, v in` rather than `for v in`
  const Expr* expr = nullptr;
  Label let_label;  // kLet: the name for paths
  Src src;
};
struct CompX {
  std::span<const Clause> clauses;
  const StructExpr* body = nullptr;
  Src src;
};

enum class DeclKind : uint8_t {
  kField,
  kDynField,  // (expr): v and "\(x)": v
  kPattern,   // [expr]: v
  kEmbed,
  kLet,
  kComprehension,
};
inline constexpr uint8_t kDeclOptional = 1 << 0;
inline constexpr uint8_t kDeclAlias = 1 << 1;  // kPattern: the value sees the label

struct Decl {
  DeclKind kind;
  uint8_t flags = 0;
  Label label;                       // kField, kLet
  const Expr* value = nullptr;       // the field's value; the embedded expression
  const Expr* label_expr = nullptr;  // kDynField, kPattern
  const CompX* comp = nullptr;
  Src src;  // where the declaration starts
};

struct StructExpr : Expr {
  StructExpr() : Expr(X::kStruct) {}
  std::span<const Decl> decls;
  std::span<const Label> static_labels;  // regular labels of kField declarations
  bool has_fields = false;               // fields, patterns or an ellipsis: the value is a struct
  bool open = false;                     // `...`
  bool has_delayed = false;              // dynamic fields or comprehensions
};

struct ListExpr : Expr {
  ListExpr() : Expr(X::kList) {}
  // Elements; a CompX element is a CompElem.
  std::span<const Expr* const> elems;
  const Expr* ellipsis = nullptr;  // the type after `...`, or null when closed
  bool has_comprehension = false;
};
struct CompElem : Expr {
  CompElem() : Expr(X::kCompElem) {}
  const CompX* comp = nullptr;
};

// ---------------------------------------------------------------- environments

// One frame of the scope chain at run time: a struct literal bound to the
// vertex it is evaluated into, or the values of bindings.
struct Env {
  Env* up = nullptr;
  Vertex* vertex = nullptr;
  uint32_t nslots = 0;  // the values follow the frame in the same allocation

  const Val** slots() { return reinterpret_cast<const Val**>(this + 1); }
};

// A node of the closedness tree (see eval.cc, CheckClosed): a reference to a
// definition (or close()) or an embedding. Children point to parents; the
// tree is shared by a vertex and the arcs below it.
struct CloseNode {
  enum Kind : uint8_t { kDef, kEmbed } kind;
  const CloseNode* parent = nullptr;
  const Vertex* owner = nullptr;  // kEmbed: the vertex of the literal embedding
  uint32_t owner_struct = 0;      // kEmbed: that literal's index in owner's structs
};

struct Conjunct {
  const Expr* x = nullptr;
  Env* env = nullptr;
  const CloseNode* ci = nullptr;
};

// ---------------------------------------------------------------- leaves

// What the scalar conjuncts of a vertex come to.
struct Leaf {
  KindMask kinds = kAllKinds;
  const Val* kind_src = nullptr;  // the value that narrowed kinds last
  const Val* atom = nullptr;      // the concrete value, when there is one
  ArenaVec<const Val*> cons;      // bounds and validators
  const DisjVal* disj = nullptr;  // alternatives left after resolution
  ErrRec* err = nullptr;
};

// ---------------------------------------------------------------- vertices

enum class VState : uint8_t {
  kNew,
  kProcessing,  // adding the conjuncts
  kDelayed,     // running comprehensions, dynamic fields, delayed conjuncts
  kArcs,        // arcs and leaf known, disjunctions resolved
  kFinalizing,
  kFinal,
};

inline constexpr uint8_t kArcOptional = 1 << 0;  // every declaration so far is optional
inline constexpr uint8_t kHasStruct = 1 << 1;
inline constexpr uint8_t kSubtreeError = 1 << 2;  // set by Finalize
inline constexpr uint8_t kSubtreeUnsupported = 1 << 3;
inline constexpr uint8_t kPendingComp = 1 << 4;  // a comprehension could not be decided
// arcs[i] is element i for every i: a list's arcs as a list literal or an
// operation makes them, found by position.
inline constexpr uint8_t kArcsInOrder = 1 << 5;

struct StructInfo {
  const StructExpr* s;
  Env* env;
  const CloseNode* ci;
};

struct PatternInfo {
  const Decl* decl;
  Env* env;
  const CloseNode* ci;
  uint32_t si;                   // index of the literal in structs
  const Val* pattern = nullptr;  // evaluated on first use
};

enum class DelayKind : uint8_t { kDecl, kConjunct, kList };
struct Delayed {
  const Decl* decl;  // kDecl
  Conjunct c;        // the literal's env for kDecl; the conjunct otherwise
  uint32_t si = 0;
  DelayKind kind;
  bool done = false;
};

struct PendingDisj {
  const Expr* origin;   // the expression that made it (for choices)
  uint32_t occurrence;  // how many times origin was met before in this vertex
  const NaryExpr* x;    // written alternatives, or
  const DisjVal* val;   // alternatives of a value
  Env* env;
  const CloseNode* ci;
};

struct Choice {
  const Expr* origin;
  uint32_t occurrence;
  uint32_t term;
};

struct ListState {
  bool any = false;
  int64_t closed_len = -1;  // -1: no closed list met
  int64_t min_len = 0;
  const Expr* closed_src = nullptr;
  bool failed = false;  // a length conflict was reported
  struct Ellipsis {
    const Expr* type;
    Env* env;
    const CloseNode* ci;
    int64_t start;
  };
  ArenaVec<Ellipsis> ellipses;
};

struct DynDecl {
  uint32_t si;
  Label label;
};

struct Expansion {
  Vertex* v;
  const CloseNode* ci;  // before a definition's own node
  bool is_def;
};

struct Vertex;
struct Resolution {
  ArenaVec<Vertex*> alts;
  ArenaVec<bool> defaults;
};

// What makes a vertex one alternative of a disjunction.
struct CloneInfo {
  Vertex* of = nullptr;
  ArenaVec<Choice> choices;
  // Occurrences of each disjunction met, chosen or not; elsewhere they are
  // counted in the pending ones.
  ArenaVec<std::pair<const Expr*, uint32_t>> seen;
  bool is_default = true;
};

// What only structs need.
struct StructExtra {
  ArenaVec<StructInfo> structs;
  ArenaVec<PatternInfo> patterns;
  ArenaVec<DynDecl> dyn;
};

struct VertexExtra {
  absl::flat_hash_map<uint32_t, Vertex*>* index = nullptr;  // label bits -> arc, for many arcs
  StructExtra* s = nullptr;
  ListState* list = nullptr;     // lists only
  Resolution* result = nullptr;  // several alternatives left
  CloneInfo* clone = nullptr;    // disjunction alternatives only
};

struct Vertex {
  Vertex* parent = nullptr;
  Label label = kNoLabel;
  VState state = VState::kNew;
  uint8_t flags = 0;
  uint16_t levels = 0;  // ancestors, up to 0xffff
  Src src;              // the first declaration of the field
  ArenaVec<Conjunct> conj;
  Leaf leaf;
  ArenaVec<Vertex*> arcs;
  VertexExtra* x = nullptr;
  Vertex* forward = nullptr;  // the one alternative a disjunction came to

  bool optional() const { return (flags & kArcOptional) != 0; }
};

// The vertex an alternative was cloned from, or null.
inline Vertex* CloneOf(const Vertex* v) {
  return v->x != nullptr && v->x->clone != nullptr ? v->x->clone->of : nullptr;
}

// ---------------------------------------------------------------- builtins

class Evaluator;
struct Builtin {
  std::string_view pkg;  // "" for the universe
  std::string_view name;
  int arity;        // arguments of a call
  bool validator;   // may be used with the first argument left out
  KindMask checks;  // kinds a validator applies to
  // A call with all arguments; args are concrete or vertices as the
  // builtin needs. Returns a value or a bottom.
  const Val* (*call)(Evaluator& ev, const Builtin& b, std::span<const Val* const> args, Src src);
};

// The builtin `name` of package `pkg`, or null.
const Builtin* FindBuiltin(std::string_view pkg, std::string_view name);
// Whether `pkg` is a package this evaluator provides.
bool KnownPackage(std::string_view pkg);

// ---------------------------------------------------------------- runtime

// Owns the compiled files, their labels and every vertex and value.
class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  Arena& arena() { return arena_; }
  LabelTable& labels() { return labels_; }

  template <class T, class... A>
  T* New(A&&... a) {
    return arena_.New<T>(std::forward<A>(a)...);
  }
  std::string_view Copy(std::string_view s) { return arena_.CopyString(s); }
  template <class T>
  std::span<T> CopySpan(std::span<const T> v) {
    return arena_.CopyArray<T>(v);
  }

  uint16_t AddFile(File file);
  // Drops the text and syntax tree of every file, keeping their positions;
  // their memory serves the values to come.
  void ReleaseSyntax();
  const File& file(uint16_t i) const { return files_[i]; }
  size_t file_count() const { return files_.size(); }
  Position PositionOf(Src s) const;

  // A compiled regular expression, cached by its text; null with *error set
  // when the text does not compile.
  const re2::RE2* Regexp(std::string_view pattern, std::string* error);

  absl::flat_hash_map<uint32_t, Vertex*>* NewIndex();

 private:
  Arena arena_{64 << 10};
  LabelTable labels_;
  std::deque<File> files_;
  absl::flat_hash_map<std::string, std::unique_ptr<re2::RE2>> regexps_;
  std::vector<std::unique_ptr<absl::flat_hash_map<uint32_t, Vertex*>>> indexes_;
};

}  // namespace orvel::cue::detail
