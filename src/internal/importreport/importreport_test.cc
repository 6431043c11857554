/*
 * Checks the import report by rendering small hand-made reports and comparing the text or JSON.
 * The helpers build entries with Nagios positions, and Render collects the output in memory under
 * a fixed set of rules, which many expected strings depend on. Further tests cover what happens
 * when the writer fails, how objects are counted in a CUE text, and how positions are made
 * relative to a folder.
 */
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

// Collects the output in memory and accepts every write.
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
    // The count goes up before the comparison, so it includes the failed attempt. With fail_from
    // 2, the first write is stored, the second fails, and writes is 2.
    if (++writes >= fail_from_) return err;
    text.append(data);
    return base::OkStatus();
  }
  // Kept as a member so that a test can compare the error it gets back with this very one.
  const base::Error err{"disk full"};
  std::string text;
  int writes = 0;

 private:
  int fail_from_;
};

std::shared_ptr<const importer::Position> At(std::string file, int line) {
  return std::make_shared<const nagios::Position>(std::move(file), line);
}

// The default detail "d" opens no parenthesis, so it carries no rule code, and such an entry gets
// the default advice for its kind.
importer::Entry E(std::string object, std::string field, Kind kind, std::string file, int line,
                  std::string detail = "d") {
  return importer::NewEntry(std::move(object), std::move(field), kind, At(std::move(file), line),
                            std::move(detail));
}

// The table covers the branches of the lookup: M9 has a general rule and one for the field alias,
// and E5 has words but no advice. Codes used in the tests but absent here, such as M6 and Z7,
// stand for unknown ones. Changing a text here changes the expected strings below.
constexpr importer::Rule kRules[] = {
    {"M9", "", "a directive the import does not read", "add it in your own file if you need it"},
    {"M9", "alias", "a directive the import does not read", "nothing to do"},
    {"E4", "", "an escalation level that reaches nobody", "give the escalation contacts"},
    {"E5", "", "a contact nobody can reach", ""},
    {"C2", "", "a service on several hosts, or on none", "check its hosts"},
};

// Renders with kRules and expects success, so tests of failing writers call importreport::Render
// themselves.
std::string Render(const importer::Report& report, std::string_view title = "Nagios",
                   importreport::Format format = importreport::Format::kText) {
  StringWriter w;
  const base::Status st =
      importreport::Render(w, title, report, {.format = format, .rules = kRules});
  EXPECT_TRUE(st.ok()) << st.ToString();
  return w.text;
}

// Pins the whole text form. The two check_period entries share field and detail, so they form one
// summary line with count 2 but keep a line each in the full list. The timezone entry was recorded
// last, so it comes after the left-out items there, although the summary puts it in the first
// section.
TEST(Render, ExampleReport) {
  importer::Report report = importer::NewReport(
      {
          E("host/web1", "parents", Kind::kMapped, "a.cfg", 4),
          E("host/web1", "check_period", Kind::kApproximated, "a.cfg", 12,
            "detail text of the approximation"),
          E("host/db1", "check_period", Kind::kApproximated, "a.cfg", 20,
            "detail text of the approximation"),
          E("service/db1/disk", "obsess_over_service", Kind::kUnsupported, "b.cfg", 3,
            "not read by the import; dropped (M9)"),
          E("", "alias", Kind::kUnsupported, "b.cfg", 9, "not read by the import; dropped (M9)"),
          E("", "timezone", Kind::kApproximated, "", 0, "emitted as the top-level timezone"),
      },
      absl::Seconds(60), 5, 4);
  // With kinds given, the text shows them in place of the total of 4 written objects passed above.
  report.emitted_kinds = {{"hosts", 2}, {"services", 2}};
  EXPECT_EQ(Render(report),
            "Nagios import report\n"
            "\n"
            "Migrated: 5 objects read; written: hosts 2, services 2\n"
            "  1 setting carried over unchanged\n"
            "  interval_length 1m0s: every interval read was counted in this unit\n"
            "Behaves differently: 3 items (orvel runs these, but not exactly as before)\n"
            "  check_period (2): detail text of the approximation\n"
            "  timezone (1): emitted as the top-level timezone\n"
            "Left out: 2 items (not carried over)\n"
            "  obsess_over_service (1): not read by the import; dropped (M9: a directive the "
            "import does not read)\n"
            "  alias (1): not read by the import; dropped (M9: a directive the import does not "
            "read)\n"
            "\n"
            "Every item, where it stands and what to do:\n"
            "  differently  a.cfg:12  host/web1  check_period: detail text of the approximation; "
            "to do: check that the new behaviour is what you want; change it in your own file "
            "if not\n"
            "  differently  a.cfg:20  host/db1  check_period: detail text of the approximation; "
            "to do: check that the new behaviour is what you want; change it in your own file "
            "if not\n"
            "  left out     b.cfg:3  service/db1/disk  obsess_over_service: not read by the "
            "import; dropped (M9: a directive the import does not read); to do: add it in your "
            "own file if you need it\n"
            "  left out     b.cfg:9  alias: not read by the import; dropped (M9: a directive the "
            "import does not read); to do: nothing to do\n"
            "  differently  (whole configuration)  timezone: emitted as the top-level timezone; "
            "to do: check that the new behaviour is what you want; change it in your own file "
            "if not\n");
}

// An empty report keeps both section headings with "nothing", but has no interval line and no list
// of items. Without emitted kinds the line falls back to the total of written objects.
TEST(Render, EmptyReport) {
  EXPECT_EQ(Render(importer::Report{}, "Nautobot"),
            "Nautobot import report\n"
            "\n"
            "Migrated: 0 objects read, 0 objects written\n"
            "  0 settings carried over unchanged\n"
            "Behaves differently: nothing\n"
            "Left out: nothing\n");
}

// Every rule code is shown with its words; what follows a code stays.
TEST(Render, RuleCodesCarryTheirWords) {
  struct Case {
    std::string detail, want, rule;
  };
  // Only codes that open a parenthesis count: C2 has a rule, yet "(M6, same fan-out as C2)" stays
  // as written, because M6 leads and has none. The rule is still M6. "M2x" is a word, and "(M9"
  // without its closing parenthesis is plain text, so both give an empty rule.
  const Case cases[] = {
      {"dropped (M9)", "dropped (M9: a directive the import does not read)", "M9"},
      {"lost its last contact (E4/E5); the object",
       "lost its last contact (E4/E5: an escalation level that reaches nobody; a contact nobody "
       "can reach); the object",
       "E4"},
      {"dropped (E5, extended)", "dropped (E5: a contact nobody can reach; extended)", "E5"},
      {"attached (M6, same fan-out as C2)", "attached (M6, same fan-out as C2)", "M6"},
      {"both (cross-block decision 4, C3)", "both (cross-block decision 4, C3)", ""},
      {"explodes (C2 case 3)", "explodes (C2: a service on several hosts, or on none; case 3)",
       "C2"},
      {"required (M2x) here", "required (M2x) here", ""},
      {"shown (+6 more) (M9", "shown (+6 more) (M9", ""},
      {"no code at all", "no code at all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    const importer::Report report =
        importer::NewReport({E("host/a", "notes", Kind::kUnsupported, "x.cfg", 1, c.detail)},
                            absl::ZeroDuration(), 1, 1);
    // The text must contain the worded detail between the field and the advice, while the JSON
    // must name the first code alone.
    EXPECT_THAT(Render(report), HasSubstr("  host/a  notes: " + c.want + "; to do: "));
    EXPECT_THAT(Render(report, "Nagios", importreport::Format::kJSON),
                HasSubstr("\"rule\": \"" + c.rule + "\""));
  }
}

TEST(Render, AdviceForTheFieldBeforeTheCodeBeforeTheKind) {
  struct Case {
    std::string field, detail;
    Kind kind;
    std::string advice;
  };
  // One case for each step of the choice: the alias rule of M9, its general rule for another
  // field, the default for left-out items because E5 has empty advice, and the default for
  // approximated items because Z7 has no rule.
  const Case cases[] = {
      {"alias", "dropped (M9)", Kind::kUnsupported, "nothing to do"},
      {"notes", "dropped (M9)", Kind::kUnsupported, "add it in your own file if you need it"},
      {"notes", "dropped (E5)", Kind::kUnsupported,
       "nothing was written for it: add its counterpart in your own file if you rely on it"},
      {"notes", "changed (Z7)", Kind::kApproximated,
       "check that the new behaviour is what you want; change it in your own file if not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " " + c.detail);
    const importer::Report report = importer::NewReport(
        {E("host/a", c.field, c.kind, "x.cfg", 1, c.detail)}, absl::ZeroDuration(), 1, 1);
    // The newline in the expected text makes sure that the advice ends the line and nothing
    // follows it.
    EXPECT_THAT(Render(report), HasSubstr("; to do: " + c.advice + "\n"));
  }
}

// Grouping needs both field and detail to be equal. The first and third entries match and count as
// 2, though another entry stands between them.
TEST(Render, TheFirstScreenGroupsByFieldAndDetail) {
  std::vector<importer::Entry> entries = {
      E("host/a", "alias", Kind::kUnsupported, "x.cfg", 1, "one"),
      E("host/b", "alias", Kind::kUnsupported, "x.cfg", 2, "two"),
      E("host/c", "alias", Kind::kUnsupported, "x.cfg", 3, "one"),
      // A field and detail do not run together into another pair.
      E("host/a", "a", Kind::kUnsupported, "x.cfg", 4, "bc"),
      E("host/b", "ab", Kind::kUnsupported, "x.cfg", 5, "c"),
  };
  // The pairs ("a", "bc") and ("ab", "c") would both read "abc" if simply joined, so they show
  // that the key keeps them apart.
  std::string text = Render(importer::NewReport(entries, absl::ZeroDuration(), 0, 0));
  EXPECT_THAT(text, HasSubstr("Left out: 5 items (not carried over)\n"
                              "  alias (2): one\n"
                              "  alias (1): two\n"
                              "  a (1): bc\n"
                              "  ab (1): c\n"
                              "\n"));

  // Past eight kinds the first screen points to the list.
  for (int i = 0; i < 8; ++i) {
    // Each new field name makes a group of its own: the 4 groups from above and these 8 make 12.
    entries.push_back(E("host/z", absl::StrCat("f", i), Kind::kUnsupported, "y.cfg", i + 1));
  }
  text = Render(importer::NewReport(entries, absl::ZeroDuration(), 0, 0));
  // The first 4 of the 8 printed groups are the old ones, so f3 is the last new one shown, and 12
  // - 8 = 4 are left over.
  EXPECT_THAT(text, HasSubstr("  f3 (1): d\n  and 4 more kinds, in the list below\n\n"));
  EXPECT_THAT(text, HasSubstr("  left out     y.cfg:8  host/z  f7: d; to do: "));
}

// Pins the JSON form with its key order and indentation. The mapped entry appears only in
// "carried_over", not among the items. The message keeps "dropped (M9)" without the words of the
// rule, and its quotes and angle brackets come out escaped.
TEST(Render, JSONForTools) {
  importer::Report report = importer::NewReport(
      {
          E("host/web1", "parents", Kind::kMapped, "a.cfg", 4),
          E("host/web1", "check_period", Kind::kApproximated, "a.cfg", 12, "changed"),
          E("", "alias", Kind::kUnsupported, "b.cfg", 9, "dropped (M9) \"<x>\""),
      },
      absl::Seconds(60), 5, 4);
  report.emitted_kinds = {{"hosts", 1}};
  EXPECT_EQ(Render(report, "Nagios", importreport::Format::kJSON),
            R"({
  "title": "Nagios",
  "interval_length": "1m0s",
  "source_objects": 5,
  "emitted_objects": 4,
  "source_kinds": {},
  "emitted_kinds": {
    "hosts": 1
  },
  "carried_over": 1,
  "differently": 1,
  "left_out": 1,
  "items": [
    {
      "kind": "differently",
      "position": "a.cfg:12",
      "file": "a.cfg",
      "line": 12,
      "object": "host/web1",
      "field": "check_period",
      "rule": "",
      "message": "changed",
      "advice": "check that the new behaviour is what you want; change it in your own file if not"
    },
    {
      "kind": "left_out",
      "position": "b.cfg:9",
      "file": "b.cfg",
      "line": 9,
      "object": "",
      "field": "alias",
      "rule": "M9",
      "message": "dropped (M9) \"\u003cx\u003e\"",
      "advice": "nothing to do"
    }
  ]
}
)");
  // A zero interval keeps its key with an empty string, so tools find the same keys in every
  // report.
  EXPECT_THAT(Render(importer::Report{}, "Nautobot", importreport::Format::kJSON),
              HasSubstr("\"interval_length\": \"\",\n"));
}

TEST(Render, StopsAtTheFirstFailingWrite) {
  // This report makes nine writes as text: title, counts, settings, interval, one line for the
  // empty section, a heading and one group for the other, the list heading and one item. All three
  // failure points therefore fall within the output.
  const importer::Report report = importer::NewReport(
      {E("host/a", "alias", Kind::kUnsupported, "x.cfg", 1)}, absl::Seconds(60), 1, 1);
  // The fifth write is the line for the empty "Behaves differently" section, so this case fails
  // inside a section and not just in the opening lines.
  for (int fail_from : {1, 2, 5}) {
    SCOPED_TRACE(fail_from);
    FailingWriter w(fail_from);
    const base::Status st = importreport::Render(w, "Nagios", report);
    ASSERT_FALSE(st.ok());
    // The writer's own error must come back, not a new one made from its message.
    EXPECT_TRUE(st.error().SameAs(w.err));
    EXPECT_EQ(w.writes, fail_from);  // nothing is tried after the failure
  }
  FailingWriter first(1);
  ASSERT_FALSE(importreport::Render(first, "Nagios", report).ok());
  EXPECT_EQ(first.text, "");
  // The JSON goes out in a single write, so failing the first one is the only case there is.
  FailingWriter json(1);
  EXPECT_FALSE(
      importreport::Render(json, "Nagios", report, {.format = importreport::Format::kJSON}).ok());
}

TEST(EmittedKinds, CountsTheMembersOfEachMapAndEveryHostsServices) {
  // resources is skipped by name and timezone has no members. web1 and db make 2 hosts, the
  // services a and b both come from web1, and ops is the one contact. The pairs are in name order
  // because the result is an ordered map.
  EXPECT_THAT(
      importreport::EmittedKinds("resources: {\"USER1\": \"/usr\"}\n"
                                 "timezone: \"UTC\"\n"
                                 "hosts: {\n"
                                 "\t\"web1\": {address: \"a\", services: {\"a\": {}, b: {}}}\n"
                                 "\tdb: {address: \"b\"}\n"
                                 "}\n"
                                 "contacts: {ops: {}}\n"),
      ::testing::ElementsAre(::testing::Pair("contacts", 1), ::testing::Pair("hosts", 2),
                             ::testing::Pair("services", 2)));
  // The unclosed brace makes parsing fail, which gives an empty map rather than a partial count.
  EXPECT_TRUE(importreport::EmittedKinds("hosts: {").empty());
}

TEST(Relativize, MakesPositionsRelativeAndLeavesTheInput) {
  // The three paths stand below the base folder, outside it, and already relative.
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
  // A file outside the base is reached through its parent folder instead of staying absolute.
  EXPECT_EQ(rel.entries[1].pos->String(), "../other/x.cfg:3");
  // A relative file under an absolute base has no relative path: kept.
  EXPECT_EQ(rel.entries[2].pos->String(), "objects/rel.cfg:4");
  // Everything but the positions must come through the copy unchanged.
  EXPECT_EQ(rel.entries[0].object, "host/a");
  EXPECT_EQ(rel.interval_length, absl::Seconds(60));
  EXPECT_EQ(rel.source_objects, 7);
  EXPECT_EQ(rel.emitted_objects, 5);
  // The input still has its absolute path, so the new positions went only into the copy.
  EXPECT_EQ(report.entries[0].pos->String(), "/etc/nagios/objects/hosts.cfg:12");
  EXPECT_THAT(Render(rel), Not(HasSubstr("/etc/nagios")));
}

}  // namespace
