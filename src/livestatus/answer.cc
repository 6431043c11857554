#include "livestatus/answer.h"

#include "absl/strings/str_format.h"
#include "base/json.h"

namespace orvel::livestatus {
namespace {

// Room for the body as it is when nothing needs escaping, so that a large
// answer is not copied over and over as it grows.
size_t SizeHint(const QueryResult& result) {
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
          n += 21;
      }
    }
  }
  return n;
}

std::string EncodeCSV(const QueryResult& result) {
  std::string out;
  out.reserve(SizeHint(result));
  if (result.header()) {
    const std::vector<std::string>& columns = result.columns();
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out.push_back(';');
      out.append(columns[i]);
    }
    out.push_back('\n');
  }
  for (size_t r = 0; r < result.size(); ++r) {
    const std::span<const Value* const> row = result.row(r);
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out.push_back(';');
      row[i]->AppendRender(out);
    }
    out.push_back('\n');
  }
  return out;
}

std::string EncodeJSON(const QueryResult& result) {
  std::string out;
  out.reserve(SizeHint(result));
  base::JSONWriter w(out);
  w.BeginArray();
  if (result.header()) {
    w.BeginArray();
    for (const std::string& name : result.columns()) w.String(name);
    w.EndArray();
  }
  for (size_t r = 0; r < result.size(); ++r) {
    w.BeginArray();
    for (const Value* v : result.row(r)) v->JSON(w);
    w.EndArray();
  }
  w.EndArray();
  // Value::JSON writes no value that the writer refuses, so the status is ok.
  return out;
}

}  // namespace

std::string Encode(OutputFormat format, const QueryResult& result) {
  return format == OutputFormat::kJSON ? EncodeJSON(result) : EncodeCSV(result);
}

base::Status WriteFramed(ByteWriter& writer, ResponseHeader header, int status,
                         std::string_view body) {
  if (header == ResponseHeader::kFixed16) {
    const std::string line = absl::StrFormat("%03d %11d\n", status, body.size());
    if (base::Status st = writer.Write(line); !st.ok()) {
      return base::Wrap(st, "livestatus: write fixed16 header");
    }
  }
  if (base::Status st = writer.Write(body); !st.ok()) return base::Wrap(st, "livestatus: write body");
  return base::OkStatus();
}

}  // namespace orvel::livestatus
