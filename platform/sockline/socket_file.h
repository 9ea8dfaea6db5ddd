// A listening Unix-domain socket bound at its own path, for the starts of
// servers that may share a path.
//
// The socket is bound at the path itself, so every tool and every client's
// getpeername name it by that path. Starts that share a path take turns: each
// holds an exclusive lock on a file beside the socket (LockPathOf) from its
// look at what is at the path until its socket listens there with its mode.
// Under the lock a socket nobody listens on (a connection to it is refused)
// is removed, and only the very file found so; anything else is kept: a
// socket that accepts connections, a file, a folder, a link. The socket is
// given its mode before it listens, and until it listens a connection to it
// is refused, whatever mode the umask gave it at bind.
//
// A start waits for the lock a few seconds at most (kLockWaitBound): another
// start holds it only for its look, bind and listen, so a lock held longer
// is some other process's, and the start gives up rather than wait for ever.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace sockline {

// How long a start waits for the lock of its path before it gives up.
constexpr std::chrono::milliseconds kLockWaitBound{3000};
// How long a start waits for the lock before it says so (once).
constexpr std::chrono::milliseconds kLockWaitWarning{1000};
// How often a waiting start tries the lock again.
constexpr std::chrono::milliseconds kLockRetryInterval{5};
// The mode of the lock file, whatever the umask.
constexpr mode_t kLockFileMode = 0660;

// The step of a start at a path that failed.
enum class ListenStep {
  kNone,
  kAddress,      // the path itself: empty, holding a NUL byte, or 108 bytes or more
  kLock,         // the lock file beside the path
  kLockWait,     // the lock stayed held by another for the whole wait
  kLiveSocket,   // a socket that accepts connections is at the path: kept
  kNotASocket,   // a file, a folder, a link... is at the path: kept
  kStaleSocket,  // a stale socket at the path could not be removed
  kSocket,
  kBind,
  kChmod,
  kListen,
};

// A short name of the step, for log lines ("lock", "live socket", "bind"...).
const char* ListenStepName(ListenStep step);

// The lock file of the socket at `path`: "<path>.lock". It is created by
// the first start and stays, empty, with mode kLockFileMode whatever the
// umask (a start gives that mode to a lock file it created, and to one of
// its own user found with another mode; never to another user's). A lock
// file with more than one link is refused, so no file elsewhere is ever
// changed through it.
std::string LockPathOf(const std::string& path);

// What a start that gave up waiting for the lock of `path` says of it:
// gave up waiting for the lock file "<path>.lock", held by another process.
std::string LockHeldText(const std::string& path);

// What a start refused at the lock file of `path` (EEXIST at kLock) says
// of it: the lock file "<path>.lock" is not a regular file of one link,
// left as it is.
std::string LockRefusedText(const std::string& path);

// What a start that failed at `step` with the error number `err` says of
// the lock file of `path`: LockHeldText at kLockWait, LockRefusedText for
// EEXIST at kLock, else nothing.
std::string LockFailureText(const std::string& path, ListenStep step, int err);

// Test points of ListenAtPath. The first two run with the lock held.
struct ListenHooks {
  // A socket at the path was judged stale, right before it is removed.
  std::function<void()> before_removal;
  // The socket is bound at the path with its mode, right before listen.
  std::function<void()> before_listen;
  // A try found the lock held by another (runs without it), before the wait
  // for the next try.
  std::function<void()> lock_busy;
  // How long the start waits for the lock.
  std::chrono::milliseconds lock_wait_bound = kLockWaitBound;
};

// Creates a Unix stream socket that listens (with `backlog`) at `path`, its
// file given `mode`, after removing a stale socket there. Close-on-exec,
// non-blocking when `nonblocking`. Waits while another holds the lock of
// the path, at most kLockWaitBound (hooks->lock_wait_bound), with a WARNING
// naming the lock file once the wait passes kLockWaitWarning. Returns the
// descriptor, or minus the error number with `*step` (when given) naming
// the step:
//
//   EINVAL        kAddress     an empty path, or one holding a NUL byte
//   ENAMETOOLONG  kAddress     a path of 108 bytes or more
//   EADDRINUSE    kLiveSocket  a socket that accepts connections is at the
//                              path (it is kept)
//   EADDRINUSE    kNotASocket  anything else but a stale socket is there
//                              (it is kept)
//   EEXIST        kLock        the lock path holds something other than a
//                              regular file of one link (it is kept)
//   ETIMEDOUT     kLockWait    the lock stayed held by another for the whole
//                              wait
//   other         the step     the failing call's error
//
// Nothing of a failed attempt is left at the path; the lock file stays.
// Runs on the caller's thread, which sleeps while it waits for the lock.
int ListenAtPath(const std::string& path, mode_t mode, int backlog, bool nonblocking,
                 ListenStep* step = nullptr, const ListenHooks* hooks = nullptr);

}  // namespace sockline
