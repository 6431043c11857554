/*
 * Tests how role and engine membership is wired to key ownership, over the in-memory store and a
 * fake clock. A view of the members comes from the wiring's first result or through a forwarder's
 * channel, reaches an ownership by Refresh or by its RunLoop, and then decides what Owns and Epoch
 * answer. Fake listeners check that the ownership tells its consumer about a new view, and a
 * scripted stream drives the forwarder on its own. The last test covers the adapter that reads
 * string keys as object ids for an engine ownership.
 */
#include "cmd/orvel/membership.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "clock/fake.h"
#include "coordination/kv.h"
#include "coordination/membership.h"
#include "engine/ownership.h"
#include "engine/ports.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace cmd = orvel::cmd;
namespace coordination = orvel::coordination;
namespace state = orvel::state;
using coordination::Member;
using coordination::MembersView;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// With two members each key is close to a fair coin toss, so the count one of them owns has a
// standard deviation of sqrt(2000 * 0.5 * 0.5), about 22. The bounds of 850 and 1150 used below
// lie more than six deviations from 1000.
constexpr int kKeys = 2000;

std::string Key(int i) { return absl::StrCat("web", i, "/http"); }

// Keeps the store inside the process, so no server is needed. The start failure cases overwrite
// coordination, and the engine cases add an event log and an engine id.
orvel::appconfig::Config MemorySettings() {
  orvel::appconfig::Config cfg;
  cfg.coordination = "memory";
  cfg.heartbeat_ttl = absl::Seconds(10);
  return cfg;
}

// Each call makes a separate clock, so a test whose members share one store keeps the clock in a
// variable and hands it to both.
std::shared_ptr<orvel::clock::Fake> FakeClock() {
  return std::make_shared<orvel::clock::Fake>(base::Time::FromUnixSeconds(1'700'000'000));
}

// Counts the calls and asks the ownership back at once, which deadlocks if
// the ownership still holds its lock.
class AskingListener final : public orvel::engine::OwnershipListener {
 public:
  // The call is counted last, so a count seen by a test means that both questions have come back.
  void OwnershipChanged() override {
    if (own != nullptr) {
      own->Owns("web");
      own->Epoch();
    }
    ++calls;
  }
  // Null at first, because the listener has to exist before the ownership that takes it. It is a
  // plain pointer, so set it before a thread starts that may call the listener.
  cmd::RoleOwnership* own = nullptr;
  // Atomic because RunLoop can call the listener on its own thread while the test thread reads the
  // count.
  std::atomic<int> calls{0};
};

TEST(RoleMembershipWiring, LoneMemberOwnsEveryKeyFromItsFirstView) {
  const base::Context ctx;
  ORVEL_ASSERT_OK_AND_ASSIGN(
      cmd::RoleMembershipWiring w,
      cmd::NewRoleMembershipWiring(ctx, coordination::kNotifierMembership, "notifier-1.example.org",
                                   FakeClock(), nullptr, MemorySettings(), {}));
  ASSERT_EQ(w.first.members.size(), 1u);
  EXPECT_EQ(w.first.members[0].id, "notifier-1.example.org");
  EXPECT_GT(w.first.epoch, 0u);

  auto listener = std::make_shared<AskingListener>();
  cmd::RoleOwnership own("notifier-1.example.org", w.forwarder->Updates(), nullptr, listener);
  listener->own = &own;
  // Neither RunLoop is started here, so this direct call is the only way a view reaches own, and
  // the single listener call comes from it.
  own.Refresh(w.first);
  EXPECT_EQ(listener->calls, 1);
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(own.Owns(Key(i))) << Key(i);
  EXPECT_EQ(own.Epoch(), w.first.epoch);
  ORVEL_EXPECT_OK(w.kv->Close());
}

// Uses both ways a view can arrive: a gets the first one by Refresh and the later one through the
// forwarder and its own RunLoop, while b is refreshed by hand with the view that the second member
// lists.
TEST(RoleMembershipWiring, TwoMembersOwnEachKeyExactlyOnce) {
  const base::Context never;
  auto clk = FakeClock();
  ORVEL_ASSERT_OK_AND_ASSIGN(
      cmd::RoleMembershipWiring w,
      cmd::NewRoleMembershipWiring(never, coordination::kNotifierMembership, "a.example.org", clk,
                                   nullptr, MemorySettings(), {}));
  auto listener = std::make_shared<AskingListener>();
  cmd::RoleOwnership a("a.example.org", w.forwarder->Updates(), nullptr, listener);
  listener->own = &a;
  a.Refresh(w.first);

  // Only the two loops run under the cancellable context. Joining and listing use never, so stop()
  // ends the loops and nothing else.
  auto [ctx, stop] = base::WithCancel(never);
  base::Status forwarded, owned;
  // The init capture gives each thread its own copy of ctx. The rest is captured by reference, so
  // the status a thread writes may be read only after that thread is joined.
  std::thread forwarder([&, ctx = ctx] { forwarded = w.forwarder->RunLoop(ctx); });
  std::thread ownership([&, ctx = ctx] { owned = a.RunLoop(ctx); });

  // A second member of the same store joins.
  std::unique_ptr<coordination::Membership> second =
      coordination::NewMembership(w.kv, std::string(coordination::kNotifierMembership),
                                  "b.example.org", absl::Seconds(10), clk, {}, nullptr);
  ORVEL_ASSERT_OK(second->Join(never));
  ORVEL_ASSERT_OK_AND_ASSIGN(MembersView view, second->Members(never));
  ASSERT_EQ(view.members.size(), 2u);
  cmd::RoleOwnership b("b.example.org", base::Chan<MembersView>(1), nullptr,
                       std::make_shared<cmd::NoopOwnershipListener>());
  b.Refresh(view);
  // The new view has to pass through the forwarder and a's loop, each on its own thread, so a is
  // polled until its epoch has caught up. Until then a still claims all the keys, and the
  // comparison below would fail on each key that b owns.
  ASSERT_TRUE(orvel::testutil::Eventually([&] { return a.Epoch() >= view.epoch; }));

  int owned_by_a = 0;
  for (int i = 0; i < kKeys; ++i) {
    // Unequal answers mean exactly one owner: two true ones would be a key handled twice, two
    // false ones a key that nobody handles.
    ASSERT_NE(a.Owns(Key(i)), b.Owns(Key(i))) << Key(i);
    owned_by_a += a.Owns(Key(i)) ? 1 : 0;
  }
  // About half: the standard deviation is 22.
  EXPECT_GT(owned_by_a, 850);
  EXPECT_LT(owned_by_a, 1150);
  EXPECT_GE(listener->calls, 2);

  // One stop ends both loops. The joins must come before the statuses are read and before the
  // ownership leaves scope. The forwarder reports the cancellation as its error, while the
  // ownership's loop ends without one.
  stop();
  forwarder.join();
  ownership.join();
  EXPECT_TRUE(base::Is(forwarded, base::kErrCanceled)) << forwarded.ToString();
  ORVEL_EXPECT_OK(owned);
  ORVEL_EXPECT_OK(w.kv->Close());
}

TEST(RoleMembershipWiring, StartFailuresComeBackUnchanged) {
  struct Case {
    std::string location;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4222", "coordination: unsupported scheme \"http\""},
      {":4222", "coordination: parse url \":4222\": missing protocol scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    orvel::appconfig::Config cfg = MemorySettings();
    cfg.coordination = c.location;
    base::Result<cmd::RoleMembershipWiring> w = cmd::NewRoleMembershipWiring(
        base::Context(), coordination::kEngineMembership, "e1", FakeClock(), nullptr, cfg, {});
    ASSERT_FALSE(w.ok());
    // Matching from the start makes a prefix added by the wiring fail here, while any words after
    // the expected ones are left open.
    EXPECT_THAT(w.error().Text(), ::testing::StartsWith(c.error));
  }
}

// Records the views it was refreshed with.
class RecordingOwnership final : public orvel::engine::Ownership {
 public:
  bool Changed(const MembersView&) override { return false; }
  uint64_t Epoch() const override { return views.empty() ? 0 : views.back().epoch; }
  std::optional<std::string> OwnerOf(const state::ObjectID&) const override { return {}; }
  bool Owns(const state::ObjectID&) const override { return false; }
  void Refresh(const MembersView& view) override { views.push_back(view); }
  std::string Writer() const override { return "e1"; }
  std::vector<MembersView> views;
};

TEST(MembershipWiring, JoinsTheEngineSetAndRefreshesTheOwnershipWithTheFirstView) {
  struct Case {
    std::string eventlog;
    bool warned;
  };
  // The warning belongs to the one pairing where engines could share an event log without seeing
  // each other: a log on a NATS server with coordination kept in memory.
  const std::vector<Case> cases = {
      {"nats://127.0.0.1:4222", true},
      {"memory", false},
      {"file:///var/lib/orvel/events", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eventlog);
    orvel::appconfig::Config cfg = MemorySettings();
    cfg.eventlog_url = c.eventlog;
    cfg.engine_id = "engine-1.example.org";
    auto sink = std::make_shared<base::log::MemorySink>();
    auto own = std::make_shared<RecordingOwnership>();
    ORVEL_ASSERT_OK_AND_ASSIGN(cmd::MembershipWiring w,
                               cmd::NewMembershipWiring(base::Context(), FakeClock(), nullptr,
                                                        base::log::NewLogger(sink), cfg, own));
    // The search result is compared with warned as a bool, so a missing warning fails and so does
    // a needless one.
    EXPECT_EQ(sink->Text().find("shared event log with local coordination: run exactly one "
                                "engine or set -coordination nats://...") != std::string::npos,
              c.warned)
        << sink->Text();
    // The wiring has already called Refresh by the time it returns, and exactly once.
    ASSERT_EQ(own->views.size(), 1u);
    EXPECT_THAT(own->views[0].IDs(), ElementsAre("engine-1.example.org"));
    ORVEL_ASSERT_OK_AND_ASSIGN(coordination::Listing listed,
                               w.kv->List(base::Context(), "membership/"));
    ASSERT_EQ(listed.entries.size(), 1u);
    EXPECT_EQ(listed.entries[0].key, "membership/engine-1.example.org");
    // The epoch is a store revision. It must equal the one a fresh listing reports, so a write
    // between the first view and this listing would show up here.
    EXPECT_EQ(own->views[0].epoch, listed.revision);
    ORVEL_EXPECT_OK(w.kv->Close());
  }
}

// An empty view is not ignored: the key held under epoch 3 has to go, while the epoch still moves
// on to 42.
TEST(RoleOwnership, ViewWithoutMembersOwnsNothingAndKeepsItsEpoch) {
  cmd::RoleOwnership own("a", base::Chan<MembersView>(1), nullptr,
                         std::make_shared<cmd::NoopOwnershipListener>());
  own.Refresh({.members = {Member{"a", 3}}, .epoch = 3});
  // Shows that the member did own a key, so the false answers below come from the empty view.
  ASSERT_TRUE(own.Owns("web"));
  own.Refresh({.members = {}, .epoch = 42});
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(own.Owns(Key(i))) << Key(i);
  EXPECT_EQ(own.Epoch(), 42u);
}

// The handle lets an ownership be built before its consumer exists. With nothing bound, the first
// Refresh has no one to call but must still take in epoch 1.
TEST(RoleOwnership, RefreshBeforeTheConsumerIsBoundTellsNoOne) {
  auto handle = std::make_shared<cmd::RoleConsumerHandle>();
  cmd::RoleOwnership own("a", base::Chan<MembersView>(1), nullptr, handle);
  own.Refresh({.members = {Member{"a", 1}}, .epoch = 1});
  EXPECT_EQ(own.Epoch(), 1u);

  auto consumer = std::make_shared<AskingListener>();
  consumer->own = &own;
  handle->Bind(consumer);
  own.Refresh({.members = {Member{"a", 2}}, .epoch = 2});
  // One call, for epoch 2 alone: Bind does not replay the view that came before it.
  EXPECT_EQ(consumer->calls, 1);
}

TEST(RoleOwnership, RunLoopEndsWithoutErrorWhenTheUpdatesClose) {
  base::Chan<MembersView> updates(1);
  cmd::RoleOwnership own("a", updates, nullptr, std::make_shared<cmd::NoopOwnershipListener>());
  // The capacity of 1 lets this send succeed with no reader yet. A view already in the channel
  // survives Close, so the loop takes epoch 7 first and only then sees the end.
  ASSERT_TRUE(updates.TrySend({.members = {Member{"a", 7}}, .epoch = 7}));
  updates.Close();
  ORVEL_EXPECT_OK(own.RunLoop(base::Context()));
  EXPECT_EQ(own.Epoch(), 7u);
}

// A watch stream that yields its views, then ends with err; Close gives
// close_err.
class ScriptedViews final : public coordination::Stream<MembersView> {
 public:
  ScriptedViews(std::vector<MembersView> views, base::Status err, base::Status close_err)
      : views_(std::move(views)), err_(std::move(err)), close_err_(std::move(close_err)) {}
  // Keeps a copy in current_, so Data() stays valid until the next call. Once the views are used
  // up it returns false and leaves current_ as it was.
  bool Next(const base::Context&) override {
    if (next_ >= views_.size()) return false;
    current_ = views_[next_++];
    return true;
  }
  const MembersView& Data() const override { return current_; }
  // Gives err_ as soon as the last view has been handed out, which is one call before Next returns
  // false. A reader that asks only after that false sees no difference.
  base::Status Err() const override { return next_ >= views_.size() ? err_ : base::OkStatus(); }
  base::Status Close() override { return close_err_; }

 private:
  std::vector<MembersView> views_;
  size_t next_ = 0;
  MembersView current_;
  base::Status err_, close_err_;
};

TEST(MembershipForwarder, ReaderGetsOnlyTheNewestViewAndThenTheEnd) {
  const base::Error kWatch("membership: list: kv down");
  const base::Error kClose("close failed");
  struct Case {
    std::string name;
    base::Status err, close_err;
    std::string result;
  };
  // When both the stream and its Close fail, the result holds both errors, the stream's first, one
  // on each line.
  const std::vector<Case> cases = {
      {"plain end", base::OkStatus(), base::OkStatus(), ""},
      {"stream error", kWatch, base::OkStatus(), "membership: list: kv down"},
      {"stream and close errors", kWatch, kClose, "membership: list: kv down\nclose failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmd::MembershipForwarder f(std::make_unique<ScriptedViews>(
        std::vector<MembersView>{{.members = {Member{"a", 1}}, .epoch = 1},
                                 {.members = {Member{"a", 1}, Member{"b", 2}}, .epoch = 2}},
        c.err, c.close_err));
    // The reader is busy until the watch has ended.
    const base::Status st = f.RunLoop(base::Context());
    EXPECT_EQ(st.ToString(), c.result);
    // A joined status must still be recognised as the watch error, not just contain its text, and
    // the plain end must not be.
    EXPECT_EQ(base::Is(st, kWatch), !c.err.ok());
    base::Chan<MembersView> updates = f.Updates();
    // Nobody read while RunLoop ran, and still it returned: view 2 replaced view 1 instead of
    // waiting for room. The second TryRecv finds nothing, and IsClosed shows that this is the end
    // and not a pause.
    std::optional<MembersView> got = updates.TryRecv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->epoch, 2u);
    EXPECT_FALSE(updates.TryRecv().has_value());
    EXPECT_TRUE(updates.IsClosed());
  }
}

// An engine ownership that owns the objects it was given and records what
// it was asked.
class ListedOwnership final : public orvel::engine::Ownership {
 public:
  explicit ListedOwnership(std::vector<state::ObjectID> owned) : owned_(std::move(owned)) {}
  bool Changed(const MembersView&) override { return false; }
  uint64_t Epoch() const override { return 9; }
  std::optional<std::string> OwnerOf(const state::ObjectID&) const override { return {}; }
  bool Owns(const state::ObjectID& id) const override {
    asked.push_back(id);
    return std::find(owned_.begin(), owned_.end(), id) != owned_.end();
  }
  void Refresh(const MembersView&) override {}
  std::string Writer() const override { return "e1"; }
  // Mutable because Owns is const in the interface and still has to record its argument.
  mutable std::vector<state::ObjectID> asked;

 private:
  std::vector<state::ObjectID> owned_;
};

TEST(EngineOwnership, ReadsTheKeyAsAnObjectID) {
  struct Case {
    std::string key;
    bool owned;
    std::optional<state::ObjectID> asked;
  };
  // A "bp:" prefix gives a process id, a slash splits host from service, and a bare name is a
  // host. "db/http" is read correctly but is not in the owned list, whereas "/svc" has an empty
  // host and is refused without asking.
  const std::vector<Case> cases = {
      {"/svc", false, std::nullopt},
      {"bp:x", true, state::NewProcessID("x")},
      {"bp:y", false, state::NewProcessID("y")},
      {"web", true, state::NewHostID("web")},
      {"web/http", true, state::NewServiceID("web", "http")},
      {"db/http", false, state::NewServiceID("db", "http")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // "/svc" would be owned if it were asked as anything.
    auto engine_own = std::make_shared<ListedOwnership>(std::vector<state::ObjectID>{
        state::NewProcessID("x"), state::NewHostID("web"), state::NewServiceID("web", "http"),
        state::NewHostID(""), state::NewServiceID("", "svc")});
    cmd::EngineOwnership own(engine_own);
    // The adapter implements two interfaces that both have Owns. Each call goes through one of
    // them, so the engine ownership is asked twice with the same id.
    EXPECT_EQ(static_cast<orvel::notifier::Ownership&>(own).Owns(c.key), c.owned);
    EXPECT_EQ(static_cast<const orvel::sink::Ownership&>(own).Owns(c.key), c.owned);
    if (c.asked) {
      EXPECT_THAT(engine_own->asked, ElementsAre(*c.asked, *c.asked));
    } else {
      EXPECT_THAT(engine_own->asked, IsEmpty());
    }
    EXPECT_EQ(own.Epoch(), 9u);
  }
}

}  // namespace
