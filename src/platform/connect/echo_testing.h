#pragma once
// The test service of testdata/echo.proto served by this layer, for the
// tests and the benchmark: Echo answers its request with two "Set-Cookie"
// headers and an "x-answer" trailer, Fail fails with the code, message and
// detail it is asked for, Wait waits until its context ends.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "platform/connect/handler.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "testdata/echo.pb.h"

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

// payload as one gRPC frame: flags, 4-byte big-endian length, payload.
std::string Frame(std::string_view payload, uint8_t flags = 0);

// A mux serving the three procedures with options on each.
std::shared_ptr<http::Mux> NewEchoMux(const EchoService& svc,
                                      std::vector<HandlerOption> options = {});

// An HTTP server on 127.0.0.1 with a free port, serving until destroyed.
class TestServer {
 public:
  static base::Result<std::unique_ptr<TestServer>> Start(std::shared_ptr<http::Handler> handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:41234"
  std::string URL() const;
  int Port() const;

 private:
  TestServer() = default;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace orvel::platform::connect::testing
