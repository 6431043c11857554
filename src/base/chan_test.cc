/*
 * Exercises cancellation contexts, blocking channels and select with real threads and real time.
 * The context cases pin down how an end travels to derived contexts, which of several ends wins
 * and which error is then reported. Many of the channel and select cases let one thread block
 * while another sends, receives, closes or lets a deadline pass, and join before reading plain
 * variables the other thread wrote. The short sleeps only make it likely that a thread is already
 * blocked; the expected results hold even if it is not.
 */
#include "base/chan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace {

namespace base = orvel::base;
using base::Chan;
using base::Context;

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = base::WithCancel(Context::Background());
  auto [child, cancel_child] = base::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = base::WithCancel(child);
  // Ending the middle of a three-level chain shows both directions at once: the grandchild ends
  // through the child's recursive cancel, while the parent merely drops its link to the child.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(base::Is(grandchild.Err(), base::kErrCanceled));
  EXPECT_EQ(grandchild.Err().error().Text(), "context canceled");
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  // A child of a done parent is done at once.
  auto [late, cancel_late] = base::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  // Both contexts are already done here, so these calls return at the first check and change
  // nothing.
  cancel_grandchild();
  cancel_late();
}

TEST(Context, CauseIsKeptAndErrStaysCanceled) {
  const base::Error cause("membership: heartbeat failing");
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_TRUE(ctx.Cause().ok());
  cancel.Cancel(cause);
  // The first end fixes both the error and the cause, so this later call must leave no trace in
  // either.
  cancel.Cancel(base::Error("second cause is ignored"));
  EXPECT_TRUE(base::Is(ctx.Err(), base::kErrCanceled));
  EXPECT_TRUE(base::Is(ctx.Cause(), cause));
}

TEST(Context, DeadlineExceeded) {
  auto [parent, cancel_parent] = base::WithTimeout(Context::Background(), absl::Milliseconds(20));
  // Asking for an hour under a 20 ms parent yields the parent's deadline. No timer is armed for
  // the child, which ends only because the parent's cancel reaches it.
  auto [child, cancel_child] = base::WithTimeout(parent, absl::Hours(1));
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());  // the earlier one wins
  EXPECT_TRUE(child.WaitFor(absl::Seconds(10)));
  EXPECT_TRUE(base::Is(parent.Err(), base::kErrDeadlineExceeded));
  EXPECT_TRUE(base::Is(child.Err(), base::kErrDeadlineExceeded));
  EXPECT_EQ(child.Err().error().Text(), "context deadline exceeded");
  cancel_child();
  cancel_parent();
  // The background context never ends, so the wait runs out its millisecond and returns false.
  EXPECT_FALSE(Context::Background().WaitFor(absl::Milliseconds(1)));
}

TEST(Context, ExpireEndsLikeADeadline) {
  auto [parent, cancel_parent] = base::WithCancel(Context::Background());
  auto [ctx, expire] = base::WithCancel(parent);
  auto [child, cancel_child] = base::WithCancel(ctx);
  // Expiring records the deadline error although no deadline was set, and passes the same error
  // down to the child.
  expire.Expire();
  expire.Cancel();  // the first end stays
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(base::Is(ctx.Err(), base::kErrDeadlineExceeded));
  EXPECT_TRUE(base::Is(child.Err(), base::kErrDeadlineExceeded));
  cancel_child();
  cancel_parent();
}

TEST(Context, AfterFuncRunsOnceWhenDoneAndNotWhenStopped) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Room for four values lets an unwanted extra run show up as an extra value instead of being
  // dropped by TrySend.
  Chan<int> ran(4);
  auto h1 = ctx.AfterFunc([&] { ran.TrySend(1); });
  auto h2 = ctx.AfterFunc([&] { ran.TrySend(2); });
  // The context is not done yet, so the callback is still registered and can be withdrawn.
  EXPECT_TRUE(h2.Stop());
  EXPECT_FALSE(ran.TryRecv().has_value());
  cancel();
  cancel();
  EXPECT_EQ(*ran.Recv(Context::Background()), 1);
  // Cancelling took the callback out of the context's list, so there is nothing left to stop and
  // the result is false.
  EXPECT_FALSE(h1.Stop());
  // Registered on a done context: runs at once.
  ctx.AfterFunc([&] { ran.TrySend(3); });
  EXPECT_EQ(*ran.Recv(Context::Background()), 3);
  // Leaves time for a wrong second run, or for the stopped callback, to arrive before the channel
  // is checked for leftovers.
  absl::SleepFor(absl::Milliseconds(20));
  EXPECT_FALSE(ran.TryRecv().has_value());
}

TEST(Context, DoneFlagFollowsCancellationFromAbove) {
  EXPECT_FALSE(Context::Background().DoneFlag().load());
  auto [parent, cancel_parent] = base::WithCancel(Context::Background());
  auto [child, cancel_child] = base::WithTimeout(parent, absl::Hours(1));
  // The reference points into the child's shared state, so it stays usable only while a handle to
  // that state lives. Here child and its canceler both hold one.
  const std::atomic<bool>& flag = child.DoneFlag();
  EXPECT_FALSE(flag.load());
  cancel_parent();
  EXPECT_TRUE(flag.load());
  cancel_child();
}

// A key is identified by its address, not by its type or content. The first two have the same type
// precisely so that the test can show they do not collide.
const base::ContextKey<std::string> kNameKey;
const base::ContextKey<std::string> kOtherKey;
const base::ContextKey<bool> kFlagKey;

TEST(Context, ValuesAreTypedByKeyAndInherited) {
  EXPECT_EQ(base::ValueOf(Context::Background(), kNameKey), nullptr);
  Context named = base::WithValue(Context::Background(), kNameKey, std::string("alice"));
  Context flagged = base::WithValue(named, kFlagKey, true);
  auto [child, cancel] = base::WithTimeout(flagged, absl::Hours(1));
  // This adds a node in front of the inherited ones: a lookup of the name from renamed meets
  // \"bob\" first, while child and named still start at older nodes and find \"alice\".
  Context renamed = base::WithValue(child, kNameKey, std::string("bob"));

  ASSERT_NE(base::ValueOf(child, kNameKey), nullptr);
  EXPECT_EQ(*base::ValueOf(child, kNameKey), "alice");
  EXPECT_TRUE(*base::ValueOf(child, kFlagKey));
  EXPECT_EQ(*base::ValueOf(renamed, kNameKey), "bob");
  EXPECT_EQ(*base::ValueOf(named, kNameKey), "alice");  // the parent is unchanged
  EXPECT_EQ(base::ValueOf(named, kFlagKey), nullptr);
  // Keys of the same type stay apart.
  EXPECT_EQ(base::ValueOf(renamed, kOtherKey), nullptr);
  cancel();
}

TEST(Context, ValueChildEndsWithItsParent) {
  auto [parent, cancel] = base::WithTimeout(Context::Background(), absl::Hours(1));
  // Adding a value creates no new cancellation state. Parent and child share one, which is why the
  // deadlines are equal and cancelling the parent ends the child without any propagation.
  Context child = base::WithValue(parent, kFlagKey, true);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(base::Is(child.Err(), base::kErrCanceled));
}

TEST(Chan, BlockedRecvReturnsPromptlyOnCancel) {
  Chan<int> ch;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::atomic<int64_t> returned_ns{0};
  absl::Time cancelled_at;
  // The init capture gives the thread its own copy of the context handle, while the channel and
  // the atomic are shared by reference.
  std::thread t([&, ctx = ctx] {
    auto r = ch.Recv(ctx);
    returned_ns = absl::ToUnixNanos(absl::Now());
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.status(), base::kErrCanceled));
  });
  absl::SleepFor(absl::Milliseconds(20));
  // Taken before the cancel, so a correct receiver cannot return earlier than this instant. A Recv
  // that returned without waiting for the cancel would fail the lower bound.
  cancelled_at = absl::Now();
  cancel();
  t.join();
  // Woken by the cancellation, not by a poll that happens to come by; the
  // bound leaves room for a busy machine's scheduler.
  EXPECT_GE(absl::FromUnixNanos(returned_ns), cancelled_at);
  EXPECT_LT(absl::FromUnixNanos(returned_ns) - cancelled_at, absl::Seconds(5));
}

TEST(Chan, UnbufferedSendCompletesOnlyWhenReceived) {
  Chan<std::string> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    // An ASSERT inside a thread's lambda returns from that lambda only, not from the test.
    ASSERT_TRUE(ch.Send(Context::Background(), "hello").ok());
    sent = true;
  });
  absl::SleepFor(absl::Milliseconds(30));
  // With no receiver, Send has to be still blocked, so the flag set after it must be false.
  EXPECT_FALSE(sent.load());
  EXPECT_FALSE(ch.TrySend("no receiver waits"));
  auto got = ch.Recv(Context::Background());
  // Receiving the value does not mean that the sender has already run its next statement. The join
  // makes sure the flag has been set before it is checked.
  sender.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "hello");
  EXPECT_TRUE(sent.load());
}

TEST(Chan, UnbufferedSendGivesUpOnCancelAndDeliversNothing) {
  Chan<int> ch;
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), absl::Milliseconds(10));
  EXPECT_TRUE(base::Is(ch.Send(ctx, 1), base::kErrDeadlineExceeded));
  // The timed-out send must have withdrawn its offer; otherwise this receive would still find the
  // 1.
  EXPECT_FALSE(ch.TryRecv().has_value());
  cancel();
}

TEST(Chan, BufferedSendBlocksWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(Context::Background(), 2).ok());
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), absl::Milliseconds(10));
  // The abandoned 3 must not enter the buffer later. If it did, it would take the slot needed by
  // the next send of 3.
  EXPECT_TRUE(base::Is(ch.Send(ctx, 3), base::kErrDeadlineExceeded));
  cancel();
  std::thread t([&] { EXPECT_TRUE(ch.Send(Context::Background(), 3).ok()); });
  // Taking the 1 frees exactly one slot, and the join below comes before any further receive, so
  // the blocked send has to complete on that room alone.
  EXPECT_EQ(*ch.Recv(Context::Background()), 1);
  t.join();
  EXPECT_EQ(*ch.Recv(Context::Background()), 2);
  EXPECT_EQ(*ch.Recv(Context::Background()), 3);
}

// Draining in one call keeps order, stops at max, appends to what the
// caller holds and wakes a sender blocked on the full channel and one parked
// on an unbuffered one.
TEST(Chan, TryRecvManyTakesInOrderUpToMaxAndWakesSenders) {
  Chan<int> full(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(full.TrySend(i));
  std::thread blocked([&] { EXPECT_TRUE(full.Send(Context::Background(), 4).ok()); });
  // Starts with one element so that a drain which replaced the contents instead of appending would
  // be noticed.
  std::vector<int> out = {0};
  EXPECT_EQ(full.TryRecvMany(out, 2), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  blocked.join();  // hangs unless the drain made room known
  // The 3 left behind by the limit of two, plus the 4 from the released sender, make two values,
  // although ten were allowed.
  EXPECT_EQ(full.TryRecvMany(out, 10), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(full.TryRecvMany(out, 10), 0u);

  Chan<int> unbuffered;
  std::thread offered([&] { EXPECT_TRUE(unbuffered.Send(Context::Background(), 7).ok()); });
  // The sender may not have offered its value yet, so the drain below is repeated until it yields
  // something.
  std::vector<int> got;
  while (unbuffered.TryRecvMany(got, 5) == 0) absl::SleepFor(absl::Milliseconds(1));
  offered.join();
  EXPECT_EQ(got, (std::vector<int>{7}));
  unbuffered.Close();
  EXPECT_EQ(unbuffered.TryRecvMany(got, 5), 0u);
}

// The buffer grows while values wrap around its end; strings too long for
// their inline room show that values are moved, not lost or doubled.
TEST(Chan, BufferKeepsOrderWhileItWrapsAndGrows) {
  Chan<std::string> ch(64);
  // Each value is distinct and well beyond a short string's inline room: 27 gives forty times the
  // letter b followed by \"27\".
  const auto value = [](int i) { return std::string(40, 'a' + i % 26) + std::to_string(i); };
  int sent = 0, received = 0;
  // Round r sends r + 3 values and receives r + 1, a gain of two per round. The 12 rounds send 102
  // and receive 78, leaving 24. The peak is 22 + 14 = 36 in the last round, below the capacity of
  // 64, so no TrySend may fail.
  for (int round = 0; round < 12; ++round) {
    // Send more than is received each round, so the buffer grows while its
    // head is away from the front of its memory.
    for (int i = 0; i < round + 3; ++i) ASSERT_TRUE(ch.TrySend(value(sent++)));
    for (int i = 0; i < round + 1; ++i) {
      std::optional<std::string> v = ch.TryRecv();
      ASSERT_TRUE(v.has_value());
      ASSERT_EQ(*v, value(received++));
    }
  }
  EXPECT_EQ(ch.Len(), static_cast<size_t>(sent - received));
  std::vector<std::string> rest;
  // The limit of 100 is above the 24 values left, so one call has to empty the channel.
  ch.TryRecvMany(rest, 100);
  ASSERT_EQ(rest.size(), static_cast<size_t>(sent - received));
  for (const std::string& v : rest) EXPECT_EQ(v, value(received++));
}

TEST(Chan, TrySendManyBuffersWhatFitsAndLeavesTheRest) {
  Chan<std::string> ch(3);
  ASSERT_TRUE(ch.TrySend("a"));
  std::vector<std::string> values = {"b", "c", "d"};
  // One of three slots is taken, so \"b\" and \"c\" fit and \"d\" does not. The return value tells
  // the caller where the unsent tail begins.
  EXPECT_EQ(ch.TrySendMany(values), 2u);
  EXPECT_EQ(values[2], "d");  // not sent, not moved from
  EXPECT_EQ(ch.TrySendMany(std::span(values).subspan(2)), 0u);
  std::vector<std::string> got;
  ch.TryRecvMany(got, 10);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));

  Chan<std::string> unbuffered;
  // An unbuffered channel has no slots, and no receiver is waiting here, so nothing can be handed
  // over.
  EXPECT_EQ(unbuffered.TrySendMany(values), 0u);
  // The channel was drained above and has room again, so the zero that follows comes from the
  // close and not from a full buffer.
  ch.Close();
  EXPECT_EQ(ch.TrySendMany(values), 0u);
}

// A sender with more values than room keeps them in order while a reader
// drains; an ended context or a close stops it, the unsent values intact.
TEST(Chan, SendManyWaitsForRoomAndStopsOnCancelOrClose) {
  Chan<std::string> ch(2);
  std::vector<std::string> values;
  for (int i = 0; i < 50; ++i) values.push_back("value " + std::to_string(i));
  std::vector<std::string> got;
  std::thread reader([&] {
    while (got.size() < 50) {
      base::Result<std::string> v = ch.Recv(Context::Background());
      ASSERT_TRUE(v.ok());
      got.push_back(*v);
    }
  });
  // Sending may move from the elements, so a copy goes out and the originals stay available for
  // comparison.
  std::vector<std::string> sent = values;
  // Fifty values through two slots force the call to wait for the reader again and again, and it
  // may return only once the last value is accepted.
  EXPECT_TRUE(ch.SendMany(Context::Background(), sent).ok());
  reader.join();
  EXPECT_EQ(got, values);

  // \"x\" and \"y\" fill the empty buffer and \"z\" waits until the deadline. The call reports an
  // error although two values were sent, so an error does not mean that nothing was delivered.
  std::vector<std::string> three = {"x", "y", "z"};
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), absl::Milliseconds(10));
  EXPECT_TRUE(base::Is(ch.SendMany(ctx, three), base::kErrDeadlineExceeded));
  cancel();
  EXPECT_EQ(three[2], "z");
  EXPECT_EQ(ch.Len(), 2u);

  // The buffer still holds \"x\" and \"y\", so not even the first of these can go in before the
  // close.
  std::vector<std::string> more = {"p", "q"};
  std::thread closer([&] {
    absl::SleepFor(absl::Milliseconds(5));
    ch.Close();
  });
  EXPECT_TRUE(base::Is(ch.SendMany(Context::Background(), more), base::kErrChanClosed));
  closer.join();
  EXPECT_EQ(more[0], "p");
}

TEST(Chan, CloseDrainsThenReportsClosed) {
  Chan<int> ch(4);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  ch.Close();
  // A second close has to be harmless.
  ch.Close();
  // Closing refuses new values at once, even though two of four slots are free, while the values
  // already buffered can still be received.
  EXPECT_TRUE(base::Is(ch.Send(Context::Background(), 3), base::kErrChanClosed));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(*ch.Recv(Context::Background()), 1);
  EXPECT_EQ(*ch.Recv(Context::Background()), 2);
  auto r = ch.Recv(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.status(), base::kErrChanClosed));
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  Chan<int> unbuffered;
  // Nobody ever receives from this one, so its single slot stays taken and the sender can be
  // released only by the close.
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  std::thread s1([&] {
    EXPECT_TRUE(base::Is(unbuffered.Send(Context::Background(), 1), base::kErrChanClosed));
  });
  std::thread s2(
      [&] { EXPECT_TRUE(base::Is(full.Send(Context::Background(), 1), base::kErrChanClosed)); });
  Chan<int> empty;
  std::thread r1([&] {
    EXPECT_TRUE(base::Is(empty.Recv(Context::Background()).status(), base::kErrChanClosed));
  });
  // Gives the three threads time to block. One that comes late finds its channel closed and gets
  // the same error.
  absl::SleepFor(absl::Milliseconds(20));
  unbuffered.Close();
  full.Close();
  empty.Close();
  s1.join();
  s2.join();
  r1.join();
}

TEST(Select, PicksTheReadyChannel) {
  Chan<int> a(1), b(1);
  ASSERT_TRUE(b.TrySend(7));
  int got = 0;
  auto r = base::Select(Context::Background(),
                        base::OnRecv(a, [&](std::optional<int>) { ADD_FAILURE() << "a is empty"; }),
                        base::OnRecv(b, [&](std::optional<int> v) { got = v.value_or(-1); }));
  ASSERT_TRUE(r.ok());
  // The result is the position of the case that ran, counted from zero in argument order.
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(got, 7);
  // The 7 has been taken, so both channels are empty. The non-blocking form answers -1 instead of
  // waiting.
  EXPECT_EQ(base::TrySelect(base::OnRecv(a, [](std::optional<int>) {}),
                            base::OnRecv(b, [](std::optional<int>) {})),
            -1);
}

TEST(Select, ReportsAClosedChannel) {
  Chan<int> a, b;
  bool closed = false;
  std::thread t([&] {
    absl::SleepFor(absl::Milliseconds(10));
    b.Close();
  });
  // A close makes a receive case ready: its handler gets an empty optional, and the select itself
  // still succeeds with that case's index.
  auto r = base::Select(Context::Background(), base::OnRecv(a, [](std::optional<int>) {}),
                        base::OnRecv(b, [&](std::optional<int> v) { closed = !v.has_value(); }));
  t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1);
  EXPECT_TRUE(closed);
}

TEST(Select, WakesOnASendFromAnotherThreadAndOnCancel) {
  Chan<int> a, b;
  std::thread t([&] { ASSERT_TRUE(a.Send(Context::Background(), 5).ok()); });
  int got = 0;
  auto r =
      base::Select(Context::Background(), base::OnRecv(a, [&](std::optional<int> v) { got = *v; }),
                   base::OnRecv(b, [](std::optional<int>) {}));
  t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(got, 5);

  auto [ctx, cancel] = base::WithTimeout(Context::Background(), absl::Milliseconds(10));
  // The 5 was consumed and no sender is left, so only the deadline can end this call. It is
  // reported through the select's own status.
  auto timed_out = base::Select(ctx, base::OnRecv(a, [](std::optional<int>) {}));
  EXPECT_TRUE(base::Is(timed_out.status(), base::kErrDeadlineExceeded));
  cancel();
}

TEST(Select, NoValueIsLostOrDuplicatedUnderContention) {
  constexpr int kPerSender = 5000;
  // One buffered and one unbuffered channel, so values queued in a buffer and values handed over
  // directly both compete in the same select.
  Chan<int> a(8), b;
  std::thread sa([&] {
    for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(a.Send(Context::Background(), i).ok());
    a.Close();
  });
  std::thread sb([&] {
    for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(b.Send(Context::Background(), i).ok());
    b.Close();
  });
  // One counter per value sent. A lost value would leave a 0 and a duplicated one a 2, so every
  // counter must end at exactly 1.
  std::vector<int> count_a(kPerSender), count_b(kPerSender);
  bool a_open = true, b_open = true;
  while (a_open || b_open) {
    // A closed channel stays ready for receiving and could be picked again on each pass. This one
    // is never sent to or closed, so a case on it can never fire.
    Chan<int> none;  // stands in for a closed side
    auto r = base::Select(Context::Background(),
                          base::OnRecv(a_open ? a : none,
                                       [&](std::optional<int> v) {
                                         // An empty optional means closed and drained, which is
                                         // what ends this side of the loop; a sender's close must
                                         // not hide values still buffered.
                                         if (v)
                                           ++count_a[*v];
                                         else
                                           a_open = false;
                                       }),
                          base::OnRecv(b_open ? b : none, [&](std::optional<int> v) {
                            if (v)
                              ++count_b[*v];
                            else
                              b_open = false;
                          }));
    ASSERT_TRUE(r.ok());
  }
  sa.join();
  sb.join();
  EXPECT_THAT(count_a, testing::Each(1));
  EXPECT_THAT(count_b, testing::Each(1));
}

TEST(Select, SendCaseBuffersWhenThereIsRoom) {
  Chan<int> q(1), other;
  // Optional, so that a handler which never ran can be told apart from one that received a status.
  std::optional<base::Status> sent;
  auto r = base::Select(Context::Background(),
                        base::OnRecv(other, [](std::optional<int>) { ADD_FAILURE(); }),
                        base::OnSend(q, 4, [&](base::Status s) { sent = s; }));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->ok());
  EXPECT_EQ(q.TryRecv(), 4);
}

TEST(Select, SendCaseOnAFullChannelWaitsForRoomOrAnotherCase) {
  // Room appears when another thread takes the buffered value.
  Chan<int> q(1), stop;
  ASSERT_TRUE(q.TrySend(1));
  std::thread taker([&] {
    absl::SleepFor(absl::Milliseconds(10));
    EXPECT_EQ(q.Recv(Context::Background()).value(), 1);
  });
  bool sent = false;
  // The buffer holds the 1 until the taker removes it, and the stop channel never becomes ready in
  // this half, so the select can finish only by sending the 2.
  auto r = base::Select(Context::Background(),
                        base::OnRecv(stop, [](std::optional<int>) { ADD_FAILURE(); }),
                        base::OnSend(q, 2, [&](base::Status s) { sent = s.ok(); }));
  taker.join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(sent);
  EXPECT_EQ(q.TryRecv(), 2);

  // While it stays full, a closed receive side wins and nothing is sent.
  ASSERT_TRUE(q.TrySend(3));
  std::thread closer([&] {
    absl::SleepFor(absl::Milliseconds(10));
    stop.Close();
  });
  auto other = base::Select(Context::Background(),
                            base::OnRecv(stop, [](std::optional<int> v) { EXPECT_FALSE(v); }),
                            base::OnSend(q, 9, [](base::Status) { ADD_FAILURE(); }));
  closer.join();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, 0);
  // Only the 3 is left. A 9 here would mean that the losing send case had still put its value into
  // the channel.
  EXPECT_EQ(q.TryRecv(), 3);
  EXPECT_EQ(q.TryRecv(), std::nullopt);
}

TEST(Select, SendCaseReportsClosedAndCancellation) {
  Chan<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  std::thread closer([&] {
    absl::SleepFor(absl::Milliseconds(10));
    q.Close();
  });
  base::Status got;
  // A close during the wait counts as the send case being chosen: the select succeeds, and the
  // failure goes to the handler's status.
  auto r =
      base::Select(Context::Background(), base::OnSend(q, 2, [&](base::Status s) { got = s; }));
  closer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(base::Is(got, base::kErrChanClosed));

  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), absl::Milliseconds(10));
  // A deadline, in contrast, chooses no case. The handler must not run, and the error comes back
  // from the select itself.
  auto timed_out = base::Select(ctx, base::OnSend(full, 2, [](base::Status) { ADD_FAILURE(); }));
  EXPECT_TRUE(base::Is(timed_out.status(), base::kErrDeadlineExceeded));
  cancel();
  // The length is still one, so the send that timed out left nothing behind.
  EXPECT_EQ(full.Len(), 1u);
}

}  // namespace
