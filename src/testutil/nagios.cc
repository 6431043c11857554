/*
 * Copies a Nagios configuration into a temporary folder, rewrites its paths to stay there, and
 * runs nagios4 on the copy. The NagiosConfig from CopyNagiosConfig feeds the two checks, which go
 * through Run and wait for the program to end, and RunningNagios, which keeps it as a child
 * process. For the latter a waiter thread stores the exit result, output callbacks append to a
 * string, and Stop and Output read the shared state under one mutex.
 */
#include "testutil/nagios.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/proc.h"
#include "base/strings.h"
#include "testutil/paths.h"

namespace orvel::testutil {
namespace {

namespace fs = std::filesystem;

std::string Binary() { return Nagios4Dir() + "/usr/sbin/nagios4"; }
std::string Sample() { return Nagios4Dir() + "/etc/nagios4"; }
// Serves both as the list of paths to rewrite and as the list of folders to create under the root.
constexpr const char* kMovedPrefixes[] = {"/etc/nagios4", "/var/lib/nagios4", "/var/log/nagios4",
                                          "/var/run/nagios4"};

std::string UserName() {
  const passwd* pw = getpwuid(getuid());
  // A user id may have no passwd entry, as in some containers; the number then stands in for the
  // name.
  return pw != nullptr ? pw->pw_name : std::to_string(getuid());
}

std::string GroupName() {
  const group* gr = getgrgid(getgid());
  return gr != nullptr ? gr->gr_name : std::to_string(getgid());
}

// The value of a "key=value" line of nagios.cfg, or "".
std::string Setting(std::string_view text, std::string_view key) {
  std::string value;
  for (absl::string_view line : absl::StrSplit(base::ToAbsl(text), '\n')) {
    const std::string_view l = base::TrimSpace(base::FromAbsl(line));
    // The '=' has to follow the key directly, so a longer key that begins with this one does not
    // match; the size test keeps that index in range. A later match replaces an earlier one.
    if (l.size() > key.size() && l.substr(0, key.size()) == key && l[key.size()] == '=') {
      value = std::string(base::TrimSpace(l.substr(key.size() + 1)));
    }
  }
  return value;
}

std::string RunAs(std::string text) {
  std::vector<std::string> lines = absl::StrSplit(text, '\n');
  for (std::string& line : lines) {
    if (line.starts_with("nagios_user=")) line = "nagios_user=" + UserName();
    if (line.starts_with("nagios_group=")) line = "nagios_group=" + GroupName();
  }
  return absl::StrJoin(lines, "\n");
}

base::Result<std::string> Run(const NagiosConfig& cfg, std::string_view flag) {
  base::proc::OutputBuffer out(4 << 20);
  base::proc::Command cmd{.path = Binary(), .args = {std::string(flag), cfg.main}};
  cmd.on_stdout = out.Writer();
  cmd.on_stderr = out.Writer();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(60));
  base::Result<base::proc::Exit> exit = base::proc::Run(ctx, std::move(cmd));
  if (!exit.ok()) return exit.error();
  // Both tests must pass: a zero exit alone is not taken as proof that the configuration has no
  // errors.
  if (exit->exit_code != 0 || out.text().find("Total Errors:   0") == std::string::npos) {
    return base::Error(absl::StrCat("nagios4 ", base::ToAbsl(flag), " ", cfg.main, " exited ",
                                    exit->exit_code, ":\n", out.text()));
  }
  return out.text();
}

}  // namespace

std::optional<std::string> Nagios4Missing() {
  if (access(Binary().c_str(), X_OK) != 0 || !fs::exists(fs::path(Sample()) / "nagios.cfg")) {
    return absl::StrCat("nagios4 is not unpacked at ", Binary(), "; run scripts/install-deps");
  }
  return std::nullopt;
}

base::Result<NagiosConfig> CopyNagiosConfig(std::string_view etc_dir, const TempDir& dir) {
  NagiosConfig cfg;
  cfg.root = dir.path();
  const fs::path from(etc_dir);
  const fs::path to = fs::path(cfg.root) / "etc/nagios4";
  std::vector<std::pair<std::string, std::string>> moves;
  // With root /tmp/x, /var/log/nagios4/a.log becomes /tmp/x/var/log/nagios4/a.log. StrReplaceAll
  // does not rescan what it inserted, so the prefix inside the new path is not moved again.
  for (const char* prefix : kMovedPrefixes) moves.emplace_back(prefix, cfg.root + prefix);
  std::error_code ec;
  fs::create_directories(to, ec);
  // A folder is visited before its entries, so its copy is made before its files are written. A
  // failed step of the walk ends the loop and is reported through ec after it.
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path target = to / fs::relative(it->path(), from);
    if (it->is_directory()) {
      fs::create_directories(target, ec);
      continue;
    }
    base::Result<std::string> text = base::ReadFile(it->path());
    if (!text.ok()) return text.error();
    std::string rewritten = absl::StrReplaceAll(*text, moves);
    if (target == to / "nagios.cfg") rewritten = RunAs(std::move(rewritten));
    ORVEL_RETURN_IF_ERROR(base::WriteFileAtomic(target, rewritten, 0600));
  }
  if (ec)
    return base::Error(absl::StrCat("testutil: copy ", base::ToAbsl(etc_dir), ": ", ec.message()));
  cfg.main = (to / "nagios.cfg").string();
  // Read back from the copy, so the settings taken from it already carry the rewritten paths.
  base::Result<std::string> main = base::ReadFile(cfg.main);
  if (!main.ok()) return main.error();
  cfg.precache = Setting(*main, "precached_object_file");
  std::vector<std::string> folders = {Setting(*main, "check_result_path")};
  for (const char* prefix : kMovedPrefixes) folders.push_back(cfg.root + prefix);
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    fs::create_directories(folder, ec);
    if (ec) return base::Error(absl::StrCat("testutil: mkdir ", folder, ": ", ec.message()));
  }
  return cfg;
}

base::Result<NagiosConfig> CopyNagiosSample(const TempDir& dir) {
  return CopyNagiosConfig(Sample(), dir);
}

base::Result<std::string> VerifyNagiosConfig(const NagiosConfig& cfg) { return Run(cfg, "-v"); }

base::Result<std::string> WriteNagiosPrecache(const NagiosConfig& cfg) {
  base::Result<std::string> out = Run(cfg, "-vp");
  if (!out.ok()) return out.error();
  if (cfg.precache.empty())
    return base::Error("testutil: nagios.cfg names no precached_object_file");
  return base::ReadFile(cfg.precache);
}

// State shared by the child's output callbacks, the waiter thread and the owner; mu guards output
// and exit. exit stays empty until the wait for the child has returned.
struct RunningNagios::Run {
  std::unique_ptr<base::proc::Process> process;
  base::Context ctx;
  base::Canceler cancel;
  std::thread waiter;
  mutable base::Mutex mu;
  base::CondVar cv;
  std::string output;
  std::optional<base::Result<base::proc::Exit>> exit;
};

base::Result<std::unique_ptr<RunningNagios>> RunningNagios::Start(const NagiosConfig& cfg) {
  std::unique_ptr<RunningNagios> n(new RunningNagios());
  n->run_ = std::make_unique<Run>();
  Run* run = n->run_.get();
  // The fixed environment keeps the test machine's own variables, such as its time zone, out of
  // the run.
  base::proc::Command cmd{.path = Binary(),
                          .args = {cfg.main},
                          .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TZ=UTC"},
                          .dir = cfg.root};
  auto keep = [run](std::string_view chunk) {
    base::MutexLock lock(run->mu);
    run->output.append(chunk);
  };
  cmd.on_stdout = keep;
  cmd.on_stderr = keep;
  ORVEL_ASSIGN_OR_RETURN(run->process, base::proc::Process::Start(std::move(cmd)));
  // Has to be set before the thread starts, since the thread waits on run->ctx.
  std::tie(run->ctx, run->cancel) = base::WithCancel(base::Context::Background());
  run->waiter = std::thread([run] {
    // Waits without mu, so output can still be appended and read meanwhile.
    base::Result<base::proc::Exit> exit = run->process->Wait(run->ctx);
    base::MutexLock lock(run->mu);
    run->exit = std::move(exit);
    run->cv.NotifyAll();
  });
  return n;
}

RunningNagios::~RunningNagios() {
  // Cancelling ends the wait if the child still runs. The join must finish before run_ is freed,
  // because the thread works through a raw pointer to it.
  run_->cancel.Cancel();
  if (run_->waiter.joinable()) run_->waiter.join();
}

base::Status RunningNagios::Stop() {
  base::MutexLock lock(run_->mu);
  // Once reaped, its pid may name another process.
  if (!run_->exit.has_value()) ::kill(run_->process->pid(), SIGTERM);
  // The wait releases mu, which the waiter needs to store exit. exit is kept, so a second Stop
  // reports the same outcome.
  if (!run_->cv.WaitFor(
          lock, std::chrono::seconds(30),
          [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(run_->mu) { return run_->exit.has_value(); })) {
    return base::Error(absl::StrCat("nagios4 did not stop in time:\n", run_->output));
  }
  if (!run_->exit->ok()) return run_->exit->error();
  if ((*run_->exit)->exit_code != 0) {
    return base::Error(
        absl::StrCat("nagios4 exited ", (*run_->exit)->exit_code, ":\n", run_->output));
  }
  return base::OkStatus();
}

std::string RunningNagios::Output() const {
  base::MutexLock lock(run_->mu);
  return run_->output;
}

}  // namespace orvel::testutil
