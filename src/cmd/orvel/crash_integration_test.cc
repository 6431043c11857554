// The built executable killed with SIGKILL at random moments while commands
// flow through the API and the command pipe, restarted on the same folder
// each time, and what was answered held against what the event log, the
// follower's file and the state show afterwards; then the same with the log
// and coordination on a nats-server that is itself killed for a few seconds.
//
// Every other kill comes right after an answer 200, where a command answered
// before it is durable is most likely lost. The kill moments come from a seed
// printed at the start; ORVEL_CRASH_SEED runs another.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "audit/record.h"
#include "base/context.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/time.h"
#include "cmd/orvel/orvel_testing.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "internal/eventdump/eventdump.h"
#include "orvel/v1/orvelv1connect/query.connect.h"
#include "platform/connect/client.h"
#include "platform/httpclient/client.h"
#include "re2/re2.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace connect = orvel::platform::connect;
namespace eventdump = orvel::eventdump;
namespace eventlog = orvel::eventlog;
namespace httpclient = orvel::httpclient;
namespace testutil = orvel::testutil;
namespace v1 = orvel::v1;
using orvel::cmd::testing::ListenAddress;
using orvel::cmd::testing::RunningOrvel;

constexpr char kDummy[] = "/usr/lib/nagios/plugins/check_dummy";

// Every host has six services that stay OK, two that stay CRITICAL (HARD at
// their first result, so that they can be acknowledged) and two passive ones.
// The API acknowledges crit0 and feeds push0, the pipe crit1 and push1, so
// that each of those objects hears from one sender in one order.
constexpr int kHosts = 20;
constexpr int kOkServices = 6;
constexpr absl::Duration kInterval = absl::Seconds(3);
// What a restart on a busy machine may add to the first interval.
constexpr absl::Duration kGrace = absl::Seconds(3);
// How long the dump's follower may take to write what was executed.
constexpr absl::Duration kDumpBound = absl::Seconds(60);
constexpr absl::Duration kCommandPace = absl::Milliseconds(20);
constexpr int kKills = 5;

std::string HostName(int i) { return absl::StrFormat("h%02d", i); }

std::string Config() {
  const std::string interval = base::FormatDuration(kInterval);
  auto check = [&](const char* code, const char* text, const char* extra = "") {
    return absl::StrCat(R"({type: "legacy", path: ")", kDummy, R"(", args: [")", code, R"(", ")",
                        text, R"("], check_interval: ")", interval, R"(")", extra, "}");
  };
  std::string out = "package orvel\n\nhosts: {\n";
  for (int h = 0; h < kHosts; ++h) {
    absl::StrAppend(&out, "\t", HostName(h),
                    ": {\n\t\taddress: \"127.0.0.1\"\n\t\tcheck: ", check("0", "up"),
                    "\n\t\tservices: {\n");
    for (int s = 0; s < kOkServices; ++s) {
      absl::StrAppend(&out, "\t\t\tok", s, ": check: ", check("0", "fine"), "\n");
    }
    for (int s = 0; s < 2; ++s) {
      absl::StrAppend(&out, "\t\t\tcrit", s, ": check: ", check("2", "down", ", max_attempts: 1"),
                      "\n");
      absl::StrAppend(&out, "\t\t\tpush", s,
                      R"(: check: {type: "passive", freshness_threshold: "1h"})", "\n");
    }
    absl::StrAppend(&out, "\t\t}\n\t}\n");
  }
  absl::StrAppend(&out, "}\n");
  return out;
}

// The objects whose checks the engine runs itself.
std::vector<std::string> ActiveObjects() {
  std::vector<std::string> out;
  for (int h = 0; h < kHosts; ++h) {
    out.push_back(HostName(h));
    for (int s = 0; s < kOkServices; ++s) out.push_back(absl::StrCat(HostName(h), "/ok", s));
    for (int s = 0; s < 2; ++s) out.push_back(absl::StrCat(HostName(h), "/crit", s));
  }
  return out;
}

enum class Path { kAPI, kPipe };
enum class Kind { kComment, kAck, kDowntime, kPassive };
enum class Answer { kSuccess, kError, kNone };

const char* Name(Path p) { return p == Path::kAPI ? "api" : "pipe"; }
const char* Name(Kind k) {
  switch (k) {
    case Kind::kComment:
      return "comment";
    case Kind::kAck:
      return "acknowledgement";
    case Kind::kDowntime:
      return "downtime";
    case Kind::kPassive:
      return "passive result";
  }
  return "";
}

// One command as the test sent it. Its mark (comment text, acknowledgement
// or downtime comment, plugin output) finds it in the audit, the log and
// the state; marks have one width, so that none is a prefix of another.
struct Sent {
  int round = 0;
  Path path = Path::kAPI;
  Kind kind = Kind::kComment;
  std::string host;
  std::string service;  // empty for a host
  std::string mark;
  absl::Time sent_at;
  absl::Time answered_at;
  // The API's HTTP status, 0 when nothing answered, and its body (the
  // transport's error then).
  int code = 0;
  std::string body;
  // The identifier an API AddComment answered.
  std::string comment_id;
  // Whether the pipe took the whole line.
  bool written = false;

  std::string Object() const { return service.empty() ? host : absl::StrCat(host, "/", service); }
};

// Sends commands through the API and the pipe, one thread each, until
// stopped, noting each with the round it was sent in.
class Traffic {
 public:
  Traffic(std::string url, std::string pipe, uint64_t seed)
      : url_(std::move(url)),
        pipe_(std::move(pipe)),
        client_(httpclient::NewClient()),
        // Downtimes far enough ahead never to start during the test; each
        // gets a window of its own, since the window names the downtime.
        window_base_(absl::ToUnixSeconds(absl::Now()) + 86400) {
    threads_.emplace_back([this, seed](std::stop_token stop) { Run(stop, Path::kAPI, seed); });
    threads_.emplace_back(
        [this, seed](std::stop_token stop) { Run(stop, Path::kPipe, seed ^ 0x9e3779b97f4a7c15); });
  }
  ~Traffic() { Stop(); }

  void SetRound(int round) { round_ = round; }
  // Where the API listens from now on: each start binds a port of its own.
  void SetURL(std::string url) {
    orvel::base::MutexLock lock(mu_);
    url_ = std::move(url);
  }

  void Stop() {
    for (std::jthread& t : threads_) t.request_stop();
    // A sender between its look at the stop and its wait holds mu_: once
    // mu_ is free here, each is asleep or sees the stop.
    { orvel::base::MutexLock lock(mu_); }
    cv_.NotifyAll();
    for (std::jthread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::vector<Sent> Snapshot() const {
    orvel::base::MutexLock lock(mu_);
    return sent_;
  }

  // Calls kill on the sending thread right after the next API answer 200:
  // a process killed then shows whether what it just answered is durable.
  void KillAfterNextOk(std::function<void()> kill) {
    orvel::base::MutexLock lock(kill_mu_);
    kill_ = std::move(kill);
  }
  bool Armed() const {
    orvel::base::MutexLock lock(kill_mu_);
    return kill_ != nullptr;
  }
  // Drops a kill that has not been called; true when there was one. No
  // call is under way once this returns.
  bool Disarm() {
    orvel::base::MutexLock lock(kill_mu_);
    const bool armed = kill_ != nullptr;
    kill_ = nullptr;
    return armed;
  }

  // Whether an API command sent after t has been answered 200.
  bool AnsweredOkSince(absl::Time t) const {
    orvel::base::MutexLock lock(mu_);
    for (auto it = sent_.rbegin(); it != sent_.rend() && it->sent_at > t; ++it) {
      if (it->path == Path::kAPI && it->code == 200) return true;
    }
    return false;
  }

 private:
  void Run(std::stop_token stop, Path path, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> host(0, kHosts - 1);
    std::uniform_int_distribution<int> any_service(-1, kOkServices + 3);
    const std::string mine = path == Path::kAPI ? "0" : "1";
    for (int n = 0; !stop.stop_requested(); ++n) {
      Sent s{.round = round_.load(), .path = path, .kind = static_cast<Kind>(n % 4)};
      s.host = HostName(host(rng));
      s.mark = absl::StrFormat("m:%s:%06d", Name(path), n);
      switch (s.kind) {
        case Kind::kComment:
        case Kind::kDowntime: {
          const int svc = any_service(rng);
          if (svc >= 0) s.service = ServiceName(svc);
          break;
        }
        case Kind::kAck:
          s.service = "crit" + mine;
          break;
        case Kind::kPassive:
          s.service = "push" + mine;
          break;
      }
      const int64_t start = window_base_ + 2 * n + (path == Path::kAPI ? 0 : 1);
      s.sent_at = absl::Now();
      if (path == Path::kAPI) {
        SendAPI(s, start);
      } else {
        s.written = WritePipe(Line(s, n, start));
      }
      s.answered_at = absl::Now();
      if (s.code == 200) {
        orvel::base::MutexLock lock(kill_mu_);
        if (kill_) std::exchange(kill_, nullptr)();
      }
      {
        orvel::base::MutexLock lock(mu_);
        sent_.push_back(std::move(s));
      }
      // A pace, not a wait for anything: it keeps the log small.
      orvel::base::MutexLock lock(mu_);
      cv_.WaitFor(lock, absl::ToChronoMilliseconds(kCommandPace),
                  [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop.stop_requested(); });
    }
  }

  static std::string ServiceName(int i) {
    if (i < kOkServices) return absl::StrCat("ok", i);
    i -= kOkServices;
    return absl::StrCat(i < 2 ? "crit" : "push", i % 2);
  }

  static std::string TargetJSON(const Sent& s) {
    if (s.service.empty()) return absl::StrCat(R"({"host":{"name":")", s.host, R"("}})");
    return absl::StrCat(R"({"service":{"host":")", s.host, R"(","name":")", s.service, R"("}})");
  }

  void SendAPI(Sent& s, int64_t start) {
    std::string procedure;
    std::string body;
    const std::string target = absl::StrCat(R"({"object":)", TargetJSON(s), "}");
    switch (s.kind) {
      case Kind::kComment:
        procedure = "AddComment";
        body =
            absl::StrCat(R"({"target":)", target, R"(,"author":"crash","text":")", s.mark, R"("})");
        break;
      case Kind::kAck:
        procedure = "AcknowledgeProblem";
        body = absl::StrCat(R"({"target":)", target, R"(,"sticky":true,"author":"crash",)",
                            R"("comment":")", s.mark, R"(","notify":false})");
        break;
      case Kind::kDowntime:
        procedure = "ScheduleDowntime";
        body = absl::StrCat(R"({"target":)", target, R"(,"start":")",
                            base::FormatRFC3339Nano(base::Time::FromUnixSeconds(start)),
                            R"(","end":")",
                            base::FormatRFC3339Nano(base::Time::FromUnixSeconds(start + 3600)),
                            R"(","author":"crash","comment":")", s.mark, R"("})");
        break;
      case Kind::kPassive:
        procedure = "ProcessCheckResult";
        body = absl::StrCat(R"({"object":)", TargetJSON(s), R"(,"status":"STATUS_OK","output":")",
                            s.mark, R"("})");
        break;
    }
    std::string url;
    {
      orvel::base::MutexLock lock(mu_);
      url = url_;
    }
    base::Result<httpclient::Request> req =
        httpclient::NewRequest("POST", url + "/orvel.v1.CommandService/" + procedure,
                               {{"Content-Type", "application/json"}}, body);
    if (!req.ok()) {
      s.body = req.error().Text();
      return;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
    base::Result<httpclient::Response> got = client_->Exchange(ctx, *req, 4096);
    cancel();
    if (!got.ok()) {
      s.body = got.error().Text();
      return;
    }
    s.code = got->code;
    s.body = got->body;
    static const RE2 kCommentID(R"re("commentId":"([^"]+)")re");
    RE2::PartialMatch(s.body, kCommentID, &s.comment_id);
  }

  // The external-command line of s.
  std::string Line(const Sent& s, int n, int64_t start) const {
    const std::string now = absl::StrCat("[", absl::ToUnixSeconds(absl::Now()), "] ");
    const bool svc = !s.service.empty();
    const std::string object = svc ? absl::StrCat(s.host, ";", s.service) : s.host;
    switch (s.kind) {
      case Kind::kComment:
        return absl::StrCat(now, svc ? "ADD_SVC_COMMENT;" : "ADD_HOST_COMMENT;", object,
                            ";1;crash;", s.mark, "\n");
      case Kind::kAck:
        return absl::StrCat(now, "ACKNOWLEDGE_SVC_PROBLEM;", object, ";2;0;1;crash;", s.mark, "\n");
      case Kind::kDowntime:
        return absl::StrCat(now, svc ? "SCHEDULE_SVC_DOWNTIME;" : "SCHEDULE_HOST_DOWNTIME;", object,
                            ";", start, ";", start + 3600, ";1;0;3600;crash;", s.mark, "\n");
      case Kind::kPassive:
        return absl::StrCat(now, "PROCESS_SERVICE_CHECK_RESULT;", object, ";", n % 3 == 0 ? 1 : 0,
                            ";", s.mark, "\n");
    }
    return "";
  }

  // As an external tool writes: open, one line, close. A pipe without a
  // reader (the process is down) refuses the open.
  bool WritePipe(const std::string& line) const {
    const int fd = open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    do {
      n = write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(line.size());
  }

  std::string url_;  // guarded by mu_
  const std::string pipe_;
  const std::shared_ptr<const httpclient::Client> client_;
  const int64_t window_base_;
  std::atomic<int> round_{0};
  mutable orvel::base::Mutex mu_;
  orvel::base::CondVar cv_;
  std::vector<Sent> sent_;
  mutable orvel::base::Mutex kill_mu_;
  std::function<void()> kill_;
  std::vector<std::jthread> threads_;
};

// What the audit folder says of each mark, read after the fact. The pipe
// answers nobody, so its audit records are its answer. Where the audit also
// records what became of a command after taking it (an outcome other than
// "accepted" or "rejected"), such a record without a reason is the success
// and a lone "accepted" means the process died before it knew; otherwise
// "accepted" is the success. "rejected", or a reason, is an error.
struct Audit {
  struct Said {
    std::string outcome;
    bool reason = false;
  };
  std::map<std::string, std::vector<Said>> by_mark;  // in file order
  bool records_outcomes = false;

  Answer PipeAnswer(const Sent& s) const {
    if (!s.written) return Answer::kNone;
    auto it = by_mark.find(s.mark);
    if (it == by_mark.end()) return Answer::kNone;
    Answer answer = Answer::kNone;
    for (const Said& x : it->second) {
      if (x.outcome == "rejected" || x.reason) return Answer::kError;
      if ((x.outcome == "accepted") != records_outcomes) answer = Answer::kSuccess;
    }
    return answer;
  }
};

Audit ReadAudit(const std::string& dir) {
  Audit a;
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    files.push_back(f.path().string());
  }
  // Named by the time of their first record.
  std::sort(files.begin(), files.end());
  static const RE2 kMark(R"re("(m:(?:api|pipe):\d{6})")re");
  for (const std::string& f : files) {
    base::Result<std::string> text = base::ReadFile(f);
    if (!text.ok()) continue;
    // A line torn by a kill does not decode and says nothing.
    for (absl::string_view line : absl::StrSplit(*text, '\n', absl::SkipEmpty())) {
      base::Result<orvel::audit::Record> r =
          orvel::audit::FromJSON(std::string_view(line.data(), line.size()));
      if (!r.ok()) continue;
      if (r->outcome != "accepted" && r->outcome != "rejected") a.records_outcomes = true;
      std::string mark;
      if (RE2::PartialMatch(r->command, kMark, &mark)) {
        a.by_mark[mark].push_back({r->outcome, !r->reason.empty()});
      }
    }
  }
  return a;
}

Answer AnswerOf(const Sent& s, const Audit& audit) {
  if (s.path == Path::kPipe) return audit.PipeAnswer(s);
  if (s.code == 200) return Answer::kSuccess;
  return s.code == 0 ? Answer::kNone : Answer::kError;
}

// A fact of the log that carries a mark.
struct Fact {
  uint64_t seq = 0;
  Kind kind = Kind::kComment;
  std::string object;
  std::string comment_id;
};

struct LogRead {
  std::vector<eventlog::Event> events;
  std::map<std::string, std::vector<Fact>> facts;  // by mark
  std::string error;

  uint64_t LastSeq() const { return events.empty() ? 0 : events.back().seq; }

  const eventlog::Event* At(uint64_t seq) const {
    auto it = std::lower_bound(events.begin(), events.end(), seq,
                               [](const eventlog::Event& e, uint64_t s) { return e.seq < s; });
    return it != events.end() && it->seq == seq ? &*it : nullptr;
  }

  // Whether s's fact is there exactly once, of its kind, on its object,
  // and a comment under the identifier its answer gave. A persistent
  // acknowledgement brings a comment of its own text with it.
  bool Holds(const Sent& s) const {
    auto it = facts.find(s.mark);
    if (it == facts.end()) return false;
    int own = 0;
    for (const Fact& f : it->second) {
      if (f.object != s.Object()) return false;
      if (f.kind == s.kind) {
        ++own;
        if (!s.comment_id.empty() && f.comment_id != s.comment_id) return false;
      } else if (s.kind != Kind::kAck || f.kind != Kind::kComment) {
        return false;
      }
    }
    return own == 1;
  }
};

void Index(LogRead& log) {
  for (const eventlog::Event& e : log.events) {
    std::optional<std::pair<std::string, Kind>> marked;
    std::string comment_id;
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, eventlog::CommentAdded>) {
            marked.emplace(p.text, Kind::kComment);
            comment_id = p.comment_id;
          } else if constexpr (std::is_same_v<P, eventlog::AcknowledgementSet>) {
            marked.emplace(p.comment, Kind::kAck);
          } else if constexpr (std::is_same_v<P, eventlog::DowntimeScheduled>) {
            marked.emplace(p.comment, Kind::kDowntime);
          } else if constexpr (std::is_same_v<P, eventlog::CheckExecuted>) {
            if (p.origin == eventlog::Origin::kPassive)
              marked.emplace(p.result.output, Kind::kPassive);
          }
        },
        *e.payload);
    if (marked && marked->first.starts_with("m:")) {
      log.facts[marked->first].push_back(Fact{.seq = e.seq,
                                              .kind = marked->second,
                                              .object = eventlog::ObjectID(*e.payload).String(),
                                              .comment_id = comment_id});
    }
  }
}

// Every event of the log at location, from the first.
LogRead ReadLog(const std::string& location) {
  LogRead out;
  const base::Context ctx = base::Context::Background();
  base::Result<std::unique_ptr<eventlog::Transport>> t =
      eventlog::NewTransport(location, eventlog::NewCodec("json").value(), {}, {});
  if (!t.ok()) {
    out.error = t.error().Text();
    return out;
  }
  base::Result<std::unique_ptr<eventlog::ReadStream>> s = (*t)->Reader(ctx, {});
  if (s.ok()) {
    while ((*s)->Next(ctx)) out.events.push_back((*s)->Data());
    if (!(*s)->Err().ok()) out.error = (*s)->Err().ToString();
    (*s)->Close().IgnoreError();
  } else {
    out.error = s.error().Text();
  }
  (*t)->Close().IgnoreError();
  Index(out);
  return out;
}

// Sequence numbers from 1 up, each one more than the last: nothing here is
// old enough for compaction, so any gap is a loss.
std::vector<std::string> SeqProblems(const std::vector<uint64_t>& seqs) {
  std::vector<std::string> out;
  uint64_t want = 1;
  for (uint64_t s : seqs) {
    if (s != want) out.push_back(absl::StrCat("expected seq ", want, ", found ", s));
    want = std::max(want, s) + 1;
  }
  return out;
}

// The follower's file as it stood: complete lines only (the last one may
// have been cut by the kill).
std::vector<std::string> DumpLines(const std::string& path) {
  std::vector<std::string> out;
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return out;
  const size_t end = text->rfind('\n');
  if (end == std::string::npos) return out;
  for (absl::string_view line :
       absl::StrSplit(absl::string_view(*text).substr(0, end), '\n', absl::SkipEmpty())) {
    out.emplace_back(line);
  }
  return out;
}

uint64_t SeqOfLine(std::string_view line) {
  static const RE2 kSeq(R"re(^\{"seq":(\d+),)re");
  uint64_t seq = 0;
  RE2::PartialMatch(line, kSeq, &seq);
  return seq;
}

class StringOutput final : public eventdump::Output {
 public:
  base::Status Write(std::string_view data) override {
    text.append(data);
    return base::OkStatus();
  }
  std::string text;
};

struct FollowerCheck {
  size_t checked = 0;
  std::vector<std::string> problems;
};

// Each line the follower wrote against the line the log's event at its
// number makes, byte for byte; and the lines' numbers in order.
FollowerCheck CheckFollower(const std::vector<std::string>& lines, const LogRead& log) {
  FollowerCheck out;
  std::vector<uint64_t> seqs;
  StringOutput made;
  eventdump::Dumper dumper(made);
  for (const std::string& line : lines) {
    const uint64_t seq = SeqOfLine(line);
    seqs.push_back(seq);
    ++out.checked;
    const eventlog::Event* e = log.At(seq);
    if (e == nullptr) {
      out.problems.push_back(absl::StrCat("seq ", seq, " is not in the log: ", line));
      continue;
    }
    made.text.clear();
    dumper.Apply(base::Context::Background(), *e).IgnoreError();
    if (made.text != line + "\n") {
      out.problems.push_back(absl::StrCat("seq ", seq, ": the follower wrote ", line,
                                          "\n  the log holds ", made.text));
    }
  }
  for (std::string& p : SeqProblems(seqs)) out.problems.push_back("follower: " + p);
  return out;
}

// The follower's file as it grows, each complete line once: polled often,
// so it reads only what was added.
class DumpTail {
 public:
  explicit DumpTail(std::string path) : path_(std::move(path)) {}

  std::vector<std::string> Next() {
    std::vector<std::string> out;
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = pread(fd, buf, sizeof buf, offset_);
      if (n <= 0) break;
      offset_ += n;
      partial_.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t from = 0;
    for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', from)) {
      out.emplace_back(partial_, from, nl - from);
      from = nl + 1;
    }
    partial_.erase(0, from);
    return out;
  }

 private:
  const std::string path_;
  off_t offset_ = 0;
  std::string partial_;
};

// The records of level ERROR in a JSON log.
std::string ErrorLines(const std::string& err) {
  std::string out;
  for (absl::string_view line : absl::StrSplit(err, '\n')) {
    if (absl::StrContains(line, R"("level":"ERROR")")) absl::StrAppend(&out, "  ", line, "\n");
  }
  return out;
}

std::string FirstFew(const std::vector<std::string>& items, size_t n = 5) {
  std::vector<std::string> head(items.begin(), items.begin() + std::min(n, items.size()));
  return absl::StrJoin(head, "\n  ");
}

// How one run of the process ended and what it left.
struct Round {
  int index = 0;
  uint64_t base_seq = 0;  // the log's last number before the run
  uint64_t last_seq = 0;  // and after it
  std::string ended;      // "SIGKILL", "SIGTERM", "exited by itself"
  absl::Duration up;
  absl::Duration start_took;   // from the start to the loop running
  size_t checked = 0;          // active objects with a result within the bound
  absl::Duration checks_took;  // until all had one, or until the bound
  size_t not_owned = 0;
  std::vector<std::string> dump;
};

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kDummy, X_OK) != 0) GTEST_SKIP() << "monitoring-plugins-basic is not installed";
    // A pipe whose reader was killed between our open and write.
    signal(SIGPIPE, SIG_IGN);
    seed_ = 84;
    if (const char* s = std::getenv("ORVEL_CRASH_SEED")) {
      ASSERT_TRUE(absl::SimpleAtoi(s, &seed_)) << s;
    }
    std::printf("[crash] seed %llu (ORVEL_CRASH_SEED)\n", static_cast<unsigned long long>(seed_));
    rng_.seed(seed_);
    ORVEL_ASSERT_OK(base::WriteFileAtomic(dir_.Join("orvel.cue"), Config()));
    std::filesystem::create_directory(dir_.Join("audit"));
  }

  std::vector<std::string> Args() const {
    std::vector<std::string> args = {"-config",       dir_.Join("orvel.cue"),
                                     "-listen",       "127.0.0.1:0",
                                     "-eventlog",     log_location_,
                                     "-audit",        "file://" + dir_.Join("audit"),
                                     "-command-file", dir_.Join("cmd.pipe"),
                                     "-events-out",   dir_.Join("events.jsonl"),
                                     "-log-format",   "json"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    return args;
  }

  // Starts the process and waits until its loop runs and its listener is up.
  void StartOrvel() {
    Round r{.index = static_cast<int>(rounds_.size()) + 1};
    r.base_seq = rounds_.empty() ? 0 : rounds_.back().last_seq;
    rounds_.push_back(r);
    if (traffic_) traffic_->SetRound(r.index);
    const absl::Time t0 = absl::Now();
    ORVEL_ASSERT_OK_AND_ASSIGN(orvel_, RunningOrvel::Start(Args()));
    const std::string address = ListenAddress(*orvel_);
    ASSERT_FALSE(address.empty()) << orvel_->Err();
    url_ = "http://" + address;
    if (traffic_) traffic_->SetURL(url_);
    ASSERT_TRUE(orvel_->WaitForLog(R"("msg":"loop starting")")) << orvel_->Err();
    started_ = absl::Now();
    rounds_.back().start_took = started_ - t0;
  }

  // Every active object has a check result executed within one interval and
  // the grace after the loop started. The time is the event's own: the dump
  // is written by a follower, which a loaded machine may hold back longer.
  void ExpectChecksAfterStart() {
    Round& r = rounds_.back();
    const std::vector<std::string> want = ActiveObjects();
    std::map<std::string, absl::Time> first;
    DumpTail tail(dir_.Join("events.jsonl"));
    testutil::Eventually(
        [&] {
          for (const std::string& line : tail.Next()) {
            if (line.find(R"("type":"check_executed")") == std::string::npos) continue;
            if (SeqOfLine(line) <= r.base_seq) continue;
            base::Result<eventdump::Record> rec = eventdump::ParseRecord(line);
            if (rec.ok()) first.emplace(rec->object_id, rec->at.instant());
          }
          return std::all_of(want.begin(), want.end(),
                             [&](const std::string& id) { return first.contains(id); });
        },
        kDumpBound);
    const absl::Time bound = started_ + kInterval + kGrace;
    std::vector<std::string> late;
    absl::Time last = started_;
    for (const std::string& id : want) {
      const auto it = first.find(id);
      if (it == first.end()) {
        late.push_back(id + " (none)");
        continue;
      }
      last = std::max(last, it->second);
      if (it->second > bound) {
        late.push_back(
            absl::StrCat(id, " (after ", base::FormatDuration(it->second - started_), ")"));
      }
    }
    r.checked = want.size() - late.size();
    r.checks_took = last - started_;
    EXPECT_TRUE(late.empty()) << "run " << r.index << ": " << late.size() << " of " << want.size()
                              << " active objects had no check result within "
                              << base::FormatDuration(kInterval + kGrace)
                              << " of the start, e.g.\n  " << FirstFew(late);
  }

  // A random moment, then sig; with after_answer, at the first API answer
  // 200 after that moment.
  void StopAtRandom(int sig, bool after_answer) {
    std::uniform_int_distribution<int> ms(200, 2000);
    absl::SleepFor(absl::Milliseconds(ms(rng_)));
    std::string how = sig == SIGKILL ? "SIGKILL" : "SIGTERM";
    bool sent = false;
    if (after_answer && traffic_ != nullptr) {
      RunningOrvel* orvel = orvel_.get();
      traffic_->KillAfterNextOk([orvel, sig] { orvel->Signal(sig); });
      testutil::Eventually([&] { return !traffic_->Armed(); }, absl::Seconds(5));
      sent = !traffic_->Disarm();
      absl::StrAppend(&how, sent ? " right after an answer" : " (no answer came)");
    }
    if (!sent) {
      // One that has given up by itself meanwhile is not ended by us.
      if (orvel_->WaitExit(absl::ZeroDuration()).ok()) how.clear();
      orvel_->Signal(sig);
    }
    Ended(how);
  }

  // Notes how the run ended once the process is gone and keeps the
  // follower's file as it stood.
  void Ended(std::string how) {
    ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, orvel_->WaitExit(absl::Seconds(30)));
    Round& r = rounds_.back();
    r.up = absl::Now() - started_;
    r.ended = how.empty() ? absl::StrCat("exited by itself (", exit.exit_code, ")") : how;
    if (how.empty()) {
      std::printf("[crash] run %d exited with %d; its errors:\n%s", r.index, exit.exit_code,
                  ErrorLines(orvel_->Err()).c_str());
    }
    r.dump = DumpLines(dir_.Join("events.jsonl"));
    const std::string err = orvel_->Err();
    for (size_t at = err.find("this engine does not own"); at != std::string::npos;
         at = err.find("this engine does not own", at + 1)) {
      ++r.not_owned;
    }
    if (how.starts_with("SIGTERM")) {
      EXPECT_EQ(exit.exit_code, 0) << ErrorLines(err);
    }
    orvel_.reset();
  }

  // The round's line: what was sent and answered in it, what of it the log
  // holds now, how the follower's lines compare with the log.
  void Report(const LogRead& log) {
    Round& r = rounds_.back();
    r.last_seq = log.LastSeq();
    EXPECT_EQ(log.error, "") << "reading the log after run " << r.index;
    const Audit audit = ReadAudit(dir_.Join("audit"));
    std::string counts;
    for (Path p : {Path::kAPI, Path::kPipe}) {
      size_t sent = 0, ok = 0, err = 0, none = 0, in_log = 0;
      for (const Sent& s : traffic_ ? traffic_->Snapshot() : std::vector<Sent>{}) {
        if (s.round != r.index || s.path != p) continue;
        ++sent;
        switch (AnswerOf(s, audit)) {
          case Answer::kSuccess:
            ++ok;
            in_log += log.Holds(s) ? 1 : 0;
            break;
          case Answer::kError:
            ++err;
            break;
          case Answer::kNone:
            ++none;
            break;
        }
      }
      absl::StrAppend(&counts, " | ", Name(p), " sent ", sent, " ok ", ok, " err ", err, " none ",
                      none, ", ok in log ", in_log, "/", ok);
    }
    const FollowerCheck f = CheckFollower(r.dump, log);
    EXPECT_TRUE(f.problems.empty())
        << "run " << r.index << ": " << f.problems.size()
        << " of the follower's lines differ from the log:\n  " << FirstFew(f.problems);
    EXPECT_GE(r.last_seq, r.base_seq) << "the log went back in run " << r.index;
    std::printf(
        "[crash] run %d, ready in %s, %s after %s%s | follower %zu events checked, %zu differ | "
        "seq %llu..%llu "
        "| checks %zu/%zu objects in %s | %zu dropped as not owned\n",
        r.index, base::FormatDuration(absl::Trunc(r.start_took, absl::Milliseconds(100))).c_str(),
        r.ended.c_str(), base::FormatDuration(absl::Trunc(r.up, absl::Milliseconds(100))).c_str(),
        counts.c_str(), f.checked, f.problems.size(),
        static_cast<unsigned long long>(r.base_seq + 1),
        static_cast<unsigned long long>(r.last_seq), r.checked, ActiveObjects().size(),
        base::FormatDuration(absl::Trunc(r.checks_took, absl::Milliseconds(100))).c_str(),
        r.not_owned);
    std::fflush(stdout);
  }

  // Over every run: each command answered success is in the final log once,
  // on its object; every follower line of every run is in it unchanged;
  // its numbers run without a gap.
  void ExpectLogHoldsEverything(const LogRead& log) {
    ASSERT_EQ(log.error, "");
    const Audit audit = ReadAudit(dir_.Join("audit"));
    const std::vector<Sent> sent = traffic_->Snapshot();
    std::map<Path, std::vector<std::string>> lost;  // examples
    std::map<Path, std::map<int, size_t>> lost_by_run;
    std::map<Path, size_t> ok, err, none, err_in_log;
    for (const Sent& s : sent) {
      switch (AnswerOf(s, audit)) {
        case Answer::kSuccess:
          ++ok[s.path];
          if (!log.Holds(s)) {
            auto f = log.facts.find(s.mark);
            ++lost_by_run[s.path][s.round];
            // The first of each run, and the last: the one a kill came after.
            std::string line = absl::StrCat(
                s.mark, " (", Name(s.kind), " on ", s.Object(), ", run ", s.round,
                s.path == Path::kAPI ? ", answered in " : "",
                s.path == Path::kAPI ? base::FormatDuration(absl::Trunc(s.answered_at - s.sent_at,
                                                                        absl::Microseconds(10)))
                                     : "",
                " at ", absl::FormatTime("%H:%M:%E3S", s.answered_at, absl::UTCTimeZone()),
                "): ", f == log.facts.end() ? 0 : f->second.size(), " facts in the log");
            std::vector<std::string>& ex = lost[s.path];
            if (lost_by_run[s.path][s.round] <= 2) {
              ex.push_back(std::move(line));
            } else {
              ex.back() = std::move(line);
            }
          }
          break;
        case Answer::kError:
          ++err[s.path];
          err_in_log[s.path] += log.facts.contains(s.mark) ? 1 : 0;
          break;
        case Answer::kNone:
          ++none[s.path];
          break;
      }
    }
    for (Path p : {Path::kAPI, Path::kPipe}) {
      size_t missing = 0;
      std::string by_run;
      for (const auto& [run, n] : lost_by_run[p]) {
        missing += n;
        absl::StrAppend(&by_run, by_run.empty() ? "" : ", ", "run ", run, ": ", n);
      }
      std::printf(
          "[crash] total %s: sent %zu, answered success %zu, error %zu (%zu of them in the log "
          "anyway), no answer %zu; success missing from the log %zu (%s)\n",
          Name(p), ok[p] + err[p] + none[p], ok[p], err[p], err_in_log[p], none[p], missing,
          by_run.c_str());
      EXPECT_EQ(missing, 0u) << missing << " of " << ok[p] << " commands answered success through "
                             << "the " << Name(p) << " are not in the log (once, on their object); "
                             << by_run << "; the first and last of each run:\n  "
                             << absl::StrJoin(lost[p], "\n  ");
    }
    EXPECT_GT(ok[Path::kAPI], 0u) << "no API command was ever answered success";

    std::vector<uint64_t> seqs;
    for (const eventlog::Event& e : log.events) seqs.push_back(e.seq);
    const std::vector<std::string> gaps = SeqProblems(seqs);
    EXPECT_TRUE(gaps.empty()) << gaps.size() << " breaks in the log's numbers:\n  "
                              << FirstFew(gaps);
    size_t checked = 0, differ = 0;
    for (const Round& r : rounds_) {
      const FollowerCheck f = CheckFollower(r.dump, log);
      checked += f.checked;
      differ += f.problems.size();
      EXPECT_TRUE(f.problems.empty())
          << "the final log differs from what the follower wrote in run " << r.index << ": "
          << f.problems.size() << " lines, e.g.\n  " << FirstFew(f.problems);
    }
    std::printf(
        "[crash] %zu restarts; %zu events in the log; %zu follower lines checked against "
        "it, %zu differ\n",
        rounds_.size() - 1, log.events.size(), checked, differ);
    std::fflush(stdout);
  }

  // The state after the last start holds every command answered success:
  // comments and downtimes by their text, and on the objects that one sender
  // feeds in order, an acknowledgement or output no older than the last one
  // answered success.
  void ExpectStateHoldsEverything() {
    auto client = orvel::v1::orvelv1connect::NewQueryServiceClient(
        connect::NewHTTPClient(httpclient::NewClient()), url_);
    const Audit audit = ReadAudit(dir_.Join("audit"));
    const std::vector<Sent> sent = traffic_->Snapshot();
    // Acknowledgements and outputs replace each other: per object, the
    // last one answered success, or one sent after it, must show.
    std::map<std::pair<std::string, Kind>, std::vector<std::string>> latest;
    std::map<std::pair<std::string, Kind>, std::string> last_success;
    for (const Sent& s : sent) {
      if (s.kind != Kind::kAck && s.kind != Kind::kPassive) continue;
      std::vector<std::string>& marks = latest[{s.Object(), s.kind}];
      if (AnswerOf(s, audit) == Answer::kSuccess) {
        marks.clear();
        last_success[{s.Object(), s.kind}] = s.mark;
      }
      marks.push_back(s.mark);
    }
    std::vector<std::string> missing;
    const base::Context ctx = base::Context::Background();
    testutil::Eventually(
        [&] {
          missing.clear();
          state_missing_.clear();
          auto got = client->ListStatus(ctx, connect::Request(v1::ListStatusRequest()));
          if (!got.ok()) {
            missing.push_back("ListStatus: " + got.error().Text());
            return false;
          }
          std::map<std::string, const v1::ObjectStatus*> rows;
          for (const v1::ObjectStatus& o : got->Msg().objects()) {
            rows[o.service().empty() ? o.host() : absl::StrCat(o.host(), "/", o.service())] = &o;
          }
          for (const Sent& s : sent) {
            if (AnswerOf(s, audit) != Answer::kSuccess) continue;
            if ((s.kind == Kind::kAck || s.kind == Kind::kPassive) &&
                last_success[{s.Object(), s.kind}] != s.mark) {
              continue;
            }
            auto row = rows.find(s.Object());
            bool there = false;
            if (row != rows.end()) {
              const v1::ObjectStatus& o = *row->second;
              const std::vector<std::string>& allowed = latest[{s.Object(), s.kind}];
              switch (s.kind) {
                case Kind::kComment:
                  there = std::any_of(o.comments().begin(), o.comments().end(),
                                      [&](const v1::Comment& c) { return c.text() == s.mark; });
                  break;
                case Kind::kDowntime:
                  there = std::any_of(o.downtimes().begin(), o.downtimes().end(),
                                      [&](const v1::Downtime& d) { return d.comment() == s.mark; });
                  break;
                case Kind::kAck:
                  there = o.acked() && std::find(allowed.begin(), allowed.end(), o.ack_comment()) !=
                                           allowed.end();
                  break;
                case Kind::kPassive:
                  there = std::find(allowed.begin(), allowed.end(), o.output()) != allowed.end();
                  break;
              }
            }
            if (!there) {
              state_missing_.push_back(s.mark);
              missing.push_back(absl::StrCat(s.mark, " (", Name(s.kind), " on ", s.Object(),
                                             " via ", Name(s.path), ", run ", s.round, ")"));
            }
          }
          return missing.empty();
        },
        absl::Seconds(10));
    std::printf("[crash] state after the last start: %zu commands answered success not shown\n",
                missing.size());
    EXPECT_TRUE(missing.empty()) << missing.size()
                                 << " commands answered success are not in the state after the "
                                    "last start, e.g.\n  "
                                 << FirstFew(missing);
  }

  // A start without commands: its checks, the state it shows, and the log
  // it leaves after SIGTERM, over every run.
  LogRead ExpectLastStartShowsEverything() {
    StartOrvel();
    if (HasFatalFailure()) return {};
    ExpectChecksAfterStart();
    ExpectStateHoldsEverything();
    orvel_->Signal(SIGTERM);
    Ended("SIGTERM");
    if (HasFatalFailure()) return {};
    LogRead log = ReadLog(log_location_);
    Report(log);
    ExpectLogHoldsEverything(log);
    // What the log holds and the state does not show is the projection's loss.
    std::vector<std::string> in_log;
    for (const std::string& mark : state_missing_) {
      if (log.facts.contains(mark)) in_log.push_back(mark);
    }
    EXPECT_TRUE(in_log.empty()) << in_log.size() << " commands are in the log but not in the state "
                                << "after the last start, e.g.\n  " << FirstFew(in_log);
    return log;
  }

  testutil::TempDir dir_;
  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  std::string url_;  // of the API of the last start
  std::string log_location_;
  std::vector<std::string> extra_args_;
  std::unique_ptr<RunningOrvel> orvel_;
  std::unique_ptr<Traffic> traffic_;
  absl::Time started_;
  std::vector<Round> rounds_;
  std::vector<std::string> state_missing_;  // marks
};

TEST_F(Crash, KilledWithSignalNineOnAFileLogLosesNothingItAnswered) {
  const absl::Time began = absl::Now();
  log_location_ = "file://" + dir_.Join("events");
  StartOrvel();
  if (HasFatalFailure()) return;
  // Commands start once every object has a state, so that each
  // acknowledgement meets an open problem.
  ExpectChecksAfterStart();
  traffic_ = std::make_unique<Traffic>(url_, dir_.Join("cmd.pipe"), seed_);
  traffic_->SetRound(1);
  for (int kill = 0; kill < kKills; ++kill) {
    if (kill > 0) {
      StartOrvel();
      if (HasFatalFailure()) return;
      ExpectChecksAfterStart();
    }
    // Every other kill comes right after an answer.
    StopAtRandom(SIGKILL, kill % 2 == 0);
    if (HasFatalFailure()) return;
    Report(ReadLog(log_location_));
  }
  StartOrvel();
  if (HasFatalFailure()) return;
  ExpectChecksAfterStart();
  StopAtRandom(SIGTERM, true);
  if (HasFatalFailure()) return;
  Report(ReadLog(log_location_));
  traffic_->Stop();
  ExpectLastStartShowsEverything();
  std::printf(
      "[crash] took %s\n",
      base::FormatDuration(absl::Trunc(absl::Now() - began, absl::Milliseconds(100))).c_str());
}

TEST_F(Crash, NATSServerKilledUnderCommandsLosesNothingItAnswered) {
  ORVEL_FIND_PROGRAM_OR_SKIP(nats, "nats-server");
  const absl::Time began = absl::Now();
  testutil::TempDir store;
  const int nats_port = testutil::FreeLoopbackPort();
  // Brought back on the same port and store, as an operator restarts it.
  auto start_nats = [&] {
    return testutil::ServerProcess::Start(
        {.path = nats,
         .args = {"-js", "-a", "127.0.0.1", "-p", absl::StrCat(nats_port), "-sd", store.path()},
         .port = nats_port});
  };
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<testutil::ServerProcess> server, start_nats());
  log_location_ = absl::StrCat("nats://127.0.0.1:", nats_port);
  extra_args_ = {"-coordination", log_location_, "-engine-id", "e1"};
  StartOrvel();
  if (HasFatalFailure()) return;
  ExpectChecksAfterStart();
  traffic_ = std::make_unique<Traffic>(url_, dir_.Join("cmd.pipe"), seed_);
  traffic_->SetRound(1);
  StopAtRandom(SIGKILL, true);
  if (HasFatalFailure()) return;
  Report(ReadLog(log_location_));
  StartOrvel();
  if (HasFatalFailure()) return;
  ExpectChecksAfterStart();

  std::uniform_int_distribution<int> ms(200, 2000);
  absl::SleepFor(absl::Milliseconds(ms(rng_)));
  server->Stop();
  const absl::Time outage_from = absl::Now();
  std::uniform_int_distribution<int> outage_ms(3000, 5000);
  absl::SleepFor(absl::Milliseconds(outage_ms(rng_)));
  const absl::Time outage_to = absl::Now();
  ORVEL_ASSERT_OK_AND_ASSIGN(server, start_nats());

  // The engine may have given up during the outage; then it starts again.
  auto exited = [&] { return orvel_->WaitExit(absl::ZeroDuration()).ok(); };
  testutil::Eventually([&] { return traffic_->AnsweredOkSince(outage_to) || exited(); });
  if (exited()) {
    Ended("");
    if (HasFatalFailure()) return;
    Report(ReadLog(log_location_));
    StartOrvel();
    if (HasFatalFailure()) return;
    ExpectChecksAfterStart();
  }
  EXPECT_TRUE(testutil::Eventually([&] { return traffic_->AnsweredOkSince(outage_to); }))
      << "no command was answered 200 after the server came back\n"
      << ErrorLines(orvel_->Err());
  StopAtRandom(SIGTERM, true);
  if (HasFatalFailure()) return;
  Report(ReadLog(log_location_));
  traffic_->Stop();
  const LogRead log = ExpectLastStartShowsEverything();
  if (HasFatalFailure()) return;

  // Nothing can be made durable while the server is away: a command sent
  // and answered within the outage is refused, never answered 200.
  size_t during = 0, ok = 0, ok_in_log = 0, err = 0;
  std::vector<std::string> answered_ok;
  for (const Sent& s : traffic_->Snapshot()) {
    if (s.path != Path::kAPI || s.sent_at < outage_from || s.answered_at > outage_to) continue;
    ++during;
    if (s.code == 200) {
      ++ok;
      ok_in_log += log.Holds(s) ? 1 : 0;
      answered_ok.push_back(absl::StrCat(s.mark, " (", Name(s.kind), " on ", s.Object(), ")"));
    } else if (s.code != 0) {
      ++err;
    }
  }
  std::printf(
      "[crash] outage of %s: api sent and answered %zu, 200 %zu (%zu of them in the log), "
      "error %zu, no answer %zu\n",
      base::FormatDuration(absl::Trunc(outage_to - outage_from, absl::Milliseconds(100))).c_str(),
      during, ok, ok_in_log, err, during - ok - err);
  EXPECT_EQ(ok, 0u) << ok << " of " << during
                    << " API commands sent and answered while nats-server was down were answered "
                       "200, e.g.\n  "
                    << FirstFew(answered_ok);
  std::printf(
      "[crash] took %s\n",
      base::FormatDuration(absl::Trunc(absl::Now() - began, absl::Milliseconds(100))).c_str());
}

}  // namespace
