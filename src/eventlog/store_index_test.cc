/*
 * Exercises the type index of the event store from outside: its backfill at open, the per-kind
 * reads that merge by sequence number, and the compaction that deletes events together with their
 * index entries. The store tests append through the fixture's log and read back through streams,
 * and they look at probe_ to see how many operations each commit held and whether it was
 * synchronous. Tests that touch the raw keys close the log first and open it again afterwards. The
 * last tests run the compaction service on a fake clock, first against a scripted compactor and
 * then against a real transport.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "clock/fake.h"
#include "eventlog/compaction.h"
#include "eventlog/log.h"
#include "eventlog/store_format.h"
#include "eventlog/store_kv.h"
#include "eventlog/store_testing.h"
#include "eventlog/store_transport.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace eventlog = orvel::eventlog;
namespace store = orvel::eventlog::store;
using eventlog::Event;
using eventlog::Payload;
using eventlog::Retention;
using eventlog::testing::Changed;
using eventlog::testing::Check;
using eventlog::testing::Handler;
using eventlog::testing::kNow;
using eventlog::testing::kStamp;
using eventlog::testing::Reach;
using eventlog::testing::Retired;
using eventlog::testing::ScannedOf;
using eventlog::testing::Seqs;
using Commit = eventlog::testing::StoreProbe::Commit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr absl::Duration kWeek = absl::Hours(24 * 7);

class StoreIndexTest : public eventlog::testing::StoreTest {
 protected:
  // The index keys in the store, which must be closed.
  std::vector<std::string> IndexKeys() {
    std::vector<std::string> out;
    for (const auto& [key, value] : eventlog::testing::Dump(dir_)) {
      // The marker of a complete index lies under 0x00 and is not among these keys, so a test that
      // strips the index has to delete it separately.
      if (key[0] == store::kIndexPrefix) out.push_back(key);
    }
    return out;
  }
};

TEST_F(StoreIndexTest, BackfillsAStoreWrittenWithoutTheIndexInBatches) {
  OpenLog();
  // 2500 events, every fifth a state change.
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<Payload> payloads;
    // 500 is a multiple of 5, so the pattern runs on across the batches: the state changes are
    // events 5, 10 and so on to 2500, which makes 500 of them and 2000 checks.
    for (int i = 0; i < 500; ++i) payloads.push_back(i % 5 == 4 ? Changed() : Check());
    Append(std::move(payloads));
  }
  CloseLog();
  // Take the store back to before the index existed.
  store::KVBatch strip;
  for (const std::string& key : IndexKeys()) strip.Delete(key);
  // DiskIndexBuilt looks only at whether the marker is present. If it stayed, the next open would
  // take the emptied index for a complete one and build nothing.
  strip.Delete(store::kIndexMarkerKey);
  eventlog::testing::Poke(dir_, strip);
  ASSERT_THAT(IndexKeys(), IsEmpty());

  auto sink = std::make_shared<base::log::MemorySink>();
  const base::log::Logger logger = base::log::NewLogger(sink, {.format = base::log::Format::kJSON});
  const auto logged = [&](std::string_view text) {
    int n = 0;
    for (const std::string& line : sink->Lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  // The probe has also counted the commits of the appends above, so only those after this point
  // belong to the backfill.
  const size_t before = probe_->commits().size();
  ORVEL_ASSERT_OK_AND_ASSIGN(t_, Open(nullptr, logger));
  const std::vector<Commit> commits = probe_->commits();
  // The 2500 entries go out as 1000, 1000 and 500, and the marker joins the last batch to make
  // 501. Only that batch is synchronous: the marker must not become durable without the entries
  // before it.
  EXPECT_THAT(std::vector<Commit>(commits.begin() + before, commits.end()),
              ElementsAre(Commit{1000, false}, Commit{1000, false}, Commit{501, true}));
  EXPECT_EQ(logged(R"("level":"INFO","msg":"eventlog: building type index")"), 1);
  EXPECT_EQ(logged(R"("msg":"eventlog: type index built","count":2500)"), 1);
  EXPECT_EQ(LastSeq(), 2500u);

  const std::vector<Event> changes = ReadAll({.types = {"state_changed"}});
  ASSERT_EQ(changes.size(), 500u);
  EXPECT_EQ(changes.front(), eventlog::NewEvent(5, kStamp, Changed()));
  EXPECT_EQ(changes.back().seq, 2500u);
  EXPECT_EQ(ReadAll({.types = {"check_executed"}}).size(), 2000u);
  CloseLog();

  ORVEL_ASSERT_OK_AND_ASSIGN(t_, Open(nullptr, logger));
  EXPECT_EQ(logged("building type index"), 1) << "a second open builds nothing";
  EXPECT_EQ(probe_->commits().size(), commits.size());
}

TEST_F(StoreIndexTest, PerKindReadMergesTheWantedKindsBySequence) {
  OpenLog();
  // 1 check, 2 change, 3 reach, 4 retired, 5 check, 6 change, 7 handler, 8 reach, 9 check
  Append({Check("1"), Changed(), Reach(), Retired(), Check("5")});
  Append({Changed(), Handler(), Reach(), Check("9")});
  // "state_changed" is named twice on purpose of the check below: the stream keeps each kind once,
  // or events 2 and 6 would come out twice. Events 4 and 7 are of kinds not asked for.
  const std::vector<Event> events = ReadAll(
      {.types = {"state_changed", "check_executed", "state_changed", "reachability_changed"}});
  EXPECT_THAT(Seqs(events), ElementsAre(1, 2, 3, 5, 6, 8, 9));
  EXPECT_EQ(events[0], eventlog::NewEvent(1, kStamp, Check("1")));
  EXPECT_EQ(events[2], eventlog::NewEvent(3, kStamp, Reach()));
  // The position is exclusive: event 5 is a check, yet reading after 5 starts with 8.
  EXPECT_THAT(Seqs(ReadAll({.seq = 5, .types = {"reachability_changed", "check_executed"}})),
              ElementsAre(8, 9));
  EXPECT_THAT(Seqs(ReadAll({.seq = 9, .types = {"check_executed"}})), IsEmpty());
  // "check" is not a prefix of "check_executed" here.
  EXPECT_THAT(Seqs(ReadAll({.types = {"check", "handler_executed"}})), ElementsAre(7));

  ORVEL_ASSERT_OK_AND_ASSIGN(auto s, t_->Reader(ctx_, {.seq = 4, .types = {"handler_executed"}}));
  ASSERT_TRUE(s->Next(ctx_));
  EXPECT_EQ(s->Data(), eventlog::NewEvent(7, kStamp, Handler()));
  // While an event is handed out, the scanned number stays one below it, here 7 - 1. Only the next
  // call, which finds no more entries, moves it to the last number of the log.
  EXPECT_EQ(ScannedOf(*s), 6u);
  EXPECT_FALSE(s->Next(ctx_));
  ORVEL_EXPECT_OK(s->Err());
  EXPECT_EQ(ScannedOf(*s), 9u) << "the end of the log, whatever its kind";
  ORVEL_EXPECT_OK(s->Close());
}

TEST_F(StoreIndexTest, AFollowingPerKindReaderSkipsOtherKindsAndWaitsAgain) {
  OpenLog();
  Append({Check(), Changed()});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto s, t_->Reader(ctx, {.follow = true, .types = {"state_changed"}}));
  ASSERT_TRUE(s->Next(ctx));
  EXPECT_EQ(s->Data().seq, 2u);
  auto next = std::async(std::launch::async, [&, ctx = ctx] {
    // Data is read on the thread that called Next. Numbers start at 1, so 0 can stand for a failed
    // read.
    const bool ok = s->Next(ctx);
    return ok ? s->Data().seq : 0;
  });
  while (ScannedOf(*s) != 2) std::this_thread::yield();
  // After event 2 was handed out the scanned number was 1, so seeing 2 means the second Next has
  // run out of entries. It stores that number and takes its wake signal under one lock, which is
  // why the test can append from here on without racing the wait.
  Append({Check(), Check()});
  // Woken, it finds nothing of its kind and waits with the new end scanned.
  while (ScannedOf(*s) != 4) std::this_thread::yield();
  // A zero wait only asks for the state: the reader has looked at events 3 and 4 and must still be
  // blocked.
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  Append({Check(), Changed()});
  EXPECT_EQ(next.get(), 6u);

  // Handing out event 6 put the scanned number back to 5, so the loop below ends only when this
  // new call has reached the end of the log.
  auto cancelled = std::async(std::launch::async, [&, ctx = ctx] { return s->Next(ctx); });
  while (ScannedOf(*s) != 6) std::this_thread::yield();
  cancel();
  EXPECT_FALSE(cancelled.get());
  EXPECT_TRUE(base::Is(s->Err(), base::kErrCanceled));
  ORVEL_EXPECT_OK(s->Close());
}

TEST_F(StoreIndexTest, CompactDeletesWhatIsOlderThanItsKindsRetention) {
  OpenLog();
  const absl::Duration ns = absl::Nanoseconds(1);
  Append({
      Check("kept", kNow - kWeek),             // 1: exactly a week old
      Check("gone", kNow - kWeek - ns),        // 2
      Changed(kNow - 10 * kWeek),              // 3: state changes have no retention here
      Reach(kNow - absl::Hours(2)),            // 4
      Handler(kNow - absl::Hours(25)),         // 5
      Retired(kNow - 100 * kWeek),             // 6: never aged out
      Check("zero time", base::Time()),        // 7: the oldest there is
      Reach(kNow - absl::Minutes(59)),         // 8
      Check("future", kNow + absl::Hours(1)),  // 9
  });
  ORVEL_ASSERT_OK_AND_ASSIGN(int deleted, t_->Compact(ctx_,
                                                      {.check_executed = kWeek,
                                                       .state_changed = absl::ZeroDuration(),
                                                       .reachability_changed = absl::Hours(1),
                                                       .handler_executed = absl::Hours(24)},
                                                      kNow));
  // The four are 2, 4, 5 and 7. Event 1 stays because its age equals the retention and only older
  // events go, and event 9 stays because its time lies ahead of the pass.
  EXPECT_EQ(deleted, 4);
  EXPECT_THAT(Seqs(ReadAll()), ElementsAre(1, 3, 6, 8, 9));
  EXPECT_THAT(
      Seqs(ReadAll({.types = {"check_executed", "reachability_changed", "handler_executed"}})),
      ElementsAre(1, 8, 9));
  EXPECT_EQ(LastSeq(), 9u);
  EXPECT_EQ(probe_->commits().back(), (Commit{8, true})) << "4 events and their 4 entries";

  // Deleting the newest events takes no number back, also across a reopen.
  ORVEL_ASSERT_OK_AND_ASSIGN(deleted, t_->Compact(ctx_,
                                                  {.check_executed = absl::Nanoseconds(1),
                                                   .reachability_changed = absl::Nanoseconds(1)},
                                                  kNow + absl::Hours(2)));
  // Two hours on, events 1, 8 and 9 are all older than a nanosecond, the one from the future
  // included. State changes have no retention set here, so 3 stays, as does the retired event 6.
  EXPECT_EQ(deleted, 3);
  EXPECT_THAT(Seqs(ReadAll()), ElementsAre(3, 6));
  Append({Check("newest", kNow)});
  EXPECT_EQ(LastSeq(), 10u);
  ORVEL_ASSERT_OK_AND_ASSIGN(
      deleted, t_->Compact(ctx_, {.check_executed = absl::Nanoseconds(1)}, kNow + kWeek));
  EXPECT_EQ(deleted, 1);
  // The highest event left is now 6, so the 10 cannot be derived from the events that remain. It
  // has to outlive them, or numbers would be given out twice.
  EXPECT_EQ(LastSeq(), 10u);
  CloseLog();
  // One entry each for events 3 and 6: retired events are indexed too, though no retention applies
  // to them.
  EXPECT_EQ(IndexKeys().size(), 2u);
  OpenLog();
  Append({Check()});
  EXPECT_THAT(Seqs(ReadAll()), ElementsAre(3, 6, 11));
}

TEST_F(StoreIndexTest, CompactWithoutRetentionWritesNothing) {
  OpenLog();
  Append({Check("old", kNow - 10 * kWeek), Changed(kNow - 10 * kWeek)});
  const size_t before = probe_->commits().size();
  // Neither an unset nor a negative retention deletes anything. Read literally, a negative one
  // would put the cutoff in the future and take both events.
  for (const Retention& r : {Retention{}, Retention{.check_executed = -kWeek,
                                          .state_changed = -absl::Hours(1),
                                          .reachability_changed = -absl::Nanoseconds(1),
                                          .handler_executed = -kWeek}}) {
    ORVEL_ASSERT_OK_AND_ASSIGN(int deleted, t_->Compact(ctx_, r, kNow));
    EXPECT_EQ(deleted, 0);
  }
  // The commit count shows more than the zero results do: a pass with nothing to delete must not
  // write an empty batch either.
  EXPECT_EQ(probe_->commits().size(), before);
  EXPECT_THAT(Seqs(ReadAll()), ElementsAre(1, 2));
}

TEST_F(StoreIndexTest, ACancelledOrFailedPassDeletesNothing) {
  OpenLog();
  Append({Changed(kNow - 10 * kWeek), Check("old", kNow - 10 * kWeek)});
  const size_t before = probe_->commits().size();
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  // No entry of a kind with a retention: nothing to stop at.
  ORVEL_ASSERT_OK_AND_ASSIGN(int deleted,
                             t_->Compact(cancelled, {.reachability_changed = kWeek}, kNow));
  EXPECT_EQ(deleted, 0);
  // Both kinds have an old entry this time, so the pass meets the cancelled context and returns
  // its error instead of a count.
  base::Result<int> stopped =
      t_->Compact(cancelled, {.check_executed = kWeek, .state_changed = kWeek}, kNow);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(base::Is(stopped.error(), base::kErrCanceled));
  EXPECT_EQ(probe_->commits().size(), before);

  // Makes the next commit fail, which is the one the pass uses to apply its deletions.
  probe_->FailCommits(1);
  base::Result<int> failed = t_->Compact(ctx_, {.check_executed = kWeek}, kNow);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "eventlog: compact: apply: injected failure");
  EXPECT_THAT(Seqs(ReadAll()), ElementsAre(1, 2));
  // Reading by kind goes through the index and the read above does not, so together they show that
  // the failed commit removed neither the event nor its entry.
  EXPECT_THAT(Seqs(ReadAll({.types = {"check_executed"}})), ElementsAre(2));
}

TEST_F(StoreIndexTest, APerKindReaderReadsOnThroughACompactionPass) {
  OpenLog();
  Append({Check("a", kNow - 2 * kWeek), Check("b", kNow - 2 * kWeek), Check("c", kNow)});
  // The stream takes its snapshot when it is opened, so it has to be opened before the pass for
  // the reads below to find event 2.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto s, t_->Reader(ctx_, {.types = {"check_executed"}}));
  ASSERT_TRUE(s->Next(ctx_));
  ORVEL_ASSERT_OK_AND_ASSIGN(int deleted, t_->Compact(ctx_, {.check_executed = kWeek}, kNow));
  EXPECT_EQ(deleted, 2);
  // The stream's snapshot still holds event 2, which the pass removed.
  ASSERT_TRUE(s->Next(ctx_)) << s->Err().ToString();
  EXPECT_EQ(s->Data(), eventlog::NewEvent(2, kStamp, Check("b", kNow - 2 * kWeek)));
  ASSERT_TRUE(s->Next(ctx_));
  EXPECT_EQ(s->Data().seq, 3u);
  EXPECT_FALSE(s->Next(ctx_));
  ORVEL_EXPECT_OK(s->Err());
  ORVEL_EXPECT_OK(s->Close());
  // A reader opened after the pass takes a new snapshot and sees only what was kept.
  EXPECT_THAT(Seqs(ReadAll({.types = {"check_executed"}})), ElementsAre(3));
}

TEST_F(StoreIndexTest, CloseWaitsForARunningPass) {
  OpenLog();
  std::vector<Payload> payloads;
  for (int i = 0; i < 2000; ++i) payloads.push_back(Check("old", kNow - 2 * kWeek));
  Append(std::move(payloads));
  // The pass and Close race, and either may come first. The test accepts both orders and checks
  // only that the outcome fits one of them.
  auto pass = std::async(std::launch::async,
                         [&] { return t_->Compact(ctx_, {.check_executed = kWeek}, kNow); });
  ORVEL_ASSERT_OK(t_->Close());
  // The pass either ran to its end before the store closed or found it closed.
  base::Result<int> result = pass.get();
  if (result.ok()) {
    // A pass that succeeds must have deleted all 2000 events; a smaller count would mean that
    // Close cut it short.
    EXPECT_EQ(*result, 2000);
  } else {
    EXPECT_TRUE(base::Is(result.error(), eventlog::kErrLogClosed)) << result.error().Text();
  }
  // The lambda calls through t_, so the transport may go only after pass.get() has returned.
  t_.reset();
}

// A compactor whose passes a test scripts and watches.
class ScriptedCompactor : public eventlog::Compactor {
 public:
  // Records the call and then returns the next scripted result, or 0 once the script is used up,
  // so a service may run more passes than were scripted.
  base::Result<int> Compact(const base::Context&, const Retention& retention,
                            base::Time now) override {
    orvel::base::MutexLock lock(mu_);
    calls_.push_back({retention, now});
    cv_.NotifyAll();
    if (results_.empty()) return 0;
    base::Result<int> r = results_.front();
    results_.erase(results_.begin());
    return r;
  }
  void Script(std::vector<base::Result<int>> results) {
    orvel::base::MutexLock lock(mu_);
    results_ = std::move(results);
  }
  // The times of the passes, once there are n.
  std::vector<base::Time> WaitCalls(size_t n) {
    orvel::base::MutexLock lock(mu_);
    // Blocks without a time limit until the passes have started. A pass is counted before its
    // result is returned, so the service may not have logged it yet when this returns.
    cv_.Wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return calls_.size() >= n; });
    std::vector<base::Time> out;
    for (const auto& [r, now] : calls_) out.push_back(now);
    return out;
  }
  Retention retention_of_first() {
    orvel::base::MutexLock lock(mu_);
    // Throws when no pass has run, so call WaitCalls(1) first.
    return calls_.at(0).first;
  }

 private:
  // Guards calls_ and results_: the service calls Compact on its own thread while the test scripts
  // and waits on another.
  orvel::base::Mutex mu_;
  orvel::base::CondVar cv_;
  std::vector<std::pair<Retention, base::Time>> calls_;
  std::vector<base::Result<int>> results_;
};

TEST(CompactionService, PassesAtStartThenEveryIntervalAndLogsTheOutcome) {
  ScriptedCompactor c;
  // One result for each way a pass can end: events deleted, a failure, nothing to delete. The
  // third pass also shows that a failure does not stop the loop.
  c.Script({base::Result<int>(3), base::Error("eventlog: compact: apply: disk full"),
            base::Result<int>(0)});
  auto clk = std::make_shared<clock::Fake>(kNow);
  auto sink = std::make_shared<base::log::MemorySink>();
  const Retention retention{.check_executed = kWeek};
  auto svc = eventlog::NewCompactionService(
      c, retention, absl::Minutes(10), clk,
      base::log::NewLogger(sink, {.format = base::log::Format::kJSON}));
  const base::Context background;
  auto [ctx, cancel] = base::WithCancel(background);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return svc->RunLoop(ctx); });

  EXPECT_THAT(c.WaitCalls(1), ElementsAre(kNow));
  EXPECT_EQ(c.retention_of_first().check_executed, kWeek);
  // Wait for the service to arm its timer before moving the clock. If the clock moved first, the
  // timer would start from the later time and the next pass would not come due.
  ORVEL_ASSERT_OK(clk->WaitForTimers(background, 1));
  clk->Advance(absl::Minutes(10));
  EXPECT_THAT(c.WaitCalls(2), ElementsAre(kNow, kNow + absl::Minutes(10)));
  ORVEL_ASSERT_OK(clk->WaitForTimers(background, 1));
  clk->Advance(absl::Minutes(10));
  EXPECT_EQ(c.WaitCalls(3).size(), 3u);
  // A timer armed again means the third pass is over and its outcome handled, so the log lines
  // read below are final.
  ORVEL_ASSERT_OK(clk->WaitForTimers(background, 1));
  cancel();
  EXPECT_TRUE(base::Is(run.get(), base::kErrCanceled));

  const std::vector<std::string> lines = sink->Lines();
  // Three passes but two lines: the one that deleted nothing is not logged.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"INFO","msg":"event log compaction","deleted":3)"));
  EXPECT_THAT(lines[1], HasSubstr(R"("level":"ERROR","msg":"event log compaction",)"
                                  R"("error":"eventlog: compact: apply: disk full")"));
}

TEST(CompactionService, RunsTheStoresPasses) {
  orvel::testutil::TempDir tmp;
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto t,
      eventlog::NewDiskTransport(tmp.Join("events"), eventlog::NewCodec("json").value(), {}));
  const base::Context background;
  {
    // The block ends the writer's life before the service starts its pass.
    auto w = t->Writer(background).value();
    // The event goes in with number 0 and the transport assigns the real one: LastSeq is 1 at the
    // end, even though the pass has deleted the event by then.
    ORVEL_ASSERT_OK(
        w->Write(background, eventlog::NewEvent(0, kStamp, Check("old", kNow - 2 * kWeek))));
    ORVEL_ASSERT_OK(w->Flush(background));
  }
  auto clk = std::make_shared<clock::Fake>(kNow);
  auto sink = std::make_shared<base::log::MemorySink>();
  // With a zero interval the service still makes its first pass and then arms a timer, which is
  // what WaitForTimers sees. The clock is not advanced in this test.
  auto svc = eventlog::NewCompactionService(
      *t, {.check_executed = kWeek}, absl::ZeroDuration(), clk,
      base::log::NewLogger(sink, {.format = base::log::Format::kJSON}));
  auto [ctx, cancel] = base::WithCancel(background);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return svc->RunLoop(ctx); });
  ORVEL_ASSERT_OK(clk->WaitForTimers(background, 1));
  cancel();
  EXPECT_TRUE(base::Is(run.get(), base::kErrCanceled));
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0], HasSubstr(R"("msg":"event log compaction","deleted":1)"));
  EXPECT_EQ(t->LastSeq(background).value(), 1u);
  ORVEL_EXPECT_OK(t->Close());
}

}  // namespace
