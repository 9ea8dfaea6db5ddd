// A process of its own that holds the exclusive flock of a file, as another
// program that opened a socket's lock file would; it lets go when told, or
// when the object goes away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace mirafs {
namespace testing_support {

class LockHolder {
 public:
  // Creates the file when missing (mode 0660 less the umask) and returns
  // once the process holds its lock, or could not take it (held() false).
  explicit LockHolder(const std::string& path) : path_(path) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    const pid_t parent = ::getpid();
    const char* const file = path_.c_str();
    pid_ = ::fork();
    if (pid_ == 0) Hold(parent, file, ready[1], release[0]);
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char held = 'n';
    ssize_t n;
    while ((n = ::read(ready[0], &held, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    held_ = pid_ > 0 && n == 1 && held == 'y';
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

  // Tells the process to let go, and waits for it to end.
  void Release() {
    if (release_ >= 0) {
      const char go = 'x';
      static_cast<void>(::write(release_, &go, 1));
      ::close(release_);
      release_ = -1;
    }
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    held_ = false;
  }

 private:
  // The child: only calls that are safe after a fork of a threaded process.
  [[noreturn]] static void Hold(pid_t parent, const char* file, int ready, int release) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int fd = ::open(file, O_RDONLY | O_CREAT | O_CLOEXEC, 0660);
    const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    static_cast<void>(::write(ready, &held, 1));
    char go;
    while (::read(release, &go, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }

  const std::string path_;
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace testing_support
}  // namespace mirafs
