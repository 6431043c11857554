// The import against nagios4's own expansion: every (host, service) pair
// of the precache file that nagios4 -vp writes is either emitted or listed
// in the report as dropped, and so is every host; the counts equal those
// nagios4 -v checked. The emitted texts load in the full profile.

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/proc.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/diagnostics.h"
#include "importer/nagios/builder.h"
#include "importer/nagios/generate_testing.h"
#include "importer/nagios/import.h"
#include "importer/nagios/import_testing.h"
#include "importer/nagios/reader.h"
#include "importer/nagios/resolve.h"
#include "testutil/nagios.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace config = orvel::config;
namespace nagios = orvel::importer::nagios;
namespace testutil = orvel::testutil;

using Pairs = std::set<std::pair<std::string, std::string>>;

// The fields of the renderer's and the builder's entries that mean an
// object was not written.
const std::set<std::string> kDropFields = {"",
                                           "max_check_attempts",
                                           "check_command",
                                           "active_checks_enabled/passive_checks_enabled",
                                           "host_name",
                                           "service_description"};

// One side of the comparison, either nagios4's expansion or the import's output. Sets make the
// order of objects irrelevant and collapse repeats, so equality means the same names, not the same
// listing.
struct Expanded {
  std::set<std::string> hosts;
  Pairs services;
};

// Reads the precache text with the importer's own reader but without the resolve stage, since
// nagios4 has already expanded templates and groups into plain objects. A small main file is
// needed because Parse starts from one.
Expanded FromPrecache(const testutil::TempDir& dir, const std::string& text) {
  std::ofstream(dir.Join("precache.cfg")) << text;
  std::ofstream(dir.Join("precache-main.cfg")) << "cfg_file=precache.cfg\n";
  const nagios::ParseOutcome read = nagios::Parse(dir.Join("precache-main.cfg"));
  EXPECT_TRUE(read.err.ok()) << read.err.ToString();
  Expanded out;
  for (const nagios::Object& obj : read.tree.objects) {
    // Declared inside the loop so that an object lacking one of the keys gets an empty name
    // instead of the previous object's.
    std::string host, description;
    for (const nagios::Directive& d : obj.directives) {
      if (d.key == "host_name") host = d.value;
      if (d.key == "service_description") description = d.value;
    }
    // Other object types carry host_name too, escalations for example, so the type decides what is
    // counted, not the presence of the key.
    if (obj.type == "host") out.hosts.insert(host);
    if (obj.type == "service") out.services.emplace(host, description);
  }
  return out;
}

// What the import wrote, read back through the configuration loader, and
// what its report lists as dropped.
Expanded Emitted(const testutil::TempDir& dir, const nagios::ImportOutcome& out,
                 Expanded* dropped) {
  // Binary mode keeps the bytes exactly as the import produced them.
  const std::string path = dir.Join("emitted.cue");
  std::ofstream(path, std::ios::binary) << out.result.cue;
  Expanded emitted;
  const std::vector<std::string> paths{path};
  base::Result<std::shared_ptr<const config::Config>> c = config::NewConfig("full", paths);
  if (!c.ok()) {
    // ADD_FAILURE rather than an ASSERT, because a function that returns a value cannot use the
    // fatal form. The caller then gets empty sets, with dropped untouched, and its comparisons
    // fail as well.
    ADD_FAILURE() << c.error().Text();
    return emitted;
  }
  for (const auto& h : (*c)->hosts) emitted.hosts.insert(h.name);
  for (const auto& s : (*c)->services) emitted.services.emplace(s.host, s.name);
  for (const orvel::importer::Entry& e : out.result.report.entries) {
    // An unsupported entry alone does not prove a drop: a host can be written while one of its
    // directives is refused. Only the fields in kDropFields, with the empty field among them,
    // count as a lost object.
    if (e.kind != orvel::importer::Kind::kUnsupported || !kDropFields.contains(e.field)) continue;
    // At most two splits, so a slash in a service description survives: "service/web1/disk /var"
    // gives "service", "web1" and "disk /var".
    const std::vector<std::string> parts = absl::StrSplit(e.object, absl::MaxSplits('/', 2));
    if (parts.size() == 2 && parts[0] == "host") dropped->hosts.insert(parts[1]);
    if (parts.size() == 3 && parts[0] == "service") dropped->services.emplace(parts[1], parts[2]);
  }
  return emitted;
}

// Finds the object count in nagios4's verify output, or gives -1 when no line matches. As -1 never
// equals a size, a missing line fails the comparison instead of passing silently.
int Checked(const std::string& verify, std::string_view what) {
  const std::string prefix = absl::StrCat("Checked ");
  for (absl::string_view line : absl::StrSplit(verify, '\n')) {
    line = absl::StripAsciiWhitespace(line);
    // The leading space and the final dot make the match exact, so "Checked 3 service
    // escalations." is not taken for services. For "Checked 8 services." the prefix takes 8
    // characters and the suffix 10 of the 19, leaving "8" to convert.
    const std::string suffix = absl::StrCat(" ", base::ToAbsl(what), ".");
    if (!absl::StartsWith(line, prefix) || !absl::EndsWith(line, suffix)) continue;
    int n = -1;
    if (absl::SimpleAtoi(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()),
                         &n)) {
      return n;
    }
  }
  return -1;
}

// Runs nagios4 and the import on one copied configuration and compares.
void CompareWithNagios4(const testutil::TempDir& dir, const testutil::NagiosConfig& cfg,
                        size_t want_services) {
  // The ASSERT macros leave only this function; a calling test goes on with its remaining checks
  // after a failure here.
  base::Result<std::string> verify = testutil::VerifyNagiosConfig(cfg);
  ASSERT_TRUE(verify.ok()) << verify.error().Text();
  base::Result<std::string> precache = testutil::WriteNagiosPrecache(cfg);
  ASSERT_TRUE(precache.ok()) << precache.error().Text();
  const Expanded theirs = FromPrecache(dir, *precache);

  const nagios::ImportOutcome out = nagios::Import(cfg.main, nagios::WithTimezone("UTC"));
  EXPECT_TRUE(out.err.ok()) << out.err.ToString();
  Expanded dropped;
  const Expanded ours = Emitted(dir, out, &dropped);

  // The union of written and dropped pairs must equal nagios4's set in both directions: a missing
  // pair was lost without a report entry, and an extra one was invented by the import.
  Pairs services = ours.services;
  services.insert(dropped.services.begin(), dropped.services.end());
  EXPECT_EQ(services, theirs.services);
  // A fixed number from the caller, so that two sides that are wrong in the same way, both empty
  // for instance, cannot pass.
  EXPECT_EQ(services.size(), want_services);
  std::set<std::string> hosts = ours.hosts;
  hosts.insert(dropped.hosts.begin(), dropped.hosts.end());
  EXPECT_EQ(hosts, theirs.hosts);
  // Adds the two sizes instead of taking the union's, so a pair both written and reported as
  // dropped shows up: with 8 services and one such pair the sum is 9.
  EXPECT_EQ(Checked(*verify, "services"),
            static_cast<int>(ours.services.size() + dropped.services.size()));
  EXPECT_EQ(Checked(*verify, "hosts"), static_cast<int>(ours.hosts.size() + dropped.hosts.size()));
}

TEST(ImportNagios4, DebianSample) {
  ORVEL_SKIP_WITHOUT_NAGIOS4();
  testutil::TempDir dir;
  ORVEL_ASSERT_OK_AND_ASSIGN(auto cfg, testutil::CopyNagiosSample(dir));
  CompareWithNagios4(dir, cfg, 8);

  // The demo profile refuses commands and command checks, with diagnostics.
  const nagios::ImportOutcome out = nagios::Import(cfg.main);
  const std::string path = dir.Join("demo.cue");
  std::ofstream(path, std::ios::binary) << out.result.cue;
  const std::vector<std::string> paths{path};
  base::Result<std::shared_ptr<const config::Config>> demo = config::NewConfig("demo", paths);
  // Must be fatal, since the next line reads the error, which exists only when loading failed.
  ASSERT_FALSE(demo.ok());
  // Checks the kind of error as well, so that a failure without diagnostics, such as an unreadable
  // file, does not pass for the profile's refusal.
  EXPECT_NE(base::As<config::DiagnosticsError>(demo.error()), nullptr) << demo.error().Text();
}

// The sample's main file with its object lines replaced by the generated
// files, laid out like /etc/nagios4.
TEST(ImportNagios4, GeneratedConfiguration) {
  ORVEL_SKIP_WITHOUT_NAGIOS4();
  testutil::TempDir src;
  // The sample and the generated tree live in src; dir receives the copy that is run, together
  // with the files the comparison writes.
  testutil::TempDir dir;
  ORVEL_ASSERT_OK_AND_ASSIGN(auto sample, testutil::CopyNagiosSample(src));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string main, base::ReadFile(sample.main));

  const std::string etc = src.Join("generated");
  std::filesystem::create_directories(etc);
  std::string cfg;
  // Keeps every other setting of the sample, so the generated objects run under the same main
  // options. The object and resource lines must go, or the sample's objects would be added to the
  // expected counts.
  for (absl::string_view line : absl::StrSplit(main, '\n')) {
    if (absl::StartsWith(line, "cfg_file=") || absl::StartsWith(line, "cfg_dir=") ||
        absl::StartsWith(line, "resource_file=")) {
      continue;
    }
    absl::StrAppend(&cfg, line, "\n");
  }
  for (const char* file : nagios::testing::kGeneratedObjectFiles) {
    absl::StrAppend(&cfg, "cfg_file=/etc/nagios4/", file, "\n");
  }
  absl::StrAppend(&cfg, "resource_file=/etc/nagios4/resource.cfg\n");
  std::ofstream(etc + "/nagios.cfg") << cfg;
  for (const auto& [name, text] : nagios::testing::GenerateNagiosObjects({})) {
    // The temporary stream closes at the end of the statement, so each file is complete on disk
    // before the tree is copied below.
    std::ofstream(etc + "/" + name) << text;
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(auto generated, testutil::CopyNagiosConfig(etc, dir));
  // 300 hosts of 5 services each, and the passive one on the 43 hosts that
  // join its group from their side.
  CompareWithNagios4(dir, generated, 1543);

  // What the import wrote for the member-side groups, the passive service
  // and the contacts.
  const nagios::ParseOutcome read = nagios::Parse(generated.main);
  // Import returns only the text and the report, so the stages are run again by hand to reach the
  // model. The build needs both the raw tree and the flattened objects from Resolve.
  const nagios::ResolveOutcome resolved = nagios::Resolve(read.tree);
  const nagios::BuildOutcome built = nagios::NewBuildResult(read.tree, resolved.flattened);
  const nagios::EmitModel& m = built.result.model;
  int backups = 0;
  for (const nagios::EmitHost& h : m.hosts) {
    for (const nagios::EmitService& s : h.services) {
      if (s.description != "backup") continue;
      ++backups;
      EXPECT_EQ(s.check.cls, nagios::CheckClass::kPassive) << h.name;
    }
  }
  // Also keeps the loop from passing without having checked anything: with no backup service
  // found, the class check above would never run.
  EXPECT_EQ(backups, 43);
  const nagios::EmitPolicy& spot = m.policies.at("host/" + nagios::testing::GeneratedHostName(7));
  // Fatal because the lines below index into levels.
  ASSERT_EQ(spot.levels.size(), 3u);
  EXPECT_EQ(spot.levels[0].threshold, 1);
  EXPECT_THAT(spot.levels[1].contacts, ::testing::ElementsAre("person4", "person5"));
  // A threshold is the number of notices a level sends before the next one takes over. With 1 and
  // then 3, the first level sends notice 1, the second notices 2 to 4, and the third starts at
  // notice 5.
  EXPECT_EQ(spot.levels[1].threshold, 3);
  EXPECT_EQ(m.contacts.at("person0").cls, nagios::ContactClass::kEmail);
  EXPECT_EQ(m.contacts.at("person5").cls, nagios::ContactClass::kCommand);
  EXPECT_THAT(m.contacts.at("person5").service_notifications,
              ::testing::ElementsAre("critical", "recovery"));
}

// A host that is always down, renotified every second, with escalations
// that start, end and overlap. nagios4 runs it in the foreground and logs
// who got each notice; the import's ladder, walked as orvel walks it, must
// give the same recipients for the same notice numbers.
TEST(ImportNagios4, EscalationsSwitchAtTheSameNotice) {
  ORVEL_SKIP_WITHOUT_NAGIOS4();
  testutil::TempDir dir;
  const std::string notes = dir.Join("notes");
  std::filesystem::create_directories(dir.Join("spool"));
  // Every path the daemon writes to is placed in the temporary folder, so the run neither needs
  // nor touches an installed Nagios.
  std::string main;
  for (const char* key :
       {"check_result_path=spool", "lock_file=lock", "temp_file=tmp", "status_file=status",
        "log_file=nagios.log", "state_retention_file=retention", "command_file=cmd",
        "query_socket=qs"}) {
    const std::vector<std::string> kv = absl::StrSplit(key, '=');
    absl::StrAppend(&main, kv[0], "=", dir.Join(kv[1]), "\n");
  }
  // interval_length=1 turns every interval below into seconds, so ten notices take seconds rather
  // than minutes. Without retained state the numbering starts at 1, and a cache horizon of 0 makes
  // nagios4 run host checks instead of reusing results. The current user and group let it start
  // without switching accounts.
  absl::StrAppend(&main, "cfg_file=", dir.Join("o.cfg"), "\ntemp_path=", dir.path(),
                  "\ninterval_length=1\nretain_state_information=0\n"
                  "cached_host_check_horizon=0\nnagios_user=",
                  getpwuid(getuid())->pw_name, "\nnagios_group=", getgrgid(getgid())->gr_name,
                  "\n");
  std::ofstream(dir.Join("nagios.cfg")) << main;
  // The check always exits with 2, which keeps the host down. The notification command appends one
  // line per recipient, such as "3 second", and that file is the record the test compares against.
  std::string objects = absl::StrCat(
      "define command {\n command_name down\n command_line /bin/sh -c 'exit 2'\n}\n"
      "define command {\n command_name note\n command_line /bin/sh -c 'echo "
      "\"$NOTIFICATIONNUMBER$ $CONTACTNAME$\" >> ",
      notes,
      "'\n}\n"
      "define timeperiod {\n timeperiod_name always\n alias always\n");
  for (const char* day :
       {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"}) {
    absl::StrAppend(&objects, " ", day, " 00:00-24:00\n");
  }
  absl::StrAppend(&objects, "}\n");
  // One contact for the host itself and one per escalation, so a name in the notes tells which
  // definition was in force.
  for (const char* name : {"base", "second", "late", "overlap", "never"}) {
    absl::StrAppend(&objects, "define contact {\n contact_name ", name, "\n email ", name,
                    "@example.com\n host_notification_period always\n"
                    " service_notification_period always\n host_notification_options d,u,r\n"
                    " service_notification_options c\n host_notification_commands note\n"
                    " service_notification_commands note\n}\n");
  }
  // One failed check is enough for a hard state, as max_check_attempts is 1. The service has
  // notifications off, so only host notices reach the notes. The escalations replace the host's
  // own contact while they apply: base gets notices 1 and 4, second gets 2 and 3, late gets 5
  // onward, and overlap joins it for 6 and 7.
  absl::StrAppend(
      &objects,
      "define host {\n host_name h\n alias h\n address 127.0.0.1\n check_command down\n"
      " max_check_attempts 1\n check_interval 1\n retry_interval 1\n check_period always\n"
      " notification_interval 1\n notification_period always\n contacts base\n}\n"
      "define service {\n host_name h\n service_description quiet\n check_command down\n"
      " max_check_attempts 1\n check_interval 100000\n retry_interval 100000\n"
      " check_period always\n notification_interval 1\n notification_period always\n"
      " contacts base\n notifications_enabled 0\n}\n"
      "define hostescalation {\n host_name h\n contacts second\n first_notification 2\n"
      " last_notification 3\n notification_interval 1\n}\n"
      "define hostescalation {\n host_name h\n contacts late\n first_notification 5\n"
      " last_notification 0\n notification_interval 1\n}\n"
      "define hostescalation {\n host_name h\n contacts overlap\n first_notification 6\n"
      " last_notification 7\n notification_interval 1\n}\n"
      // No last_notification: nagios4 never uses it.
      "define hostescalation {\n host_name h\n contacts never\n first_notification 1\n"
      " notification_interval 1\n}\n");
  std::ofstream(dir.Join("o.cfg")) << objects;
  const testutil::NagiosConfig cfg{.root = dir.path(), .main = dir.Join("nagios.cfg")};
  base::Result<std::string> verify = testutil::VerifyNagiosConfig(cfg);
  ASSERT_TRUE(verify.ok()) << verify.error().Text();

  // Goes past every change of recipients: the last one comes at notice 8, when overlap ends.
  constexpr int kNotices = 9;
  // Notice number to its recipients, as nagios4 logged them.
  auto theirs = [&] {
    std::map<int, std::set<std::string>> by_number;
    base::Result<std::string> text = base::ReadFile(notes);
    // The file does not exist until the first notice goes out. An empty map lets the polling below
    // simply try again.
    if (!text.ok()) return by_number;
    for (absl::string_view line : absl::StrSplit(*text, '\n', absl::SkipEmpty())) {
      const std::vector<std::string> parts = absl::StrSplit(line, ' ');
      int n = 0;
      if (parts.size() == 2 && absl::SimpleAtoi(parts[0], &n)) by_number[n].insert(parts[1]);
    }
    return by_number;
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Run blocks for as long as the daemon lives, hence the thread. It owns copies of the context
  // and the path. The result is ignored because the process is meant to end by cancellation.
  std::jthread nagios([ctx = ctx, main = cfg.main] {
    base::proc::Command cmd{.path = testutil::Nagios4Dir() + "/usr/sbin/nagios4", .args = {main}};
    (void)base::proc::Run(ctx, std::move(cmd));
  });
  // The notices of one number go out together; one more number shows the
  // last wanted one is complete.
  const bool done =
      testutil::Eventually([&] { return theirs().contains(kNotices + 1); }, absl::Seconds(60));
  // Cancel and join come before the assertion. Were it to return first, the jthread destructor
  // would wait for a daemon that nobody had told to stop.
  cancel();
  nagios.join();
  ASSERT_TRUE(done) << "nagios4 sent " << theirs().size() << " notice numbers";

  const nagios::ImportOutcome out = nagios::Import(cfg.main, nagios::WithTimezone("UTC"));
  EXPECT_TRUE(out.err.ok()) << out.err.ToString();
  testutil::TempDir load;
  // A folder of its own keeps the emitted text out of the one nagios4 ran in.
  EXPECT_EQ(nagios::testing::LoadError(out.result.cue, "full", load), "");
  const nagios::BuildOutcome built = [&] {
    const nagios::ParseOutcome read = nagios::Parse(cfg.main);
    const nagios::ResolveOutcome resolved = nagios::Resolve(read.tree);
    return nagios::NewBuildResult(read.tree, resolved.flattened);
  }();
  const nagios::EmitPolicy& p = built.result.model.policies.at("host/h");
  // Read again after the daemon has stopped, so one settled copy serves the whole walk.
  const std::map<int, std::set<std::string>> got = theirs();
  size_t level = 0;
  int64_t sent = 0;
  for (int n = 1; n <= kNotices; ++n) {
    // The switch is tested before the notice is counted, so a level with threshold 2 sends two
    // notices and the third goes to the next level, where counting restarts at 0. A threshold of 0
    // never moves on, and the last level stays in force whatever its threshold.
    if (p.levels[level].threshold > 0 && sent == p.levels[level].threshold &&
        level + 1 < p.levels.size()) {
      ++level;
      sent = 0;
    }
    ++sent;
    // As a set, because the order in which contacts are notified does not matter.
    const std::set<std::string> ours(p.levels[level].contacts.begin(),
                                     p.levels[level].contacts.end());
    // The wait above only saw number 10, so each smaller number is checked here before at() would
    // throw on a gap.
    ASSERT_TRUE(got.contains(n)) << n;
    EXPECT_EQ(ours, got.at(n)) << "notice " << n;
  }
}

}  // namespace
