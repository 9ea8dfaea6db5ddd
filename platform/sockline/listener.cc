/*
 * Keeps one listening Unix stream socket at a fixed path, created on demand by Listen() and closed
 * when the listener is destroyed. The mutex guards the descriptor and the last failed step, so
 * Listen() and the accessors may run on different threads.
 */
#include "platform/sockline/listener.h"

#include <glog/logging.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/sockline/socket_file.h"
#include "platform/sockline/wire.h"

namespace sockline {

UnixStreamListener::UnixStreamListener(std::string path) : path_(std::move(path)) {}

UnixStreamListener::~UnixStreamListener() {
  if (fd_ >= 0) close(fd_);
}

int UnixStreamListener::Listen() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) return 0;
  ListenStep step = ListenStep::kNone;
  const int fd = ListenAtPath(path_, 0660, SOMAXCONN, true, &step);
  // Stored on every attempt that reaches ListenAtPath, not only on failures, so failed_step()
  // describes the latest such attempt.
  failed_step_ = step;
  if (fd < 0) {
    // A negative fd is the negated error number. LockFailureText may add detail about the path's
    // lock and is empty when it has none.
    const std::string lock = LockFailureText(path_, step, -fd);
    LOG(ERROR) << "Failed to listen on unix socket \"" << path_ << "\", " << ListenStepName(step)
               << " error: " << -fd << " " << ErrorText(-fd) << (lock.empty() ? "" : ", " + lock);
    return -fd;
  }
  fd_ = fd;
  return 0;
}

ListenStep UnixStreamListener::failed_step() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_step_;
}

bool UnixStreamListener::listening() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ >= 0;
}

int UnixStreamListener::fd() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_;
}

}  // namespace sockline
