/*
 * Reads a compiled test module from the test data directory, compiles it and instantiates it, with
 * each loading step building on the one before. A failure is recorded as a non-fatal gtest
 * expectation and comes back as an empty or null result, so a test must check the pointer before
 * using it. ValueText renders a value for comparison or printing.
 */
#pragma once
// Helpers shared by this folder's tests: load an assembled test module.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/wasm/wasm.h"
#include "testutil/paths.h"

namespace orvel::wasm::testing {

inline std::vector<uint8_t> ReadModule(std::string_view name) {
  std::ifstream in(
      orvel::testutil::BinaryPath(ORVEL_WASM_TESTDATA_REL) + "/" + std::string(name) + ".wasm",
      std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing test module " << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::shared_ptr<const Module> CompileModule(std::string_view name) {
  auto module = Compile(ReadModule(name));
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(module.ok()) << module.error().Text();
  return module.ok() ? *module : nullptr;
}

inline std::unique_ptr<Instance> Load(std::string_view name, const Imports& imports = {},
                                      const InstanceOptions& opts = {}) {
  auto module = CompileModule(name);
  if (module == nullptr) return nullptr;
  auto inst = Instantiate(module, imports, opts);
  EXPECT_TRUE(inst.ok()) << inst.error().Text();
  return inst.ok() ? std::move(*inst) : nullptr;
}

inline std::string ValueText(const Value& v) {
  switch (v.type()) {
    case ValType::kI32:
      return "i32:" + std::to_string(v.i32());
    case ValType::kI64:
      return "i64:" + std::to_string(v.i64());
    case ValType::kF32:
      // to_string keeps six decimals, so the bit pattern is added to tell close values apart: 1.5f
      // gives "f32:1.500000 bits 1069547520".
      return "f32:" + std::to_string(v.f32()) + " bits " + std::to_string(v.u32());
    case ValType::kF64:
      return "f64:" + std::to_string(v.f64()) + " bits " + std::to_string(v.u64());
  }
  return "?";
}

}  // namespace orvel::wasm::testing
