#pragma once
// Test inputs of the HTTP adapters' tests: one sample delivery, the
// client they share and the bytes of a request.

#include <memory>
#include <string>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/strings.h"
#include "base/time.h"
#include "deliver/delivery.h"
#include "platform/httpclient/client.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace orvel::deliver::httppost::testing {

// 2026-01-01 00:00:00 UTC plus `seconds`.
inline base::Time At(int seconds) {
  return base::Time(
      absl::FromCivil(absl::CivilSecond(2026, 1, 1, 0, 0, seconds), absl::UTCTimeZone()));
}

// web1/http, PROBLEM, CRITICAL, level 1, contact "oncall", taken up five
// minutes after its problem began; no author or comment.
inline Delivery SampleDelivery(std::string address = "") {
  Delivery d;
  d.notification_id = "n1";
  d.object_id = state::NewServiceID("web1", "http");
  d.kind = state::NotifyKind::kProblem;
  d.level = 1;
  d.contact = "oncall";
  d.address = std::move(address);
  d.at = At(300);
  d.status = state::Status::kCritical;
  d.output = "connection refused";
  d.perfdata = "time=0.5s";
  d.problem_since = At(0);
  return d;
}

// The bytes the client sends to the recorder at port for a JSON POST of
// body to path, with extra ("Name: value\r\n" each) after the content type.
inline std::string JSONPost(std::string_view path, int port, std::string_view extra,
                            std::string_view body) {
  return absl::StrCat("POST ", base::ToAbsl(path), " HTTP/1.1\r\nHost: 127.0.0.1:", port,
                      "\r\nAccept: */*\r\nContent-Type: application/json\r\n", base::ToAbsl(extra),
                      "Content-Length: ", body.size(), "\r\n\r\n", base::ToAbsl(body));
}

inline std::shared_ptr<const httpclient::Client> Client() {
  static const std::shared_ptr<const httpclient::Client> client = httpclient::NewClient();
  return client;
}

}  // namespace orvel::deliver::httppost::testing
