#include "sink/exec/exec_sink.h"

#include <signal.h>
#include <string.h>

#include <optional>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/proc.h"
#include "sink/batch.h"
#include "sink/internal/jsonl/jsonl.h"

namespace orvel::sink::exec {
namespace {

namespace proc = base::proc;

// How long Close lets the child finish after its input ended.
constexpr absl::Duration kCloseWait = absl::Seconds(5);
// How long output is still copied once the child is gone or killed: a
// grandchild holding the pipes must not hold the sink.
constexpr absl::Duration kOutputWaitDelay = absl::Seconds(2);

base::Status ExitStatus(const base::Result<proc::Exit>& exit) {
  if (!exit.ok()) return exit.error();
  if (exit->signal == SIGKILL) return base::Error("signal: killed");
  if (exit->signal != 0) return base::Error(absl::StrCat("signal: ", strsignal(exit->signal)));
  if (exit->exit_code != 0) return base::Error(absl::StrCat("exit status ", exit->exit_code));
  return base::OkStatus();
}

}  // namespace

// A running child with the thread that copies its output and reaps it.
struct Sink::Child {
  base::Canceler cancel;
  std::unique_ptr<proc::Process> process;
  base::Chan<base::Result<proc::Exit>> exited{1};
  std::thread waiter;  // last: joined before the process goes

  ~Child() {
    cancel();
    if (waiter.joinable()) waiter.join();
  }
};

Sink::Sink(Options o)
    : command_(std::move(o.command)),
      cursor_(std::move(o.output.cursor)),
      codec_(std::move(o.output.codec)),
      logger_(std::move(o.output.logger)),
      clk_(o.clock != nullptr ? std::move(o.clock) : std::make_shared<clock::System>()) {}

Sink::~Sink() = default;

base::Status Sink::Write(const base::Context& ctx, std::span<const Row> rows) {
  return Deliver(ctx, jsonl::EncodeRows(rows), BatchSeq(rows));
}

base::Status Sink::WriteEvents(const base::Context& ctx, std::span<const eventlog::Event> events) {
  if (codec_ == nullptr) return base::Error("sink: exec: events write with no codec configured");
  base::Result<std::string> bytes = jsonl::EncodeEvents(*codec_, events);
  if (!bytes.ok()) return base::Wrap(bytes.error(), "sink: exec");
  return Deliver(ctx, *bytes, BatchSeq(events));
}

base::Status Sink::Deliver(const base::Context& ctx, std::string_view bytes, uint64_t seq) {
  if (child_ == nullptr) ORVEL_RETURN_IF_ERROR(base::Wrap(Start(), "sink: exec"));
  if (base::Status st = child_->process->WriteStdin(ctx, bytes); !st.ok()) {
    // Part of the batch may have reached the child; a new child gets it again.
    Reset();
    return base::Wrap(st, "sink: exec: write");
  }
  if (cursor_ == nullptr) return base::OkStatus();
  return base::Wrap(cursor_->Store(seq), "sink: exec");
}

base::Status Sink::Start() {
  base::Result<std::string> program = proc::LookPath(command_.front());
  if (!program.ok()) return base::Wrap(program.error(), "start");
  base::log::Logger logger = logger_;
  proc::Command cmd{
      .path = *program,
      .args = {command_.begin() + 1, command_.end()},
      .env = proc::ChildEnvironment(),
      .input = proc::Input::kPipe,
      .on_stdout =
          [logger](std::string_view piece) {
            logger.Info("sink: exec: child output", {{"output", piece}});
          },
      .on_stderr =
          [logger](std::string_view piece) {
            logger.Warn("sink: exec: child output", {{"output", piece}});
          },
      .wait_delay = kOutputWaitDelay,
      .own_group = false,
  };
  base::Result<std::unique_ptr<proc::Process>> p = proc::Process::Start(std::move(cmd));
  if (!p.ok()) return base::Wrap(p.error(), "start");
  auto child = std::make_unique<Child>();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  child->cancel = cancel;
  child->process = std::move(p).value();
  child->waiter = std::thread(
      [p = child->process.get(), ch = child->exited, ctx = ctx] { ch.TrySend(p->Wait(ctx)); });
  child_ = std::move(child);
  return base::OkStatus();
}

void Sink::Reset() { child_.reset(); }

base::Result<uint64_t> Sink::LastSeq(const base::Context&) {
  if (cursor_ == nullptr) return uint64_t{0};
  return cursor_->Load();
}

base::Status Sink::Close() {
  std::call_once(close_once_, [this] { close_err_ = CloseChild(); });
  return close_err_;
}

base::Status Sink::CloseChild() {
  if (child_ == nullptr) return base::OkStatus();
  const base::Status closed = child_->process->CloseStdin();
  std::optional<base::Result<proc::Exit>> exit;
  const base::Chan<base::Time> timer = clk_->After(kCloseWait);
  base::Select(
      base::Context(),
      base::OnRecv(child_->exited,
                   [&](std::optional<base::Result<proc::Exit>> v) { exit = std::move(v); }),
      base::OnRecv(timer, [](std::optional<base::Time>) {}))
      .status()
      .IgnoreError();
  if (!exit) {
    child_->cancel();
    base::Result<base::Result<proc::Exit>> got = child_->exited.Recv(base::Context());
    exit = got.ok() ? std::move(got).value() : base::Result<proc::Exit>(got.error());
  }
  Reset();
  if (!closed.ok()) return base::Wrap(closed, "sink: exec: close stdin");
  return base::Wrap(ExitStatus(*exit), "sink: exec: wait");
}

}  // namespace orvel::sink::exec
