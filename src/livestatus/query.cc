/*
 * Answers a query over a table of rows by turning its filter into a flat array of nodes and
 * walking that array once per row. Prepare checks the names and patterns first and fills a Plan,
 * so a mistaken query fails before rows are fetched. Execute then fetches, tests the rows again
 * and gathers pointers to cells, or hands groups of rows to Stats for counting and folding. When
 * the table can write its own rows, the sink form skips the result and streams. Views and pointers
 * are used throughout, so the query, the tables and the pattern cache must outlive what is built
 * on them.
 */
#include "livestatus/query.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "re2/re2.h"

namespace orvel::livestatus {
namespace {

constexpr int kMissing = -1;

// The scan is linear and the first of two equal names wins. Names are resolved here once per query
// or matcher, so that testing a row costs an index and not a search.
int ColumnIndex(std::span<const Column> columns, std::string_view name) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return static_cast<int>(i);
  }
  return kMissing;
}

// Null stands both for a column that was not found (kMissing is -1) and for a row shorter than the
// column list. The pointer goes into the row and lasts as long as the row does.
const Value* Cell(const Row& row, int index) {
  if (index < 0 || static_cast<size_t>(index) >= row.size()) return nullptr;
  return &row[static_cast<size_t>(index)];
}

// Compiled patterns by text, "(?i)" included where added; a pattern that does
// not compile is kept as null so that it is tried once.
class RegexCache {
 public:
  const re2::RE2* Compile(const std::string& pattern) {
    // A new entry starts as a null pointer and is filled only when the pattern compiles. A later
    // call with the same text finds the entry, null or not, and does no compiling.
    auto [it, added] = cache_.try_emplace(pattern);
    if (added) {
      re2::RE2::Options options;
      options.set_log_errors(false);
      auto re = std::make_unique<re2::RE2>(pattern, options);
      if (re->ok()) it->second = std::move(re);
    }
    return it->second.get();
  }

 private:
  // The map moves its entries when it grows, while matcher nodes keep the raw RE2 pointers.
  // Holding each RE2 through a unique_ptr keeps its address fixed.
  absl::flat_hash_map<std::string, std::unique_ptr<re2::RE2>> cache_;
};

// PartialMatch is not anchored: "eb" is found in "web01", and a client that wants the whole text
// writes "^web01$".
bool Search(std::string_view text, const re2::RE2& re) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// A filter readied for one table: columns resolved to positions, the value
// read as a number and patterns compiled once, so rows are tested without
// lookups or allocation.
class Matcher {
 public:
  // The columns are needed during construction only. The filter and the cache must live on, since
  // nodes hold views of the filter's strings and pointers to the cache's patterns.
  Matcher(const FilterExpr& filter, std::span<const Column> columns, RegexCache& regexes) {
    Build(filter, columns, regexes);
  }

  bool Pass(const Row& row) const { return Pass(0, row); }

 private:
  enum class Kind : uint8_t { kLeaf, kAnd, kOr, kNot };
  struct Node {
    Kind kind = Kind::kLeaf;
    uint32_t end = 0;  // one past the last node of this subtree; children follow it in order
    Op op = Op::kEqual;
    int column = kMissing;
    std::string_view value;        // into the filter, which outlives the matcher
    std::optional<double> number;  // the value as a number, if it is one
    const re2::RE2* re = nullptr;  // for the pattern operators; null when it does not compile
    // On a dict column the value is "key text": the entry of key (or the
    // empty text) is tested against text, which value then holds.
    bool dict = false;
    std::string_view dict_key;
  };

  void Build(const FilterExpr& filter, std::span<const Column> columns, RegexCache& regexes) {
    // The node is addressed by index because the recursive calls append to nodes_ and may move it,
    // which would leave a reference dangling. The leaf branch can hold one, as it appends nothing.
    const size_t at = nodes_.size();
    nodes_.emplace_back();
    if (const auto* leaf = std::get_if<FilterLeaf>(&filter.node)) {
      Node& n = nodes_[at];
      n.op = leaf->op;
      n.column = ColumnIndex(columns, leaf->column);
      n.value = leaf->value;
      if (n.column != kMissing &&
          columns[static_cast<size_t>(n.column)].type == ColumnType::kDict) {
        n.dict = true;
        // The first blank divides key from text, so "OS Linux 5" gives key "OS" and text "Linux
        // 5". A value without a blank is all key with an empty text. The key must be taken before
        // value is overwritten.
        const size_t blank = n.value.find(' ');
        n.dict_key = n.value.substr(0, blank);
        n.value = blank == std::string_view::npos ? std::string_view() : n.value.substr(blank + 1);
      }
      n.number = ReadNumber(n.value);
      const std::string pattern(n.value);
      if (leaf->op == Op::kMatch || leaf->op == Op::kNotMatch) n.re = regexes.Compile(pattern);
      if (leaf->op == Op::kMatchFold || leaf->op == Op::kNotMatchFold) {
        // The prefix becomes part of the cache key, so the same pattern with and without regard to
        // case takes two entries.
        n.re = regexes.Compile("(?i)" + pattern);
      }
    } else if (const auto* all = std::get_if<FilterAnd>(&filter.node)) {
      nodes_[at].kind = Kind::kAnd;
      for (const FilterExpr& e : all->exprs) Build(e, columns, regexes);
    } else if (const auto* any = std::get_if<FilterOr>(&filter.node)) {
      nodes_[at].kind = Kind::kOr;
      for (const FilterExpr& e : any->exprs) Build(e, columns, regexes);
    } else {
      nodes_[at].kind = Kind::kNot;
      const auto& neg = std::get<FilterNot>(filter.node);
      if (neg.expr) {
        Build(*neg.expr, columns, regexes);
      } else {
        nodes_.emplace_back();  // an empty leaf, which no row passes
      }
    }
    // Known only once the children are in. For AND(a, OR(b, c)) the nodes are AND, a, OR, b, c at
    // 0 to 4 and their ends are 5, 2, 5, 4, 5.
    nodes_[at].end = static_cast<uint32_t>(nodes_.size());
  }

  static std::optional<double> ReadNumber(std::string_view text) {
    // strtod would skip leading white space; a number here has none.
    if (text.empty() || base::TrimSpace(text).size() != text.size()) return std::nullopt;
    base::Result<double> v = base::ParseFloat(text);
    if (!v.ok()) return std::nullopt;
    return *v;
  }

  bool Pass(size_t at, const Row& row) const {
    const Node& n = nodes_[at];
    switch (n.kind) {
      case Kind::kLeaf:
        return Leaf(n, row);
      case Kind::kAnd:
        // The first child follows its parent, and each child's end is the start of its next
        // sibling: with ends 5, 2, 5, 4, 5 the root visits nodes 1 and 2 and then stops at 5. An
        // AND without children passes the row, an OR without children fails it.
        for (size_t c = at + 1; c < n.end; c = nodes_[c].end) {
          if (!Pass(c, row)) return false;
        }
        return true;
      case Kind::kOr:
        for (size_t c = at + 1; c < n.end; c = nodes_[c].end) {
          if (Pass(c, row)) return true;
        }
        return false;
      case Kind::kNot:
        // The inverse of a leaf is not the same as the opposite operator. On a row that lacks the
        // column both "=" and "!=" fail, but a negated "=" passes.
        return !Pass(at + 1, row);
    }
    return false;
  }

  static bool Leaf(const Node& n, const Row& row) {
    const Value* v = Cell(row, n.column);
    if (v == nullptr) return false;
    // The kind of the cell picks the test, not the declared type of the column. The declared type
    // matters for dicts alone, where it decided how the value was split.
    switch (v->kind()) {
      case ValueKind::kString:
        return Text(n, v->str());
      case ValueKind::kInt:
      case ValueKind::kFloat:
        return Number(n, *v);
      case ValueKind::kList:
        // The stated return type keeps this a view of the element. Left to deduction, the lambda
        // would return a std::string and copy each one.
        return List(n, v->list(), [](const std::string& item) -> std::string_view { return item; });
      case ValueKind::kMixedList:
        // An element's parts are joined as a CSV answer joins them:
        // "members >= web|http".
        return List(n, v->items(), [](const Value& item) { return item.Render({'|', '|'}); });
      case ValueKind::kDict: {
        // A dict cell under a column not declared as one: the value was not split into key and
        // text, so there is no key to look for.
        if (!n.dict) return false;
        if (n.dict_key.empty() && n.value.empty() &&
            (n.op == Op::kEqual || n.op == Op::kNotEqual)) {
          return v->entries().empty() == (n.op == Op::kEqual);
        }
        // The first entry with the key decides.
        for (const Value::Entry& e : v->entries()) {
          if (e.first == n.dict_key) return Text(n, e.second);
        }
        // An absent key counts as an empty text, so "!=" with "OS Linux" passes a row that has no
        // OS entry, and "=" with "OS" alone passes it too.
        return Text(n, "");
      }
    }
    return false;
  }

  // "=" and "!=" with no value test whether the list is empty; ">=" and "<"
  // test membership, as clients test groups with "groups >= name" (a
  // bytewise ">=" would pass every element that sorts after the name);
  // other operators pass when some element passes them as a text.
  template <class Item, class TextOf>
  static bool List(const Node& n, const std::vector<Item>& items, TextOf text_of) {
    if (n.value.empty() && (n.op == Op::kEqual || n.op == Op::kNotEqual)) {
      return items.empty() == (n.op == Op::kEqual);
    }
    if (n.op == Op::kGreaterOrEqual || n.op == Op::kLess) {
      // Comparing for equality means that with the elements "db" and "web", ">= db" passes and ">=
      // d" does not, where a bytewise order would pass both.
      const bool member = std::any_of(items.begin(), items.end(),
                                      [&](const Item& item) { return text_of(item) == n.value; });
      return n.op == Op::kGreaterOrEqual ? member : !member;
    }
    // For a mixed list text_of makes a temporary string. It lives until the end of the full
    // expression, so the view that Text receives is valid for the whole call.
    return std::any_of(items.begin(), items.end(),
                       [&](const Item& item) { return Text(n, text_of(item)); });
  }

  static bool Number(const Node& n, const Value& v) {
    // Patterns must be handled before the check for a number, since a pattern such as "^1" is no
    // number and would otherwise fail on each row.
    if (n.op == Op::kMatch || n.op == Op::kNotMatch || n.op == Op::kMatchFold ||
        n.op == Op::kNotMatchFold) {
      return Text(n, v.Render());
    }
    // Holds for "!=" as well: a value that is no number passes no numeric cell.
    if (!n.number) return false;
    const double x = v.kind() == ValueKind::kInt ? static_cast<double>(v.i()) : v.f();
    const double y = *n.number;
    switch (n.op) {
      case Op::kEqual:
      case Op::kEqualFold:
        return x == y;
      case Op::kNotEqual:
      case Op::kNotEqualFold:
        return x != y;
      case Op::kLess:
        return x < y;
      case Op::kGreater:
        return x > y;
      case Op::kLessOrEqual:
        return x <= y;
      case Op::kGreaterOrEqual:
        return x >= y;
      default:
        return false;
    }
  }

  static bool Text(const Node& n, std::string_view text) {
    switch (n.op) {
      case Op::kEqual:
        return text == n.value;
      case Op::kNotEqual:
        return text != n.value;
      case Op::kLess:
        return text < n.value;
      case Op::kGreater:
        return text > n.value;
      case Op::kLessOrEqual:
        return text <= n.value;
      case Op::kGreaterOrEqual:
        return text >= n.value;
      case Op::kMatch:
      case Op::kMatchFold:
        // The null test stands in both pattern branches so that a pattern that did not compile
        // fails under the negated operators too, instead of passing every text.
        return n.re != nullptr && Search(text, *n.re);
      case Op::kNotMatch:
      case Op::kNotMatchFold:
        return n.re != nullptr && !Search(text, *n.re);
      case Op::kEqualFold:
        return base::EqualFold(text, n.value);
      case Op::kNotEqualFold:
        return !base::EqualFold(text, n.value);
    }
    return false;
  }

  std::vector<Node> nodes_;  // in pre-order
};

// Only sets marks and clears none, so several filters can be gathered into one set. The set must
// already have a place for each column; names the table lacks are skipped.
void MarkFilter(const FilterExpr& filter, std::span<const Column> columns, ColumnSet& reads) {
  if (const auto* leaf = std::get_if<FilterLeaf>(&filter.node)) {
    const int index = ColumnIndex(columns, leaf->column);
    if (index != kMissing) reads[static_cast<size_t>(index)] = true;
  } else if (const auto* all = std::get_if<FilterAnd>(&filter.node)) {
    for (const FilterExpr& e : all->exprs) MarkFilter(e, columns, reads);
  } else if (const auto* any = std::get_if<FilterOr>(&filter.node)) {
    for (const FilterExpr& e : any->exprs) MarkFilter(e, columns, reads);
  } else if (const auto& neg = std::get<FilterNot>(filter.node); neg.expr) {
    MarkFilter(*neg.expr, columns, reads);
  }
}

// Wrapping kErrBadQuery lets callers recognise the error with base::Is while the text still names
// the header, table and column.
base::Error NoSuchColumn(std::string_view header, std::string_view table, std::string_view column) {
  return base::Error::Wrapping(
      absl::StrFormat("livestatus: %s: table %s has no column %s", std::string(header),
                      base::Quote(table), base::Quote(column)),
      {kErrBadQuery});
}

// The pattern a leaf tests, if it tests one: on a dict column the text
// after the key.
std::optional<std::string_view> PatternOf(const FilterLeaf& leaf, const Column& column) {
  if (leaf.op != Op::kMatch && leaf.op != Op::kNotMatch && leaf.op != Op::kMatchFold &&
      leaf.op != Op::kNotMatchFold) {
    return std::nullopt;
  }
  std::string_view value = leaf.value;
  if (column.type == ColumnType::kDict) {
    // This has to cut where Matcher::Build cuts, or the pattern checked would not be the pattern
    // run: "OS ^Lin" gives "^Lin" in both.
    const size_t blank = value.find(' ');
    value = blank == std::string_view::npos ? std::string_view() : value.substr(blank + 1);
  }
  return value;
}

// The first leaf of filter on a column the table lacks, or whose pattern
// does not compile: either would answer no row as if none matched, where
// it is the client's mistake.
base::Status CheckFilter(std::string_view header, const Table& table, const FilterExpr& filter) {
  if (const auto* leaf = std::get_if<FilterLeaf>(&filter.node)) {
    const int index = ColumnIndex(table.columns, leaf->column);
    if (index == kMissing) return NoSuchColumn(header, table.name, leaf->column);
    const std::optional<std::string_view> pattern =
        PatternOf(*leaf, table.columns[static_cast<size_t>(index)]);
    if (!pattern) return base::OkStatus();
    re2::RE2::Options options;
    options.set_log_errors(false);
    const bool fold = leaf->op == Op::kMatchFold || leaf->op == Op::kNotMatchFold;
    // Carries the same "(?i)" prefix that the matcher adds, so what compiles here compiles there.
    // The error below quotes the pattern as the client wrote it, without the prefix.
    const re2::RE2 re((fold ? "(?i)" : "") + std::string(*pattern), options);
    if (re.ok()) return base::OkStatus();
    return base::Error::Wrapping(
        absl::StrFormat("livestatus: %s: invalid regular expression %s: %s", std::string(header),
                        base::Quote(*pattern), re.error()),
        {kErrBadQuery});
  }
  // Goes through the children in order and returns the first error, so the client hears of the
  // leftmost mistake.
  auto each = [&](const std::vector<FilterExpr>& exprs) -> base::Status {
    for (const FilterExpr& e : exprs) {
      if (base::Status st = CheckFilter(header, table, e); !st.ok()) return st;
    }
    return base::OkStatus();
  };
  if (const auto* all = std::get_if<FilterAnd>(&filter.node)) return each(all->exprs);
  if (const auto* any = std::get_if<FilterOr>(&filter.node)) return each(any->exprs);
  const auto& neg = std::get<FilterNot>(filter.node);
  return neg.expr ? CheckFilter(header, table, *neg.expr) : base::OkStatus();
}

// The filter a count counts by.
FilterExpr CountFilter(const StatSpec& spec) {
  if (spec.combined) return *spec.combined;
  return NewFilterLeaf(spec.column, spec.op, spec.value);
}

base::Error NotNumeric(std::string_view column) {
  return base::Error(absl::StrFormat("livestatus: column %s is not numeric", base::Quote(column)));
}

base::Result<Value> Fold(const StatSpec& spec, std::span<const Column> columns,
                         std::span<const Row* const> rows) {
  const int index = ColumnIndex(columns, spec.column);
  double sum = 0, squares = 0, inverses = 0, lo = 0, hi = 0;
  bool all_ints = true;
  // All the running values are kept in one pass, whichever aggregate is asked for. One cell that
  // is missing or not a number ends the fold with an error, and a missing column shows up the same
  // way at the first row.
  for (size_t k = 0; k < rows.size(); ++k) {
    const Value* v = Cell(*rows[k], index);
    if (v == nullptr || (v->kind() != ValueKind::kInt && v->kind() != ValueKind::kFloat)) {
      return NotNumeric(spec.column);
    }
    const double x = v->kind() == ValueKind::kInt ? static_cast<double>(v->i()) : v->f();
    all_ints = all_ints && v->kind() == ValueKind::kInt;
    sum += x;
    squares += x * x;
    inverses += 1 / x;
    lo = k == 0 ? x : std::min(lo, x);
    hi = k == 0 ? x : std::max(hi, x);
  }
  // Must come before the divisions by n, which would be 0 / 0 here.
  if (rows.empty()) return NewFloatValue(0);
  const auto n = static_cast<double>(rows.size());
  switch (spec.agg) {
    case AggKind::kAvg:
      return NewFloatValue(sum / n);
    // Divides by n, not n - 1. For 1 and 3 the sum is 4 and the squares 10, so the mean is 2, the
    // variance 10 / 2 - 4 = 1 and the result 1.
    case AggKind::kStd: {
      // Rounding can take the variance of equal values just below zero.
      const double mean = sum / n;
      return NewFloatValue(std::sqrt(std::max(0.0, squares / n - mean * mean)));
    }
    case AggKind::kSumInv:
      return NewFloatValue(inverses);
    case AggKind::kAvgInv:
      return NewFloatValue(inverses / n);
    default:
      break;
  }
  // Sum, min and max are left at this point, as Stats handles counts itself. The ints 2 and 3 sum
  // to the int 5; with 3.0 in place of 3 the sum is the float 5.
  const double r = spec.agg == AggKind::kSum ? sum : spec.agg == AggKind::kMin ? lo : hi;
  // 2^63 itself is out of range, so the conversion is defined only below it.
  if (all_ints && r >= -0x1p63 && r < 0x1p63) return NewIntValue(static_cast<int64_t>(r));
  return NewFloatValue(r);
}

base::Result<std::vector<Value>> Stats(std::span<const StatSpec> specs,
                                       std::span<const Column> columns,
                                       std::span<const Row* const> rows, RegexCache& regexes) {
  std::vector<Value> out;
  out.reserve(specs.size());
  for (const StatSpec& spec : specs) {
    if (spec.agg != AggKind::kCount) {
      ORVEL_ASSIGN_OR_RETURN(Value v, Fold(spec, columns, rows));
      out.push_back(std::move(v));
      continue;
    }
    // CountFilter returns a copy, and the matcher's nodes view its strings, so the copy needs a
    // name and must be declared before the matcher.
    const FilterExpr filter = CountFilter(spec);
    const Matcher m(filter, columns, regexes);
    int64_t count = 0;
    for (const Row* row : rows) count += m.Pass(*row) ? 1 : 0;
    out.push_back(NewIntValue(count));
  }
  return out;
}

}  // namespace

bool Evaluate(const FilterExpr& filter, std::span<const Column> columns, const Row& row) {
  RegexCache regexes;
  return Matcher(filter, columns, regexes).Pass(row);
}

base::Result<std::vector<Value>> EvaluateStats(std::span<const StatSpec> specs,
                                               std::span<const Column> columns,
                                               std::span<const Row> rows) {
  // Stats takes pointers so that the groups of a query can be passed as subsets without copying
  // rows.
  std::vector<const Row*> all;
  all.reserve(rows.size());
  for (const Row& row : rows) all.push_back(&row);
  RegexCache regexes;
  return Stats(specs, columns, all, regexes);
}

namespace {

// One query readied for its table: the filter compiled, the columns its
// rows must hold, and the answer's columns by position.
struct Plan {
  // Points into the Tables given to Prepare, which must outlive the plan, as must the query that
  // the request and the matcher refer to.
  const Table* table = nullptr;
  RegexCache regexes;  // before m, which points into it
  std::optional<Matcher> m;
  RowRequest request;
  std::vector<int> picks;  // also the grouping columns of a stats query
  std::vector<std::string> names;
  bool header = false;

  Plan() = default;
  Plan(const Plan&) = delete;  // request.passes points at m
  Plan& operator=(const Plan&) = delete;

  // A table without a row producer yields null, which Execute reads as no rows.
  RowList Fetch() const { return table->rows ? table->rows(request) : nullptr; }
};

base::Status PickColumns(const Table& table, const Query& query, Plan& plan) {
  for (const std::string& name : query.columns) {
    const int index = ColumnIndex(table.columns, name);
    if (index == kMissing) {
      return base::Error::Wrapping(kErrUnknownColumn.Text() + ": " + base::Quote(name),
                                   {kErrUnknownColumn});
    }
    plan.names.push_back(name);
    plan.picks.push_back(index);
  }
  return base::OkStatus();
}

// Fills plan in place and fetches nothing. The filter is checked first, then the stats, then the
// columns, so a query with several mistakes reports them in that order.
base::Status Prepare(const Tables& tables, const Query& query, Plan& plan) {
  const auto found = tables.find(query.table);
  if (found == tables.end()) {
    return base::Error::Wrapping(kErrUnknownTable.Text() + ": " + base::Quote(query.table),
                                 {kErrUnknownTable});
  }
  const Table& table = found->second;
  plan.table = &table;
  if (query.filter) {
    if (base::Status st = CheckFilter("Filter", table, *query.filter); !st.ok()) return st;
  }
  for (const StatSpec& spec : query.stats) {
    if (spec.agg != AggKind::kCount) {
      if (ColumnIndex(table.columns, spec.column) == kMissing) {
        return NoSuchColumn("Stats", table.name, spec.column);
      }
    } else if (base::Status st = CheckFilter("Stats", table, CountFilter(spec)); !st.ok()) {
      return st;
    }
  }
  RowRequest& request = plan.request;
  // Built only after CheckFilter has accepted the filter, so each leaf has its column and each
  // pattern compiles.
  if (query.filter) plan.m.emplace(*query.filter, table.columns, plan.regexes);
  request.reads.assign(table.columns.size(), false);
  request.tested.assign(table.columns.size(), false);
  request.auth_user = query.auth_user ? &*query.auth_user : nullptr;
  request.time_offset = query.time_offset;
  if (plan.m) {
    MarkFilter(*query.filter, table.columns, request.tested);
    // tested stays limited to the filter's columns, while reads goes on to take in those of the
    // stats and of the answer. A producer can thus tell what it needs to decide on a row from what
    // it needs to fill one.
    request.reads = request.tested;
    request.passes = [&m = *plan.m](const Row& row) { return m.Pass(row); };
  }
  if (!query.stats.empty()) {
    for (const StatSpec& spec : query.stats) {
      if (spec.agg == AggKind::kCount) {
        MarkFilter(CountFilter(spec), table.columns, request.reads);
      } else {
        // The index cannot be kMissing, since the loop above has already refused a query with such
        // a column.
        request.reads[static_cast<size_t>(ColumnIndex(table.columns, spec.column))] = true;
      }
    }
    ORVEL_RETURN_IF_ERROR(PickColumns(table, query, plan));
    for (int index : plan.picks) request.reads[static_cast<size_t>(index)] = true;
    // Without grouping columns the names stay empty. With the column "state" and two stats they
    // become state, stats_1, stats_2, matching the order in which Execute lays out the cells.
    if (!plan.names.empty()) {
      for (size_t i = 0; i < query.stats.size(); ++i) {
        plan.names.push_back(absl::StrCat("stats_", i + 1));
      }
    }
    plan.header = !plan.picks.empty() && query.column_headers == ColumnHeadersMode::kOn;
    return base::OkStatus();
  }
  if (query.columns.empty()) {
    for (size_t i = 0; i < table.columns.size(); ++i) {
      plan.names.push_back(table.columns[i].name);
      plan.picks.push_back(static_cast<int>(i));
    }
  } else {
    ORVEL_RETURN_IF_ERROR(PickColumns(table, query, plan));
  }
  plan.header = query.column_headers == ColumnHeadersMode::kOn ||
                (query.columns.empty() && query.column_headers != ColumnHeadersMode::kOff);
  for (int index : plan.picks) request.reads[static_cast<size_t>(index)] = true;
  return base::OkStatus();
}

// Passes rows on until the query's limit, if it has one, is reached.
class LimitedSink final : public RowSink {
 public:
  // A limit of 0 or below means none and is held as -1.
  LimitedSink(RowSink& sink, int64_t limit) : sink_(sink), left_(limit > 0 ? limit : -1) {}

  void String(std::string_view text) override { sink_.String(text); }
  void Int(int64_t v) override { sink_.Int(v); }
  void Put(const Value& v) override { sink_.Put(v); }
  // The row has already reached the sink when it is counted. With a limit of 2, left_ falls to 1
  // after the first row and asks for more, then to 0 after the second and returns false. A false
  // from the sink itself is passed on as well.
  bool EndRow() override {
    const bool more = sink_.EndRow();
    return left_ < 0 ? more : --left_ > 0 && more;
  }

 private:
  RowSink& sink_;
  int64_t left_;  // rows the limit leaves, or -1 without a limit
};

// The cells of the grouping columns, compared cell by cell.
struct GroupKeyLess {
  // Compares the cells and not their addresses: equal cells of two rows lie at different
  // addresses, and ordering by pointer would give each row a group of its own. The first cell that
  // differs decides.
  bool operator()(const std::vector<const Value*>& a, const std::vector<const Value*>& b) const {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (*a[i] < *b[i]) return true;
      if (*b[i] < *a[i]) return false;
    }
    return a.size() < b.size();
  }
};

}  // namespace

base::Result<QueryResult> Execute(const Tables& tables, const Query& query) {
  Plan plan;
  ORVEL_RETURN_IF_ERROR(Prepare(tables, query, plan));
  const std::vector<Row> none;
  // Static because cells may point at it in a result that outlives this call.
  static const Value kLacking;  // what a row without the column answers

  QueryResult result;
  if (!query.stats.empty()) {
    // Kept in the result from the start, since the row and cell pointers gathered below go into
    // it.
    result.source_ = plan.Fetch();
    std::vector<const Row*> kept;
    for (const Row& row : result.source_ ? *result.source_ : none) {
      // Rows are tested here even though the request carried the same test, so the answer does not
      // depend on the producer having applied it.
      if (!plan.m || plan.m->Pass(row)) kept.push_back(&row);
    }
    // With no rows kept, this branch still answers one row, with each count 0, whereas the grouped
    // form below has no groups and answers none.
    if (plan.picks.empty()) {
      ORVEL_ASSIGN_OR_RETURN(result.made_,
                             Stats(query.stats, plan.table->columns, kept, plan.regexes));
      result.width_ = result.made_.size();
      result.size_ = 1;
      // Moving the result hands over the vector's buffer, so these pointers stay good in the
      // caller's copy.
      for (const Value& v : result.made_) result.cells_.push_back(&v);
      return result;
    }
    // One row per distinct combination of the grouping cells, in their
    // order, each followed by the aggregates of its rows.
    std::map<std::vector<const Value*>, std::vector<const Row*>, GroupKeyLess> groups;
    for (const Row* row : kept) {
      std::vector<const Value*> key;
      key.reserve(plan.picks.size());
      for (int index : plan.picks) {
        const Value* v = Cell(*row, index);
        key.push_back(v ? v : &kLacking);
      }
      groups[std::move(key)].push_back(row);
    }
    std::vector<std::vector<Value>> aggregates;
    aggregates.reserve(groups.size());
    for (const auto& [key, rows] : groups) {
      ORVEL_ASSIGN_OR_RETURN(std::vector<Value> values,
                             Stats(query.stats, plan.table->columns, rows, plan.regexes));
      aggregates.push_back(std::move(values));
    }
    // made_ must not grow while cells point into it.
    result.made_.reserve(groups.size() * query.stats.size());
    for (std::vector<Value>& values : aggregates) {
      for (Value& v : values) result.made_.push_back(std::move(v));
    }
    result.columns_ = std::move(plan.names);
    result.header_ = plan.header;
    result.width_ = plan.picks.size() + query.stats.size();
    // Runs on across groups. Both loops walk the map in the same order, so with three stats the
    // second group takes made_[3] to made_[5].
    size_t made = 0;
    for (const auto& [key, rows] : groups) {
      result.cells_.insert(result.cells_.end(), key.begin(), key.end());
      for (size_t i = 0; i < query.stats.size(); ++i)
        result.cells_.push_back(&result.made_[made++]);
      ++result.size_;
    }
    return result;
  }

  result.columns_ = std::move(plan.names);
  result.header_ = plan.header;
  result.width_ = plan.picks.size();
  result.source_ = plan.Fetch();
  const std::vector<Row>& rows = result.source_ ? *result.source_ : none;
  // Only the pages written are backed, so room for every row costs little.
  size_t most = rows.size();
  // Reserving by the smaller of the two numbers keeps a small limit on a large table from asking
  // for room it cannot use.
  if (query.limit > 0) most = std::min<uint64_t>(most, static_cast<uint64_t>(query.limit));
  result.cells_.reserve(most * plan.picks.size());
  for (const Row& row : rows) {
    if (plan.m && !plan.m->Pass(row)) continue;
    for (int index : plan.picks) {
      const Value* v = Cell(row, index);
      result.cells_.push_back(v ? v : &kLacking);
    }
    ++result.size_;
    // Tested after the row is added and only for rows that passed, so the limit counts answered
    // rows and the scan ends at the last one.
    if (query.limit > 0 && result.size_ >= static_cast<uint64_t>(query.limit)) break;
  }
  return result;
}

base::Status Execute(const Tables& tables, const Query& query, ResultSink& sink) {
  if (query.stats.empty()) {
    const auto found = tables.find(query.table);
    // Streaming is for plain rows only, as aggregates need their rows gathered first. An unknown
    // table falls through to the other Execute, which reports it.
    if (found != tables.end() && found->second.write) {
      Plan plan;
      ORVEL_RETURN_IF_ERROR(Prepare(tables, query, plan));
      // Comes after Prepare, so that a failing query leaves the sink untouched.
      sink.Begin(plan.names, plan.header);
      LimitedSink limited(sink, query.limit);
      // The rows are not tested again on this path: the write function gets the filter as
      // request.passes and is the one to apply it. It also learns of the limit only through
      // EndRow.
      plan.table->write(plan.request, plan.picks, limited);
      return base::OkStatus();
    }
  }
  // The whole answer is built before Begin, because a stats query can still fail while folding its
  // rows.
  ORVEL_ASSIGN_OR_RETURN(QueryResult result, Execute(tables, query));
  sink.Begin(result.columns(), result.header());
  for (size_t r = 0; r < result.size(); ++r) {
    for (const Value* v : result.row(r)) sink.Put(*v);
    sink.EndRow();
  }
  return base::OkStatus();
}

}  // namespace orvel::livestatus
