#pragma once
// Shared by the .cc files of platform/nats only: the owned client objects
// behind the public handles, and the translation of client statuses.

#include <nats/nats.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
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

struct ConnState {
  ~ConnState();

  natsConnection* nc = nullptr;
  natsOptions* opts = nullptr;
  std::string masked;  // the location as it may be shown
  base::log::Logger logger;

  std::mutex mu;
  std::condition_variable closed_cv;
  bool closed ABSL_GUARDED_BY(mu) = false;  // the client reported the close
};

// A subscription of any kind. The client's messages point at their
// subscription, so every message holds this state until it is gone.
struct SubState {
  ~SubState();

  std::shared_ptr<ConnState> conn;
  natsSubscription* sub = nullptr;
  std::mutex mu;
  bool stopped ABSL_GUARDED_BY(mu) = false;

  base::Status Stop();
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

// Waits up to timeout for the next message of sub, looking at ctx every
// kPollSlice; nullptr with an ok status when nothing came in time.
base::Result<natsMsg*> NextMsg(SubState& sub, const base::Context& ctx, absl::Duration timeout);

ConsumerInfo ConsumerInfoFrom(const jsConsumerInfo& ci);

// An ordered push consumer on stream limited to filter, delivering by policy
// (from start_seq for js_DeliverByStartSequence).
base::Result<std::shared_ptr<SubState>> SubscribeOrdered(JSState& js, const base::Context& ctx,
                                                         const std::string& stream,
                                                         const std::string& filter,
                                                         jsDeliverPolicy policy,
                                                         uint64_t start_seq);

}  // namespace orvel::nats::detail
