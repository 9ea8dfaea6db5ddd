// A listening socket bound at its own path, and the starts sharing a path:
// they take turns, only a stale socket is removed, and exactly one serves.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sockline/listener.h"
#include "platform/sockline/socket_file.h"
#include "platform/sockline/wire.h"
#include "tests/platform/sockline/test_util.h"
#include "tests/support/lock_holder.h"
#include "tests/support/log_capture.h"
#include "tests/support/unix_sockets.h"

namespace sockline_test {
namespace {

using mirafs::testing_support::LockHolder;
using mirafs::testing_support::LogCapture;
using mirafs::testing_support::ListeningUnixPaths;
using mirafs::testing_support::PeerPath;
using sockline::ListenAtPath;
using sockline::ListenHooks;
using sockline::ListenStep;
using sockline::LockPathOf;

bool IsSocket(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Leaves a socket file that nobody listens on, as a server that ended.
bool MakeStale(const std::string& path) {
  const int fd = RawListen(path, false);
  if (fd < 0) return false;
  close(fd);
  return IsSocket(path);
}

// Whether a connection to `path` reaches the listening socket `listener`
// (non-blocking).
bool Reaches(const std::string& path, int listener) {
  const int fd = sockline::ConnectUnix(path, kGenerousMs);
  if (fd < 0) return false;
  close(fd);
  bool accepted = false;
  for (int taken; (taken = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    accepted = true;
    close(taken);
  }
  return accepted;
}

// What the file at `path` holds.
std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in `folder`, sorted.
std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Restores the file-creation mask on the way out.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }

 private:
  const mode_t old_;
};

// The socket is bound at the path itself: a client's getpeername and the
// kernel's socket table name that path. It has its mode before it listens,
// whatever the umask, and until it listens a connection is refused.
TEST(SocketFileTest, ASocketIsBoundAtItsPathAndHasItsModeBeforeItListens) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    const std::string path = dir.File("s.sock");
    bool looked = false;
    ListenHooks hooks;
    hooks.before_listen = [&] {
      looked = true;
      EXPECT_EQ(ModeOf(path), 0660u);
      EXPECT_EQ(sockline::ConnectUnix(path, kGenerousMs), -ECONNREFUSED);
    };
    int fd = -1;
    {
      Umask umask_for_the_start(mask);
      fd = ListenAtPath(path, 0660, 16, true, nullptr, &hooks);
    }
    ASSERT_GE(fd, 0) << sockline::ErrorText(-fd);
    EXPECT_TRUE(looked);
    EXPECT_EQ(ModeOf(path), 0660u);
    EXPECT_EQ(PeerPath(path), path);
    EXPECT_EQ(ListeningUnixPaths(dir.path().string() + "/"), std::vector<std::string>{path});
    EXPECT_TRUE(Reaches(path, fd));
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"s.sock", "s.sock.lock"}));
    EXPECT_EQ(ModeOf(LockPathOf(path)), 0660u);
    close(fd);
  }
}

// A start that comes while another is between its look and its listen
// waits for it, then finds its socket live and keeps it.
TEST(SocketFileTest, AStartInAnothersGapWaitsAndKeepsItsSocket) {
  TempDir dir;
  const std::string path = dir.File("s.sock");
  ASSERT_TRUE(MakeStale(path));
  int second = 0;
  std::atomic<bool> second_waits{false};
  std::thread second_start;
  ListenHooks hooks;
  hooks.before_listen = [&] {
    second_start = std::thread([&] {
      ListenHooks second_hooks;
      second_hooks.lock_busy = [&] { second_waits = true; };
      // Only a fault holds the lock this long.
      second_hooks.lock_wait_bound = std::chrono::milliseconds(kGenerousMs);
      second = ListenAtPath(path, 0660, 16, true, nullptr, &second_hooks);
    });
    // It waits for the lock, with the socket bound and not listening there.
    EXPECT_TRUE(WaitFor([&] { return second_waits.load(); }));
  };
  const int first = ListenAtPath(path, 0660, 16, true, nullptr, &hooks);
  second_start.join();
  ASSERT_GE(first, 0) << sockline::ErrorText(-first);
  EXPECT_EQ(second, -EADDRINUSE);
  EXPECT_TRUE(Reaches(path, first));
  EXPECT_EQ(ListeningUnixPaths(dir.path().string() + "/"), std::vector<std::string>{path});
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"s.sock", "s.sock.lock"}));
  close(first);
}

// A Unix socket bound at `path`, listening or not; -1 when it cannot be made.
int SocketAt(const std::string& path, int type, bool listening) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (sockline::MakeUnixAddress(path, &addr, &len) != 0) return -1;
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || (listening && listen(fd, 1) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a start finds at the path: only a socket nobody listens on is
// replaced. A socket that accepts a connection (even with its queue full),
// a live socket of another type, a file, a folder or a link is somebody's,
// stays, and the start fails naming it.
TEST(SocketFileTest, OnlyASocketNobodyListensOnIsReplaced) {
  enum class There {
    kNothing, kStaleSocket, kListening, kListeningQueueFull, kLiveDatagram, kRegularFile, kFolder, kLink,
    kLinkToStaleSocket
  };
  struct Case {
    const char* what;
    There there;
    ListenStep step;  // kNone: the start listens
  };
  const Case cases[] = {
      {"nothing there", There::kNothing, ListenStep::kNone},
      {"a stale socket", There::kStaleSocket, ListenStep::kNone},
      {"a listening socket", There::kListening, ListenStep::kLiveSocket},
      {"a listening socket with its queue full", There::kListeningQueueFull, ListenStep::kLiveSocket},
      {"a live datagram socket", There::kLiveDatagram, ListenStep::kLiveSocket},
      {"a regular file", There::kRegularFile, ListenStep::kNotASocket},
      {"a folder", There::kFolder, ListenStep::kNotASocket},
      {"a link", There::kLink, ListenStep::kNotASocket},
      {"a link to a stale socket", There::kLinkToStaleSocket, ListenStep::kNotASocket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("s.sock");
    std::vector<int> fds;
    switch (c.there) {
      case There::kNothing:
        break;
      case There::kStaleSocket:
        ASSERT_TRUE(MakeStale(path));
        break;
      case There::kListening:
        fds.push_back(SocketAt(path, SOCK_STREAM | SOCK_NONBLOCK, true));
        break;
      case There::kListeningQueueFull:
        fds.push_back(SocketAt(path, SOCK_STREAM, true));
        // Connections nobody accepts, until the queue takes no more.
        for (int i = 0; i < 16; ++i) {
          const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          sockaddr_un addr;
          socklen_t len = 0;
          ASSERT_EQ(sockline::MakeUnixAddress(path, &addr, &len), 0);
          const bool queued = connect(client, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
          fds.push_back(client);
          if (!queued) break;
        }
        break;
      case There::kLiveDatagram:
        fds.push_back(SocketAt(path, SOCK_DGRAM, false));
        break;
      case There::kRegularFile:
        ASSERT_TRUE(mirafs::testing_support::WriteFile(path, "keep me"));
        break;
      case There::kFolder:
        ASSERT_TRUE(std::filesystem::create_directory(path));
        break;
      case There::kLink:
        std::filesystem::create_symlink(dir.File("elsewhere"), path);
        break;
      case There::kLinkToStaleSocket:
        ASSERT_TRUE(MakeStale(dir.File("stale.sock")));
        std::filesystem::create_symlink(dir.File("stale.sock"), path);
        break;
    }
    for (int fd : fds) ASSERT_GE(fd, 0);
    const auto kind = std::filesystem::symlink_status(path).type();
    ListenStep step = ListenStep::kNone;
    const int fd = ListenAtPath(path, 0660, 16, true, &step);
    EXPECT_EQ(step, c.step) << sockline::ListenStepName(step);
    if (c.step == ListenStep::kNone) {
      ASSERT_GE(fd, 0) << sockline::ErrorText(-fd);
      EXPECT_TRUE(Reaches(path, fd));
      close(fd);
    } else {
      EXPECT_EQ(fd, -EADDRINUSE) << sockline::ErrorText(-fd);
      EXPECT_EQ(std::filesystem::symlink_status(path).type(), kind);
      if (c.there == There::kRegularFile) {
        EXPECT_EQ(Content(path), "keep me");
      }
      if (c.there == There::kListening) {
        EXPECT_TRUE(Reaches(path, fds.front()));
      }
      if (c.there == There::kLinkToStaleSocket) {
        EXPECT_TRUE(IsSocket(dir.File("stale.sock")));
      }
    }
    EXPECT_EQ(ListeningUnixPaths(dir.path().string() + "/s.sock.").size(), 0u);
    for (int open_fd : fds) close(open_fd);
  }
}

// Only the very file found stale is removed: whatever a program that takes
// no lock puts in place between the look and the removal stays.
TEST(SocketFileTest, OnlyTheSocketFoundStaleIsRemoved) {
  enum class Meanwhile { kNothing, kLivePlaced, kRemoved, kFilePlaced };
  struct Case {
    const char* what;
    Meanwhile meanwhile;  // between the look and the removal
    ListenStep step;
  };
  const Case cases[] = {
      {"a stale socket", Meanwhile::kNothing, ListenStep::kNone},
      {"a stale socket replaced by a live one meanwhile", Meanwhile::kLivePlaced, ListenStep::kLiveSocket},
      {"a stale socket removed by another meanwhile", Meanwhile::kRemoved, ListenStep::kNone},
      {"a stale socket replaced by a regular file meanwhile", Meanwhile::kFilePlaced, ListenStep::kNotASocket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("s.sock");
    ASSERT_TRUE(MakeStale(path));
    int live = -1;
    int calls = 0;
    ListenHooks hooks;
    hooks.before_removal = [&] {
      if (calls++ > 0 || c.meanwhile == Meanwhile::kNothing) return;
      ASSERT_EQ(unlink(path.c_str()), 0);
      if (c.meanwhile == Meanwhile::kLivePlaced) {
        ASSERT_GE(live = RawListen(path), 0);
        ASSERT_EQ(fcntl(live, F_SETFL, O_NONBLOCK), 0);
      }
      if (c.meanwhile == Meanwhile::kFilePlaced) {
        ASSERT_TRUE(mirafs::testing_support::WriteFile(path, "keep me"));
      }
    };
    ListenStep step = ListenStep::kNone;
    const int fd = ListenAtPath(path, 0660, 16, true, &step, &hooks);
    EXPECT_EQ(step, c.step) << sockline::ListenStepName(step);
    switch (c.meanwhile) {
      case Meanwhile::kNothing:
      case Meanwhile::kRemoved:
        ASSERT_GE(fd, 0) << sockline::ErrorText(-fd);
        EXPECT_TRUE(Reaches(path, fd));
        close(fd);
        break;
      case Meanwhile::kLivePlaced:
        EXPECT_EQ(fd, -EADDRINUSE);
        EXPECT_TRUE(Reaches(path, live));
        break;
      case Meanwhile::kFilePlaced:
        EXPECT_EQ(fd, -EADDRINUSE);
        EXPECT_EQ(Content(path), "keep me");
        break;
    }
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"s.sock", "s.sock.lock"}));
    if (live >= 0) close(live);
  }
}

// Something other than a file of one link where the lock file goes: the
// start fails at the lock with a line naming the lock file, and leaves the
// path alone; a file reached through a link (symbolic or a second name) is
// never changed, though it is this user's and its mode is not the lock
// file's.
TEST(SocketFileTest, ALockPathThatIsNoFileOfOneLinkFailsTheStart) {
  const struct {
    const char* what;
    std::function<void(const std::string&, const std::string&)> make;  // (lock path, folder)
  } cases[] = {
      {"a folder", [](const std::string& lock, const std::string&) { std::filesystem::create_directory(lock); }},
      {"a link", [](const std::string& lock,
                    const std::string& folder) { std::filesystem::create_symlink(folder + "/elsewhere", lock); }},
      {"a link to a file", [](const std::string& lock,
                              const std::string& folder) { std::filesystem::create_symlink(folder + "/target", lock); }},
      {"a second name of a file", [](const std::string& lock,
                                     const std::string& folder) { ASSERT_EQ(link((folder + "/target").c_str(), lock.c_str()), 0); }},
      {"a pipe", [](const std::string& lock, const std::string&) { mkfifo(lock.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("s.sock");
    const std::string target = dir.File("target");
    ASSERT_TRUE(mirafs::testing_support::WriteFile(target, "keep me"));
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    c.make(LockPathOf(path), dir.path().string());
    ASSERT_TRUE(MakeStale(path));
    ListenStep step = ListenStep::kNone;
    EXPECT_EQ(ListenAtPath(path, 0660, 16, true, &step), -EEXIST);
    EXPECT_EQ(step, ListenStep::kLock);
    EXPECT_TRUE(IsSocket(path));
    EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere")));
    EXPECT_EQ(ModeOf(target), 0644u);
    EXPECT_EQ(Content(target), "keep me");
    // A listener's start says which file it refused.
    LogCapture logs;
    sockline::UnixStreamListener listener(path);
    EXPECT_EQ(listener.Listen(), EEXIST);
    EXPECT_EQ(logs.Count("Failed to listen on unix socket \"" + path + "\", lock error: 17 File exists, the lock file \"" +
                             LockPathOf(path) + "\" is not a regular file of one link, left as it is",
                         google::GLOG_ERROR),
              1u);
    EXPECT_EQ(ModeOf(target), 0644u);
    EXPECT_EQ(Content(target), "keep me");
  }
}

// A start whose lock another process holds waits for it a while: it takes
// the lock when the other lets go in time; otherwise it says that it waits
// (once, naming the lock file), gives up at the bound, and leaves the path
// as it found it. A stale socket there is removed only by a start that took
// the lock.
TEST(SocketFileTest, ALockHeldByAnotherProcessIsWaitedForAWhileThenGivenUp) {
  const std::chrono::milliseconds past_the_warning = sockline::kLockWaitWarning + std::chrono::milliseconds(500);
  const struct {
    const char* what;
    std::chrono::milliseconds bound;
    bool let_go;   // the holder lets go at the start's first try
    int warnings;  // WARNING lines written; -1: not looked at (it depends on the holder's pace)
  } cases[] = {
      {"let go while the start waits", std::chrono::milliseconds(kGenerousMs), true, -1},
      {"held past a bound beyond the warning", past_the_warning, false, 1},
      {"held past a bound before the warning", std::chrono::milliseconds(100), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("s.sock");
    ASSERT_TRUE(MakeStale(path));
    LockHolder holder(LockPathOf(path));
    ASSERT_TRUE(holder.held());
    LogCapture logs;
    ListenHooks hooks;
    hooks.lock_wait_bound = c.bound;
    int tries_found_held = 0;
    hooks.lock_busy = [&] {
      if (tries_found_held++ == 0 && c.let_go) holder.Release();
    };
    std::atomic<bool> done{false};
    int fd = 0;
    ListenStep step = ListenStep::kNone;
    const std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    std::thread start([&] {
      fd = ListenAtPath(path, 0660, 16, true, &step, &hooks);
      done = true;
    });
    // The start ends: only a fault takes it past its bound and a generous
    // margin.
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    holder.Release();
    start.join();
    EXPECT_GE(tries_found_held, 1);
    const std::string warning = "sockline: the lock file \"" + LockPathOf(path) +
                                "\" is held by another process, waiting for it at most " +
                                std::to_string(c.bound.count()) + " ms";
    if (c.warnings >= 0) {
      EXPECT_EQ(logs.Count(warning, google::GLOG_WARNING), static_cast<size_t>(c.warnings));
      EXPECT_EQ(logs.Count("sockline: the lock file"), static_cast<size_t>(c.warnings));
    }
    // Said only once the wait has passed kLockWaitWarning: the start began
    // after `begun`, so a busy machine only makes this span longer.
    if (const auto said = logs.FirstAt(warning)) {
      EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(*said - begun).count(),
                sockline::kLockWaitWarning.count());
    }
    if (c.let_go) {
      ASSERT_GE(fd, 0) << sockline::ErrorText(-fd);
      EXPECT_TRUE(Reaches(path, fd));
      close(fd);
    } else {
      EXPECT_EQ(fd, -ETIMEDOUT);
      EXPECT_EQ(step, ListenStep::kLockWait);
      EXPECT_STREQ(sockline::ListenStepName(step), "lock wait");
      // The stale socket stays, as nothing looked at it.
      EXPECT_TRUE(IsSocket(path));
      EXPECT_EQ(ListeningUnixPaths(dir.path().string() + "/").size(), 0u);
    }
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"s.sock", "s.sock.lock"}));
  }
  EXPECT_EQ(sockline::LockHeldText("/run/x.sock"),
            "gave up waiting for the lock file \"/run/x.sock.lock\", held by another process");
}

// The lock file has its mode 0660 whatever the umask: made by a start, or
// found with another mode and this user's. Another user's is left as it is.
TEST(SocketFileTest, TheLockFileHasItsModeWhateverTheUmask) {
  const struct {
    const char* what;
    mode_t mask;
    mode_t found;     // the mode of a lock file already there; 0 for none
    bool elsewhose;   // the file there is another user's
    mode_t expected;
  } cases[] = {
      {"made under umask 022", 022, 0, false, 0660},
      {"made under umask 077", 077, 0, false, 0660},
      {"made under umask 0777", 0777, 0, false, 0660},
      {"this user's, found with mode 0600", 022, 0600, false, 0660},
      {"this user's, found with mode 0644", 077, 0644, false, 0660},
      {"another user's, found with mode 0664", 022, 0664, true, 0664},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.elsewhose && geteuid() != 0) {
      // Giving a file away takes root.
      continue;
    }
    TempDir dir;
    const std::string path = dir.File("s.sock");
    const std::string lock = LockPathOf(path);
    if (c.found != 0) {
      ASSERT_TRUE(mirafs::testing_support::WriteFile(lock, ""));
      ASSERT_EQ(chmod(lock.c_str(), c.found), 0);
      if (c.elsewhose) {
        ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
      }
    }
    int fd = -1;
    {
      Umask umask_for_the_start(c.mask);
      fd = ListenAtPath(path, 0660, 16, true);
    }
    ASSERT_GE(fd, 0) << sockline::ErrorText(-fd);
    EXPECT_EQ(ModeOf(lock), c.expected);
    close(fd);
  }
}

// A path of 107 bytes in a deep folder: the socket is bound there; one
// byte more is refused.
TEST(SocketFileTest, APathOfTheLongestLengthInADeepFolder) {
  TempDir dir;
  std::string folder = dir.path().string() + "/";
  folder += std::string(sockline::kMaxPathBytes - folder.size() - 3, 'f');
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const std::string path = folder + "/ab";
  ASSERT_EQ(path.size(), sockline::kMaxPathBytes);
  ASSERT_TRUE(MakeStale(path));
  const int fd = ListenAtPath(path, 0660, 16, true);
  ASSERT_GE(fd, 0) << sockline::ErrorText(-fd);
  EXPECT_TRUE(Reaches(path, fd));
  EXPECT_EQ(PeerPath(path), path);
  EXPECT_EQ(ModeOf(path), 0660u);
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"ab", "ab.lock"}));
  close(fd);
  ListenStep step = ListenStep::kNone;
  EXPECT_EQ(ListenAtPath(path + "c", 0660, 16, false, &step), -ENAMETOOLONG);
  EXPECT_EQ(step, ListenStep::kAddress);
}

// Two and three starts at once on a path that holds a stale socket, round
// after round: each round exactly one listens, at the path and nowhere else,
// and the others find its socket live.
TEST(SocketFileTest, StartsAtOnceLeaveOneListeningAtThePath) {
  for (const int starts : {2, 3}) {
    SCOPED_TRACE(starts);
    TempDir dir;
    const std::string path = dir.File("s.sock");
    ASSERT_TRUE(MakeStale(path));
    for (int round = 0; round < 100; ++round) {
      SCOPED_TRACE(round);
      // The last round's socket, closed, is stale now.
      ASSERT_TRUE(IsSocket(path));
      std::atomic<int> ready{0};
      std::vector<int> fds(starts, -1);
      std::vector<std::thread> threads;
      for (int i = 0; i < starts; ++i) {
        threads.emplace_back([&, i] {
          ++ready;
          while (ready.load() < starts) {
          }
          fds[i] = ListenAtPath(path, 0660, 16, true);
        });
      }
      for (auto& t : threads) t.join();
      const auto live = std::find_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; });
      ASSERT_NE(live, fds.end());
      EXPECT_EQ(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }), 1);
      EXPECT_EQ(std::count(fds.begin(), fds.end(), -EADDRINUSE), starts - 1);
      EXPECT_TRUE(Reaches(path, *live));
      EXPECT_EQ(ListeningUnixPaths(dir.path().string() + "/"), std::vector<std::string>{path});
      EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"s.sock", "s.sock.lock"}));
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
    }
  }
}

}  // namespace
}  // namespace sockline_test
