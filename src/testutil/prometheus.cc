/*
 * Runs a real prometheus in a temporary folder, either on blocks backfilled from given samples or
 * empty as a remote write receiver. Both public starts go through Launch, which prepares the
 * folder, picks a port and hands ServerProcess a readiness check made with curl. The object owns
 * folder and process together, and the process has to end before the folder is removed.
 */
#include "testutil/prometheus.h"

#include "absl/strings/str_cat.h"
#include "base/file.h"

namespace orvel::testutil {

bool PrometheusServer::Installed() {
  return FindProgram("prometheus").has_value() && FindProgram("promtool").has_value() &&
         FindProgram("curl").has_value();
}

base::Result<std::unique_ptr<PrometheusServer>> PrometheusServer::Start(
    std::string_view openmetrics) {
  return Launch(openmetrics, false);
}

base::Result<std::unique_ptr<PrometheusServer>> PrometheusServer::StartReceiver() {
  return Launch("", true);
}

base::Result<std::unique_ptr<PrometheusServer>> PrometheusServer::Launch(
    std::string_view openmetrics, bool receiver) {
  std::optional<std::string> path = FindProgram("prometheus");
  if (!path || !FindProgram("promtool")) {
    return base::Error("testutil: prometheus or promtool is not installed");
  }
  std::unique_ptr<PrometheusServer> s(new PrometheusServer());
  s->dir_ = std::make_unique<TempDir>();
  const std::string samples = s->dir_->Join("samples.om");
  const std::string data = s->dir_->Join("data");
  // promtool writes its blocks into the folder the server then opens as its storage, so the
  // backfill has to finish before the server starts. A receiver skips this and begins with no
  // blocks.
  if (!receiver) {
    ORVEL_RETURN_IF_ERROR(base::WriteFileAtomic(samples, openmetrics));
    base::Result<std::string> backfill =
        RunForOutput("promtool", {"tsdb", "create-blocks-from", "openmetrics", samples, data});
    if (!backfill.ok()) return base::Wrap(backfill.error(), "testutil: promtool");
  }
  // No scrape targets: the backfilled blocks are all it holds.
  ORVEL_RETURN_IF_ERROR(
      base::WriteFileAtomic(s->dir_->Join("p.yml"), "global:\n  scrape_interval: 1h\n"));
  s->port_ = FreeLoopbackPort();
  const std::string ready = absl::StrCat("http://127.0.0.1:", s->port_, "/-/ready");
  ORVEL_ASSIGN_OR_RETURN(
      s->process_,
      ServerProcess::Start(
          {.path = *path,
           .args = receiver
                       ? std::vector<std::string>{"--config.file=" + s->dir_->Join("p.yml"),
                                                  "--storage.tsdb.path=" + data,
                                                  absl::StrCat("--web.listen-address=127.0.0.1:",
                                                               s->port_),
                                                  "--web.enable-remote-write-receiver",
                                                  "--log.level=warn"}
                       : std::vector<std::string>{"--config.file=" + s->dir_->Join("p.yml"),
                                                  "--storage.tsdb.path=" + data,
                                                  absl::StrCat("--web.listen-address=127.0.0.1:",
                                                               s->port_)},
           .dir = s->dir_->path(),
           .port = s->port_,
           .ready =
               [ready] {
                 // Called only after the port accepts. With -f curl exits non-zero on an HTTP
                 // error status, so a server that answers 503 while still loading is not yet
                 // ready.
                 return RunForOutput("curl", {"-sf", "-o", "/dev/null", ready}).ok();
               },
           .ready_timeout = absl::Seconds(30)}));
  return s;
}

// process_ is null when Launch gave up before the server started. Otherwise stopping here ends the
// server while dir_, its working and storage folder, still exists.
PrometheusServer::~PrometheusServer() {
  if (process_) process_->Stop();
}

std::string PrometheusServer::URL() const { return absl::StrCat("http://127.0.0.1:", port_); }

}  // namespace orvel::testutil
