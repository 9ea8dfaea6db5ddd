// Placing a listening socket at a path without a gap, and removing only a
// stale one: what two starts sharing one path see of each other.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sockline/socket_file.h"
#include "platform/sockline/wire.h"
#include "tests/platform/sockline/test_util.h"

namespace sockline_test {
namespace {

using sockline::ListenAtPath;
using sockline::RemoveStaleSocketAt;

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

// The names in `folder`, sorted.
std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A socket appears at its path only once it listens, with its mode: while
// it is bound under its own name, nothing is at the path, and what is under
// that name has the mode and accepts connections.
TEST(SocketFileTest, ASocketTakesItsPathOnlyOnceItListensWithItsMode) {
  TempDir dir;
  const std::string path = dir.File("s.sock");
  bool looked = false;
  const int fd = ListenAtPath(path, 0660, 16, true, nullptr, [&](const std::string& own) {
    looked = true;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(ModeOf(own), 0660u);
    const int client = sockline::ConnectUnix(own, kGenerousMs);
    EXPECT_GE(client, 0) << sockline::ErrorText(-client);
    if (client >= 0) close(client);
  });
  ASSERT_GE(fd, 0) << sockline::ErrorText(-fd);
  EXPECT_TRUE(looked);
  EXPECT_EQ(ModeOf(path), 0660u);
  EXPECT_TRUE(Reaches(path, fd));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"s.sock"});
  close(fd);
}

// Another start in the first one's gap (bound, not yet at its path) finds
// nothing to remove and takes the path; the first then fails and leaves the
// second's socket, and nothing of its own, behind.
TEST(SocketFileTest, AStartInAnothersGapNeverRemovesIts) {
  TempDir dir;
  const std::string path = dir.File("s.sock");
  ASSERT_TRUE(MakeStale(path));
  ASSERT_EQ(RemoveStaleSocketAt(path), 0);
  int second = -1;
  const int first = ListenAtPath(path, 0660, 16, true, nullptr, [&](const std::string&) {
    EXPECT_EQ(RemoveStaleSocketAt(path), 0);
    second = ListenAtPath(path, 0660, 16, true);
  });
  EXPECT_EQ(first, -EADDRINUSE);
  ASSERT_GE(second, 0) << sockline::ErrorText(-second);
  EXPECT_TRUE(Reaches(path, second));
  EXPECT_EQ(RemoveStaleSocketAt(path), EADDRINUSE);
  EXPECT_TRUE(Reaches(path, second));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"s.sock"});
  close(second);
}

// Only a socket nobody listens on is removed, and only the very file found
// stale: whatever is put in place between the look and the removal stays.
TEST(SocketFileTest, OnlyTheSocketFoundStaleIsRemoved) {
  enum class There { kNothing, kStale, kLive, kFile };
  enum class Meanwhile { kNothing, kLivePlaced, kRemoved, kFilePlaced };
  struct Case {
    const char* what;
    There there;
    Meanwhile meanwhile;  // between the look and the removal
    int result;
    There after;
  };
  const Case cases[] = {
      {"nothing there", There::kNothing, Meanwhile::kNothing, 0, There::kNothing},
      {"a stale socket", There::kStale, Meanwhile::kNothing, 0, There::kNothing},
      {"a live socket", There::kLive, Meanwhile::kNothing, EADDRINUSE, There::kLive},
      {"a regular file", There::kFile, Meanwhile::kNothing, ENOTSOCK, There::kFile},
      {"a stale socket replaced by a live one meanwhile", There::kStale, Meanwhile::kLivePlaced, EADDRINUSE,
       There::kLive},
      {"a stale socket removed by another meanwhile", There::kStale, Meanwhile::kRemoved, 0, There::kNothing},
      {"a stale socket replaced by a regular file meanwhile", There::kStale, Meanwhile::kFilePlaced, ENOTSOCK,
       There::kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("s.sock");
    int live = -1;
    if (c.there == There::kStale) {
      ASSERT_TRUE(MakeStale(path));
    }
    if (c.there == There::kLive) {
      ASSERT_GE(live = ListenAtPath(path, 0660, 16, true), 0);
    }
    if (c.there == There::kFile) {
      ASSERT_TRUE(mirafs::testing_support::WriteFile(path, "keep me"));
    }
    int calls = 0;
    const int result = RemoveStaleSocketAt(path, [&] {
      if (calls++ > 0 || c.meanwhile == Meanwhile::kNothing) return;
      ASSERT_EQ(unlink(path.c_str()), 0);
      if (c.meanwhile == Meanwhile::kLivePlaced) {
        ASSERT_GE(live = ListenAtPath(path, 0660, 16, true), 0);
      }
      if (c.meanwhile == Meanwhile::kFilePlaced) {
        ASSERT_TRUE(mirafs::testing_support::WriteFile(path, "keep me"));
      }
    });
    EXPECT_EQ(result, c.result) << sockline::ErrorText(result);
    switch (c.after) {
      case There::kNothing:
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(Names(dir.path()).empty());
        break;
      case There::kLive:
        EXPECT_TRUE(Reaches(path, live));
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"s.sock"});
        break;
      case There::kFile:
        EXPECT_FALSE(IsSocket(path));
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"s.sock"});
        break;
      case There::kStale:
        break;
    }
    if (live >= 0) close(live);
  }
}

// A path of 107 bytes in a folder whose own name leaves no room for another
// name beside it: the socket is still bound there, and takes the path.
TEST(SocketFileTest, APathOfTheLongestLengthInADeepFolder) {
  TempDir dir;
  std::string folder = dir.path().string() + "/";
  folder += std::string(sockline::kMaxPathBytes - folder.size() - 3, 'f');
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const std::string path = folder + "/ab";
  ASSERT_EQ(path.size(), sockline::kMaxPathBytes);
  ASSERT_TRUE(MakeStale(path));
  ASSERT_EQ(RemoveStaleSocketAt(path), 0);
  const int fd = ListenAtPath(path, 0660, 16, true);
  ASSERT_GE(fd, 0) << sockline::ErrorText(-fd);
  EXPECT_TRUE(Reaches(path, fd));
  EXPECT_EQ(ModeOf(path), 0660u);
  EXPECT_EQ(Names(folder), std::vector<std::string>{"ab"});
  close(fd);
  EXPECT_EQ(ListenAtPath(path + "c", 0660, 16, false), -ENAMETOOLONG);
}

// Two starts at once on a path that holds a stale socket, round after
// round: each round exactly one listens there, its socket is never removed
// by the other, and nothing else is left in the folder.
TEST(SocketFileTest, TwoStartsAtOnceLeaveOneLiveSocket) {
  TempDir dir;
  const std::string path = dir.File("s.sock");
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // The last round's socket, closed, is stale now.
    if (round == 0) {
      ASSERT_TRUE(MakeStale(path));
    }
    ASSERT_TRUE(IsSocket(path));
    std::atomic<int> ready{0};
    int fds[2] = {-1, -1};
    std::vector<std::thread> starts;
    for (int i = 0; i < 2; ++i) {
      starts.emplace_back([&, i] {
        ++ready;
        while (ready.load() < 2) {
        }
        const int removed = RemoveStaleSocketAt(path);
        fds[i] = removed == 0 || removed == EADDRINUSE ? ListenAtPath(path, 0660, 16, true) : -removed;
      });
    }
    for (auto& t : starts) t.join();
    const int winners = (fds[0] >= 0) + (fds[1] >= 0);
    ASSERT_EQ(winners, 1) << fds[0] << " " << fds[1];
    const int live = fds[0] >= 0 ? fds[0] : fds[1];
    EXPECT_TRUE(Reaches(path, live));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"s.sock"});
    close(live);
  }
}

}  // namespace
}  // namespace sockline_test
