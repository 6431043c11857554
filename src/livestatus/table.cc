#include "livestatus/table.h"

#include <cmath>

#include "absl/strings/str_cat.h"
#include "base/json.h"
#include "base/strconv.h"

namespace orvel::livestatus {

const std::string& Value::str() const {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmpty;
}

int64_t Value::i() const {
  const auto* v = std::get_if<int64_t>(&v_);
  return v ? *v : 0;
}

double Value::f() const {
  const auto* v = std::get_if<double>(&v_);
  return v ? *v : 0;
}

const std::vector<std::string>& Value::list() const {
  static const std::vector<std::string> kEmpty;
  const auto* l = std::get_if<std::vector<std::string>>(&v_);
  return l ? *l : kEmpty;
}

void Value::AppendRender(std::string& out) const {
  switch (kind()) {
    case ValueKind::kString:
      out.append(std::get<std::string>(v_));
      break;
    case ValueKind::kInt:
      absl::StrAppend(&out, std::get<int64_t>(v_));
      break;
    case ValueKind::kFloat:
      out.append(base::FormatFloatPlain(std::get<double>(v_)));
      break;
    case ValueKind::kList: {
      const auto& items = std::get<std::vector<std::string>>(v_);
      for (size_t k = 0; k < items.size(); ++k) {
        if (k > 0) out.push_back(',');
        out.append(items[k]);
      }
      break;
    }
  }
}

std::string Value::Render() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  std::string out;
  AppendRender(out);
  return out;
}

void Value::JSON(base::JSONWriter& w) const {
  switch (kind()) {
    case ValueKind::kString:
      w.String(std::get<std::string>(v_));
      break;
    case ValueKind::kInt:
      w.Int(std::get<int64_t>(v_));
      break;
    case ValueKind::kFloat:
      if (const double f = std::get<double>(v_); std::isfinite(f)) {
        w.Double(f);
      } else {
        w.Null();
      }
      break;
    case ValueKind::kList:
      w.BeginArray();
      for (const std::string& item : std::get<std::vector<std::string>>(v_)) w.String(item);
      w.EndArray();
      break;
  }
}

Value NewStringValue(std::string text) {
  Value v;
  v.v_.emplace<std::string>(std::move(text));
  return v;
}

Value NewIntValue(int64_t i) {
  Value v;
  v.v_.emplace<int64_t>(i);
  return v;
}

Value NewFloatValue(double f) {
  Value v;
  v.v_.emplace<double>(f);
  return v;
}

Value NewListValue(std::vector<std::string> items) {
  Value v;
  v.v_.emplace<std::vector<std::string>>(std::move(items));
  return v;
}

}  // namespace orvel::livestatus
