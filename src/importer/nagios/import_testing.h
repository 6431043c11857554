#pragma once
// Test harness for the mapping and rendering stages: writes a small Nagios
// configuration into a temporary folder, runs every stage, and gives the
// entries and errors as short texts with positions relative to the folder.
// Every text it renders must load in the full profile.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "base/strings.h"
#include "config/config.h"
#include "importer/importer.h"
#include "importer/nagios/builder.h"
#include "importer/nagios/render.h"
#include "importer/nagios/resolve.h"
#include "testutil/testutil.h"

namespace orvel::importer::nagios::testing {

inline std::string KindWord(Kind k) {
  switch (k) {
    case Kind::kMapped:
      return "mapped";
    case Kind::kApproximated:
      return "approx";
    case Kind::kUnsupported:
      return "unsupported";
  }
  return "?";
}

// "unsupported host/web1 parents @o.cfg:3: <detail>", the position relative
// to base, and base + "/" removed from the detail.
inline std::string EntryText(const Entry& e, std::string_view base) {
  return absl::StrCat(KindWord(e.kind), " ", e.object, " ", e.field, " @",
                      e.pos->Relative(base)->String(), ": ",
                      absl::StrReplaceAll(e.detail, {{absl::StrCat(base::ToAbsl(base), "/"), ""}}));
}

inline std::vector<std::string> EntryTexts(const std::vector<Entry>& entries,
                                           std::string_view base) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(EntryText(e, base));
  return out;
}

// The lines of err with base + "/" removed wherever it stands.
inline std::vector<std::string> ErrorLines(const base::Status& err, std::string_view base) {
  if (err.ok()) return {};
  const std::string text =
      absl::StrReplaceAll(err.ToString(), {{absl::StrCat(base::ToAbsl(base), "/"), ""}});
  return absl::StrSplit(text, '\n');
}

// Loads cue from a file in dir under profile; the error's text, or "".
inline std::string LoadError(const std::string& cue, std::string_view profile,
                             const testutil::TempDir& dir) {
  const std::string path = dir.Join("emitted.cue");
  std::ofstream(path, std::ios::binary) << cue;
  const std::vector<std::string> paths{path};
  base::Result<std::shared_ptr<const config::Config>> c = config::NewConfig(profile, paths);
  return c.ok() ? "" : c.error().Text();
}

struct ImportRun {
  EmitModel model;
  std::string cue;
  std::vector<std::string> entries;  // build entries, then render entries
  std::vector<std::string> errors;   // build errors, then render errors
  int64_t emitted = 0;
};

class ImportFixture : public ::testing::Test {
 protected:
  // Writes o.cfg with objects, r.cfg with resources (when not empty) and a
  // nagios.cfg naming them followed by main, then maps and renders.
  ImportRun Run(std::string_view objects, std::string_view main = "",
                std::string_view resources = "", std::vector<ImportOption> options = {}) {
    std::string cfg = "cfg_file=o.cfg\n";
    if (!resources.empty()) {
      cfg += "resource_file=r.cfg\n";
      std::ofstream(dir_.Join("r.cfg"), std::ios::binary) << resources;
    }
    absl::StrAppend(&cfg, base::ToAbsl(main));
    std::ofstream(dir_.Join("nagios.cfg"), std::ios::binary) << cfg;
    std::ofstream(dir_.Join("o.cfg"), std::ios::binary) << objects;

    const ParseOutcome read = Parse(dir_.Join("nagios.cfg"));
    EXPECT_TRUE(read.err.ok()) << read.err.ToString();
    const ResolveOutcome resolved = Resolve(read.tree);
    EXPECT_TRUE(resolved.err.ok()) << resolved.err.ToString();
    BuildOutcome built = NewBuildResult(read.tree, resolved.flattened, options);
    RenderOutcome rendered = RenderModel(built.result.model);

    ImportRun run;
    run.entries = EntryTexts(built.result.report.entries, dir_.path());
    for (std::string& e : EntryTexts(rendered.entries, dir_.path()))
      run.entries.push_back(std::move(e));
    run.errors = ErrorLines(built.err, dir_.path());
    for (std::string& e : ErrorLines(rendered.err, dir_.path())) run.errors.push_back(std::move(e));
    run.model = std::move(built.result.model);
    run.cue = std::move(rendered.cue);
    run.emitted = rendered.emitted;
    const std::string load = LoadError(run.cue, "full", dir_);
    EXPECT_EQ(load, "") << "emitted text:\n" << run.cue;
    return run;
  }

  testutil::TempDir dir_;
};

// A host that every mapping accepts, for cases about something else.
inline std::string Host(std::string_view name, std::string_view extra = "") {
  return absl::StrCat("define host {\n host_name ", base::ToAbsl(name), "\n address 10.0.0.1\n",
                      " check_command check-host\n max_check_attempts 3\n", base::ToAbsl(extra),
                      "}\n");
}

// A service on hosts (a host_name list) that every mapping accepts.
inline std::string Service(const std::string& hosts, const std::string& description,
                           const std::string& extra = "") {
  return absl::StrCat("define service {\n host_name ", hosts, "\n service_description ",
                      description, "\n check_command check-host\n max_check_attempts 3\n", extra,
                      "}\n");
}

inline constexpr char kCheckCommand[] =
    "define command {\n command_name check-host\n command_line /bin/true\n}\n";

}  // namespace orvel::importer::nagios::testing
