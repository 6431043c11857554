// Control flow, memory, tables, traps, host functions, limits and
// interruption, each through the public API.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/mutex.h"
#include "platform/wasm/test_util.h"
#include "platform/wasm/wasm.h"

namespace orvel::wasm {
namespace {

using testing::CompileModule;
using ::testing::ElementsAre;
using testing::Load;

// Unwraps a call that is expected to succeed. A failure is recorded but does not stop the test,
// and the empty vector returned then makes the caller's own size or element check fail as well.
// The error text is built only when the expectation fails.
std::vector<Value> Must(base::Result<std::vector<Value>> r) {
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::vector<Value>{};
}

// For functions with exactly one i32 result. After a failed call it returns 0, so a caller that
// expects 0 sees just the failures recorded in here and in Must.
int32_t CallI32(Instance& inst, std::string_view name, std::initializer_list<Value> args) {
  auto r = Must(inst.Call(name, args));
  EXPECT_EQ(r.size(), 1u);
  return r.empty() ? 0 : r[0].i32();
}

// Checks the error twice: base::Is matches it to the expected trap, and the text must be equal, so
// context added around the trap would fail. The ASSERT leaves this helper only; the calling test
// goes on.
void ExpectTrap(base::Result<std::vector<Value>> r, const base::Error& trap) {
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), trap)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), trap.Text());
}

TEST(Control, BranchesAndBlocks) {
  auto inst = Load("control");
  ASSERT_NE(inst, nullptr);
  struct Row {
    std::string_view fn;
    std::vector<int32_t> args;
    int32_t want;
  };
  // The switch rows for 3, -1 and 99 all want 103, so a negative selector must take the same
  // default branch as one that is too large. Each select pair differs in the last argument alone:
  // nonzero picks the first value, zero the second.
  const Row rows[] = {
      {"switch", {0}, 100},        {"switch", {1}, 101},        {"switch", {2}, 102},
      {"switch", {3}, 103},        {"switch", {-1}, 103},       {"switch", {99}, 103},
      {"switch_value", {0}, 1017}, {"switch_value", {1}, 1007}, {"switch_value", {5}, 1007},
      {"br_value", {1}, 3},        {"br_value", {0}, 7},        {"block_params", {10, 3}, -7},
      {"if_params", {1, 4}, 40},   {"if_params", {0, 4}, 7},    {"loop_params", {4}, 10},
      {"loop_copy", {4}, 10},      {"stale_read", {3}, 24},     {"tee", {5}, 20},
      {"select", {1, 2, 1}, 1},    {"select", {1, 2, 0}, 2},    {"fib", {20}, 6765},
      {"find", {10, 42}, 607},     {"find", {10, 1000}, -1},    {"unreachable_tail", {9}, 9},
  };
  for (const Row& row : rows) {
    // Reads args[0], so a row needs at least one argument.
    SCOPED_TRACE(std::string(row.fn) + " " + std::to_string(row.args[0]));
    std::vector<Value> args;
    for (int32_t a : row.args) args.push_back(Value::I32(a));
    auto r = Must(inst->Call(row.fn, args));
    // Must returns an empty vector on failure, so the size has to be checked before r[0] is read.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].i32(), row.want);
  }
}

TEST(Control, MultiValueResults) {
  auto inst = Load("control");
  ASSERT_NE(inst, nullptr);
  EXPECT_THAT(Must(inst->Call("swap", {Value::I32(1), Value::I32(2)})),
              ElementsAre(Value::I32(2), Value::I32(1)));
  EXPECT_THAT(Must(inst->Call("swap_locals", {Value::I32(1), Value::I32(2)})),
              ElementsAre(Value::I32(2), Value::I32(1)));
  // Results arrive in declaration order: 17 divided by 5 gives the quotient 3 first, then the
  // remainder 2.
  EXPECT_THAT(Must(inst->Call("divmod", {Value::I32(17), Value::I32(5)})),
              ElementsAre(Value::I32(3), Value::I32(2)));
  EXPECT_THAT(Must(inst->Call("select_f64", {Value::F64(1.5), Value::F64(-2.5), Value::I32(0)})),
              ElementsAre(Value::F64(-2.5)));
}

TEST(Control, GlobalsKeepStatePerInstance) {
  auto module = CompileModule("control");
  ASSERT_NE(module, nullptr);
  // Both instances come from one compiled module, so state stored in the module instead of the
  // instance would show up in b.
  auto a = Instantiate(module, {});
  auto b = Instantiate(module, {});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_THAT(Must((*a)->Call("bump", {})), ElementsAre(Value::I64(42)));
  EXPECT_THAT(Must((*a)->Call("bump", {})), ElementsAre(Value::I64(44)));
  // By now a has reached 44. If the two shared the global, this first bump of b would return 46.
  EXPECT_THAT(Must((*b)->Call("bump", {})), ElementsAre(Value::I64(42)));
  // The host reads the exported global by name and must see the last value the module's code
  // wrote.
  auto g = (*a)->Global("counter");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, Value::I64(44));
}

TEST(Call, RejectsBadArgumentsAndUnknownNames) {
  auto inst = Load("control");
  ASSERT_NE(inst, nullptr);
  auto r = inst->Call("nope", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "no exported function \"nope\"");
  // A wrong argument count is refused before the function runs, and the message gives both counts.
  r = inst->Call("fib", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "function \"fib\": expected 1 arguments, got 0");
  // Argument types must match exactly: an i64 is not narrowed to i32 even when its value would
  // fit. Argument positions count from 0.
  r = inst->Call("fib", {Value::I64(1)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "function \"fib\": argument 0: expected i32, got i64");
}

TEST(Memory, LoadsAndStores) {
  auto inst = Load("memory");
  ASSERT_NE(inst, nullptr);
  struct Row {
    std::string_view fn;
    int32_t addr;
    Value want;
  };
  // The rows fix the data: bytes 01 to 08 at address 16, then ff fe at 24. Loads are
  // little-endian, so load16_s at 24 reads 0xfeff, which sign-extends to 65279 - 65536 = -257. The
  // 32-bit loads at 22 read 07 08 ff fe as 0xfeff0807, and the signed and unsigned forms differ in
  // the upper half. load_offset at 12 returns the word at 16, so its static offset is 4.
  const Row rows[] = {
      {"load8_s", 24, Value::I32(-1)},
      {"load8_u", 24, Value::I32(0xff)},
      {"load16_s", 24, Value::I32(-257)},
      {"load16_u", 24, Value::I32(0xfeff)},
      {"load32", 16, Value::I32(0x04030201)},
      {"load64", 16, Value::I64(0x0807060504030201)},
      {"load64_8_s", 25, Value::I64(-2)},
      {"load64_16_s", 24, Value::I64(-257)},
      {"load64_32_s", 22, Value::I64(static_cast<int32_t>(0xfeff0807))},
      {"load64_32_u", 22, Value::I64(0xfeff0807)},
      {"load_offset", 12, Value::I32(0x04030201)},
      {"load32", 17, Value::I32(0x05040302)},  // unaligned
      {"load32", 65532, Value::I32(0)},        // last word
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.fn) + " " + std::to_string(row.addr));
    EXPECT_THAT(Must(inst->Call(row.fn, {Value::I32(row.addr)})), ElementsAre(row.want));
  }

  // A narrow store keeps the low bits, here 0x5678 of 0x12345678. Reading four bytes back also
  // shows that the two bytes after it were left at zero.
  Must(inst->Call("store16", {Value::I32(100), Value::I32(0x12345678)}));
  EXPECT_EQ(CallI32(*inst, "load32", {Value::I32(100)}), 0x5678);
  Must(inst->Call("store64_32", {Value::I32(200), Value::I64(0x1122334455667788)}));
  EXPECT_THAT(Must(inst->Call("load64", {Value::I32(200)})), ElementsAre(Value::I64(0x55667788)));
  // The value written with address 300 is read back at 308, so the store adds a static offset of
  // 8.
  Must(inst->Call("storef64", {Value::I32(300), Value::F64(-0.0)}));
  EXPECT_THAT(Must(inst->Call("loadf64", {Value::I32(308)})), ElementsAre(Value::F64(-0.0)));
  auto bytes = inst->memory().Bytes(308, 8);
  ASSERT_TRUE(bytes.ok());
  // As doubles, -0.0 and 0.0 compare equal, so the raw byte settles whether the sign survived. In
  // little-endian order the sign is the top bit of the last byte.
  EXPECT_EQ((*bytes)[7], 0x80);
}

TEST(Memory, OutOfBoundsAccessTraps) {
  auto inst = Load("memory");
  ASSERT_NE(inst, nullptr);
  // One page ends at 65536, and the whole access must fit: load32 at 65533 would end at 65537, and
  // load_offset at 65530 would end at 65530 + 4 + 4 = 65538. Addresses are unsigned, so -1 means
  // 4294967295. The sum of address and offset must not wrap round to a low address that looks
  // valid.
  const std::pair<std::string_view, int32_t> rows[] = {
      {"load32", 65533},      {"load32", -1},         {"load64", 65529},      {"load8_u", 65536},
      {"load_offset", 65530}, {"load_max_offset", 1}, {"load_max_offset", 0}, {"loadf32", 65534},
  };
  for (const auto& [fn, addr] : rows) {
    SCOPED_TRACE(std::string(fn) + " " + std::to_string(addr));
    ExpectTrap(inst->Call(fn, {Value::I32(addr)}), kErrMemoryOutOfBounds);
  }
  ExpectTrap(inst->Call("store32", {Value::I32(65533), Value::I32(1)}), kErrMemoryOutOfBounds);
  ExpectTrap(inst->Call("store8", {Value::I32(65536), Value::I32(1)}), kErrMemoryOutOfBounds);
  // A failed store writes nothing, not even its in-bounds bytes.
  EXPECT_EQ(CallI32(*inst, "load8_u", {Value::I32(65535)}), 0);
}

TEST(Memory, GrowStopsAtTheLowerOfModuleMaximumAndLimit) {
  auto module = CompileModule("memory");  // 1 page, maximum 4
  ASSERT_NE(module, nullptr);
  struct Row {
    uint32_t limit;
    std::vector<std::pair<int32_t, int32_t>> grows;  // delta, result
    int32_t final_pages;
  };
  // grow returns the page count from before the call, or -1 when refused, and a refusal changes
  // nothing. In the first row 1 page grows by 0 (returns 1), by 2 (returns 1, now 3), by 1
  // (returns 3, now 4) and is then refused at the module's maximum. With limit 2, growing by 2
  // would reach 3 and is refused, yet growing by 1 still works. A delta of -1 is read as
  // 4294967295 pages.
  const Row rows[] = {
      {65536, {{0, 1}, {2, 1}, {1, 3}, {1, -1}}, 4},
      {2, {{2, -1}, {1, 1}, {1, -1}}, 2},
      {1, {{1, -1}, {0, 1}}, 1},
      {65536, {{-1, -1}}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limit);
    // The limit belongs to the instance, so the same compiled module serves all rows.
    auto inst = Instantiate(module, {}, {.max_pages = row.limit});
    ASSERT_TRUE(inst.ok()) << inst.error().Text();
    for (auto [delta, want] : row.grows) {
      EXPECT_EQ(CallI32(**inst, "grow", {Value::I32(delta)}), want) << "delta " << delta;
    }
    EXPECT_EQ(CallI32(**inst, "size", {}), row.final_pages);
    // The host's view of the memory must follow the growth made from inside the module.
    EXPECT_EQ((*inst)->memory().size(), uint64_t{kPageSize} * row.final_pages);
  }
  // Grown memory is zeroed and usable up to its new end.
  auto inst = Instantiate(module, {});
  ASSERT_TRUE(inst.ok());
  // This address lies just past the first page. It has to trap before the growth, so that the
  // loads after it show the new page was really added. 131068 is the last word of two pages:
  // 131072 - 4.
  ExpectTrap((*inst)->Call("load32", {Value::I32(65536)}), kErrMemoryOutOfBounds);
  EXPECT_EQ(CallI32(**inst, "grow", {Value::I32(1)}), 1);
  EXPECT_EQ(CallI32(**inst, "load32", {Value::I32(131068)}), 0);
  Must((*inst)->Call("store32", {Value::I32(131068), Value::I32(-1)}));
  EXPECT_EQ(CallI32(**inst, "load32", {Value::I32(131068)}), -1);
}

TEST(Memory, EveryInstanceStartsZeroedAfterOthersEnded) {
  auto module = CompileModule("reuse_memory");  // 1 page, maximum 64
  ASSERT_NE(module, nullptr);
  // Small and large memories take different paths back to a clean state.
  for (int32_t grow : {0, 1, 20, 63}) {
    SCOPED_TRACE(grow);
    for (int round = 0; round < 3; ++round) {
      {
        // The inner scope destroys this instance before fresh is created, which gives its memory
        // the chance to be reused.
        auto dirty = Instantiate(module, {});
        ASSERT_TRUE(dirty.ok()) << dirty.error().Text();
        // The result is the old size of 1 page whatever the delta. The largest delta, 63, reaches
        // the module's maximum of 64 pages.
        EXPECT_EQ(CallI32(**dirty, "grow", {Value::I32(grow)}), 1);
        Must((*dirty)->Call("fill", {Value::I32(0xab)}));
        // Confirms the memory really was dirtied; otherwise the zero checks below would pass
        // without testing anything.
        EXPECT_NE(CallI32(**dirty, "or_all", {}), 0);
      }
      auto fresh = Instantiate(module, {});
      ASSERT_TRUE(fresh.ok());
      EXPECT_EQ(CallI32(**fresh, "or_all", {}), 0);
      // The first check covers only the initial page. Growing to the maximum exposes the pages the
      // earlier instance may have written beyond it, and these must read as zero too.
      EXPECT_EQ(CallI32(**fresh, "grow", {Value::I32(63)}), 1);
      EXPECT_EQ(CallI32(**fresh, "or_all", {}), 0);
    }
  }
}

TEST(Memory, MinimumAboveTheLimitIsRefused) {
  auto module = CompileModule("big_memory");  // 3 pages
  ASSERT_NE(module, nullptr);
  // The limit is checked when instantiating, not when compiling, so the module above compiles
  // regardless. The limit is inclusive: 3 pages fit a limit of 3.
  auto refused = Instantiate(module, {}, {.max_pages = 2});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "memory minimum of 3 pages exceeds the limit of 2 pages");
  auto fits = Instantiate(module, {}, {.max_pages = 3});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(CallI32(**fits, "size", {}), 3);
}

TEST(Memory, BulkOperations) {
  auto inst = Load("memory");
  ASSERT_NE(inst, nullptr);
  // Only the low byte of the fill value counts, so 0x1ab writes 0xab.
  Must(inst->Call("fill", {Value::I32(1000), Value::I32(0x1ab), Value::I32(4)}));
  EXPECT_EQ(CallI32(*inst, "load32", {Value::I32(1000)}), static_cast<int32_t>(0xabababab));
  // Overlapping copy behaves as if through a temporary buffer.
  Must(inst->Call("copy", {Value::I32(18), Value::I32(16), Value::I32(4)}));
  // Bytes 16 to 23 held 01 to 08. Copying four bytes from 16 to 18 must give 01 02 01 02 03 04 07
  // 08. A plain forward byte loop would read bytes it had just overwritten and give 01 02 01 02 01
  // 02 07 08.
  EXPECT_THAT(Must(inst->Call("load64", {Value::I32(16)})),
              ElementsAre(Value::I64(0x0807040302010201)));
  // The arguments are destination, offset in the data segment, and length. Offset 1 with length 4
  // fits here while offset 2 with length 4 traps below, so the segment holds five bytes.
  Must(inst->Call("init", {Value::I32(2000), Value::I32(1), Value::I32(4)}));
  auto bytes = inst->memory().Bytes(2000, 4);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "ello");
  Must(inst->Call("fill",
                  {Value::I32(65536), Value::I32(0), Value::I32(0)}));  // empty at the end is fine

  // Each range is one byte too long: 65535 + 2 = 65537 for the fill's destination and the copy's
  // source, and 2 + 4 = 6 for the segment.
  ExpectTrap(inst->Call("fill", {Value::I32(65535), Value::I32(0), Value::I32(2)}),
             kErrMemoryOutOfBounds);
  ExpectTrap(inst->Call("copy", {Value::I32(0), Value::I32(65535), Value::I32(2)}),
             kErrMemoryOutOfBounds);
  ExpectTrap(inst->Call("init", {Value::I32(0), Value::I32(2), Value::I32(4)}),
             kErrMemoryOutOfBounds);
  // Comes last because a dropped segment behaves as an empty one from then on: reading one byte
  // traps, while reading zero bytes at offset 0 still succeeds.
  Must(inst->Call("drop", {}));
  ExpectTrap(inst->Call("init", {Value::I32(0), Value::I32(0), Value::I32(1)}),
             kErrMemoryOutOfBounds);
  Must(inst->Call("init", {Value::I32(0), Value::I32(0), Value::I32(0)}));
}

// Supplies the one import the table module needs; without it, instantiation is refused. The
// declared signature must match the module's, and the result goes into a slot the engine provides.
Imports TableImports() {
  Imports imports;
  imports.AddFunction("env", "triple", {{ValType::kI32}, {ValType::kI32}},
                      [](Memory, std::span<const Value> args, std::span<Value> results) {
                        results[0] = Value::I32(args[0].i32() * 3);
                        return base::OkStatus();
                      });
  return imports;
}

// The calls map out a table of six slots: 0 doubles (7 to 14), 1 squares (7 to 49), 2 holds a
// function of another type, 3 is the host's triple (7 to 21), and 4 is empty. Index 6 is past the
// end, and so is -1, since indices are unsigned. An empty slot and a missing one give different
// traps.
TEST(Table, IndirectCalls) {
  auto inst = Load("table", TableImports());
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(CallI32(*inst, "apply", {Value::I32(0), Value::I32(7)}), 14);
  EXPECT_EQ(CallI32(*inst, "apply", {Value::I32(1), Value::I32(7)}), 49);
  EXPECT_EQ(CallI32(*inst, "apply", {Value::I32(3), Value::I32(7)}), 21);  // a host function
  ExpectTrap(inst->Call("apply", {Value::I32(2), Value::I32(7)}), kErrIndirectCallTypeMismatch);
  ExpectTrap(inst->Call("apply", {Value::I32(4), Value::I32(7)}), kErrUninitializedElement);
  ExpectTrap(inst->Call("apply", {Value::I32(6), Value::I32(7)}), kErrUndefinedElement);
  ExpectTrap(inst->Call("apply", {Value::I32(-1), Value::I32(7)}), kErrUndefinedElement);
}

TEST(Table, BulkOperations) {
  auto inst = Load("table", TableImports());
  ASSERT_NE(inst, nullptr);
  Must(inst->Call("init", {Value::I32(4), Value::I32(0), Value::I32(2)}));  // square, double
  EXPECT_EQ(CallI32(*inst, "apply", {Value::I32(4), Value::I32(5)}), 25);
  EXPECT_EQ(CallI32(*inst, "apply", {Value::I32(5), Value::I32(5)}), 10);
  // Depends on the init above, which put square into slot 4. Copying two entries from slot 3 to
  // slot 0 therefore replaces double and square with triple and square.
  Must(inst->Call("copy", {Value::I32(0), Value::I32(3), Value::I32(2)}));  // triple, square
  EXPECT_EQ(CallI32(*inst, "apply", {Value::I32(0), Value::I32(5)}), 15);
  EXPECT_EQ(CallI32(*inst, "apply", {Value::I32(1), Value::I32(5)}), 25);

  // Two entries from slot 5 would end at 7 in a table of six. The next call overruns the source
  // instead: 1 + 2 = 3 entries from a segment of two.
  ExpectTrap(inst->Call("init", {Value::I32(5), Value::I32(0), Value::I32(2)}),
             kErrTableOutOfBounds);
  ExpectTrap(inst->Call("init", {Value::I32(0), Value::I32(1), Value::I32(2)}),
             kErrTableOutOfBounds);
  ExpectTrap(inst->Call("copy", {Value::I32(5), Value::I32(0), Value::I32(2)}),
             kErrTableOutOfBounds);
  // Once dropped, the segment counts as empty, so the init that uses it has to come before this.
  Must(inst->Call("drop", {}));
  ExpectTrap(inst->Call("init", {Value::I32(0), Value::I32(0), Value::I32(1)}),
             kErrTableOutOfBounds);
}

// The callback is copied into the import, so it may outlive this call. Anything it captures by
// reference must still live as long as the instance can call it.
Imports TrapImports(std::function<void()> on_tick = [] {}) {
  Imports imports;
  imports.AddFunction("env", "tick", {},
                      [on_tick](Memory, std::span<const Value>, std::span<Value>) {
                        on_tick();
                        return base::OkStatus();
                      });
  return imports;
}

TEST(Traps, UnreachableAndStackExhaustion) {
  auto inst = Load("traps", TrapImports());
  ASSERT_NE(inst, nullptr);
  ExpectTrap(inst->Call("unreachable", {}), kErrUnreachable);
  // Endless recursion must come back as an ordinary error instead of overflowing the native stack
  // and ending the process.
  ExpectTrap(inst->Call("recurse", {Value::I32(0)}), kErrCallStackExhausted);
  // The instance stays usable after a trap.
  ExpectTrap(inst->Call("recurse", {Value::I32(0)}), kErrCallStackExhausted);
  ExpectTrap(inst->Call("unreachable", {}), kErrUnreachable);
}

// Both modules compile; the trap arises only while the instance is being set up, so Instantiate
// itself must return it and yield no instance.
TEST(Traps, TrapsWhileInstantiating) {
  struct Row {
    std::string_view module;
    const base::Error* want;
  };
  for (const Row& row :
       {Row{"start_trap", &kErrUnreachable}, Row{"data_oob", &kErrMemoryOutOfBounds}}) {
    SCOPED_TRACE(row.module);
    auto module = CompileModule(row.module);
    ASSERT_NE(module, nullptr);
    auto inst = Instantiate(module, {});
    ASSERT_FALSE(inst.ok());
    // Instantiate returns a different result type than Call, so ExpectTrap does not fit here; only
    // the identity of the error is checked, not its exact text.
    EXPECT_TRUE(base::Is(inst.error(), *row.want)) << inst.error().Text();
  }
  auto inst = Load("start");
  ASSERT_NE(inst, nullptr);
  // This is the first call made on the instance, so the 104 rests on what instantiation left
  // behind.
  EXPECT_EQ(CallI32(*inst, "get", {}), 104);
}

// An endless loop stops soon after the flag is set from another thread.
TEST(Interrupt, StopsEndlessLoops) {
  struct Row {
    std::string_view fn;
    std::vector<Value> args;
  };
  const Row rows[] = {
      {"spin", {}},
      {"spin_br_if", {Value::I32(0)}},
      {"spin_table", {Value::I32(0)}},
      {"spin_calls", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fn);
    // The instance keeps a pointer to this flag, and the import holds references to the locals
    // below. They are declared before inst so that they are destroyed after it.
    std::atomic<bool> stop{false};
    base::Mutex mu;
    base::CondVar cv;
    bool ticked = false;
    auto inst = Load("traps", TrapImports([&] {
                       base::MutexLock lock(mu);
                       ticked = true;
                       cv.NotifyAll();
                     }),
                     {.interrupt = &stop});
    ASSERT_NE(inst, nullptr);
    std::chrono::steady_clock::time_point set_at;
    // The call below blocks the test's own thread, so another one has to set the flag. The delay
    // gives the call time to enter its loop.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Taken before the store, so the measured time covers the whole path from setting the flag
      // to the return.
      set_at = std::chrono::steady_clock::now();
      stop.store(true);
    });
    auto r = inst->Call(row.fn, row.args);
    auto returned_at = std::chrono::steady_clock::now();
    // The join must come before set_at is read below: it orders the stopper's write before that
    // read, which would otherwise be a data race.
    stopper.join();
    ExpectTrap(std::move(r), kErrInterrupted);
    // Seen at the next check of the flag; the bound only leaves room for
    // a busy machine's scheduler.
    EXPECT_LT(returned_at - set_at, std::chrono::seconds(5));
  }
}

TEST(Host, FunctionsGetArgumentsAndReturnResults) {
  Imports imports;
  // Filled by the host function through a reference, so the test can check what crossed the
  // boundary and not only what came back.
  std::vector<Value> seen;
  imports.AddFunction("env", "add3",
                      {{ValType::kI32, ValType::kI64, ValType::kF64}, {ValType::kF64}},
                      [&](Memory, std::span<const Value> args, std::span<Value> results) {
                        seen.assign(args.begin(), args.end());
                        results[0] = Value::F64(args[0].i32() + args[1].i64() + args[2].f64());
                        return base::OkStatus();
                      });
  imports.AddFunction("env", "pair", {{}, {ValType::kI32, ValType::kI32}},
                      [](Memory, std::span<const Value>, std::span<Value> results) {
                        results[0] = Value::I32(50);
                        results[1] = Value::I32(8);
                        return base::OkStatus();
                      });
  // A type the engine knows nothing about. It travels as the payload of a host error, to be
  // recovered unchanged by the caller of Call.
  struct ExitCode {
    int code;
  };
  imports.AddFunction("env", "fail", {{ValType::kI32}, {}},
                      [](Memory, std::span<const Value> args, std::span<Value>) {
                        // Zero means success, after which the module carries on and call_fail
                        // returns its own 7. Any other code ends the call with an error.
                        if (args[0].i32() == 0) return base::OkStatus();
                        return base::Status(base::WithPayload("exit", ExitCode{args[0].i32()}));
                      });
  imports.AddFunction("env", "poke", {{ValType::kI32, ValType::kI32}, {}},
                      [](Memory mem, std::span<const Value> args, std::span<Value>) {
                        // Returns the status of the store itself, so an address out of bounds
                        // would end the call with that error.
                        return mem.Store<uint32_t>(args[0].u32(), args[1].u32());
                      });
  imports.AddGlobal("env", "base", std::make_shared<HostGlobal>(Value::I32(1234), false));
  // Mutable, unlike the global above. The test keeps its own pointer to read the value after the
  // module has changed it.
  auto shared = std::make_shared<HostGlobal>(Value::I32(10), true);
  imports.AddGlobal("env", "shared", shared);

  auto inst = Load("host", imports);
  ASSERT_NE(inst, nullptr);
  EXPECT_THAT(Must(inst->Call("call_add3", {})), ElementsAre(Value::F64(3.5)));
  // Must be checked before the next call to add3, which overwrites seen.
  EXPECT_THAT(seen, ElementsAre(Value::I32(1), Value::I64(2), Value::F64(0.5)));
  // The module also exports add3, so the host reaches its own function through the instance, with
  // the same checks and result handling: 1 + 1 + 1 = 3.
  EXPECT_THAT(Must(inst->Call("add3", {Value::I32(1), Value::I64(1), Value::F64(1)})),
              ElementsAre(Value::F64(3)));
  // 50 and 8 become 42, their difference, so the two results must reach the module in order.
  EXPECT_EQ(CallI32(*inst, "call_pair", {}), 42);
  EXPECT_EQ(CallI32(*inst, "call_fail", {Value::I32(0)}), 7);

  auto failed = inst->Call("call_fail", {Value::I32(3)});
  ASSERT_FALSE(failed.ok());
  // The payload must survive the trip through the module's frames with its type intact. A null
  // here means it was lost, so it is checked before code is read.
  const ExitCode* exit = base::As<ExitCode>(failed.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 3);

  EXPECT_EQ(CallI32(*inst, "call_poke", {Value::I32(77)}), 77);
  // The module's store through the host function landed at address 8, which the host now reads
  // directly.
  auto poked = inst->memory().Load<uint32_t>(8);
  ASSERT_TRUE(poked.ok());
  EXPECT_EQ(*poked, 77u);
  EXPECT_TRUE(base::Is(inst->memory().Load<uint32_t>(65533).status(), kErrMemoryOutOfBounds));
  // The end of this range, 0xffffffff + 2, would wrap to 1 in 32 bits and seem to fit, so the
  // check must not overflow.
  EXPECT_TRUE(base::Is(inst->memory().Bytes(0xffffffff, 2).status(), kErrMemoryOutOfBounds));

  auto offset = inst->Global("offset");
  ASSERT_TRUE(offset.ok());
  EXPECT_EQ(*offset, Value::I32(1234));
  // Raises the shared global from 10 to 11. The host's pointer then shows 11 too, so both sides
  // use one cell and not a copy.
  EXPECT_EQ(CallI32(*inst, "bump_shared", {}), 11);
  EXPECT_EQ(shared->value(), Value::I32(11));
}

TEST(Host, UnresolvedOrMismatchedImportsAreRefused) {
  auto module = CompileModule("table");
  ASSERT_NE(module, nullptr);
  // Compiling needs no imports; they are resolved here, and the message names the module and field
  // that were not found.
  auto missing = Instantiate(module, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "import \"env\".\"triple\": not defined");

  Imports wrong;
  wrong.AddFunction(
      "env", "triple", {{ValType::kI64}, {}},
      [](Memory, std::span<const Value>, std::span<Value>) { return base::OkStatus(); });
  // Signatures are compared when instantiating, so a mismatch is caught before the function can be
  // called with arguments of the wrong type.
  auto mismatched = Instantiate(module, wrong);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(
      mismatched.error().Text(),
      "import \"env\".\"triple\": the module expects (i32) -> (i32), the host defines (i64) -> ()");
}

TEST(Module, ListsExportedFunctions) {
  auto module = CompileModule("lib");
  ASSERT_NE(module, nullptr);
  EXPECT_THAT(module->ExportedFunctions(), ElementsAre("answer"));
  ASSERT_NE(module->ExportedFunctionType("answer"), nullptr);
  EXPECT_EQ(FuncTypeText(*module->ExportedFunctionType("answer")), "() -> (i32)");
  // A name that is not an exported function gives null, so callers must check before they
  // dereference the result.
  EXPECT_EQ(module->ExportedFunctionType("memory"), nullptr);
}

// One compiled module serves concurrent instances; each is freed when dropped.
TEST(Module, SharedByConcurrentInstances) {
  auto module = CompileModule("control");
  ASSERT_NE(module, nullptr);
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while threads run.
    // Everything else is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto inst = Instantiate(module, {});
        // Leaving early keeps good below 80, so the failure still shows in the final count.
        if (!inst.ok()) return;
        auto r = (*inst)->Call("fib", {Value::I32(10 + t)});
        auto b = (*inst)->Call("bump", {});
        // bump returns 42 only on its first call in an instance, so state leaking between
        // instances would lower the count. The ok() checks come first because the result is read
        // right after them.
        if (r.ok() && b.ok() && (*b)[0].i64() == 42) good++;
      }
    });
  }
  // Destroying a jthread joins it. Both checks below need that: 4 threads times 20 rounds make 80,
  // and the reference count is reliable only once no thread can still hold an instance.
  threads.clear();
  EXPECT_EQ(good.load(), 80);
  // Only the test's own reference is left, so every instance released its hold on the module.
  EXPECT_EQ(module.use_count(), 1);
}

}  // namespace
}  // namespace orvel::wasm
