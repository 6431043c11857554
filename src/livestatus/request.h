#pragma once
// The Livestatus request language: ParseRequest reads one request, a query
// (a "GET" line and its header lines) or a command (one "COMMAND" line),
// from a connection's LineReader. It checks syntax only; whether the table
// and columns exist is decided when the query runs (query.h).
//
//   livestatus::LineReader lines(conn);
//   for (;;) {
//     base::Result<std::optional<livestatus::Request>> req = livestatus::ParseRequest(lines);
//     if (!req.ok()) { /* answer 400 with req.error().Text(), close */ }
//     if (!*req) break;  // the client closed the connection
//     ...
//   }

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "livestatus/line_reader.h"

namespace orvel::livestatus {

// The comparison operators, with their wire texts.
enum class Op : uint8_t {
  kEqual = 0,           // "="
  kNotEqual = 1,        // "!="
  kLess = 2,            // "<"
  kGreater = 3,         // ">"
  kLessOrEqual = 4,     // "<="
  kGreaterOrEqual = 5,  // ">="
  kMatch = 6,           // "~": the value as a regular expression matches somewhere
  kNotMatch = 7,        // "!~": the expression is valid and does not match
  kEqualFold = 8,       // "=~": equal ignoring case
  kMatchFold = 9,       // "~~": the expression matches, ignoring case
  kNotEqualFold = 10,   // "!=~": not equal ignoring case
  kNotMatchFold = 11,   // "!~~": the expression is valid and does not match, ignoring case
};

// The operator written exactly as text, or "livestatus: unknown operator %q".
base::Result<Op> ParseOp(std::string_view text);

// std is the standard deviation of the values (of all of them, not of a
// sample); suminv sums their inverses and avginv averages them.
enum class AggKind : uint8_t {
  kCount = 0,
  kSum = 1,
  kMin = 2,
  kMax = 3,
  kAvg = 4,
  kStd = 5,
  kSumInv = 6,
  kAvgInv = 7,
};
// "csv", "json", "python", "python3", "wrapped_json"
enum class OutputFormat : uint8_t {
  kCSV = 0,
  kJSON = 1,
  kPython = 2,
  kPython3 = 3,
  kWrappedJSON = 4,
};
enum class ResponseHeader : uint8_t { kOff = 0, kFixed16 = 1 };  // "off", "fixed16"
enum class ColumnHeadersMode : uint8_t { kNotGiven = 0, kOn = 1, kOff = 2 };

struct FilterExpr;

// One test of one column of a row.
struct FilterLeaf {
  std::string column;
  Op op = Op::kEqual;
  std::string value;  // possibly empty
};
// True when every member is (an empty one always is).
struct FilterAnd {
  std::vector<FilterExpr> exprs;
};
// True when some member is (an empty one never is).
struct FilterOr {
  std::vector<FilterExpr> exprs;
};
// The negation of its member, which is shared and never changed.
struct FilterNot {
  std::shared_ptr<const FilterExpr> expr;
};

struct FilterExpr {
  std::variant<FilterLeaf, FilterAnd, FilterOr, FilterNot> node;
};
// Equal kinds with equal fields, members in the same order.
bool operator==(const FilterLeaf& a, const FilterLeaf& b);
bool operator==(const FilterAnd& a, const FilterAnd& b);
bool operator==(const FilterOr& a, const FilterOr& b);
bool operator==(const FilterNot& a, const FilterNot& b);
bool operator==(const FilterExpr& a, const FilterExpr& b);

// Builders for the four kinds.
FilterExpr NewFilterLeaf(std::string column, Op op, std::string value);
FilterExpr NewFilterAnd(std::vector<FilterExpr> exprs);
FilterExpr NewFilterOr(std::vector<FilterExpr> exprs);
FilterExpr NewFilterNot(FilterExpr expr);

// One "Stats" header. A count (kCount) counts the rows for which column op
// value holds, or, once "StatsAnd", "StatsOr" or "StatsNegate" combined
// counts into it, the rows that pass combined; an aggregate uses only
// column, with op kEqual and no value.
struct StatSpec {
  std::string column;
  Op op = Op::kEqual;
  std::string value;
  AggKind agg = AggKind::kCount;
  std::optional<FilterExpr> combined;

  friend bool operator==(const StatSpec&, const StatSpec&) = default;
};

// The bytes of the CSV answer ("Separators:", in decimal there): after each
// row, between cells, and inside a cell (ListSeparators).
struct Separators {
  char dataset = '\n';
  char field = ';';
  char list = ',';
  char host_service = '|';

  friend bool operator==(const Separators&, const Separators&) = default;
};

// A query over one table; the defaults are those of a "GET" line alone.
struct Query {
  std::string table;
  // Empty: every column of the table. With stats ("Columns:" or
  // "StatsGroupBy:"), the columns whose values group the rows.
  std::vector<std::string> columns;
  std::optional<FilterExpr> filter;  // none: every row
  std::vector<StatSpec> stats;       // not empty: one aggregate per entry instead of rows
  int64_t limit = 0;                 // the most rows answered; 0 or less is no limit
  OutputFormat output_format = OutputFormat::kCSV;
  ResponseHeader response_header = ResponseHeader::kOff;
  bool keep_alive = false;
  ColumnHeadersMode column_headers = ColumnHeadersMode::kNotGiven;
  // "AuthUser:": the contact whose view of the objects is answered.
  std::optional<std::string> auth_user;
  // "Localtime:": the client's clock when it sent the request, in Unix
  // seconds; the connection turns it into time_offset.
  std::optional<int64_t> localtime;
  // Seconds added to the times of the answer; set by the connection, never
  // by a header.
  int64_t time_offset = 0;
  Separators separators;
  // The names of header lines that were ignored, in order, for the log.
  std::vector<std::string> ignored_headers;

  friend bool operator==(const Query&, const Query&) = default;
};

// An external command: the text after "COMMAND ", trimmed, never empty.
struct Command {
  std::string line;

  friend bool operator==(const Command&, const Command&) = default;
};

// The identity of a failure to read a request from the connection (the
// reader's own error is wrapped too), as opposed to one in its bytes.
inline const base::Error kErrReadRequest("livestatus: read request");

// A request that did not parse but was read to its end, so the connection
// is still in step: answered 400 with error's text, with the status line
// and kept alive as its own valid headers asked.
struct BadRequest {
  base::Error error;
  ResponseHeader response_header = ResponseHeader::kOff;
  bool keep_alive = false;

  // Equal error texts and framing.
  friend bool operator==(const BadRequest& a, const BadRequest& b) {
    return a.error.Text() == b.error.Text() && a.response_header == b.response_header &&
           a.keep_alive == b.keep_alive;
  }
};

using Request = std::variant<Query, Command, BadRequest>;

// Reads one request from lines. A query consumes its first line and the
// header lines up to and including the empty line that ends them (or the
// end of the input); a command consumes its line only. Empty lines before
// the first line are skipped. nullopt when the input ends before a first
// line: the client is done, which is no failure.
//
// A header that does not parse makes the request a BadRequest once the rest
// of it is read; so does a first line that is neither "GET <table>" nor
// "COMMAND <line>" (its request runs to the next empty line) and a COMMAND
// line without command (a request of that line, kept alive). Header lines
// of unknown names are ignored and listed in ignored_headers. Texts begin
// "livestatus: ", for example
//   livestatus: expected "GET <table>" or "COMMAND <line>" line, got "get hosts"
//   livestatus: Filter: "state  0": livestatus: unknown operator ""
//   livestatus: more than 1024 columns
//   livestatus: more than 1024 Stats headers
//   livestatus: filters nested deeper than 1000 levels
// An error leaves the connection out of step, and the caller answers it and
// closes:
//   livestatus: read request: <the reader's error>   (base::Is kErrReadRequest)
//   livestatus: request line longer than 1048576 bytes
//   livestatus: request longer than 16777216 bytes
base::Result<std::optional<Request>> ParseRequest(LineReader& lines);

// Where the request at the start of buffered ends, as ParseRequest reads
// it: the number of bytes up to and including its last line feed, or
// nullopt while more bytes are needed. A request over the bounds of
// wire_format.h ends where the bound is passed, so that ParseRequest
// reports it.
std::optional<size_t> FindRequestEnd(std::string_view buffered);

// How far FindRequestEnd got in bytes that have only grown at their end
// since: it goes on from there rather than from the start, and reads no
// byte twice, so a line that comes a byte at a time costs its length, not
// its square. Reset it once the request is read.
struct RequestScan {
  size_t pos = 0;      // the start of the first line not yet ended
  size_t scanned = 0;  // bytes from pos known to hold no line feed
  bool in_query = false;
};
std::optional<size_t> FindRequestEnd(std::string_view buffered, RequestScan& scan);

}  // namespace orvel::livestatus
