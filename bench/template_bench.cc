// Rendering the mail body that every e-mail notification goes through.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/time.h"
#include "platform/template/template.h"

namespace {

using orvel::base::Time;
using orvel::tmpl::RecordView;
using orvel::tmpl::Shape;
using orvel::tmpl::ShapeBuilder;

// ItemShape below maps each of these members to the capitalised name a template uses. A new member
// can't be named in a template until it gets its own Field entry there.
struct Item {
  std::string object, kind, status;
  int level = 0;
  std::string contact, output, perfdata;
  Time at, problem_since;
  std::string duration, author, comment;
};

// Nothing here ties count to items.size(). The template prints count but loops over items, so
// whoever fills a Digest must keep the two equal.
struct Digest {
  int64_t count = 0;
  std::string contact;
  std::vector<Item> items;
};

// The shape is a function-local static: the first call builds it and later calls return the same
// object. That first call happens inside a timed loop, so one iteration carries the building cost.
const Shape& ItemShape() {
  static const Shape shape = ShapeBuilder<Item>("deliver.TemplateData")
                                 .Field("Object", &Item::object)
                                 .Field("Kind", &Item::kind)
                                 .Field("Status", &Item::status)
                                 .Field("Level", &Item::level)
                                 .Field("Contact", &Item::contact)
                                 .Field("Output", &Item::output)
                                 .Field("Perfdata", &Item::perfdata)
                                 .Field("At", &Item::at)
                                 .Field("ProblemSince", &Item::problem_since)
                                 .Field("Duration", &Item::duration)
                                 .Field("Author", &Item::author)
                                 .Field("Comment", &Item::comment)
                                 .Build();
  return shape;
}

// Building this calls ItemShape() for the list's elements. Inside the range block of kDigestBody,
// names such as .Object therefore resolve against an Item, not the Digest.
const Shape& DigestShape() {
  static const Shape shape = ShapeBuilder<Digest>("deliver.DigestData")
                                 .Field("Count", &Digest::count)
                                 .Field("Contact", &Digest::contact)
                                 .List("Items", &Digest::items, ItemShape())
                                 .Build();
  return shape;
}

// The names after the dots must match the Field names in ItemShape. The comment line appears only
// when .Comment is not empty, and Typical() sets one so that this branch is rendered too.
constexpr std::string_view kBody =
    "Object: {{.Object}}\nKind: {{.Kind}}\nStatus: {{.Status}}\nOutput: {{.Output}}\n"
    "{{if .Comment}}Comment: {{.Comment}} ({{.Author}})\n{{end}}"
    "Since: {{.ProblemSince.Format \"2006-01-02 15:04:05 MST\"}} ({{.Duration}})\n"
    "Level: {{.Level}}\nContact: {{.Contact}}\nAt: {{.At.Format \"2006-01-02 15:04:05 MST\"}}\n";

// The range block writes two lines per item after a heading and a blank line, so ten items from
// Typical() give 22 lines.
constexpr std::string_view kDigestBody =
    "{{.Count}} notifications for {{.Contact}}:\n\n"
    "{{range .Items}}[{{.Kind}}] {{.Object}} is {{.Status}}: {{.Output}}\n"
    "  Since: {{.ProblemSince.Format \"2006-01-02 15:04:05 MST\"}} ({{.Duration}}), level "
    "{{.Level}}\n{{end}}";

Item Typical() {
  // A fixed civil time in UTC gives the same instant on every machine, whatever its local zone.
  const absl::Time since =
      absl::FromCivil(absl::CivilSecond(2026, 3, 14, 9, 26, 53), absl::UTCTimeZone());
  Item it;
  it.object = "web1.example.net/http";
  it.kind = "PROBLEM";
  it.status = "CRITICAL";
  it.level = 1;
  it.contact = "oncall";
  it.output =
      "HTTP CRITICAL - Invalid HTTP response received from host on port 443: "
      "HTTP/1.1 503 Service Unavailable";
  it.perfdata = "time=0.012345s;;;0.000000 size=512B;;;0";
  it.problem_since = Time(since);
  // 7507 s is 2 * 3600 + 5 * 60 + 7, which matches the ready-made duration text below. Change both
  // together.
  it.at = Time(since + absl::Seconds(7507));
  it.duration = "0d 2h 5m 7s";
  it.author = "alice";
  it.comment = "looking into it";
  return it;
}

// Parsing happens once before the loop, so the timing covers building the view, rendering and
// releasing the result.
void BM_RenderMailBody(benchmark::State& state) {
  auto t = orvel::tmpl::Parse("body_template", kBody);
  if (!t.ok()) {
    // SkipWithError only marks the run as failed, so the return is needed to keep t from being
    // used without a template.
    state.SkipWithError(t.error().Text().c_str());
    return;
  }
  const Item item = Typical();
  for (auto _ : state) {
    auto out = t->Render(RecordView(ItemShape(), item));
    benchmark::DoNotOptimize(out);
  }
  state.counters["renders/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderMailBody);

void BM_RenderDigestBody(benchmark::State& state) {
  auto t = orvel::tmpl::Parse("digest_body_template", kDigestBody);
  if (!t.ok()) {
    state.SkipWithError(t.error().Text().c_str());
    return;
  }
  Digest d{static_cast<int64_t>(state.range(0)), "oncall", {}};
  // Fills the list with copies of one item, as many as the count set above.
  d.items.assign(static_cast<size_t>(state.range(0)), Typical());
  for (auto _ : state) {
    auto out = t->Render(RecordView(DigestShape(), d));
    benchmark::DoNotOptimize(out);
  }
  // Counts whole digests, not items: with Arg(10), one render covers ten items.
  state.counters["renders/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderDigestBody)->Arg(10);

void BM_ParseMailBody(benchmark::State& state) {
  for (auto _ : state) {
    auto t = orvel::tmpl::Parse("body_template", kBody);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseMailBody);

}  // namespace
