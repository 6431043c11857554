#include "internal/importreport/importreport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "base/time.h"

namespace orvel::importreport {
namespace {

using importer::Entry;
using importer::Kind;

constexpr size_t kMaxExamples = 3;

struct Group {
  std::string_view field;
  std::string_view detail;
  int64_t count = 0;
  std::vector<const importer::Position*> examples;
};

// Groups by (field, detail) in the order of their first entries. The key
// puts a NUL between the two, so that no field and detail run together
// into another pair's key.
std::vector<Group> NewGroups(const std::vector<const Entry*>& entries) {
  std::vector<Group> groups;
  absl::flat_hash_map<std::string, size_t> index;
  for (const Entry* e : entries) {
    std::string key = e->field;
    key.push_back('\0');
    key.append(e->detail);
    auto [it, inserted] = index.try_emplace(std::move(key), groups.size());
    if (inserted) groups.push_back(Group{e->field, e->detail});
    Group& g = groups[it->second];
    ++g.count;
    if (g.examples.size() < kMaxExamples) g.examples.push_back(e->pos.get());
  }
  return groups;
}

std::string FormatExamples(const Group& g) {
  std::string out;
  for (const importer::Position* pos : g.examples) {
    if (!out.empty()) out.append(", ");
    out.append(pos->String());
  }
  const int64_t shown = static_cast<int64_t>(g.examples.size());
  if (g.count > shown) absl::StrAppend(&out, " (+", g.count - shown, " more)");
  return out;
}

double Percent(int64_t part, int64_t whole) {
  return whole == 0 ? 0 : static_cast<double>(part) * 100 / static_cast<double>(whole);
}

// Lines go out one write each; the first failure ends the report.
class LineWriter {
 public:
  explicit LineWriter(Writer& w) : w_(w) {}

  void Line(const std::string& text) {
    if (status_.ok()) status_ = w_.Write(text);
  }
  bool failed() const { return !status_.ok(); }
  base::Status status() const { return status_; }

 private:
  Writer& w_;
  base::Status status_;
};

void WriteSection(LineWriter& out, std::string_view title, std::string_view description,
                  const std::vector<const Entry*>& entries) {
  const std::vector<Group> groups = NewGroups(entries);
  out.Line(absl::StrFormat("\n%s (%d entries, %d groups): %s\n", base::ToAbsl(title),
                           entries.size(), groups.size(), base::ToAbsl(description)));
  if (entries.empty()) {
    out.Line("  (none)\n");
    return;
  }
  for (const Group& g : groups) {
    if (out.failed()) return;
    out.Line(absl::StrFormat("  %s (%dx): %s\n", base::ToAbsl(g.field), g.count,
                             base::ToAbsl(g.detail)));
    out.Line(absl::StrFormat("    %s\n", FormatExamples(g)));
  }
}

}  // namespace

importer::Report Relativize(const importer::Report& report, std::string_view base) {
  importer::Report out = report;
  for (Entry& e : out.entries) e.pos = e.pos->Relative(base);
  return out;
}

base::Status Render(Writer& w, std::string_view title, const importer::Report& report) {
  int64_t mapped = 0, approximated = 0, unsupported = 0;
  absl::flat_hash_set<std::string_view> objects, with_unsupported;
  std::vector<const Entry*> approximated_entries, unsupported_entries;
  for (const Entry& e : report.entries) {
    switch (e.kind) {
      case Kind::kMapped:
        ++mapped;
        break;
      case Kind::kApproximated:
        ++approximated;
        approximated_entries.push_back(&e);
        break;
      case Kind::kUnsupported:
        ++unsupported;
        unsupported_entries.push_back(&e);
        break;
    }
    if (e.object.empty()) continue;
    objects.insert(e.object);
    if (e.kind == Kind::kUnsupported) with_unsupported.insert(e.object);
  }
  const int64_t total = mapped + approximated + unsupported;
  const size_t fully_mapped = objects.size() - with_unsupported.size();

  LineWriter out(w);
  out.Line(absl::StrFormat("%s import report\n", base::ToAbsl(title)));
  if (report.interval_length != absl::ZeroDuration()) {
    out.Line(
        absl::StrFormat("interval_length: %s\n", base::FormatDuration(report.interval_length)));
  }
  out.Line(absl::StrFormat(
      "decisions: %d mapped, %d approximated, %d unsupported (%d total, %.1f%% mapped)\n", mapped,
      approximated, unsupported, total, Percent(mapped, total)));
  out.Line(absl::StrFormat(
      "objects in this report: %d, %d fully mapped (objects with nothing to report do not "
      "appear here)\n",
      objects.size(), fully_mapped));
  out.Line(absl::StrFormat("objects: %d emitted of %d in source (%.1f%% survived)\n",
                           report.emitted_objects, report.source_objects,
                           Percent(report.emitted_objects, report.source_objects)));
  WriteSection(out, "Approximated",
               "these were mapped to the closest orvel equivalent, not translated exactly "
               "\u2014 read each Detail for what changes at runtime",
               approximated_entries);
  WriteSection(out, "Unsupported", "these have no orvel equivalent and were dropped",
               unsupported_entries);
  return out.status();
}

}  // namespace orvel::importreport
