// A listening Unix-domain stream socket at a filesystem path.
#pragma once

#include <mutex>
#include <string>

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

  // Creates the socket (non-blocking, close-on-exec) listening at the path
  // with file mode 0660, which it takes only once it listens
  // (ListenAtPath). Returns 0 on success (also when already listening),
  // otherwise the error number: EINVAL for an empty path, ENAMETOOLONG for a
  // path of 108 bytes or more, EADDRINUSE when a file is already at the path
  // (nothing is removed), or the failing call's errno. A failure is also
  // logged at ERROR.
  int Listen();

  bool listening() const;
  // The listening descriptor, -1 before a successful Listen().
  int fd() const;
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  mutable std::mutex mu_;
  int fd_ = -1;
};

}  // namespace sockline
