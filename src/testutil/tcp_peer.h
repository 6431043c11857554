#pragma once
// A TCP peer on 127.0.0.1 that answers every connection with fixed bytes:
// for a client's handling of a server that speaks another protocol than
// the one it expects.
//
//   auto peer = testutil::TCPPeer::Start({.answer = "SSH-2.0-OpenSSH_9.2\r\n"});
//   client.Dial(absl::StrCat("127.0.0.1:", (*peer)->port()));

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"

namespace orvel::testutil {

struct TCPPeerOptions {
  // Written once the client's first bytes have arrived; nothing when empty.
  std::string answer;
  // Closes the connection after the answer; otherwise holds it open, saying
  // nothing more, until the peer goes away.
  bool close = false;
};

class TCPPeer {
 public:
  static base::Result<std::unique_ptr<TCPPeer>> Start(TCPPeerOptions options);
  ~TCPPeer();
  TCPPeer(const TCPPeer&) = delete;
  TCPPeer& operator=(const TCPPeer&) = delete;

  int port() const { return port_; }

 private:
  TCPPeer() = default;
  void Serve();

  TCPPeerOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvel::testutil
