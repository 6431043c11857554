#pragma once
// The load benchmarks' input and pipeline: a generated operators'
// configuration (hosts with a check of their own and services with theirs,
// spread over every check kind, some through templates anchored on #Check),
// the schema rewritten in a second shape, and the load of a configuration
// against a schema.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/cue/loader.h"
#include "platform/cue/value.h"

namespace orvel::bench {

// Without `snmp`, the SNMP checks become TCP and HTTP ones: the reference
// evaluator refuses SNMP checks against the schema (see the corpus entry
// comp/embedded_disjunction.cue), so it is compared on this input only.
// With `one_by_one` each host is a declaration of its own (`hosts:
// "host-1": {...}`), as generated files often write them: `hosts` then
// has a conjunct per host.
inline std::string HostsConfig(int hosts, int services_per_host, bool snmp = true,
                               bool one_by_one = false) {
  std::string out =
      "package orvel\n\n"
      "#Fast: #Check & {\n\tcheck_interval: \"30s\"\n\tmax_attempts:   2\n}\n\n"
      "commands: check_disk: line: \"/usr/lib/nagios/plugins/check_disk -w $ARG1$\"\n\n";
  if (!one_by_one) out += "hosts: {\n";
  for (int i = 0; i < hosts; ++i) {
    const std::string n = std::to_string(i);
    const std::string ip = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                           "." + std::to_string(i & 255);
    out += (one_by_one ? "hosts: \"host-" : "\t\"host-") + n + "\": {\n";
    out += "\t\taddress: \"" + ip + "\"\n";
    out += "\t\tcheck: #Fast & {type: \"icmp\", host: \"" + ip + "\"}\n";
    out += "\t\tlabels: {env: \"prod\", rack: \"r" + std::to_string(i % 40) + "\"}\n";
    if (i % 16 != 0) out += "\t\tparents: [\"host-" + std::to_string(i - i % 16) + "\"]\n";
    out += "\t\tservices: {\n";
    for (int s = 0; s < services_per_host; ++s) {
      int kind = (i + s) % 10;
      if (!snmp && kind == 4) kind = 0;
      if (!snmp && kind == 9) kind = 1;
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
          out +=
              "{type: \"legacy\", path: \"/usr/lib/nagios/plugins/check_load\", args: "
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
    out += one_by_one ? "\t\t}\n}\n" : "\t\t}\n\t}\n";
  }
  if (!one_by_one) out += "}\n";
  return out;
}

// The schema with the maps and label sets of #Host and #Service written as
// defaulted disjunctions (`vars: *{} | #Vars`, `services: *{} | {[string]:
// #Service}`, `labels: *{} | #Labels`), beside the lists (`parents`, `args`)
// and the kinds' fields under `if type == ...` that the schema already
// writes so: the same values, another shape. An error when the schema no
// longer has the fields this rewrites.
inline base::Result<std::string> DefaultsSchema(const std::string& schema) {
  struct Rewrite {
    std::string_view field, value, shape;
  };
  static constexpr Rewrite kRewrites[] = {
      {"vars:", "#Vars", "*{} | #Vars"},
      {"services:", "[string]: #Service", "*{} | {[string]: #Service}"},
      {"labels:", "#Labels", "*{} | #Labels"},
  };
  std::string out;
  int rewritten = 0;
  bool in_def = false;  // inside #Host or #Service
  size_t start = 0;
  while (start < schema.size()) {
    size_t end = schema.find('\n', start);
    if (end == std::string::npos) end = schema.size();
    std::string line = schema.substr(start, end - start);
    if (line == "#Host: {" || line == "#Service: {") in_def = true;
    if (line == "}") in_def = false;
    const size_t key = line.find_first_not_of('\t');
    for (const Rewrite& r : kRewrites) {
      if (!in_def || key == std::string::npos || line.compare(key, r.field.size(), r.field) != 0) {
        continue;
      }
      const size_t value = line.find_first_not_of(' ', key + r.field.size());
      if (value == std::string::npos || line.compare(value, std::string::npos, r.value) != 0) {
        continue;
      }
      line.replace(value, std::string::npos, r.shape);
      ++rewritten;
    }
    out += line;
    if (end < schema.size()) out += '\n';
    start = end + 1;
  }
  // vars and labels of both definitions, services of #Host.
  if (rewritten != 5) {
    return base::Error("bench: the schema's #Host and #Service are not as the rewrite expects");
  }
  return out;
}

inline long ResidentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4096 / (1 << 20);
}

// What the configuration loader does: the schema as an in-memory file
// beside the first input, every file as one package, #Schema unified with
// it, its errors and those of validating it, then its JSON. With `timings`
// each step's time and the resident size after it go to standard error.
inline base::Result<std::string> LoadAgainstSchema(const std::string& schema,
                                                   const std::vector<std::string>& paths,
                                                   bool timings = false) {
  using Clock = std::chrono::steady_clock;
  auto t = Clock::now();
  auto step = [&](const char* what) {
    if (!timings) return;
    const auto now = Clock::now();
    std::fprintf(stderr, "%-10s %8.3f s %6ld MiB\n", what,
                 std::chrono::duration<double>(now - t).count(), ResidentMiB());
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
