// The identity of a connecting process: its pid, and whether that very
// process still lives, through a pidfd or through its start time.
#include "platform/sockline/peer_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using sockline::ParseProcStat;
using sockline::PeerIdentity;

// A listening socket in a fresh folder, and a child process that connects to
// it and then waits for a byte on a pipe before it exits.
class ConnectingChild {
 public:
  ConnectingChild() {
    EXPECT_TRUE(dir_.ok());
    path_ = (dir_.path() / "s.socket").string();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    EXPECT_EQ(::pipe2(release_, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release_[1]);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
      char byte;
      while (::read(release_[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    ::close(release_[0]);
  }
  ~ConnectingChild() {
    if (release_[1] >= 0) ::close(release_[1]);
    Reap();
    if (accepted_ >= 0) ::close(accepted_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  pid_t pid() const { return pid_; }
  int Accept() {
    accepted_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted_;
  }
  // Lets the child exit and waits until it has, without reaping it: it stays
  // a zombie.
  void ExitWithoutReaping() {
    ::close(release_[1]);
    release_[1] = -1;
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT), 0);
  }
  void Reap() {
    if (pid_ <= 0) return;
    if (release_[1] >= 0) {
      ::close(release_[1]);
      release_[1] = -1;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  mirafs::testing_support::TempDir dir_;
  std::string path_;
  int listen_fd_ = -1;
  int accepted_ = -1;
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Whether this kernel hands out a pidfd of a socket's peer.
bool KernelGivesPeerPidfd() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const PeerIdentity id = PeerIdentity::OfSocket(pair[0]);
  const bool given = id.route() == PeerIdentity::Route::kPidfd;
  ::close(pair[0]);
  ::close(pair[1]);
  return given;
}

const struct {
  const char* what;
  bool allow_pidfd;
} kRoutes[] = {
    {"pidfd where the kernel gives one", true},
    {"start time", false},
};

TEST(PeerIdentityTest, AliveOnlyWhileTheConnectingProcessLives) {
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(r.what);
    ConnectingChild child;
    ASSERT_GT(child.pid(), 0);
    const int fd = child.Accept();
    ASSERT_GE(fd, 0);
    const PeerIdentity id = PeerIdentity::OfSocket(fd, r.allow_pidfd);
    EXPECT_EQ(id.pid(), child.pid());
    if (r.allow_pidfd && KernelGivesPeerPidfd()) {
      EXPECT_EQ(id.route(), PeerIdentity::Route::kPidfd);
      ASSERT_GE(id.pidfd(), 0);
      EXPECT_NE(::fcntl(id.pidfd(), F_GETFD) & FD_CLOEXEC, 0) << "the pidfd would leak into scripts";
    } else {
      EXPECT_EQ(id.route(), PeerIdentity::Route::kStartTime);
      EXPECT_EQ(id.pidfd(), -1);
    }
    EXPECT_TRUE(id.Alive());
    EXPECT_TRUE(id.Alive()) << "asking twice changes nothing";
    child.ExitWithoutReaping();
    EXPECT_FALSE(id.Alive()) << "an exited process that is not yet reaped";
    child.Reap();
    EXPECT_FALSE(id.Alive()) << "an exited and reaped process";
  }
}

TEST(PeerIdentityTest, PeerThatExitedBeforeAcceptIsNeverAlive) {
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(r.what);
    ConnectingChild child;
    ASSERT_GT(child.pid(), 0);
    const pid_t pid = child.pid();
    // The connection waits in the backlog while its process exits.
    child.Reap();
    const int fd = child.Accept();
    ASSERT_GE(fd, 0);
    const PeerIdentity id = PeerIdentity::OfSocket(fd, r.allow_pidfd);
    EXPECT_EQ(id.pid(), pid);
    EXPECT_FALSE(id.Alive());
  }
}

TEST(PeerIdentityTest, PidfdIsClosedWithTheIdentityAndMovesWithIt) {
  if (!KernelGivesPeerPidfd()) GTEST_SKIP() << "this kernel gives no pidfd of a socket's peer (SO_PEERPIDFD)";
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int pidfd = -1;
  {
    PeerIdentity id = PeerIdentity::OfSocket(pair[0]);
    pidfd = id.pidfd();
    ASSERT_GE(pidfd, 0);
    PeerIdentity moved(std::move(id));
    EXPECT_EQ(moved.pidfd(), pidfd);
    EXPECT_EQ(id.pidfd(), -1);  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
    EXPECT_FALSE(id.Alive());   // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved.Alive());
    EXPECT_EQ(moved.pid(), getpid());
    PeerIdentity assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.pidfd(), pidfd);
    EXPECT_NE(::fcntl(pidfd, F_GETFD), -1);
  }
  errno = 0;
  EXPECT_EQ(::fcntl(pidfd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(PeerIdentityTest, AssumedAndUnknownPeers) {
  EXPECT_TRUE(PeerIdentity::Assumed(getpid()).Alive());
  EXPECT_EQ(PeerIdentity::Assumed(1234).pid(), 1234);
  EXPECT_FALSE(PeerIdentity::Assumed(0).Alive());
  EXPECT_FALSE(PeerIdentity().Alive());
  EXPECT_EQ(PeerIdentity().pid(), 0);
}

TEST(PeerIdentityTest, ProcStatLines) {
  // Fields 4 to 21, then the start time (22) and two more.
  const std::string tail = " 1 1 0 -1 4194560 100 0 0 0 2 3 0 0 20 0 1 0 5 98765 1000 200\n";
  const struct {
    const char* what;
    std::string line;
    bool ok;
    char state;
    uint64_t start;
  } cases[] = {
      {"plain", "42 (sleep) S" + tail, true, 'S', 98765},
      {"zombie", "42 (sleep) Z" + tail, true, 'Z', 98765},
      {"name with parentheses and spaces", "42 (a) R (b c)) S" + tail, true, 'S', 98765},
      {"name with a line break", "42 (a\nb) D" + tail, true, 'D', 98765},
      {"no fields after the name", "42 (sleep)", false, 0, 0},
      {"too few fields", "42 (sleep) S 1 1 0", false, 0, 0},
      {"no closing parenthesis", "42 (sleep S" + tail, false, 0, 0},
      {"two spaces", "42 (sleep)  S" + tail, false, 0, 0},
      {"state of two letters", "42 (sleep) SS" + tail, false, 0, 0},
      {"start time not a number",
       "42 (sleep) S 1 1 0 -1 4194560 100 0 0 0 2 3 0 0 20 0 1 0 5 9x765 1000", false, 0, 0},
      {"start time beyond 64 bits",
       "42 (sleep) S 1 1 0 -1 4194560 100 0 0 0 2 3 0 0 20 0 1 0 5 99999999999999999999 1", false, 0, 0},
      {"start time last, without a line break", "42 (sleep) S 1 1 0 -1 4194560 100 0 0 0 2 3 0 0 20 0 1 0 5 7", true,
       'S', 7},
      {"empty", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char state = 0;
    uint64_t start = 0;
    EXPECT_EQ(ParseProcStat(c.line, &state, &start), c.ok);
    if (c.ok) {
      EXPECT_EQ(state, c.state);
      EXPECT_EQ(start, c.start);
    }
  }
}

}  // namespace
