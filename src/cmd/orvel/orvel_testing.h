#pragma once
// Runs the built orvel executable for the tests of this folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/proc.h"
#include "base/result.h"
#include "internal/appconfig/appconfig.h"
#include "re2/re2.h"
#include "testutil/paths.h"

namespace orvel::cmd::testing {

// Keeps what is written to it, or refuses every write.
class TextWriter final : public base::Writer {
 public:
  explicit TextWriter(bool fail = false) : fail_(fail) {}
  base::Status Write(std::string_view data) override {
    if (fail_) return base::Error("write: broken pipe");
    text_.append(data);
    return base::OkStatus();
  }
  const std::string& text() const { return text_; }

 private:
  bool fail_;
  std::string text_;
};

// An environment without any variable.
class NoEnvironment final : public appconfig::Environment {
 public:
  std::optional<std::string> Lookup(std::string_view) const override { return std::nullopt; }
};

// The settings of args alone, with host name "h"; a refusal fails the test.
inline appconfig::Config SettingsOf(const std::vector<std::string>& args) {
  base::Result<appconfig::Config> cfg =
      appconfig::NewConfig(args, NoEnvironment(), [] { return std::string("h"); });
  if (!cfg.ok()) ADD_FAILURE() << cfg.error().Text();
  return cfg.ok() ? *cfg : appconfig::Config{};
}

// The executable of this build tree.
inline std::string OrvelPath() { return orvel::testutil::BinaryPath("bin/orvel"); }

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// env with PATH, and the thread sanitizer's options when the suite runs
// with them: a started sanitized orvel must know the suite's suppressions.
inline std::vector<std::string> OrvelEnv(std::vector<std::string> env = {}) {
  env.push_back("PATH=/usr/bin:/bin");
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) {
    env.push_back(absl::StrCat("TSAN_OPTIONS=", tsan));
  }
  return env;
}

// Runs orvel with args, an environment of PATH and env alone, and stdin_text
// on its standard input, and waits up to 180 s for it to end (a sanitizer
// build of the executable can take a minute to start on busy cores).
inline base::Result<Ran> RunOrvel(std::vector<std::string> args, std::vector<std::string> env,
                                  std::string stdin_text = "") {
  base::proc::OutputBuffer out(1 << 20), err(1 << 20);
  base::proc::Command cmd{.path = OrvelPath(),
                          .args = std::move(args),
                          .env = OrvelEnv(std::move(env)),
                          .input = base::proc::Input::kPipe};
  cmd.on_stdout = out.Writer();
  cmd.on_stderr = err.Writer();
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<base::proc::Process> p,
                         base::proc::Process::Start(std::move(cmd)));
  if (!stdin_text.empty()) p->WriteStdin(stdin_text).IgnoreError();
  p->CloseStdin().IgnoreError();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(180));
  base::Result<base::proc::Exit> exit = p->Wait(ctx);
  cancel();
  if (!exit.ok()) return exit.error();
  return Ran{.code = exit->exit_code, .out = out.text(), .err = err.text()};
}

// A long-running orvel process, killed with its group when the object goes
// away unless it has ended.
class RunningOrvel {
 public:
  // env: variables beside PATH, as OrvelEnv.
  static base::Result<std::unique_ptr<RunningOrvel>> Start(std::vector<std::string> args,
                                                           std::vector<std::string> env = {}) {
    std::unique_ptr<RunningOrvel> r(new RunningOrvel());
    base::proc::Command cmd{
        .path = OrvelPath(), .args = std::move(args), .env = OrvelEnv(std::move(env))};
    cmd.on_stderr = [raw = r.get()](std::string_view chunk) {
      base::MutexLock lock(raw->mu_);
      raw->err_.append(chunk);
      raw->cv_.NotifyAll();
    };
    ORVEL_ASSIGN_OR_RETURN(r->process_, base::proc::Process::Start(std::move(cmd)));
    std::tie(r->ctx_, r->cancel_) = base::WithCancel(base::Context::Background());
    r->waiter_ = std::thread([raw = r.get()] {
      base::Result<base::proc::Exit> exit = raw->process_->Wait(raw->ctx_);
      base::MutexLock lock(raw->mu_);
      raw->exit_ = std::move(exit);
      raw->cv_.NotifyAll();
    });
    return r;
  }

  RunningOrvel(const RunningOrvel&) = delete;
  RunningOrvel& operator=(const RunningOrvel&) = delete;
  ~RunningOrvel() {
    cancel_.Cancel();
    if (waiter_.joinable()) waiter_.join();
  }

  // True once standard error holds needle (within timeout).
  bool WaitForLog(std::string_view needle, absl::Duration timeout = absl::Seconds(90)) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(lock, absl::ToChronoSeconds(timeout),
                       [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
                         return err_.find(needle) != std::string::npos || exit_.has_value();
                       }) &&
           err_.find(needle) != std::string::npos;
  }

  // The process id (it may name another process once this one is reaped).
  int pid() const { return process_->pid(); }

  // Sends sig unless the process has been reaped (its pid may name another).
  void Signal(int sig) const {
    base::MutexLock lock(mu_);
    if (!exit_.has_value()) ::kill(process_->pid(), sig);
  }

  // How the process ended, once it has (within timeout).
  base::Result<base::proc::Exit> WaitExit(absl::Duration timeout = absl::Seconds(30)) {
    base::MutexLock lock(mu_);
    if (!cv_.WaitFor(lock, absl::ToChronoSeconds(timeout),
                     [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return exit_.has_value(); })) {
      return base::Error("orvel did not end in time");
    }
    return *exit_;
  }

  std::string Err() const {
    base::MutexLock lock(mu_);
    return err_;
  }

 private:
  RunningOrvel() = default;

  std::unique_ptr<base::proc::Process> process_;
  base::Context ctx_;
  base::Canceler cancel_;
  std::thread waiter_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::string err_;
  std::optional<base::Result<base::proc::Exit>> exit_;
};

struct Fetched {
  std::string code;
  std::string body;
  std::string headers;  // the status line and header lines, lower-cased
};

// GET url with curl, or with json a POST of it as application/json (10 s at
// most); an empty code when nothing answered.
inline Fetched Curl(const std::string& url, const std::string& json = "") {
  base::proc::OutputBuffer out(1 << 20);
  base::proc::Command cmd{.path = "/usr/bin/curl",
                          .args = {"-s", "-i", "-o", "-", "-w", "\n%{http_code}"}};
  if (!json.empty()) {
    cmd.args.insert(cmd.args.end(),
                    {"-H", "Content-Type: application/json", "--data-binary", json});
  }
  cmd.args.push_back(url);
  cmd.on_stdout = out.Writer();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
  base::proc::Run(ctx, std::move(cmd)).status().IgnoreError();
  cancel();
  const std::string& text = out.text();
  const size_t nl = text.rfind('\n');
  const size_t end = text.find("\r\n\r\n");
  if (nl == std::string::npos || end == std::string::npos || end > nl) return {};
  return {text.substr(nl + 1), text.substr(end + 4, nl - end - 4),
          absl::AsciiStrToLower(text.substr(0, end))};
}

// The bound address of the process's server named server, from its
// start-up record (JSON log format); "" when it does not come in time.
inline std::string ListenAddress(RunningOrvel& orvel, std::string_view server) {
  const std::string needle = std::string(R"("msg":"http server listening","server":")") +
                             std::string(server) + R"(","address":")";
  if (!orvel.WaitForLog(needle)) return "";
  const std::string err = orvel.Err();
  const size_t at = err.find(needle) + needle.size();
  const size_t end = err.find('"', at);
  return end == std::string::npos ? "" : err.substr(at, end - at);
}

// The bound address of the "ui-server" listener.
inline std::string ListenAddress(RunningOrvel& orvel) { return ListenAddress(orvel, "ui-server"); }

// Whether the plugins the demo configuration runs are installed.
inline bool DemoPluginsInstalled() {
  return access("/usr/lib/nagios/plugins/check_dummy", X_OK) == 0 &&
         access("/usr/lib/nagios/plugins/check_tcp", X_OK) == 0;
}

// The JSON record of the supervisor stopping the service name.
inline std::string Stopping(std::string_view name) {
  return R"("msg":"stopping service","service":")" + std::string(name) + "\"";
}

// Expects each needle in text, in this order.
inline void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const std::string& needle : needles) {
    const size_t found = text.find(needle, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << needle << "\n" << text;
    at = found + needle.size();
  }
}

// Runs script under /bin/sh with PATH and the variables of env and gives its
// standard output; the shell must succeed.
inline std::string Shell(const std::string& script, const std::vector<std::string>& env) {
  base::proc::OutputBuffer out(1 << 20), err(4096);
  std::vector<std::string> vars = {"PATH=/usr/bin:/bin"};
  vars.insert(vars.end(), env.begin(), env.end());
  base::proc::Command c{.path = "/bin/sh", .args = {"-c", script}, .env = vars};
  c.on_stdout = out.Writer();
  c.on_stderr = err.Writer();
  base::Result<base::proc::Exit> exit = base::proc::Run(base::Context(), std::move(c));
  EXPECT_TRUE(exit.ok()) << exit.error().Text();
  if (exit.ok()) {
    EXPECT_EQ(exit->exit_code, 0) << script << ": " << err.text();
  }
  return out.text();
}

}  // namespace orvel::cmd::testing
