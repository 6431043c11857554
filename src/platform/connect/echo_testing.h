#pragma once
// The test service of testdata/echo.proto served by this layer, for the
// tests and the benchmark: Echo answers its request with two "Set-Cookie"
// headers and an "x-answer" trailer, Fail fails with the code, message and
// detail it is asked for, Wait waits until its context ends.

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "testdata/echo.pb.h"
#include "platform/connect/handler.h"
#include "platform/http/mux.h"

namespace orvel::platform::connect::testing {

inline constexpr char kEchoPath[] = "/orvel.test.EchoService/Echo";
inline constexpr char kFailPath[] = "/orvel.test.EchoService/Fail";
inline constexpr char kWaitPath[] = "/orvel.test.EchoService/Wait";

// Handles shared with the handlers (Chan copies share one channel).
struct EchoService {
  // Gets one value when a Wait call starts waiting ...
  base::Chan<bool> waiting{16};
  // ... and then what ended its context.
  base::Chan<base::Status> waits{16};
};

// A mux serving the three procedures with options on each.
std::shared_ptr<http::Mux> NewEchoMux(const EchoService& svc,
                                      std::vector<HandlerOption> options = {});

}  // namespace orvel::platform::connect::testing
