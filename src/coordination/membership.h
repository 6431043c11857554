#pragma once
// Membership: one process's key under its role's prefix in the store, kept
// alive by heartbeats, and the live members as every process lists them.
// The wiring joins, lists once, watches for changes (service
// "membership-watch") and runs the heartbeat loop (service "membership").
//
//   auto m = coordination::NewMembership(kv, "membership/", "web.example.org", ttl, clk, log, obs);
//   ORVEL_RETURN_IF_ERROR(m->Join(ctx));
//   ORVEL_ASSIGN_OR_RETURN(coordination::MembersView view, m->Members(ctx));
//   supervisor: m->RunLoop(ctx)
//
// A Membership keeps no mutable state; every method may be called from any
// thread. The store must stay open while it is used.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "clock/clock.h"
#include "coordination/kv.h"

namespace orvel::coordination {

// The prefixes of the roles that share work.
inline constexpr std::string_view kEngineMembership = "membership/";
inline constexpr std::string_view kNotifierMembership = "notifier/membership/";
inline constexpr std::string_view kEventHandlerMembership = "eventhandler/membership/";
inline constexpr std::string_view kSinkMembership = "sink/membership/";

struct Member {
  std::string id;
  // The revision of the member's key: its last join or heartbeat.
  uint64_t revision = 0;

  friend bool operator==(const Member&, const Member&) = default;
};

struct MembersView {
  // Ascending by id, byte by byte.
  std::vector<Member> members;
  // The revision of the listing the view came from.
  uint64_t epoch = 0;

  // The ids in view order, as Owner takes them.
  std::vector<std::string> IDs() const;
};

// Told of every failed heartbeat; cheap, never failing.
class HeartbeatObserver {
 public:
  virtual ~HeartbeatObserver() = default;
  virtual void HeartbeatFailed() = 0;
};

class Membership {
 public:
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  const std::string& SelfID() const { return self_id_; }

  // Both put the own key (prefix + id) with the id as its value; the
  // store's error comes back unchanged.
  base::Status Join(const base::Context& ctx);
  base::Status Heartbeat(const base::Context& ctx);
  // Deletes the own key.
  base::Status Leave(const base::Context& ctx);

  // The members listed under the prefix (ids with the prefix cut off) and
  // the listing's revision as the epoch. The store's error unchanged.
  base::Result<MembersView> Members(const base::Context& ctx) const;

  // A fresh view each time anything under the prefix changes; the stream
  // ends with the error of the store's watch or of a listing. A listing that
  // fails with kErrUnavailable is logged ("membership: list") and tried
  // again, 250 ms later and then twice as late each time up to 2 s, until it
  // succeeds or ctx ends. The store's error to open the watch comes back
  // unchanged.
  base::Result<std::unique_ptr<Stream<MembersView>>> Watch(const base::Context& ctx) const;

  // Heartbeats every third of the TTL (the timer restarted after each put)
  // until ctx ends; then leaves under a deadline of its own of 2 s and
  // returns ok (a failed leave is only logged, "membership: leave"). Each
  // failed heartbeat is logged ("membership: heartbeat") and observed; the
  // first failure that comes a whole TTL or more after the last success (or
  // the start) ends the loop:
  //   membership: heartbeat failing for 10s: <cause>
  // Does not join first.
  base::Status RunLoop(const base::Context& ctx);

 private:
  friend std::unique_ptr<Membership> NewMembership(std::shared_ptr<KV>, std::string, std::string,
                                                   absl::Duration,
                                                   std::shared_ptr<const clock::Clock>,
                                                   base::log::Logger,
                                                   std::shared_ptr<HeartbeatObserver>);
  Membership(std::shared_ptr<KV> kv, std::string prefix, std::string self_id, absl::Duration ttl,
             std::shared_ptr<const clock::Clock> clk, base::log::Logger logger,
             std::shared_ptr<HeartbeatObserver> observer);

  const std::shared_ptr<KV> kv_;
  const std::string prefix_;
  const std::string self_id_;
  const std::string self_key_;
  const absl::Duration ttl_;
  const std::shared_ptr<const clock::Clock> clk_;
  const base::log::Logger logger_;
  const std::shared_ptr<HeartbeatObserver> observer_;
};

// Only assembles; observer may be null.
std::unique_ptr<Membership> NewMembership(std::shared_ptr<KV> kv, std::string prefix,
                                          std::string self_id, absl::Duration ttl,
                                          std::shared_ptr<const clock::Clock> clk,
                                          base::log::Logger logger,
                                          std::shared_ptr<HeartbeatObserver> observer);

}  // namespace orvel::coordination
