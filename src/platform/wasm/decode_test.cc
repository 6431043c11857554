// The decoder and validator refuse malformed and ill-typed modules with an
// error, never a crash, whatever the bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "platform/wasm/test_util.h"
#include "platform/wasm/wasm.h"

namespace orvel::wasm {
namespace {

using ::testing::HasSubstr;
using testing::ReadModule;

// Each row pairs a compiled module read from disk with a fragment of the error it must cause. Only
// the first fragment names a section, function and offset; the others match the bare reason, so a
// change to the location text disturbs a single row.
TEST(Compile, RefusesInvalidModules) {
  struct Row {
    std::string_view file;
    std::string_view want;
  };
  const Row rows[] = {
      {"invalid_result_type",
       "section 10: function 0: type mismatch: expected i32, found i64 at offset 0x"},
      {"invalid_leftover", "values remain on the stack"},
      {"invalid_empty_stack", "type mismatch: expected i32, found nothing"},
      {"invalid_unknown_local", "unknown local 3"},
      {"invalid_immutable_global", "global is immutable"},
      {"invalid_branch_depth", "unknown label"},
      {"invalid_no_memory", "unknown memory 0"},
      {"invalid_alignment", "alignment must not be larger than natural"},
      {"invalid_call_args", "type mismatch: expected i64, found i32"},
      {"invalid_if_without_else", "if without else"},
      {"invalid_start_type", "start function must take and return nothing"},
      {"invalid_select_types", "type mismatch"},
      {"invalid_br_table_arity", "br_table labels differ in arity"},
      {"invalid_duplicate_export", "duplicate export name"},
      {"invalid_memory_max", "size minimum must not be greater than maximum"},
      {"invalid_branch_value", "type mismatch: expected i32, found i64"},
      {"invalid_unreachable_tee", "type mismatch: expected i64, found i32"},
  };
  for (const Row& row : rows) {
    // Rows share the assertions below, so the trace is what tells which module failed.
    SCOPED_TRACE(row.file);
    auto m = Compile(ReadModule(row.file));
    // A module accepted by mistake ends the test here, before error() is called on a result that
    // holds none.
    ASSERT_FALSE(m.ok());
    EXPECT_THAT(m.error().Text(), HasSubstr(row.want));
  }
}

TEST(Compile, RefusesMalformedBytes) {
  using Bytes = std::vector<uint8_t>;
  struct Row {
    std::string_view name;
    Bytes bytes;
    std::string_view want;
  };
  // The eight-byte preamble: the magic bytes, then version 1 as a little-endian 32-bit number.
  // Alone it is a complete, empty module, so a tail added by with() is the sole source of the
  // error.
  const Bytes header = {0, 'a', 's', 'm', 1, 0, 0, 0};
  auto with = [&](Bytes tail) {
    Bytes b = header;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Section bytes are id, size, then body. In "memory too large" the minimum 0x81 0x80 0x04
  // decodes to 1 + 0 + (4 << 14) = 65537 pages, one over the cap. In "count beyond input" 0xff
  // 0x0f claims 127 + (15 << 7) = 2047 entries with no byte left to hold them.
  const Row rows[] = {
      {"empty", {}, "unexpected end at offset 0x0"},
      {"magic", {0, 'a', 's', 'n', 1, 0, 0, 0}, "magic header not detected"},
      {"version", {0, 'a', 's', 'm', 2, 0, 0, 0}, "unknown binary version"},
      {"section size", with({1, 5, 0}), "section size out of bounds"},
      {"section order", with({3, 1, 0, 1, 1, 0}), "unexpected section order"},
      {"section id", with({13, 0}), "malformed section id"},
      {"leb too long", with({1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       "integer representation too long"},
      {"leb too large", with({1, 0xff, 0xff, 0xff, 0xff, 0x7f}), "integer too large"},
      {"count beyond input", with({1, 2, 0xff, 0x0f}), "length out of bounds"},
      {"section trailing bytes", with({1, 2, 0, 0}), "section size mismatch"},
      {"type form", with({1, 2, 1, 0x61}), "malformed function type"},
      {"functions without code", with({1, 4, 1, 0x60, 0, 0, 3, 2, 1, 0}),
       "function and code section have inconsistent lengths"},
      {"name utf-8", with({0, 2, 1, 0xff}), "malformed UTF-8 name"},
      {"memory too large", with({5, 5, 1, 0, 0x81, 0x80, 0x04}),
       "memory size must be at most 65536"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = Compile(row.bytes);
    ASSERT_FALSE(m.ok());
    EXPECT_THAT(m.error().Text(), HasSubstr(row.want));
  }
}

// The offsets where a section ends: a module cut there may still be whole.
std::set<size_t> SectionEnds(const std::vector<uint8_t>& bytes) {
  // A cut right after the header leaves a valid empty module.
  std::set<size_t> ends = {8};
  size_t p = 8;
  while (p < bytes.size()) {
    ++p;  // id
    uint32_t size = 0;
    // Sizes are LEB128: seven bits a byte, lowest first, with the top bit set while more follow.
    // The bytes 0x85 0x01 give 5 | (1 << 7) = 133.
    for (int shift = 0;; shift += 7) {
      uint8_t b = bytes[p++];
      size |= static_cast<uint32_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    // The size counts the body alone, and p already stands past the id and size bytes.
    p += size;
    ends.insert(p);
  }
  return ends;
}

// Every prefix of a valid module that cuts into a section is refused.
TEST(Compile, RefusesEveryTruncation) {
  for (std::string_view name : {"control", "memory", "table", "host"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> bytes = ReadModule(name);
    ASSERT_TRUE(Compile(bytes).ok());
    std::set<size_t> ends = SectionEnds(bytes);
    // Starts at the empty prefix and stops short of the whole module. Cuts at a section end are
    // compiled too, with either outcome accepted.
    for (size_t n = 0; n < bytes.size(); ++n) {
      auto m = Compile(std::span<const uint8_t>(bytes.data(), n));
      if (!ends.contains(n)) {
        EXPECT_FALSE(m.ok()) << "prefix of " << n << " bytes was accepted";
      }
    }
  }
}

// Damaged modules either fail to compile or compile into code that runs
// safely: every instantiation and call ends in a result or an error.
TEST(Compile, SurvivesDamagedModules) {
  std::vector<uint8_t> original = ReadModule("control");
  // The fixed seed gives the same damage on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  std::atomic<bool> stop{true};  // every loop back-edge and call ends at once
  int compiled = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bytes = original;
    int flips = 1 + static_cast<int>(rng() % 3);
    // The byte value is drawn before the position, because an assignment evaluates its right side
    // first. Positions may repeat, so fewer than flips bytes may change.
    for (int k = 0; k < flips; ++k) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    auto m = Compile(bytes);
    if (!m.ok()) continue;
    ++compiled;
    // The page limit bounds what a damaged memory declaration can allocate.
    auto inst = Instantiate(*m, {}, {.max_pages = 16, .interrupt = &stop});
    if (!inst.ok()) continue;
    for (const std::string& fn : (*m)->ExportedFunctions()) {
      const FuncType* t = (*m)->ExportedFunctionType(fn);
      std::vector<Value> args;
      // Damage may have changed a signature, so arguments follow the type the module now declares.
      // Their bits stay within 0 to 3.
      for (ValType p : t->params) args.push_back(Value::FromBits(p, rng() % 4));
      (void)(*inst)->Call(fn, args);
    }
  }
  // Without one module getting past Compile, the loop would have run no code and proved nothing.
  EXPECT_GT(compiled, 0);
}

}  // namespace
}  // namespace orvel::wasm
