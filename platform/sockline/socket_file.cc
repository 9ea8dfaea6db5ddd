#include "platform/sockline/socket_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/sockline/wire.h"

namespace sockline {
namespace {

// A path cut into its folder and its last name.
struct Place {
  std::string folder;
  std::string name;
};

Place PlaceOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The folder of `place`, open for the calls made relative to it; -errno.
int OpenFolder(const Place& place) {
  const int fd = open(place.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

class Folder {
 public:
  explicit Folder(const Place& place) : fd_(OpenFolder(place)) {}
  ~Folder() {
    if (fd_ >= 0) close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// A name in a folder that no other call of this process picks, and that
// another process picks only with another pid.
std::string PrivateName() {
  static std::atomic<uint64_t> next{0};
  return ".sockline." + std::to_string(getpid()) + "." + std::to_string(next.fetch_add(1));
}

// Gives `from` the name `to` in the same folder, only while nothing is
// there (EEXIST otherwise). Returns 0 or an error number.
int RenameNoReplace(int folder_fd, const std::string& from, const std::string& to) {
  if (renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: a second name, then the first goes.
  if (linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) != 0) return errno;
  unlinkat(folder_fd, from.c_str(), 0);
  return 0;
}

// The same file: its device, inode and modification time (a socket file's
// never changes once bound, while an inode freed may be used again).
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether nobody listens on the socket at `path`: 0 when a connection is
// refused; EADDRINUSE when one is accepted (or would be, its queue being
// full); ENOENT when nothing is there any more; another error when that
// cannot be told.
int ProbeListener(const std::string& path) {
  sockaddr_un address;
  socklen_t length = 0;
  if (int err = MakeUnixAddress(path, &address, &length); err != 0) return err;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  const int error = connected == 0 ? 0 : errno;
  close(fd);
  if (error == ECONNREFUSED) return 0;
  // Accepted, on its way, or a queue full of others: somebody listens. A
  // socket of another type there (EPROTOTYPE) belongs to a live peer too.
  if (error == 0 || error == EINPROGRESS || error == EAGAIN || error == EPROTOTYPE) return EADDRINUSE;
  return error;
}

// How many times the look is taken again while the path keeps changing.
constexpr int kLooks = 4;

// Opens the lock file `lock_path`, creating it. A file this call created,
// or one of this user's with another mode, is given kLockFileMode, whatever
// the umask; another user's is left as it is. Returns the descriptor, or
// minus the error number: EEXIST when the path holds something other than a
// file of one link (a symbolic link, a folder, a pipe, a file with another
// name elsewhere, whose mode is never changed through this one).
int OpenLockFile(const std::string& lock_path) {
  // Not through a link, and never blocked opening a pipe.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int look = 0; look < kLooks; ++look) {
    int fd = open(lock_path.c_str(), kFlags | O_CREAT | O_EXCL, kLockFileMode);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) fd = open(lock_path.c_str(), kFlags);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed between the two opens
      return errno == ELOOP || errno == EISDIR || errno == ENXIO ? -EEXIST : -errno;
    }
    struct stat st {};
    const int err = fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) && st.st_nlink == 1 ? 0 : EEXIST);
    if (err != 0) {
      close(fd);
      return -err;
    }
    if (created || (st.st_uid == geteuid() && (st.st_mode & 07777) != kLockFileMode)) {
      // The lock works all the same where the mode cannot be set.
      static_cast<void>(fchmod(fd, kLockFileMode));
    }
    return fd;
  }
  // The path changed at every look: programs that take no lock use it.
  return -EEXIST;
}

// Takes the exclusive lock of the open lock file `fd`, trying again while
// another holds it, for at most the bound of `hooks` (kLockWaitBound
// without), and says so once the wait passes kLockWaitWarning (a bound no
// longer than that waits without a word). Returns 0, ETIMEDOUT when the
// lock stayed held for the whole bound, or flock's error.
int TakeLock(int fd, const std::string& lock_path, const ListenHooks* hooks) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds bound = hooks != nullptr ? hooks->lock_wait_bound : kLockWaitBound;
  const Clock::time_point start = Clock::now();
  bool said = false;
  while (true) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (hooks != nullptr && hooks->lock_busy) hooks->lock_busy();
    const Clock::duration waited = Clock::now() - start;
    // Said also by a wait that a stall took past its bound at once.
    if (!said && bound > kLockWaitWarning && waited >= kLockWaitWarning) {
      said = true;
      LOG(WARNING) << "sockline: the lock file \"" << lock_path
                   << "\" is held by another process, waiting for it at most " << bound.count() << " ms";
    }
    if (waited >= bound) return ETIMEDOUT;
    std::this_thread::sleep_for(std::min<Clock::duration>(kLockRetryInterval, bound - waited));
  }
}

// Opens the lock file `lock_path` (creating it) and takes its exclusive
// lock (TakeLock). Returns the descriptor, whose closing releases the lock,
// or minus the error number with `*step` naming the step (kLock, kLockWait).
int LockFile(const std::string& lock_path, const ListenHooks* hooks, ListenStep* step) {
  *step = ListenStep::kLock;
  const int fd = OpenLockFile(lock_path);
  if (fd < 0) return fd;
  const int err = TakeLock(fd, lock_path, hooks);
  if (err != 0) {
    close(fd);
    if (err == ETIMEDOUT) *step = ListenStep::kLockWait;
    return -err;
  }
  return fd;
}

class HeldLock {
 public:
  explicit HeldLock(int fd) : fd_(fd) {}
  ~HeldLock() {
    if (fd_ >= 0) close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  const int fd_;
};

// Clears `path` of a stale socket: one on which nobody listens (a
// connection to it is refused), removed only when the file removed is the
// one found stale. Returns 0 when nothing is at the path now; EADDRINUSE
// when a socket that accepts connections is there, ENOTSOCK when anything
// else is (both kept); another error number when that cannot be told or
// done. Called with the path's lock held, so other starts do not change the
// path meanwhile; the checks keep to the rule also against a program that
// does not take the lock.
int ClearStaleSocket(int folder_fd, const Place& place, const std::string& path, const ListenHooks* hooks) {
  for (int look = 0; look < kLooks; ++look) {
    struct stat seen {};
    if (lstat(path.c_str(), &seen) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISSOCK(seen.st_mode)) return ENOTSOCK;
    const int probed = ProbeListener(path);
    if (probed == ENOENT) continue;  // gone meanwhile: look again
    if (probed != 0) return probed;
    // Still the file that refused the connection?
    struct stat again {};
    if (lstat(path.c_str(), &again) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (!SameFile(seen, again)) continue;
    if (hooks != nullptr && hooks->before_removal) hooks->before_removal();
    // The file is moved out of the way under a name of this call's own,
    // and removed only when it is the one found stale; a socket put in
    // place meanwhile goes back.
    const std::string name = PrivateName();
    const int moved = RenameNoReplace(folder_fd, place.name, name);
    if (moved == ENOENT) continue;
    if (moved != 0) return moved;
    struct stat taken {};
    const bool same = fstatat(folder_fd, name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(seen, taken);
    if (same) {
      if (unlinkat(folder_fd, name.c_str(), 0) != 0) return errno;
      return 0;
    }
    // Somebody else's, placed while this looked: it goes back unless yet
    // another took the path meanwhile (then it keeps the name it has here).
    if (int err = RenameNoReplace(folder_fd, name, place.name); err != 0) return EADDRINUSE;
  }
  // The path changed at every look: programs that take no lock use it.
  return EADDRINUSE;
}

// Gives the file `name` in the folder `mode`, never through a link.
// Returns 0 or an error number.
int SetMode(int folder_fd, const std::string& name, mode_t mode) {
  if (fchmodat(folder_fd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOTSUP) return errno;
  // The C library refuses a link this way, and so does it when it cannot
  // reach the file without following one (no /proc): then a socket there is
  // given its mode by name.
  struct stat st {};
  if (fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISSOCK(st.st_mode)) return ELOOP;
  return fchmodat(folder_fd, name.c_str(), mode, 0) == 0 ? 0 : errno;
}

}  // namespace

const char* ListenStepName(ListenStep step) {
  switch (step) {
    case ListenStep::kNone:
      return "";
    case ListenStep::kAddress:
      return "address";
    case ListenStep::kLock:
      return "lock";
    case ListenStep::kLockWait:
      return "lock wait";
    case ListenStep::kLiveSocket:
      return "live socket";
    case ListenStep::kNotASocket:
      return "not a socket";
    case ListenStep::kStaleSocket:
      return "stale socket";
    case ListenStep::kSocket:
      return "socket";
    case ListenStep::kBind:
      return "bind";
    case ListenStep::kChmod:
      return "chmod";
    case ListenStep::kListen:
      return "listen";
  }
  return "";
}

std::string LockPathOf(const std::string& path) { return path + ".lock"; }

std::string LockHeldText(const std::string& path) {
  return "gave up waiting for the lock file \"" + LockPathOf(path) + "\", held by another process";
}

std::string LockRefusedText(const std::string& path) {
  return "the lock file \"" + LockPathOf(path) + "\" is not a regular file of one link, left as it is";
}

std::string LockFailureText(const std::string& path, ListenStep step, int err) {
  if (step == ListenStep::kLockWait) return LockHeldText(path);
  if (step == ListenStep::kLock && err == EEXIST) return LockRefusedText(path);
  return "";
}

int ListenAtPath(const std::string& path, mode_t mode, int backlog, bool nonblocking, ListenStep* step,
                 const ListenHooks* hooks) {
  const auto fail = [step](ListenStep what, int err) {
    if (step != nullptr) *step = what;
    return -err;
  };
  sockaddr_un address;
  socklen_t length = 0;
  if (int err = MakeUnixAddress(path, &address, &length); err != 0) return fail(ListenStep::kAddress, err);
  const Place place = PlaceOf(path);
  Folder folder(place);
  if (folder.fd() < 0) return fail(ListenStep::kBind, -folder.fd());
  // From the look at the path until the socket listens there.
  ListenStep lock_step = ListenStep::kLock;
  const int lock_fd = LockFile(LockPathOf(path), hooks, &lock_step);
  if (lock_fd < 0) return fail(lock_step, -lock_fd);
  HeldLock lock(lock_fd);
  switch (const int err = ClearStaleSocket(folder.fd(), place, path, hooks)) {
    case 0:
      break;
    case EADDRINUSE:
      return fail(ListenStep::kLiveSocket, EADDRINUSE);
    case ENOTSOCK:
      return fail(ListenStep::kNotASocket, EADDRINUSE);
    default:
      return fail(ListenStep::kStaleSocket, err);
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return fail(ListenStep::kSocket, errno);
  // The file takes the socket's mode less the umask at bind: no wider than
  // `mode` from the start. Where that cannot be set, the mode is still
  // right before anybody can connect.
  static_cast<void>(fchmod(fd, mode));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int err = errno;
    close(fd);
    return fail(ListenStep::kBind, err);
  }
  struct stat bound {};
  const bool known = fstatat(folder.fd(), place.name.c_str(), &bound, AT_SYMLINK_NOFOLLOW) == 0;
  // Bound, not listening: a connection is refused. The mode first, then
  // listen.
  ListenStep failed = ListenStep::kNone;
  int err = SetMode(folder.fd(), place.name, mode);
  if (err != 0) {
    failed = ListenStep::kChmod;
  } else {
    if (hooks != nullptr && hooks->before_listen) hooks->before_listen();
    if (listen(fd, backlog) != 0) {
      failed = ListenStep::kListen;
      err = errno;
    }
  }
  if (err != 0) {
    close(fd);
    struct stat there {};
    if (known && fstatat(folder.fd(), place.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(bound, there)) {
      unlinkat(folder.fd(), place.name.c_str(), 0);
    }
    return fail(failed, err);
  }
  return fd;
}

}  // namespace sockline
