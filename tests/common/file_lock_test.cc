/*
 * Tests OpenOrCreateWithFileLock and its timeout variant, which open or create a lock file, hold
 * an exclusive flock on it, and return the descriptor or a negative error. Threads and forked
 * children act as competing holders. /proc/locks shows when a waiter is blocked, and counting
 * /proc/self/fd checks that failures close what they opened. Cases cover creation mode,
 * close-on-exec, refusal without blocking, the file being deleted or replaced while a caller
 * waits, missing folders, permission errors and timeouts.
 */
#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace common {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::WriteFile;

ino_t InodeOf(const fs::path& path) {
  struct stat st;
  // Returns 0 when stat fails.
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits (up to a generous deadline) until /proc/locks shows a caller blocked
// on the flock of inode `ino`.
bool WaitForBlockedFlock(ino_t ino) {
  // /proc/locks gives the file as major:minor:inode. The leading colon and trailing space keep
  // inode 12 from matching 123, and "-> FLOCK" marks a blocked waiter's line.
  const std::string needle = ":" + std::to_string(ino) + " ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("-> FLOCK") != std::string::npos && line.find(needle) != std::string::npos) {
        return true;
      }
    }
    // Polls every millisecond; the 30-second deadline only bounds a hung test.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The count includes the descriptor the iterator itself holds, so only differences between two
// calls mean anything.
size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    lock_ = dir_ / "conf/monitor.lock";
    fs::create_directories(lock_.parent_path());
  }

  TempDir dir_;
  fs::path lock_;
};

TEST_F(FileLockTest, CreatesLocksAndExcludesOtherOpens) {
  // umask 022 makes the resulting mode predictable; the mask is restored right after the call.
  const mode_t old_mask = umask(022);
  LogCapture logs;
  int fd = OpenOrCreateWithFileLock(lock_, false);
  umask(old_mask);
  ASSERT_GT(fd, 2);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_ino, InodeOf(lock_));
  // Close-on-exec keeps the lock descriptor out of programs a child executes.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(logs.Count("OpenOrCreateWithFileLock: file opened and exclusive locked, path: \"\"" +
                           lock_.string() + "\"\"",
                       google::GLOG_INFO),
            1u);

  // A second open of the same file is excluded like another process.
  const size_t before = OpenDescriptors();
  // A second open conflicts even inside one process. Without blocking, the call fails at once with
  // -11 and closes the descriptor it opened, leaving the count unchanged.
  EXPECT_EQ(OpenOrCreateWithFileLock(lock_, false), -11);
  EXPECT_EQ(OpenDescriptors(), before);

  close(fd);
  fd = OpenOrCreateWithFileLock(lock_, false);
  EXPECT_GT(fd, 2);
  close(fd);
}

TEST_F(FileLockTest, MissingFolderFailsAtOpen) {
  LogCapture logs;
  const fs::path path = dir_ / "no/such/dir/monitor.lock";
  // Blocking does not matter here: open fails first and the result is the negated errno, -2,
  // matching error 2 in the log.
  EXPECT_EQ(OpenOrCreateWithFileLock(path, true), -2);
  EXPECT_EQ(logs.Count("OpenOrCreateWithFileLock: open failed, path: \"" + path.string() +
                           "\", error: 2 No such file or directory",
                       google::GLOG_ERROR),
            1u);
}

// The path changes while a second caller waits in flock: deleted (result 0,
// the retry creates and locks a new file) or replaced by another file (-17).
TEST_F(FileLockTest, PathChangedWhileWaiting) {
  struct Case {
    const char* name;
    std::function<void()> change;
    int result;
    std::string logged;
    int severity;
  };
  const fs::path other = dir_ / "conf/other";
  const Case cases[] = {
      {"deleted", [&] { ASSERT_EQ(unlink(lock_.c_str()), 0); }, 0,
       "OpenOrCreateWithFileLock: file deleted after get flock, path: \"" + lock_.string() + "\"",
       google::GLOG_INFO},
      {"replaced",
       [&] {
         ASSERT_TRUE(WriteFile(other, ""));
         ASSERT_EQ(rename(other.c_str(), lock_.c_str()), 0);
       },
       -17,
       "OpenOrCreateWithFileLock: file on path is not the same one who got flock, path: \"\"" +
           lock_.string() + "\"\"",
       google::GLOG_ERROR},
  };
  for (const auto& c : cases) {
    int holder = OpenOrCreateWithFileLock(lock_, true);
    ASSERT_GT(holder, 0) << c.name;
    const size_t before = OpenDescriptors();
    auto waiter =
        std::async(std::launch::async, [this] { return OpenOrCreateWithFileLock(lock_, true); });
    // The change is made only once the waiter is seen blocked in flock, so it falls between the
    // waiter's open and its lock.
    ASSERT_TRUE(WaitForBlockedFlock(InodeOf(lock_))) << c.name;

    LogCapture logs;
    c.change();
    // Releasing the holder after the change lets the waiter take the lock on the old inode and
    // then find the path no longer names it.
    close(holder);
    EXPECT_EQ(waiter.get(), c.result) << c.name;
    EXPECT_EQ(OpenDescriptors(), before - 1) << c.name;  // only the holder's went away
    EXPECT_EQ(logs.Count(c.logged, c.severity), 1u) << c.name;

    // The path is usable again afterwards: a fresh lock succeeds, and the locked descriptor is the
    // file now on the path.
    int fd = OpenOrCreateWithFileLock(lock_, true);
    EXPECT_GT(fd, 2) << c.name;
    EXPECT_EQ(InodeOf(lock_), [fd] {
      struct stat st;
      fstat(fd, &st);
      return st.st_ino;
    }());
    close(fd);
  }
}

TEST_F(FileLockTest, SecondProcessHolderBlocksUntilTheFirstExits) {
  int result_pipe[2];
  int go_pipe[2];
  // One pipe carries the child's descriptor number to the parent. The child waits on the other
  // until the parent closes it.
  ASSERT_EQ(pipe2(result_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go_pipe, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = OpenOrCreateWithFileLock(lock_, true);
    // Exit codes other than 0 tell the parent which step failed in the child.
    if (write(result_pipe[1], &fd, sizeof(fd)) != sizeof(fd)) _exit(2);
    char byte;
    // Closing the child's copy of the write end lets read return 0 once the parent closes its own.
    close(go_pipe[1]);
    // Holds the lock until the parent closes its end; the exit releases it.
    while (read(go_pipe[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(result_pipe[1]);
  close(go_pipe[0]);
  int child_fd = -1;
  ASSERT_EQ(read(result_pipe[0], &child_fd, sizeof(child_fd)), static_cast<ssize_t>(sizeof(child_fd)));
  close(result_pipe[0]);
  EXPECT_GT(child_fd, 2);

  // A lock held by another process refuses a non-blocking attempt the same way as inside one
  // process.
  EXPECT_EQ(OpenOrCreateWithFileLock(lock_, false), -11);
  auto waiter = std::async(std::launch::async, [this] { return OpenOrCreateWithFileLock(lock_, true); });
  ASSERT_TRUE(WaitForBlockedFlock(InodeOf(lock_)));
  // The waiter is still blocked while the child holds the lock.
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Closing the pipe ends the child, whose exit releases the flock and wakes the waiter.
  close(go_pipe[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int fd = waiter.get();
  EXPECT_GT(fd, 2);
  close(fd);
}

TEST_F(FileLockTest, ClosedStandardDescriptorsAreNeverHandedOut) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With 0 and 2 closed they are the lowest free numbers. The result must be above 2, and both
    // standard numbers are expected to point at /dev/null afterwards.
    close(0);
    close(2);
    int fd = OpenOrCreateWithFileLock(lock_, false);
    if (fd <= 2) _exit(1);
    char target[64] = {};
    for (int std_fd : {0, 2}) {
      std::string link = "/proc/self/fd/" + std::to_string(std_fd);
      ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      // Exit codes 1 and 3 tell which check failed.
      if (n <= 0 || std::string(target, n) != "/dev/null") _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// CI runs as root, where permissions are not enforced: the attempt is made in
// a child process that gave up root first.
TEST_F(FileLockTest, PermissionFailureWithoutRoot) {
  // Both folders can be searched by anyone but written only by their owner, so an unprivileged
  // user reaches conf but cannot create files in it.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(lock_.parent_path().c_str(), 0755), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped before the user id, since setgid is no longer permitted once root is
    // given up.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    // The folder is not writable: the file cannot be created.
    if (OpenOrCreateWithFileLock(lock_, false) != -13) _exit(11);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The failed attempt left no file behind.
  EXPECT_FALSE(fs::exists(lock_));
}

TEST_F(FileLockTest, TimeoutVariant) {
  int holder = OpenOrCreateWithFileLock(lock_, true);
  ASSERT_GT(holder, 0);
  {
    LogCapture logs;
    // A timeout of 0 fails at once with -110 and the warning; 25 ms fails the same way after
    // waiting.
    EXPECT_EQ(OpenOrCreateWithFileLockWithTimeout(lock_, 0), -110);
    EXPECT_EQ(logs.Count("Wait for flock timeout, waited_ms: ", google::GLOG_WARNING), 1u);
    EXPECT_EQ(OpenOrCreateWithFileLockWithTimeout(lock_, 25), -110);
    EXPECT_EQ(logs.Count("Wait for flock timeout, waited_ms: ", google::GLOG_WARNING), 2u);
  }

  // A holder that lets go while the variant polls.
  auto waiter = std::async(std::launch::async,
                           [this] { return OpenOrCreateWithFileLockWithTimeout(lock_, 600000); });
  // The holder may close before the waiter starts polling; either way the waiter gets the lock
  // well within its limit of 600000 ms, which is 600 s.
  close(holder);
  int fd = waiter.get();
  EXPECT_GT(fd, 2);
  close(fd);

  // Without a limit, a vanished file is created again and locked.
  holder = OpenOrCreateWithFileLock(lock_, true);
  ASSERT_GT(holder, 0);
  auto endless = std::async(std::launch::async,
                            [this] { return OpenOrCreateWithFileLockWithTimeout(lock_, -1); });
  ASSERT_TRUE(WaitForBlockedFlock(InodeOf(lock_)));
  // The file is deleted under the blocked waiter, which must create a new one and lock that new
  // inode.
  ASSERT_EQ(unlink(lock_.c_str()), 0);
  close(holder);
  fd = endless.get();
  EXPECT_GT(fd, 2);
  EXPECT_EQ(InodeOf(lock_), [fd] {
    struct stat st;
    fstat(fd, &st);
    return st.st_ino;
  }());
  close(fd);

  LogCapture logs;
  const fs::path missing = dir_ / "none/monitor.lock";
  // A missing folder fails at once with -2, whatever the timeout.
  EXPECT_EQ(OpenOrCreateWithFileLockWithTimeout(missing, 1000), -2);
  EXPECT_EQ(logs.Count("OpenOrCreateWithFileLockWithTimeout failed, path: \"" + missing.string() +
                           "\", error: 2 No such file or directory",
                       google::GLOG_ERROR),
            1u);
}

}  // namespace
}  // namespace common
}  // namespace mirafs
