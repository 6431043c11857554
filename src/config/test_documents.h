#pragma once
// Small configuration documents for the tests: the JSON a validated value
// exports, with the schema's defaults written out.

#include <string>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "base/strings.h"

namespace orvel::config::testing {

// A check of the schema's default schedule plus `fields` (JSON members
// without braces, such as R"("type":"tcp","address":"db:5432")"), which
// may repeat a schedule key to override it: the last one wins.
inline std::string Check(std::string_view fields) {
  return absl::StrCat(
      R"({"check_interval":"60s","retry_interval":"15s","timeout":"10s","max_attempts":3,)"
      R"("flap":{"enabled":true,"alpha":0.1,"high_threshold":0.3,"low_threshold":0.15,)"
      R"("notify_on_flap_stop":false},"check_period":"",)",
      base::ToAbsl(fields), "}");
}

inline std::string TCPCheck() { return Check(R"("type":"tcp","address":"127.0.0.1:80")"); }

// A host of the schema's defaults around `check` (a JSON object) and
// `fields` (further members, may be empty).
inline std::string Host(std::string_view check, std::string_view fields = "") {
  return absl::StrCat(R"({"address":"10.0.0.1","parents":[],"vars":{},"notification":"",)",
                      R"("zone":"default","labels":{},"handler":"","handler_enabled":true,)",
                      R"("services":{},)", base::ToAbsl(fields), fields.empty() ? "" : ",",
                      R"("check":)", base::ToAbsl(check), "}");
}

// A service of the schema's defaults, as Host.
inline std::string Service(std::string_view check, std::string_view fields = "") {
  return absl::StrCat(R"({"vars":{},"notification":"","zone":"","labels":{},"handler":"",)",
                      R"("handler_enabled":true,)", base::ToAbsl(fields), fields.empty() ? "" : ",",
                      R"("check":)", base::ToAbsl(check), "}");
}

// A document: the top-level defaults and `fields` (members such as
// R"("hosts":{"web":...})").
inline std::string Doc(std::string_view fields = "") {
  return absl::StrCat(R"({"timezone":"Local","resources":{},"commands":{},"contacts":{},)",
                      R"("notifications":{},"views":{},"timeperiods":{},"downtimes":{},)",
                      R"("slos":{},"dependencies":{},"handlers":{},"event_handlers":{})",
                      fields.empty() ? "" : ",", base::ToAbsl(fields), "}");
}

}  // namespace orvel::config::testing
