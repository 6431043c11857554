#pragma once
// Running a parsed Query against the table registry: Execute answers rows
// or aggregates; Evaluate and EvaluateStats are its filter and "Stats"
// arithmetic over rows. Pure functions of their inputs apart from the
// tables' row producers; everything returned belongs to the caller.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "livestatus/request.h"
#include "livestatus/table.h"

namespace orvel::livestatus {

inline const base::Error kErrUnknownTable("livestatus: unknown table");
inline const base::Error kErrUnknownColumn("livestatus: unknown column");
// The identity of a query the client got wrong (answered 400), such as a
// filter on a column the table lacks.
inline const base::Error kErrBadQuery("livestatus: bad query");

// The answer of a query: column names, the header flag and rows of cells.
// Cells point into the table's rows, which the result keeps alive, or into
// values the query made; none is copied. Move-only, so the cells stay put.
class QueryResult {
 public:
  QueryResult() = default;
  QueryResult(QueryResult&&) = default;
  QueryResult& operator=(QueryResult&&) = default;

  // The answer's column names; none for a stats query without columns.
  const std::vector<std::string>& columns() const { return columns_; }
  // Whether the answer starts with a row of the column names.
  bool header() const { return header_; }
  size_t size() const { return size_; }
  // The cells of row i < size(): one per answer column, or per "Stats" header.
  std::span<const Value* const> row(size_t i) const {
    return std::span<const Value* const>(cells_).subspan(i * width_, width_);
  }

 private:
  friend base::Result<QueryResult> Execute(const Tables& tables, const Query& query);

  // Where Execute for a sink hands the answer: the column names and header
  // flag first, then the rows.
  class ResultSink : public RowSink {
   public:
    virtual void Begin(std::span<const std::string> columns, bool header) = 0;
  };

  // The answer of Execute(tables, query), with the same errors, handed to
  // sink instead of kept; nothing reaches the sink before an error. A table
  // with a write function writes its rows straight to the sink.
  base::Status Execute(const Tables& tables, const Query& query, ResultSink& sink);

  std::vector<std::string> columns_;
  bool header_ = false;
  size_t width_ = 0;
  size_t size_ = 0;
  RowList source_;
  std::vector<Value> made_;
  std::vector<const Value*> cells_;  // row after row
};

// Runs query over tables; no partial result comes with an error.
//  - The table is looked up exactly: otherwise base::Is(err, kErrUnknownTable),
//    text `livestatus: unknown table: "hostz"`.
//  - Every column that the filter or a "Stats" header names must be one of
//    the table's, else base::Is(err, kErrBadQuery), text
//    `livestatus: Filter: table "hosts" has no column "x"` (or "Stats:").
//  - A stats query (query.stats not empty) without columns answers one row
//    of aggregates over the rows that pass the filter, without column names
//    or header row. With columns (each a column of the table, else
//    kErrUnknownColumn), it answers one row per distinct combination of
//    their cells, in ascending order of those cells (Value's <), each the
//    cells followed by the aggregates of its rows; the header row, only for
//    "ColumnHeaders: on", names the columns and then stats_1, stats_2 ...
//    Limit does not apply. Errors are also those of EvaluateStats.
//  - query.auth_user and query.time_offset go to the tables as RowRequest's.
//  - Otherwise the answer columns are query.columns, or every column of the
//    table in its order; each must be a column of the table, else
//    base::Is(err, kErrUnknownColumn), text `livestatus: unknown column: "x"`,
//    before any row is asked for. Rows that pass the filter are answered in
//    the table's order, at most query.limit of them when it is above 0. The
//    header flag is set for "ColumnHeaders: on", or when the query named no
//    columns and did not ask "ColumnHeaders: off".
// Each regular expression of the filter is compiled once for the query.
base::Result<QueryResult> Execute(const Tables& tables, const Query& query);

// Where Execute for a sink hands the answer: the column names and header
// flag first, then the rows.
class ResultSink : public RowSink {
 public:
  virtual void Begin(std::span<const std::string> columns, bool header) = 0;
};

// The answer of Execute(tables, query), with the same errors, handed to
// sink instead of kept; nothing reaches the sink before an error. A table
// with a write function writes its rows straight to the sink.
base::Status Execute(const Tables& tables, const Query& query, ResultSink& sink);

// Whether row, of a table with these columns, passes filter. A leaf on a
// column the row lacks fails whatever its operator ("!=" too). An int or
// float is compared as a number with the value read as a double (decimal,
// hexadecimal, Inf, Infinity, NaN in any case; text that is no number fails
// every operator), except that "~", "!~" and "~~" test its Render text. A
// string compares bytewise ("=~" and "!=~" under Unicode simple case
// folding); "~", "!~", "~~" and "!~~" need the pattern (RE2, searched
// anywhere, "~~" and "!~~" without regard to case) to compile, else they
// fail. A list passes "=" with no value when it is empty and "!=" with no
// value when it is not, ">=" when an element equals the value and "<" when
// none does (so an empty list passes "<"), and any other operator when some
// element passes it as a string (so an empty list never does); an element
// of a mixed list is its text with its parts joined by "|". On a dict the
// value is a key, a blank and a text: the key's entry (the empty text when
// there is none) is tested against that text as a string; "=" and "!="
// with no value test whether the dict is empty.
bool Evaluate(const FilterExpr& filter, std::span<const Column> columns, const Row& row);

// One value per spec, in order, over rows of a table with these columns.
// A count is the int number of rows that pass its leaf test (or its
// combined filter). The aggregates fold the column as doubles: every row
// must hold an int or a float there, else
// `livestatus: column "x" is not numeric` (no rows, no failure). avg, std
// (of all the values), suminv and avginv (the sum and the mean of 1/x) are
// floats; sum, min and max are an int when every value was an int and the
// result fits a signed 64-bit integer, else a float; over no rows each
// aggregate is the float 0.
base::Result<std::vector<Value>> EvaluateStats(std::span<const StatSpec> specs,
                                               std::span<const Column> columns,
                                               std::span<const Row> rows);

}  // namespace orvel::livestatus
