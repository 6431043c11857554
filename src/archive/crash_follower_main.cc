// Appends check results to the embedded store in <log dir> until it holds
// <events> of them, while a follower archives the log into <spool dir> with
// small segments; exits 0 once every event is archived and the archive is
// closed. Each run resumes where the archive's Recover says, so a test can
// kill it at any point and start it again.
//
//   archive_crash_follower <log dir> <spool dir> <events>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "archive/archive.h"
#include "base/context.h"
#include "base/time.h"
#include "clock/clock.h"
#include "eventlog/follower.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "eventlog/store_transport.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace {

namespace archive = orvel::archive;
namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;

int Fail(const base::Status& st) {
  std::fprintf(stderr, "%s\n", st.ToString().c_str());
  return 2;
}

// Stops the follower once the last event is archived.
class UpTo final : public eventlog::Applier {
 public:
  UpTo(archive::Archive& a, uint64_t last, base::Canceler stop)
      : a_(a), last_(last), stop_(std::move(stop)) {}
  base::Status Apply(const base::Context& ctx, const eventlog::Event& event) override {
    ORVEL_RETURN_IF_ERROR(a_.Apply(ctx, event));
    if (event.seq >= last_) stop_();
    return base::OkStatus();
  }

 private:
  archive::Archive& a_;
  const uint64_t last_;
  base::Canceler stop_;
};

int Run(const std::string& log_dir, const std::string& spool, uint64_t events) {
  auto codec = eventlog::NewCodec("json");
  if (!codec.ok()) return Fail(codec.error());
  auto t = eventlog::NewDiskTransport(log_dir, *codec, {});
  if (!t.ok()) return Fail(t.error());
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(t).value());
  auto arc = archive::NewArchive(spool, std::make_unique<archive::LocalStore>(spool), *codec,
                                 std::make_shared<orvel::clock::System>(),
                                 {archive::WithSegmentBytes(8192)});
  const base::Context bg;
  base::Result<uint64_t> done = arc->Recover(bg);
  if (!done.ok()) return Fail(done.error());
  if (*done >= events) {
    // An earlier run archived everything before it was killed.
    if (base::Status st = arc->Close(); !st.ok()) return Fail(st);
    if (base::Status st = log->Close(); !st.ok()) return Fail(st);
    return 0;
  }

  base::Status wrote;
  std::thread writer([&] {
    const state::ObjectID id = state::NewServiceID("web1", "http");
    for (;;) {
      base::Result<uint64_t> last = log->LastSeq(bg);
      if (!last.ok()) {
        wrote = last.error();
        return;
      }
      if (*last >= events) return;
      std::vector<eventlog::Payload> batch;
      for (uint64_t s = *last + 1; s <= std::min(events, *last + 97); ++s) {
        batch.push_back(eventlog::NewCheckExecuted(
            state::NewCheckResult(id, state::Status::kOk, absl::StrFormat("event %d", s), "",
                                  base::Time::FromUnixSeconds(1772366400 + static_cast<int64_t>(s)),
                                  absl::Milliseconds(1))));
      }
      if (base::Status st = log->Append(bg, {1, "crash"}, std::move(batch)); !st.ok()) {
        wrote = st;
        return;
      }
    }
  });
  auto [ctx, stop] = base::WithCancel(bg);
  UpTo apply(*arc, events, stop);
  auto follower = eventlog::NewFollower(*log, {.seq = *done, .follow = true}, apply);
  base::Status followed = follower->RunLoop(ctx);
  writer.join();
  if (!wrote.ok()) return Fail(wrote);
  if (!ctx.Done() && !followed.ok()) return Fail(followed);
  if (base::Status st = arc->Close(); !st.ok()) return Fail(st);
  if (base::Status st = log->Close(); !st.ok()) return Fail(st);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t events = 0;
  if (argc != 4 || !absl::SimpleAtoi(argv[3], &events)) {
    std::fprintf(stderr, "usage: archive_crash_follower <log dir> <spool dir> <events>\n");
    return 2;
  }
  return Run(argv[1], argv[2], events);
}
