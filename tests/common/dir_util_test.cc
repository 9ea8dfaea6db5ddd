/*
 * Exercises the directory and tmpfs helpers against temporary folders. MakeDir and MakeDirWithMode
 * create parents and accept paths that already exist. DeleteDir removes trees, files and links.
 * The tmpfs functions read a mounts table whose path is passed in, so most cases use a written
 * table instead of the system one. Log lines are captured to check what each helper reports, and
 * the TmpfsMountTest fixture performs real mounts but is skipped when the process may not mount.
 */
#include "common/dir_util.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

TEST(DirUtilTest, MakeDirCreatesParentsAndAcceptsExistingPaths) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  LogCapture logs;

  // Three missing levels at once show that parents are created too.
  const fs::path deep = dir / "a/b/c";
  EXPECT_TRUE(MakeDir(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(logs.Count("Succeed to create directory: \"" + deep.string() + "\"", google::GLOG_INFO),
            1u);

  ASSERT_TRUE(WriteFile(deep / "keep", "x"));
  // A second call on the existing folder succeeds, keeps its contents and logs the exists message
  // instead of the created one.
  EXPECT_TRUE(MakeDir(deep));
  EXPECT_TRUE(fs::exists(deep / "keep"));
  EXPECT_EQ(logs.Count("Path is exists, path: \"" + deep.string() + "\"", google::GLOG_INFO), 1u);

  // A regular file counts as existing.
  EXPECT_TRUE(MakeDir(deep / "keep"));
  EXPECT_TRUE(fs::is_regular_file(deep / "keep"));

  // A trailing separator still gives a directory.
  EXPECT_TRUE(MakeDir(dir.path().string() + "/t/"));
  EXPECT_TRUE(fs::is_directory(dir / "t"));
}

TEST(DirUtilTest, MakeDirReportsFailure) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(WriteFile(dir / "file", "x"));
  LogCapture logs;
  // A regular file in the middle of the path makes creation fail; the result is false and the
  // error is logged exactly once.
  EXPECT_FALSE(MakeDir(dir / "file/sub"));
  EXPECT_EQ(logs.Count("Failed to create directory: \"" + (dir / "file/sub").string() + "\", error: ",
                       google::GLOG_ERROR),
            1u);
}

TEST(DirUtilTest, MakeDirWithModeSetsExactMode) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // With umask 0077 a plain mkdir would give 0700, so seeing 0750 shows the mode is applied
  // regardless of the umask. The old mask is restored right after the call so later tests are
  // unaffected.
  const mode_t old_mask = umask(0077);
  const fs::path socket_dir = dir / "run/socket";
  EXPECT_TRUE(MakeDirWithMode(socket_dir, 0750));
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(socket_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // An existing folder is left as it is.
  ASSERT_EQ(chmod(socket_dir.c_str(), 0755), 0);
  EXPECT_TRUE(MakeDirWithMode(socket_dir, 0750));
  ASSERT_EQ(stat(socket_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // With a trailing slash and the normal umask, the requested 0700 is applied as well.
  EXPECT_TRUE(MakeDirWithMode(dir.path().string() + "/other/", 0700));
  ASSERT_EQ(stat((dir / "other").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(DirUtilTest, DeleteDir) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  LogCapture logs;

  // A missing path and an empty path are both no-ops that log the same info message, hence the
  // count of two.
  DeleteDir(dir / "missing");
  DeleteDir(fs::path());
  EXPECT_EQ(logs.Count("Path is empty or not exists, path: ", google::GLOG_INFO), 2u);

  ASSERT_TRUE(WriteFile(dir / "tree/a/b/file", "x"));
  // Removal is recursive: a tree with nested files goes in one call.
  DeleteDir(dir / "tree");
  EXPECT_FALSE(fs::exists(dir / "tree"));

  ASSERT_TRUE(WriteFile(dir / "plain", "x"));
  // Plain files are removed too.
  DeleteDir(dir / "plain");
  EXPECT_FALSE(fs::exists(dir / "plain"));

  // A symbolic link is removed, not what it points to.
  ASSERT_TRUE(WriteFile(dir / "target/file", "x"));
  fs::create_directory_symlink(dir / "target", dir / "link");
  DeleteDir(dir / "link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::exists(dir / "target/file"));
  // None of the removals above logged an error.
  EXPECT_EQ(logs.Count("Failed to delete directory", google::GLOG_ERROR), 0u);
}

TEST(DirUtilTest, IsTmpfsMountedReadsTheTable) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const fs::path table = dir / "mounts";
  // The table mixes non-tmpfs entries, a one-field line, an empty line and an escaped mount point.
  // All of them must be read past without an error result.
  ASSERT_TRUE(WriteFile(table,
                        "proc /proc proc rw 0 0\n"
                        "tmpfs /mnt/x/y tmpfs rw,size=1024k 0 0\n"
                        "broken-line\n"
                        "\n"
                        "/dev/sda1 /mnt/disk ext4 rw 0 0\n"
                        "shm /mnt/dir\\040with\\040blank tmpfs rw 0 0\n"));
  struct Case {
    const char* mount_point;
    bool mounted;
  };
  // Dot, doubled-slash and .. forms of /mnt/x/y all match, but the parent and a trailing-slash
  // form do not. Entries whose type is not tmpfs never match. The escaped entry matches when asked
  // for in its escaped form.
  const Case cases[] = {
      {"/mnt/x/y", true},       {"/mnt/x/./y", true},     {"/mnt/x//y", true},
      {"/mnt/x/z/../y", true},  {"/mnt/x", false},        {"/mnt/x/y/", false},
      {"/mnt/disk", false},     {"/proc", false},         {"/mnt/dir\\040with\\040blank", true},
  };
  for (const auto& c : cases) {
    auto [err, mounted] = IsTmpfsMounted(c.mount_point, table.string());
    EXPECT_TRUE(err.IsOk()) << c.mount_point;
    EXPECT_EQ(mounted, c.mounted) << c.mount_point;
  }

  LogCapture logs;
  // A table that cannot be opened gives kFileOperationError with mounted false, and the log
  // carries the strerror text.
  auto [err, mounted] = IsTmpfsMounted("/mnt/x/y", (dir / "none").string());
  EXPECT_EQ(err, Error::kFileOperationError);
  EXPECT_FALSE(mounted);
  EXPECT_EQ(logs.Count("IsTmpfsMounted Failed to open " + (dir / "none").string() +
                           ": No such file or directory",
                       google::GLOG_ERROR),
            1u);
}

TEST(DirUtilTest, MountTmpfsSkipsWhenListedAndReportsFailures) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const fs::path mount_point = dir / "mnt";
  ASSERT_TRUE(MakeDir(mount_point));
  const fs::path table = dir / "mounts";
  // The written table lists the mount point as tmpfs, so MountTmpfs treats it as already mounted.
  ASSERT_TRUE(WriteFile(table, "tmpfs " + mount_point.string() + " tmpfs rw 0 0\n"));

  // Listed already: no mount happens, the error number stays 0.
  int err = 99;
  EXPECT_TRUE(MountTmpfs(mount_point, "size=1m", 0, table.string(), &err).IsOk());
  EXPECT_EQ(err, 0);
  // The real table does not list the point, confirming no mount was performed.
  EXPECT_FALSE(IsTmpfsMounted(mount_point, "/proc/self/mounts").second);

  // A table that cannot be read is passed on unchanged.
  EXPECT_EQ(MountTmpfs(mount_point, "", 0, (dir / "none").string(), &err),
            Error::kFileOperationError);

  // A mount point that does not exist fails with its errno.
  ASSERT_TRUE(WriteFile(table, ""));
  LogCapture logs;
  // With an empty table the mount is attempted. A missing mount point gives ENOENT, or EPERM where
  // the process may not mount; the message and the log line report it either way.
  EXPECT_EQ(MountTmpfs(dir / "absent", "size=1m", 0, table.string(), &err).Message(),
            "Mount tmpfs failed");
  EXPECT_TRUE(err == ENOENT || err == EPERM) << err;
  EXPECT_EQ(logs.Count("Failed to mount tmpfs, mountpoint: \"" + (dir / "absent").string() +
                           "\" flag: 0 opts: size=1m errno: ",
                       google::GLOG_ERROR),
            1u);
  // A null errno pointer is accepted and the call fails the same way.
  EXPECT_TRUE(MountTmpfs(dir / "absent", "", 0, table.string(), nullptr).Message() ==
              "Mount tmpfs failed");
}

TEST(DirUtilTest, UmountOfATableEntryThatIsNotMountedFails) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(MakeDir(dir / "cache1"));
  const fs::path table = dir / "mounts";
  // Only tmpfs entries whose path contains the filter are unmounted. cache1 is listed as tmpfs but
  // was never mounted, so its umount fails and is logged. The ext4 cache0 entry is not logged.
  ASSERT_TRUE(WriteFile(table, "/dev/sda1 " + (dir / "cache0").string() + " ext4 rw 0 0\n" +
                                   "tmpfs " + (dir / "cache1").string() + " tmpfs rw 0 0\n"));
  LogCapture logs;
  EXPECT_EQ(UmountTmpfsMountPoints("cache", table.string()).Message(),
            "Umount tmpfs mount point failed");
  EXPECT_EQ(logs.Count("Failed to umount tmpfs mount point: " + (dir / "cache1").string() +
                           ", error: ",
                       google::GLOG_ERROR),
            1u);
  // No tmpfs line passes a filter that matches nothing.
  EXPECT_TRUE(UmountTmpfsMountPoints("no-such-filter", table.string()).IsOk());
  // An unreadable table is reported as kFileOperationError.
  EXPECT_EQ(UmountTmpfsMountPoints("cache", (dir / "none").string()), Error::kFileOperationError);
}

// Mounting needs CAP_SYS_ADMIN in this mount namespace; every mount stays
// inside the test's own temporary folder and is detached at the end.
class TmpfsMountTest : public ::testing::Test {
 protected:
  // A probe mount tests whether mounting is allowed. On refusal the whole test is skipped instead
  // of failing; on success the probe is detached at once.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    const fs::path probe = dir_ / "probe";
    ASSERT_TRUE(MakeDir(probe));
    if (::mount("tmpfs", probe.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << std::strerror(errno)
                   << "); needs root with CAP_SYS_ADMIN";
    }
    ::umount2(probe.c_str(), MNT_DETACH);
  }
  // MNT_DETACH unmounts lazily, so teardown works even if a mount is still in use. Points the test
  // has already unmounted just fail here without effect.
  void TearDown() override {
    for (const auto& point : mounted_) ::umount2(point.c_str(), MNT_DETACH);
  }

  // Creates and mounts a 64k tmpfs under the temp folder and records it for teardown. Failures are
  // EXPECTs, so the test still gets the path back.
  fs::path Mount(const std::string& rel) {
    const fs::path point = dir_ / rel;
    EXPECT_TRUE(MakeDir(point));
    int err = -1;
    EXPECT_TRUE(MountTmpfs(point, "size=64k", 0, "/proc/self/mounts", &err).IsOk());
    EXPECT_EQ(err, 0);
    mounted_.push_back(point);
    return point;
  }

  TempDir dir_;
  std::vector<fs::path> mounted_;
};

TEST_F(TmpfsMountTest, MountFindAndDetachByFilter) {
  const fs::path cache1 = Mount("a/cache1");
  const fs::path xcachey = Mount("b/xcachey");
  const fs::path data = Mount("a/data");
  for (const auto& point : {cache1, xcachey, data}) {
    EXPECT_TRUE(IsTmpfsMounted(point, "/proc/self/mounts").second) << point;
  }

  // Mounting again finds the one already there.
  LogCapture logs;
  int err = -1;
  EXPECT_TRUE(MountTmpfs(cache1, "size=64k", 0, "/proc/self/mounts", &err).IsOk());
  EXPECT_EQ(err, 0);
  EXPECT_EQ(logs.Count("MountTmpfs tmpfs is already mounted on mountpoint: \"" + cache1.string() +
                       "\""),
            1u);

  // Detach by filter, reading a table that lists only this test's mounts.
  const fs::path table = dir_ / "mounts";
  std::string lines;
  for (const auto& point : {cache1, xcachey, data}) lines += "tmpfs " + point.string() + " tmpfs rw 0 0\n";
  ASSERT_TRUE(WriteFile(table, lines));
  // The filter matches cache1 and xcachey as a substring, while data stays mounted.
  EXPECT_TRUE(UmountTmpfsMountPoints("cache", table.string()).IsOk());
  EXPECT_FALSE(IsTmpfsMounted(cache1, "/proc/self/mounts").second);
  EXPECT_FALSE(IsTmpfsMounted(xcachey, "/proc/self/mounts").second);
  EXPECT_TRUE(IsTmpfsMounted(data, "/proc/self/mounts").second);
}

}  // namespace
}  // namespace common
}  // namespace mirafs
