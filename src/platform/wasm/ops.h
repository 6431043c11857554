#pragma once
// The engine's internal instruction set, shared by the translator and the
// interpreter. Every instruction is one fixed-size record whose operands are
// frame slots (locals first, then the operand stack), so the interpreter never
// decodes immediates or looks for the end of a block at run time.

#include <cstdint>

namespace orvel::wasm::detail {

// Numeric operators that map one to one onto the module's opcodes:
// X(name, opcode, first operand, second operand or NONE, result). Prefixed
// (0xfc) opcodes carry 0xfc00 | sub-opcode.
#define ORVEL_WASM_NUMERIC_OPS(X)            \
  X(I32Eqz, 0x45, I32, NONE, I32)            \
  X(I32Eq, 0x46, I32, I32, I32)              \
  X(I32Ne, 0x47, I32, I32, I32)              \
  X(I32LtS, 0x48, I32, I32, I32)             \
  X(I32LtU, 0x49, I32, I32, I32)             \
  X(I32GtS, 0x4a, I32, I32, I32)             \
  X(I32GtU, 0x4b, I32, I32, I32)             \
  X(I32LeS, 0x4c, I32, I32, I32)             \
  X(I32LeU, 0x4d, I32, I32, I32)             \
  X(I32GeS, 0x4e, I32, I32, I32)             \
  X(I32GeU, 0x4f, I32, I32, I32)             \
  X(I64Eqz, 0x50, I64, NONE, I32)            \
  X(I64Eq, 0x51, I64, I64, I32)              \
  X(I64Ne, 0x52, I64, I64, I32)              \
  X(I64LtS, 0x53, I64, I64, I32)             \
  X(I64LtU, 0x54, I64, I64, I32)             \
  X(I64GtS, 0x55, I64, I64, I32)             \
  X(I64GtU, 0x56, I64, I64, I32)             \
  X(I64LeS, 0x57, I64, I64, I32)             \
  X(I64LeU, 0x58, I64, I64, I32)             \
  X(I64GeS, 0x59, I64, I64, I32)             \
  X(I64GeU, 0x5a, I64, I64, I32)             \
  X(F32Eq, 0x5b, F32, F32, I32)              \
  X(F32Ne, 0x5c, F32, F32, I32)              \
  X(F32Lt, 0x5d, F32, F32, I32)              \
  X(F32Gt, 0x5e, F32, F32, I32)              \
  X(F32Le, 0x5f, F32, F32, I32)              \
  X(F32Ge, 0x60, F32, F32, I32)              \
  X(F64Eq, 0x61, F64, F64, I32)              \
  X(F64Ne, 0x62, F64, F64, I32)              \
  X(F64Lt, 0x63, F64, F64, I32)              \
  X(F64Gt, 0x64, F64, F64, I32)              \
  X(F64Le, 0x65, F64, F64, I32)              \
  X(F64Ge, 0x66, F64, F64, I32)              \
  X(I32Clz, 0x67, I32, NONE, I32)            \
  X(I32Ctz, 0x68, I32, NONE, I32)            \
  X(I32Popcnt, 0x69, I32, NONE, I32)         \
  X(I32Add, 0x6a, I32, I32, I32)             \
  X(I32Sub, 0x6b, I32, I32, I32)             \
  X(I32Mul, 0x6c, I32, I32, I32)             \
  X(I32DivS, 0x6d, I32, I32, I32)            \
  X(I32DivU, 0x6e, I32, I32, I32)            \
  X(I32RemS, 0x6f, I32, I32, I32)            \
  X(I32RemU, 0x70, I32, I32, I32)            \
  X(I32And, 0x71, I32, I32, I32)             \
  X(I32Or, 0x72, I32, I32, I32)              \
  X(I32Xor, 0x73, I32, I32, I32)             \
  X(I32Shl, 0x74, I32, I32, I32)             \
  X(I32ShrS, 0x75, I32, I32, I32)            \
  X(I32ShrU, 0x76, I32, I32, I32)            \
  X(I32Rotl, 0x77, I32, I32, I32)            \
  X(I32Rotr, 0x78, I32, I32, I32)            \
  X(I64Clz, 0x79, I64, NONE, I64)            \
  X(I64Ctz, 0x7a, I64, NONE, I64)            \
  X(I64Popcnt, 0x7b, I64, NONE, I64)         \
  X(I64Add, 0x7c, I64, I64, I64)             \
  X(I64Sub, 0x7d, I64, I64, I64)             \
  X(I64Mul, 0x7e, I64, I64, I64)             \
  X(I64DivS, 0x7f, I64, I64, I64)            \
  X(I64DivU, 0x80, I64, I64, I64)            \
  X(I64RemS, 0x81, I64, I64, I64)            \
  X(I64RemU, 0x82, I64, I64, I64)            \
  X(I64And, 0x83, I64, I64, I64)             \
  X(I64Or, 0x84, I64, I64, I64)              \
  X(I64Xor, 0x85, I64, I64, I64)             \
  X(I64Shl, 0x86, I64, I64, I64)             \
  X(I64ShrS, 0x87, I64, I64, I64)            \
  X(I64ShrU, 0x88, I64, I64, I64)            \
  X(I64Rotl, 0x89, I64, I64, I64)            \
  X(I64Rotr, 0x8a, I64, I64, I64)            \
  X(F32Abs, 0x8b, F32, NONE, F32)            \
  X(F32Neg, 0x8c, F32, NONE, F32)            \
  X(F32Ceil, 0x8d, F32, NONE, F32)           \
  X(F32Floor, 0x8e, F32, NONE, F32)          \
  X(F32Trunc, 0x8f, F32, NONE, F32)          \
  X(F32Nearest, 0x90, F32, NONE, F32)        \
  X(F32Sqrt, 0x91, F32, NONE, F32)           \
  X(F32Add, 0x92, F32, F32, F32)             \
  X(F32Sub, 0x93, F32, F32, F32)             \
  X(F32Mul, 0x94, F32, F32, F32)             \
  X(F32Div, 0x95, F32, F32, F32)             \
  X(F32Min, 0x96, F32, F32, F32)             \
  X(F32Max, 0x97, F32, F32, F32)             \
  X(F32Copysign, 0x98, F32, F32, F32)        \
  X(F64Abs, 0x99, F64, NONE, F64)            \
  X(F64Neg, 0x9a, F64, NONE, F64)            \
  X(F64Ceil, 0x9b, F64, NONE, F64)           \
  X(F64Floor, 0x9c, F64, NONE, F64)          \
  X(F64Trunc, 0x9d, F64, NONE, F64)          \
  X(F64Nearest, 0x9e, F64, NONE, F64)        \
  X(F64Sqrt, 0x9f, F64, NONE, F64)           \
  X(F64Add, 0xa0, F64, F64, F64)             \
  X(F64Sub, 0xa1, F64, F64, F64)             \
  X(F64Mul, 0xa2, F64, F64, F64)             \
  X(F64Div, 0xa3, F64, F64, F64)             \
  X(F64Min, 0xa4, F64, F64, F64)             \
  X(F64Max, 0xa5, F64, F64, F64)             \
  X(F64Copysign, 0xa6, F64, F64, F64)        \
  X(I32WrapI64, 0xa7, I64, NONE, I32)        \
  X(I32TruncF32S, 0xa8, F32, NONE, I32)      \
  X(I32TruncF32U, 0xa9, F32, NONE, I32)      \
  X(I32TruncF64S, 0xaa, F64, NONE, I32)      \
  X(I32TruncF64U, 0xab, F64, NONE, I32)      \
  X(I64ExtendI32S, 0xac, I32, NONE, I64)     \
  X(I64ExtendI32U, 0xad, I32, NONE, I64)     \
  X(I64TruncF32S, 0xae, F32, NONE, I64)      \
  X(I64TruncF32U, 0xaf, F32, NONE, I64)      \
  X(I64TruncF64S, 0xb0, F64, NONE, I64)      \
  X(I64TruncF64U, 0xb1, F64, NONE, I64)      \
  X(F32ConvertI32S, 0xb2, I32, NONE, F32)    \
  X(F32ConvertI32U, 0xb3, I32, NONE, F32)    \
  X(F32ConvertI64S, 0xb4, I64, NONE, F32)    \
  X(F32ConvertI64U, 0xb5, I64, NONE, F32)    \
  X(F32DemoteF64, 0xb6, F64, NONE, F32)      \
  X(F64ConvertI32S, 0xb7, I32, NONE, F64)    \
  X(F64ConvertI32U, 0xb8, I32, NONE, F64)    \
  X(F64ConvertI64S, 0xb9, I64, NONE, F64)    \
  X(F64ConvertI64U, 0xba, I64, NONE, F64)    \
  X(F64PromoteF32, 0xbb, F32, NONE, F64)     \
  X(I32ReinterpretF32, 0xbc, F32, NONE, I32) \
  X(I64ReinterpretF64, 0xbd, F64, NONE, I64) \
  X(F32ReinterpretI32, 0xbe, I32, NONE, F32) \
  X(F64ReinterpretI64, 0xbf, I64, NONE, F64) \
  X(I32Extend8S, 0xc0, I32, NONE, I32)       \
  X(I32Extend16S, 0xc1, I32, NONE, I32)      \
  X(I64Extend8S, 0xc2, I64, NONE, I64)       \
  X(I64Extend16S, 0xc3, I64, NONE, I64)      \
  X(I64Extend32S, 0xc4, I64, NONE, I64)      \
  X(I32TruncSatF32S, 0xfc00, F32, NONE, I32) \
  X(I32TruncSatF32U, 0xfc01, F32, NONE, I32) \
  X(I32TruncSatF64S, 0xfc02, F64, NONE, I32) \
  X(I32TruncSatF64U, 0xfc03, F64, NONE, I32) \
  X(I64TruncSatF32S, 0xfc04, F32, NONE, I64) \
  X(I64TruncSatF32U, 0xfc05, F32, NONE, I64) \
  X(I64TruncSatF64S, 0xfc06, F64, NONE, I64) \
  X(I64TruncSatF64U, 0xfc07, F64, NONE, I64)

// Loads X(name, opcode, result type, bytes read, natural alignment log2).
#define ORVEL_WASM_LOAD_OPS(X)   \
  X(I32Load, 0x28, I32, 4, 2)    \
  X(I64Load, 0x29, I64, 8, 3)    \
  X(F32Load, 0x2a, F32, 4, 2)    \
  X(F64Load, 0x2b, F64, 8, 3)    \
  X(I32Load8S, 0x2c, I32, 1, 0)  \
  X(I32Load8U, 0x2d, I32, 1, 0)  \
  X(I32Load16S, 0x2e, I32, 2, 1) \
  X(I32Load16U, 0x2f, I32, 2, 1) \
  X(I64Load8S, 0x30, I64, 1, 0)  \
  X(I64Load8U, 0x31, I64, 1, 0)  \
  X(I64Load16S, 0x32, I64, 2, 1) \
  X(I64Load16U, 0x33, I64, 2, 1) \
  X(I64Load32S, 0x34, I64, 4, 2) \
  X(I64Load32U, 0x35, I64, 4, 2)

// Stores X(name, opcode, value type, bytes written, natural alignment log2).
#define ORVEL_WASM_STORE_OPS(X)  \
  X(I32Store, 0x36, I32, 4, 2)   \
  X(I64Store, 0x37, I64, 8, 3)   \
  X(F32Store, 0x38, F32, 4, 2)   \
  X(F64Store, 0x39, F64, 8, 3)   \
  X(I32Store8, 0x3a, I32, 1, 0)  \
  X(I32Store16, 0x3b, I32, 2, 1) \
  X(I64Store8, 0x3c, I64, 1, 0)  \
  X(I64Store16, 0x3d, I64, 2, 1) \
  X(I64Store32, 0x3e, I64, 4, 2)

// The engine's own instructions. Operand fields (a, b, c, n) per instruction:
//   Unreachable                    -
//   Copy      a=dst b=src          Const     a=dst b,c=low,high 32 bits
//   Br        a=target             BrCopy    a=target b=src c=dst n=count
//   BrLoop / BrLoopCopy            as Br / BrCopy, polling for interruption
//   BrIf / BrIfLoop                a=target b=condition
//   BrUnless  a=target b=condition (taken when the condition is zero)
//   BrTable   a=index b=count; followed by count+1 branch instructions
//   Return    b=src n=count        results go to the frame's first slots
//   Call / CallHost  a=function b=first argument slot (results land there)
//   CallIndirect     a=signature b=first argument c=table index slot
//   Select    a=dst (holds the first value) b=second value c=condition
//   GlobalGet a=dst b=global       GlobalSet a=src b=global
//   MemorySize a=dst               MemoryGrow a=dst b=delta
//   MemoryFill / MemoryCopy        a=dst address b=value/src c=length
//   MemoryInit / TableInit         a=segment b=first of three operand slots
//   DataDrop / ElemDrop            a=segment
//   TableCopy b=first of three operand slots
//   Numeric   a=dst b=first operand c=second operand
//   <op>Imm   a=dst b=first operand c=constant second operand
//   Load      a=dst b=address c=offset;  Store a=value b=address c=offset
//   BrIf<cmp> / BrIfLoop<cmp>      a=target b,c=operands (fused compare)
#define ORVEL_WASM_CONTROL_OPS(X) \
  X(Unreachable)                  \
  X(Copy)                         \
  X(Const)                        \
  X(Br)                           \
  X(BrCopy)                       \
  X(BrLoop)                       \
  X(BrLoopCopy)                   \
  X(BrIf)                         \
  X(BrIfLoop)                     \
  X(BrUnless)                     \
  X(BrTable)                      \
  X(Return)                       \
  X(Call)                         \
  X(CallHost)                     \
  X(CallIndirect)                 \
  X(Select)                       \
  X(GlobalGet)                    \
  X(GlobalSet)                    \
  X(MemorySize)                   \
  X(MemoryGrow)                   \
  X(MemoryFill)                   \
  X(MemoryCopy)                   \
  X(MemoryInit)                   \
  X(DataDrop)                     \
  X(TableInit)                    \
  X(TableCopy)                    \
  X(ElemDrop)

// Operators whose second operand is a constant held in c:
// X(name, the operator it stands for).
#define ORVEL_WASM_IMM_OPS(X) \
  X(I32AddImm, I32Add)        \
  X(I32MulImm, I32Mul)        \
  X(I32AndImm, I32And)        \
  X(I32OrImm, I32Or)          \
  X(I32XorImm, I32Xor)        \
  X(I32ShlImm, I32Shl)        \
  X(I32ShrSImm, I32ShrS)      \
  X(I32ShrUImm, I32ShrU)      \
  X(I32EqImm, I32Eq)          \
  X(I32NeImm, I32Ne)          \
  X(I32LtSImm, I32LtS)        \
  X(I32LtUImm, I32LtU)        \
  X(I32GtSImm, I32GtS)        \
  X(I32GtUImm, I32GtU)        \
  X(I32LeSImm, I32LeS)        \
  X(I32LeUImm, I32LeU)        \
  X(I32GeSImm, I32GeS)        \
  X(I32GeUImm, I32GeU)        \
  X(I64AddImm, I64Add)

// Compare-and-branch fusions: X(name of the compare op).
#define ORVEL_WASM_FUSED_COMPARES(X) \
  X(I32Eqz)                          \
  X(I32Eq)                           \
  X(I32Ne)                           \
  X(I32LtS)                          \
  X(I32LtU)                          \
  X(I32GtS)                          \
  X(I32GtU)                          \
  X(I32LeS)                          \
  X(I32LeU)                          \
  X(I32GeS)                          \
  X(I32GeU)                          \
  X(I64Eqz)                          \
  X(I64Eq)                           \
  X(I64Ne)                           \
  X(I64LtS)                          \
  X(I64LtU)                          \
  X(I64GtS)                          \
  X(I64GtU)                          \
  X(I64LeS)                          \
  X(I64LeU)                          \
  X(I64GeS)                          \
  X(I64GeU)                          \
  X(I32EqImm)                        \
  X(I32NeImm)                        \
  X(I32LtSImm)                       \
  X(I32LtUImm)                       \
  X(I32GtSImm)                       \
  X(I32GtUImm)                       \
  X(I32LeSImm)                       \
  X(I32LeUImm)                       \
  X(I32GeSImm)                       \
  X(I32GeUImm)

enum Op : uint16_t {
#define ORVEL_WASM_ENUM_PLAIN(name) k##name,
#define ORVEL_WASM_ENUM_OP(name, ...) k##name,
#define ORVEL_WASM_ENUM_FUSED(name) kBrIf##name, kBrIfLoop##name,
  ORVEL_WASM_CONTROL_OPS(ORVEL_WASM_ENUM_PLAIN) ORVEL_WASM_NUMERIC_OPS(ORVEL_WASM_ENUM_OP)
      ORVEL_WASM_LOAD_OPS(ORVEL_WASM_ENUM_OP) ORVEL_WASM_STORE_OPS(ORVEL_WASM_ENUM_OP)
          ORVEL_WASM_IMM_OPS(ORVEL_WASM_ENUM_OP) ORVEL_WASM_FUSED_COMPARES(ORVEL_WASM_ENUM_FUSED)
#undef ORVEL_WASM_ENUM_PLAIN
#undef ORVEL_WASM_ENUM_OP
#undef ORVEL_WASM_ENUM_FUSED
              kNumOps
};

struct Inst {
  uint16_t op;
  uint16_t n;
  uint32_t a;
  uint32_t b;
  uint32_t c;
};
static_assert(sizeof(Inst) == 16);

}  // namespace orvel::wasm::detail
