/*
 * Decodes columns of ClickHouse's native format into cells and encodes appended values into the
 * same layout. ReadBlockColumns drives decoding: it takes each column's name and type text from
 * the stream, turns the text into a Type with ParseType, then runs ReadPrefix and ReadColumn on
 * the same reader. Both must consume exactly the column's bytes, because the next column follows
 * at once. For encoding, NewEncoder picks an encoder by Type; values enter through Append, and
 * WritePrefix has to come before WriteData. More types parse than can be decoded, and fewer still
 * can be encoded, so each stage reports its own refusals.
 */
#include "platform/clickhouse/column.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "base/strings.h"
#include "platform/clickhouse/protocol_format.h"

namespace orvel::platform::clickhouse {
namespace {

// Counts come from the peer: reserve no more than a few reads pay for and
// let the vectors grow with the bytes that arrive, so that a count of 2^28
// in a few bytes cannot make the client allocate gigabytes.
constexpr size_t kMaxReserve = size_t{1} << 16;
// ReadColumn allocates the full width for a row before its bytes arrive, so this cap bounds that
// allocation.
constexpr size_t kMaxFixedString = size_t{1} << 24;

template <class V>
void ReserveFor(V& v, uint64_t n) {
  // The minimum is taken as uint64_t, so the cast to size_t sees at most 65536 and cannot cut off
  // high bits.
  v.reserve(static_cast<size_t>(std::min<uint64_t>(n, kMaxReserve)));
}

using Kind = Type::Kind;

base::Error Unsupported(std::string_view name) {
  return base::Error(absl::StrFormat("clickhouse: unsupported type %s", base::Quote(name)));
}

// The text between the outer parentheses of "Name(...)", or nullopt.
std::optional<std::string_view> Inner(std::string_view name, std::string_view head) {
  if (!name.starts_with(head) || name.size() < head.size() + 2) return std::nullopt;
  // The character right after head must be the parenthesis. This keeps "DateTime64(3)" from
  // matching the head "DateTime", which ParseType tries first.
  if (name[head.size()] != '(' || name.back() != ')') return std::nullopt;
  return name.substr(head.size() + 1, name.size() - head.size() - 2);
}

// Splits "3, 'UTC'" at top-level commas, trimming spaces and quotes.
std::vector<std::string> Args(std::string_view s) {
  std::vector<std::string> out;
  int depth = 0;
  bool quoted = false;
  std::string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      // An escaped character is taken without its backslash and without a look at what it is, so
      // \' does not end the quoted part.
      if (c == '\\' && i + 1 < s.size()) {
        cur.push_back(s[++i]);
        continue;
      }
      // The quotes remain in the argument because Zone insists on them: "3, 'UTC'" gives 3 and
      // 'UTC' with its quotes.
      if (c == '\'') quoted = false;
      cur.push_back(c);
      continue;
    }
    if (c == '\'') quoted = true;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.emplace_back(base::TrimSpace(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  // The last argument has no comma after it. Pushing it unconditionally also means that the result
  // has at least one element, which ParseType counts on when it reads args[0].
  out.emplace_back(base::TrimSpace(cur));
  return out;
}

std::optional<absl::TimeZone> Zone(std::string_view quoted) {
  // The length check comes first, as a single quote character would be both front and back and
  // make the substr length below wrap around.
  if (quoted.size() < 2 || quoted.front() != '\'' || quoted.back() != '\'') return std::nullopt;
  absl::TimeZone tz;
  if (!absl::LoadTimeZone(std::string(quoted.substr(1, quoted.size() - 2)), &tz)) {
    return std::nullopt;
  }
  return tz;
}

// Gives the bytes per value on the wire, or 0 for kinds without a fixed size. ParseType tests just
// for 0, to decide what a dictionary may hold.
size_t FixedWidth(Kind k) {
  switch (k) {
    case Kind::kInt8:
    case Kind::kUInt8:
    case Kind::kEnum8:
    case Kind::kNothing:
      return 1;
    case Kind::kInt16:
    case Kind::kUInt16:
    case Kind::kEnum16:
    case Kind::kDate:
      return 2;
    case Kind::kInt32:
    case Kind::kUInt32:
    case Kind::kFloat32:
    case Kind::kDateTime:
      return 4;
    case Kind::kInt64:
    case Kind::kUInt64:
    case Kind::kFloat64:
    case Kind::kDateTime64:
      return 8;
    case Kind::kUUID:
      return 16;
    default:
      return 0;
  }
}

template <class T>
base::Status ReadInts(Reader& r, size_t rows, std::vector<Cell>& out) {
  for (size_t i = 0; i < rows; ++i) {
    ORVEL_ASSIGN_OR_RETURN(T v, r.Fixed<T>());
    // Integers of all widths end up as int64_t or uint64_t, so code that consumes cells has two
    // integer cases to handle.
    if constexpr (std::is_signed_v<T>) {
      out.emplace_back(static_cast<int64_t>(v));
    } else {
      out.emplace_back(static_cast<uint64_t>(v));
    }
  }
  return base::OkStatus();
}

// Valid for Nullable, LowCardinality and Array, for which ParseType stores exactly one argument.
// For other kinds args is empty and front() is undefined.
const Type& Element(const Type& t) { return t.args.front(); }

// Callers pass 0 to 9, which ParseType guarantees for the precision, so the result is at most
// 10^9.
int64_t Pow10(int p) {
  int64_t v = 1;
  for (int i = 0; i < p; ++i) v *= 10;
  return v;
}

// Floor division, so that times before 1970 round down as the server's do.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Division truncates toward zero, so a remainder with differing signs needs one step down: -1 /
  // 1000000 gives 0 and becomes -1, while -1000000 / 1000000 stays -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

base::Status ReadLowCardinality(Reader& r, const Type& t, size_t rows, std::vector<Cell>& out) {
  ORVEL_ASSIGN_OR_RETURN(uint64_t flags, r.Fixed<uint64_t>());
  // The decoder resolves indexes against the keys sent inside this column, so a block that leans
  // on a shared dictionary cannot be read.
  if ((flags & protocol::kLowCardinalityHasAdditionalKeys) == 0 ||
      (flags & protocol::kLowCardinalityNeedGlobalDictionary) != 0) {
    return base::Error("clickhouse: LowCardinality block without its own dictionary");
  }
  // The low byte selects the index width: 0 to 3 stand for 1, 2, 4 and 8 bytes.
  const uint64_t key_type = flags & 0xff;
  if (key_type > 3) return base::Error("clickhouse: LowCardinality key type out of range");
  const bool nullable = Element(t).kind == Kind::kNullable;
  // The keys of a nullable dictionary are sent as the plain inner type with no null flags. NULL is
  // expressed by index 0 instead.
  const Type& dict_type = nullable ? Element(Element(t)) : Element(t);
  ORVEL_ASSIGN_OR_RETURN(uint64_t nkeys, r.Fixed<uint64_t>());
  // Checked before the keys are read, since the count is whatever the peer wrote.
  if (nkeys > protocol::kMaxBlockRows) return base::Error("clickhouse: dictionary too large");
  std::vector<Cell> keys;
  ReserveFor(keys, nkeys);
  ORVEL_RETURN_IF_ERROR(ReadColumn(r, dict_type, nkeys, keys));
  ORVEL_ASSIGN_OR_RETURN(uint64_t n, r.Fixed<uint64_t>());
  // The column repeats its row count. A difference from the block's count means that the reader
  // has lost its place in the stream.
  if (n != rows) return base::Error("clickhouse: LowCardinality row count does not match");
  for (size_t i = 0; i < rows; ++i) {
    uint64_t idx = 0;
    switch (key_type) {
      case 0: {
        ORVEL_ASSIGN_OR_RETURN(uint8_t v, r.Fixed<uint8_t>());
        idx = v;
        break;
      }
      case 1: {
        ORVEL_ASSIGN_OR_RETURN(uint16_t v, r.Fixed<uint16_t>());
        idx = v;
        break;
      }
      case 2: {
        ORVEL_ASSIGN_OR_RETURN(uint32_t v, r.Fixed<uint32_t>());
        idx = v;
        break;
      }
      default: {
        ORVEL_ASSIGN_OR_RETURN(uint64_t v, r.Fixed<uint64_t>());
        idx = v;
        break;
      }
    }
    // Indexes come from the peer and are used to address keys below. With an empty dictionary this
    // refuses each row.
    if (idx >= keys.size()) return base::Error("clickhouse: LowCardinality index out of range");
    if (nullable && idx == 0) {
      out.emplace_back(std::monostate{});
    } else {
      // Copied and not moved, as several rows may share one key.
      out.push_back(keys[idx]);
    }
  }
  return base::OkStatus();
}

}  // namespace

base::Result<Type> ParseType(std::string_view name) {
  Type t;
  t.name = std::string(name);
  // The zone used when the type text names none, so a bare DateTime decodes in UTC.
  t.zone = absl::UTCTimeZone();
  // Built once on first use and not destroyed at exit, so lookups stay valid during shutdown. Bool
  // is an alias for UInt8, so its cells come back as unsigned integers and not as bool.
  static const auto* const kSimple = new absl::flat_hash_map<std::string, Kind>{
      {"Int8", Kind::kInt8},         {"Int16", Kind::kInt16},   {"Int32", Kind::kInt32},
      {"Int64", Kind::kInt64},       {"UInt8", Kind::kUInt8},   {"UInt16", Kind::kUInt16},
      {"UInt32", Kind::kUInt32},     {"UInt64", Kind::kUInt64}, {"Float32", Kind::kFloat32},
      {"Float64", Kind::kFloat64},   {"String", Kind::kString}, {"Date", Kind::kDate},
      {"DateTime", Kind::kDateTime}, {"UUID", Kind::kUUID},     {"Nothing", Kind::kNothing},
      {"Bool", Kind::kUInt8},
  };
  if (auto it = kSimple->find(std::string(name)); it != kSimple->end()) {
    t.kind = it->second;
    return t;
  }
  for (auto [head, kind] :
       {std::pair{"Nullable", Kind::kNullable}, std::pair{"LowCardinality", Kind::kLowCardinality},
        std::pair{"Array", Kind::kArray}}) {
    if (auto in = Inner(name, head)) {
      // Wrappers nest by recursion: LowCardinality(Nullable(String)) passes here twice. When the
      // inner type is unknown, the error quotes the inner name and not the whole text.
      ORVEL_ASSIGN_OR_RETURN(Type elem, ParseType(base::TrimSpace(*in)));
      // A dictionary may hold strings, fixed strings or fixed-width values, optionally under one
      // Nullable. Other element kinds have a width of 0 and are refused under the full name.
      if (kind == Kind::kLowCardinality) {
        const Type& base_type = elem.kind == Kind::kNullable ? elem.args.front() : elem;
        if (FixedWidth(base_type.kind) == 0 && base_type.kind != Kind::kString &&
            base_type.kind != Kind::kFixedString) {
          return Unsupported(name);
        }
      }
      t.kind = kind;
      t.args.push_back(std::move(elem));
      return t;
    }
  }
  if (auto in = Inner(name, "FixedString")) {
    if (!absl::SimpleAtoi(base::ToAbsl(*in), &t.width) || t.width == 0 ||
        t.width > kMaxFixedString) {
      return Unsupported(name);
    }
    t.kind = Kind::kFixedString;
    return t;
  }
  // A bare DateTime was found in the table above, so what arrives here has parentheses and must
  // name a zone that loads.
  if (auto in = Inner(name, "DateTime")) {
    auto zone = Zone(base::TrimSpace(*in));
    if (!zone) return Unsupported(name);
    t.kind = Kind::kDateTime;
    t.zone = *zone;
    return t;
  }
  if (auto in = Inner(name, "DateTime64")) {
    const std::vector<std::string> args = Args(*in);
    // Precision stops at 9 because a tick is converted to whole nanoseconds; a larger value would
    // make 9 - precision negative.
    if (args.size() > 2 || !absl::SimpleAtoi(args[0], &t.precision) || t.precision < 0 ||
        t.precision > 9) {
      return Unsupported(name);
    }
    if (args.size() == 2) {
      auto zone = Zone(args[1]);
      if (!zone) return Unsupported(name);
      t.zone = *zone;
    }
    t.kind = Kind::kDateTime64;
    return t;
  }
  // The list of names is not parsed, so an enum value is decoded as its number.
  if (Inner(name, "Enum8")) {
    t.kind = Kind::kEnum8;
    return t;
  }
  if (Inner(name, "Enum16")) {
    t.kind = Kind::kEnum16;
    return t;
  }
  return Unsupported(name);
}

// Reads what precedes a column's data. Of the kinds here LowCardinality has such a prefix, its key
// version; Nullable and Array pass the call on, because the inner prefix comes before the
// wrapper's flags or offsets.
base::Status ReadPrefix(Reader& r, const Type& t) {
  switch (t.kind) {
    case Kind::kLowCardinality: {
      ORVEL_ASSIGN_OR_RETURN(uint64_t version, r.Fixed<uint64_t>());
      if (version != protocol::kLowCardinalityKeysVersion) {
        return base::Error(
            absl::StrFormat("clickhouse: LowCardinality key version %d is not supported", version));
      }
      return base::OkStatus();
    }
    case Kind::kNullable:
    case Kind::kArray:
      return ReadPrefix(r, Element(t));
    default:
      return base::OkStatus();
  }
}

// Appends one cell per row to out and does not clear it first. When a read fails midway, the cells
// decoded so far stay in out, so the caller must drop them.
base::Status ReadColumn(Reader& r, const Type& t, size_t rows, std::vector<Cell>& out) {
  switch (t.kind) {
    case Kind::kInt8:
    case Kind::kEnum8:
      return ReadInts<int8_t>(r, rows, out);
    case Kind::kInt16:
    case Kind::kEnum16:
      return ReadInts<int16_t>(r, rows, out);
    case Kind::kInt32:
      return ReadInts<int32_t>(r, rows, out);
    case Kind::kInt64:
      return ReadInts<int64_t>(r, rows, out);
    case Kind::kUInt8:
      return ReadInts<uint8_t>(r, rows, out);
    case Kind::kUInt16:
      return ReadInts<uint16_t>(r, rows, out);
    case Kind::kUInt32:
      return ReadInts<uint32_t>(r, rows, out);
    case Kind::kUInt64:
      return ReadInts<uint64_t>(r, rows, out);
    case Kind::kFloat32:
      for (size_t i = 0; i < rows; ++i) {
        ORVEL_ASSIGN_OR_RETURN(float v, r.Fixed<float>());
        out.emplace_back(static_cast<double>(v));
      }
      return base::OkStatus();
    case Kind::kFloat64:
      for (size_t i = 0; i < rows; ++i) {
        ORVEL_ASSIGN_OR_RETURN(double v, r.Fixed<double>());
        out.emplace_back(v);
      }
      return base::OkStatus();
    case Kind::kString:
      for (size_t i = 0; i < rows; ++i) {
        std::string s;
        ORVEL_RETURN_IF_ERROR(r.String(s));
        out.emplace_back(std::move(s));
      }
      return base::OkStatus();
    case Kind::kFixedString:
      for (size_t i = 0; i < rows; ++i) {
        // A value occupies the full width on the wire, and zero padding at its end is kept in the
        // cell.
        std::string s(t.width, '\0');
        ORVEL_RETURN_IF_ERROR(r.Bytes(s.data(), s.size()));
        out.emplace_back(std::move(s));
      }
      return base::OkStatus();
    case Kind::kUUID:
      for (size_t i = 0; i < rows; ++i) {
        // The cell holds the 16 raw bytes in wire order, not the usual text form with dashes.
        std::string s(16, '\0');
        ORVEL_RETURN_IF_ERROR(r.Bytes(s.data(), s.size()));
        out.emplace_back(std::move(s));
      }
      return base::OkStatus();
    case Kind::kNothing:
      for (size_t i = 0; i < rows; ++i) {
        // A row of this type still occupies one byte. It has to be skipped or the following reads
        // would be shifted.
        ORVEL_RETURN_IF_ERROR(r.Skip(1));
        out.emplace_back(std::monostate{});
      }
      return base::OkStatus();
    case Kind::kDate:
      for (size_t i = 0; i < rows; ++i) {
        ORVEL_ASSIGN_OR_RETURN(uint16_t days, r.Fixed<uint16_t>());
        // The wire holds days since 1970. Widening before the multiplication matters: 65535 *
        // 86400 does not fit in 32 bits.
        out.emplace_back(base::Time::FromUnixSeconds(int64_t{days} * 86400));
      }
      return base::OkStatus();
    case Kind::kDateTime:
      for (size_t i = 0; i < rows; ++i) {
        ORVEL_ASSIGN_OR_RETURN(uint32_t s, r.Fixed<uint32_t>());
        // The wire value is an instant; the zone from the type is attached to it and does not
        // shift it.
        out.emplace_back(base::Time(absl::FromUnixSeconds(s), t.zone));
      }
      return base::OkStatus();
    case Kind::kDateTime64: {
      const int64_t per_second = Pow10(t.precision);
      for (size_t i = 0; i < rows; ++i) {
        ORVEL_ASSIGN_OR_RETURN(int64_t ticks, r.Fixed<int64_t>());
        // Rounded down by hand: secs * per_second leaves int64 for ticks
        // near its ends, which the server may send.
        int64_t secs = ticks / per_second;
        int64_t frac = ticks % per_second;
        // Truncating division leaves a negative remainder before 1970. At precision 3, ticks of -1
        // give 0 seconds and -1, which becomes -1 seconds and 999 ms.
        if (frac < 0) {
          frac += per_second;
          --secs;
        }
        // The fraction is below one second, so the scaled value stays under 10^9 nanoseconds and
        // cannot overflow.
        const absl::Time at =
            absl::FromUnixSeconds(secs) + absl::Nanoseconds(frac * Pow10(9 - t.precision));
        out.emplace_back(base::Time(at, t.zone));
      }
      return base::OkStatus();
    }
    case Kind::kNullable: {
      std::string nulls;
      // The flags are read in pieces of at most 65536 so that memory grows with the bytes
      // received: 70000 rows take one read of 65536 and one of 4464.
      while (nulls.size() < rows) {
        const size_t at = nulls.size();
        nulls.resize(at + std::min(rows - at, kMaxReserve));
        ORVEL_RETURN_IF_ERROR(r.Bytes(nulls.data() + at, nulls.size() - at));
      }
      // The output may already hold cells, so flags are applied relative to where this column
      // starts.
      const size_t start = out.size();
      // NULL rows have a placeholder value in the inner column, so all rows are decoded first and
      // the flagged ones overwritten afterwards.
      ORVEL_RETURN_IF_ERROR(ReadColumn(r, Element(t), rows, out));
      for (size_t i = 0; i < rows; ++i) {
        if (nulls[i] != 0) out[start + i] = std::monostate{};
      }
      return base::OkStatus();
    }
    case Kind::kLowCardinality:
      // With no rows nothing is read, not even the flags word, which the function below would
      // demand.
      if (rows == 0) return base::OkStatus();
      return ReadLowCardinality(r, t, rows, out);
    case Kind::kArray: {
      // ParseType accepts arrays of other elements too; refusing them here comes before a byte of
      // their data is read.
      if (Element(t).kind != Kind::kString) {
        return base::Error(absl::StrFormat("clickhouse: cannot decode %s", t.name));
      }
      // The offsets are running totals, not lengths: the lists ["a"], [] and ["b", "c"] are sent
      // as 1, 1, 3.
      std::vector<uint64_t> ends;
      ReserveFor(ends, rows);
      uint64_t prev = 0;
      for (size_t i = 0; i < rows; ++i) {
        ORVEL_ASSIGN_OR_RETURN(uint64_t end, r.Fixed<uint64_t>());
        // The order of the two tests matters: once end is known not to be below prev, the unsigned
        // subtraction cannot wrap. The limit applies to each row's list.
        if (end < prev || end - prev > protocol::kMaxBlockRows) {
          return base::Error("clickhouse: array offsets out of order");
        }
        ends.push_back(end);
        prev = end;
      }
      prev = 0;
      for (size_t i = 0; i < rows; ++i) {
        std::vector<std::string> list;
        ReserveFor(list, ends[i] - prev);
        // The strings of all rows follow the offsets in one run, so each row takes the next
        // ends[i] - prev of them.
        for (uint64_t k = prev; k < ends[i]; ++k) {
          ORVEL_RETURN_IF_ERROR(r.String(list.emplace_back()));
        }
        prev = ends[i];
        out.emplace_back(std::move(list));
      }
      return base::OkStatus();
    }
  }
  return base::Error(absl::StrFormat("clickhouse: cannot decode %s", t.name));
}

base::Status ReadBlockColumns(Reader& r, Block& block) {
  ORVEL_ASSIGN_OR_RETURN(uint64_t ncols, r.Uvarint());
  ORVEL_ASSIGN_OR_RETURN(uint64_t nrows, r.Uvarint());
  // Both counts are peer input and are checked before the vectors below are sized by them.
  if (ncols > protocol::kMaxColumns || nrows > protocol::kMaxBlockRows) {
    return base::Error("clickhouse: block is too large");
  }
  block.rows = nrows;
  block.names.resize(ncols);
  block.types.resize(ncols);
  // Drops cells left from an earlier use of the block, as ReadColumn appends.
  block.columns.assign(ncols, {});
  for (size_t i = 0; i < ncols; ++i) {
    ORVEL_RETURN_IF_ERROR(r.String(block.names[i]));
    ORVEL_RETURN_IF_ERROR(r.String(block.types[i]));
    // With no rows a column is just its name and type. The type is not parsed here, so a header
    // block may name a type that this client cannot handle.
    if (nrows == 0) continue;
    ORVEL_ASSIGN_OR_RETURN(Type t, ParseType(block.types[i]));
    ReserveFor(block.columns[i], nrows);
    ORVEL_RETURN_IF_ERROR(ReadPrefix(r, t));
    ORVEL_RETURN_IF_ERROR(ReadColumn(r, t, nrows, block.columns[i]));
  }
  return base::OkStatus();
}

namespace {

std::string_view KindName(const Value& v) {
  // Indexed by the variant's alternative, so the order must follow the one in Value. A new
  // alternative there needs a name here at the same position.
  static constexpr std::string_view kNames[] = {"NULL",    "bool",   "int64", "uint64",
                                                "float64", "string", "time",  "string list"};
  return kNames[v.rep().index()];
}

base::Error CannotAppend(const Value& v) {
  return base::Error(absl::StrCat("cannot append ", base::ToAbsl(KindName(v))));
}

template <class T>
class IntEncoder final : public ColumnEncoder {
 public:
  base::Status Append(const Value& v) override {
    T out;
    if (const auto* i = std::get_if<int64_t>(&v.rep())) {
      // The check compares across signedness, so -1 is refused for UInt8 and 255 accepted. A bare
      // cast would turn 256 into 0 without a word.
      if (!std::in_range<T>(*i))
        return base::Error(absl::StrFormat("value %d is out of range", *i));
      out = static_cast<T>(*i);
    } else if (const auto* u = std::get_if<uint64_t>(&v.rep())) {
      if (!std::in_range<T>(*u))
        return base::Error(absl::StrFormat("value %d is out of range", *u));
      out = static_cast<T>(*u);
    } else if (const auto* b = std::get_if<bool>(&v.rep())) {
      out = static_cast<T>(*b ? 1 : 0);
    } else {
      return CannotAppend(v);
    }
    // Reached after the checks have passed, so a refused value leaves the column as it was.
    values_.push_back(out);
    return base::OkStatus();
  }
  void WriteData(Writer& w) const override {
    // The vector's memory goes out as it is, which relies on a little-endian host because the
    // format is little-endian.
    w.Raw(std::string_view(reinterpret_cast<const char*>(values_.data()),
                           values_.size() * sizeof(T)));
  }
  void Clear() override { values_.clear(); }

 private:
  std::vector<T> values_;
};

class Float64Encoder final : public ColumnEncoder {
 public:
  base::Status Append(const Value& v) override {
    if (const auto* d = std::get_if<double>(&v.rep())) {
      values_.push_back(*d);
    } else if (const auto* i = std::get_if<int64_t>(&v.rep())) {
      // Integers are accepted too, but beyond 2^53 they may round to the nearest double. A bool is
      // refused, unlike in the integer columns.
      values_.push_back(static_cast<double>(*i));
    } else if (const auto* u = std::get_if<uint64_t>(&v.rep())) {
      values_.push_back(static_cast<double>(*u));
    } else {
      return CannotAppend(v);
    }
    return base::OkStatus();
  }
  void WriteData(Writer& w) const override {
    w.Raw(std::string_view(reinterpret_cast<const char*>(values_.data()),
                           values_.size() * sizeof(double)));
  }
  void Clear() override { values_.clear(); }

 private:
  std::vector<double> values_;
};

class StringEncoder final : public ColumnEncoder {
 public:
  base::Status Append(const Value& v) override {
    const auto* s = std::get_if<std::string_view>(&v.rep());
    if (s == nullptr) return CannotAppend(v);
    // Strings are put in wire form as they arrive, so WriteData has just to pass on the finished
    // bytes.
    w_.String(*s);
    return base::OkStatus();
  }
  void WriteData(Writer& w) const override { w.Raw(w_.bytes()); }
  void Clear() override { w_.Clear(); }

 private:
  Writer w_;
};

// A LowCardinality(String) column as the native format has it: the keys
// this block uses, then one index per row, as narrow as the key count allows.
class LowCardinalityEncoder final : public ColumnEncoder {
 public:
  base::Status Append(const Value& v) override {
    const auto* s = std::get_if<std::string_view>(&v.rep());
    if (s == nullptr) return CannotAppend(v);
    // A new key gets the current size of keys_, the place where the next line puts it. "ok",
    // "crit", "ok" yields the indexes 0, 1, 0.
    auto [it, added] = index_.try_emplace(std::string(*s), static_cast<uint32_t>(keys_.size()));
    if (added) keys_.emplace_back(*s);
    rows_.push_back(it->second);
    return base::OkStatus();
  }
  void WritePrefix(Writer& w) const override {
    w.Fixed<uint64_t>(protocol::kLowCardinalityKeysVersion);
  }
  void WriteData(Writer& w) const override {
    uint64_t key_type = 0;
    // The width depends on the number of keys: up to 255 take one byte, up to 65535 take two, and
    // more take four. All rows of the column share that width.
    if (keys_.size() > 0xffff) {
      key_type = 2;
    } else if (keys_.size() > 0xff) {
      key_type = 1;
    }
    w.Fixed<uint64_t>(key_type | protocol::kLowCardinalityHasAdditionalKeys);
    w.Fixed<uint64_t>(keys_.size());
    for (const std::string& k : keys_) w.String(k);
    // The row count is written again after the keys; ReadLowCardinality compares it with the
    // block's.
    w.Fixed<uint64_t>(rows_.size());
    for (uint32_t i : rows_) {
      switch (key_type) {
        case 0:
          w.Fixed<uint8_t>(static_cast<uint8_t>(i));
          break;
        case 1:
          w.Fixed<uint16_t>(static_cast<uint16_t>(i));
          break;
        default:
          w.Fixed<uint32_t>(i);
          break;
      }
    }
  }
  // The three containers have to be emptied together. An entry left in index_ would hand out the
  // position of a key that is gone from keys_.
  void Clear() override {
    keys_.clear();
    index_.clear();
    rows_.clear();
  }

 private:
  std::vector<std::string> keys_;
  absl::flat_hash_map<std::string, uint32_t> index_;  // key to its place in keys_
  std::vector<uint32_t> rows_;
};

class DateTimeEncoder final : public ColumnEncoder {
 public:
  base::Status Append(const Value& v) override {
    const auto* t = std::get_if<base::Time>(&v.rep());
    if (t == nullptr) return CannotAppend(v);
    const int64_t s = absl::ToUnixSeconds(t->instant());
    // The column holds unsigned 32-bit seconds, so times before 1970 or after early 2106 are
    // refused and do not wrap.
    if (!std::in_range<uint32_t>(s)) return base::Error("time is out of the DateTime range");
    values_.push_back(static_cast<uint32_t>(s));
    return base::OkStatus();
  }
  void WriteData(Writer& w) const override {
    w.Raw(std::string_view(reinterpret_cast<const char*>(values_.data()),
                           values_.size() * sizeof(uint32_t)));
  }
  void Clear() override { values_.clear(); }

 private:
  std::vector<uint32_t> values_;
};

class DateTime64Encoder final : public ColumnEncoder {
 public:
  // Nanoseconds in one tick: precision 3 gives 1,000,000 and precision 9 gives 1.
  explicit DateTime64Encoder(int precision) : per_tick_ns_(Pow10(9 - precision)) {}
  base::Status Append(const Value& v) override {
    const auto* t = std::get_if<base::Time>(&v.rep());
    if (t == nullptr) return CannotAppend(v);
    // Rounds down to a whole tick, so one nanosecond before 1970 at precision 3 is stored as tick
    // -1.
    values_.push_back(FloorDiv(absl::ToUnixNanos(t->instant()), per_tick_ns_));
    return base::OkStatus();
  }
  void WriteData(Writer& w) const override {
    w.Raw(std::string_view(reinterpret_cast<const char*>(values_.data()),
                           values_.size() * sizeof(int64_t)));
  }
  void Clear() override { values_.clear(); }

 private:
  int64_t per_tick_ns_;
  std::vector<int64_t> values_;
};

class NullableEncoder final : public ColumnEncoder {
 public:
  NullableEncoder(std::unique_ptr<ColumnEncoder> inner, Value zero)
      : inner_(std::move(inner)), zero_(zero) {}
  base::Status Append(const Value& v) override {
    if (v.is_null()) {
      // The inner append goes first in both branches. When it fails no flag is added, so flags and
      // values keep the same length.
      ORVEL_RETURN_IF_ERROR(inner_->Append(zero_));
      nulls_.push_back(1);
      return base::OkStatus();
    }
    ORVEL_RETURN_IF_ERROR(inner_->Append(v));
    nulls_.push_back(0);
    return base::OkStatus();
  }
  void WritePrefix(Writer& w) const override { inner_->WritePrefix(w); }
  void WriteData(Writer& w) const override {
    // The flags of all rows precede the values, in the order in which ReadColumn takes them apart.
    w.Raw(nulls_);
    inner_->WriteData(w);
  }
  void Clear() override {
    nulls_.clear();
    inner_->Clear();
  }

 private:
  std::unique_ptr<ColumnEncoder> inner_;
  Value zero_;  // what a NULL row holds underneath its mask
  std::string nulls_;
};

}  // namespace

// Returns an encoder owned by the caller, or an error without the client's usual prefix. Float32,
// Date, UUID, FixedString, enums and arrays of strings can be decoded but are refused here.
base::Result<std::unique_ptr<ColumnEncoder>> NewEncoder(const Type& t) {
  switch (t.kind) {
    case Kind::kInt8:
      return std::unique_ptr<ColumnEncoder>(new IntEncoder<int8_t>);
    case Kind::kInt16:
      return std::unique_ptr<ColumnEncoder>(new IntEncoder<int16_t>);
    case Kind::kInt32:
      return std::unique_ptr<ColumnEncoder>(new IntEncoder<int32_t>);
    case Kind::kInt64:
      return std::unique_ptr<ColumnEncoder>(new IntEncoder<int64_t>);
    case Kind::kUInt8:
      return std::unique_ptr<ColumnEncoder>(new IntEncoder<uint8_t>);
    case Kind::kUInt16:
      return std::unique_ptr<ColumnEncoder>(new IntEncoder<uint16_t>);
    case Kind::kUInt32:
      return std::unique_ptr<ColumnEncoder>(new IntEncoder<uint32_t>);
    case Kind::kUInt64:
      return std::unique_ptr<ColumnEncoder>(new IntEncoder<uint64_t>);
    case Kind::kFloat64:
      return std::unique_ptr<ColumnEncoder>(new Float64Encoder);
    case Kind::kString:
      return std::unique_ptr<ColumnEncoder>(new StringEncoder);
    case Kind::kDateTime:
      return std::unique_ptr<ColumnEncoder>(new DateTimeEncoder);
    case Kind::kDateTime64:
      return std::unique_ptr<ColumnEncoder>(new DateTime64Encoder(t.precision));
    case Kind::kLowCardinality:
      // Dictionaries of anything but plain String fall through to the error at the end, nullable
      // strings included.
      if (Element(t).kind == Kind::kString) {
        return std::unique_ptr<ColumnEncoder>(new LowCardinalityEncoder);
      }
      break;
    case Kind::kNullable: {
      const Type& e = Element(t);
      Value zero;
      // The placeholder must be one that the inner encoder accepts, or appending NULL would fail.
      // Element kinds not listed, such as a nested LowCardinality, are refused.
      switch (e.kind) {
        case Kind::kString:
          zero = Value(std::string_view());
          break;
        case Kind::kFloat64:
          zero = Value(0.0);
          break;
        case Kind::kDateTime:
        case Kind::kDateTime64:
          // The epoch encodes as 0 and lies within the DateTime range, whereas a
          // default-constructed Time is refused by that encoder.
          zero = Value(base::Time::FromUnixSeconds(0));
          break;
        case Kind::kInt8:
        case Kind::kInt16:
        case Kind::kInt32:
        case Kind::kInt64:
          zero = Value(int64_t{0});
          break;
        case Kind::kUInt8:
        case Kind::kUInt16:
        case Kind::kUInt32:
        case Kind::kUInt64:
          zero = Value(uint64_t{0});
          break;
        default:
          return base::Error(absl::StrFormat("cannot encode %s", t.name));
      }
      ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<ColumnEncoder> inner, NewEncoder(e));
      return std::unique_ptr<ColumnEncoder>(new NullableEncoder(std::move(inner), zero));
    }
    default:
      break;
  }
  return base::Error(absl::StrFormat("cannot encode %s", t.name));
}

}  // namespace orvel::platform::clickhouse
