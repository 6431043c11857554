#include "cmd/orvel/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "auth/password.h"
#include "base/strings.h"
#include "cmd/orvel/check_cmd.h"
#include "cmd/orvel/import_cmd.h"
#include "cmd/orvel/migrate.h"
#include "cmd/orvel/run.h"
#include "cmd/orvel/service_notify.h"
#include "cmd/orvel/signals.h"
#include "internal/brand/brand.h"

namespace orvel::cmd {
namespace {

// More than this without a line feed can only be refused as too long, so
// the rest of such an input is never read.
constexpr size_t kMaxPasswordLine = auth::kMaxPasswordBytes + 2;

int Fail(base::Writer& err, const base::Error& e) {
  err.Write(e.Text() + "\n").IgnoreError();
  return 1;
}

int RunSubcommand(base::Writer& err, const base::Status& st) {
  return st.ok() ? 0 : Fail(err, st.error());
}

bool IsCharDevice(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

base::Status RunHashPassword(base::Reader& in, base::Writer& out) {
  std::string line;
  char buf[256];
  while (line.find('\n') == std::string::npos && line.size() <= kMaxPasswordLine) {
    base::Result<size_t> n = in.Read(buf, sizeof(buf));
    if (!n.ok()) return base::Wrap(n.error(), "hash-password: read password");
    if (*n == 0) break;
    line.append(buf, *n);
  }
  if (size_t nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  if (line.empty()) return base::Error("hash-password: no password given on stdin");
  base::Result<std::string> hash = auth::HashPassword(line);
  if (!hash.ok()) return base::Wrap(hash.error(), "hash-password");
  if (base::Status st = out.Write(*hash + "\n"); !st.ok()) {
    return base::Wrap(st.error(), "hash-password: write hash");
  }
  return base::OkStatus();
}

base::Status RunVersion(base::Writer& out) {
  std::string text =
      absl::StrFormat("orvel %s (commit %s, built %s)\n", Version(), Revision(), BuildTime());
  if (base::Status st = out.Write(text); !st.ok()) return base::Wrap(st.error(), "version");
  return base::OkStatus();
}

base::log::Logger NewLogger(int fd, appconfig::LogFormat format, base::log::Level level) {
  base::log::Options opts;
  opts.level = level;
  if (format == appconfig::LogFormat::kJSON) {
    opts.format = base::log::Format::kJSON;
  } else {
    opts.format = base::log::Format::kText;
    opts.color = IsCharDevice(fd);
  }
  return base::log::NewLogger(base::log::FdSink(fd), opts);
}

int Main(std::span<const std::string> args) {
  IgnoreBrokenPipes();
  base::FdReader in(STDIN_FILENO);
  base::FdWriter out(STDOUT_FILENO);
  base::FdWriter err(STDERR_FILENO);

  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (first == "migrate") {
    return RunSubcommand(err, RunMigrate(args.subspan(1), err, IsCharDevice(STDERR_FILENO)));
  }
  if (first == "import") {
    const std::string token = appconfig::OSEnvironment().Lookup("NAUTOBOT_TOKEN").value_or("");
    return RunSubcommand(err,
                         RunImport(base::Context::Background(), args.subspan(1), token, out, err));
  }
  if (first == "check") return RunSubcommand(err, RunCheck(args.subspan(1), out));
  if (first == "hash-password") return RunSubcommand(err, RunHashPassword(in, out));
  if (first == "version") return RunSubcommand(err, RunVersion(out));

  // Subcommands keep the default signals, so that an interrupt ends a
  // hash-password waiting for its input.
  BlockProcessSignals();
  base::Result<appconfig::Config> cfg = appconfig::NewConfig(args, appconfig::OSEnvironment());
  if (!cfg.ok()) {
    if (base::Is(cfg.error(), appconfig::kErrHelp))
      return RunSubcommand(err, appconfig::Usage(out));
    return Fail(err, cfg.error());
  }

  base::log::Logger logger = NewLogger(STDERR_FILENO, cfg->log_format, cfg->log_level);
  logger.Info("orvel starting", {{"version", Version()}});
  for (const std::string& name : cfg->secrets_on_command_line) {
    logger.Warn("secret given on the command line, where every local user can read it",
                {{"flag", "-" + name}, {"use", "-" + name + "-file"}});
  }
  err.Write(absl::StrFormat("%s\norvel %s -- watching\n", brand::BannerAuto(), Version()))
      .IgnoreError();

  service::ExpectListener(!cfg->listen_addr.empty());
  const std::string target(appconfig::TargetName(cfg->target));
  // A role that does not reload its configuration only notes a hang-up: a
  // routine reload signal must not kill a worker in the middle of its checks.
  std::unique_ptr<SignalWatch> watch = SignalWatch::Start([logger, target] {
    if (DeliverHangUp()) return;
    logger.Warn("hang-up ignored: this role does not reload its configuration",
                {{"target", target}});
  });
  if (base::Status st = Run(watch->context(), logger, *cfg); !st.ok()) {
    logger.Error("exit", {{"error", st}});
    return 1;
  }
  watch->Stop();
  return 0;
}

}  // namespace orvel::cmd
