/*
 * Parses a range text into two bounds and an inside flag, tests values against them and prints
 * them back. NewThreshold does the checking, and the other methods rely on its ordered, non-NaN
 * bounds.
 */
#include "exec/threshold.h"

#include <cmath>
#include <optional>

#include "absl/strings/str_cat.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "exec/number.h"

namespace orvel::exec {

bool Threshold::Violated(double v) const {
  if (!is_set_) return false;
  // Both comparisons are false for NaN, so it violates a plain range but not an "@" one.
  const bool in = lo_ <= v && v <= hi_;
  return inside_ ? in : !in;
}

Threshold Threshold::Scale(double f) const {
  if (!is_set_) return *this;
  // Skips the parser's order check; a positive, finite f keeps lo <= hi and leaves infinite ends
  // infinite.
  return Threshold(lo_ * f, hi_ * f, inside_);
}

std::string Threshold::String() const {
  if (!is_set_) return "";
  std::string out = inside_ ? "@" : "";
  if (std::isinf(lo_) && lo_ < 0) {
    absl::StrAppend(&out, "~:", base::FormatFloatPlain(hi_));
  } else if (std::isinf(hi_) && hi_ > 0) {
    absl::StrAppend(&out, base::FormatFloatPlain(lo_), ":");
  } else {
    absl::StrAppend(&out, base::FormatFloatPlain(lo_), ":", base::FormatFloatPlain(hi_));
  }
  return out;
}

base::Result<Threshold> NewThreshold(std::string_view spec) {
  if (spec.empty()) return Threshold();
  bool inside = false;
  std::string_view r = spec;
  if (r.front() == '@') {
    inside = true;
    r.remove_prefix(1);
  }
  // Copies r after the "@" is gone, so it must stay below that step.
  const auto fail = [r](const base::Error& cause) {
    return base::Wrap(cause, "threshold spec " + base::Quote(r));
  };

  double lo = 0;
  std::optional<std::string_view> hi_text = r;  // nullopt: open upwards
  if (r.size() >= 2 && r.starts_with("~:")) {
    lo = -std::numeric_limits<double>::infinity();
    hi_text = r.substr(2);
  } else if (size_t colon = r.find(':'); colon != std::string_view::npos) {
    base::Result<double> l = detail::ReadNumber(r.substr(0, colon));
    if (!l.ok()) return fail(l.error());
    lo = *l;
    hi_text = r.substr(colon + 1);
    // "10:" is open upwards, whereas "~:" keeps its empty text and fails in ReadNumber.
    if (hi_text->empty()) hi_text.reset();
  }
  double hi = std::numeric_limits<double>::infinity();
  if (hi_text) {
    base::Result<double> h = detail::ReadNumber(*hi_text);
    if (!h.ok()) return fail(h.error());
    hi = *h;
  }
  // Also catches a bare negative: "-1" means 0..-1.
  if (hi < lo) {
    return base::Error(absl::StrCat("threshold spec ", base::Quote(r), ": lower bound ",
                                    base::FormatFloatG(lo), " exceeds upper bound ",
                                    base::FormatFloatG(hi)));
  }
  return Threshold(lo, hi, inside);
}

}  // namespace orvel::exec
