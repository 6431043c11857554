#include "work/worker.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/chan.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/time.h"

namespace orvel::work {
namespace {

class NoObserver final : public WorkerObserver {
 public:
  void ObserveHandled(std::string_view, std::string_view) override {}
};

// A request may only have its result sent to an engine's results subject:
// anything else would let whoever can publish work make workers publish
// onto arbitrary subjects, the work subjects included.
bool ValidReplySubject(std::string_view subject) {
  if (!subject.starts_with(kResultsSubjectPrefix)) return false;
  std::string_view rest = subject.substr(kResultsSubjectPrefix.size());
  if (rest.empty() || rest.front() == '.' || rest.back() == '.') return false;
  char prev = 0;
  for (char c : rest) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '*' || c == '>') return false;
    if (c == '.' && prev == '.') return false;
    prev = c;
  }
  return true;
}

bool IsCancellationOf(const base::Context& ctx, const base::Status& err) {
  return ctx.Done() &&
         (base::Is(err, base::kErrCanceled) || base::Is(err, base::kErrDeadlineExceeded));
}

}  // namespace

state::CheckResult Worker::Unknown(const Request& req, std::string output) const {
  return state::NewCheckResult(req.object_id, state::Status::kUnknown, std::move(output), "",
                               clk_->Now(), absl::ZeroDuration());
}

void Worker::Ack(const queue::Message& msg) {
  if (base::Status st = msg.Ack(); !st.ok()) logger_.Error("work: worker: ack", {{"error", st}});
}

void Worker::Nak(const queue::Message& msg) {
  if (base::Status st = msg.Nak(); !st.ok()) logger_.Error("work: worker: nak", {{"error", st}});
}

bool Worker::Reply(const base::Context& ctx, const Request& req, state::CheckResult result,
                   const queue::Message& msg) {
  base::Result<std::string> bytes = res_codec_->Encode(Result{req.id, std::move(result)});
  if (!bytes.ok()) {
    logger_.Error("work: worker: encode result", {{"error", bytes.error()}});
    Nak(msg);
    return false;
  }
  if (base::Status st = q_->Publish(ctx, req.reply_to, *bytes); !st.ok()) {
    logger_.Error("work: worker: publish result", {{"error", st}});
    Nak(msg);
    return false;
  }
  // Only after the result is out: a worker that dies before this leaves
  // the request to run again.
  Ack(msg);
  return true;
}

void Worker::Handle(const base::Context& ctx, const std::string& zone, const queue::Message& msg) {
  base::Result<Request> req = req_codec_->Decode(msg.data);
  if (!req.ok()) {
    if (base::Is(req.error(), kErrWireVersion)) {
      logger_.Error(
          "work: worker: request from another wire version, leaving it for a compatible "
          "worker",
          {{"error", req.error()}});
      Nak(msg);
      obs_->ObserveHandled(zone, "wire_version");
      return;
    }
    logger_.Error("work: worker: decode request", {{"error", req.error()}});
    Ack(msg);
    obs_->ObserveHandled(zone, "poison");
    return;
  }
  if (!ValidReplySubject(req->reply_to)) {
    logger_.Error("work: worker: reply subject outside orvel.results., dropping the request",
                  {{"reply_to", req->reply_to}, {"object", req->object_id.String()}});
    Ack(msg);
    obs_->ObserveHandled(zone, "poison");
    return;
  }

  base::Result<std::shared_ptr<exec::Runner>> runner = factory_->NewRunner(*req);
  if (!runner.ok()) {
    const bool sent = Reply(ctx, *req, Unknown(*req, "runner: " + runner.error().Text()), msg);
    obs_->ObserveHandled(zone, sent ? "runner_error" : "reply_error");
    return;
  }

  const std::string& host = req->object_id.host;
  std::optional<exec::Slot> slot = pool_->Acquire(ctx, host, clk_->After(req->timeout));
  if (!slot) {
    // Stopping: neither answered nor acknowledged, so the queue hands it
    // out again.
    if (ctx.Done()) return;
    const bool sent = Reply(
        ctx, *req,
        Unknown(*req, absl::StrFormat("not started within %s: host %s at its concurrency limit",
                                      base::FormatDuration(req->timeout), host)),
        msg);
    obs_->ObserveHandled(zone, sent ? "gate_timeout" : "reply_error");
    return;
  }
  state::CheckResult result = (*runner)->Run(ctx, req->object_id);
  const bool sent = Reply(ctx, *req, std::move(result), msg);
  obs_->ObserveHandled(zone, sent ? "ok" : "reply_error");
  slot->Release();
}

base::Status Worker::ConsumeZone(const base::Context& ctx, const std::string& zone,
                                 queue::Subscription& stream) {
  // Unbuffered: a request is taken from the stream only when a handler is
  // free (or may be started) to take it.
  const base::Chan<queue::Message> jobs(0);
  std::vector<std::thread> handlers;
  // Requests handed to a handler and not yet finished. Counted here before
  // the hand-over and by the handler after the request, so a handler not
  // counted busy is sure to come back for the next one.
  std::atomic<size_t> busy{0};
  const size_t limit = static_cast<size_t>(std::max(1, options_.max_in_flight));
  while (stream.Next(ctx)) {
    queue::Message msg = stream.Data();
    if (busy.load() >= handlers.size() && handlers.size() < limit) {
      handlers.emplace_back([this, &ctx, &zone, &jobs, &busy] {
        for (;;) {
          base::Result<queue::Message> job = jobs.Recv(base::Context());
          if (!job.ok()) return;  // closed: the zone is done
          Handle(ctx, zone, *job);
          busy.fetch_sub(1);
        }
      });
    }
    busy.fetch_add(1);
    // When ctx ends first the message stays unacknowledged and comes back.
    if (!jobs.Send(ctx, std::move(msg)).ok()) {
      busy.fetch_sub(1);
      break;
    }
  }
  jobs.Close();
  for (std::thread& t : handlers) t.join();
  // Closed only once its requests are answered, so that none of them is
  // handed to another member while it still runs here.
  const base::Status err = stream.Err();
  const base::Status closed = stream.Close();
  return err.ok() ? closed : err;
}

base::Status Worker::RunLoop(const base::Context& ctx) {
  if (zones_.empty()) return base::OkStatus();
  const auto [zones_ctx_value, stop] = base::WithCancel(ctx);
  const base::Context& zones_ctx = zones_ctx_value;
  base::Mutex mu;
  std::vector<base::Status> errors;  // in the order the zones ended
  std::vector<std::unique_ptr<queue::Subscription>> streams;
  std::vector<std::thread> tasks;
  base::Status subscribe_err;
  for (const std::string& zone : zones_) {
    base::Result<std::unique_ptr<queue::Subscription>> sub = q_->Subscribe(
        zones_ctx, WorkSubject(zone), kWorkerGroup, {.max_in_flight = options_.max_in_flight});
    if (!sub.ok()) {
      subscribe_err = base::Wrap(
          sub.error(), absl::StrFormat("work: worker: subscribe zone %s", base::Quote(zone)));
      break;
    }
    streams.push_back(std::move(sub).value());
    queue::Subscription* stream = streams.back().get();
    tasks.emplace_back([this, &zones_ctx, &zone, stream, &mu, &errors] {
      base::Status err = ConsumeZone(zones_ctx, zone, *stream);
      base::MutexLock lock(mu);
      errors.push_back(std::move(err));
    });
  }
  // A zone that could not be subscribed ends the worker; the zones that
  // were are stopped with it rather than left running.
  if (!subscribe_err.ok()) stop();
  for (std::thread& t : tasks) t.join();
  stop();
  if (!subscribe_err.ok()) return subscribe_err;
  for (const base::Status& err : errors) {
    if (!err.ok() && !IsCancellationOf(ctx, err)) return err;
  }
  return base::OkStatus();
}

std::unique_ptr<Worker> NewWorker(std::shared_ptr<queue::Queue> q,
                                  std::shared_ptr<const codec::Codec<Request>> req_codec,
                                  std::shared_ptr<const codec::Codec<Result>> res_codec,
                                  std::shared_ptr<exec::Pool> pool,
                                  std::shared_ptr<RunnerFactory> factory,
                                  std::vector<std::string> zones,
                                  std::shared_ptr<const clock::Clock> clk, base::log::Logger logger,
                                  std::shared_ptr<WorkerObserver> obs, WorkerOptions options) {
  auto w = std::unique_ptr<Worker>(new Worker());
  w->q_ = std::move(q);
  w->req_codec_ = std::move(req_codec);
  w->res_codec_ = std::move(res_codec);
  w->pool_ = std::move(pool);
  w->factory_ = std::move(factory);
  w->zones_ = std::move(zones);
  w->clk_ = std::move(clk);
  w->logger_ = std::move(logger);
  w->obs_ = obs ? std::move(obs) : std::make_shared<NoObserver>();
  w->options_ = options;
  return w;
}

}  // namespace orvel::work
