/*
 * Checks the memory store through the KV interface, the choice of store in NewKV and the key
 * escaping for the NATS bucket, all without a server. The fixture gives each test a new store with
 * a ten second TTL on a fake clock, which the tests move with Advance. Puts, deletes and expiries
 * draw on one revision counter and the tests expect exact revisions, so adding or moving a write
 * shifts the numbers after it. Changes are read back through NextEntry, and an expiry appears only
 * once a listing has run.
 */
#include "coordination/kv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "clock/fake.h"
#include "coordination/nats_key.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace coordination = orvel::coordination;
using coordination::Entry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Time kStart = base::Time::FromUnixSeconds(1'700'000'000);

class MemoryKVTest : public ::testing::Test {
 protected:
  // The next entry of a watch, or nullopt when the stream ended.
  static std::optional<Entry> NextEntry(coordination::Stream<Entry>& w) {
    // Bounds the wait at five seconds so that a change that never comes fails the test instead of
    // hanging it. A timeout also gives nullopt, so tests that care why a stream ended look at
    // Err() as well.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(5));
    std::optional<Entry> e;
    if (w.Next(ctx)) e = w.Data();
    cancel();
    return e;
  }

  // The keys of a listing in the order the store gives them. A failed listing is recorded with
  // EXPECT, because ASSERT cannot be used in a function that returns a value, and yields an empty
  // vector.
  std::vector<std::string> Keys(std::string_view prefix) {
    base::Result<coordination::Listing> l = kv_->List(ctx_, prefix);
    EXPECT_TRUE(l.ok()) << l.error().Text();
    std::vector<std::string> keys;
    if (l.ok()) {
      for (const Entry& e : l->entries) keys.push_back(e.key);
    }
    return keys;
  }

  base::Context ctx_;
  // Must stay above kv_: members are initialized in the order of declaration, and the initializer
  // of kv_ uses this clock.
  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(kStart);
  std::unique_ptr<coordination::KV> kv_ = coordination::NewMemoryKV(absl::Seconds(10), clk_);
};

TEST_F(MemoryKVTest, RevisionsCountEveryChangeAndListingsOnlyThoseUnderTheirPrefix) {
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t a, kv_->Put(ctx_, "m/a", "A"));
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t b, kv_->Put(ctx_, "m/b", "B"));
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  ORVEL_ASSERT_OK(kv_->Delete(ctx_, "m/a"));

  // Put a is 1, put b is 2 and the delete is 3, so the listing of "m/a" is empty but stands at 3.
  ORVEL_ASSERT_OK_AND_ASSIGN(coordination::Listing of_a, kv_->List(ctx_, "m/a"));
  EXPECT_THAT(of_a.entries, IsEmpty());
  EXPECT_EQ(of_a.revision, 3u) << "the delete counts, though the key is gone";

  ORVEL_ASSERT_OK_AND_ASSIGN(coordination::Listing all, kv_->List(ctx_, "m/"));
  EXPECT_THAT(all.entries, ElementsAre(Entry{"m/b", "B", 2}));
  EXPECT_EQ(all.revision, 3u);

  // Nothing was ever written under this prefix, so the listing gives the starting revision, 0, and
  // not the store's latest, 3.
  ORVEL_ASSERT_OK_AND_ASSIGN(coordination::Listing none, kv_->List(ctx_, "other/"));
  EXPECT_THAT(none.entries, IsEmpty());
  EXPECT_EQ(none.revision, 0u);

  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t c, kv_->Put(ctx_, "other/x", ""));
  EXPECT_EQ(c, 4u);
  ORVEL_ASSERT_OK_AND_ASSIGN(all, kv_->List(ctx_, "m/"));
  EXPECT_EQ(all.revision, 3u) << "a change elsewhere leaves the listing's revision";
}

TEST_F(MemoryKVTest, ListsKeysSortedBytewiseWithTheirLatestValue) {
  // The order rests on byte values: "B" (0x42) sorts before "a" (0x61), and "." (0x2E) just before
  // "/" (0x2F), which puts "p/a.b" ahead of "p/a/b". The key "p" lacks the slash and so stays out
  // of the listing of "p/".
  for (const char* k : {"p/b", "p/B", "p/a.b", "p/a/b", "p/a", "q/a", "p"}) {
    ORVEL_ASSERT_OK(kv_->Put(ctx_, k, "1"));
  }
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "p/a", "2"));
  EXPECT_THAT(Keys("p/"), ElementsAre("p/B", "p/a", "p/a.b", "p/a/b", "p/b"));
  ORVEL_ASSERT_OK_AND_ASSIGN(coordination::Listing l, kv_->List(ctx_, "p/a"));
  // Seven puts came first, so the second put of "p/a" is revision 8; the entry carries the latest
  // write, not the first.
  EXPECT_EQ(l.entries.front(), (Entry{"p/a", "2", 8}));
  EXPECT_THAT(Keys(""), ElementsAre("p", "p/B", "p/a", "p/a.b", "p/a/b", "p/b", "q/a"));
}

TEST_F(MemoryKVTest, AKeyExpiresAtTheFirstListingOneTTLAfterItsLastPut) {
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "m/a", "A"));
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "m/b", "B"));
  // Opened after both puts, so the first change it reports is the renewal at revision 3.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, kv_->Watch(ctx_, "m/"));
  clk_->Advance(absl::Seconds(5));
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "m/b", "B"));  // renewed until t+15 s
  EXPECT_EQ(NextEntry(*w), (Entry{"m/b", "B", 3}));

  // The clock now stands at 5 s + 4.999 s = 9.999 s, one millisecond short of the TTL of "m/a".
  // The next step lands on 10 s exactly, where the key is already gone, so the limit itself counts
  // as expired.
  clk_->Advance(absl::Milliseconds(4999));
  EXPECT_THAT(Keys("m/"), ElementsAre("m/a", "m/b")) << "t+9.999 s";
  clk_->Advance(absl::Milliseconds(1));
  EXPECT_THAT(Keys("m/"), ElementsAre("m/b")) << "t+10 s";
  EXPECT_EQ(NextEntry(*w), (Entry{"m/a", std::nullopt, 4})) << "an expiry is a delete";

  // Far past 15 s, when "m/b" runs out. The listing under an unrelated prefix is what triggers the
  // expiry, which takes revision 5.
  clk_->Advance(absl::Hours(1));
  EXPECT_THAT(kv_->List(ctx_, "other/")->entries, IsEmpty());
  EXPECT_EQ(NextEntry(*w), (Entry{"m/b", std::nullopt, 5}))
      << "any listing expires every key, not only those under its prefix";
  EXPECT_THAT(Keys("m/"), IsEmpty());
}

// A restarted process starts its store above the highest epoch its earlier
// runs wrote; every revision it gives, by a put, a delete, an expiry or a
// listing, is above it, so a membership epoch never goes back.
TEST_F(MemoryKVTest, AStoreStartedAboveAnEpochNeverGivesALowerRevision) {
  constexpr uint64_t kAbove = 5000;
  // Goes through NewKV rather than NewMemoryKV, so the test also covers that the starting revision
  // is handed on.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::unique_ptr<coordination::KV> kv,
      coordination::NewKV(ctx_, "memory", absl::Seconds(10), clk_, {}, kAbove));
  ORVEL_ASSERT_OK_AND_ASSIGN(coordination::Listing untouched, kv->List(ctx_, "m/"));
  EXPECT_EQ(untouched.revision, kAbove) << "nothing written yet";

  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, kv->Watch(ctx_, "m/"));
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t a, kv->Put(ctx_, "m/a", "A"));
  EXPECT_EQ(a, kAbove + 1);
  ORVEL_ASSERT_OK(kv->Put(ctx_, "m/b", "B"));
  ORVEL_ASSERT_OK(kv->Delete(ctx_, "m/b"));
  // Brings "m/a" to its full TTL. "m/b" was deleted before, so the listing expires one key and
  // uses one revision, 5004.
  clk_->Advance(absl::Seconds(10));
  ORVEL_ASSERT_OK_AND_ASSIGN(coordination::Listing expired, kv->List(ctx_, "m/"));
  EXPECT_THAT(expired.entries, IsEmpty());
  EXPECT_EQ(expired.revision, kAbove + 4) << "put a, put b, delete b, expire a";
  std::vector<uint64_t> seen;
  for (int i = 0; i < 4; ++i) {
    std::optional<Entry> e = NextEntry(*w);
    ASSERT_TRUE(e.has_value());
    seen.push_back(e->revision);
  }
  EXPECT_THAT(seen, ElementsAre(kAbove + 1, kAbove + 2, kAbove + 3, kAbove + 4));
  // Although the store has reached 5004, a prefix without changes falls back to the starting
  // revision, 5000.
  ORVEL_ASSERT_OK_AND_ASSIGN(coordination::Listing other, kv->List(ctx_, "other/"));
  EXPECT_EQ(other.revision, kAbove) << "a prefix no key ever had";
  ORVEL_ASSERT_OK(kv->Close());
}

TEST_F(MemoryKVTest, DeletingAnAbsentKeyChangesNothing) {
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "m/a", "A"));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, kv_->Watch(ctx_, "m/"));
  ORVEL_EXPECT_OK(kv_->Delete(ctx_, "m/zzz"));
  // Revision 2 directly after the first put shows that the delete used up no number.
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t rev, kv_->Put(ctx_, "m/b", "B"));
  EXPECT_EQ(rev, 2u);
  EXPECT_EQ(NextEntry(*w), (Entry{"m/b", "B", 2})) << "the delete was not reported";
}

TEST_F(MemoryKVTest, AWatcherSeesOnlyLaterChangesUnderItsPrefix) {
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "m/before", "x"));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, kv_->Watch(ctx_, "m/"));
  // These two puts take revisions 2 and 3 but lie outside "m/" (the key "m" has no slash), so the
  // first change the watch reports is revision 4.
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "n/a", "x"));
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "m", "x"));
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "m/a", "1"));
  ORVEL_ASSERT_OK(kv_->Delete(ctx_, "m/before"));
  EXPECT_EQ(NextEntry(*w), (Entry{"m/a", "1", 4}));
  EXPECT_EQ(NextEntry(*w), (Entry{"m/before", std::nullopt, 5}));
}

TEST_F(MemoryKVTest, ALaggingWatcherIsClosedWithoutHoldingUpOthers) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto slow, kv_->Watch(ctx_, "m/"));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto other, kv_->Watch(ctx_, "n/"));
  // Exactly 64 unread changes are still allowed; the 65th put below is the one that closes `slow`.
  for (int i = 0; i < 64; ++i) ORVEL_ASSERT_OK(kv_->Put(ctx_, "m/a", "x"));
  // Opened between the 64th and 65th put, so it has one change waiting and survives the put that
  // closes `slow`.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto fresh, kv_->Watch(ctx_, "m/"));
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "m/a", "65th"));

  EXPECT_FALSE(slow->Next(ctx_)) << "closed at once, though 64 changes are queued";
  EXPECT_TRUE(base::Is(slow->Err(), coordination::kErrWatcherLagged)) << slow->Err().ToString();
  EXPECT_EQ(slow->Err().ToString(), "coordination: watcher lagged, closed");
  ORVEL_EXPECT_OK(slow->Close());

  EXPECT_EQ(NextEntry(*fresh), (Entry{"m/a", "65th", 65}));
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "n/b", "y"));
  // The watch on "n/" had nothing queued while "m/" overflowed, and it goes on to receive revision
  // 66.
  EXPECT_EQ(NextEntry(*other), (Entry{"n/b", "y", 66}));
  ORVEL_EXPECT_OK(other->Err());
}

TEST_F(MemoryKVTest, AWatchEndsWithoutErrorWhenItsOpeningContextEnds) {
  auto [watch_ctx, cancel] = base::WithCancel(base::Context());
  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, kv_->Watch(watch_ctx, "m/"));
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "m/a", "x"));
  // The init capture makes a plain reference to the structured binding, which lambdas cannot
  // capture directly under C++17 rules.
  std::thread canceller([&, &cancel = cancel] { cancel(); });
  // The queued change may still be handed out; then the stream ends.
  while (NextEntry(*w)) {
  }
  // Joined before the thread object and `cancel` go out of scope; destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  ORVEL_EXPECT_OK(w->Err());

  auto [ended, cancel_ended] = base::WithCancel(base::Context());
  cancel_ended();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto late, kv_->Watch(ended, "m/"));
  EXPECT_FALSE(NextEntry(*late)) << "a watch opened with an ended context ends at once";
  ORVEL_EXPECT_OK(late->Err());
}

TEST_F(MemoryKVTest, NextGivesTheContextsErrorWhenItEndsFirst) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, kv_->Watch(ctx_, "m/"));
  // This context belongs to the one Next call, while the watch was opened with ctx_, which stays
  // open. Its end is reported as an error, unlike the end of the opening context in the test
  // before.
  auto [next_ctx, cancel] = base::WithTimeout(base::Context(), absl::Milliseconds(20));
  EXPECT_FALSE(w->Next(next_ctx));
  cancel();
  EXPECT_TRUE(base::Is(w->Err(), base::kErrDeadlineExceeded)) << w->Err().ToString();
}

TEST_F(MemoryKVTest, EveryOperationFailsAfterClose) {
  // Opened before the close, since Watch itself fails with kErrClosed afterwards.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, kv_->Watch(ctx_, "m/"));
  ORVEL_ASSERT_OK(kv_->Close());
  EXPECT_FALSE(NextEntry(*w));
  ORVEL_EXPECT_OK(w->Err()) << "the store's close ends its watches without error";

  base::Result<uint64_t> put = kv_->Put(ctx_, "m/a", "x");
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(base::Is(put.error(), coordination::kErrClosed));
  EXPECT_EQ(put.error().Text(), "coordination: closed");
  EXPECT_TRUE(base::Is(kv_->Delete(ctx_, "m/a"), coordination::kErrClosed));
  EXPECT_TRUE(base::Is(kv_->List(ctx_, "m/").status(), coordination::kErrClosed));
  EXPECT_TRUE(base::Is(kv_->Watch(ctx_, "m/").status(), coordination::kErrClosed));
  ORVEL_EXPECT_OK(kv_->Close()) << "a second close";
}

TEST(NewKV, ChoosesTheStoreByLocation) {
  auto clk = std::make_shared<clock::Fake>(kStart);
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto kv, coordination::NewKV(base::Context(), "memory", absl::Seconds(10), clk, {}));
  ORVEL_EXPECT_OK(kv->Put(base::Context(), "a", "b"));
  ORVEL_EXPECT_OK(kv->Close());

  struct Case {
    std::string location;
    std::string error;
  };
  // None of these reaches a server. "Memory" is not the exact word and has no scheme,
  // "localhost:4222" takes the text before the colon as its scheme, and ":4222" has nothing there,
  // so it fails in the parse. The last case shows the password masked and the newline written as
  // an escape in the message.
  const Case cases[] = {
      {"Memory", "coordination: unsupported scheme \"\""},
      {"http://example.org", "coordination: unsupported scheme \"http\""},
      {"localhost:4222", "coordination: unsupported scheme \"localhost\""},
      {":4222", "coordination: parse url \":4222\": missing protocol scheme"},
      {"nats://u:s3cret@h\n:4222",
       "coordination: parse url \"nats://u:xxxxx@h\\n:4222\": invalid control character in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto got = coordination::NewKV(base::Context(), c.location, absl::Seconds(10), clk, {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(NATSKey, MapsSegmentsToTokensAndEscapesTheRest) {
  struct Case {
    std::string key;
    std::string stored;
  };
  // A slash becomes the token separator ".", so a dot inside a segment has to be escaped as "=2E".
  // The escape sign is escaped too: without that, "a=2Eb" would be stored just like "a.b" and the
  // two keys would collide. Other characters are escaped byte by byte, so the two UTF-8 bytes of
  // "é" give "=C3=A9".
  const Case cases[] = {
      {"membership/engine-a", "membership.engine-a"},
      {"membership/web.example.org", "membership.web=2Eexample=2Eorg"},
      {"a/b", "a.b"},
      {"a.b", "a=2Eb"},
      {"a=2Eb", "a=3D2Eb"},
      {"x y*>", "x=20y=2A=3E"},
      {"h\xc3\xa9_1", "h=C3=A9_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ORVEL_ASSERT_OK_AND_ASSIGN(std::string stored, coordination::EncodeNATSKey(c.key));
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(coordination::DecodeNATSKey(stored), c.key);
  }
  EXPECT_EQ(coordination::EncodeNATSPrefix("membership/"), "membership.");
  // "=zz" is not hexadecimal and "=4" is one digit short, so both stay as they are while the dot
  // still turns into a slash.
  EXPECT_EQ(coordination::DecodeNATSKey("a=zz.b=4"), "a=zz/b=4") << "foreign text is kept";
}

// A NATS subject cannot hold an empty token, which "a//b" would become. Only whole keys are
// refused: EncodeNATSPrefix takes "membership/" with its open end.
TEST(NATSKey, RefusesKeysWithAnEmptySegment) {
  for (std::string_view key : {"", "/", "/a", "a/", "a//b"}) {
    SCOPED_TRACE(key);
    base::Result<std::string> got = coordination::EncodeNATSKey(key);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "coordination: invalid key: empty segment");
  }
}

TEST(NATSKey, KeepsPrefixesAndIsOneToOne) {
  // Every key over a small alphabet up to length 4: distinct keys give
  // distinct bucket keys, and prefixes carry over both ways.
  const std::string alphabet = "a./=";
  std::vector<std::string> keys = {""};
  // The list grows while it is walked, shortest keys first, so the loop can stop at the first key
  // of length 4. That gives 1 + 4 + 16 + 64 + 256 = 341 keys. An index is used because push_back
  // may move the elements and invalidate iterators.
  for (size_t i = 0; i < keys.size() && keys[i].size() < 4; ++i) {
    for (char c : alphabet) keys.push_back(keys[i] + c);
  }
  std::map<std::string, std::string> seen;
  for (const std::string& k : keys) {
    const std::string stored = coordination::EncodeNATSPrefix(k);
    EXPECT_EQ(coordination::DecodeNATSKey(stored), k);
    // On a duplicate, emplace keeps the earlier entry, so it->second names the key that already
    // gave this stored form.
    auto [it, fresh] = seen.emplace(stored, k);
    EXPECT_TRUE(fresh) << k << " and " << it->second << " both give " << stored;
  }
  for (const std::string& k : keys) {
    for (const std::string& p : keys) {
      const bool prefix = k.starts_with(p);
      // Compared in both directions over all 341 x 341 pairs: a prefix lost in encoding would hide
      // keys from a search by stored prefix, and one gained would let foreign keys in. ASSERT
      // stops at the first mismatch rather than reporting thousands.
      const bool stored_prefix =
          coordination::EncodeNATSPrefix(k).starts_with(coordination::EncodeNATSPrefix(p));
      ASSERT_EQ(prefix, stored_prefix) << p << " of " << k;
    }
  }
}

}  // namespace
