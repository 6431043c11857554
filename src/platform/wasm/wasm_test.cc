/*
 * Runs a compiled module from the test data directory through compiling, instantiating and
 * calling, and checks the numbers it returns.
 */
#include "platform/wasm/wasm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace orvel::wasm {
namespace {

std::vector<uint8_t> ReadModule(std::string_view name) {
  std::ifstream in(std::string(ORVEL_WASM_TESTDATA) + "/" + std::string(name) + ".wasm", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<Instance> Load(std::string_view name, const Imports& imports = {}, InstanceOptions opts = {}) {
  auto module = Compile(ReadModule(name));
  EXPECT_TRUE(module.ok()) << module.error().Text();
  // EXPECT_TRUE records a failure but carries on, so the helper leaves here before an absent
  // module is dereferenced; the caller's ASSERT_NE then ends the test.
  if (!module.ok()) return nullptr;
  auto inst = Instantiate(*module, imports, opts);
  EXPECT_TRUE(inst.ok()) << inst.error().Text();
  if (!inst.ok()) return nullptr;
  return std::move(*inst);
}

TEST(Basic, Works) {
  auto inst = Load("basic");
  ASSERT_NE(inst, nullptr);
  auto r = inst->Call("add", {Value::I32(2), Value::I32(3)});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)[0].i32(), 5);
  // 20! is the largest factorial that fits in a signed 64-bit integer.
  r = inst->Call("fac", {Value::I64(20)});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)[0].i64(), 2432902008176640000);
  // 4950 is 0 + 1 + ... + 99, so the bound of 100 is itself left out.
  r = inst->Call("sum", {Value::I32(100)});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)[0].i32(), 4950);
}

}  // namespace
}  // namespace orvel::wasm
