// Code as clang emits it: the same C compiled natively and to WebAssembly
// must agree.

#include <gtest/gtest.h>
#include <stdint.h>

#include "platform/wasm/test_util.h"
#include "platform/wasm/wasm.h"

namespace native {
#include "platform/wasm/testdata/checksum.c"
}  // namespace native

namespace orvel::wasm {
namespace {

TEST(CompiledC, AgreesWithNativeCode) {
  auto inst = testing::Load("checksum_c");
  ASSERT_NE(inst, nullptr);
  for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 1000u, 65537u}) {
    SCOPED_TRACE(n);
    auto sum = inst->Call("checksum", {Value::I32(static_cast<int32_t>(n))});
    ASSERT_TRUE(sum.ok()) << sum.error().Text();
    EXPECT_EQ((*sum)[0].u32(), native::checksum(n));
    auto primes = inst->Call("primes", {Value::I32(static_cast<int32_t>(n))});
    ASSERT_TRUE(primes.ok()) << primes.error().Text();
    EXPECT_EQ((*primes)[0].u32(), native::primes(n));
  }
}

}  // namespace
}  // namespace orvel::wasm
