/*
 * Builds the value of a package and answers questions about it: lookup, unification, errors, kind,
 * Go-like scalar reads and JSON. BuildPackage hands the files to the runtime, compiles them and
 * hangs the resulting struct literals on one root vertex without evaluating it. A Value is a
 * pointer to such a vertex plus the context's evaluator, and its methods evaluate on demand:
 * Resolved processes a single vertex, while Err, Validate and ExportJSON finalize before they read
 * errors. Walker then visits the finalized tree, collecting problems and, for an export, writing
 * the text into JSONBlocks on the same pass.
 */
#include "platform/cue/value.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/cue/compile.h"
#include "platform/cue/eval.h"

namespace orvel::cue {

using detail::ErrCode;
using detail::ErrRec;
using detail::Evaluator;
using detail::Label;
using detail::LabelKind;
using detail::Vertex;
using detail::VK;

namespace {

// An incomplete or delayed record does not make a value wrong, only not concrete. Err and
// AddErrors skip such records, kind() turns them into kIncomplete, and Walker reports them only
// when it asks for concrete values.
bool IsReal(const ErrRec* e) {
  return e->code != ErrCode::kIncomplete && e->code != ErrCode::kDelay;
}

// The JSON text as it is written: into one string reserved up front for
// the size expected, then, should it outgrow that, in blocks mapped one at
// a time. Only the pages written are touched, so the string is the answer
// itself and is never copied; blocks are put together in one string of the
// whole size, each returned as soon as it is copied.
class JSONBlocks {
 public:
  explicit JSONBlocks(size_t expected) { head_.reserve(expected); }
  // Two copies would unmap the same blocks twice.
  JSONBlocks(const JSONBlocks&) = delete;
  JSONBlocks& operator=(const JSONBlocks&) = delete;
  // Frees blocks that Take has not consumed, as when ExportJSON finds problems and drops the text.
  ~JSONBlocks() {
    for (const Block& b : blocks_) munmap(b.data, b.cap);
  }

  void append(std::string_view s) {
    if (Fits(s.size())) {
      head_.append(s);
      return;
    }
    // Room counts the bytes as used before they are written, so every caller must fill all it
    // asked for.
    char* p = Room(s.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
  }
  void append(size_t count, char c) {
    if (Fits(count)) {
      head_.append(count, c);
      return;
    }
    std::memset(Room(count), c, count);
  }
  void push_back(char c) {
    if (Fits(1)) {
      head_.push_back(c);
      return;
    }
    *Room(1) = c;
  }
  void AppendString(std::string_view s) {
    // An escaped byte takes at most six.
    if (Fits(6 * s.size() + 2)) {
      // The test above uses the worst case, six bytes for each input byte plus two quotes, so this
      // append cannot make the string grow. Ten bytes of input need room for 62.
      base::AppendJSONString(head_, s);
      return;
    }
    // The escaper appends to a std::string, so text bound for a block is escaped here first. The
    // member is reused to keep its capacity between calls.
    scratch_.clear();
    base::AppendJSONString(scratch_, s);
    append(scratch_);
  }

  // The text with a final line break; the blocks are gone afterwards.
  std::string Take() {
    size_t total = head_.size() + 1;
    for (const Block& b : blocks_) total += b.size;
    std::string out;
    // Holds whenever nothing spilled, since Fits keeps a byte free for the line break. It can also
    // hold after a spill, because AppendString may be refused on its worst case although the real
    // text fits; the blocks are then appended in place.
    if (head_.capacity() >= total) {
      out = std::move(head_);
    } else {
      out.reserve(total);
      out.append(head_);
      // Assigning an empty string lets go of the reserved memory before the blocks are copied,
      // which lowers the peak.
      head_ = std::string();
    }
    for (Block& b : blocks_) {
      out.append(b.data, b.size);
      munmap(b.data, b.cap);
    }
    // Without this the destructor would unmap the same blocks again.
    blocks_.clear();
    out.push_back('\n');
    return out;
  }

 private:
  static constexpr size_t kBlock = size_t{4} << 20;
  struct Block {
    char* data;
    size_t size;
    size_t cap;
  };

  // Whether n more bytes go into the reserved string; once one does not,
  // everything after it goes to blocks.
  bool Fits(size_t n) {
    // Later pieces must stay out of the string even if they are short enough to fit, or they would
    // land ahead of text already in a block.
    if (spilled_) return false;
    // One byte short of the capacity: Take adds the line break in place.
    if (head_.capacity() - head_.size() > n) return true;
    spilled_ = true;
    return false;
  }

  // Returns n bytes in one piece. If the last block has too little left, a new one is opened and
  // the tail of the old one stays unused; its size tells Take how much to copy.
  char* Room(size_t n) {
    if (blocks_.empty() || blocks_.back().cap - blocks_.back().size < n) {
      // A piece larger than a block gets a block of its own, rounded up to 4096 bytes: 5,000,000
      // bytes map 5,001,216.
      const size_t cap = std::max(kBlock, (n + 4095) / 4096 * 4096);
      void* m = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      // mmap reports failure with MAP_FAILED, not with a null pointer.
      if (m == MAP_FAILED) throw std::bad_alloc();
      blocks_.push_back(Block{static_cast<char*>(m), 0, cap});
    }
    Block& b = blocks_.back();
    char* p = b.data + b.size;
    b.size += n;
    return p;
  }

  std::string head_;
  bool spilled_ = false;
  std::vector<Block> blocks_;
  std::string scratch_;
};

template <class Out>
void Indent(Out& out, int depth) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

template <class Out>
void WriteAtom(const detail::Val* c, Out& out) {
  switch (c->kind) {
    case VK::kNull:
      out.append("null");
      return;
    case VK::kBool:
      out.append(static_cast<const detail::BoolVal*>(c)->b ? "true" : "false");
      return;
    case VK::kNum: {
      const auto* n = static_cast<const detail::NumVal*>(c);
      out.append(n->d.String(n->is_int()));
      return;
    }
    case VK::kString:
      out.AppendString(static_cast<const detail::StrVal*>(c)->s);
      return;
    case VK::kBytes: {
      const std::string_view s = static_cast<const detail::StrVal*>(c)->s;
      // JSON has no type for bytes, so they are written as a Base64 string.
      out.AppendString(absl::Base64Escape(base::ToAbsl(s)));
      return;
    }
    default:
      out.append("null");
      return;
  }
}

// The JSON of a value known to be concrete, fields in declaration order and
// list elements in index order.
template <class Out>
void WriteJSON(Evaluator& ev, Vertex* v, int depth, Out& out) {
  Vertex* d = ev.DefaultOf(Evaluator::Deref(v));
  if (ev.IsLeaf(d)) {
    WriteAtom(ev.Concrete(ev.LeafValue(d), d->src), out);
    return;
  }
  if (ev.IsList(d)) {
    std::vector<Vertex*> elems;
    ev.ListElems(d, &elems);
    if (elems.empty()) {
      out.append("[]");
      return;
    }
    // The line break comes after each element here, with a comma for all but the last. At depth 0
    // the list [1, 2] becomes "[", "  1,", "  2" and "]" on four lines.
    out.append("[\n");
    for (size_t i = 0; i < elems.size(); ++i) {
      Indent(out, depth + 1);
      WriteJSON(ev, elems[i], depth + 1, out);
      out.append(i + 1 < elems.size() ? ",\n" : "\n");
    }
    Indent(out, depth);
    out.push_back(']');
    return;
  }
  bool any = false;
  out.push_back('{');
  for (Vertex* a : d->arcs) {
    // Definitions, hidden fields, lets and unset optional fields have no place in the JSON.
    if (a->label.kind() != LabelKind::kString || a->optional()) continue;
    // The separator goes before a field, because it is not known in advance whether another one
    // passes the filter. With none written the result is "{}".
    out.append(any ? ",\n" : "\n");
    any = true;
    Indent(out, depth + 1);
    out.AppendString(ev.rt().labels().StringOf(a->label));
    out.append(": ");
    WriteJSON(ev, a, depth + 1, out);
  }
  if (any) {
    out.push_back('\n');
    Indent(out, depth);
  }
  out.push_back('}');
}

// Problems of a finalized tree: errors, and with `concrete` every regular
// field without a concrete value. `hidden` also walks definitions and hidden
// fields for their errors. With `json`, the walk also writes the value's
// JSON there (meaningful only when it finds no problem), so that exporting
// visits every vertex once.
class Walker {
 public:
  // The walker does not own json, which must outlive it; null means only problems are collected.
  Walker(Evaluator& ev, bool concrete, bool hidden, JSONBlocks* json = nullptr)
      : ev_(ev), concrete_(concrete), hidden_(hidden), json_(json) {}

  // Once `exported` is false, below a definition, a hidden field or a failed value, missing
  // concrete values no longer count and nothing is written. Errors are still collected there.
  void Walk(Vertex* v, bool exported, int depth = 0) {
    const bool write = json_ != nullptr && exported;
    bool failed = AddErrors(v);
    Vertex* d = Evaluator::Deref(v);
    // AddErrors stands first so that it runs even if v has failed already; the other way round,
    // the short circuit would lose the errors of d.
    if (d != v) failed = AddErrors(d) || failed;
    if (d->x != nullptr && d->x->result != nullptr) {
      Vertex* def = ev_.DefaultOf(d);
      if (def == nullptr) {
        // A disjunction without a default is a problem only for an exported value that must be
        // concrete, and only if no error has been reported for it already.
        if (concrete_ && exported && !failed) Incomplete(d, ev_.MakeVertex(d, d->src));
        return;
      }
      d = def;
      failed = AddErrors(d) || failed;
    }
    if (ev_.IsLeaf(d)) {
      if (!concrete_ || !exported || failed) return;
      const detail::Val* c = ev_.Concrete(ev_.LeafValue(d), d->src);
      if (c->kind == VK::kBottom) {
        const ErrRec* e = static_cast<const detail::BottomVal*>(c)->err;
        // Prefer the reason recorded on the field itself.
        const ErrRec* own = nullptr;
        // The loop runs to the end of the chain, so the last record is the one taken.
        for (const ErrRec* x = d->leaf.err; x != nullptr; x = x->next) own = x;
        if (own != nullptr) e = own;
        if (Repeated(e)) return;
        // The record is copied so that its link can be cut and its place filled in without
        // changing the one the tree holds.
        ErrRec copy = *e;
        copy.next = nullptr;
        // A record that came from Concrete, not from the field, is placed at v, the vertex the
        // walk arrived by, so the problem points to this field.
        if (copy.at == nullptr || own == nullptr) copy.at = v;
        if (!copy.pos.valid()) copy.pos = d->src;
        ev_.AppendProblems(&copy, out_);
      } else if (write) {
        // A leaf with a problem writes nothing, which leaves a label without a value in the text.
        // That is harmless because ExportJSON returns the problems instead of the text.
        WriteAtom(c, *json_);
      }
      return;
    }
    if (exported && concrete_ && (d->flags & detail::kPendingComp)) {
      // AddErrors passed over the records that are not real. With a comprehension still pending
      // they are the reason the struct is not concrete, so they are reported here.
      for (const ErrRec* x = d->leaf.err; x != nullptr; x = x->next) {
        if (!IsReal(x)) {
          ErrRec copy = *x;
          copy.next = nullptr;
          ev_.AppendProblems(&copy, out_);
        }
      }
    }
    const bool list = ev_.IsList(d);
    if (write && list && !InOrder(d)) {
      // Walked in the order of its arcs, written in the order of its indexes.
      JSONBlocks* json = json_;
      // With json_ null the nested walks only collect problems. It is restored before WriteJSON,
      // which goes over the list a second time.
      json_ = nullptr;
      WalkArcs(d, exported && !failed, false, depth);
      json_ = json;
      WriteJSON(ev_, d, depth, *json_);
      return;
    }
    if (write) json_->push_back(list ? '[' : '{');
    const bool any = WalkArcs(d, exported && !failed, write, depth);
    if (!write) return;
    if (any) {
      json_->push_back('\n');
      Indent(*json_, depth);
    }
    json_->push_back(list ? ']' : '}');
  }

  ProblemList& problems() {
    out_.Deduplicate();
    return out_;
  }

 private:
  // Below a failed value only errors are worth reporting. With `write`,
  // every element or field is written as it is walked; true when there
  // was one.
  bool WalkArcs(Vertex* d, bool exported, bool write, int depth) {
    const bool list = write && ev_.IsList(d);
    const LabelKind written = list ? LabelKind::kInt : LabelKind::kString;
    bool any = false;
    for (Vertex* a : d->arcs) {
      // Skipped even when hidden fields are walked, so an error in an unset optional field or a
      // let is not reported from its own arc.
      if (a->optional() || a->label.kind() == LabelKind::kLet) continue;
      const bool regular = a->label.IsRegular();
      if (!regular && !hidden_) continue;
      if (write && a->label.kind() == written) {
        json_->append(any ? ",\n" : "\n");
        Indent(*json_, depth + 1);
        if (!list) {
          json_->AppendString(ev_.rt().labels().StringOf(a->label));
          json_->append(": ");
        }
        any = true;
        Walk(a, exported && regular, depth + 1);
      } else {
        // A regular arc can end up here too, such as a string field on a list, and it keeps
        // `exported`. Clearing json_ stops its text from landing in the middle of the parent's.
        JSONBlocks* json = json_;
        json_ = nullptr;
        Walk(a, exported && regular, depth + 1);
        json_ = json;
      }
    }
    return any;
  }

  // Whether the arcs of list d are its elements in index order.
  static bool InOrder(const Vertex* d) {
    // Each label must equal its position: indexes 0, 1, 2 pass, while 0, 2, 1 or a definition
    // among the elements does not.
    for (size_t i = 0; i < d->arcs.size(); ++i) {
      const Vertex* a = d->arcs[i];
      if (a->label.kind() != LabelKind::kInt || a->label.id() != i || a->optional()) return false;
    }
    return true;
  }

  // Returns whether v has a real error, even one not reported again because Repeated held it back.
  // Callers rely on this to leave out follow-up problems below v.
  bool AddErrors(Vertex* v) {
    bool failed = false;
    bool any = false;
    ErrRec* chain = nullptr;
    for (ErrRec* e = v->leaf.err; e != nullptr; e = e->next) {
      if (!IsReal(e)) continue;
      failed = true;
      if (Repeated(e)) continue;
      any = true;
      // Rebuild the chain of real errors only, keeping their order.
      ErrRec* c = ev_.rt().New<ErrRec>(*e);
      c->next = nullptr;
      if (chain == nullptr) {
        chain = c;
      } else {
        ErrRec* t = chain;
        while (t->next != nullptr) t = t->next;
        t->next = c;
      }
    }
    if (any) ev_.AppendProblems(chain, out_);
    return failed;
  }

  // Whether e is the spent budget's error, reported already.
  bool Repeated(const ErrRec* e) {
    // The first call with a budget error returns false and so lets it through; later ones in the
    // same walk return true, since one spent budget can mark many vertices.
    if (!Evaluator::IsBudgetErr(e)) return false;
    if (budget_reported_) return true;
    budget_reported_ = true;
    return false;
  }

  void Incomplete(Vertex* v, const detail::Val* val) {
    ErrRec* e =
        ev_.NewErr(ErrCode::kIncomplete, "incomplete value %s", {Evaluator::Arg(val)}, v->src, v);
    ev_.AppendProblems(e, out_);
  }

  Evaluator& ev_;
  bool concrete_;
  bool hidden_;
  JSONBlocks* json_;
  ProblemList out_;
  bool budget_reported_ = false;
};

}  // namespace

// ---------------------------------------------------------------- Context

Context::Context()
    : rt_(std::make_unique<detail::Runtime>()), ev_(std::make_unique<Evaluator>(*rt_)) {}
// Defined here because unique_ptr needs the complete types, which the header only declares. The
// evaluator is destroyed before the runtime it was built on, in reverse order of the members.
Context::~Context() = default;

void Context::SetLimits(const Limits& limits) { ev_->SetLimits(limits); }

base::Result<Value> Context::BuildPackage(std::vector<File> files) {
  ProblemList problems;
  std::string pkg;
  for (const File& f : files) {
    const Package* p = f.package();
    // A file without a package clause goes with any package. The first name found is the one the
    // others are compared with: files of a, none and b give "found packages a and b" at the clause
    // of b.
    if (p == nullptr) continue;
    const std::string name(p->name->name);
    if (pkg.empty()) {
      pkg = name;
    } else if (name != pkg) {
      problems.Add(Problem::At(f.PositionOf(p->pos), "found packages %s and %s", {pkg, name}));
    }
  }
  if (!problems.empty()) return problems.ToError();
  std::vector<uint16_t> ids;
  // The files are moved away here, so their positions must come from the runtime from now on.
  for (File& f : files) ids.push_back(rt_->AddFile(std::move(f)));
  base::Result<std::vector<const detail::StructExpr*>> compiled = detail::CompilePackage(*rt_, ids);
  // Evaluation reads only what was compiled (and positions).
  rt_->ReleaseSyntax();
  if (!compiled.ok()) return compiled.error();
  const std::vector<const detail::StructExpr*>& lits = *compiled;
  // All files become conjuncts of one vertex, so their fields are unified when the root is first
  // evaluated, and conflicts between files show up then and not here.
  Vertex* root = ev_->NewVertex(nullptr, detail::kNoLabel);
  for (const detail::StructExpr* lit : lits) {
    root->conj.push_back(rt_->arena(), detail::Conjunct{lit, nullptr, nullptr});
  }
  if (!lits.empty()) root->src = lits[0]->src;
  return Value(ev_.get(), root, false);
}

// ---------------------------------------------------------------- Value

Vertex* Value::Resolved() const {
  if (v_ == nullptr) return nullptr;
  ev_->Process(v_);
  Vertex* d = Evaluator::Deref(v_);
  Vertex* def = ev_->DefaultOf(d);
  // Without a default the disjunction's own vertex is returned, and callers such as kind() have to
  // recognise it.
  return def != nullptr ? def : d;
}

Value Value::LookupField(std::string_view label) const {
  Vertex* v = Resolved();
  if (v == nullptr) return Value();
  detail::LabelTable& labels = ev_->rt().labels();
  Label l;
  // At most nine digits, so the number is no larger than 999999999, fits uint32_t and cannot make
  // stoul throw. Any other label is read as an identifier.
  if (!label.empty() && label.find_first_not_of("0123456789") == std::string_view::npos &&
      label.size() < 10) {
    l = labels.Index(static_cast<uint32_t>(std::stoul(std::string(label))));
  } else {
    l = labels.FromIdent(label);
  }
  Vertex* a = ev_->FindArc(v, l);
  if (a == nullptr || a->optional()) return Value();
  // Being inside a definition is passed down: a field found under "#Def" stays marked, whatever
  // its own label is.
  return Value(ev_, a, def_ || l.IsDef());
}

Value Value::LookupPath(std::string_view path) const {
  Value v = *this;
  // Splits at every dot, so a label that contains one cannot be reached this way. An empty path
  // looks up one empty label and does not return this value.
  for (absl::string_view part : absl::StrSplit(base::ToAbsl(path), '.')) {
    v = v.LookupField(base::FromAbsl(part));
    if (!v.Exists()) break;
  }
  return v;
}

Value Value::Unify(const Value& other) const {
  // A value that does not exist leaves the other unchanged.
  if (v_ == nullptr) return other;
  if (other.v_ == nullptr) return *this;
  detail::Runtime& rt = ev_->rt();
  Vertex* u = ev_->NewVertex(nullptr, detail::kNoLabel);
  for (const Value* x : {this, &other}) {
    // The operands are referred to, not copied, and each reference says whether it is a
    // definition. That is why the result itself is not marked as one. Both must come from the same
    // Context, as the new vertex points to both but is evaluated by this one.
    auto* ref = rt.New<detail::VertexRefExpr>();
    ref->v = x->v_;
    ref->is_def = x->def_;
    ref->src = x->v_->src;
    u->conj.push_back(rt.arena(), detail::Conjunct{ref, nullptr, nullptr});
  }
  u->src = v_->src;
  return Value(ev_, u, false);
}

ProblemList Value::Err() const {
  ProblemList out;
  if (v_ == nullptr) return out;
  // The parent goes first, since whether a field is allowed depends on the struct around it.
  if (v_->parent != nullptr) ev_->Finalize(v_->parent);
  ev_->Finalize(v_);
  // Collects the errors of each vertex along the forward links, not only those of the last.
  for (Vertex* v = v_;; v = v->forward) {
    for (const ErrRec* e = v->leaf.err; e != nullptr; e = e->next) {
      if (!IsReal(e)) continue;
      ErrRec copy = *e;
      copy.next = nullptr;
      ev_->AppendProblems(&copy, out);
    }
    if (v->forward == nullptr) break;
  }
  return out;
}

ProblemList Value::Validate(bool concrete) const {
  if (v_ == nullptr) return ProblemList();
  ev_->Finalize(v_);
  Walker w(*ev_, concrete, false);
  w.Walk(v_, true);
  return w.problems();
}

Kind Value::kind() const {
  Vertex* d = Resolved();
  if (d == nullptr) return Kind::kBottom;
  // A result still present after defaults means that several alternatives are left.
  if (d->x != nullptr && d->x->result != nullptr) return Kind::kIncomplete;
  if (!ev_->IsLeaf(d)) return ev_->IsList(d) ? Kind::kList : Kind::kStruct;
  const detail::Val* c = ev_->Concrete(ev_->LeafValue(d), d->src);
  switch (c->kind) {
    case VK::kBottom:
      return IsReal(static_cast<const detail::BottomVal*>(c)->err) ? Kind::kBottom
                                                                   : Kind::kIncomplete;
    case VK::kNull:
      return Kind::kNull;
    case VK::kBool:
      return Kind::kBool;
    case VK::kNum:
      return (c->flags & detail::kValInt) ? Kind::kInt : Kind::kFloat;
    case VK::kString:
      return Kind::kString;
    case VK::kBytes:
      return Kind::kBytes;
    default:
      return Kind::kIncomplete;
  }
}

std::vector<Value::Field> Value::Fields() const {
  std::vector<Field> out;
  Vertex* d = Resolved();
  if (d == nullptr || ev_->IsList(d)) return out;
  for (Vertex* a : d->arcs) {
    // The same filter as in the JSON writer, so Fields lists what an export would show.
    if (a->label.kind() != LabelKind::kString || a->optional()) continue;
    out.push_back({ev_->rt().labels().Name(a->label), Value(ev_, a, def_)});
  }
  return out;
}

std::vector<Value> Value::Elements() const {
  std::vector<Value> out;
  Vertex* d = Resolved();
  std::vector<Vertex*> elems;
  if (d == nullptr || !ev_->ListElems(d, &elems)) return out;
  for (Vertex* e : elems) out.push_back(Value(ev_, e, def_));
  return out;
}

namespace {

// Explains why c could not be read as `what`. If c is an error, that error is returned, as it says
// more than the kind; otherwise the text is like "cue: 3 is not a string".
base::Error NotA(Evaluator& ev, const detail::Val* c, const char* what) {
  if (c->kind == VK::kBottom) {
    ProblemList p;
    ErrRec copy = *static_cast<const detail::BottomVal*>(c)->err;
    copy.next = nullptr;
    ev.AppendProblems(&copy, p);
    if (!p.empty()) return p.ToError();
  }
  return base::Error(absl::StrFormat("cue: %s is not %s", ev.ValText(c), what));
}

}  // namespace

base::Result<std::string> Value::String() const {
  if (v_ == nullptr) return base::Error("cue: value does not exist");
  const detail::Val* c = ev_->Concrete(ev_->MakeVertex(v_, v_->src), v_->src);
  if (c->kind != VK::kString) return NotA(*ev_, c, "a string");
  // The caller gets its own copy, which may outlive the Context.
  return std::string(static_cast<const detail::StrVal*>(c)->s);
}

base::Result<int64_t> Value::Int64() const {
  if (v_ == nullptr) return base::Error("cue: value does not exist");
  const detail::Val* c = ev_->Concrete(ev_->MakeVertex(v_, v_->src), v_->src);
  // A number without the int flag is refused, even if it is whole.
  if (c->kind != VK::kNum || !(c->flags & detail::kValInt)) return NotA(*ev_, c, "an int");
  auto n = static_cast<const detail::NumVal*>(c)->d.ToInt64();
  // An int may have any size; 9223372036854775808 is one past the largest int64 and ends here.
  if (!n)
    return base::Error(absl::StrFormat("cue: %s is out of the range of int64", ev_->ValText(c)));
  return *n;
}

base::Result<double> Value::Float64() const {
  if (v_ == nullptr) return base::Error("cue: value does not exist");
  const detail::Val* c = ev_->Concrete(ev_->MakeVertex(v_, v_->src), v_->src);
  // Ints are accepted too, and a large one may be rounded to the nearest double.
  if (c->kind != VK::kNum) return NotA(*ev_, c, "a number");
  return static_cast<const detail::NumVal*>(c)->d.ToDouble();
}

base::Result<bool> Value::Bool() const {
  if (v_ == nullptr) return base::Error("cue: value does not exist");
  const detail::Val* c = ev_->Concrete(ev_->MakeVertex(v_, v_->src), v_->src);
  if (c->kind != VK::kBool) return NotA(*ev_, c, "a bool");
  return static_cast<const detail::BoolVal*>(c)->b;
}

Position Value::Pos() const {
  if (v_ == nullptr) return Position{};
  if (v_->src.valid()) return ev_->rt().PositionOf(v_->src);
  // A vertex without a position of its own takes that of its first conjunct that has one.
  for (const detail::Conjunct& c : v_->conj) {
    if (c.x->src.valid()) return ev_->rt().PositionOf(c.x->src);
  }
  return Position{};
}

std::vector<Value> Value::Alternatives() const {
  std::vector<Value> out;
  if (v_ == nullptr) return out;
  // Follow references through single conjuncts to the written disjunction.
  Vertex* v = v_;
  // The limit ends the search when references lead in a circle, as in a: b, b: a. A vertex with
  // several conjuncts also stops it, and in both cases the value itself is returned.
  for (int hops = 0; hops < 64 && v->conj.size() == 1; ++hops) {
    const detail::Conjunct c = v->conj[0];
    if (c.x->kind == detail::X::kDisj) {
      const auto* d = static_cast<const detail::NaryExpr*>(c.x);
      for (const detail::Expr* t : d->terms) {
        Vertex* w = ev_->NewVertex(v_->parent, v_->label);
        w->src = t->src;
        // Each term keeps the environment of the disjunction it was written in, so its references
        // resolve as they did there.
        w->conj.push_back(ev_->rt().arena(), detail::Conjunct{t, c.env, c.ci});
        out.push_back(Value(ev_, w, def_));
      }
      return out;
    }
    Vertex* r = nullptr;
    switch (c.x->kind) {
      case detail::X::kFieldRef:
      case detail::X::kSelector:
      case detail::X::kIndex:
      case detail::X::kVertexRef:
        r = ev_->ResolveVertex(c.x, c.env);
        break;
      default:
        break;
    }
    if (r == nullptr) break;
    v = r;
  }
  out.push_back(*this);
  return out;
}

// Reserves a sixth of what the arena holds for the text, but at least 64 KiB: 6 MiB held gives 1
// MiB. Text beyond that spills into blocks.
base::Result<std::string> Value::ExportJSON() const {
  if (v_ == nullptr) return base::Error("cue: value does not exist");
  ev_->Finalize(v_);
  // A value known to hold an error is walked for its problems without
  // writing the text that would be thrown away.
  if (v_->flags & (detail::kSubtreeError | detail::kSubtreeUnsupported)) {
    Walker probe(*ev_, true, true);
    probe.Walk(v_, true);
    // The flags only suggest problems. If the probe finds none, the export goes on as usual.
    if (!probe.problems().empty()) return probe.problems().ToError();
  }
  // The text of a value is a small part of what evaluating it held (a
  // tenth on the load benchmark's configurations); reserving is free until
  // written.
  JSONBlocks json(std::max<size_t>(ev_->rt().arena().Held() / 6, 64 << 10));
  Walker w(*ev_, true, true, &json);
  w.Walk(v_, true);
  if (!w.problems().empty()) return w.problems().ToError();
  return json.Take();
}

}  // namespace orvel::cue
