// The interpreter loop: threaded dispatch over the translated code. Operands
// are frame slots (fp[i]); every slot holds 64 bits, 32-bit values in the low
// half with the high half zero.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/wasm/module.h"

namespace orvel::wasm::detail {
namespace {

// Stands in when the instance has no interrupt flag, so that POLL can load through a reference
// without testing for null each time.
const std::atomic<bool> kNeverInterrupted{false};

// Follows WebAssembly's rules rather than std::fmin, which would ignore a single NaN. Adding the
// operands yields a NaN whenever either of them is one.
template <class F>
F WasmMin(F x, F y) {
  if (std::isnan(x) || std::isnan(y)) return x + y;
  if (x == y) return std::signbit(x) ? x : y;  // min(-0, +0) is -0
  return x < y ? x : y;
}

// Mirrors WasmMin. Zeros of either sign compare equal, so the sign bit decides: for -0 and +0 in
// either order the result is +0.
template <class F>
F WasmMax(F x, F y) {
  if (std::isnan(x) || std::isnan(y)) return x + y;
  if (x == y) return std::signbit(x) ? y : x;
  return x > y ? x : y;
}

// Saturating float-to-integer conversion: NaN gives 0, out of range the bound.
template <class I, class F>
I TruncSat(F v, F lo_excl, F hi_excl) {
  if (std::isnan(v)) return 0;
  // The lower bound is exclusive. For an unsigned target it is -1, so -1.0 gives 0 here, while
  // -0.5 passes and is truncated to 0 by the cast below.
  if (v <= lo_excl) return std::numeric_limits<I>::min();
  if (v >= hi_excl) return std::numeric_limits<I>::max();
  // A C++ cast from floating point is defined only when the truncated value fits the target, which
  // the tests above have ensured.
  return static_cast<I>(v);
}

}  // namespace

// Runs one function that has translated code, with its arguments already at st.stack. On success
// the results are at the same place. Calls between WebAssembly functions do not recurse in C++:
// they push a Frame and jump, so the nesting depth is limited by the frame and slot areas, not by
// the native stack. On a trap the function simply returns, because the next run starts again from
// the bottom of both areas.
base::Status Execute(InstanceState& st, uint32_t func_index) {
  // Maps an opcode number to the address of its handler. The lists must expand in the same order
  // as the opcodes are numbered. A fused compare takes two entries, the forward branch followed by
  // the loop branch.
  static void* const kLabels[] = {
#define ORVEL_WASM_LABEL_PLAIN(name) &&L_##name,
#define ORVEL_WASM_LABEL_OP(name, ...) &&L_##name,
#define ORVEL_WASM_LABEL_FUSED(name) &&L_BrIf##name, &&L_BrIfLoop##name,
      ORVEL_WASM_CONTROL_OPS(ORVEL_WASM_LABEL_PLAIN) ORVEL_WASM_NUMERIC_OPS(ORVEL_WASM_LABEL_OP)
          ORVEL_WASM_LOAD_OPS(ORVEL_WASM_LABEL_OP) ORVEL_WASM_STORE_OPS(ORVEL_WASM_LABEL_OP)
              ORVEL_WASM_IMM_OPS(ORVEL_WASM_LABEL_OP)
                  ORVEL_WASM_FUSED_COMPARES(ORVEL_WASM_LABEL_FUSED)
#undef ORVEL_WASM_LABEL_PLAIN
#undef ORVEL_WASM_LABEL_OP
#undef ORVEL_WASM_LABEL_FUSED
  };
  // Catches an opcode added on one side only. It compares counts, so two entries in swapped order
  // would still pass.
  static_assert(sizeof(kLabels) / sizeof(kLabels[0]) == kNumOps);

  const ModuleRep& m = *st.rep;
  const Inst* const code = m.code.data();
  const Func* const funcs = m.funcs.data();
  // The base can be held for the whole run because the full reservation is made at instantiation
  // and growing never moves it. The size can change, so the copy below is updated by L_MemoryGrow.
  uint8_t* const mem = st.mem;
  uint64_t mem_size = st.mem_size;
  // Each entry points to a cell, so imported globals are read and written directly in the cell
  // shared with the host.
  uint64_t* const* const globals = st.globals.data();
  const std::atomic<bool>& interrupt = st.interrupt ? *st.interrupt : kNeverInterrupted;
  uint64_t* const stack_end = st.stack_end;
  Frame* const frames_end = st.frames_end;
  // Starts with the low marks unless an earlier run already went past them. Crossing a mark costs
  // one slow path, which sets deep_stack and raises both limits to the real ends. The destructor
  // can thus tell whether deep pages were touched without a check on every call.
  uint64_t* stack_limit = st.deep_stack ? stack_end : st.stack_mark;
  Frame* frames_limit = st.deep_stack ? frames_end : st.frames_mark;
  // Points at the next free frame. A call fills it and advances, and a return steps back before
  // reading.
  Frame* fr = st.frames;
  uint64_t* fp = st.stack;
  const Inst* ip = nullptr;

  {
    const Func& f = funcs[func_index];
    // frame_size covers everything the function may use in its frame, so this one check replaces
    // bounds checks on individual slot accesses.
    if (fp + f.frame_size > stack_end) return kErrCallStackExhausted;
    if (fp + f.frame_size > stack_limit) {
      st.deep_stack = true;
      stack_limit = stack_end;
      frames_limit = frames_end;
    }
    // The null return address marks the bottom frame. L_Return recognises it and ends the run
    // instead of jumping.
    fr->ret = nullptr;
    fr->fp = nullptr;
    ++fr;
    // Parameters are already in place. The remaining locals must start at zero by the WebAssembly
    // rules, and a reused stack holds old values, so they are cleared explicitly.
    for (uint32_t i = f.nparams; i < f.nlocals; ++i) fp[i] = 0;
    ip = code + f.entry;
  }

// Each handler ends in its own indirect jump instead of returning to a central switch, which gives
// the branch predictor a separate history per handler.
#define DISPATCH() goto* kLabels[ip->op]
#define NEXT()  \
  do {          \
    ++ip;       \
    DISPATCH(); \
  } while (0)
// Relaxed order is enough because the flag carries no other data and only has to be seen
// eventually. The polls sit on calls and loop branches, so straight-line code pays nothing for
// them.
#define POLL()                                                \
  if (interrupt.load(std::memory_order_relaxed)) [[unlikely]] \
  goto trap_interrupted
// The accessors take the name of an instruction field, not a slot number: U32(b) reads the slot
// that ip->b names and keeps its low half.
#define U32(f) static_cast<uint32_t>(fp[ip->f])
#define S32(f) static_cast<int32_t>(static_cast<uint32_t>(fp[ip->f]))
#define U64(f) (fp[ip->f])
#define S64(f) static_cast<int64_t>(fp[ip->f])
#define F32(f) std::bit_cast<float>(U32(f))
#define F64(f) std::bit_cast<double>(U64(f))
// The cast to 32 bits followed by the store into a 64-bit slot zeroes the high half, which is the
// invariant for 32-bit values.
#define SET_U32(v) fp[ip->a] = static_cast<uint32_t>(v)
#define SET_U64(v) fp[ip->a] = static_cast<uint64_t>(v)
// Goes through the 32-bit pattern of the float, so that its slot also gets a zero high half.
#define SET_F32(v) fp[ip->a] = std::bit_cast<uint32_t>(static_cast<float>(v))
#define SET_F64(v) fp[ip->a] = std::bit_cast<uint64_t>(static_cast<double>(v))

// Calls function f (a reference to a Func) with its arguments at fp + ip->b.
#define CALL_WASM(f)                                                                 \
  do {                                                                               \
    uint64_t* nfp = fp + ip->b;                                                      \
    if (nfp + (f).frame_size > stack_limit || fr == frames_limit) [[unlikely]] {     \
      if (nfp + (f).frame_size > stack_end || fr == frames_end) goto trap_exhausted; \
      st.deep_stack = true;                                                          \
      stack_limit = stack_end;                                                       \
      frames_limit = frames_end;                                                     \
    }                                                                                \
    POLL();                                                                          \
    fr->ret = ip + 1;                                                                \
    fr->fp = fp;                                                                     \
    ++fr;                                                                            \
    for (uint32_t i = (f).nparams; i < (f).nlocals; ++i) nfp[i] = 0;                 \
    fp = nfp;                                                                        \
    ip = code + (f).entry;                                                           \
    DISPATCH();                                                                      \
  } while (0)
// The status lives in a block of its own: an indirect goto may not leave
// the scope of an object with a destructor.
#define CALL_HOST(index)                                            \
  do {                                                              \
    POLL();                                                         \
    st.mem_size = mem_size;                                         \
    {                                                               \
      base::Status host_status = CallHost(st, (index), fp + ip->b); \
      if (!host_status.ok()) return host_status;                    \
    }                                                               \
    NEXT();                                                         \
  } while (0)

  // Starts the threaded code. From here on, control leaves only through a return statement in a
  // handler or a trap label.
  DISPATCH();

L_Unreachable:
  return kErrUnreachable;
L_Copy:
  fp[ip->a] = fp[ip->b];
  NEXT();
// The constant is split over two fields, with the high half in c and the low half in b. For c = 1
// and b = 2 the slot receives 0x0000000100000002.
L_Const:
  fp[ip->a] = (static_cast<uint64_t>(ip->c) << 32) | ip->b;
  NEXT();
// Branch targets are absolute positions in the code array, not distances from ip.
L_Br:
  ip = code + ip->a;
  DISPATCH();
// A branch that carries values moves n slots to where the target expects them. The copy runs
// upward, so overlapping ranges come out right when the destination is not above the source.
L_BrCopy : {
  uint64_t* dst = fp + ip->c;
  const uint64_t* src = fp + ip->b;
  for (uint32_t i = 0; i < ip->n; ++i) dst[i] = src[i];
  ip = code + ip->a;
  DISPATCH();
}
// The loop forms of the branches poll before jumping, so a loop closed by one of them can be
// interrupted from another thread.
L_BrLoop:
  POLL();
  ip = code + ip->a;
  DISPATCH();
L_BrLoopCopy : {
  POLL();
  uint64_t* dst = fp + ip->c;
  const uint64_t* src = fp + ip->b;
  for (uint32_t i = 0; i < ip->n; ++i) dst[i] = src[i];
  ip = code + ip->a;
  DISPATCH();
}
L_BrIf:
  if (U32(b) != 0) {
    ip = code + ip->a;
    DISPATCH();
  }
  NEXT();
// Polls only when the branch is taken. Falling through leaves the loop and needs no check.
L_BrIfLoop:
  if (U32(b) != 0) {
    POLL();
    ip = code + ip->a;
    DISPATCH();
  }
  NEXT();
L_BrUnless:
  if (U32(b) == 0) {
    ip = code + ip->a;
    DISPATCH();
  }
  NEXT();
// The b + 1 instructions after this one are the targets, the last being the default. With b = 3,
// index 7 is clamped to 3 and ip moves ahead by 4, onto the default. The comparison is unsigned,
// so a negative index also selects the default.
L_BrTable : {
  uint32_t i = U32(a);
  if (i > ip->b) i = ip->b;
  ip += 1 + i;
  DISPATCH();
}
L_Return : {
  const uint64_t* src = fp + ip->b;
  // Results go to the start of the callee's frame. That is the caller's slot fp + b of the call
  // instruction, exactly where the caller expects them, so no second copy is needed.
  for (uint32_t i = 0; i < ip->n; ++i) fp[i] = src[i];
  --fr;
  ip = fr->ret;
  fp = fr->fp;
  // The bottom frame has been popped, so the results now lie at st.stack, where Invoke reads them.
  if (ip == nullptr) return base::OkStatus();
  DISPATCH();
}
// The callee's frame overlaps the caller's: it begins at fp + b, where the arguments already lie,
// and they become its first locals without a copy. The return address is the next instruction.
L_Call : {
  const Func& f = funcs[ip->a];
  CALL_WASM(f);
}
// The host function reads its arguments from fp + b and leaves its results there. An error status
// from it ends the run like a trap.
L_CallHost:
  CALL_HOST(ip->a);
L_CallIndirect : {
  uint32_t i = U32(c);
  // The three checks are ordered: the index must be inside the table, the entry must not be null,
  // and only then is its signature compared. Each has its own error, and the order keeps funcs
  // from being indexed with kNullFunc.
  if (i >= st.table.size()) [[unlikely]]
    return kErrUndefinedElement;
  uint32_t fi = st.table[i];
  if (fi == kNullFunc) [[unlikely]]
    return kErrUninitializedElement;
  const Func& f = funcs[fi];
  // Signatures are compared as single numbers, the callee's sig against the one in the
  // instruction, so no parameter lists are walked at run time.
  if (f.sig != ip->a) [[unlikely]]
    return kErrIndirectCallTypeMismatch;
  // CALL_HOST ends by dispatching the next instruction or by returning, so control never runs on
  // into CALL_WASM. A host function has to be caught here because CALL_WASM jumps to translated
  // code.
  if (f.host) CALL_HOST(fi);
  CALL_WASM(f);
}
// The first operand already lies in the destination slot. A nonzero condition therefore needs no
// work, and zero replaces it with the second operand.
L_Select:
  if (U32(c) == 0) fp[ip->a] = fp[ip->b];
  NEXT();
L_GlobalGet:
  // Copies all 64 bits whatever the global's type, since cells and slots use the same
  // representation.
  fp[ip->a] = *globals[ip->b];
  NEXT();
L_GlobalSet:
  *globals[ip->b] = fp[ip->a];
  NEXT();
L_MemorySize:
  SET_U32(mem_size / kPageSize);
  NEXT();
// Yields the old size in pages, or -1 on failure with the size unchanged. With 2 pages, a request
// for 3 more and a maximum of 4, want is 5 and the result is 0xffffffff. The sum is 64 bits wide,
// so a huge request cannot wrap. New pages read as zero because nothing beyond the old size has
// been written.
L_MemoryGrow : {
  uint64_t old_pages = mem_size / kPageSize;
  uint64_t want = old_pages + U32(b);
  if (want > st.mem_max_pages) {
    SET_U32(0xffffffffu);
  } else {
    mem_size = want * kPageSize;
    // The shared copy must follow at once, because CallHost, Instance::memory and the destructor
    // all take the size from there.
    st.mem_size = mem_size;
    SET_U32(old_pages);
  }
  NEXT();
}
L_MemoryFill : {
  uint64_t d = U32(a), n = U32(c);
  // The whole range is checked before the first byte is written, so a trapping fill leaves memory
  // unchanged. A zero length is accepted with d equal to the size but not beyond it.
  if (d + n > mem_size) goto trap_memory;
  if (n) std::memset(mem + d, static_cast<uint8_t>(U32(b)), n);
  NEXT();
}
L_MemoryCopy : {
  uint64_t d = U32(a), s = U32(b), n = U32(c);
  if (d + n > mem_size || s + n > mem_size) goto trap_memory;
  // memmove is required because source and destination may overlap.
  if (n) std::memmove(mem + d, mem + s, n);
  NEXT();
}
L_MemoryInit : {
  // Field a holds the segment number, so the three operands are read from consecutive slots
  // starting at b: destination, source offset and length.
  const uint64_t* args = fp + ip->b;
  uint64_t d = static_cast<uint32_t>(args[0]), s = static_cast<uint32_t>(args[1]),
           n = static_cast<uint32_t>(args[2]);
  const std::string& bytes = m.datas[ip->a].bytes;
  // A dropped segment acts as an empty one. Afterwards only a copy of length 0 from offset 0
  // succeeds.
  uint64_t size = st.data_dropped[ip->a] ? 0 : bytes.size();
  if (s + n > size || d + n > mem_size) goto trap_memory;
  if (n) std::memcpy(mem + d, bytes.data() + s, n);
  NEXT();
}
// Only sets a mark for this instance. The bytes belong to the module, which other instances may
// share, and dropping twice is harmless.
L_DataDrop:
  st.data_dropped[ip->a] = 1;
  NEXT();
L_TableInit : {
  const uint64_t* args = fp + ip->b;
  uint64_t d = static_cast<uint32_t>(args[0]), s = static_cast<uint32_t>(args[1]),
           n = static_cast<uint32_t>(args[2]);
  const std::vector<uint32_t>& funcs_in = m.elems[ip->a].funcs;
  // Follows the same rule as L_MemoryInit: a dropped segment has length 0, which includes active
  // segments already applied at instantiation.
  uint64_t size = st.elem_dropped[ip->a] ? 0 : funcs_in.size();
  if (s + n > size || d + n > st.table.size()) return kErrTableOutOfBounds;
  for (uint64_t i = 0; i < n; ++i) st.table[d + i] = funcs_in[s + i];
  NEXT();
}
L_TableCopy : {
  const uint64_t* args = fp + ip->b;
  uint64_t d = static_cast<uint32_t>(args[0]), s = static_cast<uint32_t>(args[1]),
           n = static_cast<uint32_t>(args[2]);
  // Both ranges are checked before anything moves, so the table is never left half copied.
  if (s + n > st.table.size() || d + n > st.table.size()) return kErrTableOutOfBounds;
  // Source and destination are the same table and may overlap. The length is in elements, so it is
  // scaled to bytes.
  if (n) std::memmove(st.table.data() + d, st.table.data() + s, n * sizeof(uint32_t));
  NEXT();
}
L_ElemDrop:
  st.elem_dropped[ip->a] = 1;
  NEXT();

  // Compares, each with its fused branches.
#define CMP_I32Eqz (U32(b) == 0)
// These expressions are the single definition of each compare. The handler macro below uses one
// for the plain form and for both fused branches, so the three cannot drift apart.
#define CMP_I32Eq (U32(b) == U32(c))
#define CMP_I32Ne (U32(b) != U32(c))
// Signedness matters for ordering: the bits 0xffffffff are -1 and less than 0 here, but the
// largest value for the unsigned form below.
#define CMP_I32LtS (S32(b) < S32(c))
#define CMP_I32LtU (U32(b) < U32(c))
#define CMP_I32GtS (S32(b) > S32(c))
#define CMP_I32GtU (U32(b) > U32(c))
#define CMP_I32LeS (S32(b) <= S32(c))
#define CMP_I32LeU (U32(b) <= U32(c))
#define CMP_I32GeS (S32(b) >= S32(c))
#define CMP_I32GeU (U32(b) >= U32(c))
#define CMP_I64Eqz (U64(b) == 0)
#define CMP_I64Eq (U64(b) == U64(c))
#define CMP_I64Ne (U64(b) != U64(c))
#define CMP_I64LtS (S64(b) < S64(c))
#define CMP_I64LtU (U64(b) < U64(c))
#define CMP_I64GtS (S64(b) > S64(c))
#define CMP_I64GtU (U64(b) > U64(c))
#define CMP_I64LeS (S64(b) <= S64(c))
#define CMP_I64LeU (U64(b) <= U64(c))
#define CMP_I64GeS (S64(b) >= S64(c))
#define CMP_I64GeU (U64(b) >= U64(c))
// Field c holds raw 32-bit data. Signed immediate forms read it through this macro, while unsigned
// and equality forms use it as it is.
#define IMM_S32 static_cast<int32_t>(ip->c)
#define CMP_I32EqImm (U32(b) == ip->c)
#define CMP_I32NeImm (U32(b) != ip->c)
#define CMP_I32LtSImm (S32(b) < IMM_S32)
#define CMP_I32LtUImm (U32(b) < ip->c)
#define CMP_I32GtSImm (S32(b) > IMM_S32)
#define CMP_I32GtUImm (U32(b) > ip->c)
#define CMP_I32LeSImm (S32(b) <= IMM_S32)
#define CMP_I32LeUImm (U32(b) <= ip->c)
#define CMP_I32GeSImm (S32(b) >= IMM_S32)
#define CMP_I32GeUImm (U32(b) >= ip->c)
#define ORVEL_WASM_COMPARE_HANDLERS(name) \
  L_##name : SET_U32(CMP_##name);         \
  NEXT();                                 \
  L_BrIf##name : if (CMP_##name) {        \
    ip = code + ip->a;                    \
    DISPATCH();                           \
  }                                       \
  NEXT();                                 \
  L_BrIfLoop##name : if (CMP_##name) {    \
    POLL();                               \
    ip = code + ip->a;                    \
    DISPATCH();                           \
  }                                       \
  NEXT();
  // Expands to three handlers per compare: one stores 0 or 1, and two branch directly on the
  // condition without writing it to a slot. In the branch forms, field a is a code position, not a
  // destination slot.
  ORVEL_WASM_FUSED_COMPARES(ORVEL_WASM_COMPARE_HANDLERS)
#undef ORVEL_WASM_COMPARE_HANDLERS

L_F32Eq:
  // C++ comparisons follow IEEE 754 here: with a NaN on either side, equality and the four
  // orderings give 0.
  SET_U32(F32(b) == F32(c));
  NEXT();
L_F32Ne:
  // The one float compare that yields 1 when an operand is NaN, even when both operands are the
  // same NaN.
  SET_U32(F32(b) != F32(c));
  NEXT();
L_F32Lt:
  SET_U32(F32(b) < F32(c));
  NEXT();
L_F32Gt:
  SET_U32(F32(b) > F32(c));
  NEXT();
L_F32Le:
  SET_U32(F32(b) <= F32(c));
  NEXT();
L_F32Ge:
  SET_U32(F32(b) >= F32(c));
  NEXT();
L_F64Eq:
  SET_U32(F64(b) == F64(c));
  NEXT();
L_F64Ne:
  SET_U32(F64(b) != F64(c));
  NEXT();
L_F64Lt:
  SET_U32(F64(b) < F64(c));
  NEXT();
L_F64Gt:
  SET_U32(F64(b) > F64(c));
  NEXT();
L_F64Le:
  SET_U32(F64(b) <= F64(c));
  NEXT();
L_F64Ge:
  SET_U32(F64(b) >= F64(c));
  NEXT();

L_I32Clz:
  // Zero input is well defined and gives 32, which std::countl_zero guarantees, unlike some
  // compiler builtins.
  SET_U32(std::countl_zero(U32(b)));
  NEXT();
L_I32Ctz:
  SET_U32(std::countr_zero(U32(b)));
  NEXT();
L_I32Popcnt:
  SET_U32(std::popcount(U32(b)));
  NEXT();
L_I32Add:
  // Addition, subtraction and multiplication use unsigned types so that overflow wraps modulo
  // 2^32. The same operations on signed types would be undefined in C++.
  SET_U32(U32(b) + U32(c));
  NEXT();
L_I32Sub:
  SET_U32(U32(b) - U32(c));
  NEXT();
L_I32Mul:
  SET_U32(U32(b) * U32(c));
  NEXT();
L_I32DivS : {
  int32_t x = S32(b), y = S32(c);
  if (y == 0) goto trap_div_zero;
  // -2147483648 / -1 would be 2147483648, one more than an i32 can hold. WebAssembly traps here,
  // and the C++ division would be undefined.
  if (x == std::numeric_limits<int32_t>::min() && y == -1) goto trap_overflow;
  SET_U32(x / y);
  NEXT();
}
L_I32DivU : {
  uint32_t x = U32(b), y = U32(c);
  if (y == 0) goto trap_div_zero;
  SET_U32(x / y);
  NEXT();
}
L_I32RemS : {
  int32_t x = S32(b), y = S32(c);
  if (y == 0) goto trap_div_zero;
  // A remainder by -1 is 0 for every dividend. Handling it apart avoids the smallest value % -1,
  // which is undefined in C++ and faults on some processors although WebAssembly defines it as 0.
  SET_U32(y == -1 ? 0 : x % y);
  NEXT();
}
L_I32RemU : {
  uint32_t x = U32(b), y = U32(c);
  if (y == 0) goto trap_div_zero;
  SET_U32(x % y);
  NEXT();
}
L_I32And:
  SET_U32(U32(b) & U32(c));
  NEXT();
L_I32Or:
  SET_U32(U32(b) | U32(c));
  NEXT();
L_I32Xor:
  SET_U32(U32(b) ^ U32(c));
  NEXT();
L_I32Shl:
  // WebAssembly takes the count modulo 32, so a shift by 33 shifts by 1. C++ leaves counts of 32
  // and more undefined, hence the mask.
  SET_U32(U32(b) << (U32(c) & 31));
  NEXT();
L_I32ShrS:
  // The signed operand makes this an arithmetic shift that copies the sign bit down: 0x80000000
  // shifted by 4 gives 0xf8000000.
  SET_U32(S32(b) >> (U32(c) & 31));
  NEXT();
L_I32ShrU:
  SET_U32(U32(b) >> (U32(c) & 31));
  NEXT();
L_I32Rotl:
  SET_U32(std::rotl(U32(b), static_cast<int>(U32(c) & 31)));
  NEXT();
L_I32Rotr:
  SET_U32(std::rotr(U32(b), static_cast<int>(U32(c) & 31)));
  NEXT();

  // Shift counts of the Imm forms are already reduced modulo 32.
L_I32AddImm:
  SET_U32(U32(b) + ip->c);
  NEXT();
L_I32MulImm:
  SET_U32(U32(b) * ip->c);
  NEXT();
L_I32AndImm:
  SET_U32(U32(b) & ip->c);
  NEXT();
L_I32OrImm:
  SET_U32(U32(b) | ip->c);
  NEXT();
L_I32XorImm:
  SET_U32(U32(b) ^ ip->c);
  NEXT();
L_I32ShlImm:
  SET_U32(U32(b) << ip->c);
  NEXT();
L_I32ShrSImm:
  SET_U32(S32(b) >> ip->c);
  NEXT();
L_I32ShrUImm:
  SET_U32(U32(b) >> ip->c);
  NEXT();
L_I64AddImm:
  // The immediate has 32 bits and is sign-extended first, so c = 0xffffffff adds -1 and not
  // 4294967295. This form can carry only constants that fit a signed 32-bit number.
  SET_U64(U64(b) + static_cast<uint64_t>(static_cast<int64_t>(IMM_S32)));
  NEXT();

L_I64Clz:
  // The count goes into a full 64-bit slot because the result type is i64. Zero input gives 64.
  SET_U64(std::countl_zero(U64(b)));
  NEXT();
L_I64Ctz:
  SET_U64(std::countr_zero(U64(b)));
  NEXT();
L_I64Popcnt:
  SET_U64(std::popcount(U64(b)));
  NEXT();
L_I64Add:
  SET_U64(U64(b) + U64(c));
  NEXT();
L_I64Sub:
  SET_U64(U64(b) - U64(c));
  NEXT();
L_I64Mul:
  SET_U64(U64(b) * U64(c));
  NEXT();
L_I64DivS : {
  int64_t x = S64(b), y = S64(c);
  if (y == 0) goto trap_div_zero;
  // The 64-bit counterpart of the i32 check: the negated smallest value does not fit.
  if (x == std::numeric_limits<int64_t>::min() && y == -1) goto trap_overflow;
  SET_U64(x / y);
  NEXT();
}
L_I64DivU : {
  uint64_t x = U64(b), y = U64(c);
  if (y == 0) goto trap_div_zero;
  SET_U64(x / y);
  NEXT();
}
L_I64RemS : {
  int64_t x = S64(b), y = S64(c);
  if (y == 0) goto trap_div_zero;
  // Same special case as in L_I32RemS: the result for -1 is 0 and the C++ operator is not
  // evaluated.
  SET_U64(y == -1 ? 0 : x % y);
  NEXT();
}
L_I64RemU : {
  uint64_t x = U64(b), y = U64(c);
  if (y == 0) goto trap_div_zero;
  SET_U64(x % y);
  NEXT();
}
L_I64And:
  SET_U64(U64(b) & U64(c));
  NEXT();
L_I64Or:
  SET_U64(U64(b) | U64(c));
  NEXT();
L_I64Xor:
  SET_U64(U64(b) ^ U64(c));
  NEXT();
L_I64Shl:
  // Only the low six bits of the count matter, so a shift by 64 leaves the value unchanged.
  SET_U64(U64(b) << (U64(c) & 63));
  NEXT();
L_I64ShrS:
  SET_U64(S64(b) >> (U64(c) & 63));
  NEXT();
L_I64ShrU:
  SET_U64(U64(b) >> (U64(c) & 63));
  NEXT();
L_I64Rotl:
  SET_U64(std::rotl(U64(b), static_cast<int>(U64(c) & 63)));
  NEXT();
L_I64Rotr:
  SET_U64(std::rotr(U64(b), static_cast<int>(U64(c) & 63)));
  NEXT();

  // Sign operations work on the bits so that NaN payloads pass unchanged.
L_F32Abs:
  SET_U32(U32(b) & 0x7fffffffu);
  NEXT();
L_F32Neg:
  SET_U32(U32(b) ^ 0x80000000u);
  NEXT();
L_F32Copysign:
  // Takes the magnitude from b and the sign from c, whatever sign b had.
  SET_U32((U32(b) & 0x7fffffffu) | (U32(c) & 0x80000000u));
  NEXT();
L_F32Ceil:
  SET_F32(std::ceil(F32(b)));
  NEXT();
L_F32Floor:
  SET_F32(std::floor(F32(b)));
  NEXT();
L_F32Trunc:
  SET_F32(std::trunc(F32(b)));
  NEXT();
L_F32Nearest:
  // Under the default rounding mode ties go to the even neighbour, as WebAssembly requires: 2.5
  // gives 2 and 3.5 gives 4. std::round would give 3 for the first.
  SET_F32(std::nearbyint(F32(b)));
  NEXT();
L_F32Sqrt:
  SET_F32(std::sqrt(F32(b)));
  NEXT();
L_F32Add:
  SET_F32(F32(b) + F32(c));
  NEXT();
L_F32Sub:
  SET_F32(F32(b) - F32(c));
  NEXT();
L_F32Mul:
  SET_F32(F32(b) * F32(c));
  NEXT();
L_F32Div:
  // Float division has no zero check because IEEE 754 defines the result as an infinity or NaN.
  SET_F32(F32(b) / F32(c));
  NEXT();
L_F32Min:
  SET_F32(WasmMin(F32(b), F32(c)));
  NEXT();
L_F32Max:
  SET_F32(WasmMax(F32(b), F32(c)));
  NEXT();
L_F64Abs:
  SET_U64(U64(b) & 0x7fffffffffffffffull);
  NEXT();
L_F64Neg:
  SET_U64(U64(b) ^ 0x8000000000000000ull);
  NEXT();
L_F64Copysign:
  SET_U64((U64(b) & 0x7fffffffffffffffull) | (U64(c) & 0x8000000000000000ull));
  NEXT();
L_F64Ceil:
  SET_F64(std::ceil(F64(b)));
  NEXT();
L_F64Floor:
  SET_F64(std::floor(F64(b)));
  NEXT();
L_F64Trunc:
  SET_F64(std::trunc(F64(b)));
  NEXT();
L_F64Nearest:
  SET_F64(std::nearbyint(F64(b)));
  NEXT();
L_F64Sqrt:
  SET_F64(std::sqrt(F64(b)));
  NEXT();
L_F64Add:
  SET_F64(F64(b) + F64(c));
  NEXT();
L_F64Sub:
  SET_F64(F64(b) - F64(c));
  NEXT();
L_F64Mul:
  SET_F64(F64(b) * F64(c));
  NEXT();
L_F64Div:
  SET_F64(F64(b) / F64(c));
  NEXT();
L_F64Min:
  SET_F64(WasmMin(F64(b), F64(c)));
  NEXT();
L_F64Max:
  SET_F64(WasmMax(F64(b), F64(c)));
  NEXT();

L_I32WrapI64:
  // Keeps the low 32 bits: 0x100000005 becomes 5.
  SET_U32(U64(b));
  NEXT();
  // Trapping conversions: the bounds are the first values outside the target
  // range (exclusive), so that every value that truncates into it passes.
#define ORVEL_WASM_TRUNC(name, get, lo, hi, T, set)  \
  L_##name : {                                       \
    auto v = get(b);                                 \
    if (std::isnan(v)) goto trap_conversion;         \
    if (!(v > (lo) && v < (hi))) goto trap_overflow; \
    set(static_cast<T>(v));                          \
    NEXT();                                          \
  }
  // The lower bound depends on the source type. Near 2^31 floats are 256 apart, so the first float
  // below -2147483648 is -2147483904, while a double can hold -2147483649 exactly. A double of
  // -2147483648.5 passes and truncates to the smallest i32. NaN is tested first because it has its
  // own error.
  ORVEL_WASM_TRUNC(I32TruncF32S, F32, -2147483904.0f, 2147483648.0f, int32_t, SET_U32)
  ORVEL_WASM_TRUNC(I32TruncF32U, F32, -1.0f, 4294967296.0f, uint32_t, SET_U32)
  ORVEL_WASM_TRUNC(I32TruncF64S, F64, -2147483649.0, 2147483648.0, int32_t, SET_U32)
  ORVEL_WASM_TRUNC(I32TruncF64U, F64, -1.0, 4294967296.0, uint32_t, SET_U32)
  ORVEL_WASM_TRUNC(I64TruncF32S, F32, -9223373136366403584.0f, 9223372036854775808.0f, int64_t,
                   SET_U64)
  ORVEL_WASM_TRUNC(I64TruncF32U, F32, -1.0f, 18446744073709551616.0f, uint64_t, SET_U64)
  ORVEL_WASM_TRUNC(I64TruncF64S, F64, -9223372036854777856.0, 9223372036854775808.0, int64_t,
                   SET_U64)
  ORVEL_WASM_TRUNC(I64TruncF64U, F64, -1.0, 18446744073709551616.0, uint64_t, SET_U64)
#undef ORVEL_WASM_TRUNC
#define ORVEL_WASM_TRUNC_SAT(name, get, lo, hi, T, set) \
  L_##name : set(TruncSat<T>(get(b), lo, hi));          \
  NEXT();
  ORVEL_WASM_TRUNC_SAT(I32TruncSatF32S, F32, -2147483904.0f, 2147483648.0f, int32_t, SET_U32)
  ORVEL_WASM_TRUNC_SAT(I32TruncSatF32U, F32, -1.0f, 4294967296.0f, uint32_t, SET_U32)
  ORVEL_WASM_TRUNC_SAT(I32TruncSatF64S, F64, -2147483649.0, 2147483648.0, int32_t, SET_U32)
  ORVEL_WASM_TRUNC_SAT(I32TruncSatF64U, F64, -1.0, 4294967296.0, uint32_t, SET_U32)
  ORVEL_WASM_TRUNC_SAT(I64TruncSatF32S, F32, -9223373136366403584.0f, 9223372036854775808.0f,
                       int64_t, SET_U64)
  ORVEL_WASM_TRUNC_SAT(I64TruncSatF32U, F32, -1.0f, 18446744073709551616.0f, uint64_t, SET_U64)
  ORVEL_WASM_TRUNC_SAT(I64TruncSatF64S, F64, -9223372036854777856.0, 9223372036854775808.0, int64_t,
                       SET_U64)
  ORVEL_WASM_TRUNC_SAT(I64TruncSatF64U, F64, -1.0, 18446744073709551616.0, uint64_t, SET_U64)
#undef ORVEL_WASM_TRUNC_SAT

L_I64ExtendI32S:
  // Sign extension happens through the signed type: 0xffffffff becomes 0xffffffffffffffff. The
  // unsigned form below leaves the high half zero.
  SET_U64(static_cast<int64_t>(S32(b)));
  NEXT();
L_I64ExtendI32U:
  SET_U64(U32(b));
  NEXT();
L_F32ConvertI32S:
  SET_F32(static_cast<float>(S32(b)));
  NEXT();
L_F32ConvertI32U:
  SET_F32(static_cast<float>(U32(b)));
  NEXT();
L_F32ConvertI64S:
  // Converts directly to float. A detour through double would round twice and could give a
  // different last bit.
  SET_F32(static_cast<float>(S64(b)));
  NEXT();
L_F32ConvertI64U:
  // Must start from the unsigned value, since 2^63 read as signed would turn negative.
  SET_F32(static_cast<float>(U64(b)));
  NEXT();
L_F32DemoteF64:
  SET_F32(static_cast<float>(F64(b)));
  NEXT();
L_F64ConvertI32S:
  SET_F64(static_cast<double>(S32(b)));
  NEXT();
L_F64ConvertI32U:
  SET_F64(static_cast<double>(U32(b)));
  NEXT();
L_F64ConvertI64S:
  SET_F64(static_cast<double>(S64(b)));
  NEXT();
L_F64ConvertI64U:
  SET_F64(static_cast<double>(U64(b)));
  NEXT();
L_F64PromoteF32:
  SET_F64(static_cast<double>(F32(b)));
  NEXT();
L_I32ReinterpretF32:
L_F32ReinterpretI32:
L_I64ReinterpretF64:
L_F64ReinterpretI64:
  // Slots hold raw bits, so reinterpreting between types of equal width is a plain copy, and one
  // handler serves all four opcodes.
  fp[ip->a] = fp[ip->b];
  NEXT();
L_I32Extend8S:
  // Narrowing to 8 bits and widening again spreads bit 7: 0x80 becomes 0xffffff80. The upper bits
  // of the input are ignored.
  SET_U32(static_cast<int32_t>(static_cast<int8_t>(U32(b))));
  NEXT();
L_I32Extend16S:
  SET_U32(static_cast<int32_t>(static_cast<int16_t>(U32(b))));
  NEXT();
L_I64Extend8S:
  SET_U64(static_cast<int64_t>(static_cast<int8_t>(U64(b))));
  NEXT();
L_I64Extend16S:
  SET_U64(static_cast<int64_t>(static_cast<int16_t>(U64(b))));
  NEXT();
L_I64Extend32S:
  SET_U64(static_cast<int64_t>(static_cast<int32_t>(U64(b))));
  NEXT();

  // Memory: the effective address is computed in 64 bits, so address plus
  // offset cannot wrap around the 32-bit space.
#define ORVEL_WASM_LOAD(name, T, conv)                   \
  L_##name : {                                           \
    uint64_t ea = static_cast<uint64_t>(U32(b)) + ip->c; \
    if (ea + sizeof(T) > mem_size) [[unlikely]]          \
      goto trap_memory;                                  \
    T v;                                                 \
    std::memcpy(&v, mem + ea, sizeof(T));                \
    fp[ip->a] = conv;                                    \
    NEXT();                                              \
  }
  // An access is checked by its last byte. With a size of 65536, a 4-byte load at 65533 would end
  // at 65537 and traps, while one at 65532 passes. memcpy permits unaligned addresses. Narrow
  // signed loads widen through a signed type of the result's width first, and the i32 forms then
  // become unsigned so that the high half stays zero.
  ORVEL_WASM_LOAD(I32Load, uint32_t, v)
  ORVEL_WASM_LOAD(I64Load, uint64_t, v)
  ORVEL_WASM_LOAD(F32Load, uint32_t, v)
  ORVEL_WASM_LOAD(F64Load, uint64_t, v)
  ORVEL_WASM_LOAD(I32Load8S, int8_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
  ORVEL_WASM_LOAD(I32Load8U, uint8_t, v)
  ORVEL_WASM_LOAD(I32Load16S, int16_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
  ORVEL_WASM_LOAD(I32Load16U, uint16_t, v)
  ORVEL_WASM_LOAD(I64Load8S, int8_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
  ORVEL_WASM_LOAD(I64Load8U, uint8_t, v)
  ORVEL_WASM_LOAD(I64Load16S, int16_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
  ORVEL_WASM_LOAD(I64Load16U, uint16_t, v)
  ORVEL_WASM_LOAD(I64Load32S, int32_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
  ORVEL_WASM_LOAD(I64Load32U, uint32_t, v)
#undef ORVEL_WASM_LOAD
#define ORVEL_WASM_STORE(name, T)                        \
  L_##name : {                                           \
    uint64_t ea = static_cast<uint64_t>(U32(b)) + ip->c; \
    if (ea + sizeof(T) > mem_size) [[unlikely]]          \
      goto trap_memory;                                  \
    T v = static_cast<T>(fp[ip->a]);                     \
    std::memcpy(mem + ea, &v, sizeof(T));                \
    NEXT();                                              \
  }
  ORVEL_WASM_STORE(I32Store, uint32_t)
  ORVEL_WASM_STORE(I64Store, uint64_t)
  ORVEL_WASM_STORE(F32Store, uint32_t)
  ORVEL_WASM_STORE(F64Store, uint64_t)
  ORVEL_WASM_STORE(I32Store8, uint8_t)
  ORVEL_WASM_STORE(I32Store16, uint16_t)
  ORVEL_WASM_STORE(I64Store8, uint8_t)
  ORVEL_WASM_STORE(I64Store16, uint16_t)
  ORVEL_WASM_STORE(I64Store32, uint32_t)
#undef ORVEL_WASM_STORE

trap_memory:
  // Shared exits for checks that fail inside handlers. No frames are unwound, and stores completed
  // by earlier instructions stay visible to the host.
  return kErrMemoryOutOfBounds;
trap_div_zero:
  return kErrIntegerDivideByZero;
// Serves both the signed divisions whose quotient does not fit and the trapping float conversions
// whose value is out of range.
trap_overflow:
  return kErrIntegerOverflow;
trap_conversion:
  return kErrInvalidConversion;
trap_exhausted:
  return kErrCallStackExhausted;
// Reached from POLL before the call or jump takes place. The flag is only read in this function,
// so while it stays set, a later run stops at its first poll.
trap_interrupted:
  return kErrInterrupted;
}

}  // namespace orvel::wasm::detail
