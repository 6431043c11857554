// A cluster member for the coordination tests: joins the engine membership
// on a NATS server, heartbeats, waits until it sees `want` members, prints
//   members=<id>,<id>,... owned=<n>
// where n counts the keys "object-0" ... "object-<keys-1>" it owns, then
// stays a member until its standard input ends, and leaves.
//   coordination_member <nats url> <id> <keys> <want>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "clock/clock.h"
#include "coordination/kv.h"
#include "coordination/membership.h"
#include "coordination/owner.h"

namespace {

namespace base = orvel::base;
namespace coordination = orvel::coordination;

int Fail(const base::Error& err) {
  std::fprintf(stderr, "coordination_member: %s\n", err.Text().c_str());
  return 1;
}

int Run(const std::string& url, const std::string& id, int keys, size_t want) {
  const base::log::Logger logger = base::log::NewLogger(base::log::FdSink(2));
  const base::Context ctx;
  const absl::Duration ttl = absl::Seconds(10);
  base::Result<std::unique_ptr<coordination::KV>> opened =
      coordination::NewNATSKV(ctx, url, ttl, logger);
  if (!opened.ok()) return Fail(opened.error());
  std::shared_ptr<coordination::KV> kv = std::move(opened).value();
  auto member =
      coordination::NewMembership(kv, std::string(coordination::kEngineMembership), id, ttl,
                                  std::make_shared<orvel::clock::System>(), logger, nullptr);

  // The watch is opened before the join and before the listing below, so a member that arrives
  // after that listing still wakes Next. The other way round, one arriving in between could go
  // unseen and the wait might not end.
  auto views = member->Watch(ctx);
  if (!views.ok()) return Fail(views.error());
  if (base::Status st = member->Join(ctx); !st.ok()) return Fail(st.error());
  auto [loop_ctx, stop] = base::WithCancel(ctx);
  base::Status loop_result;
  // The thread gets its own copy of loop_ctx, which stop() ends without touching ctx. loop_result
  // is written there and may be read only after heartbeat.join().
  std::thread heartbeat([&, loop_ctx = loop_ctx] { loop_result = member->RunLoop(loop_ctx); });

  base::Result<coordination::MembersView> view = member->Members(ctx);
  // The view in hand is tested before waiting, so a want that is already met needs no further
  // change. A stream that ends without an error is still a failure here, as the wanted size was
  // not reached.
  while (view.ok() && view->members.size() < want) {
    if (!(*views)->Next(ctx)) {
      view = (*views)->Err().ok() ? base::Error("members watch ended") : (*views)->Err().error();
      break;
    }
    view = (*views)->Data();
  }
  base::Status result = view.status();
  if (view.ok()) {
    const std::vector<std::string> ids = view->IDs();
    int owned = 0;
    for (int i = 0; i < keys; ++i) {
      if (coordination::Owner(absl::StrCat("object-", i), ids) == id) ++owned;
    }
    std::printf("members=%s owned=%d\n", absl::StrJoin(ids, ",").c_str(), owned);
    // Output to a pipe is buffered, and the process now blocks on its input: unflushed, the line
    // would reach the reader only at exit.
    std::fflush(stdout);
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
  }

  // RunLoop answers the stop by deleting the member's key, so the thread must be joined before the
  // store is closed.
  stop();
  heartbeat.join();
  (*views)->Close().IgnoreError();
  result = base::Join(result, loop_result);
  result = base::Join(result, kv->Close());
  if (!result.ok()) return Fail(result.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <nats url> <id> <keys> <want>\n", argv[0]);
    return 2;
  }
  return Run(argv[1], argv[2], std::atoi(argv[3]), static_cast<size_t>(std::atoi(argv[4])));
}
