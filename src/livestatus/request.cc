/*
 * Parses one request at a time from a LineReader and, apart from that, scans raw bytes for the
 * place where a request ends. ParseRequest makes a Parser, whose Parse() picks command or query by
 * the first line and hands the lines after it to Header(). Filters gather on a stack that
 * combinators shrink, and what is left at the end is joined by one And. After a first failure,
 * lines are still read to the request's end, but only for their framing. FindRequestEnd follows
 * the same line rules without parsing headers, so a change to how a request ends must be made in
 * both.
 */
#include "livestatus/request.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "livestatus/wire_format.h"

namespace orvel::livestatus {
namespace {

// The blank belongs to the prefix: "COMMAND" alone or followed by a tab is no command, and such a
// request runs to the next empty line. Parse() and FindRequestEnd share this constant, so both
// draw that distinction alike.
constexpr std::string_view kCommandPrefix = "COMMAND ";
constexpr std::string_view kGetPrefix = "GET ";

// The order of entries is free although some texts begin others ("=" and "=~"), because ParseOp
// compares whole texts.
constexpr std::pair<std::string_view, Op> kOps[] = {
    {"=", Op::kEqual},      {"!=", Op::kNotEqual},      {"<", Op::kLess},
    {">", Op::kGreater},    {"<=", Op::kLessOrEqual},   {">=", Op::kGreaterOrEqual},
    {"~", Op::kMatch},      {"!~", Op::kNotMatch},      {"=~", Op::kEqualFold},
    {"~~", Op::kMatchFold}, {"!=~", Op::kNotEqualFold}, {"!~~", Op::kNotMatchFold},
};

// The format must hold exactly one conversion, for a string; arg enters the text quoted, so blanks
// and control characters from the client stay visible in the message.
base::Error Errorf(const absl::FormatSpec<std::string>& format, std::string_view arg) {
  return base::Error(absl::StrFormat(format, base::Quote(arg)));
}

// A filter on the stack, with its nesting depth, so that no deep tree has to
// be walked to check the bound.
struct StackEntry {
  FilterExpr expr;
  // A leaf has depth 1, and a combinator has one more than its deepest member.
  int depth;
};

// The bound also limits the recursion of code that walks a parsed filter, such as operator==
// below.
base::Error TooDeep() {
  return base::Error(
      absl::StrFormat("livestatus: filters nested deeper than %d levels", kMaxFilterDepth));
}

// Column, operator and value, split at the first two blanks; nullopt for
// fewer than two pieces.
struct LeafParts {
  // Views into the text given to SplitLeaf, so they must be copied before that text goes away.
  std::string_view column, op, value;
};
std::optional<LeafParts> SplitLeaf(std::string_view text) {
  const size_t first = text.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  // op first takes all the rest. For "a =  b" it is "=  b", which the next step cuts into op "="
  // and value " b": only one blank separates, and further ones belong to the value. "a  = 1"
  // therefore gets an empty operator, and "a =" an empty value.
  LeafParts parts{text.substr(0, first), text.substr(first + 1), {}};
  if (const size_t second = parts.op.find(' '); second != std::string_view::npos) {
    parts.value = parts.op.substr(second + 1);
    parts.op = parts.op.substr(0, second);
  }
  return parts;
}

base::Result<FilterExpr> ParseFilterLeaf(std::string_view value) {
  std::optional<LeafParts> parts = SplitLeaf(value);
  if (!parts) return Errorf("livestatus: malformed Filter: %s", value);
  base::Result<Op> op = ParseOp(parts->op);
  if (!op.ok()) return base::Wrap(op.error(), "livestatus: Filter: " + base::Quote(value));
  return NewFilterLeaf(std::string(parts->column), *op, std::string(parts->value));
}

// The aggregate words are tried before the text is split as a count, so a first word such as "sum"
// always means the aggregate. All the text after that word is the column: "max b c" takes column
// "b c". Any other first word is the column of a count, as in "state = 2".
base::Result<StatSpec> ParseStatSpec(std::string_view value) {
  const size_t blank = value.find(' ');
  // Without a blank, blank is npos and word is the whole value, so that "sum" alone is reported as
  // malformed rather than tried as a count.
  const std::string_view word = value.substr(0, blank);
  constexpr std::pair<std::string_view, AggKind> kAggs[] = {
      {"sum", AggKind::kSum},      {"min", AggKind::kMin}, {"max", AggKind::kMax},
      {"avg", AggKind::kAvg},      {"std", AggKind::kStd}, {"suminv", AggKind::kSumInv},
      {"avginv", AggKind::kAvgInv}};
  for (const auto& [name, agg] : kAggs) {
    if (word != name) continue;
    const std::string_view column = blank == std::string_view::npos
                                        ? std::string_view()
                                        : base::TrimSpace(value.substr(blank + 1));
    if (column.empty()) return Errorf("livestatus: malformed Stats: %s", value);
    return StatSpec{std::string(column), Op::kEqual, "", agg};
  }
  std::optional<LeafParts> parts = SplitLeaf(value);
  if (!parts) return Errorf("livestatus: malformed Stats: %s", value);
  base::Result<Op> op = ParseOp(parts->op);
  if (!op.ok()) return base::Wrap(op.error(), "livestatus: Stats: " + base::Quote(value));
  return StatSpec{std::string(parts->column), *op, std::string(parts->value), AggKind::kCount};
}

// Replaces the top n entries by one combinator of them, the lowest first.
base::Status Combine(std::vector<StackEntry>& stack, std::string_view count, bool is_and) {
  base::Result<int64_t> n = base::ParseInt64(count);
  if (!n.ok()) return Errorf("livestatus: combinator count %s is not an integer", count);
  // The range check must come before the iterator arithmetic below, which would otherwise step
  // outside the stack. A count of 0 is allowed and pushes a combinator without members.
  if (*n < 0 || static_cast<uint64_t>(*n) > stack.size()) {
    return base::Error(absl::StrFormat(
        "livestatus: combinator requests %d filters, only %d on the stack", *n, stack.size()));
  }
  const auto first = stack.end() - *n;
  std::vector<FilterExpr> members;
  members.reserve(static_cast<size_t>(*n));
  // Stays 0 when no entry is taken, so an empty combinator gets depth 1 like a leaf.
  int depth = 0;
  for (auto it = first; it != stack.end(); ++it) {
    depth = std::max(depth, it->depth);
    members.push_back(std::move(it->expr));
  }
  // By now the members have been moved out of their entries, so after this error the stack must
  // not be used again. Parse() keeps to that: once a failure is set it neither calls Header() nor
  // builds the filter.
  if (depth + 1 > kMaxFilterDepth) return TooDeep();
  stack.erase(first, stack.end());
  stack.push_back(
      {is_and ? NewFilterAnd(std::move(members)) : NewFilterOr(std::move(members)), depth + 1});
  return base::OkStatus();
}

// Leaves out as it was unless value is exactly "on" or "off". Framing() relies on this to keep the
// last valid KeepAlive when a later one is malformed.
base::Status ParseOnOff(std::string_view name, std::string_view value, bool& out) {
  if (value == "on") {
    out = true;
  } else if (value == "off") {
    out = false;
  } else {
    return base::Error(
        absl::StrFormat("livestatus: %s: unknown value %s", name, base::Quote(value)));
  }
  return base::OkStatus();
}

// The filter a count counts rows by.
FilterExpr CountFilter(const StatSpec& spec) {
  // Once combined is set, column, op and value hold only their defaults and must not be read as a
  // test.
  if (spec.combined) return *spec.combined;
  return NewFilterLeaf(spec.column, spec.op, spec.value);
}

// A count made of others, by "StatsAnd", "StatsOr" or "StatsNegate".
StatSpec CombinedCount(FilterExpr expr) {
  // agg stays kCount by default, so the result can itself be combined or negated again.
  StatSpec spec;
  spec.combined = std::move(expr);
  return spec;
}

base::Status ParseSeparators(std::string_view value, Separators& out) {
  const std::vector<std::string_view> fields = base::Fields(value);
  char bytes[4];
  // The number of fields is checked first because the loop indexes fields up to 3; ok then ends
  // the loop at the first bad one.
  bool ok = fields.size() == 4;
  for (size_t i = 0; ok && i < 4; ++i) {
    base::Result<int64_t> n = base::ParseInt64(fields[i]);
    ok = n.ok() && *n >= 0 && *n <= 255;
    // Going through unsigned char keeps the byte's bits for values from 128 to 255, where char may
    // be signed.
    if (ok) bytes[i] = static_cast<char>(static_cast<unsigned char>(*n));
  }
  if (!ok) return Errorf("livestatus: Separators: %s is not four byte values", value);
  // Written only after all four values passed, so a malformed line changes none of them.
  out = Separators{bytes[0], bytes[1], bytes[2], bytes[3]};
  return base::OkStatus();
}

// Holds the state of a single request: the filter stack, the depths of the counts and the place
// where the request began. It must therefore be made anew for each request, just before its first
// byte is read.
class Parser {
 public:
  explicit Parser(LineReader& lines) : lines_(lines), start_(lines.consumed()) {}

  // Has three kinds of outcome. An error means that the input could not be read to the request's
  // end; nullopt means that it ended before a first line; a value is a request read to its end,
  // which may be a BadRequest.
  base::Result<std::optional<Request>> Parse() {
    // Used only until the next call of Next(); what is needed of it is copied into the command,
    // the table name or an error text before that.
    std::string_view first;
    for (;;) {
      ORVEL_ASSIGN_OR_RETURN(std::optional<std::string_view> line, Next());
      if (!line) return std::optional<Request>();
      if (!line->empty()) {
        first = *line;
        break;
      }
    }
    if (first.starts_with(kCommandPrefix)) {
      const std::string_view command = base::TrimSpace(first.substr(kCommandPrefix.size()));
      if (command.empty()) {
        // A command is one line, and commands never end the connection.
        return std::optional<Request>(
            BadRequest{base::Error("livestatus: COMMAND line is missing a command"),
                       ResponseHeader::kOff, true});
      }
      return std::optional<Request>(Command{std::string(command)});
    }
    Query query;
    // The first failure of the request. Once set, it is never replaced, and the lines that follow
    // go to Framing() instead of Header().
    std::optional<base::Error> failure;
    if (!first.starts_with(kGetPrefix)) {
      failure = base::Error(absl::StrFormat("livestatus: expected %s or %s line, got %s",
                                            base::Quote("GET <table>"),
                                            base::Quote("COMMAND <line>"), base::Quote(first)));
    } else {
      query.table = std::string(base::TrimSpace(first.substr(kGetPrefix.size())));
      if (query.table.empty())
        failure = base::Error("livestatus: GET line is missing a table name");
    }

    for (;;) {
      ORVEL_ASSIGN_OR_RETURN(std::optional<std::string_view> line, Next());
      // The end of the input closes a request just as an empty line does. A line of one blank is
      // not empty and goes on to Header(), which rejects it for lack of a colon.
      if (!line || line->empty()) break;
      if (failure) {
        // Read on to the request's end, so that the answer is framed and the
        // connection kept as the client asked.
        Framing(*line, query);
        continue;
      }
      if (base::Status st = Header(*line, query); !st.ok()) failure = st.error();
    }
    // Several filters left over are joined by an implied And, while a single one stays as it is,
    // without a wrapper. The And adds a level and can fail too: a filter of depth 1000 beside a
    // plain leaf would make 1001.
    if (!failure && stack_.size() > 1) {
      if (base::Status st = Combine(stack_, std::to_string(stack_.size()), true); !st.ok()) {
        failure = st.error();
      }
    }
    if (failure) {
      return std::optional<Request>(
          BadRequest{*std::move(failure), query.response_header, query.keep_alive});
    }
    if (!stack_.empty()) query.filter = std::move(stack_[0].expr);
    return std::optional<Request>(std::move(query));
  }

 private:
  // The next line, within the bound on the whole request.
  base::Result<std::optional<std::string_view>> Next() {
    base::Result<std::optional<std::string_view>> line = lines_.ReadLine();
    if (!line.ok()) {
      // A line that is too long is a fault in the request's bytes, so it passes unwrapped and does
      // not match kErrReadRequest.
      if (base::Is(line.error(), kErrLineTooLong)) return line.error();
      return base::Error::Wrapping(kErrReadRequest.Text() + ": " + line.error().Text(),
                                   {kErrReadRequest, line.error()});
    }
    // Counts from start_, so line ends and the empty lines skipped before the first line use up
    // the bound as well.
    if (lines_.consumed() - start_ > kMaxRequestBytes) {
      return base::Error(
          absl::StrFormat("livestatus: request longer than %d bytes", kMaxRequestBytes));
    }
    return line;
  }

  // Applies the line if it is a valid "ResponseHeader" or "KeepAlive".
  static void Framing(std::string_view line, Query& query) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (name == "ResponseHeader" && (value == "off" || value == "fixed16")) {
      query.response_header = value == "off" ? ResponseHeader::kOff : ResponseHeader::kFixed16;
    } else if (name == "KeepAlive") {
      ParseOnOff(name, value, query.keep_alive).IgnoreError();
    }
  }

  // Replaces the top n counts by one count of their combination.
  base::Status CombineStats(std::string_view name, std::string_view count, Query& query) {
    base::Result<int64_t> n = base::ParseInt64(count);
    if (!n.ok()) return Errorf("livestatus: combinator count %s is not an integer", count);
    if (*n < 0 || static_cast<uint64_t>(*n) > query.stats.size()) {
      return base::Error(absl::StrFormat("livestatus: %s requests %d Stats, only %d on the stack",
                                         std::string(name), *n, query.stats.size()));
    }
    const size_t first = query.stats.size() - static_cast<size_t>(*n);
    std::vector<FilterExpr> members;
    int depth = 0;
    for (size_t i = first; i < query.stats.size(); ++i) {
      if (query.stats[i].agg != AggKind::kCount) {
        return base::Error(
            absl::StrFormat("livestatus: %s: only counts combine, not the aggregate of %s",
                            std::string(name), base::Quote(query.stats[i].column)));
      }
      // A copy, not a move, because an aggregate further on can still end the loop with an error.
      members.push_back(CountFilter(query.stats[i]));
      depth = std::max(depth, stat_depths_[i]);
    }
    if (depth + 1 > kMaxFilterDepth) return TooDeep();
    // query.stats and stat_depths_ shrink and grow together; if they differed in length, later
    // depths would belong to the wrong counts.
    query.stats.resize(first);
    stat_depths_.resize(first);
    query.stats.push_back(CombinedCount(name == "StatsAnd" ? NewFilterAnd(std::move(members))
                                                           : NewFilterOr(std::move(members))));
    stat_depths_.push_back(depth + 1);
    return base::OkStatus();
  }

  // Applies one header line to query or to the filter stack. Names are compared exactly and the
  // text before the colon is not trimmed, so "Filter " or "keepalive" counts as unknown and is
  // ignored. The value is trimmed at both ends first: "a = " arrives as "a =", an empty filter
  // value.
  base::Status Header(std::string_view line, Query& query) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return Errorf("livestatus: malformed header line %s", line);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = base::TrimSpace(line.substr(colon + 1));

    if (name == "Columns" || name == "StatsGroupBy") {
      std::vector<std::string_view> fields = base::Fields(value);
      if (fields.size() > kMaxColumns) {
        return base::Error(absl::StrFormat("livestatus: more than %d columns", kMaxColumns));
      }
      // Both names write the same field, and the last line with any names replaces the earlier
      // list. A line without names changes nothing.
      if (!fields.empty()) query.columns.assign(fields.begin(), fields.end());
    } else if (name == "Filter") {
      ORVEL_ASSIGN_OR_RETURN(FilterExpr leaf, ParseFilterLeaf(value));
      stack_.push_back({std::move(leaf), 1});
    } else if (name == "And" || name == "Or") {
      return Combine(stack_, value, name == "And");
    } else if (name == "Negate") {
      if (stack_.empty()) return base::Error("livestatus: Negate: filter stack is empty");
      StackEntry& top = stack_.back();
      // Checked before the entry is touched. Negate adds a level to the top entry in place, and
      // text after its colon is ignored.
      if (top.depth + 1 > kMaxFilterDepth) return TooDeep();
      top.expr = NewFilterNot(std::move(top.expr));
      ++top.depth;
    } else if (name == "Stats") {
      if (query.stats.size() == kMaxStats) {
        return base::Error(absl::StrFormat("livestatus: more than %d Stats headers", kMaxStats));
      }
      ORVEL_ASSIGN_OR_RETURN(StatSpec spec, ParseStatSpec(value));
      query.stats.push_back(std::move(spec));
      stat_depths_.push_back(1);
    } else if (name == "StatsAnd" || name == "StatsOr") {
      return CombineStats(name, value, query);
    } else if (name == "StatsNegate") {
      if (query.stats.empty()) return base::Error("livestatus: StatsNegate: no Stats to negate");
      StatSpec& top = query.stats.back();
      if (top.agg != AggKind::kCount) {
        return Errorf("livestatus: StatsNegate: only counts negate, not the aggregate of %s",
                      top.column);
      }
      if (stat_depths_.back() + 1 > kMaxFilterDepth) return TooDeep();
      // CountFilter(top) copies the filter before top is overwritten. The entry keeps its position
      // in query.stats.
      top = CombinedCount(NewFilterNot(CountFilter(top)));
      ++stat_depths_.back();
    } else if (name == "Limit") {
      base::Result<int64_t> limit = base::ParseInt64(value);
      if (!limit.ok()) return Errorf("livestatus: Limit: %s is not an integer", value);
      query.limit = *limit;
    } else if (name == "OutputFormat") {
      constexpr std::pair<std::string_view, OutputFormat> kFormats[] = {
          {"csv", OutputFormat::kCSV},
          {"json", OutputFormat::kJSON},
          {"python", OutputFormat::kPython},
          {"python3", OutputFormat::kPython3},
          {"wrapped_json", OutputFormat::kWrappedJSON},
      };
      for (const auto& [word, format] : kFormats) {
        if (value != word) continue;
        query.output_format = format;
        // Must return here, since leaving the loop means that no word matched.
        return base::OkStatus();
      }
      return Errorf("livestatus: OutputFormat: unknown value %s", value);
    } else if (name == "ResponseHeader") {
      if (value == "off") {
        query.response_header = ResponseHeader::kOff;
      } else if (value == "fixed16") {
        query.response_header = ResponseHeader::kFixed16;
      } else {
        return Errorf("livestatus: ResponseHeader: unknown value %s", value);
      }
    } else if (name == "KeepAlive") {
      return ParseOnOff(name, value, query.keep_alive);
    } else if (name == "ColumnHeaders") {
      // Parsed into a local because the field has three states: without this header it stays
      // kNotGiven, which differs from an explicit "off".
      bool on = false;
      ORVEL_RETURN_IF_ERROR(ParseOnOff(name, value, on));
      query.column_headers = on ? ColumnHeadersMode::kOn : ColumnHeadersMode::kOff;
    } else if (name == "AuthUser") {
      if (value.empty()) return base::Error("livestatus: AuthUser: missing contact name");
      query.auth_user = std::string(value);
    } else if (name == "Localtime") {
      base::Result<int64_t> t = base::ParseInt64(value);
      if (!t.ok()) return Errorf("livestatus: Localtime: %s is not a time in Unix seconds", value);
      query.localtime = *t;
    } else if (name == "Separators") {
      return ParseSeparators(value, query.separators);
    } else {
      // Clients send headers that other servers know (WaitObject, Offset
      // ...); the answer is what it would be without them.
      query.ignored_headers.emplace_back(name);
    }
    return base::OkStatus();
  }

  // Not owned; it must outlive the parser.
  LineReader& lines_;
  // lines_.consumed() before the first read, the base of the bound on the whole request.
  uint64_t start_;
  // Filters not yet combined, in the order of their lines; the top is at the back.
  std::vector<StackEntry> stack_;
  std::vector<int> stat_depths_;  // of query.stats, as StackEntry::depth
};

}  // namespace

base::Result<Op> ParseOp(std::string_view text) {
  for (const auto& [word, op] : kOps) {
    if (text == word) return op;
  }
  return Errorf("livestatus: unknown operator %s", text);
}

FilterExpr NewFilterLeaf(std::string column, Op op, std::string value) {
  return FilterExpr{FilterLeaf{std::move(column), op, std::move(value)}};
}
FilterExpr NewFilterAnd(std::vector<FilterExpr> exprs) {
  return FilterExpr{FilterAnd{std::move(exprs)}};
}
FilterExpr NewFilterOr(std::vector<FilterExpr> exprs) {
  return FilterExpr{FilterOr{std::move(exprs)}};
}
FilterExpr NewFilterNot(FilterExpr expr) {
  // A FilterExpr cannot contain itself by value, hence the pointer. Copies of a negation share its
  // member, which is why it is const.
  return FilterExpr{FilterNot{std::make_shared<const FilterExpr>(std::move(expr))}};
}

bool operator==(const FilterLeaf& a, const FilterLeaf& b) {
  return a.column == b.column && a.op == b.op && a.value == b.value;
}
bool operator==(const FilterAnd& a, const FilterAnd& b) { return a.exprs == b.exprs; }
bool operator==(const FilterOr& a, const FilterOr& b) { return a.exprs == b.exprs; }
bool operator==(const FilterNot& a, const FilterNot& b) {
  // Guards the dereference below: a missing member equals only another missing one. Otherwise the
  // members are compared by content, not by address.
  if (!a.expr || !b.expr) return a.expr == b.expr;
  return *a.expr == *b.expr;
}
// The variant compares the kinds first and then calls the operator of that kind, which comes back
// here for members.
bool operator==(const FilterExpr& a, const FilterExpr& b) { return a.node == b.node; }

base::Result<std::optional<Request>> ParseRequest(LineReader& lines) {
  return Parser(lines).Parse();
}

std::optional<size_t> FindRequestEnd(std::string_view buffered) {
  RequestScan scan;
  return FindRequestEnd(buffered, scan);
}

// scan.pos moves only past complete lines, so a call that returns nullopt can be repeated with
// more bytes added. The bytes already passed must be the same ones, as they are not searched
// again. After an end is returned the scan still describes the finished request, so the next one
// needs a fresh RequestScan.
std::optional<size_t> FindRequestEnd(std::string_view buffered, RequestScan& scan) {
  for (;;) {
    const size_t nl = buffered.find('\n', scan.pos + scan.scanned);
    if (nl == std::string_view::npos) {
      // Remembers that the open line holds no line feed so far, so the next search starts at the
      // new bytes.
      scan.scanned = buffered.size() - scan.pos;
      // The reader fails a line over the bound once it holds one more byte
      // than the bound and a carriage return.
      if (buffered.size() - scan.pos > kMaxLineBytes + 1) return buffered.size();
      return std::nullopt;
    }
    if (nl + 1 > kMaxRequestBytes + kMaxLineBytes + 2) return nl + 1;
    std::string_view line = buffered.substr(scan.pos, nl - scan.pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    scan.pos = nl + 1;
    scan.scanned = 0;
    // Ends the scan here so that the reader gets the line and reports it.
    if (line.size() > kMaxLineBytes) return scan.pos;
    if (scan.in_query) {
      if (line.empty()) return scan.pos;
      continue;
    }
    if (line.empty()) continue;  // before the first line
    if (line.starts_with(kCommandPrefix)) return scan.pos;
    // Any other first line, even one that Parse() will reject, opens a request that runs to its
    // empty line.
    scan.in_query = true;
  }
}

}  // namespace orvel::livestatus
