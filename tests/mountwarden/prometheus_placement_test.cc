// Where the monitor's Prometheus endpoint is opened, in process.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/common_flags.h"
#include "mountwarden/mountwarden.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/monitor_flags.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_sockets.h"

namespace mirafs {
namespace mountwarden {
namespace {

using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

bool IsSocket(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Leaves a socket file behind, as a process that ended without removing it.
bool MakeStaleSocket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok && IsSocket(path);
}

class PrometheusPlacementTest : public testing_support::MonitorTreeTest {
 protected:
  void SetUp() override {
    MonitorTreeTest::SetUp();
    FLAGS_common_metrics_mode = 2;
  }

  // Runs the placement alone for `endpoint`; the monitor keeps the endpoint
  // until the test ends.
  std::unique_ptr<MountWarden> Place(const std::string& endpoint) {
    FLAGS_common_metrics_prometheus_listening_endpoint = endpoint;
    auto monitor = std::make_unique<MountWarden>(MountWarden::Opts());
    monitor->StartPrometheusEndpoint();
    return monitor;
  }
};

TEST_F(PrometheusPlacementTest, OnlyModesWithThePrometheusBitOpenAnEndpoint) {
  for (int mode : {0, 1, 2, 3, 6}) {
    SCOPED_TRACE(mode);
    FLAGS_common_metrics_mode = mode;
    const auto socket = dir_ / ("work/socket/m" + std::to_string(mode) + ".socket");
    LogCapture logs;
    auto monitor = Place(socket.filename().string());
    const bool open = (mode & 2) != 0;
    EXPECT_EQ(logs.Count("Mountwarden skip start prometheus endpoint", google::GLOG_INFO), open ? 0u : 1u);
    EXPECT_EQ(logs.Count("Mountwarden succeed to start prometheus endpoint on: " + socket.string()), open ? 1u : 0u);
    EXPECT_EQ(IsSocket(socket), open);
  }
}

TEST_F(PrometheusPlacementTest, EmptyEndpointIsRefused) {
  LogCapture logs;
  auto monitor = Place("");
  const auto tried = logs.Matching("Mountwarden try start prometheus with endpoint: ");
  ASSERT_EQ(tried.size(), 1u);
  EXPECT_EQ(tried[0], "Mountwarden try start prometheus with endpoint: ");
  EXPECT_EQ(logs.Count("Won't start prometheus endpoint, because endpoint is empty", google::GLOG_ERROR), 1u);
  EXPECT_EQ(logs.Count("succeed to start prometheus endpoint"), 0u);
}

TEST_F(PrometheusPlacementTest, SocketPathsUpTo107BytesAreAccepted) {
  // An absolute value stays that path.
  const std::string base = (dir_ / "s/").string();
  for (size_t length : {size_t{107}, size_t{108}}) {
    SCOPED_TRACE(length);
    const std::string path = base + std::string(length - base.size() - 7, 'a') + ".socket";
    ASSERT_EQ(path.size(), length);
    LogCapture logs;
    auto monitor = Place(path);
    if (length < 108) {
      EXPECT_EQ(logs.Count("Mountwarden succeed to start prometheus endpoint on: " + path), 1u);
      EXPECT_TRUE(IsSocket(path));
    } else {
      EXPECT_EQ(logs.Count("UDS path length must less than 108, path: " + path, google::GLOG_ERROR), 1u);
      // The line every value that is refused gets.
      EXPECT_EQ(logs.Count("Failed to start prometheus endpoint on: " + path, google::GLOG_ERROR), 1u);
      EXPECT_EQ(logs.Count("Remove old socket file"), 0u);
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

TEST_F(PrometheusPlacementTest, OnlyAStaleSocketIsRemoved) {
  const auto stale = dir_ / "work/socket/metrics.socket";
  std::filesystem::create_directories(stale.parent_path());
  ASSERT_TRUE(MakeStaleSocket(stale));
  {
    LogCapture logs;
    auto monitor = Place("metrics.socket");
    EXPECT_EQ(logs.Count("Remove old socket file, path: " + stale.string()), 1u);
    EXPECT_EQ(logs.Count("Mountwarden succeed to start prometheus endpoint on: " + stale.string()), 1u);
  }
  // A regular file is somebody else's: it stays, and the endpoint does not start.
  const auto file = dir_ / "work/socket/data.socket";
  ASSERT_TRUE(WriteFile(file, "keep me"));
  LogCapture logs;
  auto monitor = Place("data.socket");
  EXPECT_EQ(logs.Count("Remove old socket file, path: " + file.string()), 1u);
  EXPECT_EQ(logs.Count("Failed to start prometheus endpoint on: " + file.string(), google::GLOG_ERROR), 1u);
  EXPECT_EQ(ReadFile(file), "keep me");
}

// The endpoint's socket and the control socket are bound at their own
// paths: a client's getpeername and the kernel's socket table (what `ss -xl`
// shows) name them, and nothing else listens.
TEST_F(PrometheusPlacementTest, TheSocketsAreKnownByTheirOwnPaths) {
  FLAGS_common_metrics_prometheus_listening_endpoint = "metrics.socket";
  MountWarden monitor{MountWarden::Opts()};
  ASSERT_TRUE(monitor.Init().IsOk());
  const std::string control = (dir_ / "work/socket/mountwarden.socket").string();
  const std::string metrics = (dir_ / "work/socket/metrics.socket").string();
  EXPECT_EQ(testing_support::ListeningUnixPaths(dir_.path().string() + "/"), (std::vector<std::string>{metrics, control}));
  EXPECT_EQ(testing_support::PeerPath(control), control);
  EXPECT_EQ(testing_support::PeerPath(metrics), metrics);
  EXPECT_TRUE(monitor.StopAllServices().IsOk());
}

// The control socket's own file is never taken over, however the endpoint
// names it; here with a work folder given relative to the current folder.
TEST_F(PrometheusPlacementTest, NeverTakesTheControlSocket) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  for (const char* endpoint : {"mountwarden.socket", "sub/../mountwarden.socket"}) {
    SCOPED_TRACE(endpoint);
    TempDir root;
    ASSERT_TRUE(root.ok());
    testing_support::UseMonitorTree(root.path());
    ASSERT_EQ(::chdir(root.path().c_str()), 0);
    FLAGS_common_work_dir = "work";
    FLAGS_common_metrics_prometheus_listening_endpoint = endpoint;
    LogCapture logs;
    {
      MountWarden monitor{MountWarden::Opts()};
      ASSERT_TRUE(monitor.Init().IsOk());
      EXPECT_EQ(logs.Count("Won't start prometheus endpoint on the control socket", google::GLOG_ERROR), 1u);
      EXPECT_EQ(logs.Count("Failed to start prometheus endpoint on: ", google::GLOG_ERROR), 1u);
      EXPECT_EQ(logs.Count("succeed to start prometheus endpoint"), 0u);
      // The control socket still answers.
      EXPECT_TRUE(testing_support::AnswersVersionRequest(root / "work/socket/mountwarden.socket"));
      EXPECT_TRUE(monitor.StopAllServices().IsOk());
    }
    ASSERT_EQ(::chdir(cwd), 0);
  }
}

// A listening Unix socket of another program, at `path` (non-blocking): -1
// when it cannot be made.
int ListenAt(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a connection to `path` reaches the listening socket `listener`:
// the path is still that socket's.
bool ReachesListener(const std::filesystem::path& path, int listener) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (fd >= 0) ::close(fd);
  if (!connected) return false;
  // Every connection queued so far is taken, the one above among them.
  bool accepted = false;
  for (int taken; (taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    accepted = true;
    ::close(taken);
  }
  return accepted;
}

// A value beginning with "/" never takes a socket somebody listens on: not
// the control socket's (here at a path not ending in ".socket"), nor another
// program's; the endpoint does not start, says why, and the daemon serves
// on. A stale socket is replaced, and a regular file kept.
TEST_F(PrometheusPlacementTest, ASlashValueNeverTakesALiveSocket) {
  enum class There { kControlSocket, kLiveSocket, kStaleSocket, kRegularFile };
  struct Case {
    const char* what;
    There there;
    bool starts;
  };
  const Case cases[] = {
      {"the control socket's path", There::kControlSocket, false},
      {"another program's live socket", There::kLiveSocket, false},
      {"a stale socket", There::kStaleSocket, true},
      {"a regular file", There::kRegularFile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    ASSERT_TRUE(root.ok());
    testing_support::UseMonitorTree(root.path());
    const std::filesystem::path control = root / "ctl/control.sock";
    FLAGS_common_mountwarden_uds_path = control.string();
    const std::filesystem::path path = c.there == There::kControlSocket ? control : root / "metrics.sock";
    FLAGS_common_metrics_prometheus_listening_endpoint = path.string();
    int other = -1;
    if (c.there == There::kLiveSocket) {
      other = ListenAt(path);
      ASSERT_GE(other, 0);
    } else if (c.there == There::kStaleSocket) {
      ASSERT_TRUE(MakeStaleSocket(path));
    } else if (c.there == There::kRegularFile) {
      ASSERT_TRUE(WriteFile(path, "keep me"));
    }
    LogCapture logs;
    {
      MountWarden monitor{MountWarden::Opts()};
      ASSERT_TRUE(monitor.Init().IsOk());
      EXPECT_EQ(logs.Count("Mountwarden succeed to start prometheus endpoint on: " + path.string()),
                c.starts ? 1u : 0u);
      EXPECT_EQ(logs.Count("Failed to start prometheus endpoint on: " + path.string(), google::GLOG_ERROR),
                c.starts ? 0u : 1u);
      // The daemon serves on its control socket.
      EXPECT_TRUE(testing_support::AnswersVersionRequest(control));
      switch (c.there) {
        case There::kControlSocket:
          EXPECT_EQ(logs.Count("Won't start prometheus endpoint on the control socket, path: " + path.string(),
                               google::GLOG_ERROR),
                    1u);
          break;
        case There::kLiveSocket:
          EXPECT_EQ(logs.Count("a socket that accepts connections is at the path, kept: " + path.string(),
                               google::GLOG_ERROR),
                    1u);
          EXPECT_TRUE(ReachesListener(path, other));
          break;
        case There::kStaleSocket:
          EXPECT_TRUE(IsSocket(path));
          break;
        case There::kRegularFile:
          EXPECT_EQ(ReadFile(path), "keep me");
          break;
      }
      EXPECT_TRUE(monitor.StopAllServices().IsOk());
    }
    if (other >= 0) ::close(other);
  }
}

// The control socket is known by what it is, however the value names it:
// through "..", a folder linked to its folder, a link to it (absolute or
// relative), a second name of the file. Each is refused as the control
// socket, and the control socket answers on.
TEST_F(PrometheusPlacementTest, TheControlSocketIsKnownHoweverTheValueNamesIt) {
  const std::filesystem::path control = dir_ / "ctl/control.sock";
  FLAGS_common_mountwarden_uds_path = control.string();
  FLAGS_common_metrics_prometheus_listening_endpoint = "metrics.socket";
  MountWarden monitor{MountWarden::Opts()};
  ASSERT_TRUE(monitor.Init().IsOk());
  std::error_code ec;
  std::filesystem::create_directory_symlink(dir_ / "ctl", dir_ / "alias", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::create_symlink(control, dir_ / "link.sock", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::create_symlink("ctl/control.sock", dir_ / "relative.sock", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::create_hard_link(control, dir_ / "hard.sock", ec);
  ASSERT_FALSE(ec) << ec.message();
  const struct {
    const char* what;
    std::filesystem::path value;
  } cases[] = {
      {"its own path", control},
      {"its path through \"..\"", dir_ / "ctl/../ctl/control.sock"},
      {"a folder linked to its folder", dir_ / "alias/control.sock"},
      {"a link to it", dir_ / "link.sock"},
      {"a relative link to it", dir_ / "relative.sock"},
      {"a second name of its file", dir_ / "hard.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    auto placed = Place(c.value.string());
    EXPECT_EQ(logs.Count("Won't start prometheus endpoint on the control socket, path: " + c.value.string(),
                         google::GLOG_ERROR),
              1u);
    EXPECT_EQ(logs.Count("Failed to start prometheus endpoint on: " + c.value.string(), google::GLOG_ERROR), 1u);
    EXPECT_TRUE(testing_support::AnswersVersionRequest(control));
  }
  EXPECT_TRUE(monitor.StopAllServices().IsOk());
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
