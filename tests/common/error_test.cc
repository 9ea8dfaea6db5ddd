/*
 * Checks the Error type. An empty message means success, and equality compares the message text
 * alone. Every predefined constant is a failure whose message differs from all the others. A few
 * constants' exact messages are pinned, so a change to their text is caught.
 */
#include "common/error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirafs {
namespace {

TEST(ErrorTest, EmptyTextMeansSuccess) {
  // Default-constructed and empty-string errors are both success, so any text at all means
  // failure.
  EXPECT_TRUE(Error().IsOk());
  EXPECT_TRUE(Error(std::string()).IsOk());
  EXPECT_FALSE(Error::kIOError.IsOk());
}

TEST(ErrorTest, ComparesByTextAlone) {
  struct Case {
    Error a;
    Error b;
    bool equal;
  };
  // An Error built from the same string as a constant equals it. A difference in letter case or
  // any extra text makes them unequal, as "Daemon" against "daemon" shows.
  const Case cases[] = {
      {Error(Error::kIOError), Error::kIOError, true},
      {Error::kIOError, Error::kUDSTimeout, false},
      {Error("Invalid Argument"), Error::kInvalidArgument, true},
      {Error("Daemon is not running"), Error::kDaemonIsNotRunning, false},
      {Error::kNotFound, Error::kSubPathNotFound, false},
      {Error::kNotFound, Error::kMountpointNotFound, false},
      {Error::kSubPathNotFound, Error::kMountpointNotFound, false},
      {Error("Invalid Argument: bad name"), Error::kInvalidArgument, false},
  };
  for (const auto& c : cases) {
    // Both operators are checked so that != stays the negation of ==.
    EXPECT_EQ(c.a == c.b, c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

TEST(ErrorTest, AllConstantsAreDistinctFailures) {
  const std::vector<const Error*> all = {
      &Error::kSystemError, &Error::kNotFound, &Error::kAlreadyExist, &Error::kHasMounted,
      &Error::kInvalidArgument, &Error::kFileOperationError, &Error::kNotImplemented, &Error::kStopped,
      &Error::kAssumeRoleRequestFailed, &Error::kAssumeRoleParseFailed, &Error::kAuthFailed,
      &Error::kIOError, &Error::kUDSTimeout, &Error::kConnectFailed, &Error::kVduseUnavailable,
      &Error::kVarlokUnavailable, &Error::kInitFuseSessionFailed, &Error::kVduseConnectFailed,
      &Error::kScheduleFailed, &Error::kInitIODispatcherFailed, &Error::kTooManyRequest,
      &Error::kDaemonIsNotRunning, &Error::kDaemonOperationFailed, &Error::kMonitorOperationFailed,
      &Error::kVduseOperationFailed, &Error::kVduseDeviceNotExist,
      &Error::kUmountingRecoveryCleanupRequired, &Error::kIsMounting, &Error::kIsUmounting,
      &Error::kInitObxFuseFailed, &Error::kMountpointNotFound, &Error::kSubPathNotFound,
      &Error::kNodeTableError, &Error::kMountDirNotExist, &Error::kMountpointIsNotDir,
      &Error::kResourceLimited, &Error::kInitDataCacheFailed, &Error::kKernelFsUnavailable,
      &Error::kProcessAlreadyRunning, &Error::kQUARNIOError, &Error::kNotMounted, &Error::kIsBusy,
      &Error::kVhostUserDisconnected, &Error::kGlimkitAgentInstAlreadyRunning};
  ASSERT_EQ(all.size(), 44u);
  // Each of the 44 constants is compared with every later one, 44 × 43 / 2 = 946 pairs in all.
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_FALSE(all[i]->IsOk());
    for (size_t j = i + 1; j < all.size(); ++j) {
      EXPECT_NE(*all[i], *all[j]) << all[i]->Message();
    }
  }
  EXPECT_EQ(Error::kSystemError.Message(), "System Error");
  EXPECT_EQ(Error::kStopped.Message(), "Service Stopped");
  EXPECT_EQ(Error::kDaemonIsNotRunning.Message(), "daemon is not running");
  EXPECT_EQ(Error::kQUARNIOError.Message(), "QUARNIO Failed");
  EXPECT_EQ(Error::kGlimkitAgentInstAlreadyRunning.Message(), "Glimkit Agent Instance Already Running");
}

}  // namespace
}  // namespace mirafs
