#pragma once
// What a notification template sees: TemplateData for one notification,
// DigestData for a digest, their shapes, and the probe data every template
// is rendered over once before use. Here, below both configuration and
// delivery, so that the configuration refuses a template that delivery
// would fail to render without reaching up into delivery.

#include <string>
#include <vector>

#include "base/time.h"
#include "platform/template/shape.h"

namespace orvel::notify {

// One notification as templates name its fields (.Object, .Kind, ...), in
// this order.
struct TemplateData {
  std::string object;    // "web1", "web1/http" or "bp:shop"
  std::string kind;      // the notice kind's word, "PROBLEM"; "UNKNOWN" without one
  std::string status;    // the status word, "CRITICAL"; "UNKNOWN" without one
  int level = 0;         // escalation level
  std::string contact;   // the contact's name
  std::string output;    // plugin output, at most 4096 bytes
  std::string perfdata;  // performance data, at most 4096 bytes
  base::Time at;         // when the dispatcher took up the contact
  base::Time problem_since;
  std::string duration;  // FormatDuration of at minus problem_since, "0d 2h 5m 7s"
  std::string author;    // may be empty
  std::string comment;   // may be empty
};

// What a digest template sees: .Count, .Contact (the first delivery's) and
// .Items, one TemplateData per delivery in the batch's order.
struct DigestData {
  int count = 0;
  std::string contact;
  std::vector<TemplateData> items;
};

// The shapes of the two records, named "deliver.TemplateData" and
// "deliver.DigestData" in template errors; for Template::Check. They live for
// the whole process.
const tmpl::Shape& TemplateDataShape();
const tmpl::Shape& DigestDataShape();

// The sample notification: web1/http, PROBLEM, CRITICAL, level 1, contact
// and author "oncall", output "connection refused", perfdata "time=0.5s",
// both instants 2026-01-01 00:00:00 UTC, duration "0d 0h 0m 0s", comment
// "looking into it".
TemplateData NewTemplateProbe();
// Count 2, contact "oncall", two copies of the probe.
DigestData NewDigestProbe();

}  // namespace orvel::notify
