// What a hostile or merely large configuration costs the evaluator with
// its default limits: compiling and exporting one struct of many fields
// (linear in their number), and the shapes that once crashed or exhausted
// the process, each of which now ends with a problem.
//
// Release, a shared 8-core VM at a load of 21 to 23; wall time here, peak
// resident size of cue-export on the same input:
//   100 000 top-level fields            0.31 s (0.29 s CPU), 58 MiB
//   50 000 optional definition fields   0.33 s, 32 MiB
//   definition cycle                    1 ms, 4 MiB
//   string doubling                     0.78 s, 110 MiB (stopped at 16 MiB)
//   list doubling                       2.8 s, 290 MiB (stopped by the budget)
//   strings.Replace doubling            0.67 s, 106 MiB
//   seven nested for clauses            1.3 s, 440 MiB (stopped by the budget)
// Before the limits the doublings passed 1 GiB within seconds, seven for
// clauses took over 60 s and 4 GiB, and 16 000 fields took 7.9 s.
// With list arcs found by position and a for clause's items made once per
// list (cue-export, interleaved with the build before, load 36 to 50, CPU
// is user and system time):
//   list doubling                       1.7-2.1 s wall (1.6 s CPU), 225 MiB
//                                       (before 5.9-7.9 s, 5.4-5.9 s CPU, 296)
//   seven nested for clauses            2.2-2.4 s wall (1.6-2.0 s CPU), 168
//                                       MiB (before 4.5-4.7 s, 3.9-4.0 s CPU,
//                                       449 MiB)
// With built list elements referring to the element they come from, each
// value a comprehension yields paid for before it is built, strings.Replace
// writing its text once and a failing export writing no text (cue-export,
// CPU is user and system time, load 20 to 40; before / after):
//   ASan build (build/ci)
//   list doubling                  16.3-18.4 s CPU, 310 MiB / 1.8 s, 104 MiB
//   strings.Replace doubling       9.3-10.3 s CPU, 253 MiB / 0.9-1.5 s, 77 MiB
//   six nested for clauses         7.0-8.5 s CPU, 493 MiB, exported /
//                                  1.5-1.9 s, 92 MiB, budget spent
//   the same into fields           29-36 s CPU, 852 MiB, exported /
//                                  1.3-1.4 s, 92 MiB, budget spent
//   seven nested for clauses       4.5-5.4 s CPU, 256 MiB / 1.1-1.2 s, 92 MiB
//   string doubling                2.3-2.5 s CPU, 199 MiB / 0.6-0.7 s, 77 MiB
//   release: list doubling 3.7 s CPU, 219 MiB / 0.4 s, 61 MiB; six nested
//   for clauses 2.2 s CPU, 381 MiB / 0.26 s, 47 MiB; into fields 6.8 s CPU,
//   559 MiB / 0.5 s, 47 MiB; strings.Replace doubling 3.3 s CPU / 0.13 s.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/cue/parser.h"
#include "platform/cue/value.h"

namespace {

namespace cue = orvel::cue;

// range(0) fields `fN: N` at the top (range(1) 0), or optional fields of a
// definition that one field uses (1).
std::string ManyFields(int n, bool optional_in_definition) {
  std::string out = optional_in_definition ? "#D: {\n" : "";
  for (int i = 0; i < n; ++i) {
    out += optional_in_definition ? "\tf" + std::to_string(i) + "?: int\n"
                                  : "f" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  }
  if (optional_in_definition) out += "}\nx: #D & {f1: 1}\n";
  return out;
}

std::string Doubling(const std::string& first, const std::string& op, int n) {
  std::string out = op.find("strings.") != std::string::npos ? "import \"strings\"\n" : "";
  out += "v0: " + first + "\n";
  for (int i = 1; i <= n; ++i) {
    const std::string prev = "v" + std::to_string(i - 1);
    std::string step = op;
    for (size_t at; (at = step.find('$')) != std::string::npos;) step.replace(at, 1, prev);
    out += "v" + std::to_string(i) + ": " + step + "\n";
  }
  return out;
}

// Whether src exported (true) or ended with problems (of its values: a
// file that does not build is a mistake of the benchmark).
bool Export(const std::string& src, benchmark::State& state) {
  auto file = cue::ParseFile("bench.cue", src);
  if (!file.ok()) {
    state.SkipWithError(file.error().Text().c_str());
    return false;
  }
  std::vector<cue::File> files;
  files.push_back(std::move(*file));
  cue::Context ctx;
  auto pkg = ctx.BuildPackage(std::move(files));
  if (!pkg.ok()) {
    state.SkipWithError(pkg.error().Text().c_str());
    return true;
  }
  auto json = pkg->ExportJSON();
  return json.ok();
}

void BM_ManyFields(benchmark::State& state) {
  const std::string src = ManyFields(static_cast<int>(state.range(0)), state.range(1) == 1);
  for (auto _ : state) {
    if (!Export(src, state)) {
      state.SkipWithError("the fields did not export");
      break;
    }
  }
}
BENCHMARK(BM_ManyFields)
    ->Args({25000, 0})
    ->Args({100000, 0})
    ->Args({50000, 1})
    ->Unit(benchmark::kMillisecond);

const std::pair<const char*, std::string>& Shape(int i) {
  static const std::vector<std::pair<const char*, std::string>> shapes = {
      {"definition cycle", "#A: b: #A.b\nx: #A\n"},
      {"string doubling", Doubling("\"abcdefghijklmnop\"", "$ + $", 31)},
      {"list doubling", Doubling("[1, 2, 3, 4, 5, 6, 7, 8]", "$ + $", 31)},
      {"strings.Replace doubling",
       Doubling("\"xxxxxxxx\"", "strings.Replace($, \"x\", \"xx\", -1)", 30)},
      {"six nested for clauses",
       "l: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]\n"
       "x: [for a in l for b in l for c in l for d in l for e in l for f in l {a}]\n"},
      {"six nested for clauses into fields",
       "l: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]\n"
       "x: {for a in l for b in l for c in l for d in l for e in l for f in l "
       "{\"\\(a)\\(b)\\(c)\\(d)\\(e)\\(f)\": a}}\n"},
      {"seven nested for clauses",
       "l: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]\n"
       "x: [for a in l for b in l for c in l for d in l for e in l for f in l for g in l {a}]\n"},
  };
  return shapes[static_cast<size_t>(i)];
}

void BM_HostileShape(benchmark::State& state) {
  const auto& [name, src] = Shape(static_cast<int>(state.range(0)));
  state.SetLabel(name);
  for (auto _ : state) {
    if (Export(src, state)) {
      state.SkipWithError("a hostile shape exported");
      break;
    }
  }
}
BENCHMARK(BM_HostileShape)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
