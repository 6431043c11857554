/*
 * Reads, renders, orders and builds the typed cells of query answers. The New functions fill the
 * variant of a fresh Value, and the kind that follows from the filled alternative then steers text
 * output, JSON output and comparison. Rendering, JSON and ordering recurse into mixed lists, so
 * nested cells follow the same rules as top-level ones. Dict entries are sorted once, when the
 * value is built, and the later steps rely on that order.
 */
#include "livestatus/table.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "base/json.h"
#include "base/strconv.h"

namespace orvel::livestatus {

// On another kind the reference is to a function-local static, so it never dangles. Otherwise it
// points into this Value and lasts only until the value is changed or destroyed.
const std::string& Value::str() const {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmpty;
}

// Does not convert: a kFloat of 2.5 gives 0 here, not 2.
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

const std::vector<Value>& Value::items() const {
  static const std::vector<Value> kEmpty;
  const auto* l = std::get_if<std::vector<Value>>(&v_);
  return l ? *l : kEmpty;
}

const std::vector<Value::Entry>& Value::entries() const {
  static const std::vector<Entry> kEmpty;
  const auto* d = std::get_if<std::vector<Entry>>(&v_);
  return d ? *d : kEmpty;
}

// An empty string is a scalar, so it gives false.
bool Value::IsEmptyCollection() const {
  switch (kind()) {
    case ValueKind::kList:
      return list().empty();
    case ValueKind::kMixedList:
      return items().empty();
    case ValueKind::kDict:
      return entries().empty();
    default:
      return false;
  }
}

// Appends without clearing out, so one buffer can gather many cells.
void Value::AppendRender(std::string& out, ListSeparators seps) const {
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
        if (k > 0) out.push_back(seps.list);
        out.append(items[k]);
      }
      break;
    }
    case ValueKind::kMixedList: {
      const auto& items = std::get<std::vector<Value>>(v_);
      // An element's own parts take the inner separator.
      const ListSeparators inner{seps.part, seps.part};
      for (size_t k = 0; k < items.size(); ++k) {
        if (k > 0) out.push_back(seps.list);
        // With the default separators, [[web, http], [db, disk]] becomes "web|http,db|disk". Lists
        // nested deeper still would also be joined by seps.part.
        items[k].AppendRender(out, inner);
      }
      break;
    }
    case ValueKind::kDict: {
      const auto& entries = std::get<std::vector<Entry>>(v_);
      for (size_t k = 0; k < entries.size(); ++k) {
        if (k > 0) out.push_back(seps.list);
        out.append(entries[k].first);
        out.push_back(seps.part);
        out.append(entries[k].second);
      }
      break;
    }
  }
}

std::string Value::Render(ListSeparators seps) const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  std::string out;
  AppendRender(out, seps);
  return out;
}

namespace {

// Expects an int or a float; for other kinds f() would give 0.
double Number(const Value& v) {
  return v.kind() == ValueKind::kInt ? static_cast<double>(v.i()) : v.f();
}

}  // namespace

// Int 2 and float 2.0 are neither less than the other, yet operator== tells them apart because it
// compares the kinds too.
bool operator<(const Value& a, const Value& b) {
  const bool a_num = a.kind() == ValueKind::kInt || a.kind() == ValueKind::kFloat;
  const bool b_num = b.kind() == ValueKind::kInt || b.kind() == ValueKind::kFloat;
  if (a_num && b_num) {
    // Two ints are compared as integers because a double cannot tell neighbours above 2^53 apart.
    if (a.kind() == ValueKind::kInt && b.kind() == ValueKind::kInt) return a.i() < b.i();
    return Number(a) < Number(b);
  }
  // kInt and kFloat are adjacent in ValueKind, so numbers compared across the two still sort as
  // one block, after strings and before lists.
  if (a.kind() != b.kind()) return a.kind() < b.kind();
  // The kinds are equal here, so the variant compares contents; for mixed lists that comes back to
  // this operator for each pair of elements.
  return a.v_ < b.v_;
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
    case ValueKind::kMixedList:
      w.BeginArray();
      for (const Value& item : std::get<std::vector<Value>>(v_)) item.JSON(w);
      w.EndArray();
      break;
    case ValueKind::kDict:
      w.BeginObject();
      for (const auto& [key, value] : std::get<std::vector<Entry>>(v_)) w.Key(key).String(value);
      w.EndObject();
      break;
  }
}

// When the value is not a string, emplace destroys the old content before it copies text, so text
// must not point into this value's own list or dict.
void Value::AssignString(std::string_view text) {
  if (auto* s = std::get_if<std::string>(&v_)) {
    s->assign(text);
  } else {
    v_.emplace<std::string>(text);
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

Value NewMixedListValue(std::vector<Value> items) {
  Value v;
  v.v_.emplace<std::vector<Value>>(std::move(items));
  return v;
}

Value NewDictValue(std::vector<Value::Entry> entries) {
  // Comparison goes entry by entry, so sorting makes dicts with the same distinct keys equal
  // whatever order they came in. Duplicate keys are kept, in their given order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Value::Entry& a, const Value::Entry& b) { return a.first < b.first; });
  Value v;
  v.v_.emplace<std::vector<Value::Entry>>(std::move(entries));
  return v;
}

// The default covers kString and any number outside the enum.
std::string_view ColumnTypeName(ColumnType type) {
  switch (type) {
    case ColumnType::kInt:
    case ColumnType::kTime:
      return "int";
    case ColumnType::kFloat:
      return "float";
    case ColumnType::kList:
      return "list";
    case ColumnType::kDict:
      return "dict";
    default:
      return "string";
  }
}

}  // namespace orvel::livestatus
