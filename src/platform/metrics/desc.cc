/*
 * Checks the metric name and label names once, when a description is built, and stores the first
 * failure with the data in a constant Rep. Copies share that Rep, so a description and its error
 * cannot drift apart. WithProblem therefore builds a second Rep instead of altering the first, and
 * leaves an earlier problem in place.
 */
#include "platform/metrics/desc.h"

#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/strings.h"

namespace orvel::platform::metrics {
namespace {

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

base::Error Problem(std::string_view name, std::string_view problem) {
  return base::Error::Wrapping(
      absl::StrFormat("metrics: metric %s: %s", base::Quote(name), base::ToAbsl(problem)),
      {kErrInvalidDesc});
}

base::Status Check(const std::string& name, const std::vector<std::string>& label_names) {
  if (!ValidMetricName(name)) return Problem(name, "invalid name");
  absl::flat_hash_set<std::string_view> seen;
  for (const std::string& label : label_names) {
    if (!ValidLabelName(label)) {
      return Problem(name, absl::StrCat("invalid label name ", base::Quote(label)));
    }
    // Prometheus keeps names beginning "__" for itself.
    if (absl::StartsWith(label, "__")) {
      return Problem(name, absl::StrCat("label name ", base::Quote(label), " is reserved"));
    }
    // The set holds views into label_names, which Check leaves untouched. For {"zone", "kind",
    // "zone"} the third insert finds the name taken.
    if (!seen.insert(label).second) {
      return Problem(name, absl::StrCat("duplicate label name ", base::Quote(label)));
    }
  }
  return base::OkStatus();
}

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit passes from the second character on: "x1" is valid, "1x" is not.
    if (!Letter(c) && c != ':' && (i == 0 || !Digit(c))) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!Letter(c) && (i == 0 || !Digit(c))) return false;
  }
  return true;
}

Desc::Desc(std::string name, std::string help, std::vector<std::string> label_names) {
  // Check has to run before the moves below, which take the strings out of name and label_names.
  base::Status err = Check(name, label_names);
  rep_ = std::make_shared<const Rep>(
      Rep{std::move(name), std::move(help), std::move(label_names), std::move(err)});
}

bool operator==(const Desc& a, const Desc& b) {
  if (a.rep_ == b.rep_) return true;
  // Err is left out of the comparison.
  return a.Name() == b.Name() && a.Help() == b.Help() && a.LabelNames() == b.LabelNames();
}

Desc Desc::WithProblem(std::string_view problem) const {
  if (!Err().ok()) return *this;
  return Desc(
      std::make_shared<const Rep>(Rep{Name(), Help(), LabelNames(), Problem(Name(), problem)}));
}

}  // namespace orvel::platform::metrics
