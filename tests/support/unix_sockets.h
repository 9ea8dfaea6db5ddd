// What the kernel tells of Unix-domain sockets: the paths sockets listen at
// (/proc/net/unix) and the name a client sees its peer bound at.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mirafs {
namespace testing_support {

// The paths, sorted, at which Unix stream sockets of this network namespace
// listen, among those that begin with `prefix`: the names the sockets were
// bound at, as `ss -xl` shows them.
inline std::vector<std::string> ListeningUnixPaths(const std::string& prefix) {
  constexpr unsigned long kListening = 0x10000;  // __SO_ACCEPTCON
  constexpr unsigned long kStream = 1;
  std::vector<std::string> paths;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, path;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
    if ((std::stoul(flags, nullptr, 16) & kListening) == 0 || std::stoul(type, nullptr, 16) != kStream) continue;
    if (path.compare(0, prefix.size(), prefix) == 0) paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The path a client connected to `path` sees its peer bound at
// (getpeername), or a text saying why there is none.
inline std::string PeerPath(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  sockaddr_un peer{};
  socklen_t length = sizeof(peer);
  const bool named = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                     getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
  close(fd);
  if (!named || length <= offsetof(sockaddr_un, sun_path)) return "no peer name";
  return std::string(peer.sun_path, strnlen(peer.sun_path, length - offsetof(sockaddr_un, sun_path)));
}

}  // namespace testing_support
}  // namespace mirafs
