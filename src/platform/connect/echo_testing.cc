/*
 * Builds the echo service's handlers and runs them on a real server in a background thread.
 * NewEchoMux binds each path to a method descriptor and a function; TestServer::Start then listens
 * and serves until the object is destroyed. The Wait handler reports through channels shared with
 * the caller's EchoService.
 */
#include "platform/connect/echo_testing.h"

#include <utility>

#include "platform/connect/error.h"

namespace orvel::platform::connect::testing {
namespace {

namespace pb = google::protobuf;

// The name must be one in the schema, as a failed lookup gives null.
const pb::MethodDescriptor* Method(const char* name) {
  return orvel::test::EchoRequest::descriptor()
      ->file()
      ->FindServiceByName("EchoService")
      ->FindMethodByName(name);
}

base::Result<AnyResponse> Echo(const base::Context&, const AnyRequest& any) {
  auto req = Request<orvel::test::EchoRequest>::FromAny(any);
  orvel::test::EchoResponse msg;
  msg.set_text(req.Msg().text());
  msg.set_payload(req.Msg().payload());
  msg.set_count(req.Msg().count());
  Response<orvel::test::EchoResponse> resp(std::move(msg));
  resp.Header().Add("Set-Cookie", "a=1; Path=/");
  resp.Header().Add("Set-Cookie", "b=2; Path=/; HttpOnly");
  resp.Trailer().Add("x-answer", "42");
  return resp;
}

base::Result<AnyResponse> Fail(const base::Context&, const AnyRequest& any) {
  // The cast relies on NewEchoMux pairing this function with the "Fail" method, whose request type
  // this is.
  const auto& req = static_cast<const orvel::test::FailRequest&>(any.Any());
  std::vector<pb::Any> details;
  if (!req.detail().empty()) {
    orvel::test::FailDetail d;
    d.set_reason(req.detail());
    details.push_back(Detail(d));
  }
  return NewError(static_cast<Code>(req.code()), req.message(), std::move(details));
}

}  // namespace

std::string Frame(std::string_view payload, uint8_t flags) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flags);
  const auto n = static_cast<uint32_t>(payload.size());
  // Highest byte first: a length of 4101 is written as 00 00 10 05.
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return out.append(payload);
}

std::shared_ptr<http::Mux> NewEchoMux(const EchoService& svc, std::vector<HandlerOption> options) {
  auto mux = std::make_shared<http::Mux>();
  // Captures svc by value, so the handler does not depend on the caller's object staying alive.
  const auto wait = [svc](const base::Context& ctx,
                          const AnyRequest&) -> base::Result<AnyResponse> {
    svc.waiting.TrySend(true);
    ctx.Wait();
    svc.waits.TrySend(ctx.Err());
    return ctx.Err().error();
  };
  mux->Handle(kEchoPath, NewUnaryHandler(kEchoPath, Method("Echo"), Echo, options)).IgnoreError();
  mux->Handle(kFailPath, NewUnaryHandler(kFailPath, Method("Fail"), Fail, options)).IgnoreError();
  mux->Handle(kWaitPath, NewUnaryHandler(kWaitPath, Method("Wait"), wait, options)).IgnoreError();
  return mux;
}

base::Result<std::unique_ptr<TestServer>> TestServer::Start(
    std::shared_ptr<http::Handler> handler) {
  std::unique_ptr<TestServer> t(new TestServer());
  ORVEL_ASSIGN_OR_RETURN(t->server_, http::NewServer("127.0.0.1:0", std::move(handler)));
  // Listening before the thread starts means the port is known, and URL works, once Start returns.
  ORVEL_RETURN_IF_ERROR(t->server_->Listen());
  t->thread_ =
      std::thread([s = t->server_.get()] { s->Serve(base::Context::Background()).IgnoreError(); });
  return t;
}

// Shutdown must come before join, because the thread ends only when Serve returns. server_
// outlives the thread, which uses it by raw pointer.
TestServer::~TestServer() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(5));
  server_->Shutdown(ctx).IgnoreError();
  cancel();
  thread_.join();
}

std::string TestServer::URL() const { return "http://" + server_->Addr().String(); }
int TestServer::Port() const { return server_->Addr().port; }

}  // namespace orvel::platform::connect::testing
