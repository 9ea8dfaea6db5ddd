#include "platform/sockline/listener.h"

#include <glog/logging.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/sockline/wire.h"

namespace sockline {

UnixStreamListener::UnixStreamListener(std::string path) : path_(std::move(path)) {}

UnixStreamListener::~UnixStreamListener() {
  if (fd_ >= 0) close(fd_);
}

int UnixStreamListener::Listen() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) return 0;

  const auto fail = [this](const char* what, int err) {
    LOG(ERROR) << "Failed to listen on unix socket \"" << path_ << "\", " << what
               << " error: " << err << " " << ErrorText(err);
    return err;
  };

  sockaddr_un addr;
  socklen_t addr_len = 0;
  if (int err = MakeUnixAddress(path_, &addr, &addr_len); err != 0) return fail("address", err);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    const int err = errno;
    close(fd);
    return fail("bind", err);
  }
  // The mode is set before listen(): until then no peer can connect, so the
  // socket is never reachable with the mode the umask gave it.
  if (chmod(path_.c_str(), 0660) != 0 || listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    close(fd);
    unlink(path_.c_str());  // the file we have just created
    return fail("chmod/listen", err);
  }
  fd_ = fd;
  return 0;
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
