// Reading and resolution against nagios4's own: each input must pass
// nagios4 -v, and every host and single-host service of the precache file
// that nagios4 -vp writes must carry the values we resolved, and so must
// its escalations of one host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "importer/nagios/reader.h"
#include "importer/nagios/resolve.h"
#include "testutil/nagios.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace nagios = orvel::importer::nagios;
namespace testutil = orvel::testutil;

using Values = std::map<std::string, std::string>;

// The keys compared, as text, as sets of names and as numbers.
struct Keys {
  std::vector<std::string> text, sets, numbers;
};
const Keys kObjectKeys = {
    {"address", "check_command", "check_period", "notification_period", "max_check_attempts"},
    {"contacts", "contact_groups"},
    {"check_interval", "retry_interval", "notification_interval"}};
const Keys kEscalationKeys = {
    {"escalation_period"}, {"contacts", "contact_groups"}, {"notification_interval"}};

std::set<std::string> ListSet(std::string_view text) {
  std::set<std::string> out;
  for (absl::string_view piece : absl::StrSplit(base::ToAbsl(text), ',')) {
    const std::string_view item = base::TrimSpace(base::FromAbsl(piece));
    if (!item.empty()) out.emplace(item);
  }
  return out;
}

std::string Get(const Values& v, const std::string& key) {
  auto it = v.find(key);
  return it == v.end() ? "" : it->second;
}

// Compares one object's values, ours after resolution, theirs from the
// precache file.
void ExpectSame(const std::string& what, const Keys& keys, const Values& ours,
                const Values& theirs) {
  SCOPED_TRACE(what);
  for (const std::string& key : keys.text) EXPECT_EQ(Get(ours, key), Get(theirs, key)) << key;
  for (const std::string& key : keys.sets) {
    EXPECT_EQ(ListSet(Get(ours, key)), ListSet(Get(theirs, key))) << key;
  }
  for (const std::string& key : keys.numbers) {
    const base::Result<double> theirs_n = base::ParseFloat(Get(theirs, key));
    const base::Result<double> ours_n = base::ParseFloat(Get(ours, key));
    ASSERT_TRUE(theirs_n.ok()) << key << " " << Get(theirs, key);
    ASSERT_TRUE(ours_n.ok()) << key << " is " << base::Quote(Get(ours, key))
                             << " here, nagios4 has " << *theirs_n;
    EXPECT_EQ(*ours_n, *theirs_n) << key;
  }
}

// The objects nagios4 expanded, read with our reader: the precache file has
// the object syntax, with every template already applied.
std::vector<std::pair<std::string, Values>> ReadPrecache(const testutil::TempDir& dir,
                                                         const std::string& text) {
  std::ofstream(dir.Join("precache.cfg")) << text;
  std::ofstream(dir.Join("precache-main.cfg")) << "cfg_file=precache.cfg\n";
  const nagios::ParseOutcome read = nagios::Parse(dir.Join("precache-main.cfg"));
  EXPECT_TRUE(read.err.ok()) << read.err.ToString();
  std::vector<std::pair<std::string, Values>> out;
  for (const nagios::Object& obj : read.tree.objects) {
    Values v;
    for (const nagios::Directive& d : obj.directives) v[d.key] = d.value;
    out.emplace_back(obj.type, std::move(v));
  }
  return out;
}

Values ValuesOf(const nagios::Resolved& r) {
  Values v;
  for (const auto& [key, field] : r.fields) v[key] = field.value;
  return v;
}

struct Compared {
  int hosts = 0, services = 0, escalations = 0;
};

// Checks a configuration copied by testutil against nagios4: every host,
// and every service and escalation that names one host.
Compared CompareWithNagios4(const testutil::TempDir& dir, const testutil::NagiosConfig& cfg) {
  Compared compared;
  base::Result<std::string> precache = testutil::WriteNagiosPrecache(cfg);
  if (!precache.ok()) {
    ADD_FAILURE() << precache.error().Text();
    return compared;
  }
  const nagios::ParseOutcome read = nagios::Parse(cfg.main);
  EXPECT_TRUE(read.err.ok()) << read.err.ToString();
  const nagios::ResolveOutcome resolved = nagios::Resolve(read.tree);
  EXPECT_TRUE(resolved.err.ok()) << resolved.err.ToString();

  // By type, host name and service description ("" for hosts).
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, const nagios::Resolved*> ours;
  int single_host_services = 0;
  for (const nagios::Resolved& r : resolved.flattened.objects) {
    const std::string* host = r.Value("host_name");
    if (host == nullptr || ListSet(*host).size() != 1) continue;
    const std::string* description = r.Value("service_description");
    ours[{r.type, *host, description == nullptr ? "" : *description}] = &r;
    if (r.type == "service") ++single_host_services;
  }

  for (const auto& [type, theirs] : ReadPrecache(dir, *precache)) {
    const Key key = {type, Get(theirs, "host_name"), Get(theirs, "service_description")};
    const std::string what = absl::StrCat(type, " ", std::get<1>(key), "/", std::get<2>(key));
    auto it = ours.find(key);
    if (type == "host") {
      ++compared.hosts;
      if (it == ours.end()) {
        ADD_FAILURE() << what << " is not resolved here";
        continue;
      }
    }
    if (it == ours.end()) continue;  // from a host group or a list of hosts
    if (type == "host" || type == "service") {
      ExpectSame(what, kObjectKeys, ValuesOf(*it->second), theirs);
      compared.services += type == "service";
    } else if (type == "hostescalation" || type == "serviceescalation") {
      ExpectSame(what, kEscalationKeys, ValuesOf(*it->second), theirs);
      ++compared.escalations;
    }
  }
  EXPECT_EQ(compared.services, single_host_services);
  return compared;
}

TEST(AgainstNagios4, DebianSample) {
  ORVEL_SKIP_WITHOUT_NAGIOS4();
  testutil::TempDir dir;
  ORVEL_ASSERT_OK_AND_ASSIGN(const testutil::NagiosConfig cfg, testutil::CopyNagiosSample(dir));
  ORVEL_ASSERT_OK(testutil::VerifyNagiosConfig(cfg));
  const Compared compared = CompareWithNagios4(dir, cfg);
  EXPECT_GT(compared.hosts, 0);
  EXPECT_GT(compared.services, 0);
}

TEST(AgainstNagios4, TemplatesListsNullAndImpliedInheritance) {
  ORVEL_SKIP_WITHOUT_NAGIOS4();
  testutil::TempDir dir;
  ORVEL_ASSERT_OK_AND_ASSIGN(const testutil::NagiosConfig cfg,
                             testutil::CopyNagiosConfig(orvel::testutil::TestData("inherit"), dir));
  ORVEL_ASSERT_OK(testutil::VerifyNagiosConfig(cfg));
  const Compared compared = CompareWithNagios4(dir, cfg);
  EXPECT_EQ(compared.hosts, 3);
  EXPECT_EQ(compared.services, 4);
  EXPECT_EQ(compared.escalations, 3);
}

}  // namespace
