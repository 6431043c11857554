// Binary decoding, validation and translation into the internal code form.
// One pass over each function body both type-checks it and emits its code.
//
// Translation keeps a model of the operand stack in which every entry names
// the frame slot that holds its value: its own stack slot (nlocals + height),
// or, for a local.get not yet needed elsewhere, the local itself. Values are
// copied into their stack slots ("materialised") only where the code form
// needs them there: before control instructions, calls, and a write to the
// local they name. An operator whose result goes straight into local.set is
// rewritten to write the local.

#include <absl/strings/str_format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/wasm/module.h"
#include "platform/wasm/wasm.h"

namespace orvel::wasm {
namespace {

using detail::ConstExpr;
using detail::DataSegment;
using detail::ElemSegment;
using detail::Export;
using detail::ExternKind;
using detail::Func;
using detail::GlobalDef;
using detail::Import;
using detail::Inst;
using detail::Limits;
using detail::ModuleRep;

constexpr uint32_t kMaxPages = 65536;
constexpr uint32_t kMaxLocals = 50000;
constexpr uint32_t kMaxTypeArity = 1000;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Value types of the validator: the module's, plus "unknown" for values popped
// from the polymorphic stack of unreachable code.
using VT = uint8_t;
constexpr VT kUnknown = 0;
constexpr VT kI32 = 0x7f;
constexpr VT kI64 = 0x7e;
constexpr VT kF32 = 0x7d;
constexpr VT kF64 = 0x7c;
constexpr VT kNoType = 1;  // "no second operand" in the operator tables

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

bool IsValType(uint8_t b) { return b == kI32 || b == kI64 || b == kF32 || b == kF64; }

class Reader {
 public:
  Reader(const uint8_t* begin, const uint8_t* end, size_t offset)
      : p_(begin), end_(end), base_offset_(offset), begin_(begin) {}

  bool eof() const { return p_ >= end_; }
  size_t offset() const { return base_offset_ + static_cast<size_t>(p_ - begin_); }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* pos() const { return p_; }

  base::Error Fail(std::string_view msg) const { return FailAt(offset(), msg); }
  base::Error FailAt(size_t off, std::string_view msg) const {
    return base::Error(absl::StrFormat("%s at offset 0x%x", msg, off));
  }

  base::Result<uint8_t> U8() {
    if (eof()) return Fail("unexpected end");
    return *p_++;
  }
  base::Result<uint32_t> U32() {
    auto v = Leb(32, false);
    if (!v.ok()) return v.error();
    return static_cast<uint32_t>(*v);
  }
  base::Result<int32_t> S32() {
    auto v = Leb(32, true);
    if (!v.ok()) return v.error();
    return static_cast<int32_t>(static_cast<int64_t>(*v));
  }
  base::Result<int64_t> S64() {
    auto v = Leb(64, true);
    if (!v.ok()) return v.error();
    return static_cast<int64_t>(*v);
  }
  base::Result<int64_t> S33() {
    auto v = Leb(33, true);
    if (!v.ok()) return v.error();
    return static_cast<int64_t>(*v);
  }
  base::Result<uint32_t> Fixed32() {
    if (remaining() < 4) return Fail("unexpected end");
    uint32_t v;
    std::memcpy(&v, p_, 4);
    p_ += 4;
    return v;
  }
  base::Result<uint64_t> Fixed64() {
    if (remaining() < 8) return Fail("unexpected end");
    uint64_t v;
    std::memcpy(&v, p_, 8);
    p_ += 8;
    return v;
  }
  base::Result<std::string_view> Bytes(uint32_t n) {
    if (remaining() < n) return Fail("unexpected end");
    std::string_view v(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return v;
  }
  base::Result<std::string> Name() {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, U32());
    ORVEL_ASSIGN_OR_RETURN(std::string_view v, Bytes(n));
    if (!ValidUtf8(v)) return Fail("malformed UTF-8 name");
    return std::string(v);
  }
  // A vector length, refused when the rest of the input could not hold it.
  base::Result<uint32_t> Count() {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, U32());
    if (n > remaining()) return Fail("length out of bounds");
    return n;
  }

 private:
  static bool ValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      auto c = static_cast<uint8_t>(s[i]);
      size_t n;
      uint32_t cp;
      if (c < 0x80) {
        ++i;
        continue;
      } else if ((c & 0xe0) == 0xc0) {
        n = 1, cp = c & 0x1f;
      } else if ((c & 0xf0) == 0xe0) {
        n = 2, cp = c & 0x0f;
      } else if ((c & 0xf8) == 0xf0) {
        n = 3, cp = c & 0x07;
      } else {
        return false;
      }
      if (i + n >= s.size()) return false;
      for (size_t k = 1; k <= n; ++k) {
        auto cc = static_cast<uint8_t>(s[i + k]);
        if ((cc & 0xc0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3f);
      }
      static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
      if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
      i += n + 1;
    }
    return true;
  }

  base::Result<uint64_t> Leb(int bits, bool is_signed) {
    const int max_bytes = (bits + 6) / 7;
    uint64_t result = 0;
    int shift = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (eof()) return Fail("unexpected end");
      uint8_t byte = *p_++;
      if (i == max_bytes - 1) {
        const int used = bits - 7 * i;
        if (byte & 0x80) return Fail("integer representation too long");
        uint8_t rest = static_cast<uint8_t>((byte & 0x7f) >> (is_signed ? used - 1 : used));
        uint8_t all = static_cast<uint8_t>(0x7f >> (is_signed ? used - 1 : used));
        if (rest != 0 && !(is_signed && rest == all)) return Fail("integer too large");
      }
      result |= static_cast<uint64_t>(byte & 0x7f) << shift;
      shift += 7;
      if (!(byte & 0x80)) {
        if (is_signed && shift < 64 && (byte & 0x40)) result |= ~uint64_t{0} << shift;
        return result;
      }
    }
    return Fail("integer representation too long");
  }

  const uint8_t* p_;
  const uint8_t* end_;
  size_t base_offset_;
  const uint8_t* begin_;
};

struct OpInfo {
  uint16_t op = 0;
  VT in1 = 0, in2 = 0, out = 0;
  bool valid = false;
};

constexpr VT I32 = kI32, I64 = kI64, F32 = kF32, F64 = kF64, NONE = kNoType;

// Numeric operators indexed by opcode (plain ones below 0x100, then the
// 0xfc-prefixed ones at 0x100 + sub-opcode).
const std::array<OpInfo, 0x110>& NumericTable() {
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

struct MemOpInfo {
  uint16_t op = 0;
  VT type = 0;
  uint32_t align = 0;
  bool store = false;
  bool valid = false;
};

const std::array<MemOpInfo, 0x40>& MemTable() {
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

class FunctionTranslator {
 public:
  FunctionTranslator(ModuleRep& m, uint32_t func_index, bool has_data_count)
      : m_(m), func_index_(func_index), has_data_count_(has_data_count) {}

  base::Status Translate(Reader& r) {
    Func& f = m_.funcs[func_index_];
    const FuncType& type = m_.types[f.type];
    for (ValType t : type.params) locals_.push_back(static_cast<VT>(t));
    ORVEL_ASSIGN_OR_RETURN(uint32_t groups, r.Count());
    for (uint32_t i = 0; i < groups; ++i) {
      ORVEL_ASSIGN_OR_RETURN(uint32_t n, r.U32());
      ORVEL_ASSIGN_OR_RETURN(uint8_t t, r.U8());
      if (!IsValType(t)) return r.Fail("invalid local type");
      if (n > kMaxLocals || locals_.size() + n > kMaxLocals) return r.Fail("too many locals");
      locals_.insert(locals_.end(), n, t);
    }
    nlocals_ = static_cast<uint32_t>(locals_.size());
    f.nlocals = nlocals_;
    f.entry = static_cast<uint32_t>(m_.code.size());

    Ctrl fn;
    fn.kind = kFunctionFrame;
    for (ValType t : type.results) fn.results.push_back(static_cast<VT>(t));
    ctrls_.push_back(std::move(fn));

    while (!ctrls_.empty()) {
      if (r.eof()) return r.Fail("unexpected end of function body");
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
    uint64_t bits = 0;
  };
  static constexpr uint32_t kConstSlot = kNone - 1;

  struct Ctrl {
    Kind kind = kBlock;
    std::vector<VT> params, results;
    uint32_t height = 0;
    bool unreachable = false;
    bool dead = false;
    uint32_t loop_target = 0;
    uint32_t else_fixup = kNone;
    std::vector<uint32_t> fixups;
    const std::vector<VT>& label() const { return kind == kLoop ? params : results; }
  };

  static base::Error Mismatch(VT want, VT got) {
    return base::Error(
        absl::StrFormat("type mismatch: expected %s, found %s", VTName(want), VTName(got)));
  }

  uint32_t Canon(size_t height) const { return nlocals_ + static_cast<uint32_t>(height); }
  bool Dead() const { return ctrls_.back().unreachable || ctrls_.back().dead; }

  uint32_t Emit(Inst in) {
    last_def_ = kNone;
    if (Dead()) return kNone;
    m_.code.push_back(in);
    return static_cast<uint32_t>(m_.code.size() - 1);
  }
  void EmitDef(Inst in) { last_def_ = Emit(in); }

  void Push(VT t) {
    stack_.push_back({t, Canon(stack_.size())});
    max_height_ = std::max<uint32_t>(max_height_, static_cast<uint32_t>(stack_.size()));
  }
  void PushTypes(const std::vector<VT>& ts) {
    for (VT t : ts) Push(t);
  }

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
    if (stack_.size() <= ctrls_.back().height) return nullptr;
    const Entry& e = stack_.back();
    return e.slot == kConstSlot && e.type == t ? &e : nullptr;
  }
  base::Status PopTypes(const std::vector<VT>& ts) {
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
    if (stack_.size() > c.height + c.results.size()) {
      return base::Error("type mismatch: values remain on the stack at the end of a block");
    }
    return base::OkStatus();
  }

  // Moves entry i into its stack slot; with locals_too false only a constant
  // is moved (an operand may be read from a local directly).
  void Materialize(size_t i, bool locals_too = true) {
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
    size_t from = stack_.size() >= floor + n ? stack_.size() - n : floor;
    for (size_t i = from; i < stack_.size(); ++i) Materialize(i);
  }
  void MaterializeAll() {
    for (size_t i = 0; i < stack_.size(); ++i) Materialize(i);
  }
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
    return !stack_.empty() && last_def_ != kNone && last_def_ + 1 == m_.code.size() &&
           stack_.back().slot == Canon(stack_.size() - 1) &&
           m_.code[last_def_].a == stack_.back().slot;
  }

  void UnreachableFromHere() {
    Ctrl& c = ctrls_.back();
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
    if (!loop && idx != kNone) t.fixups.push_back(idx);
  }

  void EmitCondJump(uint32_t depth, const Entry& cond) {
    Ctrl& t = ctrls_[ctrls_.size() - 1 - depth];
    uint32_t n = static_cast<uint32_t>(t.label().size());
    bool loop = t.kind == kLoop;
    if (n == 0 && t.kind != kFunctionFrame) {
      // A compare whose only use is this branch becomes a fused branch.
      if (last_def_ != kNone && last_def_ + 1 == m_.code.size() &&
          m_.code[last_def_].a == cond.slot && cond.slot == Canon(stack_.size())) {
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
    MaterializeTop(n);
    uint32_t skip = Emit(Inst{detail::kBrUnless, 0, 0, cond.slot, 0});
    EmitJump(depth);
    if (skip != kNone) m_.code[skip].a = static_cast<uint32_t>(m_.code.size());
  }

  base::Status ReadBlockType(Reader& r, Ctrl& c) {
    if (r.eof()) return r.Fail("unexpected end");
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
    PushTypes(c.params);
    c.height = static_cast<uint32_t>(stack_.size() - c.params.size());
    c.dead = Dead();
    last_def_ = kNone;
    ctrls_.push_back(std::move(c));
    return base::OkStatus();
  }

  base::Status Memarg(Reader& r, uint32_t natural, uint32_t* offset) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t align, r.U32());
    ORVEL_ASSIGN_OR_RETURN(*offset, r.U32());
    if (!m_.memory) return base::Error("unknown memory 0");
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
    MaterializeTop(3);
    size_t floor = ctrls_.back().height;
    uint32_t base = Canon(stack_.size() >= floor + 3 ? stack_.size() - 3 : floor);
    ORVEL_RETURN_IF_ERROR(PopTypes(kThree));
    return base;
  }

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
        MaterializeAll();
        c.loop_target = static_cast<uint32_t>(m_.code.size());
        return EnterBlock(std::move(c));
      }
      case 0x04: {  // if
        Ctrl c;
        c.kind = kIf;
        ORVEL_RETURN_IF_ERROR(ReadBlockType(r, c));
        ORVEL_ASSIGN_OR_RETURN(Entry cond, Pop(kI32));
        MaterializeAll();
        c.else_fixup = Emit(Inst{detail::kBrUnless, 0, 0, cond.slot, 0});
        return EnterBlock(std::move(c));
      }
      case 0x05: {  // else
        Ctrl& c = ctrls_.back();
        if (c.kind != kIf) return base::Error("else without if");
        ORVEL_RETURN_IF_ERROR(CheckEnd(c));
        MaterializeTop(c.results.size());
        uint32_t idx = Emit(Inst{detail::kBr, 0, 0, 0, 0});
        if (idx != kNone) c.fixups.push_back(idx);
        if (c.else_fixup != kNone) m_.code[c.else_fixup].a = static_cast<uint32_t>(m_.code.size());
        c.else_fixup = kNone;
        c.kind = kElse;
        stack_.resize(c.height);
        c.unreachable = false;
        PushTypes(c.params);
        last_def_ = kNone;
        return base::OkStatus();
      }
      case 0x0b: {  // end
        Ctrl& c = ctrls_.back();
        ORVEL_RETURN_IF_ERROR(CheckEnd(c));
        if (c.kind == kIf && c.params != c.results)
          return base::Error("type mismatch: if without else");
        MaterializeTop(c.results.size());
        if (c.kind == kFunctionFrame) {
          EmitJump(0);
          ctrls_.pop_back();
          return base::OkStatus();
        }
        uint32_t here = static_cast<uint32_t>(m_.code.size());
        if (c.else_fixup != kNone) m_.code[c.else_fixup].a = here;
        for (uint32_t idx : c.fixups) m_.code[idx].a = here;
        Ctrl done = std::move(c);
        ctrls_.pop_back();
        stack_.resize(done.height);
        PushTypes(done.results);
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
        if (ctrls_.back().unreachable) {
          ORVEL_RETURN_IF_ERROR(PopTypes(label));
          PushTypes(label);
        }
        return base::OkStatus();
      }
      case 0x0e: {  // br_table
        ORVEL_ASSIGN_OR_RETURN(uint32_t count, r.Count());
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
        if (x.slot != d) Emit(Inst{detail::kCopy, 0, d, x.slot, 0});
        Push(t);
        // Not a def for local.set fusion: the select reads its destination.
        Emit(Inst{detail::kSelect, 0, d, y.slot, cond.slot});
        return base::OkStatus();
      }
      case 0x20: {  // local.get
        ORVEL_ASSIGN_OR_RETURN(uint32_t x, r.U32());
        if (x >= nlocals_) return base::Error(absl::StrFormat("unknown local %d", x));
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
    if (info.in2 != kNoType && !Dead()) {
      if (const Entry* k = TopConst(info.in2)) {
        uint64_t bits = k->bits;
        uint16_t op = info.op;
        if (op == detail::kI32Sub) {
          op = detail::kI32Add;
          bits = static_cast<uint32_t>(0u - static_cast<uint32_t>(bits));
        }
        if (op == detail::kI32Shl || op == detail::kI32ShrS || op == detail::kI32ShrU) bits &= 31;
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
    stack_.push_back({t, kConstSlot, bits});
    max_height_ = std::max<uint32_t>(max_height_, static_cast<uint32_t>(stack_.size()));
    last_def_ = kNone;
    return base::OkStatus();
  }

  base::Status StepPrefixed(Reader& r) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t sub, r.U32());
    if (sub <= 7) return EmitNumeric(NumericTable()[0x100 + sub]);
    switch (sub) {
      case 8: {  // memory.init
        ORVEL_ASSIGN_OR_RETURN(uint32_t seg, r.U32());
        ORVEL_RETURN_IF_ERROR(ZeroByte(r, "memory index"));
        if (!m_.memory) return base::Error("unknown memory 0");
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
  uint32_t data_count_ = 0;

 private:
  ModuleRep& m_;
  uint32_t func_index_;
  bool has_data_count_;
  std::vector<VT> locals_;
  uint32_t nlocals_ = 0;
  uint32_t max_height_ = 0;
  uint32_t last_def_ = kNone;
  std::vector<Entry> stack_;
  std::vector<Ctrl> ctrls_;
};

class ModuleDecoder {
 public:
  explicit ModuleDecoder(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  base::Result<std::unique_ptr<ModuleRep>> Decode() {
    Reader r(bytes_.data(), bytes_.data() + bytes_.size(), 0);
    ORVEL_ASSIGN_OR_RETURN(std::string_view magic, r.Bytes(4));
    if (magic != std::string_view("\0asm", 4)) return r.FailAt(0, "magic header not detected");
    ORVEL_ASSIGN_OR_RETURN(uint32_t version, r.Fixed32());
    if (version != 1) return r.FailAt(4, "unknown binary version");

    int last_rank = 0;
    while (!r.eof()) {
      size_t section_off = r.offset();
      ORVEL_ASSIGN_OR_RETURN(uint8_t id, r.U8());
      ORVEL_ASSIGN_OR_RETURN(uint32_t size, r.U32());
      if (size > r.remaining()) return r.Fail("section size out of bounds");
      Reader s(r.pos(), r.pos() + size, r.offset());
      (void)r.Bytes(size);
      if (id != 0) {
        static constexpr int kRank[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10};
        if (id > 12) return s.FailAt(section_off, "malformed section id");
        if (kRank[id] <= last_rank) return s.FailAt(section_off, "unexpected section order");
        last_rank = kRank[id];
      }
      base::Status st = Section(id, s);
      if (!st.ok()) return base::Wrap(st.error(), absl::StrFormat("section %d", id));
      if (!s.eof()) return s.Fail(absl::StrFormat("section %d: section size mismatch", id));
    }
    if (code_seen_ != declared_funcs_) {
      return r.Fail("function and code section have inconsistent lengths");
    }
    if (has_data_count_ && data_count_ != m_->datas.size()) {
      return r.Fail("data count and data section have inconsistent lengths");
    }
    return std::move(m_);
  }

 private:
  base::Status Section(uint8_t id, Reader& s) {
    switch (id) {
      case 0: {
        ORVEL_ASSIGN_OR_RETURN(std::string name, s.Name());
        (void)s.Bytes(static_cast<uint32_t>(s.remaining()));
        return base::OkStatus();
      }
      case 1:
        return Types(s);
      case 2:
        return Imports(s);
      case 3:
        return Functions(s);
      case 4:
        return Tables(s);
      case 5:
        return Memories(s);
      case 6:
        return Globals(s);
      case 7:
        return Exports(s);
      case 8:
        return Start(s);
      case 9:
        return Elements(s);
      case 10:
        return Code(s);
      case 11:
        return Data(s);
      case 12: {
        ORVEL_ASSIGN_OR_RETURN(data_count_, s.U32());
        has_data_count_ = true;
        return base::OkStatus();
      }
      default:
        return s.Fail("malformed section id");
    }
  }

  base::Result<ValType> ReadValType(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint8_t b, s.U8());
    if (!IsValType(b)) return s.Fail("invalid value type");
    return static_cast<ValType>(b);
  }

  base::Status Types(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      ORVEL_ASSIGN_OR_RETURN(uint8_t form, s.U8());
      if (form != 0x60) return s.Fail("malformed function type");
      FuncType ft;
      for (auto* list : {&ft.params, &ft.results}) {
        ORVEL_ASSIGN_OR_RETURN(uint32_t k, s.Count());
        if (k > kMaxTypeArity) return s.Fail("too many parameters or results");
        for (uint32_t j = 0; j < k; ++j) {
          ORVEL_ASSIGN_OR_RETURN(ValType t, ReadValType(s));
          list->push_back(t);
        }
      }
      uint32_t sig = static_cast<uint32_t>(m_->types.size());
      for (size_t j = 0; j < m_->types.size(); ++j) {
        if (m_->types[j] == ft) {
          sig = m_->type_sig[j];
          break;
        }
      }
      m_->types.push_back(std::move(ft));
      m_->type_sig.push_back(sig);
    }
    return base::OkStatus();
  }

  base::Result<Limits> ReadLimits(Reader& s, uint32_t bound, std::string_view what) {
    ORVEL_ASSIGN_OR_RETURN(uint8_t flag, s.U8());
    if (flag > 1) return s.Fail("malformed limits flags");
    Limits l;
    ORVEL_ASSIGN_OR_RETURN(l.min, s.U32());
    if (flag == 1) {
      ORVEL_ASSIGN_OR_RETURN(uint32_t max, s.U32());
      l.max = max;
    }
    if (l.min > bound || (l.max && *l.max > bound)) {
      return s.Fail(absl::StrFormat("%s size must be at most %d", what, bound));
    }
    if (l.max && *l.max < l.min) return s.Fail("size minimum must not be greater than maximum");
    return l;
  }

  base::Result<Limits> ReadTableType(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint8_t ref, s.U8());
    if (ref != 0x70) return s.Fail("only funcref tables are supported");
    return ReadLimits(s, std::numeric_limits<uint32_t>::max(), "table");
  }

  base::Status Imports(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      Import imp;
      ORVEL_ASSIGN_OR_RETURN(imp.module, s.Name());
      ORVEL_ASSIGN_OR_RETURN(imp.name, s.Name());
      ORVEL_ASSIGN_OR_RETURN(uint8_t kind, s.U8());
      switch (kind) {
        case 0: {
          ORVEL_ASSIGN_OR_RETURN(imp.type, s.U32());
          if (imp.type >= m_->types.size()) return s.Fail("unknown type");
          Func f;
          f.type = imp.type;
          f.sig = m_->type_sig[imp.type];
          f.nparams = static_cast<uint32_t>(m_->types[imp.type].params.size());
          f.nresults = static_cast<uint32_t>(m_->types[imp.type].results.size());
          f.host = true;
          m_->funcs.push_back(f);
          m_->num_func_imports++;
          imp.kind = ExternKind::kFunction;
          break;
        }
        case 1: {
          if (m_->table) return s.Fail("multiple tables");
          ORVEL_ASSIGN_OR_RETURN(Limits l, ReadTableType(s));
          m_->table = l;
          imp.kind = ExternKind::kTable;
          break;
        }
        case 2: {
          if (m_->memory) return s.Fail("multiple memories");
          ORVEL_ASSIGN_OR_RETURN(Limits l, ReadLimits(s, kMaxPages, "memory"));
          m_->memory = l;
          imp.kind = ExternKind::kMemory;
          break;
        }
        case 3: {
          ORVEL_ASSIGN_OR_RETURN(imp.global_type, ReadValType(s));
          ORVEL_ASSIGN_OR_RETURN(uint8_t mut, s.U8());
          if (mut > 1) return s.Fail("malformed mutability");
          imp.global_mutable = mut == 1;
          m_->globals.push_back(GlobalDef{imp.global_type, imp.global_mutable, true, {}});
          imp.kind = ExternKind::kGlobal;
          break;
        }
        default:
          return s.Fail("malformed import kind");
      }
      m_->imports.push_back(std::move(imp));
    }
    return base::OkStatus();
  }

  base::Status Functions(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      ORVEL_ASSIGN_OR_RETURN(uint32_t t, s.U32());
      if (t >= m_->types.size()) return s.Fail("unknown type");
      Func f;
      f.type = t;
      f.sig = m_->type_sig[t];
      f.nparams = static_cast<uint32_t>(m_->types[t].params.size());
      f.nresults = static_cast<uint32_t>(m_->types[t].results.size());
      m_->funcs.push_back(f);
    }
    declared_funcs_ = n;
    return base::OkStatus();
  }

  base::Status Tables(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      if (m_->table) return s.Fail("multiple tables");
      ORVEL_ASSIGN_OR_RETURN(Limits l, ReadTableType(s));
      m_->table = l;
    }
    return base::OkStatus();
  }

  base::Status Memories(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      if (m_->memory) return s.Fail("multiple memories");
      ORVEL_ASSIGN_OR_RETURN(Limits l, ReadLimits(s, kMaxPages, "memory"));
      m_->memory = l;
    }
    return base::OkStatus();
  }

  // A constant expression of type `want` (kUnknown: a funcref).
  base::Result<ConstExpr> ReadConstExpr(Reader& s, VT want) {
    ConstExpr e;
    ORVEL_ASSIGN_OR_RETURN(uint8_t op, s.U8());
    VT got = kUnknown;
    switch (op) {
      case 0x41: {
        ORVEL_ASSIGN_OR_RETURN(int32_t v, s.S32());
        e.bits = static_cast<uint32_t>(v);
        got = kI32;
        break;
      }
      case 0x42: {
        ORVEL_ASSIGN_OR_RETURN(int64_t v, s.S64());
        e.bits = static_cast<uint64_t>(v);
        got = kI64;
        break;
      }
      case 0x43: {
        ORVEL_ASSIGN_OR_RETURN(uint32_t v, s.Fixed32());
        e.bits = v;
        got = kF32;
        break;
      }
      case 0x44: {
        ORVEL_ASSIGN_OR_RETURN(e.bits, s.Fixed64());
        got = kF64;
        break;
      }
      case 0x23: {
        ORVEL_ASSIGN_OR_RETURN(e.index, s.U32());
        if (e.index >= m_->globals.size() || !m_->globals[e.index].imported) {
          return s.Fail(absl::StrFormat("unknown global %d", e.index));
        }
        if (m_->globals[e.index].is_mutable) return s.Fail("constant expression required");
        e.kind = ConstExpr::Kind::kGlobal;
        got = static_cast<VT>(m_->globals[e.index].type);
        break;
      }
      case 0xd0: {
        ORVEL_ASSIGN_OR_RETURN(uint8_t t, s.U8());
        if (t != 0x70) return s.Fail("only funcref references are supported");
        e.kind = ConstExpr::Kind::kNullRef;
        break;
      }
      case 0xd2: {
        ORVEL_ASSIGN_OR_RETURN(e.index, s.U32());
        if (e.index >= m_->funcs.size())
          return s.Fail(absl::StrFormat("unknown function %d", e.index));
        e.kind = ConstExpr::Kind::kFuncRef;
        break;
      }
      default:
        return s.Fail("constant expression required");
    }
    if (got != want) return s.Fail("type mismatch in constant expression");
    ORVEL_ASSIGN_OR_RETURN(uint8_t end, s.U8());
    if (end != 0x0b) return s.Fail("constant expression required");
    return e;
  }

  base::Status Globals(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      GlobalDef g;
      ORVEL_ASSIGN_OR_RETURN(g.type, ReadValType(s));
      ORVEL_ASSIGN_OR_RETURN(uint8_t mut, s.U8());
      if (mut > 1) return s.Fail("malformed mutability");
      g.is_mutable = mut == 1;
      ORVEL_ASSIGN_OR_RETURN(g.init, ReadConstExpr(s, static_cast<VT>(g.type)));
      m_->globals.push_back(g);
    }
    return base::OkStatus();
  }

  base::Status Exports(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      Export e;
      ORVEL_ASSIGN_OR_RETURN(e.name, s.Name());
      ORVEL_ASSIGN_OR_RETURN(uint8_t kind, s.U8());
      ORVEL_ASSIGN_OR_RETURN(e.index, s.U32());
      bool ok = false;
      switch (kind) {
        case 0:
          ok = e.index < m_->funcs.size();
          break;
        case 1:
          ok = e.index == 0 && m_->table.has_value();
          break;
        case 2:
          ok = e.index == 0 && m_->memory.has_value();
          break;
        case 3:
          ok = e.index < m_->globals.size();
          break;
        default:
          return s.Fail("malformed export kind");
      }
      if (!ok) return s.Fail(absl::StrFormat("unknown export index %d", e.index));
      e.kind = static_cast<ExternKind>(kind);
      for (const Export& other : m_->exports) {
        if (other.name == e.name) return s.Fail("duplicate export name");
      }
      m_->exports.push_back(std::move(e));
    }
    return base::OkStatus();
  }

  base::Status Start(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t f, s.U32());
    if (f >= m_->funcs.size()) return s.Fail(absl::StrFormat("unknown function %d", f));
    const FuncType& t = m_->types[m_->funcs[f].type];
    if (!t.params.empty() || !t.results.empty())
      return s.Fail("start function must take and return nothing");
    m_->start = f;
    return base::OkStatus();
  }

  base::Status Elements(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      ElemSegment seg;
      ORVEL_ASSIGN_OR_RETURN(uint32_t flags, s.U32());
      if (flags > 7) return s.Fail("malformed elements segment kind");
      bool passive_or_decl = flags & 1;
      bool explicit_table = flags & 2;
      bool exprs = flags & 4;
      if (!passive_or_decl) {
        seg.mode = ElemSegment::Mode::kActive;
        if (explicit_table) {
          ORVEL_ASSIGN_OR_RETURN(uint32_t table, s.U32());
          if (table != 0) return s.Fail(absl::StrFormat("unknown table %d", table));
        }
        if (!m_->table) return s.Fail("unknown table 0");
        ORVEL_ASSIGN_OR_RETURN(seg.offset, ReadConstExpr(s, kI32));
      } else {
        seg.mode = explicit_table ? ElemSegment::Mode::kDeclarative : ElemSegment::Mode::kPassive;
      }
      if (passive_or_decl || explicit_table) {
        ORVEL_ASSIGN_OR_RETURN(uint8_t kind, s.U8());
        if (kind != (exprs ? 0x70 : 0x00)) return s.Fail("malformed element kind");
      }
      ORVEL_ASSIGN_OR_RETURN(uint32_t count, s.Count());
      for (uint32_t j = 0; j < count; ++j) {
        if (exprs) {
          ORVEL_ASSIGN_OR_RETURN(ConstExpr e, ReadConstExpr(s, kUnknown));
          if (e.kind == ConstExpr::Kind::kFuncRef) {
            seg.funcs.push_back(e.index);
          } else if (e.kind == ConstExpr::Kind::kNullRef) {
            seg.funcs.push_back(detail::kNullFunc);
          } else {
            return s.Fail("type mismatch in element expression");
          }
        } else {
          ORVEL_ASSIGN_OR_RETURN(uint32_t f, s.U32());
          if (f >= m_->funcs.size()) return s.Fail(absl::StrFormat("unknown function %d", f));
          seg.funcs.push_back(f);
        }
      }
      m_->elems.push_back(std::move(seg));
    }
    return base::OkStatus();
  }

  base::Status Code(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    if (n != declared_funcs_) return s.Fail("function and code section have inconsistent lengths");
    for (uint32_t i = 0; i < n; ++i) {
      ORVEL_ASSIGN_OR_RETURN(uint32_t size, s.U32());
      if (size > s.remaining()) return s.Fail("function body out of bounds");
      Reader body(s.pos(), s.pos() + size, s.offset());
      (void)s.Bytes(size);
      uint32_t index = m_->num_func_imports + i;
      FunctionTranslator tr(*m_, index, has_data_count_);
      tr.data_count_ = data_count_;
      base::Status st = tr.Translate(body);
      if (!st.ok()) return base::Wrap(st.error(), absl::StrFormat("function %d", index));
    }
    code_seen_ = n;
    return base::OkStatus();
  }

  base::Status Data(Reader& s) {
    ORVEL_ASSIGN_OR_RETURN(uint32_t n, s.Count());
    for (uint32_t i = 0; i < n; ++i) {
      DataSegment seg;
      ORVEL_ASSIGN_OR_RETURN(uint32_t flags, s.U32());
      if (flags > 2) return s.Fail("malformed data segment kind");
      seg.active = flags != 1;
      if (flags == 2) {
        ORVEL_ASSIGN_OR_RETURN(uint32_t mem, s.U32());
        if (mem != 0) return s.Fail(absl::StrFormat("unknown memory %d", mem));
      }
      if (seg.active) {
        if (!m_->memory) return s.Fail("unknown memory 0");
        ORVEL_ASSIGN_OR_RETURN(seg.offset, ReadConstExpr(s, kI32));
      }
      ORVEL_ASSIGN_OR_RETURN(uint32_t len, s.U32());
      ORVEL_ASSIGN_OR_RETURN(std::string_view bytes, s.Bytes(len));
      seg.bytes = std::string(bytes);
      m_->datas.push_back(std::move(seg));
    }
    return base::OkStatus();
  }

  std::span<const uint8_t> bytes_;
  std::unique_ptr<ModuleRep> m_ = std::make_unique<ModuleRep>();
  uint32_t declared_funcs_ = 0;
  uint32_t code_seen_ = 0;
  bool has_data_count_ = false;
  uint32_t data_count_ = 0;
};

}  // namespace

base::Result<std::shared_ptr<const Module>> Compile(std::span<const uint8_t> bytes) {
  ModuleDecoder decoder(bytes);
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<detail::ModuleRep> rep, decoder.Decode());
  return std::shared_ptr<const Module>(std::make_shared<Module>(std::move(rep)));
}

}  // namespace orvel::wasm
