// The sender of requests handed to the monitor directly: this process, at the
// other end of a socket pair it holds, as a local client connected to the
// control socket would be. Its identity is checked the way a real
// connection's is.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include "platform/sockline/peer_identity.h"

namespace mirafs {
namespace testing_support {

class SelfSender {
 public:
  SelfSender() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) == 0) {
      identity_ = sockline::PeerIdentity::OfSocket(fds_[0]);
    }
  }
  ~SelfSender() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  SelfSender(const SelfSender&) = delete;
  SelfSender& operator=(const SelfSender&) = delete;

  // This process, alive while the sender is held.
  const sockline::PeerIdentity& identity() const { return identity_; }

  // One shared by every caller, held for the process's life.
  static const sockline::PeerIdentity& Self() {
    static const SelfSender* const self = new SelfSender();
    return self->identity();
  }

 private:
  int fds_[2] = {-1, -1};
  sockline::PeerIdentity identity_;
};

}  // namespace testing_support
}  // namespace mirafs
