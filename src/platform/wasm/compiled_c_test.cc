// Code as clang emits it: the same C compiled natively and to WebAssembly
// (at several optimisation levels) must agree.

#include <gtest/gtest.h>
#include <stdint.h>

#include "platform/wasm/test_util.h"
#include "platform/wasm/wasm.h"

namespace native {
#include "platform/wasm/testdata/checksum.c"
#include "platform/wasm/testdata/programs.c"
}  // namespace native

namespace orvel::wasm {
namespace {

// Passes one i32 and widens the single result to 64 bits, so one comparison serves functions that
// return i32 and i64 alike.
uint64_t CallU64(Instance& inst, std::string_view fn, int32_t arg) {
  auto r = inst.Call(fn, {Value::I32(arg)});
  EXPECT_TRUE(r.ok()) << r.error().Text();
  // EXPECT_TRUE does not leave the function, so this return keeps a failed call's result from
  // being read.
  if (!r.ok() || r->size() != 1) return 0;
  const Value& v = (*r)[0];
  // An i32 is widened without its sign: the bits of -1 give 4294967295, not 2^64 - 1.
  return v.type() == ValType::kI64 ? v.u64() : v.u32();
}

TEST(CompiledC, LoopsAgreeWithNativeCode) {
  auto inst = testing::Load("checksum_c");
  ASSERT_NE(inst, nullptr);
  for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 1000u, 65537u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(CallU64(*inst, "checksum", static_cast<int32_t>(n)), native::checksum(n));
    EXPECT_EQ(CallU64(*inst, "primes", static_cast<int32_t>(n)), native::primes(n));
  }
}

TEST(CompiledC, ProgramsAgreeWithNativeCode) {
  struct Row {
    std::string_view fn;
    // The lambdas convert the native result to uint64_t. A negative int32_t would be sign-extended
    // there but not in CallU64, so a function added here must not return one.
    uint64_t (*native)(int32_t);
  };
  const Row rows[] = {
      {"sort_items", [](int32_t n) -> uint64_t { return native::sort_items(n); }},
      {"state_machine", [](int32_t n) -> uint64_t { return native::state_machine(n); }},
      {"indirect", [](int32_t n) -> uint64_t { return native::indirect(n); }},
      {"recursion", [](int32_t n) -> uint64_t { return native::recursion(n); }},
      {"floats", [](int32_t n) -> uint64_t { return native::floats(n); }},
      {"wide", [](int32_t n) -> uint64_t { return native::wide(n); }},
      {"strings", [](int32_t n) -> uint64_t { return native::strings(n); }},
  };
  // One instance serves all rows and arguments of a build, while native statics live on through
  // all three builds; results must therefore not depend on earlier calls.
  for (std::string_view module : {"programs_O0", "programs_O2", "programs_Os"}) {
    auto inst = testing::Load(module);
    ASSERT_NE(inst, nullptr);
    for (const Row& row : rows) {
      for (int32_t n : {0, 1, 7, 300}) {
        SCOPED_TRACE(std::string(module) + " " + std::string(row.fn) + " " + std::to_string(n));
        EXPECT_EQ(CallU64(*inst, row.fn, n), row.native(n));
      }
    }
  }
}

}  // namespace
}  // namespace orvel::wasm
