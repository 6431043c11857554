// The import subcommand through RunImport, with captured streams.

#include "cmd/orvel/import_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "base/file.h"
#include "base/strings.h"
#include "cmd/orvel/orvel_testing.h"
#include "config/config.h"
#include "testutil/http_recorder.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace cmd = orvel::cmd;
namespace testutil = orvel::testutil;
using orvel::cmd::testing::TextWriter;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kToken = "n4utob0t-s3cret";

constexpr std::string_view kCheckCommand =
    "define command {\n command_name check-host\n command_line /bin/true\n}\n";

constexpr std::string_view kSaved =
    R"({"data": {"devices": [{"id": "1", "name": "r1", "status": {"name": "Active"},
        "primary_ip4": {"address": "192.0.2.1/24"}, "tags": [{"name": "!!"}]}]}})";

struct Ran {
  base::Status st;
  std::string out;
  std::string err;
};

// The folders and files the cases name: {ok} a good Nagios folder, {broken}
// one with a broken object, {empty} a folder without nagios.cfg, {saved} a
// saved Nautobot response, {bad} a response that is no JSON.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"ok", "broken", "empty"}) std::filesystem::create_directory(dir_.Join(d));
    std::ofstream(dir_.Join("ok/nagios.cfg")) << "cfg_file=" << dir_.Join("ok/objects.cfg") << "\n";
    std::ofstream(dir_.Join("ok/objects.cfg"))
        << kCheckCommand
        << "define host {\n host_name web1\n address 192.0.2.7\n check_command check-host\n"
           " max_check_attempts 2\n obsess_over_host 1\n}\n"
           "define timeperiod {\n timeperiod_name always\n monday 00:00-24:00\n}\n";
    std::ofstream(dir_.Join("broken/nagios.cfg")) << "cfg_file=objects.cfg\n";
    std::ofstream(dir_.Join("broken/objects.cfg"))
        << kCheckCommand
        << "define host {\n host_name web1\n address 192.0.2.7\n check_command check-host\n"
           " max_check_attempts 2\n}\ndefine host {\n use ghost\n host_name web2\n address b\n"
           " check_command check-host\n max_check_attempts 2\n}\n";
    std::ofstream(dir_.Join("saved.json")) << kSaved;
    std::ofstream(dir_.Join("bad.json")) << "<html>";
  }

  std::string Expand(std::string_view text) const {
    return absl::StrReplaceAll(orvel::base::ToAbsl(text), {{"{dir}", dir_.path()},
                                                           {"{ok}", dir_.Join("ok")},
                                                           {"{broken}", dir_.Join("broken")},
                                                           {"{empty}", dir_.Join("empty")},
                                                           {"{saved}", dir_.Join("saved.json")},
                                                           {"{bad}", dir_.Join("bad.json")}});
  }

  Ran Run(std::vector<std::string> args, std::string_view token = "",
          absl::Duration timeout = absl::Seconds(30)) {
    for (std::string& a : args) a = Expand(a);
    TextWriter out, err;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    base::Status st = cmd::RunImport(ctx, args, token, out, err);
    cancel();
    return Ran{st, out.text(), err.text()};
  }

  testutil::TempDir dir_;
};

TEST_F(ImportTest, EdgeCases) {
  struct Case {
    std::vector<std::string> args;
    std::string token;
    std::string err;     // the whole error; empty for success
    std::string out;     // a part of stdout; empty for none at all
    std::string report;  // a part of stderr; empty for none at all
  };
  const Case cases[] = {
      {{}, "", "import: -from is required (valid: nagios, nautobot)", "", ""},
      {{"-from", "NAGIOS", "{ok}"},
       "",
       "import: unknown -from \"NAGIOS\" (valid: nagios, nautobot)",
       "",
       ""},
      {{"-h"}, "", "import: flag: help requested", "", ""},
      {{"-from", "nagios", "-nope", "{ok}"},
       "",
       "import: flag provided but not defined: -nope",
       "",
       ""},
      {{"-from", "nagios", "{ok}"},
       "",
       "",
       "\t\"web1\": {\n",
       "Nagios import report\n\nMigrated: "},
      {{"-from", "nagios", "{ok}/nagios.cfg"}, "", "", "\t\"web1\": {\n", "objects.cfg:"},
      {{"-from", "nagios", "{ok}/nagios.cfg", "-o", "out.cue"},
       "",
       "import: expected exactly one path argument, got 3",
       "",
       ""},
      {{"-from", "nagios"}, "", "import: expected exactly one path argument, got 0", "", ""},
      {{"-from", "nagios", "{empty}"},
       "",
       "import: no nagios.cfg found in directory \"{dir}/empty\"",
       "",
       ""},
      {{"-from", "nagios", "{dir}/missing"},
       "",
       "import: stat \"{dir}/missing\": no such file or directory",
       "",
       ""},
      {{"-from", "nagios", "-url", "https://nb.example", "{ok}"},
       "",
       "import: -url is only valid with -from nautobot",
       "",
       ""},
      {{"-from", "nagios", "-timezone", "", "{ok}"},
       "",
       "import: -timezone: unknown time zone \"\"",
       "",
       ""},
      {{"-from", "nagios", "-timezone", "Mars/Olympus", "{ok}"},
       "",
       "import: -timezone: unknown time zone \"Mars/Olympus\"",
       "",
       ""},
      {{"-from", "nagios", "-timezone", "../../etc/passwd", "{dir}/missing"},
       "",
       "import: -timezone: unknown time zone \"../../etc/passwd\"",
       "",
       ""},
      {{"-from", "nagios", "-timezone", "Europe/Berlin", "{ok}"},
       "",
       "",
       "timezone: \"Europe/Berlin\"\n",
       "Nagios import report\n"},
      {{"-from", "nagios", "{broken}"},
       "",
       "import: {dir}/broken/objects.cfg:11: use references undefined host template \"ghost\"",
       "\t\"web1\": {\n",
       "Nagios import report\n"},
      {{"-from", "nautobot", "-url", "https://nb.example"},
       "",
       "import: NAUTOBOT_TOKEN is not set",
       "",
       ""},
      {{"-from", "nautobot", "-url", "https://nb.example", "{saved}"},
       std::string(kToken),
       "import: -url and a path are mutually exclusive",
       "",
       ""},
      {{"-from", "nautobot", "-url", "http://nb.example"},
       std::string(kToken),
       "import: -url \"http://nb.example\": refusing to send NAUTOBOT_TOKEN over plain http to a "
       "non-loopback host",
       "",
       ""},
      {{"-from", "nautobot", "-url", "http://admin:pa55@10.0.0.1:8080/"},
       std::string(kToken),
       "import: -url \"http://10.0.0.1:8080/\": refusing to send NAUTOBOT_TOKEN over plain http "
       "to a non-loopback host",
       "",
       ""},
      {{"-from", "nautobot", "-url", "http://admin:pa55@[::1"},
       std::string(kToken),
       "import: -url \"http://[::1\": missing ']' in host",
       "",
       ""},
      {{"-from", "nautobot", "-timezone", "Mars/Olympus", "{saved}"},
       "",
       "",
       "\t\"r1\": {\n",
       "Nautobot import report\n\nMigrated: 1 object read; written: hosts 1\n"},
      {{"-from", "nautobot", "{bad}"},
       "",
       "import: nautobot: decode response: json: invalid character '<' looking for beginning of "
       "value at offset 0",
       "",
       ""},
      {{"-from", "nautobot", "{dir}/none.json"},
       "",
       "import: open \"{dir}/none.json\": no such file or directory",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    const Ran r = Run(c.args, c.token);
    EXPECT_EQ(r.st.ToString(), Expand(c.err));
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_THAT(r.out, HasSubstr(c.out));
    }
    if (c.report.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.report));
    }
    EXPECT_THAT(r.err + r.out + r.st.ToString(), Not(HasSubstr(kToken)));
    EXPECT_THAT(r.err + r.st.ToString(), Not(HasSubstr("pa55")));
  }
}

TEST_F(ImportTest, ReportPositionsAreRelativeToTheFolder) {
  const Ran r = Run({"-from", "nagios", "{ok}"});
  ORVEL_ASSERT_OK(r.st);
  EXPECT_THAT(r.err, HasSubstr("\n  left out     objects.cfg:10  host/web1  obsess_over_host: "));
  EXPECT_THAT(r.err, Not(HasSubstr(dir_.path())));
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string Content(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text.ok() ? *text : "<" + text.error().Text() + ">";
}

TEST_F(ImportTest, OutputFileIsPrivateAndWhole) {
  const std::string out = dir_.Join("out.cue");
  const Ran first = Run({"-from", "nagios", "-o", out, "{ok}"});
  ORVEL_ASSERT_OK(first.st);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(ModeOf(out), 0600u);
  const Ran to_stdout = Run({"-from", "nagios", "{ok}"});
  EXPECT_EQ(Content(out), to_stdout.out);
  const std::string paths[] = {out};
  ORVEL_EXPECT_OK(orvel::config::NewConfig("full", paths));

  // A Nagios error still replaces the file, with the complete text.
  ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
  const Ran broken = Run({"-from", "nagios", "-o", out, "{broken}"});
  EXPECT_THAT(broken.st.ToString(), StartsWith("import: "));
  EXPECT_THAT(Content(out), HasSubstr("\t\"web1\": {\n"));
  EXPECT_EQ(ModeOf(out), 0600u);
  EXPECT_THAT(broken.err, StartsWith("Nagios import report\n"));

  // A Nautobot failure writes nothing.
  const std::string before = Content(out);
  const Ran bad = Run({"-from", "nautobot", "-o", out, "{bad}"});
  EXPECT_FALSE(bad.st.ok());
  EXPECT_EQ(Content(out), before);
  EXPECT_EQ(bad.err, "");
}

TEST_F(ImportTest, FailedWritesKeepTheOldTextAndWriteNoReport) {
  // A folder cannot be replaced by a file: the rename fails after the text
  // was written to its temporary file.
  const std::string taken = dir_.Join("taken");
  std::filesystem::create_directory(taken);
  std::ofstream(taken + "/old") << "old";
  const Ran r = Run({"-from", "nagios", "-o", taken, "{broken}"});
  EXPECT_THAT(r.st.ToString(), StartsWith("import: -o: rename "));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Content(taken + "/old"), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            6)
      << "no temporary file is left";

  if (::geteuid() != 0) {
    const std::string locked = dir_.Join("locked");
    std::filesystem::create_directory(locked);
    std::ofstream(locked + "/out.cue") << "old";
    ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
    const Ran denied = Run({"-from", "nagios", "-o", locked + "/out.cue", "{ok}"});
    EXPECT_THAT(denied.st.ToString(), StartsWith("import: -o: create "));
    EXPECT_EQ(denied.err, "");
    EXPECT_EQ(Content(locked + "/out.cue"), "old");
    ::chmod(locked.c_str(), 0700);
  }

  // Standard output that refuses the text: no report either.
  TextWriter out(/*fail=*/true), err;
  const std::vector<std::string> args = {"-from", "nautobot", dir_.Join("saved.json")};
  base::Status st = cmd::RunImport(base::Context::Background(), args, "", out, err);
  EXPECT_EQ(st.ToString(), "import: write CUE: write: broken pipe");
  EXPECT_EQ(err.text(), "");

  // A report that cannot be written replaces the importer's error.
  TextWriter out2, err2(/*fail=*/true);
  const std::vector<std::string> broken = {"-from", "nagios", dir_.Join("broken")};
  st = cmd::RunImport(base::Context::Background(), broken, "", out2, err2);
  EXPECT_EQ(st.ToString(), "import: render report: write: broken pipe");
  EXPECT_THAT(out2.text(), HasSubstr("web1"));
}

const orvel::state::Host* FindHost(const orvel::config::Config& cfg, std::string_view name) {
  for (const orvel::state::Host& h : cfg.hosts) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

// The import owns its -o file and nothing else: an operator's file beside
// it in the -config folder adds objects and fields, sets what the import
// leaves to orvel's defaults, and survives a re-import after the Nagios
// files change.
TEST_F(ImportTest, AnOperatorFileBesideTheGeneratedOneSurvivesAReimport) {
  const std::string conf = dir_.Join("conf");
  std::filesystem::create_directory(conf);
  const std::string generated = conf + "/nagios.cue";
  ORVEL_ASSERT_OK(Run({"-from", "nagios", "-o", generated, "{ok}"}).st);

  const std::string local = conf + "/local.cue";
  const std::string local_text =
      "hosts: \"web1\": labels: team: \"web\"\n"
      "hosts: \"web1\": check: warning_is_down: true\n"
      "hosts: \"extra\": {address: \"192.0.2.99\", check: {type: \"tcp\", address: "
      "\"192.0.2.99:22\"}}\n";
  ORVEL_ASSERT_OK(base::WriteFileAtomic(local, local_text));

  auto check = [&](std::string_view web1_address, bool has_web2) {
    const std::string paths[] = {conf};
    base::Result<std::shared_ptr<const orvel::config::Config>> cfg =
        orvel::config::NewConfig("full", paths);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    const orvel::state::Host* web1 = FindHost(**cfg, "web1");
    ASSERT_NE(web1, nullptr);
    EXPECT_EQ(web1->address, web1_address);
    EXPECT_TRUE(web1->check.warning_is_down);
    EXPECT_EQ((*cfg)->labels->Of(web1->ID()).Get("team"), "web");
    EXPECT_NE(FindHost(**cfg, "extra"), nullptr);
    EXPECT_EQ(FindHost(**cfg, "web2") != nullptr, has_web2);
  };
  check("192.0.2.7", false);

  // The Nagios site changes: web1 moves, web2 is added.
  std::ofstream(dir_.Join("ok/objects.cfg"), std::ios::app)
      << "define host {\n host_name web2\n address 192.0.2.8\n check_command check-host\n"
         " max_check_attempts 2\n}\n";
  {
    base::Result<std::string> text = base::ReadFile(dir_.Join("ok/objects.cfg"));
    ASSERT_TRUE(text.ok());
    ORVEL_ASSERT_OK(base::WriteFileAtomic(
        dir_.Join("ok/objects.cfg"),
        absl::StrReplaceAll(*text, {{"address 192.0.2.7", "address 192.0.2.70"}})));
  }
  ORVEL_ASSERT_OK(Run({"-from", "nagios", "-o", generated, "{ok}"}).st);
  EXPECT_EQ(Content(local), local_text);
  check("192.0.2.70", true);

  // A value the import wrote cannot be changed beside it: the load names
  // both files, and the change belongs in the Nagios files.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(dir_.Join("conf/zz.cue"),
                                        "hosts: \"web1\": address: \"192.0.2.71\"\n"));
  const std::string paths[] = {conf};
  base::Result<std::shared_ptr<const orvel::config::Config>> conflict =
      orvel::config::NewConfig("full", paths);
  ASSERT_FALSE(conflict.ok());
  EXPECT_THAT(conflict.error().Text(), HasSubstr("zz.cue"));
  EXPECT_THAT(conflict.error().Text(), HasSubstr("nagios.cue"));
}

TEST_F(ImportTest, TheReportAsJSON) {
  const Ran r = Run({"-from", "nagios", "-report-format", "json", "{ok}"});
  ORVEL_ASSERT_OK(r.st);
  EXPECT_THAT(r.err, StartsWith("{\n  \"title\": \"Nagios\",\n"));
  EXPECT_THAT(r.err, HasSubstr("\"emitted_kinds\": {\n"));
  EXPECT_THAT(r.err, HasSubstr("\"hosts\": 1"));
  EXPECT_THAT(r.err, HasSubstr("\"field\": \"obsess_over_host\",\n      \"rule\": \"M9\""));
  EXPECT_THAT(r.err, HasSubstr("\"file\": \"objects.cfg\""));
  EXPECT_THAT(r.err, Not(HasSubstr(dir_.path())));
}

TEST_F(ImportTest, NautobotFetchFailuresNeverShowTheToken) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  struct Case {
    std::string name;
    std::vector<testutil::HTTPReply> replies;  // empty: nothing listens
    std::string err;                           // "URL" stands for the address
  };
  const Case cases[] = {
      {"401",
       {{.code = 401}},
       "import: nautobot: fetch: URL/api/graphql/ returned 401 Unauthorized"},
      {"500",
       {{.code = 500}},
       "import: nautobot: fetch: URL/api/graphql/ returned 500 Internal Server Error"},
      {"redirect", {{.code = 302}}, "import: nautobot: fetch: URL/api/graphql/ returned 302 Found"},
      {"time-out", {{.hold = true}}, "import: nautobot: fetch: context deadline exceeded"},
      {"bad body",
       {{.code = 200, .body = "not json"}},
       "import: nautobot: decode response: json: invalid character 'o' in literal null at offset "
       "1"},
      {"refused", {}, ""},
  };
  const std::string out_file = dir_.Join("nb.cue");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = rec->URL();
    if (c.replies.empty()) {
      url = absl::StrCat("http://127.0.0.1:", testutil::FreeLoopbackPort());
    } else {
      rec->Script("/api/graphql/", c.replies);
    }
    const Ran r = Run({"-from", "nautobot", "-url", url, "-o", out_file}, kToken,
                      absl::Seconds(c.replies.size() == 1 && c.replies[0].hold ? 1 : 30));
    if (c.err.empty()) {
      EXPECT_THAT(r.st.ToString(), StartsWith("import: nautobot: fetch: Failed to connect"));
    } else {
      EXPECT_EQ(r.st.ToString(), absl::StrReplaceAll(c.err, {{"URL", url}}));
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.st.ToString(), Not(HasSubstr(kToken)));
    EXPECT_FALSE(std::filesystem::exists(out_file));
  }

  rec->Script("/api/graphql/", {{.code = 200, .body = std::string(kSaved)}});
  const Ran ok = Run({"-from", "nautobot", "-url", rec->URL() + "/"}, kToken);
  ORVEL_ASSERT_OK(ok.st);
  EXPECT_THAT(ok.out, HasSubstr("\t\"r1\": {\n"));
  EXPECT_THAT(ok.err, StartsWith("Nautobot import report\n"));
  EXPECT_THAT(ok.out + ok.err, Not(HasSubstr(kToken)));
  EXPECT_THAT(rec->Requests().back().raw, HasSubstr("Authorization: Token n4utob0t-s3cret\r\n"));
}

}  // namespace
