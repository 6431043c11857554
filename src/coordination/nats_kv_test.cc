// The NATS store and membership against a real nats-server with JetStream.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/proc.h"
#include "base/strings.h"
#include "clock/clock.h"
#include "coordination/kv.h"
#include "coordination/membership.h"
#include "coordination/owner.h"
#include "platform/nats/conn.h"
#include "platform/nats/jetstream.h"
#include "platform/nats/test_server.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace coordination = orvel::coordination;
namespace nats = orvel::nats;
using coordination::Entry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

base::Context Timeout(absl::Duration d) { return base::WithTimeout(base::Context(), d).first; }

std::vector<std::string> Keys(const coordination::Listing& l) {
  std::vector<std::string> keys;
  for (const Entry& e : l.entries) keys.push_back(e.key);
  return keys;
}

class NATSKVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_START_NATS_OR_SKIP(server);
    server_ = std::move(server);
    ORVEL_ASSERT_OK_AND_ASSIGN(kv_, Open(absl::Seconds(10)));
  }
  void TearDown() override {
    if (kv_) {
      ORVEL_EXPECT_OK(kv_->Close());
    }
  }

  base::Result<std::unique_ptr<coordination::KV>> Open(absl::Duration ttl) {
    return coordination::NewKV(ctx_, server_->url(), ttl, std::make_shared<orvel::clock::System>(),
                               {});
  }

  // The next change of a watch within 5 s, or nullopt.
  static std::optional<Entry> NextEntry(coordination::Stream<Entry>& w) {
    std::optional<Entry> e;
    if (w.Next(Timeout(absl::Seconds(5)))) e = w.Data();
    return e;
  }

  base::Context ctx_ = Timeout(absl::Seconds(30));
  std::unique_ptr<nats::TestServer> server_;
  std::unique_ptr<coordination::KV> kv_;
};

TEST_F(NATSKVTest, KeepsDottedIdsApartFromPathsAndReadsThemBackUnchanged) {
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t r1, kv_->Put(ctx_, "membership/web.example.org", "w"));
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t r2, kv_->Put(ctx_, "membership/a.b", "dot"));
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t r3, kv_->Put(ctx_, "membership/a/b", "slash"));
  ORVEL_ASSERT_OK(kv_->Put(ctx_, "notifier/membership/n1", "n"));
  EXPECT_LT(r1, r2);
  EXPECT_LT(r2, r3);

  ORVEL_ASSERT_OK_AND_ASSIGN(coordination::Listing l, kv_->List(ctx_, "membership/"));
  EXPECT_THAT(l.entries,
              ElementsAre(Entry{"membership/a.b", "dot", r2}, Entry{"membership/a/b", "slash", r3},
                          Entry{"membership/web.example.org", "w", r1}));
  EXPECT_EQ(l.revision, r3 + 1) << "the bucket's last sequence, the notifier's put included";
  ORVEL_ASSERT_OK_AND_ASSIGN(l, kv_->List(ctx_, "membership/a"));
  EXPECT_THAT(Keys(l), ElementsAre("membership/a.b", "membership/a/b"));

  // Through a second store, as another process sees them.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto other, Open(absl::Seconds(10)));
  auto m = coordination::NewMembership(std::move(other), "membership/", "x", absl::Seconds(10),
                                       std::make_shared<orvel::clock::System>(), {}, {});
  ORVEL_ASSERT_OK_AND_ASSIGN(coordination::MembersView view, m->Members(ctx_));
  EXPECT_THAT(view.IDs(), ElementsAre("a.b", "a/b", "web.example.org"));
  EXPECT_EQ(view.epoch, r3 + 1);

  ORVEL_ASSERT_OK(kv_->Delete(ctx_, "membership/a.b"));
  ORVEL_ASSERT_OK(kv_->Delete(ctx_, "membership/never"));
  ORVEL_ASSERT_OK_AND_ASSIGN(l, kv_->List(ctx_, "membership/"));
  EXPECT_THAT(Keys(l), ElementsAre("membership/a/b", "membership/web.example.org"))
      << "a purged key is left out";
  EXPECT_EQ(l.revision, r3 + 3);

  base::Result<uint64_t> bad = kv_->Put(ctx_, "membership//x", "v");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "coordination: nats: put \"membership//x\": coordination: invalid key: empty segment");
}

TEST_F(NATSKVTest, WatchesWholeSegmentsAndReportsDeletesWithoutValue) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto below, kv_->Watch(ctx_, "membership/"));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto both, kv_->Watch(ctx_, "membership"));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto all, kv_->Watch(ctx_, ""));

  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t r1, kv_->Put(ctx_, "membershipX", "no"));
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t r2, kv_->Put(ctx_, "membership", "top"));
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t r3, kv_->Put(ctx_, "membership/web.example.org", "w"));
  // The bucket keeps one value per key: a watch that the server had not yet
  // served when the delete came would find the put gone and see the delete
  // alone. So the put is read before the key is deleted.
  EXPECT_EQ(NextEntry(*below), (Entry{"membership/web.example.org", "w", r3}));
  EXPECT_EQ(NextEntry(*both), (Entry{"membership", "top", r2}));
  EXPECT_EQ(NextEntry(*both), (Entry{"membership/web.example.org", "w", r3}));
  EXPECT_EQ(NextEntry(*all), (Entry{"membershipX", "no", r1}));
  ORVEL_ASSERT_OK(kv_->Delete(ctx_, "membership/web.example.org"));
  EXPECT_EQ(NextEntry(*below), (Entry{"membership/web.example.org", std::nullopt, r3 + 1}));

  auto [short_ctx, cancel] = base::WithTimeout(base::Context(), absl::Milliseconds(200));
  EXPECT_EQ(NextEntry(*both), (Entry{"membership/web.example.org", std::nullopt, r3 + 1}));
  EXPECT_FALSE(both->Next(short_ctx)) << "nothing more";
  cancel();
  EXPECT_TRUE(base::Is(both->Err(), base::kErrDeadlineExceeded)) << both->Err().ToString();
  ORVEL_EXPECT_OK(below->Close());
  ORVEL_EXPECT_OK(below->Close()) << "stopping twice";
}

TEST_F(NATSKVTest, EachOpeningSetsTheBucketsTTLAndTheStoreFailsAfterClose) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto again, Open(absl::Seconds(25)));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto conn, nats::Connect(server_->url()));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto js, conn->NewJetStream());
  ORVEL_ASSERT_OK_AND_ASSIGN(nats::StreamInfo info,
                             js->GetStreamInfo(ctx_, coordination::kBucketStream));
  EXPECT_EQ(info.config.max_age, absl::Seconds(25));
  EXPECT_EQ(info.config.max_msgs_per_subject, 1) << "history 1";

  ORVEL_ASSERT_OK_AND_ASSIGN(auto w, again->Watch(ctx_, "membership/"));
  ORVEL_ASSERT_OK(again->Close());
  EXPECT_FALSE(w->Next(Timeout(absl::Seconds(5))));
  ORVEL_EXPECT_OK(w->Err()) << "closing the store ends its watches";
  EXPECT_TRUE(base::Is(again->Put(ctx_, "a", "b").status(), coordination::kErrClosed));
  EXPECT_TRUE(base::Is(again->List(ctx_, "").status(), coordination::kErrClosed));
  EXPECT_TRUE(base::Is(again->Delete(ctx_, "a"), coordination::kErrClosed));
  EXPECT_TRUE(base::Is(again->Watch(ctx_, "").status(), coordination::kErrClosed));
  ORVEL_EXPECT_OK(again->Close());
  conn->Close();
}

TEST(NATSKV, ConnectFailuresShowTheLocationMasked) {
  ORVEL_START_NATS_OR_SKIP(server);
  const int port = server->port();
  server->Stop();
  const std::string location = absl::StrCat("nats://orvel:s3cret@127.0.0.1:", port);
  auto got = coordination::NewKV(Timeout(absl::Seconds(10)), location, absl::Seconds(10),
                                 std::make_shared<orvel::clock::System>(), {});
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Text(),
              HasSubstr(absl::StrCat(
                  "coordination: nats connect \"nats://orvel:xxxxx@127.0.0.1:", port, "\": ")));
  EXPECT_THAT(got.error().Text(), Not(HasSubstr("s3cret")));
}

// A member process (coordination_member) and what it printed.
class MemberProcess {
 public:
  static base::Result<std::unique_ptr<MemberProcess>> Start(const std::string& url,
                                                            const std::string& id, int keys,
                                                            int want) {
    auto m = std::unique_ptr<MemberProcess>(new MemberProcess());
    base::proc::Command cmd{
        .path = orvel::testutil::BinaryPath("bin/coordination_member"),
        .args = {url, id, absl::StrCat(keys), absl::StrCat(want)},
        .input = base::proc::Input::kPipe,
    };
    MemberProcess* raw = m.get();
    cmd.on_stdout = [raw](std::string_view chunk) { raw->Append(chunk, &MemberProcess::out_); };
    cmd.on_stderr = [raw](std::string_view chunk) { raw->Append(chunk, &MemberProcess::err_); };
    ORVEL_ASSIGN_OR_RETURN(m->process_, base::proc::Process::Start(std::move(cmd)));
    m->waiter_ = std::thread([raw] {
      raw->exit_ = raw->process_->Wait(Timeout(absl::Seconds(60)));
      orvel::base::MutexLock lock(raw->mu_);
      raw->ended_ = true;
      raw->cv_.NotifyAll();
    });
    return m;
  }

  ~MemberProcess() {
    process_->CloseStdin().IgnoreError();
    if (waiter_.joinable()) waiter_.join();
  }

  // The first line of standard output, or "" when none came within 30 s.
  std::string FirstLine() {
    orvel::base::MutexLock lock(mu_);
    cv_.WaitFor(lock, std::chrono::seconds(30), [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return out_.find('\n') != std::string::npos || ended_;
    });
    const size_t nl = out_.find('\n');
    return nl == std::string::npos ? "" : out_.substr(0, nl);
  }

  // Ends its standard input and waits for it to leave and exit.
  int Finish() {
    process_->CloseStdin().IgnoreError();
    waiter_.join();
    return exit_.ok() ? exit_->exit_code : -1;
  }

  std::string Stderr() {
    orvel::base::MutexLock lock(mu_);
    return err_;
  }

 private:
  MemberProcess() = default;

  void Append(std::string_view chunk, std::string MemberProcess::*to) {
    orvel::base::MutexLock lock(mu_);
    (this->*to).append(chunk);
    cv_.NotifyAll();
  }

  std::unique_ptr<base::proc::Process> process_;
  std::thread waiter_;
  base::Result<base::proc::Exit> exit_ = base::Error("not waited");
  orvel::base::Mutex mu_;
  orvel::base::CondVar cv_;
  std::string out_ ABSL_GUARDED_BY(mu_);
  std::string err_ ABSL_GUARDED_BY(mu_);
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
};

TEST(NATSMembership, ThreeProcessesWithDottedIdsShareTheKeysByThirds) {
  ORVEL_START_NATS_OR_SKIP(server);
  constexpr int kKeys = 3000;
  const std::vector<std::string> ids = {"engine-1.example.org", "engine-2.example.org",
                                        "engine-3.example.org"};
  std::vector<std::unique_ptr<MemberProcess>> procs;
  for (const std::string& id : ids) {
    ORVEL_ASSERT_OK_AND_ASSIGN(auto p, MemberProcess::Start(server->url(), id, kKeys, 3));
    procs.push_back(std::move(p));
  }

  int total = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const std::string line = procs[i]->FirstLine();
    ASSERT_THAT(line, HasSubstr("members=engine-1.example.org,engine-2.example.org,"
                                "engine-3.example.org owned="))
        << procs[i]->Stderr();
    int owned = 0;
    ASSERT_TRUE(absl::SimpleAtoi(base::ToAbsl(line.substr(line.find("owned=") + 6)), &owned));
    // About a third: the standard deviation is 26.
    EXPECT_GT(owned, 850);
    EXPECT_LT(owned, 1150);
    int expected = 0;
    for (int k = 0; k < kKeys; ++k) {
      if (coordination::Owner(absl::StrCat("object-", k), ids) == ids[i]) ++expected;
    }
    EXPECT_EQ(owned, expected);
    total += owned;
  }
  EXPECT_EQ(total, kKeys) << "every key has exactly one owner";

  // Each member deletes its key when it stops.
  for (auto& p : procs) EXPECT_EQ(p->Finish(), 0) << p->Stderr();
  const base::Context ctx = Timeout(absl::Seconds(10));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<coordination::KV> kv,
                             coordination::NewNATSKV(ctx, server->url(), absl::Seconds(10), {}));
  ORVEL_ASSERT_OK_AND_ASSIGN(coordination::Listing left, kv->List(ctx, "membership/"));
  EXPECT_THAT(left.entries, IsEmpty());
  ORVEL_EXPECT_OK(kv->Close());
}

}  // namespace
