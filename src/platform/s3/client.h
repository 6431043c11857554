#pragma once
// A small S3 client on libcurl: put a file as an object and list the keys
// under a prefix, path-style (http(s)://endpoint/bucket/key), signed with
// Signature Version 4. Safe from any thread; each call uses its own
// connection. No error it returns holds the secret key or the token.
//
// Connects time out after 10 s, and a transfer that moves under 1 KiB/s
// for 30 s is aborted, so a dead endpoint ends a call even under a context
// that is never cancelled; large uploads are not cut by a total time.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/s3/sigv4.h"

namespace orvel::s3 {

struct ClientOptions {
  std::string endpoint;   // host and optional port, no scheme
  bool insecure = false;  // plain HTTP instead of TLS
  std::string region = "us-east-1";
  Credentials credentials;
  // Keys per listing page, sent as max-keys; 0 leaves it to the service.
  int max_keys = 0;
  // The signing time; the system clock when empty.
  std::function<absl::Time()> now;
};

// Credentials from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and, when set,
// AWS_SESSION_TOKEN. Fails with "s3: AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY are not set" when either is missing or empty.
base::Result<Credentials> EnvCredentials();

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Uploads the file at path as bucket/key, streamed from disk with its
  // SHA-256 in x-amz-content-sha256. Errors: the file's ("open ...",
  // "read ..."), the transfer's, ctx's, or "s3: status 503 (SlowDown):
  // <message>" for an answer outside 200-299.
  base::Status PutObject(const base::Context& ctx, const std::string& bucket,
                         const std::string& key, const std::string& path) const;

  // Every key directly under prefix (delimiter "/": keys in deeper "folders"
  // are left out), over all pages, in the service's order.
  base::Result<std::vector<std::string>> ListObjects(const base::Context& ctx,
                                                     const std::string& bucket,
                                                     const std::string& prefix) const;

  const ClientOptions& options() const { return options_; }

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(ClientOptions options);
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  ClientOptions options_;
};

// A client; fails with "s3: no endpoint" or "s3: no access key id or secret
// access key".
base::Result<std::unique_ptr<Client>> NewClient(ClientOptions options);

}  // namespace orvel::s3
