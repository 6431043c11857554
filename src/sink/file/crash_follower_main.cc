// Follows the events of an embedded store into a file sink with a cursor,
// 100 events a batch, until the cursor reaches the given seq or the process
// is killed. The file sink's crash test kills it and runs it again.
//
//   sink_file_crash_follower <log dir> <out file> <cursor file> <last seq>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/time/clock.h"
#include "base/context.h"
#include "clock/clock.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/store_transport.h"
#include "sink/cursor.h"
#include "sink/file/file_sink.h"
#include "sink/forwarder.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace sink = orvel::sink;

int Fail(const base::Error& err) {
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 2;
}

int Run(const std::string& dir, const std::string& out, const std::string& cursor, uint64_t last) {
  base::Result<std::shared_ptr<const eventlog::EventCodec>> codec = eventlog::NewCodec("json");
  if (!codec.ok()) return Fail(codec.error());
  auto t = eventlog::NewDiskTransport(dir, *codec, {});
  if (!t.ok()) return Fail(t.error());
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(t).value());
  sink::LogSource src(*log);
  auto output = std::make_shared<sink::file::Sink>(sink::file::Options{
      .path = out,
      .output = {.cursor = std::make_unique<sink::CursorFile>(cursor), .codec = *codec}});
  auto fwd = sink::NewEventForwarder(src, output, std::make_shared<orvel::clock::System>(),
                                     {sink::WithEventBatchSize(100)});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Status st;
  std::thread runner([&, c = ctx] { st = fwd->RunLoop(c); });
  sink::CursorFile done(cursor);
  while (done.Load().value_or(0) < last && !ctx.Done()) absl::SleepFor(absl::Milliseconds(2));
  cancel();
  runner.join();
  if (!st.ok() && !base::Is(st.error(), base::kErrCanceled)) return Fail(st.error());
  if (base::Status c = output->Close(); !c.ok()) return Fail(c.error());
  if (base::Status c = log->Close(); !c.ok()) return Fail(c.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t last = 0;
  if (argc != 5 || !absl::SimpleAtoi(argv[4], &last)) {
    std::fprintf(stderr, "usage: sink_file_crash_follower <log dir> <out> <cursor> <last seq>\n");
    return 2;
  }
  return Run(argv[1], argv[2], argv[3], last);
}
