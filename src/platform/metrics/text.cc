/*
 * Turns gathered metric families into exposition text, appended to the caller's string. WriteText
 * reserves an estimated size, writes the two header lines of a family and then its series. The
 * label part of a series is built once, left open without its brace, and shared by the lines of
 * that series, so a histogram can add its own label before the brace is closed. Each series must
 * have as many label values as its family has label names, which Registry::Gather ensures.
 */
#include "platform/metrics/text.h"

#include "absl/strings/str_cat.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace orvel::platform::metrics {
namespace {

// A double quote passes unchanged here, unlike in a label value, since help text is not quoted.
void AppendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void AppendLabelValue(std::string& out, std::string_view v) {
  while (!v.empty()) {
    const char c = v.front();
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
      v.remove_prefix(1);
      continue;
    }
    // A scraper that finds one invalid label value drops the whole scrape.
    const base::DecodedRune r = base::DecodeRune(v);
    // The size tells a decoding failure from a real U+FFFD in the input, which is three bytes long
    // and is copied below like other valid text.
    if (r.rune == base::kRuneError && r.size == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(v.substr(0, static_cast<size_t>(r.size)));
    }
    v.remove_prefix(static_cast<size_t>(r.size));
  }
}

// "{a="x",b="y"" without the closing brace, or "" for no labels, so that
// a bucket's le can follow.
std::string OpenLabels(const MetricFamily& f, const Metric& m) {
  std::string s;
  for (size_t i = 0; i < f.label_names.size(); ++i) {
    s += i == 0 ? '{' : ',';
    s += f.label_names[i];
    s += "=\"";
    AppendLabelValue(s, m.label_values[i]);
    s += '"';
  }
  return s;
}

void AppendLine(std::string& out, std::string_view name, std::string_view suffix,
                std::string_view labels, std::string_view value) {
  out += name;
  out += suffix;
  out += labels;
  // Closes the brace that OpenLabels left open; without labels there is none to close.
  if (!labels.empty()) out += '}';
  out += ' ';
  out += value;
  out += '\n';
}

// With labels {a="x" and le 0.5 this gives name_bucket{a="x",le="0.5"} 3, and with no labels
// name_bucket{le="0.5"} 3.
void AppendBucket(std::string& out, const MetricFamily& f, const std::string& labels,
                  std::string_view le, uint64_t count) {
  out += f.name;
  out += "_bucket";
  out += labels;
  out += labels.empty() ? "{le=\"" : ",le=\"";
  out += le;
  out += "\"} ";
  absl::StrAppend(&out, count);
  out += '\n';
}

// About the size WriteText gives, so that a large exposition is not copied
// again and again as it grows.
size_t Estimate(std::span<const MetricFamily> families) {
  size_t n = 0;
  for (const MetricFamily& f : families) {
    n += 3 * f.name.size() + f.help.size() + 32;
    size_t line = f.name.size() + 32;
    for (const std::string& label : f.label_names) line += label.size() + 16;
    for (const Metric& m : f.metrics) {
      // The 3 stands for the +Inf, _sum and _count lines. An estimate that is too low costs a
      // reallocation, not correctness.
      n += f.type == MetricType::kHistogram ? (m.histogram.buckets.size() + 3) * (line + 16) : line;
    }
  }
  return n;
}

}  // namespace

void WriteText(std::span<const MetricFamily> families, std::string& out) {
  out.reserve(out.size() + Estimate(families));
  for (const MetricFamily& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendHelp(out, f.help);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += MetricTypeName(f.type);
    out += '\n';
    for (const Metric& m : f.metrics) {
      const std::string labels = OpenLabels(f, m);
      if (f.type != MetricType::kHistogram) {
        AppendLine(out, f.name, "", labels, base::FormatFloatG(m.value));
        continue;
      }
      const HistogramValue& h = m.histogram;
      for (const Bucket& b : h.buckets) {
        AppendBucket(out, f, labels, base::FormatFloatG(b.upper_bound), b.cumulative_count);
      }
      // Written from the total count, so it agrees with _count. An infinite bound in h.buckets
      // would give this line twice.
      AppendBucket(out, f, labels, "+Inf", h.count);
      AppendLine(out, f.name, "_sum", labels, base::FormatFloatG(h.sum));
      AppendLine(out, f.name, "_count", labels, absl::StrCat(h.count));
    }
  }
}

}  // namespace orvel::platform::metrics
