#pragma once
// Shared by the .cc files of platform/nats only: the owned client objects
// behind the public handles, and the translation of client statuses.

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "platform/nats/conn.h"

namespace orvel::nats::detail {

// The error of a failed client call; must run on the thread of that call,
// right after it, since the client keeps its last error per thread.
base::Error ErrorFrom(natsStatus s, jsErrCode js_code = static_cast<jsErrCode>(0));

// How long a call bounded by ctx may wait, in milliseconds, at most
// `fallback` when ctx has no deadline; 0 when ctx's deadline has passed.
int64_t WaitMillis(const base::Context& ctx, absl::Duration fallback);

// The longest a blocking receive waits before it looks at its context again.
inline constexpr absl::Duration kPollSlice = absl::Milliseconds(100);
// The client's JetStream API wait when the caller's context gives none.
inline constexpr absl::Duration kDefaultWait = absl::Seconds(5);

struct SubState;
struct JSState;

struct ConnState {
  ~ConnState();

  natsConnection* nc = nullptr;
  natsOptions* opts = nullptr;
  std::string masked;  // the location as it may be shown
  base::log::Logger logger;

  base::Mutex mu;
  base::CondVar closed_cv;
  bool closed ABSL_GUARDED_BY(mu) = false;  // the client reported the close

  // The ordered subscriptions by their client subscription, so that the
  // client's error callback, which names only that, can mark one lost.
  // Entries are removed before their subscription state goes away.
  base::Mutex ordered_mu;
  std::map<natsSubscription*, SubState*> ordered ABSL_GUARDED_BY(ordered_mu);
};

// What an ordered subscription needs to start its consumer again.
struct OrderedResume {
  std::shared_ptr<JSState> js;
  std::string stream;
  std::string filter;
  // The stream sequence of the next message to hand out; the reader's own.
  uint64_t next_seq = 1;
};

// A subscription of any kind. The client's messages point at their
// subscription, so every message holds this state until it is gone.
struct SubState {
  ~SubState();

  std::shared_ptr<ConnState> conn;
  // Replaced (under mu, by the reader) when an ordered consumer is started
  // again; the reader reads it without the lock, everyone else with it.
  natsSubscription* sub = nullptr;
  base::Mutex mu;
  bool stopped ABSL_GUARDED_BY(mu) = false;
  // Subscriptions an ordered restart replaced: unsubscribed, destroyed with
  // this state, since messages taken from them may still point at them.
  std::vector<natsSubscription*> retired ABSL_GUARDED_BY(mu);
  // Null unless ordered.
  std::unique_ptr<OrderedResume> ordered;
  // Set when the client reports trouble with the ordered consumer (missed
  // heartbeats, a restart of its own that failed): the reader starts it
  // again.
  std::atomic<bool> lost{false};

  base::Status Stop();
  bool Stopped();
  // Puts fresh in place of sub unless stopped (then false, and fresh is the
  // caller's still).
  bool Replace(natsSubscription* fresh);
};

struct MsgRep {
  ~MsgRep();

  std::shared_ptr<ConnState> conn;
  std::shared_ptr<SubState> sub;  // none for a reply to a request
  natsMsg* msg = nullptr;

  static Msg Make(std::shared_ptr<ConnState> conn, std::shared_ptr<SubState> sub, natsMsg* m);
};

struct JSState {
  ~JSState();

  std::shared_ptr<ConnState> conn;
  jsCtx* js = nullptr;
};

// The first and the longest pause between two tries of a call that met no
// responders.
inline constexpr absl::Duration kNoRespondersFirstPause = absl::Milliseconds(25);
inline constexpr absl::Duration kNoRespondersMaxPause = absl::Milliseconds(500);

// Runs call(wait_ms) until it gives something other than NATS_NO_RESPONDERS,
// each time with what is left of ctx's deadline (else of kDefaultWait from
// the first try), pausing between tries from kNoRespondersFirstPause
// doubling to kNoRespondersMaxPause; gives the last status, NATS_TIMEOUT
// when nothing is left before a try. The client's last error stays that of
// the last try.
template <class Call>
natsStatus RetryNoResponders(const base::Context& ctx, Call&& call) {
  // A stream between leaders has no server that takes its subjects, so the
  // request reached no one and may be sent again as it is.
  const absl::Time until = ctx.Deadline().value_or(absl::Now() + kDefaultWait);
  absl::Duration pause = kNoRespondersFirstPause;
  for (;;) {
    const absl::Duration left = until - absl::Now();
    if (left <= absl::ZeroDuration()) return NATS_TIMEOUT;
    const int64_t ms =
        std::max<int64_t>(1, absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1))));
    const natsStatus s = call(ms);
    if (s != NATS_NO_RESPONDERS) return s;
    if (until - absl::Now() <= pause || ctx.WaitFor(pause)) return s;
    pause = std::min(pause * 2, kNoRespondersMaxPause);
  }
}

// Waits up to timeout for the next message of sub, looking at ctx every
// kPollSlice; nullptr with an ok status when nothing came in time.
base::Result<natsMsg*> NextMsg(SubState& sub, const base::Context& ctx, absl::Duration timeout);

ConsumerInfo ConsumerInfoFrom(const jsConsumerInfo& ci);

// An ordered push consumer on stream limited to filter, from stream
// sequence start_seq on (0 or 1: from the first message; kFromNext: from
// the message after the stream's last one now). When the client loses its
// consumer (its server died, or the client's own restart of it met an
// election), the reader's next receive starts it again from the message
// after the last one handed out, retrying while the failure passes, and
// leaves out anything it had handed out already.
inline constexpr uint64_t kFromNext = ~uint64_t{0};
base::Result<std::shared_ptr<SubState>> SubscribeOrdered(std::shared_ptr<JSState> js,
                                                         const base::Context& ctx,
                                                         const std::string& stream,
                                                         const std::string& filter,
                                                         uint64_t start_seq);

// The settings of an ordered consumer from o.next_seq on; they point into o.
jsSubOptions OrderedOptions(const OrderedResume& o);

// The idle heartbeat asked of ordered consumers: a consumer whose server
// died is noticed by the client after about twice this.
inline constexpr absl::Duration kOrderedHeartbeat = absl::Seconds(2);

}  // namespace orvel::nats::detail
