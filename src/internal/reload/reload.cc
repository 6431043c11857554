/*
 * Works off configuration requests one at a time on a single loop: a caller queues a request that
 * carries its own reply channel, and RunLoop handles it to the end and answers. An apply and a
 * hang-up both load and check the configuration, then send it down the chain; an apply writes the
 * file between these steps, and a validate stops before it. The configuration in s_.current is
 * what a new one is compared with, and it moves on only after a reload was sent.
 */
#include "internal/reload/reload.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/file.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "config/diff.h"
#include "eventlog/payload.h"
#include "graph/graph.h"

namespace orvel::reload {
namespace {

std::string TempRoot(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* env = std::getenv("TMPDIR");
  // A variable that is set but empty counts as unset and falls through to /tmp.
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

// Writes all of data to fd and flushes it to stable storage.
base::Status WriteSynced(int fd, const std::string& path, std::string_view data) {
  // One write may take only a part, so the loop drops what was taken and offers the rest: of 10
  // bytes with 4 taken, the next call gets the last 6.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Wrap(base::PathError("write", path, errno), "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // PersistConfig renames the file only after this flush, so that a crash cannot leave the final
  // name on content that never reached the disk.
  if (::fsync(fd) != 0) return base::Wrap(base::PathError("sync", path, errno), "sync");
  return base::OkStatus();
}

// The file an apply replaces: a symbolic link is followed to its target, so
// that a linked configuration stays linked. A link that cannot be resolved
// is replaced itself.
std::string ReplacedPath(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, where stat would follow it. A missing file also keeps its path
  // here, so an apply can create it.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace

std::unique_ptr<Service> NewService(Settings settings) {
  return std::unique_ptr<Service>(new Service(std::move(settings)));
}

base::Status Service::Request(const base::Context& ctx, std::string_view text, bool persist) {
  ApplyRequest req{.text = std::string(text), .persist = persist};
  // Taken before req is moved into the queue; both handles name the same channel.
  base::Chan<base::Status> reply = req.reply;
  ORVEL_RETURN_IF_ERROR(applies_.Send(ctx, std::move(req)));
  // The outer result fails when ctx ends during the wait; the inner status is the service's own
  // answer.
  base::Result<base::Status> answer = reply.Recv(ctx);
  if (!answer.ok()) return answer.error();
  return *answer;
}

base::Status Service::Apply(const base::Context& ctx, std::string_view text) {
  return Request(ctx, text, true);
}

base::Status Service::Validate(const base::Context& ctx, std::string_view text) {
  return Request(ctx, text, false);
}

base::Result<std::string> Service::Served(const base::Context& ctx) {
  ReadRequest req;
  base::Chan<base::Result<std::string>> reply = req.reply;
  ORVEL_RETURN_IF_ERROR(reads_.Send(ctx, std::move(req)));
  base::Result<base::Result<std::string>> answer = reply.Recv(ctx);
  if (!answer.ok()) return answer.error();
  return std::move(answer).value();
}

base::Status Service::RunLoop(base::Context ctx) {
  // Cleared once the hang-up queue is found closed. The second Select then leaves it out, as a
  // closed queue would only keep waking the loop.
  bool hangups_open = true;
  for (;;) {
    // The callbacks only store what arrived, and the work starts after Select returns. When a
    // queue closed instead of delivering, monostate stays, no branch below runs and the loop waits
    // again.
    std::variant<std::monostate, ReadRequest, ApplyRequest, HangUp> got;
    auto on_read = [&](std::optional<ReadRequest> r) {
      if (r) got = std::move(*r);
    };
    auto on_apply = [&](std::optional<ApplyRequest> r) {
      if (r) got = std::move(*r);
    };
    base::Result<int> fired =
        hangups_open
            ? base::Select(ctx, base::OnRecv(reads_, on_read), base::OnRecv(applies_, on_apply),
                           base::OnRecv(s_.hangups,
                                        [&](std::optional<HangUp> h) {
                                          if (h) {
                                            got = *h;
                                          } else {
                                            hangups_open = false;
                                          }
                                        }))
            : base::Select(ctx, base::OnRecv(reads_, on_read), base::OnRecv(applies_, on_apply));
    if (!fired.ok()) return fired.error();
    if (auto* r = std::get_if<ReadRequest>(&got)) {
      HandleRead(*r);
    } else if (auto* a = std::get_if<ApplyRequest>(&got)) {
      HandleApply(ctx, *a);
    } else if (std::holds_alternative<HangUp>(got)) {
      HandleSignal(ctx);
    }
  }
}

void Service::HandleRead(const ReadRequest& req) {
  // The reply channel has room for its one answer, so this does not block the loop even if the
  // caller has stopped waiting.
  req.reply.TrySend(base::ReadFile(s_.config_path));
}

void Service::HandleApply(const base::Context& ctx, const ApplyRequest& req) {
  std::string pattern = base::JoinPath(TempRoot(s_.temp_dir), "orvel-config-apply-XXXXXX");
  // mkdtemp makes the folder 0700: the text may carry $USERn$ secrets.
  if (::mkdtemp(pattern.data()) == nullptr) {
    req.reply.TrySend(
        base::Wrap(base::PathError("mkdirtemp", pattern, errno), "reload: apply: temp dir"));
    return;
  }
  // mkdtemp has replaced the six X in place, so pattern now names the new folder.
  const std::string dir = pattern;
  // The answer leaves before the folder is removed: a failed removal is only logged, and a caller
  // may still see the folder for a moment.
  req.reply.TrySend(ApplyInDir(ctx, req, dir));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    s_.logger.Error("config apply: remove temp dir",
                    {{"error", absl::StrCat("remove ", base::Quote(dir), ": ", ec.message())}});
  }
}

base::Status Service::ApplyInDir(const base::Context& ctx, const ApplyRequest& req,
                                 const std::string& dir) {
  // The loader takes paths, so the text goes through a file, and this name appears in the
  // positions of its errors.
  const std::string file = base::JoinPath(dir, "config.cue");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  base::Status written;
  if (fd < 0) {
    written = base::PathError("open", file, errno);
  } else {
    std::string_view data = req.text;
    while (!data.empty() && written.ok()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      // EINTR changes neither written nor data, so the loop tries the same bytes again.
      if (n < 0 && errno != EINTR) written = base::PathError("write", file, errno);
      if (n > 0) data.remove_prefix(static_cast<size_t>(n));
    }
    // Runs after a failed write too, to release the descriptor, but its error counts only if
    // nothing failed earlier.
    if (::close(fd) != 0 && written.ok()) written = base::PathError("close", file, errno);
  }
  if (!written.ok()) return base::Wrap(written, "reload: apply: write temp file");

  base::Result<Loaded> loaded = LoadAssembleValidate(file);
  if (!loaded.ok()) {
    if (req.persist) {
      Reject(ctx, loaded.error());
    } else {
      s_.logger.Debug("config validate rejected", {{"error", loaded.error().Text()}});
    }
    return loaded.error();
  }
  if (!req.persist) return base::OkStatus();

  // The file is written before the reload is sent, so a text that cannot be stored never reaches
  // the chain.
  if (base::Status st = PersistConfig(req.text); !st.ok()) {
    base::Error err = base::Wrap(st.error(), "reload: apply");
    Reject(ctx, err);
    return err;
  }
  // This ctx belongs to RunLoop, not to the caller, so a caller who gives up does not stop the
  // send.
  return SendReload(ctx, std::move(loaded).value());
}

void Service::HandleSignal(const base::Context& ctx) {
  base::Result<Loaded> loaded = LoadAssembleValidate(s_.config_path);
  if (!loaded.ok()) {
    Reject(ctx, loaded.error());
    return;
  }
  // SendReload can fail only in its Send. The configuration itself passed, so this is not recorded
  // as a rejection.
  if (base::Status st = SendReload(ctx, std::move(loaded).value()); !st.ok()) {
    s_.logger.Debug("config reload: send cancelled", {{"error", st}});
  }
}

base::Result<Service::Loaded> Service::LoadAssembleValidate(const std::string& path) {
  const std::vector<std::string> paths = {path};
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const config::Config> cfg,
                         config::NewConfig(s_.profile, paths));
  // An empty or half-written file is a valid configuration without hosts,
  // and applying it would retire every object in force.
  if (cfg->hosts.empty() && s_.current != nullptr && !s_.current->hosts.empty()) {
    // With 2 hosts running, a new configuration with 1 passes and one with 0 ends here. If none
    // run, or the process booted without a configuration, 0 passes too.
    return base::Error(
        absl::StrCat("reload: validate: new configuration has 0 hosts, the running one has ",
                     s_.current->hosts.size(), ": refusing to retire every object"));
  }
  base::Result<engine::Assembly> assembly = s_.assembler->Assemble(*cfg);
  if (!assembly.ok()) return base::Wrap(assembly.error(), "reload: assemble");
  if (s_.validator != nullptr) {
    // Runs after assembling because the validator also looks at the assembled objects.
    if (base::Status st = s_.validator->Validate(*cfg, *assembly->objects); !st.ok()) {
      return base::Wrap(st.error(), "reload: validate");
    }
  }
  return Loaded{std::move(cfg), std::move(assembly).value()};
}

base::Status Service::SendReload(const base::Context& ctx, Loaded loaded) {
  // Kept apart from the reload, which is moved into the queue, because s_.current needs it
  // afterwards.
  const std::shared_ptr<const config::Config> cfg = loaded.config;
  engine::Reload reload{
      .config = cfg,
      .assembly = std::move(loaded.assembly),
      .reach = std::make_shared<graph::Reachability>(graph::NewReachability(cfg->graph)),
      .delta = config::Diff(s_.current.get(), cfg.get()),
      .processes = cfg->processes,
  };
  // Blocks the loop until the first relay takes the reload, so other requests wait. On an error
  // s_.current keeps its old value.
  ORVEL_RETURN_IF_ERROR(s_.reloads.Send(ctx, std::move(reload)));
  // Only now: every Delta counts against what the chain received last.
  s_.current = cfg;
  return base::OkStatus();
}

// Writes a temporary file and renames it over the old one, so a reader finds either the whole old
// text or the whole new one. A failure on the way leaves the old file in place.
base::Status Service::PersistConfig(std::string_view text) {
  const std::string path = ReplacedPath(s_.config_path);
  mode_t perm = 0644;
  // The mask drops the file type and the special bits: 0100640 becomes 0640.
  if (struct stat st; ::stat(path.c_str(), &st) == 0) perm = st.st_mode & 0777;

  // Placed beside the resolved target, because rename works only within one file system.
  std::string tmp = base::JoinPath(base::DirPath(path), ".orvel-config-XXXXXX.tmp");
  // The 4 is the length of ".tmp", which mkstemps must skip to find the six X.
  const int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) {
    return base::Wrap(
        base::PathError("createtemp", base::JoinPath(base::DirPath(path), ".orvel-config-*.tmp"),
                        errno),
        "temp file");
  }
  auto remove_tmp = [&] {
    if (::unlink(tmp.c_str()) != 0) {
      s_.logger.Error("config apply: remove temp file",
                      {{"error", base::PathError("remove", tmp, errno)}});
    }
  };
  auto close_tmp = [&] {
    if (::close(fd) != 0) {
      s_.logger.Error("config apply: close temp file",
                      {{"error", base::PathError("close", tmp, errno)}});
    }
  };
  if (::fchmod(fd, perm) != 0) {
    // Built before the clean-up, whose own calls may overwrite errno.
    const base::Error err = base::Wrap(base::PathError("chmod", tmp, errno), "chmod temp file");
    close_tmp();
    remove_tmp();
    return err;
  }
  if (base::Status st = WriteSynced(fd, tmp, text); !st.ok()) {
    close_tmp();
    remove_tmp();
    return st;
  }
  if (::close(fd) != 0) {
    const base::Error err = base::Wrap(base::PathError("close", tmp, errno), "close temp file");
    remove_tmp();
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    const base::Error err = base::Error(absl::StrCat("rename: rename ", base::Quote(tmp), " ",
                                                     base::Quote(path), ": ", base::ErrnoText(e)));
    remove_tmp();
    return err;
  }
  return base::OkStatus();
}

void Service::Reject(const base::Context& ctx, const base::Error& err) {
  s_.logger.Error("config reload rejected", {{"error", err}});
  const eventlog::Stamp zero;
  base::Status st = s_.events->Append(
      ctx, zero, {eventlog::NewConfigReloadRejected(err.Text(), s_.clock->Now())});
  // A failed append is only logged, so the caller still gets the error that caused the rejection.
  if (!st.ok()) s_.logger.Error("config reload rejected: append", {{"error", st}});
}

}  // namespace orvel::reload
