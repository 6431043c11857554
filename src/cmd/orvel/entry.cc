#include "cmd/orvel/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "auth/password.h"
#include "base/flag.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/strings.h"
#include "cmd/orvel/check_cmd.h"
#include "cmd/orvel/import_cmd.h"
#include "cmd/orvel/migrate.h"
#include "cmd/orvel/run.h"
#include "cmd/orvel/service_notify.h"
#include "cmd/orvel/signals.h"
#include "cmd/orvel/usage.h"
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

namespace {

base::Status RunHelp(std::span<const std::string> args, base::Reader& in, base::Writer& out,
                     base::Writer& err);

// The subcommand called name with its arguments; nullopt when there is
// none of that name.
std::optional<base::Status> RunNamed(std::string_view name, std::span<const std::string> args,
                                     base::Reader& in, base::Writer& out, base::Writer& err) {
  if (name == "migrate") return RunMigrate(args, err, IsCharDevice(STDERR_FILENO));
  if (name == "import") {
    const std::string token = appconfig::OSEnvironment().Lookup("NAUTOBOT_TOKEN").value_or("");
    return RunImport(base::Context::Background(), args, token, out, err);
  }
  if (name == "check") return RunCheck(args, out);
  if (name == "help") return RunHelp(args, in, out, err);
  if (name == "hash-password" || name == "version") {
    // Neither takes a flag; parsing still answers -h, and refuses a flag
    // rather than ignore it. Arguments after the flags stay ignored.
    base::flag::FlagSet fs{std::string(name)};
    if (base::Status st = ParseFlags(name, fs, args); !st.ok()) return st;
    return name == "version" ? RunVersion(out) : RunHashPassword(in, out);
  }
  return std::nullopt;
}

base::Status RunHelp(std::span<const std::string> args, base::Reader& in, base::Writer& out,
                     base::Writer& err) {
  base::flag::FlagSet fs("help");
  ORVEL_RETURN_IF_ERROR(ParseFlags("help", fs, args));
  const std::vector<std::string>& rest = fs.Args();
  if (rest.size() > 1) {
    return base::Error("help: expected at most one subcommand");
  }
  if (rest.empty()) {
    ORVEL_RETURN_IF_ERROR(WriteOverview(out));
    return appconfig::Usage(out);
  }
  if (rest[0] == "help") return UsageError("help", fs, base::flag::kErrHelp);
  if (!FindSubcommand(rest[0])) {
    return base::Error(absl::StrCat("help: unknown subcommand ", base::Quote(rest[0]),
                                    "; \"orvel help\" lists them"));
  }
  const std::string ask[] = {"-h"};
  return *RunNamed(rest[0], ask, in, out, err);
}

// Before anything sizes itself from the soft limit: the adaptive check
// concurrency's ceiling follows it, and a default soft limit of 1024 would
// hold it far below what the hard limit allows.
void RaiseOpenFiles(const base::log::Logger& logger) {
  base::Result<base::proc::OpenFilesLimit> raised = base::proc::RaiseOpenFilesLimit();
  if (!raised.ok()) {
    logger.Warn("open files limit left as it is", {{"error", raised.error()}});
    return;
  }
  logger.Info("open files limit",
              {{"soft", raised->soft}, {"hard", raised->hard}, {"was", raised->before}});
}

}  // namespace

int Main(std::span<const std::string> args) {
  IgnoreBrokenPipes();
  base::FdReader in(STDIN_FILENO);
  base::FdWriter out(STDOUT_FILENO);
  base::FdWriter err(STDERR_FILENO);

  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (std::optional<base::Status> st =
          RunNamed(first, args.subspan(std::min<size_t>(1, args.size())), in, out, err)) {
    return FinishSubcommand(*st, out, err);
  }

  // Subcommands keep the default signals, so that an interrupt ends a
  // hash-password waiting for its input.
  BlockProcessSignals();
  base::Result<appconfig::Config> cfg = appconfig::NewConfig(args, appconfig::OSEnvironment());
  if (!cfg.ok()) {
    if (base::Is(cfg.error(), appconfig::kErrHelp)) {
      base::Status st = WriteOverview(out);
      if (st.ok()) st = appconfig::Usage(out);
      return st.ok() ? 0 : Fail(err, st.error());
    }
    return Fail(err, cfg.error());
  }

  base::log::Logger logger = NewLogger(STDERR_FILENO, cfg->log_format, cfg->log_level);
  logger.Info("orvel starting", {{"version", Version()}});
  RaiseOpenFiles(logger);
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
