/*
 * Merges the answers of several realms into one response, forwards single commands to one realm,
 * and probes realms for a health page. Queries and probes go through FanOut, which runs one call
 * per client on the shared pool and returns outcomes by client index, so the merging loops pair
 * outcomes[i] with clients[i]. View stores unfiltered answers in a snapshot map under its mutex
 * and falls back on them when a realm gives no answer. Commands take another path: Forward calls
 * the realm on the request's own thread and then writes the audit record.
 */
#include "internal/aggregator/aggregator.h"

#include <chrono>
#include <functional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "audit/record.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/url.h"
#include "internal/api/convert.h"
#include "internal/api/handler.h"
#include "platform/connect/client.h"
#include "platform/connect/code.h"
#include "platform/connect/error.h"
#include "platform/httpclient/client.h"
#include "platform/protojson/json.h"

namespace orvel::internal::aggregator {
namespace {

namespace connect = platform::connect;
namespace http = platform::http;
namespace oc = v1::orvelv1connect;

// Sets the realm's token on every call, replacing what the caller set.
class BearerInterceptor final : public connect::Interceptor {
 public:
  explicit BearerInterceptor(std::string token) : value_(absl::StrCat("Bearer ", token)) {}

  // connect::Interceptor
  connect::UnaryFunc WrapUnary(connect::UnaryFunc next) const override {
    // The returned function holds its own copy of the header value instead of pointing at the
    // interceptor, so it does not depend on the interceptor's lifetime.
    return [value = value_, next = std::move(next)](const base::Context& ctx,
                                                    const connect::AnyRequest& req) {
      // The request arrives const, so the header is set on a copy and the caller's request stays
      // as it was.
      connect::AnyRequest with = req;
      with.Header().Set("Authorization", value);
      return next(ctx, with);
    };
  }

 private:
  const std::string value_;
};

// The outcome of one realm in one fan-out: its answer, or why there is none.
template <class T>
using Outcome = base::Result<T>;

// Calls call(ctx, i) for every i below n on the pool, each under a context
// with the time-out that starts now, and gives the outcomes by index. A
// call still waiting for a thread, or still running, when the time-out
// passes counts as deadline exceeded; it may finish later, unseen, so call
// must own what it uses.
template <class T>
std::vector<Outcome<T>> FanOut(CallPool& pool, const base::Context& ctx, absl::Duration timeout,
                               size_t n,
                               std::function<Outcome<T>(const base::Context&, size_t)> call) {
  // Shared by the waiting thread and every task. Each task holds a reference, so one that ends
  // after FanOut has returned still finds a live mutex and condition variable.
  struct State {
    base::Mutex mu;
    base::CondVar cv;
    // One slot per index; a slot still empty when the wait ends becomes a deadline error.
    std::vector<std::optional<Outcome<T>>> slots;
    // Tasks that have not ended yet, counting those that skip their call; zero ends the wait
    // early.
    size_t remaining;
    // Set once the waiter starts collecting; results that come later are dropped.
    bool closed = false;
  };
  auto state = std::make_shared<State>();
  state->slots.resize(n);
  state->remaining = n;
  // One context covers the whole fan-out, so time spent in the queue is taken from the call. With
  // two threads, three calls of 3 s each and a time-out of 5 s, the third starts at 3 s, has 2 s
  // left and is given up at 5 s.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, timeout);
  for (size_t i = 0; i < n; ++i) {
    pool.Submit([state, call_ctx = call_ctx, call, i] {
      // A task that gets its thread after the context has ended does not call the realm at all.
      // The call runs before the lock is taken; holding the mutex here would make the realms wait
      // for one another.
      Outcome<T> out = call_ctx.Done() ? Outcome<T>(call_ctx.Err().error()) : call(call_ctx, i);
      base::MutexLock lock(state->mu);
      if (!state->closed) state->slots[i] = std::move(out);
      // Counts down even when the result was dropped or is an error, since the wait is for tasks
      // to end and not for them to succeed.
      --state->remaining;
      state->cv.NotifyAll();
    });
  }
  std::vector<Outcome<T>> outcomes;
  outcomes.reserve(n);
  {
    base::MutexLock lock(state->mu);
    const std::optional<absl::Time> deadline = call_ctx.Deadline();
    // Returns when the last task has ended or at the deadline, whichever comes first. With n zero
    // the condition holds at once and the result is an empty vector.
    state->cv.WaitUntil(
        lock, absl::ToChronoTime(deadline.value_or(absl::InfiniteFuture())),
        [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state->mu) { return state->remaining == 0; });
    // Set under the same lock that the tasks take, so a result is either in its slot before the
    // loop below or discarded.
    state->closed = true;
    for (std::optional<Outcome<T>>& slot : state->slots) {
      if (slot) {
        outcomes.push_back(*std::move(slot));
      } else {
        outcomes.push_back(Outcome<T>(base::kErrDeadlineExceeded));
      }
    }
  }
  // Ends the context that calls still running were given, so they can stop; their outcomes are
  // already recorded as deadline exceeded.
  cancel();
  return outcomes;
}

// The message of a realm's answer, kept alive by the answer's envelope,
// which shares it.
template <class T>
std::shared_ptr<const T> Kept(connect::Response<T> answer) {
  // The pointer returned below uses shared_ptr's aliasing form: it points at the message inside
  // the envelope but counts references on the envelope. The message is therefore not copied and
  // lives until the last holder lets go.
  auto held = std::make_shared<connect::Response<T>>(std::move(answer));
  return std::shared_ptr<const T>(held, &held->Msg());
}

// Appends rows to out, each with its realm set to realm.
template <class Row>
void AppendStamped(const google::protobuf::RepeatedPtrField<Row>& rows, const std::string& realm,
                   google::protobuf::RepeatedPtrField<Row>* out) {
  out->Reserve(out->size() + rows.size());
  for (const Row& r : rows) {
    Row* copy = out->Add();
    *copy = r;
    // Overwrites whatever realm the row arrived with, so the configured name wins over the one a
    // realm gives itself.
    copy->set_realm(realm);
  }
}

// Moves every row of from to the end of to, without copying a row.
template <class Row>
void MoveRows(google::protobuf::RepeatedPtrField<Row>* from,
              google::protobuf::RepeatedPtrField<Row>* to) {
  std::vector<Row*> rows(from->size());
  // ExtractSubrange empties from and hands over the rows as plain owning pointers; AddAllocated
  // passes that ownership to to. Between the two nothing else frees them, so an early return added
  // there would leak the rows.
  from->ExtractSubrange(0, from->size(), rows.data());
  to->Reserve(to->size() + static_cast<int>(rows.size()));
  for (Row* r : rows) to->AddAllocated(r);
}

// One realm's answer: as it came, for the snapshot, and with its rows
// stamped on the pool thread, so the request's thread only moves them.
template <class Resp>
struct Answer {
  // Shared with the snapshot map and read by later requests, hence const. Its rows keep the realm
  // value they came with.
  std::shared_ptr<const Resp> raw;
  // Belongs to one request, which empties it with MoveRows.
  std::shared_ptr<Resp> stamped;
};

// Builds both forms of an answer. The stamped message starts empty and receives just the rows;
// other fields of the response exist in raw alone.
template <class Resp>
Answer<Resp> Received(connect::Response<Resp> answer, const std::string& realm) {
  Answer<Resp> a{.raw = Kept(std::move(answer)), .stamped = std::make_shared<Resp>()};
  AppendStamped(a.raw->objects(), realm, a.stamped->mutable_objects());
  return a;
}

// What a realm call needs, owned by the call.
struct QueryTarget {
  std::string realm;
  std::shared_ptr<const oc::QueryServiceClient> client;
};

// Copies names and client pointers out of the vector, because a call that outlives its time-out
// may still use them after the caller's vector is gone. The list sits behind a shared_ptr since
// FanOut copies the call into each task, and that way the tasks share one list.
std::shared_ptr<const std::vector<QueryTarget>> Queries(const std::vector<Client>& clients) {
  auto out = std::make_shared<std::vector<QueryTarget>>();
  out->reserve(clients.size());
  for (const Client& c : clients) out->push_back({c.realm.name, c.query});
  return out;
}

std::string ReasonOf(const base::Error& err) {
  connect::Error e = connect::ErrorOf(err);
  return absl::StrCat(base::ToAbsl(connect::CodeName(e.code)), ": ", e.message);
}

}  // namespace

base::Result<Client> NewClient(std::string name, std::string url, std::string token,
                               std::string proxy) {
  if (!proxy.empty()) {
    // Parsed here just to refuse a malformed proxy early; the parsed value is dropped and the
    // original text goes to the HTTP client. An empty proxy skips the check.
    if (base::Result<base::URL> parsed = base::ParseURL(proxy); !parsed.ok()) {
      return base::Wrap(parsed.error(), "parse proxy url");
    }
  }
  // Both RPC clients below share this one HTTP client, and so the realm's proxy setting.
  std::shared_ptr<const connect::HTTPClient> http =
      connect::NewHTTPClient(httpclient::NewClient({.proxy = proxy}));
  auto bearer = std::make_shared<BearerInterceptor>(token);
  Client c;
  c.query = oc::NewQueryServiceClient(http, url, {connect::WithClientInterceptors({bearer})});
  c.command = oc::NewCommandServiceClient(http, url, {connect::WithClientInterceptors({bearer})});
  // The strings are moved last because token and url are still read above; moving them earlier
  // would give the clients empty values.
  c.realm = {.name = std::move(name),
             .url = std::move(url),
             .token = std::move(token),
             .proxy = std::move(proxy)};
  return c;
}

std::string DisplayURL(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    out = std::string(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    // The authority is bounded before looking for '@', so an '@' in a path or query is not
    // mistaken for the end of the user information.
    const size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    // Searches from the right: with "a@b@eu" everything up to the second '@' goes, where a search
    // from the left would leave "b@eu" on display.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    out += authority;
    // substr throws when its start lies past the end, so a URL that ends with its authority needs
    // this case of its own.
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  }
  out += rest.substr(0, rest.find_first_of("?#"));
  return out;
}

View::View(std::vector<Client> clients, std::shared_ptr<const clock::Clock> clk,
           std::shared_ptr<CallPool> pool, absl::Duration timeout)
    : clients_(std::move(clients)),
      clk_(std::move(clk)),
      pool_(std::move(pool)),
      timeout_(timeout) {}

// Returns a copy made under the lock, as a reference into the map could change once the lock is
// released. The copy is cheap: two shared pointers and a time.
std::optional<View::Snapshot> View::SnapshotOf(const std::string& realm) const {
  base::MutexLock lock(mu_);
  auto it = snapshots_.find(realm);
  if (it == snapshots_.end()) return std::nullopt;
  return it->second;
}

// Blocks in FanOut for at most about the time-out, then merges on the calling thread in client
// order. The mutex is taken briefly for each realm during the merge and not during the calls, so a
// slow realm does not hold up other requests at the lock.
v1::ListStatusResponse View::ListStatus(const base::Context& ctx,
                                        const v1::ListStatusRequest& req) {
  const bool unfiltered = req.host().empty() && req.service().empty() && req.selector().empty();
  // A fresh request carries over these three filters and nothing else from the caller's message.
  v1::ListStatusRequest ask;
  ask.set_host(req.host());
  ask.set_service(req.service());
  ask.set_selector(req.selector());
  using Rows = std::shared_ptr<const v1::ListStatusResponse>;
  std::vector<Outcome<Answer<v1::ListStatusResponse>>> outcomes =
      FanOut<Answer<v1::ListStatusResponse>>(
          *pool_, ctx, timeout_, clients_.size(),
          [queries = Queries(clients_), ask = connect::Request<v1::ListStatusRequest>(ask)](
              const base::Context& c, size_t i) -> Outcome<Answer<v1::ListStatusResponse>> {
            auto answer = queries->at(i).client->ListStatus(c, ask);
            if (!answer.ok()) return answer.error();
            return Received(*std::move(answer), queries->at(i).realm);
          });
  v1::ListStatusResponse out;
  for (size_t i = 0; i < clients_.size(); ++i) {
    const std::string& name = clients_[i].realm.name;
    Rows rows;
    const bool reachable = outcomes[i].ok();
    std::optional<Snapshot> snap;
    if (reachable) {
      MoveRows(outcomes[i]->stamped->mutable_objects(), out.mutable_objects());
      // Only complete answers are stored. Keeping a filtered one would make a later fallback
      // present a few rows as the realm's whole status.
      if (unfiltered) {
        base::MutexLock lock(mu_);
        // Creates the entry on the realm's first answer. Only the statuses are replaced; the
        // inventory that ListObjects stored in the same entry stays.
        Snapshot& s = snapshots_[name];
        s.statuses = outcomes[i]->raw;
        s.fetched_at = clk_->Now();
        snap = s;
      } else {
        // The realm answered, but a filtered answer does not renew the snapshot, so last_seen
        // still shows the time of the last unfiltered one.
        snap = SnapshotOf(name);
      }
    } else {
      snap = SnapshotOf(name);
      // Stored rows are used for unfiltered requests only, because nothing here could apply the
      // caller's filter to them. The pointer is null when the realm has so far answered just
      // ListObjects; then no rows are added, yet last_seen is still set.
      if (unfiltered && snap) rows = snap->statuses;
    }
    // Snapshot rows are copied, not moved, since other requests may be reading the same message.
    if (rows) AppendStamped(rows->objects(), name, out.mutable_objects());
    v1::RealmStatus* rs = out.add_realms();
    rs->set_name(name);
    rs->set_reachable(reachable);
    // Left unset for a realm with no snapshot, which tells "not seen yet" apart from an old time.
    if (snap) api::ToTimestamp(snap->fetched_at, rs->mutable_last_seen());
  }
  return out;
}

// Follows the same steps as ListStatus but reports rows alone: a realm that is away with no stored
// inventory simply adds nothing.
v1::ListObjectsResponse View::ListObjects(const base::Context& ctx,
                                          const v1::ListObjectsRequest& req) {
  const bool unfiltered = req.selector().empty();
  v1::ListObjectsRequest ask;
  ask.set_selector(req.selector());
  using Rows = std::shared_ptr<const v1::ListObjectsResponse>;
  std::vector<Outcome<Answer<v1::ListObjectsResponse>>> outcomes =
      FanOut<Answer<v1::ListObjectsResponse>>(
          *pool_, ctx, timeout_, clients_.size(),
          [queries = Queries(clients_), ask = connect::Request<v1::ListObjectsRequest>(ask)](
              const base::Context& c, size_t i) -> Outcome<Answer<v1::ListObjectsResponse>> {
            auto answer = queries->at(i).client->ListObjects(c, ask);
            if (!answer.ok()) return answer.error();
            return Received(*std::move(answer), queries->at(i).realm);
          });
  v1::ListObjectsResponse out;
  for (size_t i = 0; i < clients_.size(); ++i) {
    const std::string& name = clients_[i].realm.name;
    Rows rows;
    if (outcomes[i].ok()) {
      MoveRows(outcomes[i]->stamped->mutable_objects(), out.mutable_objects());
      if (unfiltered) {
        base::MutexLock lock(mu_);
        Snapshot& s = snapshots_[name];
        s.objects = outcomes[i]->raw;
        // Shares its time with the status half of the snapshot, so an inventory answer also moves
        // the last_seen that ListStatus reports.
        s.fetched_at = clk_->Now();
      }
    } else if (unfiltered) {
      if (std::optional<Snapshot> snap = SnapshotOf(name)) rows = snap->objects;
    }
    if (rows) AppendStamped(rows->objects(), name, out.mutable_objects());
  }
  return out;
}

std::shared_ptr<View> NewView(std::vector<Client> clients, std::shared_ptr<const clock::Clock> clk,
                              std::shared_ptr<CallPool> pool) {
  return std::make_shared<View>(std::move(clients), std::move(clk), std::move(pool), kRealmTimeout);
}

// The view has no error to return, so this succeeds even when no realm answered; callers learn of
// that from the reachable flags in the response.
base::Result<connect::Response<v1::ListStatusResponse>> QueryHandler::ListStatus(
    const base::Context& ctx, const connect::Request<v1::ListStatusRequest>& req) {
  return connect::Response<v1::ListStatusResponse>(view_->ListStatus(ctx, req.Msg()));
}

base::Result<connect::Response<v1::ListObjectsResponse>> QueryHandler::ListObjects(
    const base::Context& ctx, const connect::Request<v1::ListObjectsRequest>& req) {
  return connect::Response<v1::ListObjectsResponse>(view_->ListObjects(ctx, req.Msg()));
}

base::Result<connect::Response<v1::GetServerInfoResponse>> QueryHandler::GetServerInfo(
    const base::Context&, const connect::Request<v1::GetServerInfoRequest>&) {
  v1::GetServerInfoResponse out;
  out.set_version(info_.version);
  out.set_auth_enabled(info_.auth_enabled);
  out.set_read_only(info_.read_only);
  return connect::Response<v1::GetServerInfoResponse>(std::move(out));
}

std::shared_ptr<QueryHandler> NewQueryHandler(std::shared_ptr<View> view, ServerInfo info) {
  return std::make_shared<QueryHandler>(std::move(view), std::move(info));
}

namespace {

// Indexes the clients for lookup by realm. The name is copied first because the client is moved in
// the same call. When two clients share a name, emplace keeps the first and ignores the second.
std::map<std::string, Client> ByName(std::vector<Client> clients) {
  std::map<std::string, Client> out;
  for (Client& c : clients) {
    std::string name = c.realm.name;
    out.emplace(std::move(name), std::move(c));
  }
  return out;
}

}  // namespace

CommandHandler::CommandHandler(std::vector<Client> clients, std::shared_ptr<audit::Log> log,
                               std::shared_ptr<const clock::Clock> clk, base::log::Logger logger)
    : clients_(ByName(std::move(clients))),
      log_(std::move(log)),
      clk_(std::move(clk)),
      logger_(std::move(logger)) {}

// The common body of every command. Agg is deduced from the request, Inner and Out from the client
// method, so a method that does not fit the request's inner message fails to compile. The three
// refusals return before Audit and leave no record.
template <class Agg, class Inner, class Out>
base::Result<connect::Response<Out>> CommandHandler::Forward(
    const base::Context& ctx, const connect::Request<Agg>& req,
    base::Result<connect::Response<Out>> (oc::CommandServiceClient::*method)(
        const base::Context&, const connect::Request<Inner>&) const) {
  const Agg& m = req.Msg();
  if (m.realm().empty()) {
    return connect::NewError(connect::Code::kInvalidArgument, "aggregator: request needs a realm");
  }
  auto it = clients_.find(m.realm());
  if (it == clients_.end()) {
    return connect::NewError(connect::Code::kNotFound,
                             absl::StrCat("aggregator: unknown realm ", base::Quote(m.realm())));
  }
  if (!m.has_inner()) return connect::NewError(connect::Code::kInvalidArgument, "inner: required");
  // Wraps just the inner message in a new request, which is why the caller's headers do not travel
  // on. The raw pointer is needed because shared_ptr has no ->* operator.
  base::Result<connect::Response<Out>> answer =
      (it->second.command.get()->*method)(ctx, connect::Request<Inner>(m.inner()));
  // Runs after the call because the record needs its outcome. It records m, the outer message, so
  // that the realm's name is kept along with the command.
  Audit(ctx, m, answer.status());
  return answer;
}

void CommandHandler::Audit(const base::Context& ctx, const google::protobuf::Message& request,
                           const base::Status& outcome) {
  // The time is read after the realm has answered, so it marks the end of the call and not its
  // start.
  audit::Record rec{.at = clk_->Now(), .source = std::string(kAuditSource)};
  if (const api::AuditCall* call = api::AuditCallFromContext(ctx)) {
    rec.peer = call->peer;
    rec.rpc = call->procedure;
  }
  if (const auth::Identity* id = api::IdentityFromContext(ctx)) {
    rec.principal = {.name = id->name, .role = id->role.String()};
  }
  // If the request cannot be encoded, the command stays empty and the record is still written.
  if (base::Result<std::string> json = protojson::ToJSON(request); json.ok()) {
    rec.command = *std::move(json);
  }
  if (outcome.ok()) {
    rec.outcome = std::string(audit::kOutcomeAccepted);
  } else {
    rec.outcome = std::string(audit::kOutcomeRejected);
    rec.reason = ReasonOf(outcome.error());
  }
  // The call's context may be over by now; the record is still owed.
  if (base::Status st = log_->Append(base::Context::Background(), rec); !st.ok()) {
    logger_.Error("aggregator: audit append failed", {{"rpc", rec.rpc}, {"error", st}});
  }
}

// Defines one method per command from its name: AddComment takes AggregatedAddCommentRequest,
// calls CommandServiceClient::AddComment and returns AddCommentResponse. A new command needs
// messages that follow this naming, a declaration in the class and a line below.
#define ORVEL_FORWARD(Name)                                                                   \
  base::Result<connect::Response<v1::Name##Response>> CommandHandler::Name(                   \
      const base::Context& ctx, const connect::Request<v1::Aggregated##Name##Request>& req) { \
    return Forward(ctx, req, &oc::CommandServiceClient::Name);                                \
  }
ORVEL_FORWARD(ProcessCheckResult)
ORVEL_FORWARD(ProcessCheckResults)
ORVEL_FORWARD(AcknowledgeProblem)
ORVEL_FORWARD(RemoveAcknowledgement)
ORVEL_FORWARD(ScheduleDowntime)
ORVEL_FORWARD(DeleteDowntime)
ORVEL_FORWARD(SendCustomNotification)
ORVEL_FORWARD(SetProgramNotifications)
ORVEL_FORWARD(SetObjectNotifications)
ORVEL_FORWARD(SetContactNotifications)
ORVEL_FORWARD(SetProgramToggle)
ORVEL_FORWARD(SetObjectToggle)
ORVEL_FORWARD(ScheduleCheck)
ORVEL_FORWARD(AddComment)
ORVEL_FORWARD(DeleteComment)
#undef ORVEL_FORWARD

std::shared_ptr<CommandHandler> NewCommandHandler(std::vector<Client> clients,
                                                  std::shared_ptr<audit::Log> log,
                                                  std::shared_ptr<const clock::Clock> clk,
                                                  base::log::Logger logger) {
  return std::make_shared<CommandHandler>(std::move(clients), std::move(log), std::move(clk),
                                          std::move(logger));
}

std::vector<Health> CheckHealth(const base::Context& ctx, CallPool& pool,
                                const std::vector<Client>& clients, absl::Duration timeout) {
  using Info = v1::GetServerInfoResponse;
  std::vector<Outcome<Info>> outcomes =
      FanOut<Info>(pool, ctx, timeout, clients.size(),
                   [queries = Queries(clients)](const base::Context& c, size_t i) -> Outcome<Info> {
                     auto answer = queries->at(i).client->GetServerInfo(
                         c, connect::Request<v1::GetServerInfoRequest>(v1::GetServerInfoRequest()));
                     if (!answer.ok()) return answer.error();
                     // Copies the message out, as the response that holds it ends with this call.
                     return answer->Msg();
                   });
  std::vector<Health> rows;
  rows.reserve(clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    Health h{.name = clients[i].realm.name, .url = DisplayURL(clients[i].realm.url)};
    if (outcomes[i].ok()) {
      h.reachable = true;
      h.version = outcomes[i]->version();
      h.auth_enabled = outcomes[i]->auth_enabled();
    } else {
      // Holds the realm's own error or, when the time-out passed first, the deadline error that
      // FanOut filled in.
      h.error = outcomes[i].error().Text();
    }
    rows.push_back(std::move(h));
  }
  return rows;
}

base::Result<std::string> HealthJSON(const std::vector<Health>& rows) {
  std::string out;
  base::JSONWriter w(out);
  w.BeginArray();
  for (const Health& h : rows) {
    w.BeginObject();
    w.Key("name").String(h.name);
    w.Key("url").String(h.url);
    w.Key("reachable").Bool(h.reachable);
    w.Key("version").String(h.version);
    w.Key("auth_enabled").Bool(h.auth_enabled);
    if (!h.error.empty()) w.Key("error").String(h.error);
    w.EndObject();
  }
  w.EndArray();
  // The writer's status is checked once, after the last bracket, so on failure the partial text is
  // dropped rather than returned.
  ORVEL_RETURN_IF_ERROR(w.status());
  out.push_back('\n');
  return out;
}

// The handler owns its pool reference and its clients, so it does not rely on the caller keeping
// them. Nothing is cached: each request probes all realms afresh and may take up to about
// kRealmTimeout.
std::shared_ptr<http::Handler> NewRealmsHandler(std::shared_ptr<CallPool> pool,
                                                std::vector<Client> clients) {
  return std::make_shared<http::HandlerFunc>(
      [pool = std::move(pool), clients = std::move(clients)](const http::Request& req,
                                                             http::ResponseWriter& w) {
        w.Header().Set("Content-Type", "application/json");
        base::Result<std::string> body =
            HealthJSON(CheckHealth(req.Context(), *pool, clients, kRealmTimeout));
        // Realms that are down do not lead here; they are ordinary rows with reachable false, and
        // the response is still a success.
        if (!body.ok()) {
          w.WriteHeader(500);
          w.Write(body.error().Text()).IgnoreError();
          return;
        }
        w.Write(*body).IgnoreError();
      });
}

}  // namespace orvel::internal::aggregator
