// Fuzz target of block reading (libFuzzer): any bytes as the columns of one
// Data block from the server. The reader must fail or succeed without
// reading past the bytes or holding memory the bytes do not pay for, and a
// block it accepts holds one cell per row in each column.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/clickhouse/column.h"
#include "platform/clickhouse/wire.h"

namespace {

namespace ch = orvel::platform::clickhouse;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ch::BytesSource src(std::string_view(reinterpret_cast<const char*>(data), size));
  auto r = std::make_unique<ch::Reader>(&src);
  ch::Block block;
  if (!ch::ReadBlockColumns(*r, block).ok()) return 0;
  if (block.names.size() != block.types.size() || block.columns.size() != block.names.size()) {
    Fail("a block's names, types and columns differ in number");
  }
  for (const auto& column : block.columns) {
    if (block.rows != 0 && column.size() != block.rows) Fail("a column holds another row count");
  }
  return 0;
}
