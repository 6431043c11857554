/*
 * Turns query results into the bytes of an answer and sends them, framed or bare. One sink writes
 * the cells of each output format: Encode replays a finished result into it, while Respond hands
 * it to Execute, which drives it directly. The sink needs Begin first, then each row's cells
 * closed by EndRow, then Finish, since brackets, commas and the row count depend on that order.
 * WriteFramed stands apart and takes a finished body.
 */
#include "livestatus/answer.h"

#include <charconv>
#include <cmath>
#include <span>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace orvel::livestatus {
namespace {

// Room for the body as it is when nothing needs escaping, so that a large
// answer is not copied over and over as it grows.
size_t SizeHint(const QueryResult& result) {
  // Starts with the 2 outer brackets. A name or string adds 3 for two quotes and a comma, and a
  // row 3 for its brackets and comma. Names count even when no header is written, which only
  // reserves a little too much.
  size_t n = 2;
  for (const std::string& name : result.columns()) n += name.size() + 3;
  for (size_t r = 0; r < result.size(); ++r) {
    n += 3;
    for (const Value* v : result.row(r)) {
      switch (v->kind()) {
        case ValueKind::kString:
          n += v->str().size() + 3;
          break;
        case ValueKind::kList:
          n += 3;
          for (const std::string& item : v->list()) n += item.size() + 3;
          break;
        default:
          // Room for the longest int64 and a comma: -9223372036854775808 has 20 characters. Mixed
          // lists and dicts get the same flat 21, so an answer full of them can outgrow the hint
          // and the string then reallocates.
          n += 21;
      }
    }
  }
  return n;
}

// A Python string literal of text that any Python reads the same: ASCII
// only, every other character escaped, invalid UTF-8 as U+FFFD.
void AppendPythonString(std::string& out, std::string_view text, bool unicode_prefix) {
  if (unicode_prefix) out.push_back('u');
  out.push_back('"');
  // Each pass takes one rune off the front. The continue statements below go on with this loop, so
  // a character escaped there never reaches the range checks after the switch.
  while (!text.empty()) {
    const base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(static_cast<size_t>(r.size));
    switch (r.rune) {
      case '\\':
        out.append("\\\\");
        continue;
      case '"':
        out.append("\\\"");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      default:
        break;
    }
    if (r.rune >= 0x20 && r.rune < 0x7f) {
      out.push_back(static_cast<char>(r.rune));
    } else if (r.rune < 0x100) {
      absl::StrAppendFormat(&out, "\\x%02x", static_cast<uint32_t>(r.rune));
    } else if (r.rune < 0x10000) {
      absl::StrAppendFormat(&out, "\\u%04x", static_cast<uint32_t>(r.rune));
    } else {
      absl::StrAppendFormat(&out, "\\U%08x", static_cast<uint32_t>(r.rune));
    }
  }
  out.push_back('"');
}

void AppendPythonValue(std::string& out, const Value& v, bool unicode_prefix) {
  switch (v.kind()) {
    case ValueKind::kString:
      AppendPythonString(out, v.str(), unicode_prefix);
      return;
    case ValueKind::kInt:
      absl::StrAppend(&out, v.i());
      return;
    case ValueKind::kFloat:
      // As in JSON, a float that is not finite has no literal.
      out.append(std::isfinite(v.f()) ? base::FormatFloatJSON(v.f()) : "None");
      return;
    case ValueKind::kList:
      out.push_back('[');
      for (size_t i = 0; i < v.list().size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendPythonString(out, v.list()[i], unicode_prefix);
      }
      out.push_back(']');
      return;
    case ValueKind::kMixedList:
      out.push_back('[');
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendPythonValue(out, v.items()[i], unicode_prefix);
      }
      out.push_back(']');
      return;
    case ValueKind::kDict:
      out.push_back('{');
      for (size_t i = 0; i < v.entries().size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendPythonString(out, v.entries()[i].first, unicode_prefix);
        out.push_back(':');
        AppendPythonString(out, v.entries()[i].second, unicode_prefix);
      }
      out.push_back('}');
      return;
  }
}

// Writes an answer into a string as it comes, in any format.
class BodyWriter final : public ResultSink {
 public:
  BodyWriter(OutputFormat format, const Separators& seps, std::string& out)
      : format_(format), seps_(seps), out_(out), w_(out) {}

  void Begin(std::span<const std::string> columns, bool header) override {
    switch (format_) {
      case OutputFormat::kJSON:
        w_.BeginArray();
        break;
      case OutputFormat::kPython:
      case OutputFormat::kPython3:
        out_.push_back('[');
        break;
      case OutputFormat::kWrappedJSON:
        // The names go beside the rows, which then hold data only.
        w_.BeginObject();
        if (header) {
          w_.Key("columns").BeginArray();
          for (const std::string& name : columns) w_.String(name);
          w_.EndArray();
        }
        w_.Key("data").BeginArray();
        // Leaves before the header code below, so the names are not written again as a first row
        // and rows_ counts data rows only.
        return;
      case OutputFormat::kCSV:
        break;
    }
    if (!header) return;
    // The names take the same path as data cells, so separators and quotes come out alike, and
    // rows_ is 1 afterwards, which puts the comma before the next Python row.
    for (const std::string& name : columns) String(name);
    EndRow();
    header_rows_ = 1;
  }
  void String(std::string_view text) override {
    // Next writes what stands before the cell, so it must be called exactly once per cell and
    // ahead of the cell's text.
    switch (Next()) {
      case Kind::kJSON:
        w_.String(text);
        break;
      case Kind::kPython:
        AppendPythonString(out_, text, format_ == OutputFormat::kPython);
        break;
      case Kind::kCSV:
        out_.append(text);
        break;
    }
  }
  void Int(int64_t v) override {
    if (Next() == Kind::kJSON) {
      w_.Int(v);
    } else {
      // CSV and Python write the same digits. An int64 needs at most 20 characters with its sign,
      // so 24 bytes suffice and the error code of to_chars can be ignored.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v);
      out_.append(buf, r.ptr);
    }
  }
  void Put(const Value& v) override {
    switch (Next()) {
      case Kind::kJSON:
        v.JSON(w_);
        break;
      case Kind::kPython:
        AppendPythonValue(out_, v, format_ == OutputFormat::kPython);
        break;
      case Kind::kCSV:
        v.AppendRender(out_, {seps_.list, seps_.host_service});
        break;
    }
  }
  bool EndRow() override {
    switch (KindOf(format_)) {
      case Kind::kJSON:
        // A row without cells was never opened by Next; opening it here makes it [] rather than a
        // stray closing bracket.
        if (!in_row_) w_.BeginArray();
        w_.EndArray();
        break;
      case Kind::kPython:
        if (!in_row_) OpenRow();
        out_.push_back(']');
        break;
      case Kind::kCSV:
        out_.push_back(seps_.dataset);
        break;
    }
    in_row_ = false;
    ++rows_;
    return true;
  }
  // Ends the answer once every row is in.
  void Finish() {
    // Value::JSON writes no value that the writer refuses, so its status is ok.
    switch (format_) {
      case OutputFormat::kJSON:
        w_.EndArray();
        break;
      case OutputFormat::kPython:
      case OutputFormat::kPython3:
        out_.push_back(']');
        break;
      case OutputFormat::kWrappedJSON:
        w_.EndArray();
        w_.Key("total_count").Uint(rows_ - header_rows_);
        w_.EndObject();
        break;
      case OutputFormat::kCSV:
        break;
    }
  }

 private:
  enum class Kind { kCSV, kJSON, kPython };
  static Kind KindOf(OutputFormat f) {
    switch (f) {
      case OutputFormat::kJSON:
      case OutputFormat::kWrappedJSON:
        return Kind::kJSON;
      case OutputFormat::kPython:
      case OutputFormat::kPython3:
        return Kind::kPython;
      default:
        return Kind::kCSV;
    }
  }

  void OpenRow() {
    // Only the Python formats need this comma; JSONWriter puts in its own.
    if (rows_ > 0) out_.push_back(',');
    out_.push_back('[');
  }

  // Starts the next cell: opens the row first, puts the separator before
  // every cell but a row's first. The kind of text to write.
  Kind Next() {
    const Kind kind = KindOf(format_);
    switch (kind) {
      case Kind::kJSON:
        if (!in_row_) w_.BeginArray();
        break;
      case Kind::kPython:
        if (!in_row_) {
          OpenRow();
        } else {
          out_.push_back(',');
        }
        break;
      case Kind::kCSV:
        if (in_row_) out_.push_back(seps_.field);
        break;
    }
    // Set only after the switch, which needs to know whether this cell is the row's first.
    in_row_ = true;
    return kind;
  }

  const OutputFormat format_;
  const Separators seps_;
  // w_ appends to this same string, so JSON output and direct appends share one buffer, which must
  // outlive the writer.
  std::string& out_;
  base::JSONWriter w_;
  bool in_row_ = false;
  uint64_t rows_ = 0;         // ended so far, the header row included
  uint64_t header_rows_ = 0;  // 1 when the rows began with the names
};

}  // namespace

std::string Encode(OutputFormat format, const QueryResult& result) {
  return Encode(format, Separators(), result);
}

std::string Encode(OutputFormat format, const Separators& separators, const QueryResult& result) {
  std::string out;
  out.reserve(SizeHint(result));
  BodyWriter body(format, separators, out);
  body.Begin(result.columns(), result.header());
  for (size_t r = 0; r < result.size(); ++r) {
    for (const Value* v : result.row(r)) body.Put(*v);
    body.EndRow();
  }
  body.Finish();
  return out;
}

base::Result<std::string> Respond(const Tables& tables, const Query& query) {
  std::string out;
  BodyWriter body(query.output_format, query.separators, out);
  // An error returns before Finish, and the half-written text is dropped with out.
  ORVEL_RETURN_IF_ERROR(Execute(tables, query, body));
  body.Finish();
  return out;
}

base::Status WriteFramed(ByteWriter& writer, ResponseHeader header, int status,
                         std::string_view body) {
  if (header == ResponseHeader::kFixed16) {
    // 3 digits, a blank, 11 padded digits and the line feed make 16 bytes, as long as the status
    // has at most 3 digits and the length at most 11. Status 200 with 12 bytes of body gives 200,
    // ten blanks and 12.
    const std::string line = absl::StrFormat("%03d %11d\n", status, body.size());
    if (base::Status st = writer.Write(line); !st.ok()) {
      return base::Wrap(st, "livestatus: write fixed16 header");
    }
  }
  if (base::Status st = writer.Write(body); !st.ok())
    return base::Wrap(st, "livestatus: write body");
  return base::OkStatus();
}

}  // namespace orvel::livestatus
