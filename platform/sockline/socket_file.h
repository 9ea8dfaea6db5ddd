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
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace sockline {

// The step of a start at a path that failed.
enum class ListenStep {
  kNone,
  kAddress,      // the path itself: empty, holding a NUL byte, or 108 bytes or more
  kLock,         // the lock file beside the path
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

// The lock file of the socket at `path`: "<path>.lock". It is created with
// mode 0660 (less the umask) by the first start and stays, empty.
std::string LockPathOf(const std::string& path);

// Test points of ListenAtPath; each runs with the lock held.
struct ListenHooks {
  // A socket at the path was judged stale, right before it is removed.
  std::function<void()> before_removal;
  // The socket is bound at the path with its mode, right before listen.
  std::function<void()> before_listen;
};

// Creates a Unix stream socket that listens (with `backlog`) at `path`, its
// file given `mode`, after removing a stale socket there. Close-on-exec,
// non-blocking when `nonblocking`. Waits while another start holds the
// lock of the path. Returns the descriptor, or minus the error number with
// `*step` (when given) naming the step: EINVAL (kAddress) for an empty path
// or one holding a NUL byte, ENAMETOOLONG (kAddress) for a path of 108 bytes
// or more; EADDRINUSE when anything but a stale socket is at the path
// (kLiveSocket, kNotASocket: it is kept); EEXIST (kLock) when the lock path
// holds something other than a file; otherwise the failing call's error.
// Nothing of a failed attempt is left at the path.
int ListenAtPath(const std::string& path, mode_t mode, int backlog, bool nonblocking,
                 ListenStep* step = nullptr, const ListenHooks* hooks = nullptr);

}  // namespace sockline
