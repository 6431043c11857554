// The drops that need the whole model, and what the text then holds.

#include "importer/nagios/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "importer/nagios/import_testing.h"

namespace {

namespace nagios = orvel::importer::nagios;
using nagios::testing::Host;
using nagios::testing::ImportRun;
using nagios::testing::kCheckCommand;
using nagios::testing::Service;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using RenderTest = nagios::testing::ImportFixture;

// The check of "gone" uses a command that no object defines, so the host is dropped, and with it
// service s4 and its place among the parents of "child". "child" itself stays, since its own check
// is fine.
TEST_F(RenderTest, HostWithAMissingCommandTakesItsServicesAndChildrenAlong) {
  const ImportRun run = Run(absl::StrCat(
      kCheckCommand, "define command {\n command_name other\n command_line /bin/other\n}\n",
      "define contact {\n contact_name ops\n email ops@x\n}\n", Host("a"),
      Host("gone", " check_command missing!1\n"), Host("child", " parents gone,a\n"),
      Service("a", "s1"), Service("a", "s2"), Service("child", "s3"), Service("gone", "s4")));
  // Two commands, one contact, the hosts a and child, and the services s1 to s3; gone and s4 do
  // not count.
  EXPECT_EQ(run.emitted, 2 + 1 + 2 + 3);
  // ElementsAre also shows that the missing command is the only error: the service and the parent
  // that go with the host appear as entries alone.
  EXPECT_THAT(run.errors, ElementsAre("o.cfg:19: host/gone: check_command names command "
                                      "\"missing\", which no command object defines (E1)"));
  EXPECT_THAT(run.entries,
              Contains("unsupported host/gone check_command @o.cfg:19: check_command names "
                       "command \"missing\", which no command object defines (E1)"));
  EXPECT_THAT(run.entries,
              Contains("unsupported service/gone/s4  @o.cfg:51: dropped along with host \"gone\", "
                       "which has no valid #Check variant to emit (E3)"));
  EXPECT_THAT(run.entries,
              Contains("unsupported host/child parents @o.cfg:26: parent \"gone\" was dropped as "
                       "unsupported and is no longer part of the emitted host universe (E3, "
                       "extended)"));
  // "gone,a" loses just the dropped name, and the parent that is still written stays.
  EXPECT_THAT(run.cue, HasSubstr("\t\tparents: [\"a\"]\n"));
  EXPECT_THAT(run.cue, Not(HasSubstr("\"gone\": {")));
}

// The model has a host but none can be written, so the block stands empty. A model with nothing in
// it gives no text at all.
TEST_F(RenderTest, AllHostsDroppedStillWritesTheBlock) {
  const ImportRun run = Run(Host("h", " check_command nothing\n"));
  EXPECT_EQ(run.cue, "hosts: {\n}\n");
  EXPECT_EQ(run.emitted, 0);
}

// With both services dropped the host has none left, and the key must then be missing from the
// text rather than hold an empty block.
TEST_F(RenderTest, HostWhoseServicesAllConflict) {
  const std::string conflict = " passive_checks_enabled 1\n check_freshness 1\n";
  const ImportRun run = Run(absl::StrCat(kCheckCommand, Host("h"), Service("h", "a", conflict),
                                         Service("h", "b", conflict)));
  EXPECT_THAT(run.cue, Not(HasSubstr("services")));
  // Only the build recorded the conflicts.
  int conflicts = 0;
  // The comparison adds 0 or 1, so an entry counts once however often it holds the code.
  for (const std::string& e : run.entries) conflicts += e.find("(E3)") != std::string::npos;
  EXPECT_EQ(conflicts, 2);
}

// Split at each "!", "check-host!!x" gives the command, an empty argument and "x". Leaving out the
// empty one would move "x" from second place to first.
TEST_F(RenderTest, CheckArgumentsKeepEmptyOnes) {
  const ImportRun run = Run(
      absl::StrCat(kCheckCommand, Host("h"), Service("h", "s", " check_command check-host!!x\n")));
  EXPECT_THAT(run.cue,
              HasSubstr("\t\t\t\t\tcommand: \"check-host\"\n\t\t\t\t\targs: [\"\", \"x\"]\n"));
}

// "mute" has no way to be reached and "pager" has only an undefined command, so both are dropped.
// "both" keeps ops on its level, while "muted" loses its whole list.
TEST_F(RenderTest, DroppedContactsLeaveTheirLevels) {
  const ImportRun run = Run(
      absl::StrCat(kCheckCommand,
                   "define contact {\n contact_name mute\n}\n"
                   "define contact {\n contact_name pager\n service_notification_commands page\n}\n"
                   "define contact {\n contact_name ops\n email ops@x\n}\n"
                   "define contact {\n contact_name unused\n email unused@x\n}\n",
                   Host("both", " contacts mute,ops\n"), Host("muted", " contacts mute,pager\n"),
                   Host("unwritten", " contacts unused\n check_command missing\n")));
  EXPECT_THAT(
      run.entries,
      Contains("unsupported contact/mute email @o.cfg:5: reachable by nothing: no email and "
               "no notification command; dropped, and every reference to it from a "
               "policy's contact list is dropped with it, silently \u2014 E4's entry "
               "already covers a ladder emptied that way (E5)"));
  // The entry and the error for pager end in the same words and differ in what stands before them,
  // so the tail is shared.
  const std::string e1 =
      "names command \"page\", which no command object defines (E1); dropped, and every "
      "reference to it from a policy's contact list is dropped with it, silently \u2014 E4's "
      "entry already covers a ladder emptied that way (E5, extended)";
  EXPECT_THAT(run.entries, Contains("unsupported contact/pager host_notification_commands/"
                                    "service_notification_commands @o.cfg:8: " +
                                    e1));
  EXPECT_THAT(run.errors, Contains("o.cfg:8: contact/pager: " + e1));
  // Only the start is compared, which leaves the line number and the wording open.
  EXPECT_THAT(run.entries, Contains(HasSubstr("unsupported host/muted notification @o.cfg:")));
  EXPECT_THAT(run.cue, HasSubstr("\t\"host/both\": {\n\t\tlevels: [\n\t\t\t{\n\t\t\t\tcontacts: "
                                 "[\"ops\"]\n"));
  EXPECT_THAT(run.cue, HasSubstr("\t\tnotification: \"\"\n"));
  // Written although only an unwritten host's policy names it.
  EXPECT_THAT(run.cue, HasSubstr("\t\"unused\": {\n\t\ttype: \"email\"\n"));
  // The host went with its undefined check command, and a policy under its name would belong to
  // nothing.
  EXPECT_THAT(run.cue, Not(HasSubstr("host/unwritten")));
  EXPECT_THAT(run.cue, Not(HasSubstr("\"mute\"")));
}

TEST_F(RenderTest, EmptyModelIsEmptyText) {
  const ImportRun run = Run("");
  EXPECT_EQ(run.cue, "");
  EXPECT_THAT(run.entries, IsEmpty());
  EXPECT_EQ(run.emitted, 0);
}

}  // namespace
