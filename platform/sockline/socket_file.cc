#include "platform/sockline/socket_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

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

// The address at which to bind `name` in the folder open as `folder_fd`:
// the folder's own path when the whole fits, else the folder reached
// through this process's descriptor of it.
std::string BindPath(const Place& place, int folder_fd, const std::string& name) {
  const std::string plain = place.folder + "/" + name;
  if (plain.size() <= kMaxPathBytes) return plain;
  return "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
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

}  // namespace

int ListenAtPath(const std::string& path, mode_t mode, int backlog, bool nonblocking, const char** step,
                 const std::function<void(const std::string&)>& before_placing) {
  const auto fail = [step](const char* what, int err) {
    if (step != nullptr) *step = what;
    return -err;
  };
  sockaddr_un address;
  socklen_t length = 0;
  if (int err = MakeUnixAddress(path, &address, &length); err != 0) return fail("address", err);
  const Place place = PlaceOf(path);
  Folder folder(place);
  if (folder.fd() < 0) return fail("folder", -folder.fd());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return fail("socket", errno);
  const std::string name = PrivateName();
  if (int err = MakeUnixAddress(BindPath(place, folder.fd(), name), &address, &length); err != 0) {
    close(fd);
    return fail("address", err);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int err = errno;
    close(fd);
    return fail("bind", err);
  }
  // Under its own name until it is ready: the mode first, then listen.
  const char* failed = nullptr;
  int err = 0;
  if (fchmodat(folder.fd(), name.c_str(), mode, 0) != 0) {
    failed = "chmod";
    err = errno;
  } else if (listen(fd, backlog) != 0) {
    failed = "listen";
    err = errno;
  } else {
    if (before_placing) before_placing(place.folder + "/" + name);
    err = RenameNoReplace(folder.fd(), name, place.name);
    failed = "place";
    if (err == EEXIST) err = EADDRINUSE;
  }
  if (err != 0) {
    close(fd);
    unlinkat(folder.fd(), name.c_str(), 0);
    return fail(failed, err);
  }
  return fd;
}

int RemoveStaleSocketAt(const std::string& path, const std::function<void()>& before_removal) {
  const Place place = PlaceOf(path);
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
    if (before_removal) before_removal();
    // The file is moved out of the way under a name of this call's own,
    // and removed only when it is the one found stale; a socket put in
    // place meanwhile goes back.
    Folder folder(place);
    if (folder.fd() < 0) return -folder.fd();
    const std::string name = PrivateName();
    const int moved = RenameNoReplace(folder.fd(), place.name, name);
    if (moved == ENOENT) continue;
    if (moved != 0) return moved;
    struct stat taken {};
    const bool same = fstatat(folder.fd(), name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(seen, taken);
    if (same) {
      if (unlinkat(folder.fd(), name.c_str(), 0) != 0) return errno;
      return 0;
    }
    // Somebody else's, placed while this looked: it goes back unless yet
    // another took the path meanwhile (then it keeps the name it has here).
    if (int err = RenameNoReplace(folder.fd(), name, place.name); err != 0) return EADDRINUSE;
  }
  // The path changed at every look: servers are starting on it.
  return EADDRINUSE;
}

}  // namespace sockline
