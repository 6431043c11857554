#include "cmd/orvel/check_cmd.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "base/flag.h"
#include "base/strings.h"
#include "clock/clock.h"
#include "cmd/orvel/usage.h"
#include "config/auth_config.h"
#include "config/config.h"
#include "config/diagnostics.h"
#include "config/realms_config.h"
#include "config/spec_wire.h"
#include "deliver/email/email.h"
#include "deliver/route/route.h"
#include "engine/assembly.h"
#include "engine/runners.h"
#include "exec/http_probe.h"
#include "platform/httpclient/client.h"

namespace orvel::cmd {
namespace {

// Collects the problems as lines, each positioned where it can be.
class Problems {
 public:
  // Every problem of err: the positioned diagnostics of a load, else its
  // text headed by the file it came from.
  void Add(const std::string& path, const base::Error& err) {
    if (const auto* d = base::As<config::DiagnosticsError>(err);
        d != nullptr && !d->diags.empty()) {
      for (const config::Diagnostic& diag : d->diags) {
        const std::string message =
            diag.path.empty() ? diag.message : absl::StrCat(diag.path, ": ", diag.message);
        if (diag.line == 0) {
          lines_.push_back(absl::StrCat(path, ": ", message));
          continue;
        }
        // A diagnostic names the file by its last element; the path as the
        // operator gave it is more use when it is that file.
        const std::string file = diag.file == path.substr(path.rfind('/') + 1) ? path : diag.file;
        lines_.push_back(absl::StrFormat("%s:%d:%d: %s", file, diag.line, diag.column, message));
      }
      return;
    }
    for (absl::string_view line : absl::StrSplit(err.Text(), '\n')) {
      if (!line.empty()) lines_.push_back(absl::StrCat(path, ": ", line));
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

std::string Summary(const config::Config& cfg) {
  std::map<std::string, int> by_type;
  for (const auto& [id, spec] : cfg.specs) {
    const std::string_view type = config::SpecType(spec);
    ++by_type[type.empty() ? "passive" : std::string(type)];
  }
  std::vector<std::string> kinds;
  for (const auto& [type, n] : by_type) kinds.push_back(absl::StrCat(type, " ", n));
  std::string checks = absl::StrCat("checks ", cfg.specs.size());
  if (!kinds.empty()) absl::StrAppend(&checks, " (", absl::StrJoin(kinds, ", "), ")");
  return absl::StrFormat("hosts %d, services %d, %s, contacts %d, periods %d, sinks %d",
                         cfg.hosts.size(), cfg.services.size(), checks, cfg.contacts.size(),
                         cfg.time_periods.size(), cfg.sinks.size());
}

// What a start builds from the configuration beyond loading it: the check
// runners (a module to read, a threshold to parse) and the contact routes
// (templates checked and probe-rendered). Nothing is run or connected.
base::Status BuildLikeAStart(const config::Config& cfg) {
  std::unique_ptr<engine::RunnerFactory> factory = engine::NewLocalRunnerFactory(
      std::make_shared<clock::System>(), exec::NewHTTPClient(), nullptr);
  base::Result<engine::Assembly> assembly = engine::NewAssembly(*factory, cfg);
  if (!assembly.ok()) return assembly.error();
  base::Result<deliver::route::ContactRoutes> routes = deliver::route::NewContactRoutes(
      cfg.contacts, httpclient::NewClient(), "", "", deliver::email::SMTPConfig{});
  if (!routes.ok()) return routes.error();
  return base::OkStatus();
}

}  // namespace

base::Status RunCheck(std::span<const std::string> args, base::Writer& out) {
  base::flag::FlagSet fs("check");
  std::string config_path, auth_path, realms_path, profile;
  fs.String(&config_path, "config", "",
            "the CUE configuration: one `file`, or a folder whose .cue files load together");
  fs.String(&auth_path, "auth-config", "", "path to the CUE auth document declaring identities");
  fs.String(&realms_path, "realms-config", "", "path to the CUE realms document");
  fs.String(&profile, "config-profile", "full",
            "schema profile: full, or demo (refuses command execution and filesystem surfaces)");
  ORVEL_RETURN_IF_ERROR(ParseFlags("check", fs, args));
  if (config_path.empty() && realms_path.empty()) {
    return base::Error("check: -config or -realms-config is required");
  }

  Problems problems;
  std::vector<std::string> summary;
  if (!config_path.empty()) {
    const std::string paths[] = {config_path};
    base::Result<std::shared_ptr<const config::Config>> cfg = config::NewConfig(profile, paths);
    if (!cfg.ok()) {
      problems.Add(config_path, cfg.error());
    } else {
      if (base::Status st = BuildLikeAStart(**cfg); !st.ok()) problems.Add(config_path, st.error());
      summary.push_back(Summary(**cfg));
    }
  }
  if (!auth_path.empty()) {
    // The session secret is a flag of the start, not part of the document:
    // any secret long enough lets the document itself be judged.
    const std::string secret(config::kMinSessionSecretBytes, 'x');
    base::Result<config::AuthConfig> ids = config::NewAuthConfig(auth_path, secret);
    if (!ids.ok()) {
      problems.Add(auth_path, ids.error());
    } else {
      summary.push_back(absl::StrCat("identities ", ids->identities.size()));
    }
  }
  if (!realms_path.empty()) {
    base::Result<config::RealmsConfig> realms = config::NewRealmsConfig(realms_path);
    if (!realms.ok()) {
      problems.Add(realms_path, realms.error());
    } else {
      summary.push_back(absl::StrCat("realms ", realms->realms.size()));
    }
  }

  std::string text;
  for (const std::string& line : problems.lines()) absl::StrAppend(&text, line, "\n");
  for (const std::string& line : summary) absl::StrAppend(&text, line, "\n");
  const size_t n = problems.lines().size();
  const std::string verdict =
      n == 0 ? "configuration OK" : absl::StrFormat("configuration has %d problem(s)", n);
  absl::StrAppend(&text, verdict, "\n");
  if (base::Status st = out.Write(text); !st.ok()) return base::Wrap(st.error(), "check: write");
  if (n != 0) return base::Error("check: " + verdict);
  return base::OkStatus();
}

}  // namespace orvel::cmd
