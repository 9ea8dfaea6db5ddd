// The status value of the whole program. An empty message means success; a
// failure is known only by its message text.
#pragma once

#include <ostream>
#include <string>
#include <utility>

namespace mirafs {

// Holds the only state, the message. The virtual destructor lets an Error be destroyed through an
// ErrorBase pointer or reference.
class ErrorBase {
 public:
  ErrorBase() = default;
  // Explicit here, unlike Error's constructors, so a bare string never turns into an ErrorBase by
  // itself.
  explicit ErrorBase(std::string message) : message_(std::move(message)) {}
  ErrorBase(const ErrorBase&) = default;
  ErrorBase& operator=(const ErrorBase&) = default;
  virtual ~ErrorBase() = default;

 protected:
  // Empty means success. It is protected so Error's tests and comparisons can read it.
  std::string message_;
};

// [[nodiscard]] makes the compiler warn when a call that returns an Error has its result dropped.
class [[nodiscard]] Error : public ErrorBase {
 public:
  // A default Error has an empty message and so is success; a function can return Error() or {}
  // for success.
  Error() = default;
  // Implicit on purpose: a composed text becomes a failure value.
  Error(std::string message) : ErrorBase(std::move(message)) {}  // NOLINT
  // Needed beside the std::string overload: a literal would otherwise need two user-defined
  // conversions (to std::string, then to Error), which C++ does not apply implicitly, so return
  // "text"; would not compile.
  Error(const char* message) : ErrorBase(std::string(message)) {}  // NOLINT
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  ~Error() override = default;

  // Success is decided by emptiness alone, so Error("") is a success and any non-empty text, even
  // a single blank, is a failure.
  bool IsOk() const { return message_.empty(); }
  const std::string& Message() const { return message_; }

  // Compares texts exactly and case-sensitively, so a composed Error("Not Found") equals kNotFound
  // while Error("Not found") does not; this is how a failure's kind is checked.
  bool operator==(const Error& other) const { return message_ == other.message_; }
  bool operator!=(const Error& other) const { return !(*this == other); }

  // The named failures; callers test for one with ==, so two constants sharing a text could not be
  // told apart.
  static const Error kSystemError;
  static const Error kNotFound;
  static const Error kAlreadyExist;
  static const Error kHasMounted;
  static const Error kInvalidArgument;
  static const Error kFileOperationError;
  static const Error kNotImplemented;
  static const Error kStopped;
  static const Error kAssumeRoleRequestFailed;
  static const Error kAssumeRoleParseFailed;
  static const Error kAuthFailed;
  static const Error kIOError;
  static const Error kUDSTimeout;
  static const Error kConnectFailed;
  static const Error kVduseUnavailable;
  static const Error kVarlokUnavailable;
  static const Error kInitFuseSessionFailed;
  static const Error kVduseConnectFailed;
  static const Error kScheduleFailed;
  static const Error kInitIODispatcherFailed;
  static const Error kTooManyRequest;
  static const Error kDaemonIsNotRunning;
  static const Error kDaemonOperationFailed;
  static const Error kMonitorOperationFailed;
  static const Error kVduseOperationFailed;
  static const Error kVduseDeviceNotExist;
  static const Error kUmountingRecoveryCleanupRequired;
  static const Error kIsMounting;
  static const Error kIsUmounting;
  static const Error kInitObxFuseFailed;
  static const Error kMountpointNotFound;
  static const Error kSubPathNotFound;
  static const Error kNodeTableError;
  static const Error kMountDirNotExist;
  static const Error kMountpointIsNotDir;
  static const Error kResourceLimited;
  static const Error kInitDataCacheFailed;
  static const Error kKernelFsUnavailable;
  static const Error kProcessAlreadyRunning;
  static const Error kQUARNIOError;
  static const Error kNotMounted;
  static const Error kIsBusy;
  static const Error kVhostUserDisconnected;
  static const Error kGlimkitAgentInstAlreadyRunning;
};

// Writes the message alone, so a success writes nothing.
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Message(); }

// Inline variables (C++17) give each constant one definition shared by every file that includes
// this header.
inline const Error Error::kSystemError{"System Error"};
inline const Error Error::kNotFound{"Not Found"};
inline const Error Error::kAlreadyExist{"Already Exist"};
inline const Error Error::kHasMounted{"Has Mounted"};
inline const Error Error::kInvalidArgument{"Invalid Argument"};
inline const Error Error::kFileOperationError{"File Operation Error"};
inline const Error Error::kNotImplemented{"Not Implemented"};
inline const Error Error::kStopped{"Service Stopped"};
inline const Error Error::kAssumeRoleRequestFailed{"Assume Role Request Failed"};
inline const Error Error::kAssumeRoleParseFailed{"Assume Role Parse Json Failed"};
inline const Error Error::kAuthFailed{"Auth Failed"};
inline const Error Error::kIOError{"IO Error"};
inline const Error Error::kUDSTimeout{"UDS Timeout"};
inline const Error Error::kConnectFailed{"Connect Failed"};
inline const Error Error::kVduseUnavailable{"Vduse Unavailable"};
inline const Error Error::kVarlokUnavailable{"Varlok Unavailable"};
inline const Error Error::kInitFuseSessionFailed{"Init FuseSession Failed"};
inline const Error Error::kVduseConnectFailed{"Vduse Connect Failed"};
inline const Error Error::kScheduleFailed{"Schedule Failed"};
inline const Error Error::kInitIODispatcherFailed{"Init Iodispatcher Failed"};
inline const Error Error::kTooManyRequest{"Too Many Request"};
// Texts differ in case and wording across constants; since equality is exact, editing one changes
// which composed values compare equal to it.
inline const Error Error::kDaemonIsNotRunning{"daemon is not running"};
inline const Error Error::kDaemonOperationFailed{"Daemon Operation Failed"};
inline const Error Error::kMonitorOperationFailed{"Monitor Operation Failed"};
inline const Error Error::kVduseOperationFailed{"Vduse Operation Failed"};
inline const Error Error::kVduseDeviceNotExist{"Vduse device not Exist"};
inline const Error Error::kUmountingRecoveryCleanupRequired{"Umounting Recovery Cleanup Required"};
inline const Error Error::kIsMounting{"The mountpoint is Mounting"};
inline const Error Error::kIsUmounting{"The mountpoint is Umounting"};
inline const Error Error::kInitObxFuseFailed{"Init Obx-fuse Client Failed"};
inline const Error Error::kMountpointNotFound{"Bucket or Directory Not Found"};
inline const Error Error::kSubPathNotFound{"Subpath Not Found"};
inline const Error Error::kNodeTableError{"NodeTable Error"};
inline const Error Error::kMountDirNotExist{"Mount target directory is not exist"};
inline const Error Error::kMountpointIsNotDir{"Mount target is not a directory"};
inline const Error Error::kResourceLimited{"Resource Limited"};
inline const Error Error::kInitDataCacheFailed{"Init Data Cache Failed"};
inline const Error Error::kKernelFsUnavailable{"kernel fs Unavailable"};
inline const Error Error::kProcessAlreadyRunning{"Process Already Running"};
inline const Error Error::kQUARNIOError{"QUARNIO Failed"};
inline const Error Error::kNotMounted{"Not Mounted"};
inline const Error Error::kIsBusy{"Resource Busy"};
inline const Error Error::kVhostUserDisconnected{"Vhost User Disconnected"};
inline const Error Error::kGlimkitAgentInstAlreadyRunning{"Glimkit Agent Instance Already Running"};

}  // namespace mirafs
