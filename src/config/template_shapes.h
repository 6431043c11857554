#pragma once
// What users' notification templates see of one notification, and the fixed
// sample it is rendered over when a configuration loads.
//
// The record belongs with notification delivery, which fills it from each
// delivery and renders the contacts' templates over it; it lives here until
// that package exists and takes it over, shape name and probe values alike.
// The digest record has no configurable template and is left to it.

#include <string>

#include "base/time.h"
#include "platform/template/shape.h"

namespace orvel::config {

// TemplateData: one notification as a template names its fields (.Object,
// .Kind, ...), in this order.
struct TemplateData {
  std::string object;    // "web1", "web1/http" or "bp:shop"
  std::string kind;      // the notification kind's word, "PROBLEM"
  std::string status;    // the status word, "CRITICAL"
  int level = 0;         // escalation level
  std::string contact;   // the contact's name
  std::string output;    // plugin output
  std::string perfdata;  // performance data
  base::Time at;         // when the contact was taken up
  base::Time problem_since;
  std::string duration;  // at minus problem_since, "0d 2h 5m 7s"
  std::string author;    // may be empty
  std::string comment;   // may be empty
};

// The shape of TemplateData, named "deliver.TemplateData" in template
// errors. Lives for the whole process.
const tmpl::Shape& TemplateDataShape();

// The sample notification every configured template is rendered over once:
// web1/http, PROBLEM, CRITICAL, level 1, contact and author "oncall", output
// "connection refused", perfdata "time=0.5s", both instants 2026-01-01
// 00:00:00 UTC, duration "0d 0h 0m 0s", comment "looking into it".
TemplateData NewTemplateProbe();

}  // namespace orvel::config
