#pragma once
// The tables that Livestatus queries read: Value (one typed cell), Column,
// Row and Table, and Tables, the registry that the executor looks names up
// in. A table builds its rows afresh each time a query asks; its Rows may be
// called on several connection threads at once, so it takes its own locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel::base {
class JSONWriter;
}  // namespace orvel::base

namespace orvel::livestatus {

// kList holds texts; kMixedList holds values (ints, or lists of cells such
// as a [host, service] pair); kDict holds (key, value) texts.
enum class ValueKind : uint8_t {
  kString = 0,
  kInt = 1,
  kFloat = 2,
  kList = 3,
  kMixedList = 4,
  kDict = 5,
};

// The two separators of the text form inside one cell: between a list's
// elements, and between the parts of a pair or the key and value of a dict
// entry (what "Separators:" calls the list and host/service separators).
struct ListSeparators {
  char list = ',';
  char part = '|';
};

// One typed cell; the zero Value is the empty string. Only the accessor of
// its kind carries meaning: the others give "", 0 or an empty list.
class Value {
 public:
  using Entry = std::pair<std::string, std::string>;

  Value() = default;

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  const std::string& str() const;
  int64_t i() const;
  double f() const;
  const std::vector<std::string>& list() const;
  const std::vector<Value>& items() const;    // of a kMixedList
  const std::vector<Entry>& entries() const;  // of a kDict, by key
  // Whether a list, mixed list or dict holds no element; false for scalars.
  bool IsEmptyCollection() const;

  // The text form: a string unchanged, an int in decimal, a float as the
  // shortest decimal that reads back to it and never in exponent form (1e21
  // is a 1 and 21 zeros; "+Inf", "-Inf", "NaN"), a list as its elements
  // joined by seps.list (so "" when empty), an element that is itself a
  // list as its parts joined by seps.part ("web|http"), a dict as its
  // entries "key|value" joined by seps.list.
  std::string Render(ListSeparators seps = {}) const;
  void AppendRender(std::string& out, ListSeparators seps = {}) const;

  // Writes the value as JSON: an int as an integer, a float as a number (a
  // float that is not finite as null, which JSON cannot hold otherwise), a
  // list as an array ([] when empty) of strings or of its values, a dict as
  // an object in key order, a string as a string.
  void JSON(base::JSONWriter& w) const;

  // Makes the value the string text, reusing the room of a string it
  // already holds.
  void AssignString(std::string_view text);

  friend bool operator==(const Value&, const Value&) = default;
  // Orders values of one kind by content (ints and floats by number, texts
  // bytewise, lists element by element); values of different kinds by kind.
  friend bool operator<(const Value& a, const Value& b);

 private:
  friend Value NewStringValue(std::string text);
  friend Value NewIntValue(int64_t v);
  friend Value NewFloatValue(double v);
  friend Value NewListValue(std::vector<std::string> items);
  friend Value NewMixedListValue(std::vector<Value> items);
  friend Value NewDictValue(std::vector<Entry> entries);

  // Alternatives in ValueKind order.
  std::variant<std::string, int64_t, double, std::vector<std::string>, std::vector<Value>,
               std::vector<Entry>>
      v_;
};

Value NewStringValue(std::string text);
Value NewIntValue(int64_t v);
// Floats come from aggregates and from the few columns of seconds
// (latency, check_interval).
Value NewFloatValue(double v);
Value NewListValue(std::vector<std::string> items);
// items are ints, strings or lists of them, one level deep.
Value NewMixedListValue(std::vector<Value> items);
// entries are sorted here by key.
Value NewDictValue(std::vector<Value::Entry> entries);

// kTime is an int of Unix seconds that "Localtime:" shifts; the "columns"
// table calls it "int". kDict columns hold dicts.
enum class ColumnType : uint8_t {
  kString = 0,
  kInt = 1,
  kFloat = 2,
  kList = 3,
  kDict = 4,
  kTime = 5,
};

// The type's name in the "columns" table: "string", "int" (times too),
// "float", "list" or "dict".
std::string_view ColumnTypeName(ColumnType type);

struct Column {
  std::string name;
  ColumnType type = ColumnType::kString;
  std::string description;

  friend bool operator==(const Column&, const Column&) = default;
};

// One row of a table: the values of the table's columns, in the order of
// Table::columns, each of its column's type. A row shorter than the columns
// lacks the columns past its end: they answer as the empty string and pass
// no filter.
using Row = std::vector<Value>;

// The rows of one query, which only read them: a table that builds rows
// afresh hands over a new list, one that keeps them may share its own.
using RowList = std::shared_ptr<const std::vector<Row>>;

// Columns of a table by position: set[i] for Table::columns[i].
using ColumnSet = std::vector<bool>;

// What one query asks of a table's rows.
struct RowRequest {
  ColumnSet reads;   // every column the query reads: answers, filters and counts
  ColumnSet tested;  // the columns its filter reads, some of reads
  // The query's filter, or null when it has none. A producer may leave out
  // a row that fails it, once the row holds the cells of tested, since the
  // query drops such rows anyway.
  std::function<bool(const Row&)> passes;
  // The contact the answer is for ("AuthUser:"), or null for an answer
  // that may hold every row: a table of objects then gives only the rows
  // that contact may see, which for an unknown name is none.
  const std::string* auth_user = nullptr;
  // Seconds added to every cell of a kTime column but the zero time
  // ("Localtime:"), before filters and aggregates see it.
  int64_t time_offset = 0;
};

// Where cells go one by one, each as the Value of its kind would render;
// texts are read during the call only.
class CellSink {
 public:
  virtual ~CellSink() = default;
  virtual void String(std::string_view text) = 0;
  virtual void Int(int64_t v) = 0;
  virtual void Put(const Value& v) = 0;
};

// The answer's rows as a table writes them itself: the cells of one row in
// the answer's column order, then EndRow.
class RowSink : public CellSink {
 public:
  // Ends a row; false when the query takes no more rows.
  virtual bool EndRow() = 0;
};

struct Table {
  std::string name;             // as "GET" lines name it
  std::vector<Column> columns;  // in declared order, the answer's order when a query names none
  // Called once per query. A producer may leave the cells of columns not
  // in reads as the zero Value, since no answer, filter or count looks at
  // them. Null, or a nullptr result, is no rows.
  std::function<RowList(const RowRequest& request)> rows;
  // Optional, for large tables: writes to sink the rows that rows would
  // give and that pass the filter, each as the cells of picks (positions
  // in columns, in answer order), without building them; stops when
  // EndRow says so. request.reads holds picks.
  std::function<void(const RowRequest& request, std::span<const int> picks, RowSink& sink)> write;
};

// The registry, by exact name.
using Tables = std::map<std::string, Table, std::less<>>;

}  // namespace orvel::livestatus
