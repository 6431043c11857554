#pragma once
// The load benchmarks' input and pipeline: a generated operators'
// configuration (hosts with a check of their own and services with theirs,
// spread over every check kind, some through templates anchored on #Check)
// and the load of a configuration against the schema.

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/cue/loader.h"
#include "platform/cue/value.h"

namespace orvel::bench {

inline std::string HostsConfig(int hosts, int services_per_host) {
  std::string out =
      "package orvel\n\n"
      "#Fast: #Check & {\n\tcheck_interval: \"30s\"\n\tmax_attempts:   2\n}\n\n"
      "commands: check_disk: line: \"/usr/lib/nagios/plugins/check_disk -w $ARG1$\"\n\n"
      "hosts: {\n";
  for (int i = 0; i < hosts; ++i) {
    const std::string n = std::to_string(i);
    const std::string ip = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                           "." + std::to_string(i & 255);
    out += "\t\"host-" + n + "\": {\n";
    out += "\t\taddress: \"" + ip + "\"\n";
    out += "\t\tcheck: #Fast & {type: \"icmp\", host: \"" + ip + "\"}\n";
    out += "\t\tlabels: {env: \"prod\", rack: \"r" + std::to_string(i % 40) + "\"}\n";
    if (i % 16 != 0) out += "\t\tparents: [\"host-" + std::to_string(i - i % 16) + "\"]\n";
    out += "\t\tservices: {\n";
    for (int s = 0; s < services_per_host; ++s) {
      const int kind = (i + s) % 10;
      out += "\t\t\t\"svc-" + std::to_string(s) + "\": check: ";
      switch (kind) {
        case 0:
          out += "#Fast & {type: \"tcp\", address: \"" + ip + ":22\"}";
          break;
        case 1:
          out += "{type: \"http\", url: \"http://" + ip + ":8080/health\", timeout: \"5s\"}";
          break;
        case 2:
          out += "{type: \"dns\", server: \"" + ip + ":53\", name: \"example.org\"}";
          break;
        case 3:
          out += "{type: \"tls\", address: \"" + ip + ":443\", warn_within: \"240h\"}";
          break;
        case 4:
          out += "{type: \"snmp\", address: \"" + ip +
                 "\", oid: \"1.3.6.1.2.1.1.3.0\", community: \"public\"}";
          break;
        case 5:
          out += "{type: \"legacy\", path: \"/usr/lib/nagios/plugins/check_load\", args: "
                 "[\"-w\", \"5\"]}";
          break;
        case 6:
          out += "{type: \"command\", command: \"check_disk\", args: [\"20%\"]}";
          break;
        case 7:
          out += "{type: \"wasm\", module: \"/opt/orvel/probe.wasm\"}";
          break;
        case 8:
          out += "{type: \"passive\", freshness_threshold: \"10m\", flap: {enabled: false}}";
          break;
        default:
          out += "{type: \"snmp\", address: \"" + ip +
                 "\", oid: \"1.3.6.1.4.1.2021.10.1.3.1\", user: \"mon\", auth_proto: \"SHA\", "
                 "auth_pass: \"secret\"}";
          break;
      }
      out += "\n";
    }
    out += "\t\t}\n\t}\n";
  }
  out += "}\n";
  return out;
}

// What the configuration loader does: the schema as an in-memory file
// beside the first input, every file as one package, #Schema unified with
// it, its errors and those of validating it, then its JSON. With `timings`
// each step's time goes to standard error.
inline base::Result<std::string> LoadAgainstSchema(const std::string& schema,
                                                   const std::vector<std::string>& paths,
                                                   bool timings = false) {
  using Clock = std::chrono::steady_clock;
  auto t = Clock::now();
  auto step = [&](const char* what) {
    if (!timings) return;
    const auto now = Clock::now();
    std::fprintf(stderr, "%-10s %8.3f s\n", what, std::chrono::duration<double>(now - t).count());
    t = now;
  };
  cue::LoadConfig cfg;
  const std::string dir =
      paths.empty() ? "." : std::filesystem::absolute(paths[0]).parent_path().string();
  const std::string schema_name = dir + "/orvel-embedded-schema.cue";
  cfg.overlay[schema_name] = schema;
  std::vector<std::string> args{schema_name};
  args.insert(args.end(), paths.begin(), paths.end());
  std::vector<cue::Instance> pkgs = cue::Load(args, cfg);
  if (pkgs.size() != 1) return base::Error("inputs resolve to several packages");
  step("load");
  cue::Context ctx;
  ORVEL_ASSIGN_OR_RETURN(cue::Value pkg, cue::Build(ctx, std::move(pkgs[0])));
  step("build");
  cue::Value schema_def = pkg.LookupPath("#Schema");
  if (!schema_def.Exists()) return base::Error("no #Schema");
  cue::Value v = schema_def.Unify(pkg);
  cue::ProblemList problems = v.Err();
  problems.Append(v.Validate(true));
  step("validate");
  if (!problems.empty()) return problems.ToError();
  base::Result<std::string> json = v.ExportJSON();
  step("export");
  return json;
}

}  // namespace orvel::bench
