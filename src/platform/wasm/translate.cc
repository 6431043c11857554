// Translation of function bodies into the internal code form. One pass
// over each body both type-checks it and emits its code.
//
// Translation keeps a model of the operand stack in which every entry names
// the frame slot that holds its value: its own stack slot (nlocals + height),
// or, for a local.get not yet needed elsewhere, the local itself. Values are
// copied into their stack slots ("materialised") only where the code form
// needs them there: before control instructions, calls, and a write to the
// local they name. An operator whose result goes straight into local.set is
// rewritten to write the local.

#include "platform/wasm/translate.h"

#include <absl/strings/str_format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "platform/wasm/module.h"
#include "platform/wasm/ops.h"

namespace orvel::wasm::detail {
namespace {

// Limit on parameters and declared locals together. A group is a count and a type, so a few bytes
// could otherwise ask for billions of entries in locals_.
constexpr uint32_t kMaxLocals = 50000;
// Stands for "no instruction": Emit returns it when nothing was emitted, and else_fixup and
// last_def_ hold it when there is nothing to patch or redirect.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

std::string_view VTName(VT t) {
  switch (t) {
    case kI32:
      return "i32";
    case kI64:
      return "i64";
    case kF32:
      return "f32";
    case kF64:
      return "f64";
    default:
      return "unknown";
  }
}

// One row of NumericTable. in2 is kNoType for a one-operand operator, which tells EmitNumeric to
// pop once. valid stays false for opcodes that no list names, and Step rejects those.
struct OpInfo {
  uint16_t op = 0;
  VT in1 = 0, in2 = 0, out = 0;
  bool valid = false;
};

// The lists in ops.h spell operand types as bare words such as I32 and NONE. These constants give
// the words a VT value where the rows below expand.
constexpr VT I32 = kI32, I64 = kI64, F32 = kF32, F64 = kF64, NONE = kNoType;

// Numeric operators indexed by opcode (plain ones below 0x100, then the
// 0xfc-prefixed ones at 0x100 + sub-opcode).
const std::array<OpInfo, 0x110>& NumericTable() {
  // Built on the first call and then reused. I32Add lands at index 0x6a and I32TruncSatF64S,
  // listed as 0xfc02, at 0x102. The array covers every one-byte opcode, so Step can index it
  // without a range check.
  static const auto table = [] {
    std::array<OpInfo, 0x110> t{};
#define ORVEL_WASM_ROW(name, code, a, b, r) \
  t[(code) >= 0xfc00 ? 0x100 + ((code)&0xff) : (code)] = {detail::k##name, a, b, r, true};
    ORVEL_WASM_NUMERIC_OPS(ORVEL_WASM_ROW)
#undef ORVEL_WASM_ROW
    return t;
  }();
  return table;
}

// One row of MemTable. align is the base-two logarithm of the access width, the largest alignment
// that Memarg accepts.
struct MemOpInfo {
  uint16_t op = 0;
  VT type = 0;
  uint32_t align = 0;
  bool store = false;
  bool valid = false;
};

const std::array<MemOpInfo, 0x40>& MemTable() {
  // The load and store lists together fill 0x28 to 0x3e without a gap. Step looks up that range
  // alone, so it does not test valid.
  static const auto table = [] {
    std::array<MemOpInfo, 0x40> t{};
#define ORVEL_WASM_LOAD_ROW(name, code, type, size, align) \
  t[code] = {detail::k##name, type, align, false, true};
#define ORVEL_WASM_STORE_ROW(name, code, type, size, align) \
  t[code] = {detail::k##name, type, align, true, true};
    ORVEL_WASM_LOAD_OPS(ORVEL_WASM_LOAD_ROW)
    ORVEL_WASM_STORE_OPS(ORVEL_WASM_STORE_ROW)
#undef ORVEL_WASM_LOAD_ROW
#undef ORVEL_WASM_STORE_ROW
    return t;
  }();
  return table;
}

// The fused compare-and-branch of a compare op, or 0 when it has none.
uint16_t FusedBranch(uint16_t cmp, bool loop) {
  // 0 can mean "none" because it is the value of kUnreachable, the first Op, which is not a fused
  // branch. Float compares end in the default case and keep a separate compare and branch.
  switch (cmp) {
#define ORVEL_WASM_FUSE_CASE(name) \
  case detail::k##name:            \
    return loop ? detail::kBrIfLoop##name : detail::kBrIf##name;
    ORVEL_WASM_FUSED_COMPARES(ORVEL_WASM_FUSE_CASE)
#undef ORVEL_WASM_FUSE_CASE
    default:
      return 0;
  }
}

// The form of an operator with a constant second operand, or 0.
uint16_t ImmForm(uint16_t op) {
  // As in FusedBranch, 0 cannot be a real answer here. kI32Sub has no entry because EmitNumeric
  // turns it into an addition before asking.
  switch (op) {
#define ORVEL_WASM_IMM_CASE(name, base) \
  case detail::k##base:                 \
    return detail::k##name;
    ORVEL_WASM_IMM_OPS(ORVEL_WASM_IMM_CASE)
#undef ORVEL_WASM_IMM_CASE
    default:
      return 0;
  }
}

// Holds the working state of one function body, so each body needs a new object. Instructions are
// appended to the code vector in ModuleRep, and the function's entry, branch targets and fix-ups
// are indices into that whole vector, not offsets within the function.
class FunctionTranslator {
 public:
  FunctionTranslator(ModuleRep& m, uint32_t func_index, bool has_data_count)
      : m_(m), func_index_(func_index), has_data_count_(has_data_count) {}

  // Reads the local declarations, opens a frame for the body and then steps through the operators
  // until the matching end empties ctrls_. Along the way it fills in nlocals, entry and frame_size
  // of the Func. After an error, the instructions already appended stay in the code vector.
  base::Status Translate(Reader& r) {
    Func& f = m_.funcs[func_index_];
    const FuncType& type = m_.types[f.type];
    // Parameters come first, followed by the declared locals, so a local's index is also its frame
    // slot.
    for (ValType t : type.params) locals_.push_back(static_cast<VT>(t));
    ORVEL_ASSIGN_OR_RETURN(uint32_t groups, r.Count());
    for (uint32_t i = 0; i < groups; ++i) {
      ORVEL_ASSIGN_OR_RETURN(uint32_t n, r.U32());
      ORVEL_ASSIGN_OR_RETURN(uint8_t t, r.U8());
      if (!IsValType(t)) return r.Fail("invalid local type");
      // The first test keeps the sum from wrapping where size_t has 32 bits.
      if (n > kMaxLocals || locals_.size() + n > kMaxLocals) return r.Fail("too many locals");
      locals_.insert(locals_.end(), n, t);
    }
    nlocals_ = static_cast<uint32_t>(locals_.size());
    f.nlocals = nlocals_;
    f.entry = static_cast<uint32_t>(m_.code.size());

    // The body is treated as the outermost block at height 0, with the function's results as its
    // label types. A branch to that depth therefore becomes a return.
    Ctrl fn;
    fn.kind = kFunctionFrame;
    for (ValType t : type.results) fn.results.push_back(static_cast<VT>(t));
    ctrls_.push_back(std::move(fn));

    while (!ctrls_.empty()) {
      if (r.eof()) return r.Fail("unexpected end of function body");
      // Taken before the opcode is read, so that a type error is reported at the operator and not
      // after its immediates.
      size_t off = r.offset();
      ORVEL_ASSIGN_OR_RETURN(uint8_t op, r.U8());
      base::Status st = Step(r, op);
      if (!st.ok()) {
        // Reader errors already carry their offset.
        if (st.error().Text().find(" at offset 0x") != std::string::npos) return st;
        return r.FailAt(off, st.error().Text());
      }
    }
    if (!r.eof()) return r.Fail("operators after the end of the function body");
    // Every path ends in a return or a trap; this guards the code form's end.
    m_.code.push_back(Inst{detail::kUnreachable, 0, 0, 0, 0});
    // max_height_ also counts constants and local references that have no stack slot of their own
    // yet, since any of them may still be materialised into one.
    f.frame_size = nlocals_ + max_height_ + 1;
    return base::OkStatus();
  }

 private:
  enum Kind : uint8_t { kFunctionFrame, kBlock, kLoop, kIf, kElse };

  // A stack entry's value lives in `slot`, or, for a constant not yet
  // needed in a slot (slot == kConstSlot), in `bits`.
  struct Entry {
    VT type;
    uint32_t slot;
    // Raw bit pattern: floats are kept as bits, and an i32 sits zero-extended in the low half.
    uint64_t bits = 0;
  };
  static constexpr uint32_t kConstSlot = kNone - 1;

  // An open block. height is the stack size beneath its parameters, and entries below it belong to
  // enclosing blocks, out of reach for Pop. unreachable is set after a branch, return or trap:
  // missing operands are then accepted. dead marks a block opened inside such code: it emits
  // nothing, but its own stack is still checked strictly.
  struct Ctrl {
    Kind kind = kBlock;
    std::vector<VT> params, results;
    uint32_t height = 0;
    bool unreachable = false;
    bool dead = false;
    uint32_t loop_target = 0;
    // Index of the kBrUnless that starts an if, until else or end fills in its target.
    uint32_t else_fixup = kNone;
    // Forward branches to this block's end, whose target is unknown until the end is reached.
    // Loops leave this empty because they are branched to at loop_target.
    std::vector<uint32_t> fixups;
    // A branch to a loop starts it again and so carries its parameters. A branch to any other
    // block leaves it and carries its results.
    const std::vector<VT>& label() const { return kind == kLoop ? params : results; }
  };

  static base::Error Mismatch(VT want, VT got) {
    return base::Error(
        absl::StrFormat("type mismatch: expected %s, found %s", VTName(want), VTName(got)));
  }

  // The home slot of the entry at a given height. With 3 locals, height 0 is slot 3 and height 2
  // is slot 5.
  uint32_t Canon(size_t height) const { return nlocals_ + static_cast<uint32_t>(height); }
  // Needs an open block. Translate appends its closing instruction directly to the code vector
  // because ctrls_ is empty by then.
  bool Dead() const { return ctrls_.back().unreachable || ctrls_.back().dead; }

  // Drops the instruction in dead code, while type checking goes on as usual. Callers that patch
  // the instruction later must test the index for kNone. Clearing last_def_ here means that any
  // instruction not sent through EmitDef ends the chance to redirect an earlier one.
  uint32_t Emit(Inst in) {
    last_def_ = kNone;
    if (Dead()) return kNone;
    m_.code.push_back(in);
    return static_cast<uint32_t>(m_.code.size() - 1);
  }
  // For instructions whose field a is a destination they do not also read. local.set may later
  // point a at a local, and a conditional branch may absorb a compare.
  void EmitDef(Inst in) { last_def_ = Emit(in); }

  void Push(VT t) {
    stack_.push_back({t, Canon(stack_.size())});
    max_height_ = std::max<uint32_t>(max_height_, static_cast<uint32_t>(stack_.size()));
  }
  void PushTypes(const std::vector<VT>& ts) {
    for (VT t : ts) Push(t);
  }

  // Removes the top entry and checks its type; kNoType accepts any. A constant is first written to
  // its stack slot, so the returned slot can be read, while a local reference is returned as the
  // local's own slot. Because this may emit code, callers pop all operands before emitting their
  // own instruction. At the block's floor it is an error in reachable code, and a placeholder
  // entry otherwise.
  base::Result<Entry> Pop(VT want) {
    Ctrl& c = ctrls_.back();
    if (stack_.size() == c.height) {
      if (c.unreachable) return Entry{want == kNoType ? kUnknown : want, Canon(stack_.size())};
      return base::Error(absl::StrFormat("type mismatch: expected %s, found nothing",
                                         want == kNoType ? "a value" : VTName(want)));
    }
    if (want != kNoType && stack_.back().type != kUnknown && stack_.back().type != want) {
      return Mismatch(want, stack_.back().type);
    }
    Materialize(stack_.size() - 1, /*locals_too=*/false);
    Entry e = stack_.back();
    stack_.pop_back();
    return e;
  }
  // The top entry when it is a constant of type t, else null.
  const Entry* TopConst(VT t) const {
    // Stops at the block's floor, so a constant pushed outside the block is not folded inside it.
    // The pointer refers into stack_, so callers copy the entry or its bits before popping.
    if (stack_.size() <= ctrls_.back().height) return nullptr;
    const Entry& e = stack_.back();
    return e.slot == kConstSlot && e.type == t ? &e : nullptr;
  }
  base::Status PopTypes(const std::vector<VT>& ts) {
    // The last type in the list is on top of the stack, so the walk goes backwards.
    for (size_t i = ts.size(); i-- > 0;) {
      ORVEL_ASSIGN_OR_RETURN(Entry e, Pop(ts[i]));
      (void)e;
    }
    return base::OkStatus();
  }
  // Checks that the top of the stack holds values of types `ts`.
  base::Status CheckTop(const std::vector<VT>& ts) {
    const Ctrl& c = ctrls_.back();
    size_t avail = stack_.size() - c.height;
    for (size_t k = 0; k < ts.size(); ++k) {
      VT want = ts[ts.size() - 1 - k];
      if (k >= avail) {
        // After a branch or trap, missing values are taken to fit. Those that are present are
        // still compared.
        if (c.unreachable) continue;
        return base::Error(
            absl::StrFormat("type mismatch: expected %s, found nothing", VTName(want)));
      }
      VT got = stack_[stack_.size() - 1 - k].type;
      if (got != kUnknown && got != want) return Mismatch(want, got);
    }
    return base::OkStatus();
  }
  // The block's results must be exactly what is left above its height.
  base::Status CheckEnd(const Ctrl& c) {
    ORVEL_RETURN_IF_ERROR(CheckTop(c.results));
    // Too many values are an error even in unreachable code. Too few were already judged by
    // CheckTop.
    if (stack_.size() > c.height + c.results.size()) {
      return base::Error("type mismatch: values remain on the stack at the end of a block");
    }
    return base::OkStatus();
  }

  // Moves entry i into its stack slot; with locals_too false only a constant
  // is moved (an operand may be read from a local directly).
  void Materialize(size_t i, bool locals_too = true) {
    // With 2 locals, constant 7 at height 1 becomes kConst with a=3, b=7, c=0. Updating the slot
    // makes a second call do nothing.
    Entry& e = stack_[i];
    if (e.slot == kConstSlot) {
      Emit(Inst{detail::kConst, 0, Canon(i), static_cast<uint32_t>(e.bits),
                static_cast<uint32_t>(e.bits >> 32)});
      e.slot = Canon(i);
    } else if (locals_too && e.slot != Canon(i)) {
      Emit(Inst{detail::kCopy, 0, Canon(i), e.slot, 0});
      e.slot = Canon(i);
    }
  }
  void MaterializeTop(size_t n) {
    size_t floor = ctrls_.back().height;
    // Unreachable code may hold fewer than n values, so the range stops at the block's floor.
    size_t from = stack_.size() >= floor + n ? stack_.size() - n : floor;
    for (size_t i = from; i < stack_.size(); ++i) Materialize(i);
  }
  void MaterializeAll() {
    for (size_t i = 0; i < stack_.size(); ++i) Materialize(i);
  }
  // Called before a local is overwritten. After local.get 0, i32.const 5, local.set 0, the stack
  // must still hold the old value of local 0, so that value is copied out before the write.
  void MaterializeRefs(uint32_t local) {
    for (size_t i = 0; i < stack_.size(); ++i) {
      if (stack_[i].slot == local) Materialize(i);
    }
  }
  bool RefersTo(uint32_t local, size_t below) const {
    for (size_t i = 0; i < below; ++i) {
      if (stack_[i].slot == local) return true;
    }
    return false;
  }
  // True when the last emitted instruction computed the top entry into its
  // stack slot, so that its destination may be redirected.
  bool TopIsLastDef() const {
    // The size test rejects a definition that is no longer the newest instruction. The slot tests
    // reject an entry that merely sits on top, such as a local reference.
    return !stack_.empty() && last_def_ != kNone && last_def_ + 1 == m_.code.size() &&
           stack_.back().slot == Canon(stack_.size() - 1) &&
           m_.code[last_def_].a == stack_.back().slot;
  }

  void UnreachableFromHere() {
    Ctrl& c = ctrls_.back();
    // Discards the block's operands. From here to its else or end, Pop supplies placeholders and
    // Emit drops code.
    stack_.resize(c.height);
    c.unreachable = true;
    last_def_ = kNone;
  }

  base::Result<Ctrl*> Label(uint32_t depth) {
    if (depth >= ctrls_.size()) return base::Error("unknown label");
    return &ctrls_[ctrls_.size() - 1 - depth];
  }

  // One unconditional branch instruction to label `depth`, carrying its values
  // from the top of the stack (already materialised).
  void EmitJump(uint32_t depth) {
    Ctrl& t = ctrls_[ctrls_.size() - 1 - depth];
    uint32_t n = static_cast<uint32_t>(t.label().size());
    // For br_table the values are already in place and this adds nothing, so each label yields
    // exactly one instruction, as the kBrTable layout requires.
    MaterializeTop(n);
    size_t floor = ctrls_.back().height;
    uint32_t src = Canon(stack_.size() >= floor + n ? stack_.size() - n : floor);
    if (t.kind == kFunctionFrame) {
      Emit(Inst{detail::kReturn, static_cast<uint16_t>(n), 0, src, 0});
      return;
    }
    uint32_t dst = Canon(t.height);
    bool loop = t.kind == kLoop;
    Inst in{};
    // With 2 locals, a label at height 1 and one value, a stack of 2 gives src = dst = 3 and a
    // plain branch. A stack of 4 gives src = 5 and needs the copying form.
    if (n == 0 || src == dst) {
      in.op = loop ? detail::kBrLoop : detail::kBr;
    } else {
      in.op = loop ? detail::kBrLoopCopy : detail::kBrCopy;
      in.n = static_cast<uint16_t>(n);
      in.b = src;
      in.c = dst;
    }
    in.a = loop ? t.loop_target : 0;
    uint32_t idx = Emit(in);
    // Loop targets are known already. Other targets wait until end patches them.
    if (!loop && idx != kNone) t.fixups.push_back(idx);
  }

  void EmitCondJump(uint32_t depth, const Entry& cond) {
    Ctrl& t = ctrls_[ctrls_.size() - 1 - depth];
    uint32_t n = static_cast<uint32_t>(t.label().size());
    bool loop = t.kind == kLoop;
    // Without values to move, one conditional instruction is enough. Returns and value-carrying
    // branches take the longer form below.
    if (n == 0 && t.kind != kFunctionFrame) {
      // A compare whose only use is this branch becomes a fused branch.
      if (last_def_ != kNone && last_def_ + 1 == m_.code.size() &&
          m_.code[last_def_].a == cond.slot && cond.slot == Canon(stack_.size())) {
        // For local.get 0, local.get 1, i32.lt_s and br_if to a loop, the compare at the end of
        // the code turns into kBrIfLoopI32LtS. Its b and c already name locals 0 and 1, and a
        // changes from destination slot to target.
        if (uint16_t fused = FusedBranch(m_.code[last_def_].op, loop)) {
          Inst& in = m_.code[last_def_];
          in.op = fused;
          in.a = loop ? t.loop_target : 0;
          if (!loop) t.fixups.push_back(last_def_);
          last_def_ = kNone;
          return;
        }
      }
      uint32_t idx = Emit(Inst{loop ? detail::kBrIfLoop : detail::kBrIf, 0,
                               loop ? t.loop_target : 0, cond.slot, 0});
      if (!loop && idx != kNone) t.fixups.push_back(idx);
      return;
    }
    // Must come before the kBrUnless. The stack model marks these values as stored on both paths,
    // so the code storing them has to run whether or not the branch is taken.
    MaterializeTop(n);
    uint32_t skip = Emit(Inst{detail::kBrUnless, 0, 0, cond.slot, 0});
    EmitJump(depth);
    // The skip lands just after the jump, where execution continues when the condition is zero.
    if (skip != kNone) m_.code[skip].a = static_cast<uint32_t>(m_.code.size());
  }

  base::Status ReadBlockType(Reader& r, Ctrl& c) {
    if (r.eof()) return r.Fail("unexpected end");
    // Only peeks: the first byte decides between an empty type, a single result and a type index,
    // and the index must be read again from its first byte.
    uint8_t b = *r.pos();
    if (b == 0x40) {
      (void)r.U8();
      return base::OkStatus();
    }
    if (IsValType(b)) {
      (void)r.U8();
      c.results.push_back(b);
      return base::OkStatus();
    }
    ORVEL_ASSIGN_OR_RETURN(int64_t idx, r.S33());
    // The index is a signed 33-bit number in the format, so negative values have to be refused
    // before the cast.
    if (idx < 0 || static_cast<uint64_t>(idx) >= m_.types.size())
      return base::Error("unknown type");
    const FuncType& ft = m_.types[static_cast<size_t>(idx)];
    for (ValType t : ft.params) c.params.push_back(static_cast<VT>(t));
    for (ValType t : ft.results) c.results.push_back(static_cast<VT>(t));
    return base::OkStatus();
  }

  base::Status EnterBlock(Ctrl c) {
    ORVEL_RETURN_IF_ERROR(CheckTop(c.params));
    ORVEL_RETURN_IF_ERROR(PopTypes(c.params));
    // Pushing the parameters again gives them known types and stack slots, even where unreachable
    // code supplied none.
    PushTypes(c.params);
    c.height = static_cast<uint32_t>(stack_.size() - c.params.size());
    // Must be read before the new block is pushed, since Dead looks at the innermost one.
    c.dead = Dead();
    // Code at the start of a loop can also be reached by a back branch, which leaves its values in
    // the stack slots. Redirecting or fusing a definition from before the loop would break those
    // later rounds.
    last_def_ = kNone;
    ctrls_.push_back(std::move(c));
    return base::OkStatus();
  }

  base::Status Memarg(Reader& r, uint32_t natural, uint32_t* offset) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t align, r.U32());
    ORVEL_ASSIGN_OR_RETURN(*offset, r.U32());
    if (!m_.memory) return base::Error("unknown memory 0");
    // Both numbers are exponents: i32.load has natural 2, so an alignment field of 3, meaning 8
    // bytes, is refused.
    if (align > natural) return base::Error("alignment must not be larger than natural");
    return base::OkStatus();
  }

  base::Status ZeroByte(Reader& r, std::string_view what) {
    ORVEL_ASSIGN_OR_RETURN(uint8_t b, r.U8());
    if (b != 0) return base::Error(absl::StrFormat("%s: zero byte expected", what));
    return base::OkStatus();
  }

  // Pops three i32 operands kept in consecutive stack slots; returns the first.
  base::Result<uint32_t> ThreeOperands() {
    static const std::vector<VT> kThree = {kI32, kI32, kI32};
    ORVEL_RETURN_IF_ERROR(CheckTop(kThree));
    // The instructions using this name just the first slot, so all three values must sit in their
    // stack slots, locals included.
    MaterializeTop(3);
    size_t floor = ctrls_.back().height;
    uint32_t base = Canon(stack_.size() >= floor + 3 ? stack_.size() - 3 : floor);
    ORVEL_RETURN_IF_ERROR(PopTypes(kThree));
    return base;
  }

  // For kCallIndirect, func is a type index and sig goes into the instruction; otherwise func is a
  // function index. The arguments are placed in consecutive slots from base, and the results are
  // modelled as appearing from that same slot. index must already have been popped, as it lies
  // above the arguments.
  base::Status EmitCall(uint32_t func, uint16_t op, uint32_t sig, const Entry* index) {
    const FuncType& ft = m_.types[op == detail::kCallIndirect ? func : m_.funcs[func].type];
    std::vector<VT> params, results;
    for (ValType t : ft.params) params.push_back(static_cast<VT>(t));
    for (ValType t : ft.results) results.push_back(static_cast<VT>(t));
    ORVEL_RETURN_IF_ERROR(CheckTop(params));
    MaterializeTop(params.size());
    size_t floor = ctrls_.back().height;
    uint32_t base =
        Canon(stack_.size() >= floor + params.size() ? stack_.size() - params.size() : floor);
    ORVEL_RETURN_IF_ERROR(PopTypes(params));
    PushTypes(results);
    if (op == detail::kCallIndirect) {
      Emit(Inst{op, 0, sig, base, index->slot});
    } else {
      Emit(Inst{op, 0, func, base, 0});
    }
    return base::OkStatus();
  }

  base::Status Step(Reader& r, uint8_t op) {
    switch (op) {
      case 0x00:  // unreachable
        // Emitted before the block is marked unreachable, because Emit would drop it afterwards.
        // Branches and returns below keep the same order.
        Emit(Inst{detail::kUnreachable, 0, 0, 0, 0});
        UnreachableFromHere();
        return base::OkStatus();
      case 0x01:  // nop
        return base::OkStatus();
      case 0x02:    // block
      case 0x03: {  // loop
        Ctrl c;
        c.kind = op == 0x02 ? kBlock : kLoop;
        ORVEL_RETURN_IF_ERROR(ReadBlockType(r, c));
        // Entries from outside must be in their own slots before the block starts, since only some
        // paths through it might write a local they name. Doing this before loop_target is taken
        // keeps those copies out of the loop.
        MaterializeAll();
        c.loop_target = static_cast<uint32_t>(m_.code.size());
        return EnterBlock(std::move(c));
      }
      case 0x04: {  // if
        Ctrl c;
        c.kind = kIf;
        ORVEL_RETURN_IF_ERROR(ReadBlockType(r, c));
        ORVEL_ASSIGN_OR_RETURN(Entry cond, Pop(kI32));
        // The stores precede the branch so that both arms and the code after them find outer
        // values in the same slots.
        MaterializeAll();
        c.else_fixup = Emit(Inst{detail::kBrUnless, 0, 0, cond.slot, 0});
        return EnterBlock(std::move(c));
      }
      case 0x05: {  // else
        Ctrl& c = ctrls_.back();
        if (c.kind != kIf) return base::Error("else without if");
        ORVEL_RETURN_IF_ERROR(CheckEnd(c));
        // Both arms must leave their results in the same slots, where the code after the end
        // expects them.
        MaterializeTop(c.results.size());
        uint32_t idx = Emit(Inst{detail::kBr, 0, 0, 0, 0});
        if (idx != kNone) c.fixups.push_back(idx);
        // Patched after the first arm's closing branch is emitted, so a false condition lands on
        // the first instruction of the else arm.
        if (c.else_fixup != kNone) m_.code[c.else_fixup].a = static_cast<uint32_t>(m_.code.size());
        c.else_fixup = kNone;
        c.kind = kElse;
        stack_.resize(c.height);
        // The else arm is reached from the condition, so a trap or branch in the first arm does
        // not affect it. It starts again with the block's parameters.
        c.unreachable = false;
        PushTypes(c.params);
        last_def_ = kNone;
        return base::OkStatus();
      }
      case 0x0b: {  // end
        Ctrl& c = ctrls_.back();
        ORVEL_RETURN_IF_ERROR(CheckEnd(c));
        // Without an else, a false condition passes the parameters straight through, so they must
        // have the result types.
        if (c.kind == kIf && c.params != c.results)
          return base::Error("type mismatch: if without else");
        MaterializeTop(c.results.size());
        if (c.kind == kFunctionFrame) {
          EmitJump(0);
          ctrls_.pop_back();
          return base::OkStatus();
        }
        uint32_t here = static_cast<uint32_t>(m_.code.size());
        // An if that had no else still has its opening branch waiting here, and it jumps to the
        // end.
        if (c.else_fixup != kNone) m_.code[c.else_fixup].a = here;
        for (uint32_t idx : c.fixups) m_.code[idx].a = here;
        Ctrl done = std::move(c);
        ctrls_.pop_back();
        stack_.resize(done.height);
        PushTypes(done.results);
        // Branches may join here with the result in its stack slot. Redirecting the last
        // definition into a local would change only the path that falls through.
        last_def_ = kNone;
        return base::OkStatus();
      }
      case 0x0c: {  // br
        ORVEL_ASSIGN_OR_RETURN(uint32_t depth, r.U32());
        ORVEL_ASSIGN_OR_RETURN(Ctrl * t, Label(depth));
        ORVEL_RETURN_IF_ERROR(CheckTop(t->label()));
        EmitJump(depth);
        UnreachableFromHere();
        return base::OkStatus();
      }
      case 0x0d: {  // br_if
        ORVEL_ASSIGN_OR_RETURN(uint32_t depth, r.U32());
        ORVEL_ASSIGN_OR_RETURN(Ctrl * t, Label(depth));
        ORVEL_ASSIGN_OR_RETURN(Entry cond, Pop(kI32));
        std::vector<VT> label = t->label();
        ORVEL_RETURN_IF_ERROR(CheckTop(label));
        EmitCondJump(depth, cond);
        // The popped and pushed label types replace missing or unknown entries, so later operators
        // are checked against known types.
        if (ctrls_.back().unreachable) {
          ORVEL_RETURN_IF_ERROR(PopTypes(label));
          PushTypes(label);
        }
        return base::OkStatus();
      }
      case 0x0e: {  // br_table
        ORVEL_ASSIGN_OR_RETURN(uint32_t count, r.Count());
        // The extra element is the default label, which comes last.
        std::vector<uint32_t> depths(count + 1);
        for (uint32_t& d : depths) {
          ORVEL_ASSIGN_OR_RETURN(d, r.U32());
        }
        ORVEL_ASSIGN_OR_RETURN(Entry index, Pop(kI32));
        ORVEL_ASSIGN_OR_RETURN(Ctrl * def, Label(depths.back()));
        size_t arity = def->label().size();
        for (uint32_t d : depths) {
          ORVEL_ASSIGN_OR_RETURN(Ctrl * t, Label(d));
          if (t->label().size() != arity)
            return base::Error("type mismatch: br_table labels differ in arity");
          ORVEL_RETURN_IF_ERROR(CheckTop(t->label()));
        }
        // Done once before the dispatch, because the instructions after kBrTable are alternatives
        // and cannot share setup code.
        MaterializeTop(arity);
        Emit(Inst{detail::kBrTable, 0, index.slot, count, 0});
        for (uint32_t d : depths) EmitJump(d);
        UnreachableFromHere();
        return base::OkStatus();
      }
      case 0x0f: {  // return
        ORVEL_RETURN_IF_ERROR(CheckTop(ctrls_.front().results));
        EmitJump(static_cast<uint32_t>(ctrls_.size() - 1));
        UnreachableFromHere();
        return base::OkStatus();
      }
      case 0x10: {  // call
        ORVEL_ASSIGN_OR_RETURN(uint32_t fi, r.U32());
        if (fi >= m_.funcs.size()) return base::Error(absl::StrFormat("unknown function %d", fi));
        return EmitCall(fi, m_.funcs[fi].host ? detail::kCallHost : detail::kCall, 0, nullptr);
      }
      case 0x11: {  // call_indirect
        ORVEL_ASSIGN_OR_RETURN(uint32_t ti, r.U32());
        ORVEL_ASSIGN_OR_RETURN(uint32_t table, r.U32());
        if (table != 0 || !m_.table) return base::Error(absl::StrFormat("unknown table %d", table));
        if (ti >= m_.types.size()) return base::Error("unknown type");
        ORVEL_ASSIGN_OR_RETURN(Entry index, Pop(kI32));
        return EmitCall(ti, detail::kCallIndirect, m_.type_sig[ti], &index);
      }
      case 0x1a: {  // drop
        // Popped without Pop, so that dropping a constant does not emit code to store it. Pop
        // below handles the empty stack, as an error or as unreachable code.
        if (stack_.size() > ctrls_.back().height) {
          stack_.pop_back();
          return base::OkStatus();
        }
        ORVEL_ASSIGN_OR_RETURN(Entry e, Pop(kNoType));
        (void)e;
        return base::OkStatus();
      }
      case 0x1b:    // select
      case 0x1c: {  // select with a type
        VT want = kNoType;
        if (op == 0x1c) {
          ORVEL_ASSIGN_OR_RETURN(uint32_t n, r.U32());
          if (n != 1) return base::Error("invalid result arity");
          ORVEL_ASSIGN_OR_RETURN(uint8_t t, r.U8());
          if (!IsValType(t)) return base::Error("invalid value type");
          want = t;
        }
        ORVEL_ASSIGN_OR_RETURN(Entry cond, Pop(kI32));
        ORVEL_ASSIGN_OR_RETURN(Entry y, Pop(want));
        ORVEL_ASSIGN_OR_RETURN(Entry x, Pop(want));
        if (x.type != kUnknown && y.type != kUnknown && x.type != y.type)
          return Mismatch(x.type, y.type);
        VT t = x.type != kUnknown ? x.type : y.type;
        if (want != kNoType) t = want;
        uint32_t d = Canon(stack_.size());
        // kSelect takes its first value from the destination, so a value still read from a local
        // is copied there first.
        if (x.slot != d) Emit(Inst{detail::kCopy, 0, d, x.slot, 0});
        Push(t);
        // Not a def for local.set fusion: the select reads its destination.
        Emit(Inst{detail::kSelect, 0, d, y.slot, cond.slot});
        return base::OkStatus();
      }
      case 0x20: {  // local.get
        ORVEL_ASSIGN_OR_RETURN(uint32_t x, r.U32());
        if (x >= nlocals_) return base::Error(absl::StrFormat("unknown local %d", x));
        // No code is emitted: the entry just names the local until an operator reads it or a write
        // to that local forces a copy.
        stack_.push_back({locals_[x], x});
        max_height_ = std::max<uint32_t>(max_height_, static_cast<uint32_t>(stack_.size()));
        last_def_ = kNone;
        return base::OkStatus();
      }
      case 0x21:    // local.set
      case 0x22: {  // local.tee
        ORVEL_ASSIGN_OR_RETURN(uint32_t x, r.U32());
        if (x >= nlocals_) return base::Error(absl::StrFormat("unknown local %d", x));
        ORVEL_RETURN_IF_ERROR(CheckTop({locals_[x]}));
        // With one local, local.get 0, i32.const 1, i32.add, local.set 0 becomes a single
        // kI32AddImm whose a changes from 1 to 0. If a lower entry still names the local, its old
        // value must be saved before that instruction, so the shortcut is not taken.
        if (!Dead() && TopIsLastDef() && !RefersTo(x, stack_.size() - 1)) {
          m_.code[last_def_].a = x;
          last_def_ = kNone;
          if (op == 0x21) {
            stack_.pop_back();
          } else {
            stack_.back().slot = x;
          }
          return base::OkStatus();
        }
        // Writes the constant straight to the local. A tee keeps its entry as a constant, so later
        // operators can still fold it.
        if (const Entry* k = TopConst(locals_[x])) {
          Entry e = *k;
          if (op == 0x21) stack_.pop_back();
          MaterializeRefs(x);
          Emit(Inst{detail::kConst, 0, x, static_cast<uint32_t>(e.bits),
                    static_cast<uint32_t>(e.bits >> 32)});
          return base::OkStatus();
        }
        if (op == 0x21) {
          ORVEL_ASSIGN_OR_RETURN(Entry e, Pop(locals_[x]));
          MaterializeRefs(x);
          // Setting a local to its own value needs no code. e was popped before the saving step,
          // so it is not copied needlessly.
          if (e.slot != x) Emit(Inst{detail::kCopy, 0, x, e.slot, 0});
        } else {
          MaterializeRefs(x);
          if (stack_.size() > ctrls_.back().height) {
            uint32_t src = stack_.back().slot;
            if (src != x) Emit(Inst{detail::kCopy, 0, x, src, 0});
          } else {
            Push(locals_[x]);  // unreachable code: the value keeps the local's type
          }
        }
        last_def_ = kNone;
        return base::OkStatus();
      }
      case 0x23: {  // global.get
        ORVEL_ASSIGN_OR_RETURN(uint32_t g, r.U32());
        if (g >= m_.globals.size()) return base::Error(absl::StrFormat("unknown global %d", g));
        uint32_t d = Canon(stack_.size());
        Push(m_.globals[g].type == ValType::kI32   ? kI32
             : m_.globals[g].type == ValType::kI64 ? kI64
             : m_.globals[g].type == ValType::kF32 ? kF32
                                                   : kF64);
        EmitDef(Inst{detail::kGlobalGet, 0, d, g, 0});
        return base::OkStatus();
      }
      case 0x24: {  // global.set
        ORVEL_ASSIGN_OR_RETURN(uint32_t g, r.U32());
        if (g >= m_.globals.size()) return base::Error(absl::StrFormat("unknown global %d", g));
        if (!m_.globals[g].is_mutable) return base::Error("global is immutable");
        ORVEL_ASSIGN_OR_RETURN(Entry e, Pop(static_cast<VT>(m_.globals[g].type)));
        Emit(Inst{detail::kGlobalSet, 0, e.slot, g, 0});
        return base::OkStatus();
      }
      case 0x3f:    // memory.size
      case 0x40: {  // memory.grow
        ORVEL_RETURN_IF_ERROR(ZeroByte(r, "memory index"));
        if (!m_.memory) return base::Error("unknown memory 0");
        if (op == 0x3f) {
          uint32_t d = Canon(stack_.size());
          Push(kI32);
          // The push comes first but d was taken before it, so the result goes to the slot of the
          // entry just pushed.
          EmitDef(Inst{detail::kMemorySize, 0, d, 0, 0});
        } else {
          ORVEL_ASSIGN_OR_RETURN(Entry delta, Pop(kI32));
          uint32_t d = Canon(stack_.size());
          Push(kI32);
          EmitDef(Inst{detail::kMemoryGrow, 0, d, delta.slot, 0});
        }
        return base::OkStatus();
      }
      case 0x41: {  // i32.const
        ORVEL_ASSIGN_OR_RETURN(int32_t v, r.S32());
        return EmitConst(kI32, static_cast<uint32_t>(v));
      }
      case 0x42: {  // i64.const
        ORVEL_ASSIGN_OR_RETURN(int64_t v, r.S64());
        return EmitConst(kI64, static_cast<uint64_t>(v));
      }
      case 0x43: {  // f32.const
        ORVEL_ASSIGN_OR_RETURN(uint32_t v, r.Fixed32());
        return EmitConst(kF32, v);
      }
      case 0x44: {  // f64.const
        ORVEL_ASSIGN_OR_RETURN(uint64_t v, r.Fixed64());
        return EmitConst(kF64, v);
      }
      case 0xfc:
        return StepPrefixed(r);
      default:
        break;
    }
    if (op >= 0x28 && op <= 0x3e) {
      const MemOpInfo& mi = MemTable()[op];
      uint32_t offset = 0;
      ORVEL_RETURN_IF_ERROR(Memarg(r, mi.align, &offset));
      if (mi.store) {
        // The value is on top of the address, so it is popped first.
        ORVEL_ASSIGN_OR_RETURN(Entry v, Pop(mi.type));
        ORVEL_ASSIGN_OR_RETURN(Entry addr, Pop(kI32));
        Emit(Inst{mi.op, 0, v.slot, addr.slot, offset});
      } else {
        ORVEL_ASSIGN_OR_RETURN(Entry addr, Pop(kI32));
        uint32_t d = Canon(stack_.size());
        Push(mi.type);
        EmitDef(Inst{mi.op, 0, d, addr.slot, offset});
      }
      return base::OkStatus();
    }
    const OpInfo& info = NumericTable()[op];
    if (!info.valid) return base::Error(absl::StrFormat("unknown operator 0x%02x", op));
    return EmitNumeric(info);
  }

  base::Status EmitNumeric(const OpInfo& info) {
    // Tries to fold a constant second operand into the instruction, and otherwise falls through to
    // the general form with both operands in slots.
    if (info.in2 != kNoType && !Dead()) {
      if (const Entry* k = TopConst(info.in2)) {
        uint64_t bits = k->bits;
        uint16_t op = info.op;
        if (op == detail::kI32Sub) {
          op = detail::kI32Add;
          // x - 5 becomes x + 0xfffffffb, which is the same modulo 2^32.
          bits = static_cast<uint32_t>(0u - static_cast<uint32_t>(bits));
        }
        // 32-bit shifts use the count modulo 32, so a count of 33 is stored as 1.
        if (op == detail::kI32Shl || op == detail::kI32ShrS || op == detail::kI32ShrU) bits &= 31;
        // Field c has 32 bits. An i64 constant qualifies when sign-extending its low half restores
        // it: -1 does, but 2^31 and 2^32 do not.
        bool fits = info.in2 == kI32 ||
                    static_cast<int64_t>(bits) == static_cast<int64_t>(static_cast<int32_t>(bits));
        if (uint16_t imm = ImmForm(op); imm != 0 && fits) {
          stack_.pop_back();
          ORVEL_ASSIGN_OR_RETURN(Entry x, Pop(info.in1));
          uint32_t d = Canon(stack_.size());
          Push(info.out);
          EmitDef(Inst{imm, 0, d, x.slot, static_cast<uint32_t>(bits)});
          return base::OkStatus();
        }
      }
    }
    // For one-operand operators this stays as it is and puts 0 in the unused field c.
    Entry y{0, 0};
    if (info.in2 != kNoType) {
      ORVEL_ASSIGN_OR_RETURN(y, Pop(info.in2));
    }
    ORVEL_ASSIGN_OR_RETURN(Entry x, Pop(info.in1));
    uint32_t d = Canon(stack_.size());
    Push(info.out);
    EmitDef(Inst{info.op, 0, d, x.slot, y.slot});
    return base::OkStatus();
  }

  base::Status EmitConst(VT t, uint64_t bits) {
    // Emission is put off, so a constant that gets folded or dropped costs no instruction.
    stack_.push_back({t, kConstSlot, bits});
    max_height_ = std::max<uint32_t>(max_height_, static_cast<uint32_t>(stack_.size()));
    last_def_ = kNone;
    return base::OkStatus();
  }

  base::Status StepPrefixed(Reader& r) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t sub, r.U32());
    // The eight saturating truncations fill 0x100 to 0x107 of the table.
    if (sub <= 7) return EmitNumeric(NumericTable()[0x100 + sub]);
    switch (sub) {
      case 8: {  // memory.init
        ORVEL_ASSIGN_OR_RETURN(uint32_t seg, r.U32());
        ORVEL_RETURN_IF_ERROR(ZeroByte(r, "memory index"));
        if (!m_.memory) return base::Error("unknown memory 0");
        // The data section follows the code section in a module, so segment indices can be checked
        // here only if the count was declared earlier.
        if (!has_data_count_) return base::Error("data count section required");
        if (seg >= data_count_) return base::Error(absl::StrFormat("unknown data segment %d", seg));
        ORVEL_ASSIGN_OR_RETURN(uint32_t base, ThreeOperands());
        Emit(Inst{detail::kMemoryInit, 0, seg, base, 0});
        return base::OkStatus();
      }
      case 9: {  // data.drop
        ORVEL_ASSIGN_OR_RETURN(uint32_t seg, r.U32());
        if (!has_data_count_) return base::Error("data count section required");
        if (seg >= data_count_) return base::Error(absl::StrFormat("unknown data segment %d", seg));
        Emit(Inst{detail::kDataDrop, 0, seg, 0, 0});
        return base::OkStatus();
      }
      case 10:    // memory.copy
      case 11: {  // memory.fill
        ORVEL_RETURN_IF_ERROR(ZeroByte(r, "memory index"));
        // memory.copy encodes a destination and a source memory index, while memory.fill has one.
        if (sub == 10) ORVEL_RETURN_IF_ERROR(ZeroByte(r, "memory index"));
        if (!m_.memory) return base::Error("unknown memory 0");
        ORVEL_ASSIGN_OR_RETURN(Entry n, Pop(kI32));
        ORVEL_ASSIGN_OR_RETURN(Entry v, Pop(kI32));
        ORVEL_ASSIGN_OR_RETURN(Entry d, Pop(kI32));
        Emit(
            Inst{sub == 10 ? detail::kMemoryCopy : detail::kMemoryFill, 0, d.slot, v.slot, n.slot});
        return base::OkStatus();
      }
      case 12: {  // table.init
        ORVEL_ASSIGN_OR_RETURN(uint32_t seg, r.U32());
        ORVEL_ASSIGN_OR_RETURN(uint32_t table, r.U32());
        if (table != 0 || !m_.table) return base::Error(absl::StrFormat("unknown table %d", table));
        if (seg >= m_.elems.size())
          return base::Error(absl::StrFormat("unknown element segment %d", seg));
        ORVEL_ASSIGN_OR_RETURN(uint32_t base, ThreeOperands());
        Emit(Inst{detail::kTableInit, 0, seg, base, 0});
        return base::OkStatus();
      }
      case 13: {  // elem.drop
        ORVEL_ASSIGN_OR_RETURN(uint32_t seg, r.U32());
        if (seg >= m_.elems.size())
          return base::Error(absl::StrFormat("unknown element segment %d", seg));
        Emit(Inst{detail::kElemDrop, 0, seg, 0, 0});
        return base::OkStatus();
      }
      case 14: {  // table.copy
        ORVEL_ASSIGN_OR_RETURN(uint32_t t1, r.U32());
        ORVEL_ASSIGN_OR_RETURN(uint32_t t2, r.U32());
        if (t1 != 0 || t2 != 0 || !m_.table) return base::Error("unknown table");
        ORVEL_ASSIGN_OR_RETURN(uint32_t base, ThreeOperands());
        Emit(Inst{detail::kTableCopy, 0, 0, base, 0});
        return base::OkStatus();
      }
      default:
        return base::Error(absl::StrFormat("unknown operator 0xfc %d", sub));
    }
  }

 public:
  // Must be set before Translate runs, as TranslateFunction does. At 0, every data segment index
  // is rejected.
  uint32_t data_count_ = 0;

 private:
  ModuleRep& m_;
  uint32_t func_index_;
  bool has_data_count_;
  std::vector<VT> locals_;
  uint32_t nlocals_ = 0;
  uint32_t max_height_ = 0;
  // Index of the newest instruction if its destination may still be changed, else kNone. It is
  // cleared wherever control flow can join, as well as by ordinary emission.
  uint32_t last_def_ = kNone;
  std::vector<Entry> stack_;
  std::vector<Ctrl> ctrls_;
};

}  // namespace

// Appends the code of one function to m and records its layout in the function's entry. body must
// cover just this function, because bytes left after its final end are an error.
base::Status TranslateFunction(ModuleRep& m, uint32_t func_index, bool has_data_count,
                               uint32_t data_count, Reader& body) {
  FunctionTranslator tr(m, func_index, has_data_count);
  tr.data_count_ = data_count;
  return tr.Translate(body);
}

}  // namespace orvel::wasm::detail
