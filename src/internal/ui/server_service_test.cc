/*
 * Runs ui::Server against real loopback sockets and checks how its run loop ends: on a failure to
 * listen, on a cancelled context, and on a request that outlasts the shutdown time. Each test
 * starts RunLoop through std::async, since it blocks, and reads the returned status from the
 * future. The cancelling tests first wait until the port accepts connections, so that the stop
 * meets a server already listening.
 */
#include "internal/ui/server_service.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

#include "absl/time/clock.h"
#include "base/log.h"
#include "platform/http/server.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace http = orvel::platform::http;
namespace ui = orvel::internal::ui;
using testing::HasSubstr;

struct Fixture {
  std::string addr;
  std::shared_ptr<base::log::MemorySink> sink = std::make_shared<base::log::MemorySink>();
  std::atomic<bool> entered{false};
  // Declared last, so it is destroyed first: its handler holds this and writes to entered.
  std::unique_ptr<ui::Server> server;

  // A server whose "/slow" holds each request for hold.
  explicit Fixture(absl::Duration shutdown_timeout, absl::Duration hold = absl::ZeroDuration(),
                   std::string address = "") {
    addr = address.empty() ? "127.0.0.1:" + std::to_string(orvel::testutil::FreeLoopbackPort())
                           : address;
    auto h = std::make_shared<http::HandlerFunc>(
        [this, hold](const http::Request& req, http::ResponseWriter& w) {
          entered = true;
          const absl::Time until = absl::Now() + hold;
          // Polls in steps of 5 ms and gives up once the request's context is done, so a 30-second
          // hold need not run to its end.
          while (absl::Now() < until && !req.Context().Done())
            absl::SleepFor(absl::Milliseconds(5));
          w.Write("done").IgnoreError();
        });
    auto s = http::NewServer(addr, h);
    EXPECT_TRUE(s.ok());
    server = std::make_unique<ui::Server>(addr, std::move(*s), shutdown_timeout,
                                          base::log::NewLogger(sink));
  }
};

// Opens a connection and sends a request without reading the answer.
int SendRequest(int port, std::string_view path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  return fd;
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

TEST(Server, AddressInUseReturnsAtOnce) {
  auto taken = http::NewServer(
      "127.0.0.1:0",
      std::make_shared<http::HandlerFunc>([](const http::Request&, http::ResponseWriter&) {}));
  ASSERT_TRUE(taken.ok());
  // Port 0 lets the system choose a free port. Listening is enough to occupy it, and Addr() then
  // tells the fixture which address will collide.
  ASSERT_TRUE((*taken)->Listen().ok());
  Fixture f(absl::Seconds(5), absl::ZeroDuration(), (*taken)->Addr().String());
  // The context never ends: only the listen failure can end RunLoop.
  auto done = std::async(std::launch::async,
                         [&] { return f.server->RunLoop(base::Context::Background()); });
  // The bounded wait turns a RunLoop that keeps running into a failed assertion here, before
  // done.get() could block.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  base::Status st = done.get();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Text(), HasSubstr("address already in use"));
  (*taken)->Shutdown(base::Context::Background()).IgnoreError();
}

TEST(Server, CleanStopReturnsTheContextsErrorAndLogs) {
  Fixture f(absl::Seconds(5));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // ctx = ctx gives the lambda its own copy of the context, while f is captured by reference and
  // has to outlive the task.
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return f.server->RunLoop(ctx); });
  ASSERT_TRUE(
      orvel::testutil::Eventually([&] { return orvel::testutil::PortAccepts(PortOf(f.addr)); }));
  cancel();
  base::Status st = done.get();
  EXPECT_TRUE(base::Is(st, base::kErrCanceled)) << (st.ok() ? "ok" : st.error().Text());
  EXPECT_THAT(f.sink->Text(), HasSubstr("msg=\"ui server listening\" addr=" + f.addr));
  EXPECT_THAT(f.sink->Text(), HasSubstr("msg=\"ui server shutting down\""));
}

TEST(Server, RequestOutlastingTheTimeoutEndsItWithTheShutdownsError) {
  const absl::Duration timeout = absl::Milliseconds(400);
  Fixture f(timeout, absl::Seconds(30));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return f.server->RunLoop(ctx); });
  ASSERT_TRUE(
      orvel::testutil::Eventually([&] { return orvel::testutil::PortAccepts(PortOf(f.addr)); }));
  int fd = SendRequest(PortOf(f.addr), "/slow");
  ASSERT_GE(fd, 0);
  // Cancelling before the handler runs could let the shutdown finish with no request to wait for,
  // so the test waits for entered first.
  ASSERT_TRUE(orvel::testutil::Eventually([&] { return f.entered.load(); }));
  // The context ended long ago does not shorten the shutdown's own time.
  absl::SleepFor(absl::Milliseconds(200));
  const absl::Time cancelled = absl::Now();
  cancel();
  base::Status st = done.get();
  const absl::Duration took = absl::Now() - cancelled;
  EXPECT_TRUE(base::Is(st, base::kErrDeadlineExceeded)) << (st.ok() ? "ok" : st.error().Text());
  // With the time counted from cancel(), the shutdown takes at least the full 400 ms. A deadline
  // counted from the start of RunLoop would have at most 200 ms left after the sleep above. The
  // upper bound shows that the 30-second hold was not waited out.
  EXPECT_GE(took, timeout);
  EXPECT_LT(took, absl::Seconds(10));
  // The client's end stays open until RunLoop has returned, so the request is not ended by a
  // disconnect.
  close(fd);
}

}  // namespace
