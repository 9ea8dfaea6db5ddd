/*
 * Reads a whole regular file into a string, refusing other file kinds and anything longer than a
 * byte cap, with every failure reported through the error string.
 */
#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirafs {
namespace common {

bool ReadRegularFileCapped(const std::filesystem::path& path, uint64_t max_bytes, std::string* data,
                           std::string* error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO's writer before the type check refuses it;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = std::string("cannot open file: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = true;
  if (::fstat(fd, &st) != 0) {
    *error = std::string("cannot examine file: ") + std::strerror(errno);
    ok = false;
  } else if (S_ISDIR(st.st_mode)) {
    *error = std::string("cannot read file: ") + std::strerror(EISDIR);
    ok = false;
  } else if (!S_ISREG(st.st_mode)) {
    *error = "cannot read file: not a regular file";
    ok = false;
  }
  const size_t start = data->size();
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read file: ") + std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (data->size() - start + static_cast<uint64_t>(n) > max_bytes) {
      *error = "file exceeds " + std::to_string(max_bytes) + " bytes";
      ok = false;
    } else {
      data->append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace common
}  // namespace mirafs
