// The built executable as a site runs it on a NATS cluster: three
// nats-server processes holding every stream and bucket at replicas 3, two
// -target engine processes and one -target worker over 2 000 objects, with
// commands sent to the API of both engines. One server is killed (SIGKILL)
// and started again, then another, then one engine; what the log holds
// afterwards is held against what was answered and against the schedule.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/time.h"
#include "cmd/orvel/orvel_testing.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "platform/httpclient/client.h"
#include "testutil/nats_cluster.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace httpclient = orvel::httpclient;
namespace testutil = orvel::testutil;
using orvel::cmd::testing::ListenAddress;
using orvel::cmd::testing::RunningOrvel;

constexpr int kHosts = 200;
constexpr int kServicesPerHost = 9;  // 200 hosts and 1 800 services: 2 000 objects
constexpr absl::Duration kInterval = absl::Seconds(10);
constexpr absl::Duration kTTL = absl::Seconds(10);  // -heartbeat-ttl, the default
// What a sanitized build on a shared machine may add to a takeover or a
// check's round trip through the worker; the thread sanitizer slows every
// engine, server and worker of the cluster several times more.
#if defined(ORVEL_THREAD_SANITIZER)
constexpr absl::Duration kGrace = absl::Seconds(16);
#else
constexpr absl::Duration kGrace = absl::Seconds(8);
#endif
constexpr absl::Duration kOutage = absl::Seconds(5);
constexpr absl::Duration kCommandPace = absl::Milliseconds(50);

std::string HostName(int h) { return absl::StrFormat("h%03d", h); }

std::vector<std::string> Objects() {
  std::vector<std::string> out;
  for (int h = 0; h < kHosts; ++h) {
    out.push_back(HostName(h));
    for (int s = 0; s < kServicesPerHost; ++s) out.push_back(absl::StrCat(HostName(h), "/s", s));
  }
  return out;
}

// Every check is a TCP probe of port, which the worker runs in process.
std::string Config(int port) {
  const std::string check =
      absl::StrCat(R"({type: "tcp", address: "127.0.0.1:)", port, R"(", check_interval: ")",
                   base::FormatDuration(kInterval), R"("})");
  std::string out = "package orvel\n\nhosts: {\n";
  for (int h = 0; h < kHosts; ++h) {
    absl::StrAppend(&out, "\t", HostName(h), ": {\n\t\taddress: \"127.0.0.1\"\n\t\tcheck: ", check,
                    "\n\t\tservices: {\n");
    for (int s = 0; s < kServicesPerHost; ++s) {
      absl::StrAppend(&out, "\t\t\ts", s, ": check: ", check, "\n");
    }
    absl::StrAppend(&out, "\t\t}\n\t}\n");
  }
  absl::StrAppend(&out, "}\n");
  return out;
}

// A port on 127.0.0.1 that accepts and closes every connection: what the
// probes find up.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1024);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) close(c);
      }
    });
  }
  ~Listener() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// One command sent to an engine's API.
struct Sent {
  std::string engine;
  std::string object;
  std::string mark;
  absl::Time sent_at;
  int code = 0;  // 0: nothing answered
  std::string body;
};

// Sends an AddComment to a random object through one engine's API every
// kCommandPace until stopped.
class Traffic {
 public:
  Traffic(std::string engine, uint64_t seed) : engine_(std::move(engine)), rng_(seed) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~Traffic() { Stop(); }

  void SetURL(std::string url) {
    orvel::base::MutexLock lock(mu_);
    url_ = std::move(url);
  }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Sent> Snapshot() const {
    orvel::base::MutexLock lock(mu_);
    return sent_;
  }
  bool AnsweredOkSince(absl::Time t) const {
    orvel::base::MutexLock lock(mu_);
    return std::any_of(sent_.begin(), sent_.end(),
                       [&](const Sent& s) { return s.code == 200 && s.sent_at >= t; });
  }
  // The answers to the last n commands, one line each, times from t.
  std::string LastAnswers(size_t n, absl::Time t) const {
    orvel::base::MutexLock lock(mu_);
    std::string out;
    for (size_t i = sent_.size() > n ? sent_.size() - n : 0; i < sent_.size(); ++i) {
      const Sent& s = sent_[i];
      absl::StrAppend(&out, "  ", engine_, " +",
                      base::FormatDuration(absl::Trunc(s.sent_at - t, absl::Milliseconds(100))),
                      " ", s.code, " ", s.body.substr(0, 200), "\n");
    }
    return out;
  }

 private:
  void Run(const std::stop_token& stop) {
    const std::vector<std::string> objects = Objects();
    const std::shared_ptr<const httpclient::Client> client = httpclient::NewClient();
    int n = 0;
    while (!stop.stop_requested()) {
      absl::SleepFor(kCommandPace);
      std::string url;
      {
        orvel::base::MutexLock lock(mu_);
        url = url_;
      }
      if (url.empty()) continue;
      Sent s{.engine = engine_,
             .object = objects[rng_() % objects.size()],
             .mark = absl::StrFormat("m:%s:%06d", engine_, n++),
             .sent_at = absl::Now()};
      const size_t slash = s.object.find('/');
      const std::string target =
          slash == std::string::npos
              ? absl::StrCat(R"({"host":{"name":")", s.object, R"("}})")
              : absl::StrCat(R"({"service":{"host":")", s.object.substr(0, slash), R"(","name":")",
                             s.object.substr(slash + 1), R"("}})");
      const std::string body = absl::StrCat(R"({"target":{"object":)", target,
                                            R"(},"author":"cluster","text":")", s.mark, R"("})");
      base::Result<httpclient::Request> req =
          httpclient::NewRequest("POST", url + "/orvel.v1.CommandService/AddComment",
                                 {{"Content-Type", "application/json"}}, body);
      if (req.ok()) {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
        base::Result<httpclient::Response> got = client->Exchange(ctx, *req, 4096);
        cancel();
        if (got.ok()) {
          s.code = got->code;
          s.body = got->body;
        } else {
          s.body = got.error().Text();
        }
      }
      orvel::base::MutexLock lock(mu_);
      sent_.push_back(std::move(s));
    }
  }

  const std::string engine_;
  std::mt19937_64 rng_;
  mutable orvel::base::Mutex mu_;
  std::string url_;
  std::vector<Sent> sent_;
  std::jthread thread_;
};

// A check result as the log holds it.
struct Checked {
  uint64_t seq = 0;
  std::string writer;
  absl::Time executed_at;
};

// Follows the event log on the cluster from the first event, noting every
// active check result per object and every comment.
class LogWatch {
 public:
  explicit LogWatch(const std::string& location) {
    thread_ = std::jthread([this, location](std::stop_token stop) { Run(stop, location); });
  }
  ~LogWatch() { Stop(); }

  void Stop() {
    cancel_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  // The objects whose newest result was written by writer.
  std::set<std::string> LastWrittenBy(const std::string& writer) const {
    orvel::base::MutexLock lock(mu_);
    std::set<std::string> out;
    for (const auto& [object, results] : checks_) {
      if (!results.empty() && results.back().writer == writer) out.insert(object);
    }
    return out;
  }
  // Whether every object of objects has a result written by writer that
  // was executed at or after t.
  bool CheckedSince(const std::set<std::string>& objects, const std::string& writer,
                    absl::Time t) const {
    orvel::base::MutexLock lock(mu_);
    for (const std::string& o : objects) {
      auto it = checks_.find(o);
      if (it == checks_.end()) return false;
      bool found = false;
      for (auto r = it->second.rbegin(); r != it->second.rend() && !found; ++r) {
        if (r->executed_at < t) break;
        found = r->writer == writer || writer.empty();
      }
      if (!found) return false;
    }
    return true;
  }
  bool AllCheckedSince(absl::Time t) const {
    const std::vector<std::string> all = Objects();
    return CheckedSince({all.begin(), all.end()}, "", t);
  }
  // The earliest result written by writer at or after t, per object.
  std::map<std::string, absl::Time> FirstBy(const std::set<std::string>& objects,
                                            const std::string& writer, absl::Time t) const {
    orvel::base::MutexLock lock(mu_);
    std::map<std::string, absl::Time> out;
    for (const std::string& o : objects) {
      auto it = checks_.find(o);
      if (it == checks_.end()) continue;
      for (const Checked& c : it->second) {
        if (c.writer == writer && c.executed_at >= t) {
          out[o] = c.executed_at;
          break;
        }
      }
    }
    return out;
  }
  std::map<std::string, std::vector<Checked>> Checks() const {
    orvel::base::MutexLock lock(mu_);
    return checks_;
  }
  std::map<std::string, int> Comments() const {
    orvel::base::MutexLock lock(mu_);
    return comments_;
  }
  std::vector<uint64_t> Seqs() const {
    orvel::base::MutexLock lock(mu_);
    return seqs_;
  }
  std::string Error() const {
    orvel::base::MutexLock lock(mu_);
    return error_;
  }

 private:
  void Run(const std::stop_token& stop, const std::string& location) {
    base::Context ctx;
    std::tie(ctx, cancel_) = base::WithCancel(base::Context::Background());
    base::Result<std::unique_ptr<eventlog::Transport>> t =
        eventlog::NewTransport(location, eventlog::NewCodec("json").value(), {}, {}, 0, 3);
    if (!t.ok()) {
      orvel::base::MutexLock lock(mu_);
      error_ = t.error().Text();
      return;
    }
    uint64_t after = 0;
    // An ordered consumer resumes on its own after a lost server; one that
    // ends for another reason is opened again where it stopped.
    while (!stop.stop_requested() && !ctx.Done()) {
      base::Result<std::unique_ptr<eventlog::ReadStream>> s =
          (*t)->Reader(ctx, {.seq = after, .follow = true});
      if (!s.ok()) {
        absl::SleepFor(absl::Milliseconds(200));
        continue;
      }
      while ((*s)->Next(ctx)) {
        const eventlog::Event& e = (*s)->Data();
        Note(e);
        after = e.seq;
      }
      if (!(*s)->Err().ok() && !ctx.Done()) {
        orvel::base::MutexLock lock(mu_);
        error_ = (*s)->Err().ToString();
      }
      (*s)->Close().IgnoreError();
    }
    (*t)->Close().IgnoreError();
  }

  void Note(const eventlog::Event& e) {
    orvel::base::MutexLock lock(mu_);
    seqs_.push_back(e.seq);
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, eventlog::CommentAdded>) {
            if (p.text.starts_with("m:")) ++comments_[p.text];
          } else if constexpr (std::is_same_v<P, eventlog::CheckExecuted>) {
            if (p.origin == eventlog::Origin::kActive) {
              checks_[p.result.object_id.String()].push_back(
                  {e.seq, e.writer, p.result.executed_at.instant()});
            }
          }
        },
        *e.payload);
  }

  mutable orvel::base::Mutex mu_;
  std::map<std::string, std::vector<Checked>> checks_;
  std::map<std::string, int> comments_;  // by mark
  std::vector<uint64_t> seqs_;
  std::string error_;
  base::Canceler cancel_;
  std::jthread thread_;
};

std::string FirstFew(const std::vector<std::string>& v) {
  std::vector<std::string> few(v.begin(), v.begin() + std::min<size_t>(v.size(), 5));
  return absl::StrJoin(few, "\n  ");
}

std::string Seconds(absl::Duration d) {
  return base::FormatDuration(absl::Trunc(d, absl::Milliseconds(100)));
}

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_FIND_PROGRAM_OR_SKIP(nats, "nats-server");
    ORVEL_ASSERT_OK_AND_ASSIGN(cluster_, testutil::NATSCluster::Start(nats));
    urls_ = cluster_->URLs();
    ORVEL_ASSERT_OK(base::WriteFileAtomic(dir_.Join("orvel.cue"), Config(listener_.port())));
  }

  std::vector<std::string> EngineArgs(const std::string& id) const {
    return {"-target",     "engine", "-config",        dir_.Join("orvel.cue"),
            "-eventlog",   urls_,    "-coordination",  urls_,
            "-queue",      urls_,    "-nats-replicas", "3",
            "-engine-id",  id,       "-listen",        "127.0.0.1:0",
            "-log-format", "json"};
  }

  // Starts engine id; its API's URL once its loop runs.
  std::string StartEngine(const std::string& id) {
    base::Result<std::unique_ptr<RunningOrvel>> started = RunningOrvel::Start(EngineArgs(id));
    if (!started.ok()) {
      ADD_FAILURE() << started.error().Text();
      return "";
    }
    engines_[id] = std::move(started).value();
    RunningOrvel& e = *engines_[id];
    const std::string address = ListenAddress(e);
    EXPECT_FALSE(address.empty()) << e.Err();
    EXPECT_TRUE(e.WaitForLog(R"("msg":"loop starting")")) << e.Err();
    return "http://" + address;
  }

  void StartWorker() {
    ORVEL_ASSERT_OK_AND_ASSIGN(
        worker_, RunningOrvel::Start({"-target", "worker", "-queue", urls_, "-nats-replicas", "3",
                                      "-listen", "127.0.0.1:0", "-log-format", "json"}));
  }

  // Stops engine id with sig and waits for its end.
  void Stop(const std::string& id, int sig) {
    RunningOrvel& e = *engines_[id];
    e.Signal(sig);
    base::Result<base::proc::Exit> exit = e.WaitExit(absl::Seconds(60));
    ASSERT_TRUE(exit.ok()) << id << " did not end\n" << e.Err();
    if (sig == SIGTERM) {
      EXPECT_EQ(exit->exit_code, 0) << id << "\n" << e.Err();
    }
    stderr_[id] += e.Err();
  }

  std::string AllErr() {
    std::string out;
    for (auto& [id, e] : engines_)
      absl::StrAppend(&out, "--- ", id, " ---\n", stderr_[id], e->Err());
    if (worker_) absl::StrAppend(&out, "--- worker ---\n", worker_->Err());
    return out;
  }

  testutil::TempDir dir_;
  Listener listener_;
  std::unique_ptr<testutil::NATSCluster> cluster_;
  std::string urls_;
  std::map<std::string, std::unique_ptr<RunningOrvel>> engines_;
  std::map<std::string, std::string> stderr_;  // of earlier runs
  std::unique_ptr<RunningOrvel> worker_;
};

TEST_F(Cluster, ServersAndAnEngineDieAndNothingAnsweredIsLostNorDecidedTwice) {
  const absl::Time began = absl::Now();
  StartWorker();
  if (HasFatalFailure()) return;
  LogWatch watch(urls_);

  // A first run of e1 alone, stopped in order, leaves the snapshot that
  // every later start resumes from.
  const absl::Time first = absl::Now();
  StartEngine("e1");
  if (HasFailure()) return;
  EXPECT_TRUE(
      // A result gone astray is dispatched again after its time-out, which
      // may add an interval to the first round.
      testutil::Eventually([&] { return watch.AllCheckedSince(first); },
                           kInterval * 3 + kGrace * 2))
      << "not every object was checked after the first start\n"
      << AllErr();
  Stop("e1", SIGTERM);
  if (HasFailure()) return;

  Traffic t1("e1", 1), t2("e2", 2);
  t1.SetURL(StartEngine("e1"));
  t2.SetURL(StartEngine("e2"));
  if (HasFailure()) return;
  EXPECT_TRUE(engines_["e1"]->WaitForLog(R"("msg":"engine: snapshot restored")")) << AllErr();
  // Both engines own their halves once both results arrive by their writer.
  const absl::Time both = absl::Now();
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        return watch.LastWrittenBy("e1").size() > 0 && watch.LastWrittenBy("e2").size() > 0 &&
               watch.AllCheckedSince(both);
      },
      kInterval * 2 + kTTL + kGrace))
      << "the two engines did not share the objects\n"
      << AllErr();
  std::printf("[cluster] objects by e1 %zu, by e2 %zu\n", watch.LastWrittenBy("e1").size(),
              watch.LastWrittenBy("e2").size());

  // One server, then another, each down for kOutage.
  for (int server : {0, 1}) {
    const absl::Time down = absl::Now();
    cluster_->Kill(server);
    absl::SleepFor(kOutage);
    ORVEL_ASSERT_OK(cluster_->Restart(server));
    std::printf("[cluster] nats server s%d down for %s\n", server,
                Seconds(absl::Now() - down).c_str());
    const absl::Time back = absl::Now();
    EXPECT_TRUE(testutil::Eventually(
        [&] { return t1.AnsweredOkSince(back) && t2.AnsweredOkSince(back); }, absl::Seconds(30)))
        << "commands are not answered 200 by both engines after s" << server << " came back\n"
        << t1.LastAnswers(5, back) << t2.LastAnswers(5, back) << AllErr();
  }

  // One engine dies; the survivor takes its objects within the TTL and one
  // interval.
  const std::set<std::string> of_e1 = watch.LastWrittenBy("e1");
  const absl::Time killed = absl::Now();
  engines_["e1"]->Signal(SIGKILL);
  ASSERT_TRUE(engines_["e1"]->WaitExit(absl::Seconds(30)).ok());
  stderr_["e1"] += engines_["e1"]->Err();
  EXPECT_TRUE(testutil::Eventually([&] { return watch.CheckedSince(of_e1, "e2", killed); },
                                   kTTL + kInterval + kGrace * 2))
      << "e2 did not take over e1's objects\n"
      << AllErr();
  absl::Duration takeover;
  for (const auto& [object, at] : watch.FirstBy(of_e1, "e2", killed)) {
    takeover = std::max(takeover, at - killed);
  }
  std::printf("[cluster] e2 took over e1's %zu objects within %s of the kill\n", of_e1.size(),
              Seconds(takeover).c_str());
  EXPECT_LE(takeover, kTTL + kInterval + kGrace);

  // Started again, e1 resumes from the snapshot and gets objects back.
  t1.SetURL("");
  t1.SetURL(StartEngine("e1"));
  if (HasFailure()) return;
  EXPECT_TRUE(engines_["e1"]->WaitForLog(R"("msg":"engine: snapshot restored")"))
      << "the restarted engine did not resume from a snapshot\n"
      << engines_["e1"]->Err();
  const absl::Time rejoined = absl::Now();
  EXPECT_TRUE(testutil::Eventually(
      [&] { return !watch.FirstBy(of_e1, "e1", rejoined).empty() && t1.AnsweredOkSince(rejoined); },
      kInterval * 2 + kTTL + kGrace))
      << "the restarted e1 checks nothing\n"
      << AllErr();

  t1.Stop();
  t2.Stop();
  Stop("e1", SIGTERM);
  Stop("e2", SIGTERM);
  // Everything the engines wrote has reached the watch.
  const absl::Time end = absl::Now();
  testutil::Eventually([&] {
    const std::vector<uint64_t> seqs = watch.Seqs();
    return !seqs.empty() && absl::Now() - end > absl::Seconds(2);
  });
  watch.Stop();
  EXPECT_EQ(watch.Error(), "");

  // No command answered success is lost, nor stored twice.
  const std::map<std::string, int> comments = watch.Comments();
  std::vector<std::string> lost, twice;
  size_t sent = 0, ok = 0, refused = 0, unanswered = 0;
  for (const Traffic* t : {&t1, &t2}) {
    for (const Sent& s : t->Snapshot()) {
      ++sent;
      if (s.code == 200) {
        ++ok;
        auto it = comments.find(s.mark);
        if (it == comments.end()) {
          lost.push_back(absl::StrCat(s.mark, " on ", s.object, " via ", s.engine));
        }
      } else if (s.code != 0) {
        ++refused;
      } else {
        ++unanswered;
      }
    }
  }
  for (const auto& [mark, n] : comments) {
    if (n > 1) twice.push_back(absl::StrCat(mark, " ", n, " times"));
  }
  std::printf("[cluster] commands sent %zu: 200 %zu, refused %zu, unanswered %zu\n", sent, ok,
              refused, unanswered);
  EXPECT_GT(ok, 0u);
  EXPECT_TRUE(lost.empty()) << lost.size() << " commands answered 200 are not in the log, e.g.\n  "
                            << FirstFew(lost);
  EXPECT_TRUE(twice.empty()) << twice.size() << " comments are in the log more than once, e.g.\n  "
                             << FirstFew(twice);

  // Sequence numbers only grow; no result is decided twice; each object's
  // results follow one another in time, with no gap beyond a takeover.
  const std::vector<uint64_t> seqs = watch.Seqs();
  for (size_t i = 1; i < seqs.size(); ++i) {
    ASSERT_LT(seqs[i - 1], seqs[i]) << "at " << i;
  }
  std::vector<std::string> decided_twice, out_of_order, handed_over, gaps;
  absl::Duration widest;
  for (const auto& [object, results] : watch.Checks()) {
    std::set<absl::Time> seen;
    for (size_t i = 0; i < results.size(); ++i) {
      const Checked& c = results[i];
      if (!seen.insert(c.executed_at).second) {
        decided_twice.push_back(absl::StrCat(object, " at ", absl::FormatTime(c.executed_at)));
      }
      if (i == 0) continue;
      const Checked& prev = results[i - 1];
      if (c.executed_at < prev.executed_at) {
        const std::string text = absl::StrCat(object, " seq ", c.seq, " by ", c.writer,
                                              " after seq ", prev.seq, " by ", prev.writer);
        // One engine's results go into the log in the order it decided
        // them, through outages too; across a hand-over between two
        // engines they are only counted.
        (c.writer == prev.writer ? out_of_order : handed_over).push_back(text);
      }
      // The pause between the first run and the second start is no gap.
      if (prev.executed_at < both) continue;
      const absl::Duration gap = c.executed_at - prev.executed_at;
      widest = std::max(widest, gap);
      // Across a takeover: the dead engine's last result up to an interval
      // before its death, the survivor's first within the TTL and an
      // interval after it.
      if (gap > kTTL + 2 * kInterval + 2 * kGrace) {
        gaps.push_back(absl::StrCat(object, ": ", Seconds(gap), " before seq ", c.seq));
      }
    }
    const absl::Duration tail = end - results.back().executed_at;
    if (tail > kTTL + 2 * kInterval + 2 * kGrace) {
      gaps.push_back(absl::StrCat(object, ": nothing in the last ", Seconds(tail)));
    }
  }
  std::printf("[cluster] widest gap between two results of one object %s\n",
              Seconds(widest).c_str());
  std::printf("[cluster] results older than the one before, by another engine: %zu%s%s\n",
              handed_over.size(), handed_over.empty() ? "" : ", e.g.\n  ",
              FirstFew(handed_over).c_str());
  EXPECT_EQ(watch.Checks().size(), Objects().size());
  EXPECT_TRUE(decided_twice.empty())
      << decided_twice.size() << " results are in the log twice, e.g.\n  "
      << FirstFew(decided_twice);
  EXPECT_TRUE(out_of_order.empty())
      << out_of_order.size() << " results out of order, e.g.\n  " << FirstFew(out_of_order);
  EXPECT_TRUE(gaps.empty()) << gaps.size() << " objects went unchecked too long, e.g.\n  "
                            << FirstFew(gaps);
  std::printf("[cluster] took %s\n", Seconds(absl::Now() - began).c_str());
}

}  // namespace
