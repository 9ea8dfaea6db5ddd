// A listening Unix-domain socket placed at a path without a gap, and the
// removal of a stale one, for the starts of servers that may share a path.
//
// A socket is bound at a name of its own in the path's folder, given its
// mode and made to listen there, and only then takes the path, and only
// while nothing is there. So no other start ever sees a socket at the path
// that is bound and not listening yet, nor one with the mode the umask gave
// it: a socket at the path accepts connections or is stale, and a refused
// connection always means a stale socket. A stale socket is removed only
// when the file removed is the one found stale: a live socket put in place
// meanwhile is kept.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace sockline {

// Creates a Unix stream socket that listens (with `backlog`) at `path`, its
// file given `mode`. Close-on-exec, non-blocking when `nonblocking`.
// Returns the descriptor, or minus the error number: EINVAL for an empty
// path or one holding a NUL byte, ENAMETOOLONG for a path of 108 bytes or
// more, EADDRINUSE when anything is at the path (nothing there is
// removed), or the failing call's error, with `*step` (when given) naming
// the call. Nothing of the attempt is left behind on failure.
// `before_placing` (tests) runs once the socket listens under its own name
// (given), right before it takes the path.
int ListenAtPath(const std::string& path, mode_t mode, int backlog, bool nonblocking, const char** step = nullptr,
                 const std::function<void(const std::string&)>& before_placing = nullptr);

// Removes a socket left at `path` by a server that ended: one on which
// nobody listens (a connection to it is refused). Returns 0 when it was
// removed or nothing is there; EADDRINUSE when a socket that accepts
// connections is there, also one put in place while this looked (it is
// kept); ENOTSOCK when anything else is there (kept); another error number
// when that cannot be told or done. `before_removal` (tests) runs once the
// file is judged stale, right before it is removed.
int RemoveStaleSocketAt(const std::string& path, const std::function<void()>& before_removal = nullptr);

}  // namespace sockline
