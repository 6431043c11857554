#pragma once
// HTTPRecorder: a loopback HTTP/1.1 server for tests and benchmarks of
// outgoing HTTP. It answers each path with a scripted sequence of replies,
// keeps connections alive, can hold a request without answering, and
// records every request byte for byte. Plain sockets, one thread per
// connection; optionally TLS with a certificate from MakeTLSFiles.
//
//   ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
//   rec->Script("/hook", {{.code = 503}, {.code = 200}});
//   ... post to rec->URL() + "/hook" twice ...
//   EXPECT_EQ(rec->Requests()[0].path, "/hook");

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/mutex.h"
#include "base/result.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orvel::testutil {

struct HTTPReply {
  int code = 200;
  // Bytes of body ("x" repeated) after the headers.
  size_t body_size = 0;
  // The body itself, sent in place of body_size bytes when not empty.
  std::string body;
  // Records the request and never answers it; the connection stays open
  // until the client closes it or the recorder stops.
  bool hold = false;
  // Answers with "Connection: close" and closes the connection after it.
  bool close = false;
};

struct RecordedRequest {
  std::string raw;     // request line, headers and body exactly as received
  std::string method;  // "POST"
  std::string target;  // "/hook?x=1"
  std::string path;    // the target before any "?": "/hook"
  std::string body;
};

struct HTTPRecorderOptions {
  // PEM files of the server's certificate chain and key; both empty for
  // plain HTTP.
  std::string cert_file;
  std::string key_file;
};

// The files of a test certificate authority and of a server certificate it
// issued for 127.0.0.1, made with the openssl program in dir.
struct TLSFiles {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
base::Result<TLSFiles> MakeTLSFiles(const std::string& dir);

class HTTPRecorder {
 public:
  // Listens on 127.0.0.1 port 0. Errors when it cannot listen or the TLS
  // files do not load.
  static base::Result<std::unique_ptr<HTTPRecorder>> Start(HTTPRecorderOptions options = {});
  ~HTTPRecorder();
  HTTPRecorder(const HTTPRecorder&) = delete;
  HTTPRecorder& operator=(const HTTPRecorder&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" ("https://..." with TLS), no trailing "/".
  std::string URL() const;

  // Requests for path take the replies in turn; once they are used up the
  // last one repeats. A path never scripted answers 200 with no body. A 3xx
  // reply carries "Location: /redirected".
  void Script(std::string path, std::vector<HTTPReply> replies);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Connections accepted so far (also those whose TLS handshake failed).
  size_t Connections() const;
  // True once at least n requests have arrived; false after timeout.
  bool WaitForRequests(size_t n, absl::Duration timeout) const;

  // Closes the listener and every connection and joins their threads.
  // Idempotent; the destructor calls it.
  void Stop();

 private:
  struct Conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  HTTPRecorder() = default;
  void AcceptLoop();
  void Serve(Conn* conn);
  HTTPReply NextReply(const std::string& path) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Reap() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  int listen_fd_ = -1;
  int port_ = 0;
  SSL_CTX* tls_ = nullptr;
  std::thread acceptor_;

  mutable base::Mutex mu_;
  mutable base::CondVar arrived_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::list<Conn> conns_ ABSL_GUARDED_BY(mu_);
  size_t accepted_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<RecordedRequest> requests_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<HTTPReply>> script_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, size_t> taken_ ABSL_GUARDED_BY(mu_);
};

}  // namespace orvel::testutil
