// The whole pipeline: stage errors in their order, the report's counts, the
// time-zone option, and a golden text and report for a configuration that
// uses every block.

#include "importer/nagios/import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/file.h"
#include "importer/nagios/import_testing.h"
#include "importer/nagios/rules.h"
#include "internal/importreport/importreport.h"
#include "platform/cue/parser.h"
#include "platform/cue/printer.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace cue = orvel::cue;
namespace importreport = orvel::importreport;
namespace nagios = orvel::importer::nagios;
namespace testutil = orvel::testutil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects the rendered report in memory. Write appends, so a report that arrives in several
// pieces is kept whole, and it never reports a failure of its own.
class StringWriter : public importreport::Writer {
 public:
  base::Status Write(std::string_view data) override {
    text.append(data);
    return base::OkStatus();
  }
  std::string text;
};

// The report as `orvel import` prints it for this report and text.
std::string ReportText(const orvel::importer::Report& report, std::string_view base,
                       std::string_view cue = "") {
  StringWriter w;
  // Works on a copy with positions relative to base, so the expected texts do not depend on where
  // the test folder lies. The kinds come from the emitted text, not from the report.
  orvel::importer::Report shown = importreport::Relativize(report, base);
  shown.emitted_kinds = importreport::EmittedKinds(cue);
  EXPECT_TRUE(importreport::Render(w, "Nagios", shown, {.rules = nagios::ReportRules()}).ok());
  return w.text;
}

// A failed read must not stop the later stages: the result is an empty text with zero counts, and
// the failure appears only in err.
TEST(Import, UnreadableMainFileStillRenders) {
  testutil::TempDir dir;
  const nagios::ImportOutcome out = nagios::Import(dir.Join("missing.cfg"));
  EXPECT_EQ(out.result.cue, "");
  EXPECT_EQ(out.result.report.source_objects, 0);
  EXPECT_EQ(out.result.report.emitted_objects, 0);
  ASSERT_FALSE(out.err.ok());
  // Only the start is compared, because the rest is the system's reason for the failed open.
  EXPECT_THAT(out.err.ToString(),
              StartsWith(absl::StrCat("nagios: open ", dir.Join("missing.cfg"))));
}

// One fault per stage: a stray line for the reader, an undefined template for the resolver, and an
// undefined command for the mapping and rendering.
TEST(Import, EveryStageRunsAndErrorsComeInStageOrder) {
  testutil::TempDir dir;
  std::ofstream(dir.Join("nagios.cfg")) << "cfg_file=o.cfg\n";
  std::ofstream(dir.Join("o.cfg")) << "stray line\n"
                                   << nagios::testing::kCheckCommand
                                   << "define host {\n use ghost\n host_name h\n address a\n"
                                      " check_command check-host\n max_check_attempts 2\n}\n"
                                      "define host {\n host_name h2\n address b\n"
                                      " check_command nothing\n max_check_attempts 2\n}\n";
  const nagios::ImportOutcome out = nagios::Import(dir.Join("nagios.cfg"));
  const std::vector<std::string> lines = nagios::testing::ErrorLines(out.err, dir.path());
  // The positions follow from the text above: the stray line is 1, the command takes 2 to 5, host
  // h takes 6 to 12, and h2 starts at 13.
  EXPECT_THAT(lines,
              ElementsAre("o.cfg:1: expected 'define <type> {', got \"stray line\"",
                          "o.cfg:6: use references undefined host template \"ghost\"",
                          "o.cfg:13: host/h2: check_command names command \"nothing\", which no "
                          "command object defines (E1)"));
  // Host h is still written, since its own directives suffice without the missing template.
  EXPECT_THAT(out.result.cue, HasSubstr("\t\"h\": {\n"));
  // Three sources are the command, h and h2. Two are emitted, because h2 is dropped for its
  // undefined command.
  EXPECT_EQ(out.result.report.source_objects, 3);
  EXPECT_EQ(out.result.report.emitted_objects, 2);
  // The main file sets no interval_length, so this is Nagios's default of 60 seconds.
  EXPECT_EQ(out.result.report.interval_length, absl::Seconds(60));
  // Rendering entries come after the build's.
  const std::vector<orvel::importer::Entry>& entries = out.result.report.entries;
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().object, "host/h2");
  EXPECT_EQ(entries.back().field, "check_command");
}

TEST(Import, TimezoneOption) {
  testutil::TempDir dir;
  std::ofstream(dir.Join("nagios.cfg")) << "cfg_file=o.cfg\n";
  // A time period gives the import something to render; an empty tree would yield an empty text
  // with no timezone line to check.
  std::ofstream(dir.Join("o.cfg")) << "define timeperiod {\n timeperiod_name always\n"
                                      " monday 00:00-24:00\n}\n";
  const nagios::ImportOutcome berlin =
      nagios::Import(dir.Join("nagios.cfg"), nagios::WithTimezone("Europe/Berlin"));
  EXPECT_THAT(berlin.result.cue, StartsWith("timezone: \"Europe/Berlin\"\n"));
  EXPECT_THAT(ReportText(berlin.result.report, dir.path()),
              HasSubstr("emitted as the top-level timezone Europe/Berlin from -timezone"));
  EXPECT_EQ(nagios::testing::LoadError(berlin.result.cue, "full", dir), "");

  const nagios::ImportOutcome local = nagios::Import(dir.Join("nagios.cfg"));
  EXPECT_THAT(local.result.cue, StartsWith("timezone: \"Local\"\n"));
}

// A missing golden file reads as empty, so the comparison fails and shows the whole new text
// instead of aborting.
std::string ReadGolden(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text.ok() ? *text : "";
}

// ORVEL_UPDATE_GOLDEN=1 rewrites the golden files.
TEST(Import, GoldenTextAndReport) {
  const std::string dir = orvel::testutil::TestData("golden");
  const nagios::ImportOutcome out =
      nagios::Import(dir + "/nagios.cfg", nagios::WithTimezone("Europe/Berlin"));
  EXPECT_TRUE(out.err.ok()) << out.err.ToString();
  const std::string report = ReportText(out.result.report, dir, out.result.cue);
  // Only a value starting with 1 rewrites. The files are written before they are compared, so an
  // updating run checks against what it just wrote.
  if (const char* update = std::getenv("ORVEL_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(dir + "/golden.cue", std::ios::binary) << out.result.cue;
    std::ofstream(dir + "/golden.report", std::ios::binary) << report;
  }
  EXPECT_EQ(out.result.cue, ReadGolden(dir + "/golden.cue"));
  EXPECT_EQ(report, ReadGolden(dir + "/golden.report"));

  // The text parses, prints formatted, and the formatted text parses to the
  // same print.
  base::Result<cue::File> parsed = cue::ParseFile("golden.cue", out.result.cue);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  // The import's text need not be in the printer's format. What must hold is that printing is
  // stable: a second parse and print changes nothing.
  const std::string printed = cue::Print(*parsed);
  base::Result<cue::File> again = cue::ParseFile("printed.cue", printed);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(cue::Print(*again), printed);

  // LoadError writes a file into the folder it is given, so it gets a temporary one and not the
  // test data.
  testutil::TempDir tmp;
  EXPECT_EQ(nagios::testing::LoadError(out.result.cue, "full", tmp), "");
}

}  // namespace
