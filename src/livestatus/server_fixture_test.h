#pragma once
// A running Livestatus server over a small fake registry and a fake
// command sink, with clients on real sockets, for the server's tests.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "audit/log.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/strings.h"
#include "clock/clock.h"
#include "command/reply.h"
#include "exec/probe_net.h"
#include "livestatus/handler.h"
#include "livestatus/server.h"
#include "re2/re2.h"
#include "testutil/testutil.h"

namespace orvel::livestatus::testing {

// Submit's answer by the line's verb: "REJECT" fails as a parse error,
// "AUDITDOWN" as an unavailable audit log, "NOOWNER" and "NOHOST" as the
// engine's unavailable and not_found answers; anything else is accepted.
class FakeSink final : public CommandSink {
 public:
  base::Status Submit(const base::Context&, std::string_view peer, std::string_view line) override {
    base::MutexLock lock(mu_);
    if (line.find("REJECT") != std::string_view::npos) {
      return base::Error(absl::StrCat("extcmd: unknown command \"REJECT\""));
    }
    if (line.find("AUDITDOWN") != std::string_view::npos) {
      return audit::LogUnavailable(base::Error("disk full"));
    }
    if (line.find("NOOWNER") != std::string_view::npos) {
      return command::NewOutcomeError(
          command::kErrUnavailable, "engine: stopped before the outcome of the command was known");
    }
    if (line.find("NOHOST") != std::string_view::npos) {
      return command::NewOutcomeError(command::kErrNotFound,
                                      R"(engine: acknowledge for an unknown object "nohost")");
    }
    accepted_.emplace_back(std::string(peer), std::string(line));
    return base::OkStatus();
  }
  std::vector<std::pair<std::string, std::string>> accepted() const {
    base::MutexLock lock(mu_);
    return accepted_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> accepted_;
};

// Counts every report as "connection", "query/<outcome>", "command/<outcome>".
class CountingObserver final : public Observer {
 public:
  void ObserveConnection() override { Add("connection"); }
  void ObserveQuery(std::string_view outcome) override { Add("query/" + std::string(outcome)); }
  void ObserveCommand(std::string_view outcome) override { Add("command/" + std::string(outcome)); }
  int Count(const std::string& key) const {
    base::MutexLock lock(mu_);
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
  }
  bool WaitFor(const std::string& key, int n) const {
    return testutil::Eventually([&] { return Count(key) >= n; });
  }

 private:
  void Add(const std::string& key) {
    base::MutexLock lock(mu_);
    ++counts_[key];
  }
  mutable base::Mutex mu_;
  std::map<std::string, int> counts_;
};

// "hosts" (name, state): web1 0, db1 2, in that order; "big" (text): 100 000
// rows of 100 bytes, an answer larger than the sockets' buffers.
inline Tables FakeTables() {
  Table hosts{
      .name = "hosts",
      .columns = {{"name", ColumnType::kString}, {"state", ColumnType::kInt}},
      .rows = [](const RowRequest&) {
        return std::make_shared<const std::vector<Row>>(std::vector<Row>{
            {NewStringValue("web1"), NewIntValue(0)}, {NewStringValue("db1"), NewIntValue(2)}});
      }};
  Table big{
      .name = "big", .columns = {{"text", ColumnType::kString}}, .rows = [](const RowRequest&) {
        return std::make_shared<const std::vector<Row>>(100'000,
                                                        Row{NewStringValue(std::string(100, 'x'))});
      }};
  Tables t;
  t.emplace("hosts", std::move(hosts));
  t.emplace("big", std::move(big));
  return t;
}

// One client connection with bounded waits.
class Client {
 public:
  explicit Client(std::unique_ptr<base::net::Conn> conn) : conn_(std::move(conn)) {
    conn_->SetReadDeadline(absl::Now() + absl::Seconds(30));
    conn_->SetWriteDeadline(absl::Now() + absl::Seconds(30));
  }
  static std::unique_ptr<Client> Unix(const std::string& path) {
    base::Result<std::unique_ptr<base::net::Conn>> c = base::net::DialUnix(path);
    if (!c.ok()) {
      ADD_FAILURE() << c.error().Text();
      return nullptr;
    }
    return std::make_unique<Client>(std::move(c).value());
  }
  static std::unique_ptr<Client> TCP(const std::string& addr) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(10));
    base::Result<base::net::UniqueFd> fd = exec::detail::DialTCP(ctx, addr);
    cancel();
    if (!fd.ok()) {
      ADD_FAILURE() << fd.error().Text();
      return nullptr;
    }
    return std::make_unique<Client>(
        std::make_unique<base::net::Conn>(std::move(fd).value(), "tcp", addr));
  }

  void Send(std::string_view text) {
    base::Status st = conn_->Write(text);
    EXPECT_TRUE(st.ok()) << st.ToString();
  }
  // A write the server may cut short by closing.
  base::Status TrySend(std::string_view text) { return conn_->Write(text); }
  // Everything until the server ends the connection (or the deadline). A
  // reset counts as the end: a server that closes with bytes of ours unread
  // resets the connection after its last answer.
  std::string ReadToEnd() {
    std::string out;
    char buf[65536];
    for (;;) {
      base::Result<size_t> n = conn_->Read(buf);
      if (!n.ok() && absl::StrContains(n.error().Text(), "connection reset")) return out;
      if (!n.ok()) {
        ADD_FAILURE() << "read: " << n.error().Text() << " after " << base::Quote(out);
        return out;
      }
      if (*n == 0) return out;
      out.append(buf, *n);
    }
  }
  // Exactly n bytes, which proves the connection open at least that long.
  std::string ReadN(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      base::Result<size_t> r = conn_->Read(std::span<char>(out.data() + got, n - got));
      if (!r.ok() || *r == 0) {
        ADD_FAILURE() << "connection ended after " << base::Quote(out.substr(0, got));
        out.resize(got);
        return out;
      }
      got += *r;
    }
    return out;
  }
  base::net::Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<base::net::Conn> conn_;
};

// A server on 127.0.0.1 port 0 and a socket in a temporary folder, stopped
// at the end.
class RunningServer {
 public:
  // prepare runs before the server starts, with the socket's path.
  explicit RunningServer(std::vector<HandlerOption> options = {}, bool tcp = true,
                         bool unix_socket = true,
                         const std::function<void(const std::string&)>& prepare = nullptr)
      : RunningServer(FakeTables(), std::move(options), tcp, unix_socket, prepare) {}
  RunningServer(Tables tables, std::vector<HandlerOption> options, bool tcp = true,
                bool unix_socket = true,
                const std::function<void(const std::string&)>& prepare = nullptr)
      : sink_log_(std::make_shared<base::log::MemorySink>()),
        logger_(base::log::NewLogger(sink_log_, {.level = base::log::Level::kDebug})),
        path_(dir_.Join("live")) {
    if (prepare) prepare(path_);
    handler_ = NewHandler(std::move(tables), logger_, obs, std::move(options));
    server_ = NewServer(tcp ? "127.0.0.1:0" : "", unix_socket ? path_ : "", handler_,
                        std::make_shared<clock::System>(), logger_, obs);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      result_ = server_->RunLoop(ctx);
      done_ = true;
    });
    const int want = (tcp ? 1 : 0) + (unix_socket ? 1 : 0);
    EXPECT_TRUE(testutil::Eventually(
        [&] { return Count("msg=\"livestatus server listening\"") >= want || done_; }));
    std::string addr;
    if (tcp && RE2::PartialMatch(log(), R"(network=tcp addr=(\S+))", &addr)) tcp_addr_ = addr;
  }
  ~RunningServer() { Stop().IgnoreError(); }

  // Stops the server and gives RunLoop's result.
  base::Status Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  const std::string& path() const { return path_; }
  const std::string& tcp_addr() const { return tcp_addr_; }
  std::string log() const { return sink_log_->Text(); }
  int Count(std::string_view needle) const {
    int n = 0;
    for (const std::string& line : sink_log_->Lines()) n += line.find(needle) != std::string::npos;
    return n;
  }
  const testutil::TempDir& dir() const { return dir_; }
  // Whether RunLoop has returned (a failed start returns at once).
  bool done() const { return done_; }

  CountingObserver obs;

 private:
  testutil::TempDir dir_;
  std::shared_ptr<base::log::MemorySink> sink_log_;
  base::log::Logger logger_;
  std::string path_;
  std::string tcp_addr_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<Server> server_;
  base::Canceler cancel_;
  std::thread thread_;
  base::Status result_;
  std::atomic<bool> done_{false};
};

}  // namespace orvel::livestatus::testing
