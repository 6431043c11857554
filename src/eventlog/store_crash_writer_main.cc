// Appends batches to the embedded store in a directory until it has written
// the given number of them or is killed. After each flush it prints
//   flushed <batch> <size> <last seq>
// on standard output, so that a test killing it knows which batches were
// committed. Batch b holds 1 + b % 7 check results whose output reads
// "batch <b> event <i>".
//
//   eventlog_store_crash_writer <dir> <batches>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "base/context.h"
#include "base/time.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "eventlog/store_transport.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;

bool WriteAll(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int Run(const std::string& dir, uint64_t batches) {
  base::Result<std::shared_ptr<const eventlog::EventCodec>> codec = eventlog::NewCodec("json");
  if (!codec.ok()) {
    std::fprintf(stderr, "%s\n", codec.error().Text().c_str());
    return 2;
  }
  base::Result<std::unique_ptr<eventlog::DiskTransport>> t =
      eventlog::NewDiskTransport(dir, *codec, {});
  if (!t.ok()) {
    std::fprintf(stderr, "%s\n", t.error().Text().c_str());
    return 2;
  }
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(t).value());
  const base::Context ctx;
  const state::ObjectID id = state::NewServiceID("web1", "http");
  for (uint64_t b = 1; b <= batches; ++b) {
    const uint64_t size = 1 + b % 7;
    std::vector<eventlog::Payload> payloads;
    for (uint64_t i = 0; i < size; ++i) {
      payloads.push_back(eventlog::NewCheckExecuted(state::NewCheckResult(
          id, state::Status::kOk, absl::StrFormat("batch %d event %d", b, i), "",
          base::Time::FromUnixSeconds(1772366400 + static_cast<int64_t>(b)),
          absl::Milliseconds(1))));
    }
    if (base::Status st = log->Append(ctx, {1, "crash-writer"}, std::move(payloads)); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.ToString().c_str());
      return 2;
    }
    const uint64_t last = log->LastSeq(ctx).value_or(0);
    if (!WriteAll(absl::StrFormat("flushed %d %d %d\n", b, size, last))) return 2;
  }
  if (base::Status st = log->Close(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.ToString().c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t batches = 0;
  if (argc != 3 || !absl::SimpleAtoi(argv[2], &batches)) {
    std::fprintf(stderr, "usage: eventlog_store_crash_writer <dir> <batches>\n");
    return 2;
  }
  return Run(argv[1], batches);
}
