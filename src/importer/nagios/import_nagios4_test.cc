// The import against nagios4's own expansion: every (host, service) pair
// of the precache file that nagios4 -vp writes is either emitted or listed
// in the report as dropped, and so is every host; the counts equal those
// nagios4 -v checked. The emitted texts load in the full profile.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/error.h"
#include "base/file.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/diagnostics.h"
#include "importer/nagios/generate_testing.h"
#include "importer/nagios/import.h"
#include "importer/nagios/reader.h"
#include "testutil/nagios.h"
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

struct Expanded {
  std::set<std::string> hosts;
  Pairs services;
};

Expanded FromPrecache(const testutil::TempDir& dir, const std::string& text) {
  std::ofstream(dir.Join("precache.cfg")) << text;
  std::ofstream(dir.Join("precache-main.cfg")) << "cfg_file=precache.cfg\n";
  const nagios::ParseOutcome read = nagios::Parse(dir.Join("precache-main.cfg"));
  EXPECT_TRUE(read.err.ok()) << read.err.ToString();
  Expanded out;
  for (const nagios::Object& obj : read.tree.objects) {
    std::string host, description;
    for (const nagios::Directive& d : obj.directives) {
      if (d.key == "host_name") host = d.value;
      if (d.key == "service_description") description = d.value;
    }
    if (obj.type == "host") out.hosts.insert(host);
    if (obj.type == "service") out.services.emplace(host, description);
  }
  return out;
}

// What the import wrote, read back through the configuration loader, and
// what its report lists as dropped.
Expanded Emitted(const testutil::TempDir& dir, const nagios::ImportOutcome& out,
                 Expanded* dropped) {
  const std::string path = dir.Join("emitted.cue");
  std::ofstream(path, std::ios::binary) << out.result.cue;
  Expanded emitted;
  const std::vector<std::string> paths{path};
  base::Result<std::shared_ptr<const config::Config>> c = config::NewConfig("full", paths);
  if (!c.ok()) {
    ADD_FAILURE() << c.error().Text();
    return emitted;
  }
  for (const auto& h : (*c)->hosts) emitted.hosts.insert(h.name);
  for (const auto& s : (*c)->services) emitted.services.emplace(s.host, s.name);
  for (const orvel::importer::Entry& e : out.result.report.entries) {
    if (e.kind != orvel::importer::Kind::kUnsupported || !kDropFields.contains(e.field)) continue;
    const std::vector<std::string> parts = absl::StrSplit(e.object, absl::MaxSplits('/', 2));
    if (parts.size() == 2 && parts[0] == "host") dropped->hosts.insert(parts[1]);
    if (parts.size() == 3 && parts[0] == "service") dropped->services.emplace(parts[1], parts[2]);
  }
  return emitted;
}

int Checked(const std::string& verify, std::string_view what) {
  const std::string prefix = absl::StrCat("Checked ");
  for (absl::string_view line : absl::StrSplit(verify, '\n')) {
    line = absl::StripAsciiWhitespace(line);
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
  base::Result<std::string> verify = testutil::VerifyNagiosConfig(cfg);
  ASSERT_TRUE(verify.ok()) << verify.error().Text();
  base::Result<std::string> precache = testutil::WriteNagiosPrecache(cfg);
  ASSERT_TRUE(precache.ok()) << precache.error().Text();
  const Expanded theirs = FromPrecache(dir, *precache);

  const nagios::ImportOutcome out = nagios::Import(cfg.main, nagios::WithTimezone("UTC"));
  EXPECT_TRUE(out.err.ok()) << out.err.ToString();
  Expanded dropped;
  const Expanded ours = Emitted(dir, out, &dropped);

  Pairs services = ours.services;
  services.insert(dropped.services.begin(), dropped.services.end());
  EXPECT_EQ(services, theirs.services);
  EXPECT_EQ(services.size(), want_services);
  std::set<std::string> hosts = ours.hosts;
  hosts.insert(dropped.hosts.begin(), dropped.hosts.end());
  EXPECT_EQ(hosts, theirs.hosts);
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
  ASSERT_FALSE(demo.ok());
  EXPECT_NE(base::As<config::DiagnosticsError>(demo.error()), nullptr) << demo.error().Text();
}

// The sample's main file with its object lines replaced by the generated
// files, laid out like /etc/nagios4.
TEST(ImportNagios4, GeneratedConfiguration) {
  ORVEL_SKIP_WITHOUT_NAGIOS4();
  testutil::TempDir src;
  testutil::TempDir dir;
  ORVEL_ASSERT_OK_AND_ASSIGN(auto sample, testutil::CopyNagiosSample(src));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string main, base::ReadFile(sample.main));

  const std::string etc = src.Join("generated");
  std::filesystem::create_directories(etc);
  std::string cfg;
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
    std::ofstream(etc + "/" + name) << text;
  }
  ORVEL_ASSERT_OK_AND_ASSIGN(auto generated, testutil::CopyNagiosConfig(etc, dir));
  CompareWithNagios4(dir, generated, 1500);
}

}  // namespace
