/*
 * Keeps the metric families known by name together with the collector that owns each, and reads
 * them into one sorted snapshot. Register checks all the descriptions a collector gives before it
 * stores one, then files each under its name with the collector's index. Gather runs the
 * collectors in the order they were registered and holds their series against that table, so a
 * collector cannot add to a family it did not register. One lock guards both tables, exclusive in
 * Register and shared in Gather. The first problem ends a Gather with an error and no partial
 * result.
 */
#include "platform/metrics/registry.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace orvel::platform::metrics {
namespace {

base::Error Problem(std::string_view name, std::string_view problem) {
  return base::Error(
      absl::StrFormat("metrics: metric %s: %s", base::Quote(name), base::ToAbsl(problem)));
}

// Names one series in an error, as {region="west",code="ok"}. It indexes label_values by
// label_names, so the counts must already agree; Gather checks that as it collects.
std::string SeriesText(const std::vector<std::string>& label_names,
                       const std::vector<std::string>& label_values) {
  std::vector<std::string> pairs;
  for (size_t i = 0; i < label_names.size(); ++i) {
    pairs.push_back(absl::StrCat(label_names[i], "=", base::Quote(label_values[i])));
  }
  return absl::StrCat("{", absl::StrJoin(pairs, ","), "}");
}

// Sorts through an index: a Metric is large to move and compares slowly.
void SortByLabelValues(std::vector<Metric>& metrics) {
  std::vector<uint32_t> order(metrics.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // The comparison reads label_values in place, so nothing may be moved out of metrics until the
  // sort is done.
  std::sort(order.begin(), order.end(), [&metrics](uint32_t a, uint32_t b) {
    return metrics[a].label_values < metrics[b].label_values;
  });
  std::vector<Metric> sorted;
  sorted.reserve(metrics.size());
  for (uint32_t i : order) sorted.push_back(std::move(metrics[i]));
  metrics = std::move(sorted);
}

}  // namespace

base::Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (collector == nullptr) return base::Error("metrics: register: nil collector");
  std::vector<Desc> descs;
  // Called before mu_ is taken, so a slow Describe does not hold up a Gather.
  collector->Describe(descs);
  base::WriterMutexLock lock(mu_);
  // These views point into descs, which must stay unmoved until the checks are over.
  absl::flat_hash_set<std::string_view> names;
  for (const Desc& desc : descs) {
    if (!desc.Err().ok()) return desc.Err();
    // The first test finds names of earlier collectors, the second a name this collector describes
    // twice.
    if (descs_.contains(desc.Name()) || !names.insert(desc.Name()).second) {
      return base::Error::Wrapping(
          absl::StrFormat("metrics: metric %s: already registered", base::Quote(desc.Name())),
          {kErrAlreadyRegistered});
    }
  }
  // Nothing has been stored up to here, so a failed check leaves the registry as it was. The index
  // stays right because collectors are appended and never removed.
  const size_t index = collectors_.size();
  collectors_.push_back(std::move(collector));
  for (Desc& desc : descs) {
    // Copied out first, because the next statement moves desc, and its name with it.
    std::string name = desc.Name();
    descs_.emplace(std::move(name), Entry{std::move(desc), index});
  }
  return base::OkStatus();
}

void Registry::MustRegister(std::shared_ptr<Collector> collector) {
  const base::Status st = Register(std::move(collector));
  if (st.ok()) return;
  // _Exit does not flush stdio, so output still buffered would be lost without this.
  std::fflush(nullptr);
  std::fprintf(stderr, "%s\n", st.error().Text().c_str());
  std::fflush(stderr);
  // Before anything runs there is nothing to unwind, and a core dump of a
  // configuration mistake helps nobody.
  std::_Exit(1);
}

base::Result<std::vector<MetricFamily>> Registry::Gather() const {
  base::ReaderMutexLock lock(mu_);
  std::vector<MetricFamily> families;
  absl::flat_hash_map<std::string_view, size_t> family_of;  // name -> index into families
  std::vector<ConstMetric> collected;
  for (size_t c = 0; c < collectors_.size(); ++c) {
    collected.clear();
    // Runs under the shared lock, so a Collect must not register anything with this registry:
    // Register would wait for the lock this call holds.
    ORVEL_RETURN_IF_ERROR(collectors_[c]->Collect(collected));
    // Series of one family come in runs; check its description once a run.
    const Desc* last_desc = nullptr;
    MetricFamily* family = nullptr;
    for (ConstMetric& m : collected) {
      if (last_desc == nullptr || !(*last_desc == m.desc)) {
        const std::string& name = m.desc.Name();
        auto entry = descs_.find(name);
        // The index test catches a family that exists but belongs to another collector.
        if (entry == descs_.end() || entry->second.collector != c) {
          return Problem(name, "collected but not described by its collector");
        }
        if (!(entry->second.desc == m.desc)) {
          return Problem(name, "collected with a description other than the one registered");
        }
        // The key is a view of the string in descs_, which the lock keeps in place. A view of m's
        // own name would dangle once collected is cleared.
        auto [at, added] = family_of.try_emplace(entry->first, families.size());
        if (added) {
          families.push_back({.name = name,
                              .help = m.desc.Help(),
                              .type = m.type,
                              .label_names = m.desc.LabelNames()});
          // A family's first run is usually all of it (the children of one
          // labelled family).
          size_t run = 1;
          while (&m + run != collected.data() + collected.size() && (&m)[run].desc == m.desc) {
            ++run;
          }
          families.back().metrics.reserve(run);
        }
        // Looked up after the push_back, which may have moved the families. Later growth happens
        // in this same branch, which sets the pointer again.
        family = &families[at->second];
        // Points into collected, so it is reset for each collector. The move of m's labels further
        // down leaves m.desc intact for the next comparison.
        last_desc = &m.desc;
      }
      // The first series collected sets the family's type, and later ones must match it.
      if (m.type != family->type) {
        return Problem(family->name,
                       absl::StrCat("collected as ", base::ToAbsl(MetricTypeName(family->type)),
                                    " and as ", base::ToAbsl(MetricTypeName(m.type))));
      }
      if (m.label_values.size() != family->label_names.size()) {
        return Problem(family->name,
                       absl::StrFormat("%d label values for %d label names", m.label_values.size(),
                                       family->label_names.size()));
      }
      family->metrics.push_back({.label_values = std::move(m.label_values),
                                 .value = m.value,
                                 .histogram = std::move(m.histogram)});
    }
  }

  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (MetricFamily& f : families) {
    SortByLabelValues(f.metrics);
    // Equal label values are neighbours after the sort, so one pass finds them: for "a", "b", "b"
    // it stops at i = 2.
    for (size_t i = 1; i < f.metrics.size(); ++i) {
      if (f.metrics[i - 1].label_values == f.metrics[i].label_values) {
        return Problem(f.name,
                       absl::StrCat("series ", SeriesText(f.label_names, f.metrics[i].label_values),
                                    " collected twice"));
      }
    }
  }
  return families;
}

}  // namespace orvel::platform::metrics
