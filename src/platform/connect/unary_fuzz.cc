// Fuzz target of the unary handler (libFuzzer): one call to the echo
// service, its Content-Type, encoding, time-out and protocol version taken
// from the first bytes and the rest as its body, in each framing the handler
// reads (Connect proto and JSON, gRPC, gRPC-Web). Beyond not crashing, a
// Connect call must be answered with a status of the protocol, and an
// answered Connect echo must carry a response that decodes.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/connect/echo_testing.h"
#include "platform/http/http.h"
#include "platform/http/recorder.h"
#include "testdata/echo.pb.h"

namespace {

namespace http = orvel::platform::http;
namespace ct = orvel::platform::connect::testing;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr std::array<const char*, 10> kTypes = {"application/proto",
                                                "application/json",
                                                "application/json; charset=utf-8",
                                                "application/grpc",
                                                "application/grpc+json",
                                                "application/grpc-web+proto",
                                                "application/grpc-web",
                                                "application/grpc-web+json",
                                                "application/grpc+proto",
                                                "text/plain"};
constexpr std::array<const char*, 4> kEncodings = {"", "gzip", "identity", "br"};
// Wait is left out: it answers only when its context ends.
constexpr std::array<const char*, 2> kPaths = {ct::kEchoPath, ct::kFailPath};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ct::EchoService svc;
  static const std::shared_ptr<http::Mux> mux = ct::NewEchoMux(svc);
  FuzzedDataProvider in(data, size);
  const std::string_view type = in.PickValueInArray(kTypes);
  const std::string_view encoding = in.PickValueInArray(kEncodings);
  const std::string_view path = in.PickValueInArray(kPaths);
  const bool h2 = in.ConsumeBool();
  const bool grpc = type.starts_with("application/grpc");
  http::Header header;
  header.Add("Content-Type", std::string(type));
  if (!encoding.empty()) {
    header.Add(grpc ? "Grpc-Encoding" : "Content-Encoding", std::string(encoding));
  }
  if (in.ConsumeBool()) {
    header.Add(grpc ? "Grpc-Timeout" : "Connect-Timeout-Ms", in.ConsumeRandomLengthString(12));
  }
  if (in.ConsumeBool()) header.Add("Connect-Protocol-Version", in.ConsumeRandomLengthString(4));
  std::string body = in.ConsumeRemainingBytesAsString();
  orvel::base::Result<http::Request> req = http::NewRequest({.method = "POST",
                                                             .target = std::string(path),
                                                             .header = std::move(header),
                                                             .body = body,
                                                             .proto = h2 ? "HTTP/2.0" : "HTTP/1.1",
                                                             .peer = {"127.0.0.1", 4242}});
  if (!req.ok()) return 0;
  http::ResponseRecorder w;
  mux->Serve(*req, w);
  if (grpc || type == "text/plain") return 0;
  const int code = w.Code();
  if (code < 200 || code > 599) Fail("a call was answered with no HTTP status", body);
  if (code == 200 && path == ct::kEchoPath && type == "application/proto" &&
      w.Header().Get("Content-Encoding").empty()) {
    orvel::test::EchoResponse resp;
    if (!resp.ParseFromString(std::string(w.Body()))) Fail("an echo answer does not decode", body);
  }
  return 0;
}
