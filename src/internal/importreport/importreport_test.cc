#include "internal/importreport/importreport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/error.h"
#include "importer/importer.h"
#include "importer/nagios/reader.h"

namespace {

namespace base = orvel::base;
namespace importer = orvel::importer;
namespace importreport = orvel::importreport;
namespace nagios = orvel::importer::nagios;
using importer::Kind;
using ::testing::HasSubstr;
using ::testing::Not;

class StringWriter final : public importreport::Writer {
 public:
  base::Status Write(std::string_view data) override {
    ++writes;
    text.append(data);
    return base::OkStatus();
  }
  std::string text;
  int writes = 0;
};

// Fails every write from the n-th on (counting from 1).
class FailingWriter final : public importreport::Writer {
 public:
  explicit FailingWriter(int fail_from) : fail_from_(fail_from) {}
  base::Status Write(std::string_view data) override {
    if (++writes >= fail_from_) return err;
    text.append(data);
    return base::OkStatus();
  }
  const base::Error err{"disk full"};
  std::string text;
  int writes = 0;

 private:
  int fail_from_;
};

std::shared_ptr<const importer::Position> At(std::string file, int line) {
  return std::make_shared<const nagios::Position>(std::move(file), line);
}

importer::Entry E(std::string object, std::string field, Kind kind, std::string file, int line,
                  std::string detail = "d") {
  return importer::NewEntry(std::move(object), std::move(field), kind, At(std::move(file), line),
                            std::move(detail));
}

std::string Render(const importer::Report& report, std::string_view title = "Nagios") {
  StringWriter w;
  const base::Status st = importreport::Render(w, title, report);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return w.text;
}

TEST(Render, ExampleReport) {
  const importer::Report report = importer::NewReport(
      {
          E("host/web1", "parents", Kind::kMapped, "a.cfg", 4),
          E("host/web1", "check_period", Kind::kApproximated, "a.cfg", 12,
            "detail text of the approximation"),
          E("host/db1", "check_period", Kind::kApproximated, "a.cfg", 20,
            "detail text of the approximation"),
          E("service/db1/disk", "obsess_over_service", Kind::kUnsupported, "b.cfg", 3,
            "detail text of the drop"),
      },
      absl::Seconds(60), 5, 4);
  EXPECT_EQ(Render(report),
            "Nagios import report\n"
            "interval_length: 1m0s\n"
            "decisions: 1 mapped, 2 approximated, 1 unsupported (4 total, 25.0% mapped)\n"
            "objects in this report: 3, 2 fully mapped (objects with nothing to report do not "
            "appear here)\n"
            "objects: 4 emitted of 5 in source (80.0% survived)\n"
            "\n"
            "Approximated (2 entries, 1 groups): these were mapped to the closest orvel "
            "equivalent, not translated exactly \u2014 read each Detail for what changes at "
            "runtime\n"
            "  check_period (2x): detail text of the approximation\n"
            "    a.cfg:12, a.cfg:20\n"
            "\n"
            "Unsupported (1 entries, 1 groups): these have no orvel equivalent and were dropped\n"
            "  obsess_over_service (1x): detail text of the drop\n"
            "    b.cfg:3\n");
}

TEST(Render, EmptyReport) {
  EXPECT_EQ(Render(importer::Report{}, "Nautobot"),
            "Nautobot import report\n"
            "decisions: 0 mapped, 0 approximated, 0 unsupported (0 total, 0.0% mapped)\n"
            "objects in this report: 0, 0 fully mapped (objects with nothing to report do not "
            "appear here)\n"
            "objects: 0 emitted of 0 in source (0.0% survived)\n"
            "\n"
            "Approximated (0 entries, 0 groups): these were mapped to the closest orvel "
            "equivalent, not translated exactly \u2014 read each Detail for what changes at "
            "runtime\n"
            "  (none)\n"
            "\n"
            "Unsupported (0 entries, 0 groups): these have no orvel equivalent and were dropped\n"
            "  (none)\n");
}

TEST(Render, GroupsByFieldAndDetailWithThreeExamples) {
  struct Case {
    std::string name;
    std::vector<importer::Entry> entries;
    std::string want_section;
  };
  auto n_entries = [](int n) {
    std::vector<importer::Entry> out;
    for (int i = 1; i <= n; ++i) {
      out.push_back(E(absl::StrCat("host/h", i), "alias", Kind::kUnsupported, "x.cfg", i));
    }
    return out;
  };
  const Case cases[] = {
      {"five make one group with 2 more", n_entries(5),
       "(5 entries, 1 groups): these have no orvel equivalent and were dropped\n"
       "  alias (5x): d\n"
       "    x.cfg:1, x.cfg:2, x.cfg:3 (+2 more)\n"},
      {"exactly three have no suffix", n_entries(3),
       "(3 entries, 1 groups): these have no orvel equivalent and were dropped\n"
       "  alias (3x): d\n"
       "    x.cfg:1, x.cfg:2, x.cfg:3\n"},
      {"same field, other details",
       {E("host/a", "alias", Kind::kUnsupported, "x.cfg", 1, "one"),
        E("host/b", "alias", Kind::kUnsupported, "x.cfg", 2, "two"),
        E("host/c", "alias", Kind::kUnsupported, "x.cfg", 3, "one")},
       "(3 entries, 2 groups): these have no orvel equivalent and were dropped\n"
       "  alias (2x): one\n"
       "    x.cfg:1, x.cfg:3\n"
       "  alias (1x): two\n"
       "    x.cfg:2\n"},
      {"field and detail do not run together",
       {E("host/a", "a", Kind::kUnsupported, "x.cfg", 1, "bc"),
        E("host/b", "ab", Kind::kUnsupported, "x.cfg", 2, "c")},
       "(2 entries, 2 groups): these have no orvel equivalent and were dropped\n"
       "  a (1x): bc\n"
       "    x.cfg:1\n"
       "  ab (1x): c\n"
       "    x.cfg:2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Render(importer::NewReport(c.entries, absl::ZeroDuration(), 0, 0));
    EXPECT_THAT(text, HasSubstr("\nUnsupported " + c.want_section));
    EXPECT_TRUE(text.ends_with(c.want_section)) << text;
  }
}

TEST(Render, CountsObjectsAndFullyMappedOnes) {
  const importer::Report report = importer::NewReport(
      {
          E("host/a", "alias", Kind::kMapped, "x.cfg", 1),
          E("host/a", "notes", Kind::kApproximated, "x.cfg", 2),
          E("host/b", "notes", Kind::kUnsupported, "x.cfg", 3),
          E("host/b", "alias", Kind::kMapped, "x.cfg", 4),
          E("", "interval_length", Kind::kApproximated, "nagios.cfg", 7),
          E("", "use_syslog", Kind::kUnsupported, "nagios.cfg", 8),
      },
      absl::Seconds(30), 3, 0);
  const std::string text = Render(report);
  EXPECT_THAT(text, HasSubstr("interval_length: 30s\n"));
  EXPECT_THAT(text, HasSubstr("decisions: 2 mapped, 2 approximated, 2 unsupported "
                              "(6 total, 33.3% mapped)\n"));
  // The empty object counts among the decisions, not among the objects.
  EXPECT_THAT(text, HasSubstr("objects in this report: 2, 1 fully mapped "));
  EXPECT_THAT(text, HasSubstr("objects: 0 emitted of 3 in source (0.0% survived)\n"));
}

TEST(Render, StopsAtTheFirstFailingWrite) {
  const importer::Report report = importer::NewReport(
      {E("host/a", "alias", Kind::kUnsupported, "x.cfg", 1)}, absl::Seconds(60), 1, 1);
  for (int fail_from : {1, 2, 9}) {
    SCOPED_TRACE(fail_from);
    FailingWriter w(fail_from);
    const base::Status st = importreport::Render(w, "Nagios", report);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().SameAs(w.err));
    EXPECT_EQ(w.writes, fail_from);  // nothing is tried after the failure
  }
  FailingWriter first(1);
  ASSERT_FALSE(importreport::Render(first, "Nagios", report).ok());
  EXPECT_EQ(first.text, "");
}

TEST(Relativize, MakesPositionsRelativeAndLeavesTheInput) {
  const importer::Report report = importer::NewReport(
      {
          E("host/a", "alias", Kind::kUnsupported, "/etc/nagios/objects/hosts.cfg", 12),
          E("host/b", "alias", Kind::kUnsupported, "/etc/other/x.cfg", 3),
          E("host/c", "alias", Kind::kUnsupported, "objects/rel.cfg", 4),
      },
      absl::Seconds(60), 7, 5);
  const importer::Report rel = importreport::Relativize(report, "/etc/nagios");
  ASSERT_EQ(rel.entries.size(), 3u);
  EXPECT_EQ(rel.entries[0].pos->String(), "objects/hosts.cfg:12");
  EXPECT_EQ(rel.entries[1].pos->String(), "../other/x.cfg:3");
  // A relative file under an absolute base has no relative path: kept.
  EXPECT_EQ(rel.entries[2].pos->String(), "objects/rel.cfg:4");
  EXPECT_EQ(rel.entries[0].object, "host/a");
  EXPECT_EQ(rel.interval_length, absl::Seconds(60));
  EXPECT_EQ(rel.source_objects, 7);
  EXPECT_EQ(rel.emitted_objects, 5);
  EXPECT_EQ(report.entries[0].pos->String(), "/etc/nagios/objects/hosts.cfg:12");
  EXPECT_THAT(Render(rel), Not(HasSubstr("/etc/nagios")));
}

}  // namespace
