// Parsing a configuration of 50 000 hosts (about 14 MiB) as an operator's
// file would hold it: templates, checks, labels and a service per host.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/cue/parser.h"

namespace {

namespace cue = orvel::cue;

// Appends one block per host inside a single `hosts` struct, so the text grows linearly with
// `hosts`. The tabs and newlines are part of the input being parsed.
std::string HostsFile(int hosts) {
  std::string out =
      "package orvel\n\n"
      "// Checks of every host.\n"
      "#Fast: #Check & {\n\tcheck_interval: \"30s\"\n\tmax_attempts:   2\n}\n\n"
      "hosts: {\n";
  for (int i = 0; i < hosts; ++i) {
    const std::string n = std::to_string(i);
    // Spreads the index over the last three octets, so host 49999 gets 10.0.195.79. Addresses stay
    // distinct and valid below 2^24 hosts.
    const std::string ip = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                           "." + std::to_string(i & 255);
    out += "\t\"host-" + n + "\": {\n";
    out += "\t\taddress: \"" + ip + "\"\n";
    out +=
        "\t\tcheck: #Fast & {\n\t\t\ttype:    \"tcp\"\n\t\t\taddress: \"" + ip + ":22\"\n\t\t}\n";
    out += "\t\tlabels: {\n\t\t\tenv:  \"prod\"\n\t\t\trole: \"web\"\n\t\t\track: \"r" +
           std::to_string(i % 40) + "\"\n\t\t}\n";
    // The text declares none of core-0 to core-15, nor #Check, so it is input for parsing alone.
    out += "\t\tparents: [\"core-" + std::to_string(i % 16) + "\"]\n";
    out += "\t\tservices: http: check: {\n\t\t\ttype: \"http\"\n\t\t\turl:  \"http://" + ip +
           ":8080/health?probe=" + n + "\"\n\t\t\ttimeout: \"5s\"\n\t\t}\n";
    out += "\t}\n";
  }
  out += "}\n";
  return out;
}

void BM_ParseHosts(benchmark::State& state) {
  // Static, so the text is built once even when the library calls this function again to settle
  // the iteration count.
  static const std::string src = HostsFile(50000);
  for (auto _ : state) {
    auto f = cue::ParseFile("hosts.cue", src);
    if (!f.ok()) {
      state.SkipWithError(f.error().Text().c_str());
      // SkipWithError does not leave the loop by itself.
      break;
    }
    // `f` is destroyed at the end of each pass, so freeing the parsed file is timed too.
    benchmark::DoNotOptimize(f->decls().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(src.size()));
  state.counters["MiB"] = static_cast<double>(src.size()) / (1 << 20);
}
BENCHMARK(BM_ParseHosts)->Unit(benchmark::kMillisecond);

}  // namespace
