/*
 * Turns an argument list into values stored in the caller's variables. Registration writes the
 * default, wraps the variable's address in a typed Value and files that by name in an ordered map.
 * Parse calls ParseOne until it reports the end; ParseOne finds the flag, picks its text and hands
 * it to the Value's Set. A refusal there is wrapped in a message naming the flag, while
 * FlagSet::Set returns the bare reason.
 */
#include "base/flag.h"

#include <cassert>
#include <limits>

#include "absl/strings/str_cat.h"
#include "base/result.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"

namespace orvel::base::flag {
namespace {

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    *p_ = std::string(text);
    return OkStatus();
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

// Accepts one optional sign and then at least one digit, so "", "+" and "-" fail. Only the form is
// checked: a number of any length passes, and IntValue::Set judges its range.
bool IsDecimal(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

class IntValue final : public Value {
 public:
  explicit IntValue(int* p) : p_(p) {}
  Status Set(std::string_view text) override {
    // Only decimal: a leading zero is not an octal prefix here.
    if (!IsDecimal(text)) return kErrParse;
    // The text is known to be decimal here, so a failure is reported as range and not as syntax.
    // 99999999999 fits an int64 but not a 32-bit int, and is caught by the limits.
    Result<int64_t> v = ParseInt64(text);
    if (!v.ok() || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
      return kErrRange;
    }
    *p_ = static_cast<int>(*v);
    return OkStatus();
  }
  std::string String() const override { return absl::StrCat(*p_); }

 private:
  int* p_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override {
    // Only these four spellings count; "TRUE", "yes" and "" are refused, and *p_ is not touched
    // then.
    if (text == "true" || text == "1") {
      *p_ = true;
    } else if (text == "false" || text == "0") {
      *p_ = false;
    } else {
      return kErrParse;
    }
    return OkStatus();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(absl::Duration* p) : p_(p) {}
  Status Set(std::string_view text) override {
    Result<absl::Duration> d = base::ParseDuration(text);
    if (!d.ok()) return kErrParse;
    *p_ = *d;
    return OkStatus();
  }
  std::string String() const override { return base::FormatDuration(*p_); }

 private:
  absl::Duration* p_;
};

}  // namespace

// The value must already hold its default, because default_text is taken from it here; that is why
// the typed methods below store def before they call Add. Initializers in braces run in order, so
// value->String() is done before value is moved away.
void FlagSet::Add(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  Flag f{.name = std::string(name),
         .usage = std::string(usage),
         .default_text = value->String(),
         .value = std::move(value)};
  // The map's pair builds its key before its value, so f.name is copied before f is moved from.
  [[maybe_unused]] bool inserted = flags_.emplace(f.name, std::move(f)).second;
  assert(inserted && "flag registered twice");
}

void FlagSet::String(std::string* target, std::string_view name, std::string_view def,
                     std::string_view usage) {
  *target = std::string(def);
  Add(std::make_unique<StringValue>(target), name, usage);
}

void FlagSet::Int(int* target, std::string_view name, int def, std::string_view usage) {
  *target = def;
  Add(std::make_unique<IntValue>(target), name, usage);
}

void FlagSet::Bool(bool* target, std::string_view name, bool def, std::string_view usage) {
  *target = def;
  Add(std::make_unique<BoolValue>(target), name, usage);
}

void FlagSet::Duration(absl::Duration* target, std::string_view name, absl::Duration def,
                       std::string_view usage) {
  *target = def;
  Add(std::make_unique<DurationValue>(target), name, usage);
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  Add(std::move(value), name, usage);
}

// The pointer refers to the map's own entry, which stays in place when more flags are registered.
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

// The map is ordered by name, so a plain walk gives the sorted list.
std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  out.reserve(flags_.size());
  for (const auto& [name, f] : flags_) out.push_back(&f);
  return out;
}

Status FlagSet::Set(std::string_view name, std::string_view text) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return Error("no such flag -" + std::string(name));
  return it->second.value->Set(text);
}

// ParseOne shortens args from the front, so whatever is left when it returns false is the rest.
// Clearing rest_ first means that a failed Parse leaves Args() empty, not filled from an earlier
// call.
Status FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  for (;;) {
    Result<bool> more = ParseOne(args);
    if (!more.ok()) return more.error();
    if (!*more) break;
  }
  rest_.assign(args.begin(), args.end());
  return OkStatus();
}

Result<bool> FlagSet::ParseOne(std::span<const std::string>& args) {
  if (args.empty()) return false;
  const std::string& arg = args.front();
  // "", "-" and a word without a dash end the reading and stay in args, so they become the first
  // of the remaining arguments.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {
      args = args.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error("bad flag syntax: " + arg);
  }
  args = args.subspan(1);

  bool has_value = false;
  std::string_view value;
  // Splits at the first "=" only: "-s=a=b" gives the name s and the value "a=b". "-s=" gives an
  // empty value that still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when no flag of that name is registered. The value is cut off by now, so "-h=x"
    // asks for help too.
    if (name == "help" || name == "h") return kErrHelp;
    return Error("flag provided but not defined: -" + std::string(name));
  }
  Value& v = *it->second.value;
  if (v.IsBool()) {
    if (!has_value) value = "true";
    if (Status st = v.Set(value); !st.ok()) {
      // The reason goes in as a cause and not just as text, so Is(st, kErrParse) still holds for
      // the wrapped error.
      return Error::Wrapping("invalid boolean value " + Quote(value) + " for -" +
                                 std::string(name) + ": " + st.error().Text(),
                             {st.error()});
    }
    return true;
  }
  // The next argument is taken whatever it looks like, even when it starts with a dash.
  if (!has_value && !args.empty()) {
    value = args.front();
    args = args.subspan(1);
    has_value = true;
  }
  if (!has_value) return Error("flag needs an argument: -" + std::string(name));
  if (Status st = v.Set(value); !st.ok()) {
    return Error::Wrapping("invalid value " + Quote(value) + " for flag -" + std::string(name) +
                               ": " + st.error().Text(),
                           {st.error()});
  }
  return true;
}

}  // namespace orvel::base::flag
