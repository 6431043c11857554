// Operators against known results: a table per type, with NaN, signed zero,
// wrap-around and every trapping conversion.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/wasm/test_util.h"
#include "platform/wasm/wasm.h"

namespace orvel::wasm {
namespace {

using testing::Load;
using testing::ValueText;

// Runs single operators of a loaded module through tables of calls and compares each outcome with
// a known one. A row is a Case built by Ok, Traps or Nan, which also fixes how it is judged: by
// exact value, by error, or merely as a NaN. Check makes the calls in table order on the fixture's
// instance, which is loaded anew for each test. Rows within one test share that instance, so a
// call that traps must leave it fit for the rows that follow.
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
const float kF32Inf = std::numeric_limits<float>::infinity();
const double kF64Inf = std::numeric_limits<double>::infinity();
// Used as an operand, or negated where only the sign bit matters: f64.copysign of 2.0 with
// -kF64Nan must give -2.0, which an implementation testing for "less than zero" would miss.
// Expected NaN results go through Nan() or the bit helpers instead.
const float kF32Nan = std::numeric_limits<float>::quiet_NaN();
const double kF64Nan = std::numeric_limits<double>::quiet_NaN();

Value I32(int32_t v) { return Value::I32(v); }
// Lets a row spell a bit pattern above 0x7fffffff without a negative number. The value is still an
// i32: U32(0xffffffff) and I32(-1) are the same operand, as the i32.eq row shows.
Value U32(uint32_t v) { return Value::I32(static_cast<int32_t>(v)); }
Value I64(int64_t v) { return Value::I64(v); }
Value U64(uint64_t v) { return Value::I64(static_cast<int64_t>(v)); }
Value F32(float v) { return Value::F32(v); }
Value F64(double v) { return Value::F64(v); }
// Builds the float from its raw bits, so a row can fix a NaN's sign and payload, which no float
// literal can express. Example: 0x7fa00001 has the quiet bit clear, so it is a signalling NaN with
// payload bits to preserve.
Value F32Bits(uint32_t b) { return Value::FromBits(ValType::kF32, b); }
Value F64Bits(uint64_t b) { return Value::FromBits(ValType::kF64, b); }

// One table row. The builders below set exactly one of want, trap and any_nan, and Check tests
// trap first, then any_nan, and reads want last. A row filled in by hand with none of them would
// make Check dereference an empty optional.
struct Case {
  std::string fn;
  std::vector<Value> args;
  std::optional<Value> want;  // exact bits
  // Borrowed, not owned: the error must outlive the table that points to it. Null means the call
  // has to succeed.
  const base::Error* trap = nullptr;
  // WebAssembly leaves the sign and payload of an arithmetic NaN open, so comparing bits there
  // would tie the test to one processor. Operators that only touch the sign bit or copy bits are
  // exact and use want instead.
  bool any_nan = false;  // result is some NaN
};

// Leaves trap and any_nan at their defaults, which sends the row to the exact comparison in Check.
Case Ok(std::string fn, std::vector<Value> args, Value want) {
  return {std::move(fn), std::move(args), want};
}
// Keeps the address of err, so pass a long-lived error object. A temporary would bind to the
// reference and leave the pointer dangling by the time Check runs.
Case Traps(std::string fn, std::vector<Value> args, const base::Error& err) {
  return {std::move(fn), std::move(args), std::nullopt, &err};
}
// The initialisers are positional: the empty want and the null trap have to be written out so that
// true lands in any_nan. Adding a field to Case before any_nan means changing this line too.
Case Nan(std::string fn, std::vector<Value> args) {
  return {std::move(fn), std::move(args), std::nullopt, nullptr, true};
}

class NumericTest : public ::testing::Test {
 protected:
  // Googletest constructs a new fixture and calls this before each TEST_F, so no instance state
  // carries over from one test to the next. A failed load is noticed in Check, not here.
  void SetUp() override { inst_ = Load("numeric"); }

  // Calls each row's function and judges the outcome by the kind of row. It returns void because
  // the fatal ASSERT macros need that. They leave Check at once, skipping the remaining rows,
  // while a failed EXPECT lets the table continue.
  void Check(const std::vector<Case>& cases) {
    // Fatal, since every row below calls through this pointer.
    ASSERT_NE(inst_, nullptr);
    for (const Case& c : cases) {
      // Function name followed by its arguments, such as the name i32.add and then two values, to
      // identify the row in failure output.
      std::string trace = c.fn;
      for (const Value& a : c.args) trace += " " + ValueText(a);
      // All rows fail on the same few source lines, so without this trace a report would not tell
      // which row it was. It is scoped to the loop body and therefore ends with its row.
      SCOPED_TRACE(trace);
      auto got = inst_->Call(c.fn, c.args);
      if (c.trap != nullptr) {
        // Must be fatal: the next lines read got.error(), which has no meaning for a call that
        // succeeded.
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(base::Is(got.error(), *c.trap)) << got.error().Text();
        // Stricter than the check above: the text has to be exactly that of the expected error, so
        // context added to the message on its way out fails the row.
        EXPECT_EQ(got.error().Text(), c.trap->Text());
        // A trapping row has no value and its want is empty, so it must not reach the comparisons
        // below.
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().Text();
      // Guards the [0] below. The tables only use functions with a single result; one with none or
      // several stops the test here.
      ASSERT_EQ(got->size(), 1u);
      const Value& v = (*got)[0];
      if (c.any_nan) {
        // Picks the accessor by the result's type, and whatever is not f32 is read as f64. Nan()
        // is thus meant for float operators only.
        EXPECT_TRUE(v.type() == ValType::kF32 ? std::isnan(v.f32()) : std::isnan(v.f64()))
            << ValueText(v);
      } else {
        // Signed zero rows depend on this equality comparing bits: as floats, 0.0 and -0.0 are
        // equal, and f32.min returning the wrong zero would go unnoticed.
        EXPECT_EQ(v, *c.want) << "got " << ValueText(v) << ", want " << ValueText(*c.want);
      }
    }
  }

  std::unique_ptr<Instance> inst_;
};

// Wrapping, signedness and trapping for 32 bits. Division truncates towards zero, so -7 / 2 is -3
// with remainder -1. The smallest value divided by -1 traps because 2^31 does not fit, yet its
// remainder is 0 and must not trap; plain C++ % is undefined for that pair, so it needs its own
// case in an implementation.
TEST_F(NumericTest, I32) {
  // Shift and rotate counts are taken modulo 32: 32 leaves the operand alone, -1 acts as 31, and
  // rotating 0x12345678 left by 36 moves it by 4, giving 0x23456781. Counting zeros of 0 gives 32,
  // an input for which the usual compiler builtins are undefined. Sign extension ignores the upper
  // bits: 0x17f keeps the byte 0x7f and becomes 127.
  Check({
      Ok("i32.add", {I32(kI32Max), I32(1)}, I32(kI32Min)),
      Ok("i32.add", {I32(-1), I32(-1)}, I32(-2)),
      Ok("i32.sub", {I32(kI32Min), I32(1)}, I32(kI32Max)),
      Ok("i32.mul", {I32(0x10000), I32(0x10000)}, I32(0)),
      Ok("i32.mul", {I32(kI32Min), I32(-1)}, I32(kI32Min)),
      Ok("i32.div_s", {I32(-7), I32(2)}, I32(-3)),
      Ok("i32.div_s", {I32(kI32Min), I32(2)}, I32(-0x40000000)),
      Traps("i32.div_s", {I32(1), I32(0)}, kErrIntegerDivideByZero),
      Traps("i32.div_s", {I32(kI32Min), I32(-1)}, kErrIntegerOverflow),
      Ok("i32.div_u", {I32(-1), I32(2)}, I32(kI32Max)),
      Traps("i32.div_u", {I32(1), I32(0)}, kErrIntegerDivideByZero),
      Ok("i32.rem_s", {I32(-7), I32(2)}, I32(-1)),
      Ok("i32.rem_s", {I32(7), I32(-2)}, I32(1)),
      Ok("i32.rem_s", {I32(kI32Min), I32(-1)}, I32(0)),
      Traps("i32.rem_s", {I32(1), I32(0)}, kErrIntegerDivideByZero),
      Ok("i32.rem_u", {I32(-1), I32(10)}, I32(5)),
      Traps("i32.rem_u", {I32(1), I32(0)}, kErrIntegerDivideByZero),
      Ok("i32.and", {U32(0xff00ff00), U32(0x0ff00ff0)}, U32(0x0f000f00)),
      Ok("i32.or", {U32(0xff00ff00), U32(0x0ff00ff0)}, U32(0xfff0fff0)),
      Ok("i32.xor", {U32(0xff00ff00), U32(0x0ff00ff0)}, U32(0xf0f0f0f0)),
      Ok("i32.shl", {I32(1), I32(31)}, I32(kI32Min)),
      Ok("i32.shl", {I32(1), I32(32)}, I32(1)),
      Ok("i32.shl", {I32(1), I32(-1)}, I32(kI32Min)),
      Ok("i32.shr_s", {I32(kI32Min), I32(31)}, I32(-1)),
      Ok("i32.shr_s", {I32(-8), I32(33)}, I32(-4)),
      Ok("i32.shr_u", {I32(kI32Min), I32(31)}, I32(1)),
      Ok("i32.rotl", {U32(0x80000001), I32(1)}, I32(3)),
      Ok("i32.rotl", {U32(0x12345678), I32(36)}, U32(0x23456781)),
      Ok("i32.rotr", {I32(3), I32(1)}, U32(0x80000001)),
      Ok("i32.rotr", {U32(0x12345678), I32(0)}, U32(0x12345678)),
      Ok("i32.clz", {I32(0)}, I32(32)),
      Ok("i32.clz", {I32(1)}, I32(31)),
      Ok("i32.clz", {I32(-1)}, I32(0)),
      Ok("i32.ctz", {I32(0)}, I32(32)),
      Ok("i32.ctz", {I32(kI32Min)}, I32(31)),
      Ok("i32.popcnt", {I32(-1)}, I32(32)),
      Ok("i32.popcnt", {U32(0x55555555)}, I32(16)),
      Ok("i32.eqz", {I32(0)}, I32(1)),
      Ok("i32.eqz", {I32(kI32Min)}, I32(0)),
      Ok("i32.eq", {I32(-1), U32(0xffffffff)}, I32(1)),
      Ok("i32.ne", {I32(1), I32(2)}, I32(1)),
      Ok("i32.lt_s", {I32(-1), I32(0)}, I32(1)),
      Ok("i32.lt_u", {I32(-1), I32(0)}, I32(0)),
      Ok("i32.gt_s", {I32(kI32Min), I32(kI32Max)}, I32(0)),
      Ok("i32.gt_u", {I32(kI32Min), I32(kI32Max)}, I32(1)),
      Ok("i32.le_s", {I32(5), I32(5)}, I32(1)),
      Ok("i32.le_u", {I32(-1), I32(5)}, I32(0)),
      Ok("i32.ge_s", {I32(-5), I32(5)}, I32(0)),
      Ok("i32.ge_u", {I32(-5), I32(5)}, I32(1)),
      Ok("i32.extend8_s", {I32(0x80)}, I32(-128)),
      Ok("i32.extend8_s", {I32(0x17f)}, I32(127)),
      Ok("i32.extend16_s", {I32(0x8000)}, I32(-32768)),
      Ok("i32.extend16_s", {U32(0xffff7fff)}, I32(32767)),
  });
}

// Repeats the 32-bit edges at 64 bits and adds operands that expose a path using only the low
// half: 0x100000000 is not zero for i64.eqz, and 0x100000001 differs from 1. Tests and comparisons
// yield an i32, hence the I32 results among I64 arguments.
TEST_F(NumericTest, I64) {
  // Counts wrap at 64 here, so rotating right by 68 moves 4 bits and brings the last digit f of
  // 0x0123456789abcdef to the front. The unsigned remainder of -1 by 10 is that of 2^64 - 1, which
  // is 5.
  Check({
      Ok("i64.add", {I64(kI64Max), I64(1)}, I64(kI64Min)),
      Ok("i64.sub", {I64(0), I64(1)}, I64(-1)),
      Ok("i64.mul", {I64(0x100000000), I64(0x100000000)}, I64(0)),
      Ok("i64.mul", {I64(0x123456789), I64(0x1000)}, I64(0x123456789000)),
      Ok("i64.div_s", {I64(-7), I64(2)}, I64(-3)),
      Traps("i64.div_s", {I64(1), I64(0)}, kErrIntegerDivideByZero),
      Traps("i64.div_s", {I64(kI64Min), I64(-1)}, kErrIntegerOverflow),
      Ok("i64.div_u", {I64(-1), I64(2)}, I64(kI64Max)),
      Traps("i64.div_u", {I64(1), I64(0)}, kErrIntegerDivideByZero),
      Ok("i64.rem_s", {I64(kI64Min), I64(-1)}, I64(0)),
      Ok("i64.rem_s", {I64(-7), I64(3)}, I64(-1)),
      Traps("i64.rem_s", {I64(1), I64(0)}, kErrIntegerDivideByZero),
      Ok("i64.rem_u", {I64(-1), I64(10)}, I64(5)),
      Traps("i64.rem_u", {I64(1), I64(0)}, kErrIntegerDivideByZero),
      Ok("i64.and", {U64(0xff00ff00ff00ff00), U64(0x0ff00ff00ff00ff0)}, U64(0x0f000f000f000f00)),
      Ok("i64.or", {I64(1), I64(0x100000000)}, I64(0x100000001)),
      Ok("i64.xor", {I64(-1), I64(1)}, I64(-2)),
      Ok("i64.shl", {I64(1), I64(63)}, I64(kI64Min)),
      Ok("i64.shl", {I64(1), I64(64)}, I64(1)),
      Ok("i64.shr_s", {I64(kI64Min), I64(63)}, I64(-1)),
      Ok("i64.shr_u", {I64(kI64Min), I64(63)}, I64(1)),
      Ok("i64.shr_u", {I64(-1), I64(32)}, I64(0xffffffff)),
      Ok("i64.rotl", {U64(0x8000000000000001), I64(1)}, I64(3)),
      Ok("i64.rotr", {I64(1), I64(1)}, I64(kI64Min)),
      Ok("i64.rotr", {U64(0x0123456789abcdef), I64(68)}, U64(0xf0123456789abcde)),
      Ok("i64.clz", {I64(0)}, I64(64)),
      Ok("i64.clz", {I64(0xffffffff)}, I64(32)),
      Ok("i64.ctz", {I64(0)}, I64(64)),
      Ok("i64.ctz", {I64(0x100000000)}, I64(32)),
      Ok("i64.popcnt", {I64(-1)}, I64(64)),
      Ok("i64.eqz", {I64(0)}, I32(1)),
      Ok("i64.eqz", {I64(0x100000000)}, I32(0)),
      Ok("i64.eq", {I64(0x100000001), I64(1)}, I32(0)),
      Ok("i64.ne", {I64(0x100000001), I64(1)}, I32(1)),
      Ok("i64.lt_s", {I64(-1), I64(0)}, I32(1)),
      Ok("i64.lt_u", {I64(-1), I64(0)}, I32(0)),
      Ok("i64.gt_s", {I64(1), I64(-1)}, I32(1)),
      Ok("i64.gt_u", {I64(1), I64(-1)}, I32(0)),
      Ok("i64.le_s", {I64(kI64Min), I64(kI64Min)}, I32(1)),
      Ok("i64.le_u", {I64(kI64Min), I64(1)}, I32(0)),
      Ok("i64.ge_s", {I64(kI64Min), I64(1)}, I32(0)),
      Ok("i64.ge_u", {I64(kI64Min), I64(1)}, I32(1)),
      Ok("i64.extend8_s", {I64(0xff)}, I64(-1)),
      Ok("i64.extend16_s", {I64(0x18000)}, I64(-32768)),
      Ok("i64.extend32_s", {I64(0x80000000)}, I64(kI32Min)),
      Ok("i64.extend32_s", {U64(0xffffffff7fffffff)}, I64(kI32Max)),
  });
}

// Min and max take the zeros in both orders, because a plain a < b ? a : b sees them as equal and
// returns whichever comes second. A NaN operand must also win from either side, unlike std::fmin
// and std::fmax, which return the other operand. Comparisons with NaN give 0, except ne, which
// gives 1.
TEST_F(NumericTest, F32) {
  // Nearest rounds ties to even: 2.5 goes to 2 and 3.5 to 4, and -0.5 keeps its sign as -0.
  // 8388609 is 2^23 + 1, where floats are spaced 1 apart: adding 0.5 and taking the floor would
  // give 8388610. Abs, neg and copysign change the sign bit alone, so 0xffa00001 becomes
  // 0x7fa00001 with the NaN still signalling.
  Check({
      Ok("f32.add", {F32(1.5f), F32(2.25f)}, F32(3.75f)),
      Ok("f32.add", {F32(0.1f), F32(0.2f)}, F32(0.1f + 0.2f)),
      Ok("f32.add", {F32(-0.0f), F32(-0.0f)}, F32(-0.0f)),
      Ok("f32.add", {F32(-0.0f), F32(0.0f)}, F32(0.0f)),
      Ok("f32.add",
         {F32(std::numeric_limits<float>::max()), F32(std::numeric_limits<float>::max())},
         F32(kF32Inf)),
      Nan("f32.add", {F32(kF32Inf), F32(-kF32Inf)}),
      Nan("f32.add", {F32(kF32Nan), F32(1.0f)}),
      Ok("f32.sub", {F32(1.0f), F32(1.0f)}, F32(0.0f)),
      Ok("f32.mul", {F32(-2.0f), F32(0.0f)}, F32(-0.0f)),
      Nan("f32.mul", {F32(kF32Inf), F32(0.0f)}),
      Ok("f32.div", {F32(1.0f), F32(0.0f)}, F32(kF32Inf)),
      Ok("f32.div", {F32(1.0f), F32(-0.0f)}, F32(-kF32Inf)),
      Ok("f32.div", {F32(1.0f), F32(3.0f)}, F32(1.0f / 3.0f)),
      Nan("f32.div", {F32(0.0f), F32(0.0f)}),
      Ok("f32.min", {F32(0.0f), F32(-0.0f)}, F32(-0.0f)),
      Ok("f32.min", {F32(-0.0f), F32(0.0f)}, F32(-0.0f)),
      Ok("f32.min", {F32(-kF32Inf), F32(1.0f)}, F32(-kF32Inf)),
      Nan("f32.min", {F32(kF32Nan), F32(1.0f)}),
      Nan("f32.min", {F32(1.0f), F32(kF32Nan)}),
      Ok("f32.max", {F32(0.0f), F32(-0.0f)}, F32(0.0f)),
      Ok("f32.max", {F32(-0.0f), F32(0.0f)}, F32(0.0f)),
      Ok("f32.max", {F32(2.0f), F32(1.0f)}, F32(2.0f)),
      Nan("f32.max", {F32(kF32Nan), F32(kF32Inf)}),
      Ok("f32.copysign", {F32(1.5f), F32(-0.0f)}, F32(-1.5f)),
      Ok("f32.copysign", {F32(-1.5f), F32(0.0f)}, F32(1.5f)),
      Ok("f32.copysign", {F32Bits(0x7fc00001), F32(-1.0f)}, F32Bits(0xffc00001)),
      Ok("f32.abs", {F32(-0.0f)}, F32(0.0f)),
      Ok("f32.abs", {F32Bits(0xffa00001)}, F32Bits(0x7fa00001)),  // payload kept
      Ok("f32.neg", {F32(0.0f)}, F32(-0.0f)),
      Ok("f32.neg", {F32Bits(0x7fc00000)}, F32Bits(0xffc00000)),
      Ok("f32.ceil", {F32(-0.5f)}, F32(-0.0f)),
      Ok("f32.ceil", {F32(1.1f)}, F32(2.0f)),
      Ok("f32.floor", {F32(-0.5f)}, F32(-1.0f)),
      Ok("f32.floor", {F32(0.5f)}, F32(0.0f)),
      Ok("f32.trunc", {F32(-1.9f)}, F32(-1.0f)),
      Ok("f32.trunc", {F32(-0.9f)}, F32(-0.0f)),
      Ok("f32.nearest", {F32(2.5f)}, F32(2.0f)),
      Ok("f32.nearest", {F32(3.5f)}, F32(4.0f)),
      Ok("f32.nearest", {F32(-0.5f)}, F32(-0.0f)),
      Ok("f32.nearest", {F32(8388609.0f)}, F32(8388609.0f)),
      Ok("f32.sqrt", {F32(2.0f)}, F32(std::sqrt(2.0f))),
      Ok("f32.sqrt", {F32(-0.0f)}, F32(-0.0f)),
      Nan("f32.sqrt", {F32(-1.0f)}),
      Nan("f32.ceil", {F32(kF32Nan)}),
      Ok("f32.eq", {F32(0.0f), F32(-0.0f)}, I32(1)),
      Ok("f32.eq", {F32(kF32Nan), F32(kF32Nan)}, I32(0)),
      Ok("f32.ne", {F32(kF32Nan), F32(kF32Nan)}, I32(1)),
      Ok("f32.lt", {F32(kF32Nan), F32(1.0f)}, I32(0)),
      Ok("f32.lt", {F32(-kF32Inf), F32(1.0f)}, I32(1)),
      Ok("f32.gt", {F32(1.0f), F32(kF32Nan)}, I32(0)),
      Ok("f32.le", {F32(-0.0f), F32(0.0f)}, I32(1)),
      Ok("f32.ge", {F32(kF32Nan), F32(kF32Nan)}, I32(0)),
  });
}

// The same rules in double precision, where 4503599627370497 is 2^52 + 1 and plays the part of
// 2^23 + 1 above. Half of 5e-324, the smallest subnormal, lies midway between it and zero and
// rounds to the even side, zero. The row for 0.1 + 0.2 would differ if the sum were computed in
// single precision.
TEST_F(NumericTest, F64) {
  Check({
      Ok("f64.add", {F64(0.1), F64(0.2)}, F64(0.30000000000000004)),
      Ok("f64.add", {F64(-0.0), F64(-0.0)}, F64(-0.0)),
      Nan("f64.add", {F64(kF64Inf), F64(-kF64Inf)}),
      Ok("f64.sub", {F64(-0.0), F64(0.0)}, F64(-0.0)),
      Ok("f64.mul", {F64(1e308), F64(10.0)}, F64(kF64Inf)),
      Ok("f64.mul", {F64(5e-324), F64(0.5)}, F64(0.0)),
      Ok("f64.div", {F64(-1.0), F64(0.0)}, F64(-kF64Inf)),
      Ok("f64.div", {F64(1.0), F64(3.0)}, F64(1.0 / 3.0)),
      Nan("f64.div", {F64(0.0), F64(-0.0)}),
      Ok("f64.min", {F64(0.0), F64(-0.0)}, F64(-0.0)),
      Ok("f64.min", {F64(-0.0), F64(0.0)}, F64(-0.0)),
      Nan("f64.min", {F64(kF64Nan), F64(-kF64Inf)}),
      Ok("f64.max", {F64(-0.0), F64(0.0)}, F64(0.0)),
      Ok("f64.max", {F64(0.0), F64(-0.0)}, F64(0.0)),
      Nan("f64.max", {F64(1.0), F64(kF64Nan)}),
      Ok("f64.copysign", {F64(2.0), F64(-kF64Nan)}, F64(-2.0)),
      Ok("f64.copysign", {F64Bits(0xfff8000000000001), F64(1.0)}, F64Bits(0x7ff8000000000001)),
      Ok("f64.abs", {F64Bits(0xfff4000000000000)}, F64Bits(0x7ff4000000000000)),
      Ok("f64.neg", {F64(-0.0)}, F64(0.0)),
      Ok("f64.ceil", {F64(-0.1)}, F64(-0.0)),
      Ok("f64.floor", {F64(-0.1)}, F64(-1.0)),
      Ok("f64.trunc", {F64(4503599627370497.0)}, F64(4503599627370497.0)),
      Ok("f64.trunc", {F64(-0.5)}, F64(-0.0)),
      Ok("f64.nearest", {F64(0.5)}, F64(0.0)),
      Ok("f64.nearest", {F64(1.5)}, F64(2.0)),
      Ok("f64.nearest", {F64(-2.5)}, F64(-2.0)),
      Ok("f64.nearest", {F64(4503599627370497.0)}, F64(4503599627370497.0)),
      Ok("f64.sqrt", {F64(2.0)}, F64(1.4142135623730951)),
      Ok("f64.sqrt", {F64(kF64Inf)}, F64(kF64Inf)),
      Nan("f64.sqrt", {F64(-kF64Inf)}),
      Ok("f64.eq", {F64(-0.0), F64(0.0)}, I32(1)),
      Ok("f64.ne", {F64(kF64Nan), F64(1.0)}, I32(1)),
      Ok("f64.lt", {F64(1.0), F64(2.0)}, I32(1)),
      Ok("f64.gt", {F64(kF64Nan), F64(1.0)}, I32(0)),
      Ok("f64.le", {F64(kF64Nan), F64(kF64Nan)}, I32(0)),
      Ok("f64.ge", {F64(kF64Inf), F64(kF64Inf)}, I32(1)),
  });
}

// The trapping truncations are probed on both sides of each limit. What must fit is the truncated
// value, so -2147483648.9 and -0.9 (unsigned) pass while -2147483649.0 and -1.0 trap. NaN has its
// own error, while infinities count as overflow. The trunc_sat forms never trap: NaN becomes 0 and
// the rest clamps to the nearest limit.
TEST_F(NumericTest, Conversions) {
  // Limits use neighbouring representable values. Floats just below 2^32 are 256 apart, so
  // 4294967040 is the last to fit; past -2^31 the next is -2147483904. For i64 to f64,
  // 0x8000000000000401 is 2^63 + 1025, just over half the spacing of 2048, and rounds up. Halving
  // it first to fit a signed conversion would drop the final 1, leave an exact tie and round down,
  // unless that bit is kept.
  Check({
      Ok("i32.wrap_i64", {I64(0x1ffffffff)}, I32(-1)),
      Ok("i64.extend_i32_s", {I32(-1)}, I64(-1)),
      Ok("i64.extend_i32_u", {I32(-1)}, I64(0xffffffff)),

      Ok("i32.trunc_f32_s", {F32(-2147483648.0f)}, I32(kI32Min)),
      Ok("i32.trunc_f32_s", {F32(-1.9f)}, I32(-1)),
      Ok("i32.trunc_f32_s", {F32(-0.0f)}, I32(0)),
      Traps("i32.trunc_f32_s", {F32(2147483648.0f)}, kErrIntegerOverflow),
      Traps("i32.trunc_f32_s", {F32(-2147483904.0f)}, kErrIntegerOverflow),
      Traps("i32.trunc_f32_s", {F32(kF32Nan)}, kErrInvalidConversion),
      Traps("i32.trunc_f32_s", {F32(kF32Inf)}, kErrIntegerOverflow),
      Ok("i32.trunc_f32_u", {F32(4294967040.0f)}, U32(4294967040u)),
      Ok("i32.trunc_f32_u", {F32(-0.9f)}, I32(0)),
      Traps("i32.trunc_f32_u", {F32(4294967296.0f)}, kErrIntegerOverflow),
      Traps("i32.trunc_f32_u", {F32(-1.0f)}, kErrIntegerOverflow),
      Traps("i32.trunc_f32_u", {F32(kF32Nan)}, kErrInvalidConversion),
      Ok("i32.trunc_f64_s", {F64(-2147483648.9)}, I32(kI32Min)),
      Ok("i32.trunc_f64_s", {F64(2147483647.9)}, I32(kI32Max)),
      Traps("i32.trunc_f64_s", {F64(-2147483649.0)}, kErrIntegerOverflow),
      Traps("i32.trunc_f64_s", {F64(2147483648.0)}, kErrIntegerOverflow),
      Traps("i32.trunc_f64_s", {F64(kF64Nan)}, kErrInvalidConversion),
      Ok("i32.trunc_f64_u", {F64(4294967295.9)}, U32(0xffffffff)),
      Ok("i32.trunc_f64_u", {F64(-0.99)}, I32(0)),
      Traps("i32.trunc_f64_u", {F64(4294967296.0)}, kErrIntegerOverflow),
      Traps("i32.trunc_f64_u", {F64(-1.0)}, kErrIntegerOverflow),
      Ok("i64.trunc_f32_s", {F32(-9223372036854775808.0f)}, I64(kI64Min)),
      Traps("i64.trunc_f32_s", {F32(9223372036854775808.0f)}, kErrIntegerOverflow),
      Traps("i64.trunc_f32_s", {F32(-kF32Inf)}, kErrIntegerOverflow),
      Ok("i64.trunc_f32_u", {F32(18446742974197923840.0f)}, U64(18446742974197923840ull)),
      Traps("i64.trunc_f32_u", {F32(18446744073709551616.0f)}, kErrIntegerOverflow),
      Traps("i64.trunc_f32_u", {F32(kF32Nan)}, kErrInvalidConversion),
      Ok("i64.trunc_f64_s", {F64(-9223372036854775808.0)}, I64(kI64Min)),
      Ok("i64.trunc_f64_s", {F64(9223372036854774784.0)}, I64(9223372036854774784)),
      Traps("i64.trunc_f64_s", {F64(9223372036854775808.0)}, kErrIntegerOverflow),
      Traps("i64.trunc_f64_s", {F64(kF64Nan)}, kErrInvalidConversion),
      Ok("i64.trunc_f64_u", {F64(18446744073709549568.0)}, U64(18446744073709549568ull)),
      Traps("i64.trunc_f64_u", {F64(18446744073709551616.0)}, kErrIntegerOverflow),
      Traps("i64.trunc_f64_u", {F64(-1.0)}, kErrIntegerOverflow),

      Ok("i32.trunc_sat_f32_s", {F32(kF32Nan)}, I32(0)),
      Ok("i32.trunc_sat_f32_s", {F32(3e9f)}, I32(kI32Max)),
      Ok("i32.trunc_sat_f32_s", {F32(-3e9f)}, I32(kI32Min)),
      Ok("i32.trunc_sat_f32_s", {F32(-2.7f)}, I32(-2)),
      Ok("i32.trunc_sat_f32_u", {F32(-5.0f)}, I32(0)),
      Ok("i32.trunc_sat_f32_u", {F32(kF32Inf)}, U32(0xffffffff)),
      Ok("i32.trunc_sat_f64_s", {F64(-kF64Inf)}, I32(kI32Min)),
      Ok("i32.trunc_sat_f64_s", {F64(2147483647.5)}, I32(kI32Max)),
      Ok("i32.trunc_sat_f64_u", {F64(kF64Nan)}, I32(0)),
      Ok("i32.trunc_sat_f64_u", {F64(4294967296.0)}, U32(0xffffffff)),
      Ok("i64.trunc_sat_f32_s", {F32(1e19f)}, I64(kI64Max)),
      Ok("i64.trunc_sat_f32_u", {F32(-kF32Inf)}, I64(0)),
      Ok("i64.trunc_sat_f64_s", {F64(-1e19)}, I64(kI64Min)),
      Ok("i64.trunc_sat_f64_s", {F64(kF64Nan)}, I64(0)),
      Ok("i64.trunc_sat_f64_u", {F64(2e19)}, U64(0xffffffffffffffff)),
      Ok("i64.trunc_sat_f64_u", {F64(12345.9)}, I64(12345)),

      Ok("f32.convert_i32_s", {I32(-1)}, F32(-1.0f)),
      Ok("f32.convert_i32_s", {I32(16777217)}, F32(16777216.0f)),  // ties to even
      Ok("f32.convert_i32_u", {U32(0xffffffff)}, F32(4294967296.0f)),
      Ok("f32.convert_i64_s", {I64(kI64Min)}, F32(-9223372036854775808.0f)),
      Ok("f32.convert_i64_u", {U64(0xffffffffffffffff)}, F32(18446744073709551616.0f)),
      // 2^53 + 2^29 + 1 lies just above a tie: correct rounding goes up.
      Ok("f32.convert_i64_u", {U64(0x0020000020000001)}, F32Bits(0x5a000001)),
      Ok("f32.demote_f64", {F64(1e300)}, F32(kF32Inf)),
      Ok("f32.demote_f64", {F64(-0.0)}, F32(-0.0f)),
      Ok("f32.demote_f64", {F64(0.1)}, F32(0.1f)),
      Nan("f32.demote_f64", {F64(kF64Nan)}),
      Ok("f64.convert_i32_s", {I32(kI32Min)}, F64(-2147483648.0)),
      Ok("f64.convert_i32_u", {U32(0x80000000)}, F64(2147483648.0)),
      Ok("f64.convert_i64_s", {I64(9007199254740993)}, F64(9007199254740992.0)),
      Ok("f64.convert_i64_u", {U64(0xffffffffffffffff)}, F64(18446744073709551616.0)),
      Ok("f64.convert_i64_u", {U64(0x8000000000000401)}, F64Bits(0x43e0000000000001)),
      Ok("f64.promote_f32", {F32(0.1f)}, F64(static_cast<double>(0.1f))),
      Ok("f64.promote_f32", {F32(-kF32Inf)}, F64(-kF64Inf)),
      Nan("f64.promote_f32", {F32(kF32Nan)}),

      Ok("i32.reinterpret_f32", {F32(-0.0f)}, U32(0x80000000)),
      Ok("i32.reinterpret_f32", {F32Bits(0x7fa00001)}, I32(0x7fa00001)),
      Ok("f32.reinterpret_i32", {I32(0x7f800001)}, F32Bits(0x7f800001)),  // signalling NaN kept
      Ok("i64.reinterpret_f64", {F64(1.0)}, I64(0x3ff0000000000000)),
      Ok("f64.reinterpret_i64", {I64(0x7ff0000000000001)}, F64Bits(0x7ff0000000000001)),
  });
}

// Each row passes one argument, so a second operand can only come from inside the module. This
// covers forms an interpreter may encode separately from the two-operand ones above, and they must
// agree with them at the same edges. The module still has to load with k.div0 in it: the error is
// due when that function is called.
TEST_F(NumericTest, ConstantOperands) {
  // Results show the usual wrapping: k.shl33 turns 3 into 6, a shift by 33 modulo 32, and k.mul-3
  // gives 0x80000003, the low 32 bits of 2147483647 * -3. k.i64add_big adds 2^32, a constant too
  // wide for a 32-bit field. The k.br_lt_u-1 pair tells unsigned from signed order: 5 lies below
  // 0xffffffff, but not below -1.
  Check({
      Ok("k.shl33", {I32(3)}, I32(6)),
      Ok("k.shr_s-1", {I32(kI32Min)}, I32(-1)),
      Ok("k.shr_u32", {I32(-1)}, I32(-1)),
      Ok("k.sub_min", {I32(0)}, I32(kI32Min)),
      Ok("k.sub_min", {I32(-1)}, I32(kI32Max)),
      Ok("k.sub5", {I32(3)}, I32(-2)),
      Ok("k.mul-3", {I32(kI32Max)}, U32(0x80000003)),
      Ok("k.and", {I32(0x1234)}, I32(0x34)),
      Traps("k.div0", {I32(1)}, kErrIntegerDivideByZero),
      Ok("k.lt_s-1", {I32(-2)}, I32(1)),
      Ok("k.lt_s-1", {I32(-1)}, I32(0)),
      Ok("k.ge_u-1", {I32(-1)}, I32(1)),
      Ok("k.ge_u-1", {I32(kI32Max)}, I32(0)),
      Ok("k.br_lt_u-1", {I32(5)}, I32(1)),
      Ok("k.br_lt_u-1", {I32(-1)}, I32(0)),
      Ok("k.br_gt_s", {I32(11)}, I32(1)),
      Ok("k.br_gt_s", {I32(-11)}, I32(0)),
      Ok("k.i64add_big", {I64(1)}, I64(0x100000001)),
      Ok("k.i64add-5", {I64(2)}, I64(-3)),
      Ok("k.i64add-5", {U64(0x8000000000000003)}, U64(0x7ffffffffffffffe)),
      Ok("k.fold", {I32(0)}, I32(5)),
      Ok("k.set", {I32(1)}, I32(10)),
      Ok("k.tee", {I32(0)}, I32(8)),
      Ok("k.f64", {F64(3.0)}, F64(-1.5)),
  });
}

}  // namespace
}  // namespace orvel::wasm
