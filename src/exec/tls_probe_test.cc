/*
 * Runs TLSRunner against real loopback servers, with a fake clock that fixes the time certificates
 * are judged by. TLSPeer builds a certificate with a chosen expiry and records the server name
 * from the handshake, so a test can check both the result and what the client sent. Dial and
 * handshake failures use other peers: a port that refuses, a server that answers in plain text and
 * one that stays silent.
 */
#include "exec/tls_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "clock/fake.h"
#include "exec/probe_test_peers.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace state = orvel::state;
using ::testing::StartsWith;

// 2030-01-01T00:00:00Z.
const base::Time kNow = base::Time::FromUnixSeconds(1893456000);
const absl::Duration kDay = absl::Hours(24);

// A TLS server on loopback with a self-signed certificate valid from a day
// before kNow until not_after. It remembers the server name it was sent.
class TLSPeer {
 public:
  // Builds the key and certificate, hands both to ctx_, and starts the server last, since Serve
  // needs a finished ctx_. The context holds its own references, so the local cert and key can be
  // freed here.
  explicit TLSPeer(absl::Time not_after) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero: 2 stands for X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    ASN1_TIME_set(X509_getm_notBefore(cert), absl::ToUnixSeconds(kNow.instant() - kDay));
    ASN1_TIME_set(X509_getm_notAfter(cert), absl::ToUnixSeconds(not_after));
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("peer.test"), -1, -1, 0);
    // The issuer equals the subject and the certificate is signed with its own key, which makes it
    // self-signed.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // Runs on the ClientHello, so before the client's handshake can finish.
    SSL_CTX_set_tlsext_servername_callback(ctx_, OnServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);
    X509_free(cert);
    EVP_PKEY_free(key);
    server_ = std::make_unique<exec::testing::TCPServer>([this](int fd) { Serve(fd); });
  }
  ~TLSPeer() {
    // The server goes first because its handler creates sessions from ctx_.
    server_.reset();
    SSL_CTX_free(ctx_);
  }

  std::string addr() const { return server_->addr(); }
  int port() const { return server_->port(); }
  std::string server_name() {
    orvel::base::MutexLock lock(mu_);
    return server_name_;
  }

 private:
  void Serve(int fd) {
    // The client may be gone before the session tickets that follow the
    // handshake are written; the broken pipe must not end the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[256];
      // Reads and drops data until the client closes or the connection fails, so the server side
      // stays open while the runner judges the certificate. SSL_free then leaves fd open, as
      // SSL_set_fd does not pass on ownership.
      while (SSL_read(ssl, buf, sizeof buf) > 0) {
      }
    }
    SSL_free(ssl);
  }

  static int OnServerName(SSL* ssl, int* /*alert*/, void* arg) {
    auto* self = static_cast<TLSPeer*>(arg);
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      // The handler writes the name while the test may read it through server_name(), hence the
      // lock on both sides.
      orvel::base::MutexLock lock(self->mu_);
      self->server_name_ = sni;
    }
    return SSL_TLSEXT_ERR_OK;
  }

  SSL_CTX* ctx_ = nullptr;
  orvel::base::Mutex mu_;
  std::string server_name_;
  std::unique_ptr<exec::testing::TCPServer> server_;
};

TEST(TLSRunner, JudgesTheTimeLeft) {
  struct Case {
    const char* name;
    absl::Duration left;
    state::Status status;
    std::string text;  // after "TLS <STATUS> - certificate for <addr> "
    std::string expiry;
  };
  // The 14-day row sits exactly on the warning limit and must still warn. The row 36 hours past
  // expiry shows truncation: 1 day in the text but the full -129600 seconds in the perfdata. Its
  // notAfter even lies before notBefore, which does not matter to a runner that skips
  // verification. Zero time left already counts as expired.
  const Case cases[] = {
      {"20 days", 20 * kDay, state::Status::kOk, "expires in 20 day(s) (2030-01-21)", "1728000"},
      {"10 days", 10 * kDay, state::Status::kWarning, "expires in 10 day(s) (2030-01-11)",
       "864000"},
      {"2 days", 2 * kDay, state::Status::kCritical, "expires in 2 day(s) (2030-01-03)", "172800"},
      {"just within the warning", 14 * kDay, state::Status::kWarning,
       "expires in 14 day(s) (2030-01-15)", "1209600"},
      {"expired 1.5 days ago", -36 * absl::Hours(1), state::Status::kCritical,
       "expired 1 day(s) ago (2029-12-30)", "-129600"},
      {"expires now", absl::ZeroDuration(), state::Status::kCritical,
       "expired 0 day(s) ago (2030-01-01)", "0"},
  };
  auto clk = std::make_shared<clock::Fake>(kNow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSPeer peer(kNow.instant() + c.left);
    auto runner = exec::NewTLSRunner(clk, absl::Seconds(5), peer.addr(), 14 * kDay, 3 * kDay);
    const state::CheckResult r = runner->Run(base::Context(), state::NewServiceID("web", "tls"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, absl::StrCat("TLS ", orvel::base::ToAbsl(state::String(c.status)),
                                     " - certificate for ", peer.addr(), " ", c.text));
    // The limits in seconds: 14 days are 1209600 and 3 days are 259200.
    EXPECT_EQ(r.perfdata, absl::StrCat("expiry=", c.expiry, "s;1209600;259200"));
    EXPECT_EQ(r.executed_at, kNow);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(TLSRunner, SendsTheHostAsServerNameButNeverAnAddress) {
  auto clk = std::make_shared<clock::Fake>(kNow);
  TLSPeer peer(kNow.instant() + 30 * kDay);
  // Same peer and port, but addressed by name, so the host part is one that may be sent.
  const std::string by_name = absl::StrCat("localhost:", peer.port());
  auto runner = exec::NewTLSRunner(clk, absl::Seconds(5), by_name, 14 * kDay, 3 * kDay);
  EXPECT_EQ(runner->Run(base::Context(), state::NewHostID("web")).status, state::Status::kOk);
  EXPECT_EQ(peer.server_name(), "localhost");

  // A second peer is needed: the first still remembers "localhost" from the run above.
  TLSPeer by_address(kNow.instant() + 30 * kDay);
  runner = exec::NewTLSRunner(clk, absl::Seconds(5), by_address.addr(), 14 * kDay, 3 * kDay);
  EXPECT_EQ(runner->Run(base::Context(), state::NewHostID("web")).status, state::Status::kOk);
  EXPECT_EQ(by_address.server_name(), "");
}

TEST(TLSRunner, ConnectAndHandshakeFailuresAreCritical) {
  auto clk = std::make_shared<clock::Fake>(kNow);
  int closed_port = 0;
  // The descriptor is held until the end of the test so that no other socket can take the port
  // while a refusal is expected from it.
  const int closed = exec::testing::BindLoopback(SOCK_STREAM, "127.0.0.1", closed_port);
  // Speaks plain text instead of TLS.
  exec::testing::TCPServer plain(
      [](int fd) { exec::testing::WriteAll(fd, "HTTP/1.0 400 Bad Request\r\n\r\n"); });
  // Accepts and never answers.
  exec::testing::TCPServer silent([](int fd) {
    // Takes in the ClientHello and sends nothing back. Each poll waits up to 10 seconds, far
    // longer than the 200 ms the runner gets, so it is the runner that gives up first.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    char buf[4096];
    while (poll(&p, 1, 10000) > 0 && recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  struct Case {
    std::string addr;
    absl::Duration timeout;
    std::string output_prefix;
    bool timed_out;
  };
  // Only the silent peer runs into the time-out, so only that row expects timed_out. A refused
  // connection or a bad handshake fails well inside its 5 seconds.
  const Case cases[] = {
      {absl::StrCat("127.0.0.1:", closed_port), absl::Seconds(5),
       absl::StrCat("TLS CRITICAL - dial tcp 127.0.0.1:", closed_port,
                    ": connect: connection refused"),
       false},
      {plain.addr(), absl::Seconds(5), "TLS CRITICAL - tls handshake: ", false},
      {silent.addr(), absl::Milliseconds(200),
       "TLS CRITICAL - tls handshake: context deadline exceeded", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto runner = exec::NewTLSRunner(clk, c.timeout, c.addr, 14 * kDay, 3 * kDay);
    const state::CheckResult r = runner->Run(base::Context(), state::NewHostID("web"));
    EXPECT_EQ(r.status, state::Status::kCritical);
    // A prefix is enough, because for the plain-text peer the rest is OpenSSL's own wording.
    EXPECT_THAT(r.output, StartsWith(c.output_prefix));
    EXPECT_EQ(r.perfdata, "");
    EXPECT_EQ(r.timed_out, c.timed_out);
  }
  close(closed);
}

}  // namespace
