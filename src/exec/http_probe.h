#pragma once
// HTTPRunner: a check that sends one GET and judges the response code.
// HTTPClient is the client that every HTTP check of a process shares.
//
//   std::shared_ptr<const exec::HTTPClient> client = exec::NewHTTPClient();
//   auto runner = exec::NewHTTPRunner(clk, absl::Seconds(10), client, "http://web1/healthz");

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/result.h"
#include "clock/clock.h"
#include "exec/probe.h"
#include "exec/runner.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace orvel::exec {

// An HTTP/1.1 and HTTPS client: http and https URLs only, at most 10
// redirects followed (to http and https only), server certificates
// verified against the system's roots, proxies from the usual environment
// variables. Thread-safe; every request opens and closes its own
// connection.
class HTTPClient {
 public:
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends a GET for url under ctx, following redirects, reads at most
  // max_body bytes of the last response's body (dropping them) and closes
  // the connection. Gives the last response's status code. Errors:
  //   parse "ht tp://x": <why the URL does not read>
  //   unsupported protocol scheme "ftp"
  //   <the transport's text>, e.g. "Failed to connect to 127.0.0.1 port 9 ...",
  //   or ctx.Err()'s text when ctx ends first; a transfer the transport
  //   ended at ctx's deadline is also base::kErrDeadlineExceeded
  base::Result<int> Get(const base::Context& ctx, std::string_view url, size_t max_body) const;

 private:
  friend std::shared_ptr<const HTTPClient> NewHTTPClient();
  HTTPClient() = default;
};

// The client; also sets up the HTTP library once per process.
std::shared_ptr<const HTTPClient> NewHTTPClient();

// The standard reason phrase of an HTTP status code ("Not Found"), empty for
// a code without one.
std::string_view StatusText(int code);

// Immutable once made; any number of runs may go on at once.
class HTTPRunner final : public Runner {
 public:
  HTTPRunner(const HTTPRunner&) = delete;
  HTTPRunner& operator=(const HTTPRunner&) = delete;

  // exec::Runner. GETs the URL, reads at most 64 KiB of the body, and gives
  //   "HTTP OK - 200 OK in 0.100s" with perfdata time=0.100000s;
  // the status is CRITICAL for codes from 500, WARNING from 400, else OK (an
  // unfollowed redirect is OK). A failure: CRITICAL "HTTP CRITICAL - <error>",
  // no perfdata.
  state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) override;

 private:
  friend std::unique_ptr<HTTPRunner> NewHTTPRunner(std::shared_ptr<const clock::Clock>,
                                                   absl::Duration,
                                                   std::shared_ptr<const HTTPClient>, std::string);
  HTTPRunner(Probe probe, std::shared_ptr<const HTTPClient> client, std::string url)
      : probe_(std::move(probe)), client_(std::move(client)), url_(std::move(url)) {}

  const Probe probe_;
  const std::shared_ptr<const HTTPClient> client_;
  const std::string url_;
};

std::unique_ptr<HTTPRunner> NewHTTPRunner(std::shared_ptr<const clock::Clock> clk,
                                          absl::Duration timeout,
                                          std::shared_ptr<const HTTPClient> client,
                                          std::string url);

}  // namespace orvel::exec
