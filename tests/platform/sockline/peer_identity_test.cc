// The identity of a connecting process: its pid, and whether that very
// process still lives, through a pidfd or through its start time: real
// sockets, real processes, pids reused through ns_last_pid in a pid namespace
// of the test's own, and descriptors run out in a child process.
#include "platform/sockline/peer_identity.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/sockline/test_util.h"
#include "tests/support/syscall_fault.h"
#include "tests/support/temp_dir.h"

namespace {

using sockline::ParseProcStat;
using mirafs::testing_support::TempDir;
using sockline::PeerIdentity;
using sockline_test::Readable;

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
  const bool given = PeerIdentity::OfSocket(pair[0]).route() == PeerIdentity::Route::kPidfd;
  ::close(pair[0]);
  ::close(pair[1]);
  return given;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

const char* StatusName(PeerIdentity::Status status) {
  switch (status) {
    case PeerIdentity::Status::kAlive:
      return "alive";
    case PeerIdentity::Status::kGone:
      return "gone";
    case PeerIdentity::Status::kUnchecked:
      return "unchecked";
  }
  return "?";
}

// What `id` says of its peer (and, unchecked, the error number it gives),
// with the expected values: "" when they agree.
std::string Expect(const char* when, const PeerIdentity& id, PeerIdentity::Status expected, int expected_error = 0) {
  int error = -1;
  const PeerIdentity::Status got = id.Check(&error);
  if (got == expected && error == expected_error) return std::string();
  return std::string(when) + ": " + StatusName(got) + " (error " + std::to_string(error) + "), expected " +
         StatusName(expected) + " (error " + std::to_string(expected_error) + "); ";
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
    const size_t descriptors = OpenDescriptors();
    const PeerIdentity id = PeerIdentity::OfSocket(fd, r.allow_pidfd);
    EXPECT_EQ(id.pid(), child.pid());
    EXPECT_EQ(id.route(), r.allow_pidfd && KernelGivesPeerPidfd() ? PeerIdentity::Route::kPidfd
                                                                   : PeerIdentity::Route::kStartTime);
    EXPECT_EQ(id.Check(), PeerIdentity::Status::kAlive);
    EXPECT_EQ(id.Check(), PeerIdentity::Status::kAlive) << "asking twice changes nothing";
    EXPECT_EQ(OpenDescriptors(), descriptors) << "an identity holds no descriptor, and a check keeps none";
    child.ExitWithoutReaping();
    EXPECT_EQ(id.Check(), PeerIdentity::Status::kGone) << "an exited process that is not yet reaped";
    child.Reap();
    EXPECT_EQ(id.Check(), PeerIdentity::Status::kGone) << "an exited and reaped process";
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
    EXPECT_EQ(id.Check(), PeerIdentity::Status::kGone);
  }
}

TEST(PeerIdentityTest, UnknownPeersAreNeverAlive) {
  EXPECT_EQ(PeerIdentity().Check(), PeerIdentity::Status::kGone);
  EXPECT_EQ(PeerIdentity().pid(), 0);
  EXPECT_EQ(PeerIdentity().route(), PeerIdentity::Route::kNone);
}

// How a child process reports that its case could not be tried here.
constexpr char kSkip[] = "skip: ";

// A table row's test name: its `what`, each run of characters that are not
// letters or digits made one "_".
std::string TestName(const char* what) {
  std::string name;
  for (const char* c = what; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      name += *c;
    } else if (name.empty() || name.back() != '_') {
      name += '_';
    }
  }
  return name;
}

// Runs `body` in a child process and returns what it reported: "" when all
// went as expected, "skip: <reason>" when it could not be tried, else what
// went wrong. The child has only the calling thread; `body` may fork and
// change process-wide settings freely.
std::string InChild(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(report[0]);
    const std::string said = body();
    const char* at = said.data();
    size_t left = said.size();
    while (left > 0) {
      const ssize_t n = ::write(report[1], at, left);
      if (n <= 0) break;
      at += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buffer[512];
  for (;;) {
    if (!Readable(report[0])) {
      said += " (the child said nothing more within the deadline)";
      break;
    }
    const ssize_t n = ::read(report[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += " (child ended with status " + std::to_string(status) + ")";
  return said;
}

// Reaps `pid`; true when it ended with status 0.
bool ReapedClean(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process that waits until `release` is closed, then exits.
pid_t WaitingProcess(int release[2], const std::function<bool()>& first = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(release[1]);
    if (first && !first()) _exit(3);
    char byte;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  return pid;
}

bool WriteLastPid(pid_t last) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(last);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

struct ReuseCase {
  const char* what;
  bool allow_pidfd;
  bool reused_before_accept;  // else after the accept, before the check
};

// In a pid namespace of its own (this process is its first process, and has
// a /proc of its own): a peer connects, exits and is reaped, and its pid is
// given to a new process through ns_last_pid; then the identity is checked.
std::string PidReusedByAnotherProcess(const ReuseCase& c, const std::string& path) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return kSkip + std::string("cannot mount a /proc of its own: ") + std::strerror(errno);
  }
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 4) != 0) {
    return "cannot listen";
  }
  int release_peer[2], connected[2], release_other[2];
  if (::pipe(release_peer) != 0 || ::pipe(connected) != 0 || ::pipe(release_other) != 0) return "pipe failed";
  const pid_t peer = WaitingProcess(release_peer, [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    return ok && ::write(connected[1], "c", 1) == 1;
  });
  ::close(release_peer[0]);
  ::close(connected[1]);
  char byte;
  if (!Readable(connected[0]) || ::read(connected[0], &byte, 1) != 1) return "the peer did not connect";
  PeerIdentity id;
  std::string wrong;
  if (!c.reused_before_accept) {
    id = PeerIdentity::OfSocket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), c.allow_pidfd);
    wrong += Expect("before the peer exits", id, PeerIdentity::Status::kAlive);
  }
  ::close(release_peer[1]);
  if (!ReapedClean(peer)) return "the peer failed";
  // Start times count clock ticks: the new process starts a few ticks after
  // the peer, as any process that waited for a pid to come round would.
  ::usleep(static_cast<useconds_t>(3 * 1000000 / ::sysconf(_SC_CLK_TCK)));
  if (!WriteLastPid(peer - 1)) return kSkip + std::string("cannot write ns_last_pid: ") + std::strerror(errno);
  const pid_t other = WaitingProcess(release_other);
  ::close(release_other[0]);
  if (other != peer) {
    wrong += "the new process got pid " + std::to_string(other) + ", not the peer's " + std::to_string(peer) + "; ";
  } else {
    if (c.reused_before_accept) {
      id = PeerIdentity::OfSocket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), c.allow_pidfd);
      if (id.route() != PeerIdentity::Route::kPidfd) {
        wrong += kSkip + std::string(
                             "without the kernel's pidfd of the peer only the start time read at accept tells a "
                             "peer apart, and a pid reused before the accept cannot be seen that way");
      }
    }
    if (id.pid() != peer) wrong += "the identity names pid " + std::to_string(id.pid()) + "; ";
    if (wrong.rfind(kSkip, 0) != 0) wrong += Expect("after the pid was reused", id, PeerIdentity::Status::kGone);
  }
  ::close(release_other[1]);
  ReapedClean(other);
  return wrong;
}

// A keeper that exited and was reaped while its connection waited, its pid
// since taken by another process, is not that process; nor is a peer whose
// pid is reused after the accept, on either route. Each row is a test of its
// own, so a row this host cannot try shows as skipped.
const ReuseCase kReuseCases[] = {
    {"pidfd route, the pid reused before the accept", true, true},
    {"pidfd route, the pid reused after the accept", true, false},
    {"start-time route, the pid reused after the accept", false, false},
};

class PidReuseTest : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(PidReuseTest, APidTakenByAnotherProcessIsNotThePeer) {
  const ReuseCase& c = GetParam();
  SCOPED_TRACE(c.what);
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("reuse.socket");
  const std::string said = InChild([&]() -> std::string {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      return kSkip + std::string("no pid namespace of its own here (needs root and unshare): ") + std::strerror(errno);
    }
    return InChild([&] { return PidReusedByAnotherProcess(c, path); });
  });
  if (said.rfind(kSkip, 0) == 0) GTEST_SKIP() << said.substr(sizeof(kSkip) - 1);
  EXPECT_EQ(said, "");
}

INSTANTIATE_TEST_SUITE_P(PeerIdentityTest, PidReuseTest, ::testing::ValuesIn(kReuseCases),
                         [](const auto& info) { return TestName(info.param.what); });

// Takes every free descriptor below the soft limit, the limit lowered to the
// highest one open now; returns what it opened.
std::vector<int> TakeEveryFreeDescriptor() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> taken;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  return taken;
}

// A live peer whose check finds no free descriptor is reported as such, not
// as gone: its sender is not taken for a forger. On the pidfd route a later
// check, with a descriptor free, finds it alive; the start-time route could
// not read the start time at accept, so it never can.
TEST(PeerIdentityTest, NoFreeDescriptorIsNotAnExitedPeer) {
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(r.what);
    const std::string said = InChild([&] {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::string("socketpair failed");
      std::vector<int> taken = TakeEveryFreeDescriptor();
      if (taken.empty()) return std::string("no descriptor was free to take");
      if (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) return std::string("a descriptor is still free");
      const PeerIdentity id = PeerIdentity::OfSocket(pair[0], r.allow_pidfd);
      std::string wrong;
      if (id.pid() != ::getpid()) wrong += "the identity names pid " + std::to_string(id.pid()) + "; ";
      wrong += Expect("with no descriptor free", id, PeerIdentity::Status::kUnchecked, EMFILE);
      ::close(taken.back());
      const bool pidfd = id.route() == PeerIdentity::Route::kPidfd;
      wrong += pidfd ? Expect("with one descriptor free", id, PeerIdentity::Status::kAlive)
                     : Expect("with one descriptor free", id, PeerIdentity::Status::kUnchecked, EMFILE);
      if (!pidfd) {
        wrong += Expect("accepted anew with one free", PeerIdentity::OfSocket(pair[0], false),
                        PeerIdentity::Status::kAlive);
      }
      return wrong;
    });
    EXPECT_EQ(said, "");
  }
}

// A check whose system call fails for a reason that does not show the peer
// gone (memory short, say) leaves it unchecked, with that reason; one that
// shows it gone says so. The kernel fails the call (a seccomp filter) in a
// child process, the peer being that very process, alive throughout. Each
// row is a test of its own, so a row this host cannot try (no seccomp, no
// pidfd of a socket's peer) shows as skipped.
#ifdef __NR_poll
constexpr long kPoll = __NR_poll;
#else
constexpr long kPoll = __NR_ppoll;
#endif
constexpr uint32_t kPeerPidfd = 77;  // SO_PEERPIDFD

struct FailureCase {
  const char* what;
  bool pidfd;      // the route: a pidfd, else the start time
  bool at_accept;  // the call fails from the accept on, else from the check on
  long nr;
  int arg;  // index of the argument to match, -1 none
  uint32_t value;
  int err;
  PeerIdentity::Status expected;
};

const FailureCase kFailureCases[] = {
    {"pidfd not given, memory short", true, false, __NR_getsockopt, 2, kPeerPidfd, ENOMEM,
     PeerIdentity::Status::kUnchecked},
    {"pidfd not given, no such process", true, false, __NR_getsockopt, 2, kPeerPidfd, ESRCH,
     PeerIdentity::Status::kGone},
    {"pidfd not given, process reaped", true, false, __NR_getsockopt, 2, kPeerPidfd, EINVAL,
     PeerIdentity::Status::kGone},
    {"pidfd not looked at, memory short", true, false, kPoll, -1, 0, ENOMEM, PeerIdentity::Status::kUnchecked},
    {"stat not read, memory short", false, false, __NR_openat, -1, 0, ENOMEM, PeerIdentity::Status::kUnchecked},
    {"stat not read, no such process", false, false, __NR_openat, -1, 0, ENOENT, PeerIdentity::Status::kGone},
    {"stat not read at accept, memory short", false, true, __NR_openat, -1, 0, ENOMEM,
     PeerIdentity::Status::kUnchecked},
    {"stat opened, its read failed", false, false, __NR_read, -1, 0, EIO, PeerIdentity::Status::kUnchecked},
    {"stat opened, its read found the process gone", false, false, __NR_read, -1, 0, ESRCH,
     PeerIdentity::Status::kGone},
};

class CheckFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CheckFailureTest, OnlyAFailureThatShowsThePeerGoneMakesItGone) {
  const FailureCase& c = GetParam();
  SCOPED_TRACE(c.what);
  const std::string said = InChild([&] {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::string("socketpair failed");
    const auto fail = [&]() -> std::string {
      const int err = mirafs::testing_support::FailSyscall(c.nr, c.err, c.arg, c.value);
      return err == 0 ? std::string() : kSkip + std::string("no seccomp filter here: ") + std::strerror(err);
    };
    if (c.at_accept) {
      if (std::string failed = fail(); !failed.empty()) return failed;
    }
    const PeerIdentity id = PeerIdentity::OfSocket(pair[0], c.pidfd);
    if (c.pidfd && id.route() != PeerIdentity::Route::kPidfd) {
      return kSkip + std::string("this kernel gives no pidfd of a socket's peer");
    }
    if (!c.at_accept) {
      if (std::string failed = fail(); !failed.empty()) return failed;
    }
    const int error = c.expected == PeerIdentity::Status::kUnchecked ? c.err : 0;
    return Expect("checked", id, c.expected, error) + Expect("checked again", id, c.expected, error);
  });
  if (said.rfind(kSkip, 0) == 0) GTEST_SKIP() << said.substr(sizeof(kSkip) - 1);
  EXPECT_EQ(said, "");
}

INSTANTIATE_TEST_SUITE_P(PeerIdentityTest, CheckFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return TestName(info.param.what); });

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
