/*
 * Takes an exclusive flock on a lock file, created when missing, and checks after locking that the
 * path still names the locked file. OpenOrCreateWithFileLockWithTimeout repeats single attempts of
 * OpenOrCreateWithFileLock, polling without blocking under a limit or blocking in flock without
 * one. Each attempt first opens /dev/null on closed standard descriptors and moves its new
 * descriptor above 2. The only shared state is a process-wide atomic counter that thins the wait
 * logs.
 */
#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <glog/logging.h>

namespace mirafs {
namespace common {

namespace {

constexpr const char* kName = "OpenOrCreateWithFileLock";

struct Errno {
  int value;
};

std::ostream& operator<<(std::ostream& os, Errno e) {
  char buffer[256];
  return os << e.value << " " << strerror_r(e.value, buffer, sizeof(buffer));
}

std::atomic<uint64_t> wait_count{0};

void CountWait(int64_t waited_ms) {
  // fetch_add returns the count before this call, so the 1st, 51st, 101st and later waits are
  // logged (n = 0, 50, 100), keeping long waits from flooding the log; the count is shared by all
  // threads.
  uint64_t n = wait_count.fetch_add(1);
  if (n % 50 == 0) LOG(INFO) << "Waiting for flock, waited_ms: " << waited_ms;
}

void SleepMs(int64_t ms) {
  struct timespec req;
  req.tv_sec = ms / 1000;
  // Splits milliseconds for nanosleep, e.g. 1500 ms gives 1 s and 500000000 ns.
  req.tv_nsec = (ms % 1000) * 1000000L;
  // An interrupted sleep resumes with the time left in rem instead of starting over.
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

int MoveAboveStandardDescriptors(int fd) {
  // A failed open's negative result passes through untouched, with its errno.
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

bool EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means the descriptor is closed; an open one, or another fcntl failure, is left
    // alone.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened < 0) return false;
    if (opened != fd) {
      // A lower descriptor was closed again meanwhile by another thread.
      int rc = dup2(opened, fd);
      close(opened);
      if (rc < 0) return false;
    }
  }
  return true;
}

int OpenOrCreateWithFileLock(const std::filesystem::path& path, bool wait) {
  // Its result is ignored, so the attempt goes on even when a standard descriptor stays closed.
  EnsureStandardDescriptors();
  int fd = MoveAboveStandardDescriptors(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (fd < 0) {
    int err = errno;
    LOG(ERROR) << kName << ": open failed, path: " << path << ", error: " << Errno{err};
    return -err;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    close(fd);
    if (err == EAGAIN) return -EAGAIN;
    LOG(ERROR) << kName << ": flock failed, path: " << path << ", error: " << Errno{err};
    return -err;
  }
  // Another process may unlink or replace the file between the first open and the lock; reopening
  // by path and comparing inodes shows whether the lock held is on the file the path names now.
  int fdt = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fdt < 0) {
    int err = errno;
    close(fd);
    if (err == ENOENT) {
      LOG(INFO) << kName << ": file deleted after get flock, path: " << path;
      return 0;
    }
    LOG(ERROR) << kName << ": reopen failed, path: " << path << ", error: " << Errno{err};
    return -err;
  }
  struct stat st_fd;
  struct stat st_fdt;
  int result = fd;
  if (fstat(fd, &st_fd) != 0) {
    int err = errno;
    LOG(ERROR) << kName << ": fstat fd failed, error: " << Errno{err};
    result = -err;
  } else if (fstat(fdt, &st_fdt) != 0) {
    int err = errno;
    LOG(ERROR) << kName << ": fstat fdt failed, error: " << Errno{err};
    result = -err;
  } else if (st_fd.st_ino != st_fdt.st_ino) {
    LOG(ERROR) << kName << ": file on path is not the same one who got flock, path: \"" << path
               << "\"";
    result = -EEXIST;
  } else {
    LOG(INFO) << kName << ": file opened and exclusive locked, path: \"" << path << "\"";
  }
  close(fdt);
  if (result != fd) close(fd);
  return result;
}

int OpenOrCreateWithFileLockWithTimeout(const std::filesystem::path& path, int64_t limit_ms) {
  const auto start = std::chrono::steady_clock::now();
  auto waited = [&start] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
  };
  int result = OpenOrCreateWithFileLock(path, limit_ms < 0);
  if (result > 0) return result;
  // Only 0 and -EAGAIN are retried; any other result, -EEXIST included, leaves the loop.
  while (result == 0 || result == -EAGAIN) {
    int64_t waited_ms = waited();
    if (limit_ms < 0) {
      CountWait(waited_ms);
      result = OpenOrCreateWithFileLock(path, true);
      continue;
    }
    if (waited_ms >= limit_ms) {
      LOG(WARNING) << "Wait for flock timeout, waited_ms: " << waited_ms;
      return -ETIMEDOUT;
    }
    CountWait(waited_ms);
    // Polls at most every 10 ms and never sleeps past the limit, e.g. limit 25 and waited 20 gives
    // 5 ms; under 1 ms left there is no sleep.
    int64_t sleep_ms = std::min<int64_t>(limit_ms - waited_ms, 10);
    if (sleep_ms >= 1) SleepMs(sleep_ms);
    result = OpenOrCreateWithFileLock(path, false);
  }
  if (result > 0) return result;
  LOG(ERROR) << "OpenOrCreateWithFileLockWithTimeout" << " failed, path: " << path
             << ", error: " << Errno{-result};
  return result;
}

}  // namespace common
}  // namespace mirafs
