// A listening Unix-domain stream socket at a filesystem path.
#pragma once

#include <mutex>
#include <string>

#include "platform/sockline/socket_file.h"

namespace sockline {

class UnixStreamListener {
 public:
  // Only records the path; Listen() (called by Pollers::AddListener when the
  // caller has not) creates the socket.
  explicit UnixStreamListener(std::string path);
  // Closes the socket. The socket file stays where it is.
  ~UnixStreamListener();

  UnixStreamListener(const UnixStreamListener&) = delete;
  UnixStreamListener& operator=(const UnixStreamListener&) = delete;

  // Creates the socket (non-blocking, close-on-exec) bound and listening at
  // the path with file mode 0660, after removing a stale socket there
  // (ListenAtPath: starts sharing the path take turns). Returns 0 on success
  // (also when already listening), otherwise the error number: EINVAL for an
  // empty path, ENAMETOOLONG for a path of 108 bytes or more, EADDRINUSE
  // when anything but a stale socket is at the path (it is kept), ETIMEDOUT
  // when another process held the path's lock for the whole wait
  // (kLockWaitBound), or the failing call's errno; failed_step() then names
  // the step. A failure is also logged at ERROR. Runs on the caller's
  // thread, which waits for the lock meanwhile.
  int Listen();
  // The step at which the last Listen() failed (kNone after a success).
  ListenStep failed_step() const;

  bool listening() const;
  // The listening descriptor, -1 before a successful Listen().
  int fd() const;
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  mutable std::mutex mu_;
  int fd_ = -1;                                 // guarded by mu_
  ListenStep failed_step_ = ListenStep::kNone;  // guarded by mu_
};

}  // namespace sockline
