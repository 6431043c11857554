/*
 * Asks a fresh /healthz handler for its answer over a set of checks, and expects 200 with "ok"
 * until a check returns problems, then 503 with one problem per line.
 */
#include "internal/health/health.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace {

namespace health = orvel::internal::health;
namespace http = orvel::platform::http;

struct Answer {
  int code;
  std::string body;
};

Answer Ask(std::shared_ptr<const health::Checks> checks) {
  http::ResponseRecorder w;
  health::NewHandler(std::move(checks))->Serve(*http::NewRequest({.target = "/healthz"}), w);
  return {w.Code(), std::string(w.Body())};
}

TEST(Healthz, OkUntilACheckNamesAProblem) {
  EXPECT_EQ(Ask(nullptr).code, 200);
  auto checks = std::make_shared<health::Checks>();
  std::vector<std::string> sinks;
  checks->Add("store", [] { return std::vector<std::string>{}; });
  // The lambda holds sinks by reference, so changing the vector below changes what this check
  // returns on the next request, without another Add.
  checks->Add("sinks", [&sinks] { return sinks; });
  Answer a = Ask(checks);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "ok");

  sinks = {"sink \"otel\": status 404", "sink \"rw\": status 301"};
  a = Ask(checks);
  EXPECT_EQ(a.code, 503);
  EXPECT_EQ(a.body, "sink \"otel\": status 404\nsink \"rw\": status 301\n");

  sinks.clear();
  EXPECT_EQ(Ask(checks).code, 200) << "a problem that is gone no longer counts";
}

}  // namespace
