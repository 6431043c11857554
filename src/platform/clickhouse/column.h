#pragma once
// Column types by their server names, the native (uncompressed) column
// encodings the client reads, and the encoders the batch insert writes
// with. Readers decode a column of a block into Cells; encoders take
// Values row by row and write the column when the block goes out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/result.h"
#include "platform/clickhouse/value.h"
#include "platform/clickhouse/wire.h"

namespace orvel::platform::clickhouse {

struct Type {
  enum class Kind {
    kInt8,
    kInt16,
    kInt32,
    kInt64,
    kUInt8,
    kUInt16,
    kUInt32,
    kUInt64,
    kFloat32,
    kFloat64,
    kString,
    kFixedString,
    kDate,
    kDateTime,
    kDateTime64,
    kEnum8,
    kEnum16,
    kUUID,
    kNothing,
    kNullable,
    kLowCardinality,
    kArray,
  };
  Kind kind = Kind::kNothing;
  std::string name;        // as the server wrote it
  size_t width = 0;        // FixedString(N)
  int precision = 0;       // DateTime64(P)
  absl::TimeZone zone;     // DateTime and DateTime64; UTC when the type names none
  std::vector<Type> args;  // the element of Nullable, LowCardinality and Array
};

// Parses a type name such as "LowCardinality(Nullable(String))". Unknown
// names fail with "clickhouse: unsupported type %q".
base::Result<Type> ParseType(std::string_view name);

// Reads the column's state prefix (LowCardinality's key version, also
// inside Array and Nullable), which comes before the column's rows.
base::Status ReadPrefix(Reader& r, const Type& t);
// Reads `rows` values of the column, appending them to out.
base::Status ReadColumn(Reader& r, const Type& t, size_t rows, std::vector<Cell>& out);

// One block as the server sends it: names, type names and, for each
// column, its rows' cells (none when rows is 0).
struct Block {
  std::vector<std::string> names;
  std::vector<std::string> types;
  std::vector<std::vector<Cell>> columns;
  size_t rows = 0;
};

// Reads a block's columns (what follows its block info): the column and row
// counts, then per column its name, type name, prefix and rows. Fails with
// "clickhouse: block is too large" past protocol::kMaxColumns or
// kMaxBlockRows, with ParseType's error, or with the reader's.
base::Status ReadBlockColumns(Reader& r, Block& block);

// Encodes one column of a batch in the server's type.
class ColumnEncoder {
 public:
  virtual ~ColumnEncoder() = default;
  // Adds one row's value. A value of a kind the column cannot hold fails
  // with "cannot append <kind>" and leaves the column as it was.
  virtual base::Status Append(const Value& v) = 0;
  virtual void WritePrefix(Writer&) const {}
  virtual void WriteData(Writer& w) const = 0;
  virtual void Clear() = 0;
};

// The encoder for a column type; "cannot encode %s" (the type name) for a
// type the client does not write.
base::Result<std::unique_ptr<ColumnEncoder>> NewEncoder(const Type& t);

}  // namespace orvel::platform::clickhouse
