// cue-load: the load benchmark as a program, for measuring it (and the
// reference evaluator on the same input) from outside.
//
//   cue-load gen DIR [HOSTS [SERVICES]]   writes DIR/hosts.cue;
//                                         DIR/hosts-no-snmp.cue, the same
//                                         with the SNMP checks made TCP and
//                                         HTTP ones, which the reference
//                                         also accepts;
//                                         DIR/hosts-one-by-one.cue, the
//                                         same as hosts.cue with each host
//                                         declared on its own; DIR/glue.cue that
//                                         embeds #Schema for evaluators that
//                                         only export; and
//                                         DIR/schema-defaults.cue, the
//                                         schema in its second shape
//   cue-load check SCHEMA FILE...         loads the files against the
//                                         schema and prints the JSON; the
//                                         time and resident size after each
//                                         step go to stderr

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "cue_load_common.h"

namespace {

int Usage() {
  std::fputs("usage: cue-load gen DIR [HOSTS [SERVICES]] | cue-load check SCHEMA FILE...\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace base = orvel::base;
  if (argc < 3) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "gen") {
    const std::string dir = argv[2];
    const int hosts = argc > 3 ? std::atoi(argv[3]) : 10000;
    const int services = argc > 4 ? std::atoi(argv[4]) : 4;
    base::Result<std::string> schema = base::ReadFile(ORVEL_CUE_SCHEMA);
    if (schema.ok()) schema = orvel::bench::DefaultsSchema(*schema);
    if (!schema.ok()) {
      std::fprintf(stderr, "%s\n", schema.error().Text().c_str());
      return 1;
    }
    for (const auto& [name, text] :
         {std::pair<std::string, std::string>{"hosts.cue",
                                              orvel::bench::HostsConfig(hosts, services)},
          {"hosts-no-snmp.cue", orvel::bench::HostsConfig(hosts, services, false)},
          {"hosts-one-by-one.cue", orvel::bench::HostsConfig(hosts, services, true, true)},
          {"glue.cue", "package orvel\n\n#Schema\n"},
          {"schema-defaults.cue", *schema}}) {
      if (base::Status st = base::WriteFileAtomic(dir + "/" + name, text); !st.ok()) {
        std::fprintf(stderr, "%s\n", st.error().Text().c_str());
        return 1;
      }
    }
    return 0;
  }
  if (cmd != "check" || argc < 4) return Usage();
  base::Result<std::string> schema = base::ReadFile(argv[2]);
  if (!schema.ok()) {
    std::fprintf(stderr, "%s\n", schema.error().Text().c_str());
    return 1;
  }
  std::vector<std::string> paths(argv + 3, argv + argc);
  base::Result<std::string> json = orvel::bench::LoadAgainstSchema(*schema, paths, true);
  if (!json.ok()) {
    std::fprintf(stdout, "%s\n", json.error().Text().c_str());
    return 1;
  }
  std::fwrite(json->data(), 1, json->size(), stdout);
  return 0;
}
