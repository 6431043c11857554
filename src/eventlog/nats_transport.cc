/*
 * Keeps the event log in one JetStream stream and its snapshot in a key-value bucket on the same
 * connection. NewNATSTransport connects, brings stream and bucket into shape and then hands out
 * the transport. Write streams encode an event, publish it on the subject of its type and wait for
 * the acknowledgement; read streams decode what an ordered subscription delivers, drop unwanted
 * types and number events by stream sequence. Old events are expired by the server where it knows
 * per-message time to live, and otherwise purged by Compact. Close ends the readers before it
 * drains the connection.
 */
#include "eventlog/nats_transport.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "eventlog/event.h"
#include "eventlog/nats_format.h"
#include "eventlog/nats_snapshot.h"
#include "eventlog/snapshot_json.h"
#include "platform/nats/conn.h"
#include "platform/nats/jetstream.h"
#include "platform/nats/kv.h"
#include "platform/nats/location.h"

namespace orvel::eventlog {
namespace {

// One allowance for opening the stream and creating the snapshot bucket together; connecting
// happens before it starts to run.
constexpr absl::Duration kSetupTimeout = absl::Seconds(10);
constexpr absl::Duration kDrainTimeout = absl::Seconds(5);

// Shared by the transport and its write streams, so that a stream stays
// safe to use after the transport object is gone.
struct NATSShared {
  // Members are destroyed in reverse order, so js goes before conn; keep conn declared first.
  std::unique_ptr<nats::Connection> conn;
  std::unique_ptr<nats::JetStream> js;
  std::shared_ptr<const EventCodec> codec;
  Retention retention;
  NATSFeatures features;
};

base::Result<NATSStreamInfo> RequestStream(const base::Context& ctx, nats::Connection& conn,
                                           std::string_view api, std::string_view body) {
  // Errors are passed on as they are, because OpenStream tests them for kErrStreamNotFound and
  // adds its own wording.
  ORVEL_ASSIGN_OR_RETURN(nats::Msg reply, conn.Request(ctx, api, body));
  return ParseNATSStreamInfo(reply.Data());
}

// Brings the stream to `replicas` when it has others; a refusal leaves it
// as it is and is reported with the command that fixes it.
void ScaleStream(const base::Context& ctx, nats::Connection& conn, const NATSStreamInfo& info,
                 NATSFeatures features, int replicas, const base::log::Logger& logger) {
  if (replicas > 1 && !info.clustered) {
    nats::ReportReplicas(logger, kNATSStream, 1, replicas, nats::kErrNotClustered);
    return;
  }
  // A count below 1 asks for no change. With 3 wanted and 1 held the update is sent, with 3 and 3
  // nothing is; 1 wanted and 3 held scales down.
  if (replicas < 1 || info.replicas == replicas) return;
  base::Result<std::string> update = NATSStreamUpdateRequest(info.config, features, replicas);
  // st carries the failure of whichever step came first, so the request is sent only when its body
  // could be built, and both failures end in the same report.
  base::Status st = update.status();
  if (st.ok()) st = RequestStream(ctx, conn, kNATSStreamUpdateAPI, *update).status();
  if (!st.ok()) {
    nats::ReportReplicas(logger, kNATSStream, info.replicas, replicas, st.error());
    return;
  }
  logger.Info(
      "nats: stream replicas changed",
      {{"stream", kNATSStream}, {"from", info.replicas}, {"to", static_cast<int64_t>(replicas)}});
}

// Creates a missing stream, refuses one written with another codec and otherwise changes only what
// differs. A configuration update that fails stops the opening, while a replica count that cannot
// be had is only reported.
base::Status OpenStream(const base::Context& ctx, nats::Connection& conn,
                        std::string_view codec_name, NATSFeatures features, int replicas,
                        const base::log::Logger& logger) {
  base::Result<NATSStreamInfo> info = RequestStream(ctx, conn, kNATSStreamInfoAPI, "");
  if (!info.ok()) {
    if (!base::Is(info.error(), nats::kErrStreamNotFound)) {
      return base::Wrap(info.error(), "eventlog: nats: lookup stream");
    }
    base::Result<NATSStreamInfo> created = RequestStream(
        ctx, conn, kNATSStreamCreateAPI, NATSStreamCreateRequest(codec_name, features, replicas));
    // The create request already carries the replica count, so a new stream does not go through
    // ScaleStream; what is left is to report a server without a cluster.
    if (created.ok() && replicas > 1 && !created->clustered) {
      nats::ReportReplicas(logger, kNATSStream, 1, replicas, nats::kErrNotClustered);
    }
    // Also reached on success, so it relies on Wrap handing an OK status back as OK.
    return base::Wrap(created.status(), "eventlog: nats: create stream");
  }
  // Checked before any update, so a stream of another codec is left as it was found. Readers
  // decode the whole stream with one codec, so a mixture could not be read back.
  if (info->codec != codec_name) {
    return base::Error(absl::StrFormat(
        "eventlog: nats stream %s was written with codec %s, opened with codec %s",
        base::Quote(kNATSStream), base::Quote(info->codec), base::Quote(codec_name)));
  }
  const bool typed = info->HasTypedSubjects();
  // A stream made before the server had per-message time to live refuses
  // every message that carries one.
  const bool ttl_refused = features.message_ttl && !info->allow_msg_ttl;
  if (typed && !ttl_refused) {
    ScaleStream(ctx, conn, *info, features, replicas, logger);
    return base::OkStatus();
  }
  const std::string_view failure =
      typed ? "eventlog: nats: update stream" : "eventlog: nats: update stream subjects";
  // Sent without a replica count, and scaled in a second request: a server that refuses the
  // replicas then still accepts the subjects and the time to live that publishing needs.
  base::Result<std::string> update = NATSStreamUpdateRequest(info->config, features);
  if (!update.ok()) return base::Wrap(update.error(), failure);
  base::Result<NATSStreamInfo> updated = RequestStream(ctx, conn, kNATSStreamUpdateAPI, *update);
  if (!updated.ok()) return base::Wrap(updated.error(), failure);
  // Works on the configuration the server just returned; the one looked up earlier would undo the
  // update.
  ScaleStream(ctx, conn, *updated, features, replicas, logger);
  return base::OkStatus();
}

// Publishes each event by itself and returns once the server has answered. It holds no state but
// the shared block, so closing one stream leaves the connection open for the others.
class NATSWriteStream final : public WriteStream, public IdempotentWriter {
 public:
  explicit NATSWriteStream(std::shared_ptr<NATSShared> shared) : shared_(std::move(shared)) {}

  base::Result<size_t> Write(const base::Context& ctx, Event event) override {
    return Publish(ctx, std::move(event), {});
  }

  // eventlog::IdempotentWriter
  base::Result<size_t> WriteOnce(const base::Context& ctx, Event event,
                                 std::string_view id) override {
    return Publish(ctx, std::move(event), id);
  }

  // Nothing is buffered and a failure is returned by the write it belongs to, so there is nothing
  // to flush and no late error to report.
  base::Status Flush(const base::Context&) override { return base::OkStatus(); }
  base::Status Err() const override { return base::OkStatus(); }
  base::Status Close() override { return base::OkStatus(); }

 private:
  base::Result<size_t> Publish(const base::Context& ctx, Event event, std::string_view id) {
    // Waiting out the client's reconnect for an acknowledgement that cannot
    // come only delays the writer's own retry.
    if (!shared_->conn->IsConnected()) {
      return base::Wrap(nats::kErrNotConnected, "eventlog: nats publish");
    }
    // The event has no stream sequence yet: the server assigns it on storing, and a reader takes
    // it from the message's metadata. Writer and payload are moved out of event here, so the code
    // below reads the payload from the envelope.
    const Envelope envelope{kEnvelopeVersion, 0, event.epoch, std::move(event.writer),
                            std::move(event.payload)};
    ORVEL_ASSIGN_OR_RETURN(std::string body, shared_->codec->Encode(envelope));
    const Payload& payload = *envelope.payload;
    std::vector<std::pair<std::string, std::string>> headers =
        NATSHeadersFor(payload, shared_->retention, shared_->features);
    // JetStream drops a message whose id it has seen within its duplicate window and still
    // acknowledges it, so a retry after a lost answer does not store the event twice.
    if (!id.empty()) headers.emplace_back(std::string(kNATSMsgIDHeader), std::string(id));
    base::Result<nats::PubAck> ack =
        shared_->js->Publish(ctx, NATSSubjectFor(TypeOf(payload)), body, headers);
    if (!ack.ok()) return base::Wrap(ack.error(), "eventlog: nats publish");
    // The size of the encoded body, without the headers.
    return body.size();
  }

  const std::shared_ptr<NATSShared> shared_;
};

// Turns one subscription into a sequence of wanted events. Only the scan position is atomic, so
// Scanned may be called from another thread while Next runs; Data and Err belong to the thread
// that calls Next.
class NATSReadStream final : public ReadStream, public Scanner {
 public:
  // sub null: a stream that has ended already.
  NATSReadStream(std::shared_ptr<nats::Subscription> sub, std::shared_ptr<const EventCodec> codec,
                 Position position)
      : sub_(std::move(sub)),
        codec_(std::move(codec)),
        position_(std::move(position)),
        done_(sub_ == nullptr),
        // Nothing at or below the start is ever handed out, so a reader
        // waiting at the log's end counts as caught up with it.
        scanned_(position_.seq) {}

  // Takes messages until one is wanted, the log's end is reached or something fails. Once it has
  // returned false it keeps doing so, since err_ and done_ are never reset.
  bool Next(const base::Context& ctx) override {
    if (!err_.ok() || done_) return false;
    for (;;) {
      base::Result<nats::Msg> msg = sub_->Next(ctx);
      if (!msg.ok()) {
        // This is how the transport's Close reaches a reader that is waiting: its subscription is
        // ended, and the stream finishes without an error.
        if (base::Is(msg.error(), nats::kErrInvalidSubscription) ||
            base::Is(msg.error(), nats::kErrConnectionClosed)) {
          done_ = true;
        } else {
          err_ = base::Wrap(msg.error(), "eventlog: nats: next");
        }
        return false;
      }
      base::Result<nats::MsgMetadata> md = msg->Metadata();
      if (!md.ok()) {
        err_ = base::Wrap(md.error(), "eventlog: nats: message metadata");
        return false;
      }
      const uint64_t seq = md->stream_seq;
      // num_pending counts what the consumer still has to deliver after this message, so 0 marks
      // the end for a reader that does not follow. The end is noticed only on a message, which is
      // why Reader treats an empty consumer separately.
      const bool last = !position_.follow && md->num_pending == 0;
      // A subject that names an unwanted type spares the decoding. One that names no type says
      // nothing, so that message is decoded and judged by its payload below.
      if (std::optional<std::string_view> type = NATSTypeOfSubject(msg->Subject());
          !type || position_.Wants(*type)) {
        base::Result<Envelope> envelope = codec_->Decode(msg->Data());
        if (!envelope.ok()) {
          err_ = envelope.error();
          return false;
        }
        if (position_.Wants(TypeOf(*envelope->payload))) {
          current_ = NewEvent(seq, *envelope);
          // The event handed out does not count as passed yet: on returning 7 the position is 6,
          // and it moves beyond 7 only when a later message has been taken. JetStream numbers from
          // 1, so seq - 1 does not wrap.
          scanned_.store(seq - 1, std::memory_order_relaxed);
          // The last event is still returned; the next call then stops at the top instead of
          // waiting for a message that may never come.
          done_ = last;
          return true;
        }
      }
      // Unwanted messages move the position as well, so a reader of a rare type still shows
      // progress through the log.
      scanned_.store(seq, std::memory_order_relaxed);
      if (last) {
        done_ = true;
        return false;
      }
    }
  }

  const Event& Data() const override { return current_; }
  base::Status Err() const override { return err_; }
  base::Status Close() override {
    // The transport may have ended this subscription already, so a failure to end it again is of
    // no interest.
    if (sub_ != nullptr) sub_->Unsubscribe().IgnoreError();
    return base::OkStatus();
  }
  uint64_t Scanned() const override { return scanned_.load(std::memory_order_relaxed); }

 private:
  // The constructor's parameters are moved from by the time done_ and scanned_ are set, so those
  // two are computed from the members. sub_ and position_ must therefore stay declared before
  // them.
  const std::shared_ptr<nats::Subscription> sub_;
  const std::shared_ptr<const EventCodec> codec_;
  const Position position_;
  Event current_;
  base::Status err_;
  bool done_;  // ended without error
  // A number on its own that publishes no other data, so relaxed order is enough.
  std::atomic<uint64_t> scanned_;
};

// The first sequence number from which the messages on subject are kept:
// every message on it below is older than cutoff, and the one there (if
// any) is not. 0 when there is nothing to purge. The server stores messages
// in time order, so the boundary is found by halving [first, last].
base::Result<uint64_t> KeepFrom(const base::Context& ctx, nats::Connection& conn,
                                const std::string& subject, const base::Time& cutoff,
                                uint64_t first, uint64_t last) {
  // The search relies on the answer being the first message on subject at or after seq, or none if
  // there is no such message.
  auto at = [&](uint64_t seq) -> base::Result<std::optional<NATSStoredMsg>> {
    ORVEL_ASSIGN_OR_RETURN(nats::Msg reply,
                           conn.Request(ctx, kNATSMsgGetAPI, NATSMsgGetRequest(seq, subject)));
    return ParseNATSMsgGet(reply.Data());
  };
  // Messages after last came in during the pass: they are young, and not
  // looked at.
  auto young = [&](const std::optional<NATSStoredMsg>& m) {
    return !m || m->seq > last || !m->time.Before(cutoff);
  };
  if (last == 0) return uint64_t{0};
  // Sequences start at 1, so a first of 0 is raised to it.
  ORVEL_ASSIGN_OR_RETURN(std::optional<NATSStoredMsg> oldest, at(std::max<uint64_t>(first, 1)));
  if (young(oldest)) return uint64_t{0};
  // Invariant: the message at lo is old; from hi on, nothing on the
  // subject is old.
  uint64_t lo = oldest->seq;
  uint64_t hi = last + 1;
  // With messages on the subject at 3, 5 and 9, last = 10 and only 3 and 5 old, lo = 3 and hi =
  // 11. Asking at 7 finds 9, young: hi = 7. Asking at 5 finds 5, old: lo = 5. Asking at 6 finds 9:
  // hi = 6, the result. A million sequence numbers take about 20 requests.
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    ORVEL_ASSIGN_OR_RETURN(std::optional<NATSStoredMsg> m, at(mid));
    // An answer at or beyond hi means that nothing on the subject lies from mid up to hi, so hi
    // can come down to mid whatever the age of that message.
    if (young(m) || m->seq >= hi) {
      hi = mid;
    } else {
      lo = m->seq;
    }
  }
  return hi;
}

// mu_ guards the closed flag and the list of readers only and is not held during requests, so a
// slow save or compaction does not block Close or a new reader.
class NATSTransport final : public Transport, public Compactor, public CompactSnapshotSaver {
 public:
  NATSTransport(std::shared_ptr<NATSShared> shared, std::unique_ptr<NATSSnapshotBucket> snapshots,
                base::log::Logger logger)
      : shared_(std::move(shared)), snapshots_(std::move(snapshots)), logger_(std::move(logger)) {}

  // eventlog::Transport
  base::Status Close() override {
    std::vector<std::weak_ptr<nats::Subscription>> readers;
    {
      base::MutexLock lock(mu_);
      if (closed_) return base::OkStatus();
      closed_ = true;
      // Taken out under the lock and ended outside it. With closed_ already set, Reader adds no
      // more, so the list taken here is complete.
      readers.swap(readers_);
    }
    // A drain waits for every subscription to finish, which a reader that
    // nobody reads (or one waiting at the end of the log) never does; ended
    // here, each lets its stream end without error.
    for (const std::weak_ptr<nats::Subscription>& r : readers) {
      if (std::shared_ptr<nats::Subscription> sub = r.lock()) sub->Unsubscribe().IgnoreError();
    }
    return shared_->conn->Drain(kDrainTimeout);
  }

  eventlog::Durability Durability() const override {
    return {.persistent = true, .replay_from_seq = true, .shared = true};
  }

  base::Result<uint64_t> LastSeq(const base::Context& ctx) override {
    base::Result<nats::StreamInfo> info = shared_->js->GetStreamInfo(ctx, kNATSStream);
    if (!info.ok()) return base::Wrap(info.error(), "eventlog: nats: stream info");
    // The highest number assigned so far, not a count of messages: it does not fall when Compact
    // purges.
    return info->state.last_seq;
  }

  base::Result<Snapshot> LoadSnapshot(const base::Context& ctx) override {
    if (IsClosed()) return kErrLogClosed;
    return LoadNATSSnapshot(ctx, *snapshots_);
  }

  base::Status SaveSnapshot(const base::Context& ctx, Snapshot snapshot) override {
    return SaveSnapshotFrom(ctx, snapshot);
  }
  base::Status SaveSnapshotFrom(const base::Context& ctx, const Snapshot& snapshot) override {
    if (IsClosed()) return kErrLogClosed;
    return SaveNATSSnapshot(ctx, *snapshots_, snapshot, logger_);
  }

  // eventlog::CompactSnapshotSaver
  base::Status SaveCompactSnapshot(const base::Context& ctx, const Snapshot& snapshot) override {
    if (IsClosed()) return kErrLogClosed;
    return SaveCompactNATSSnapshot(ctx, *snapshots_, snapshot, logger_);
  }

  base::Result<std::unique_ptr<ReadStream>> Reader(const base::Context& ctx,
                                                   const Position& position) override {
    if (IsClosed()) return kErrLogClosed;
    base::Result<std::unique_ptr<nats::Subscription>> subscribed =
        shared_->js->SubscribeOrdered(ctx, kNATSStream, position.seq + 1);
    if (!subscribed.ok()) return base::Wrap(subscribed.error(), "eventlog: nats: ordered consumer");
    std::shared_ptr<nats::Subscription> sub = std::move(subscribed).value();
    if (!position.follow) {
      base::Result<nats::ConsumerInfo> info = sub->Info(ctx);
      if (!info.ok()) return base::Wrap(info.error(), "eventlog: nats: consumer info");
      // The consumer pushes at once, so a small stream may have been
      // delivered in full by now: only a consumer that neither holds nor
      // sent anything is empty.
      if (info->num_pending == 0 && info->delivered_consumer_seq == 0) {
        // Without a message there would be none to carry the mark of the end, and Next would wait.
        // A stream without a subscription reports its end at once.
        sub->Unsubscribe().IgnoreError();
        return std::unique_ptr<ReadStream>(
            std::make_unique<NATSReadStream>(nullptr, shared_->codec, position));
      }
    }
    {
      base::MutexLock lock(mu_);
      // Asked again because Close may have run since the check at the top. A subscription added
      // after Close took the list would be ended by nobody and would hold up the drain.
      if (closed_) return kErrLogClosed;
      // Streams that are gone leave an expired entry behind; clearing them here keeps the list
      // from growing with each reader opened.
      std::erase_if(readers_,
                    [](const std::weak_ptr<nats::Subscription>& r) { return r.expired(); });
      readers_.push_back(sub);
    }
    return std::unique_ptr<ReadStream>(
        std::make_unique<NATSReadStream>(std::move(sub), shared_->codec, position));
  }

  base::Result<std::unique_ptr<WriteStream>> Writer(const base::Context&) override {
    if (IsClosed()) return kErrLogClosed;
    return std::unique_ptr<WriteStream>(std::make_unique<NATSWriteStream>(shared_));
  }

  // eventlog::Compactor
  base::Result<int> Compact(const base::Context& ctx, const Retention& retention,
                            base::Time now) override {
    if (IsClosed()) return kErrLogClosed;
    // The server expires the messages itself by the time to live each one carries.
    if (shared_->features.message_ttl) return 0;
    const struct {
      std::string_view type;
      absl::Duration ttl;
    } kinds[] = {
        {CheckExecuted::kType, retention.check_executed},
        {StateChanged::kType, retention.state_changed},
        {ReachabilityChanged::kType, retention.reachability_changed},
        {HandlerExecuted::kType, retention.handler_executed},
    };
    // Asked once for the four types: last_seq of this moment bounds each search, so events that
    // arrive during the pass are not looked at.
    base::Result<nats::StreamInfo> info = shared_->js->GetStreamInfo(ctx, kNATSStream);
    if (!info.ok()) return base::Wrap(info.error(), "eventlog: nats: compact: stream info");
    int deleted = 0;
    for (const auto& kind : kinds) {
      // A retention of zero or less keeps the type for good.
      if (kind.ttl <= absl::ZeroDuration()) continue;
      // With a ttl of 24 hours the cutoff is this time yesterday. A message exactly that old
      // stays, as only those before the cutoff count as old.
      base::Result<uint64_t> purged = PurgeOlder(ctx, kind.type, now - kind.ttl, info->state);
      // Types purged before the failure stay purged, though their count is not returned; the next
      // pass finds less to do for them.
      if (!purged.ok()) {
        return base::Wrap(purged.error(),
                          absl::StrFormat("eventlog: nats: compact %s", base::Quote(kind.type)));
      }
      deleted += static_cast<int>(*purged);
    }
    return deleted;
  }

 private:
  bool IsClosed() {
    base::MutexLock lock(mu_);
    return closed_;
  }

  base::Result<uint64_t> PurgeOlder(const base::Context& ctx, std::string_view type,
                                    const base::Time& cutoff, const nats::StreamState& state) {
    nats::Connection& conn = *shared_->conn;
    const std::string subject = NATSSubjectFor(type);
    ORVEL_ASSIGN_OR_RETURN(uint64_t keep_from,
                           KeepFrom(ctx, conn, subject, cutoff, state.first_seq, state.last_seq));
    // Nothing on the subject is old enough, so no purge is sent.
    if (keep_from == 0) return uint64_t{0};
    // The purge is limited to this subject and to numbers below keep_from, so other types and
    // events published since the search are not touched.
    ORVEL_ASSIGN_OR_RETURN(nats::Msg reply,
                           conn.Request(ctx, kNATSPurgeAPI, NATSPurgeRequest(subject, keep_from)));
    return ParseNATSPurge(reply.Data());
  }

  const std::shared_ptr<NATSShared> shared_;
  // Declared after shared_ and so destroyed before it: the bucket refers to the connection and
  // JetStream handle that shared_ keeps alive.
  const std::unique_ptr<NATSSnapshotBucket> snapshots_;
  const base::log::Logger logger_;
  base::Mutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  // The subscriptions of the read streams handed out; Close ends them.
  std::vector<std::weak_ptr<nats::Subscription>> readers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

base::Result<std::unique_ptr<Transport>> NewNATSTransport(std::string_view location,
                                                          std::shared_ptr<const EventCodec> codec,
                                                          Retention retention,
                                                          base::log::Logger logger, int replicas) {
  if (codec == nullptr) return base::Error("eventlog: nats: no codec");
  ORVEL_ASSIGN_OR_RETURN(
      nats::JetStreamConnection c,
      nats::ConnectJetStream("eventlog", location, {.name = "orvel", .logger = logger}));
  auto shared = std::make_shared<NATSShared>();
  shared->conn = std::move(c.conn);
  shared->js = std::move(c.js);
  shared->codec = std::move(codec);
  shared->retention = retention;
  // Set before OpenStream, which builds the stream's configuration from these, and used again for
  // the headers of each event.
  shared->features = {.metadata = shared->conn->ServerVersionAtLeast(2, 10, 0),
                      .message_ttl = shared->conn->ServerVersionAtLeast(2, 11, 0)};

  auto [setup, cancel] = base::WithTimeout(base::Context(), kSetupTimeout);
  // Uses shared->codec, since the parameter was moved from above. On failure the connection is
  // closed here, as no transport exists yet to do it.
  if (base::Status st = OpenStream(setup, *shared->conn, shared->codec->Name(), shared->features,
                                   replicas, logger);
      !st.ok()) {
    cancel();
    shared->conn->Close();
    return st.error();
  }
  base::Result<std::unique_ptr<nats::KeyValue>> kv = shared->js->CreateOrUpdateKeyValue(
      setup, {.bucket = std::string(kNATSSnapshotBucket), .history = 1, .replicas = replicas});
  cancel();
  if (!kv.ok()) {
    shared->conn->Close();
    return base::Wrap(kv.error(), "eventlog: nats: snapshot bucket");
  }
  logger.Info(
      "event log on nats",
      {{"stream", kNATSStream},
       {"replicas", static_cast<int64_t>(replicas)},
       {"codec_marker", shared->features.metadata ? "stream metadata" : "stream description"},
       {"retention",
        shared->features.message_ttl ? "per-message time to live" : "purged by compaction"}});
  // shared is copied, not moved: the same argument list also dereferences it, and the order in
  // which arguments are evaluated is not fixed.
  return std::unique_ptr<Transport>(std::make_unique<NATSTransport>(
      shared, NewNATSSnapshotBucket(*shared->conn, *shared->js, std::move(kv).value()),
      std::move(logger)));
}

}  // namespace orvel::eventlog
