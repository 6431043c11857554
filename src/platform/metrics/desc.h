#pragma once
// Desc: a metric family's name, help text and label names. A Desc is an
// immutable value, cheap to copy. A problem with it (an invalid name, a bad
// or repeated label name) is kept in Err() and reported when the collector
// that describes it is registered; until then nothing fails.
//
//   metrics::Desc lag("orvel_eventlog_consumer_lag",
//                     "Number of event log entries a follower has not yet applied.",
//                     {"follower"});

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvel::platform::metrics {

// The cause of every error for an unusable description; the text names the
// metric and the problem.
inline const base::Error kErrInvalidDesc("metrics: invalid metric description");
// The cause of a registration whose metric name is taken.
inline const base::Error kErrAlreadyRegistered("metrics: already registered");

class Desc {
 public:
  // Checks name ([a-zA-Z_:][a-zA-Z0-9_:]*) and every label name
  // ([a-zA-Z_][a-zA-Z0-9_]*, not beginning "__", not repeated).
  Desc(std::string name, std::string help, std::vector<std::string> label_names = {});

  const std::string& Name() const { return rep_->name; }
  const std::string& Help() const { return rep_->help; }
  const std::vector<std::string>& LabelNames() const { return rep_->label_names; }
  // Ok, or why the description is unusable (wrapping kErrInvalidDesc):
  //   metrics: metric "bad-name": invalid name
  //   metrics: metric "orvel_x": invalid label name "1zone"
  //   metrics: metric "orvel_x": label name "__x" is reserved
  //   metrics: metric "orvel_x": duplicate label name "zone"
  const base::Status& Err() const { return rep_->err; }

  // Same name, help text and label names.
  friend bool operator==(const Desc& a, const Desc& b);

  // This description with problem as its Err, unless it has one already:
  // for kinds of metric that restrict it further (a histogram's "le").
  Desc WithProblem(std::string_view problem) const;

 private:
  struct Rep {
    std::string name;
    std::string help;
    std::vector<std::string> label_names;
    base::Status err;
  };
  explicit Desc(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Whether name may name a metric family, or a label.
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

}  // namespace orvel::platform::metrics
