#include "common/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/file_lock.h"

extern char** environ;

namespace mirafs {
namespace common {

namespace {

constexpr size_t kReadChunk = 4096;

std::string ErrorText(int err) {
  char buffer[256];
  // The GNU form returns the text, which may or may not live in `buffer`.
  return std::string(strerror_r(err, buffer, sizeof(buffer)));
}

// Owns one spawn object from a successful Init until the end of the scope.
template <typename T, int (*InitFn)(T*), int (*DestroyFn)(T*)>
class SpawnObject {
 public:
  SpawnObject() = default;
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() {
    if (initialized_) DestroyFn(&object_);
  }
  int Init() {
    int rc = InitFn(&object_);
    initialized_ = rc == 0;
    return rc;
  }
  T* get() { return &object_; }

 private:
  T object_;
  bool initialized_ = false;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Starts `path` with `out_fd` as its standard output and error. Returns the
// child's pid, or -1 with `*failure` set to the failure text.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args, int out_fd,
            std::string* failure, bool own_group = false) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Destroyed in reverse order: attributes first, then the file actions.
  FileActions actions;
  int rc = actions.Init();
  if (rc != 0) {
    *failure = "spawn_file_actions_init: " + ErrorText(rc);
    return -1;
  }
  if ((rc = posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDERR_FILENO)) != 0) {
    *failure = "spawn_file_actions_adddup2: " + ErrorText(rc);
    return -1;
  }
  // Descriptors that are not close-on-exec (opened by libraries) stay here.
  if ((rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3)) != 0) {
    *failure = "spawn_file_actions_addclosefrom: " + ErrorText(rc);
    return -1;
  }

  SpawnAttr attr;
  if ((rc = attr.Init()) != 0) {
    *failure = "spawnattr_init: " + ErrorText(rc);
    return -1;
  }
  sigset_t signals;
  if (sigemptyset(&signals) != 0) {
    *failure = ErrorText(errno);
    return -1;
  }
  if ((rc = posix_spawnattr_setsigmask(attr.get(), &signals)) != 0) {
    *failure = "spawnattr_setsigmask: " + ErrorText(rc);
    return -1;
  }
  // Every signal back to its default action, ignored ones (SIGPIPE) included.
  if (sigfillset(&signals) != 0) {
    *failure = ErrorText(errno);
    return -1;
  }
  if ((rc = posix_spawnattr_setsigdefault(attr.get(), &signals)) != 0) {
    *failure = "spawnattr_setsigdefault: " + ErrorText(rc);
    return -1;
  }
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    // Group id 0: the child leads a new group named by its pid.
    if ((rc = posix_spawnattr_setpgroup(attr.get(), 0)) != 0) {
      *failure = "spawnattr_setpgroup: " + ErrorText(rc);
      return -1;
    }
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if ((rc = posix_spawnattr_setflags(attr.get(), flags)) != 0) {
    *failure = "spawnattr_setflags: " + ErrorText(rc);
    return -1;
  }

  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) {
    *failure = ErrorText(rc);
    return -1;
  }
  return pid;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for the child and decodes how it ended.
int WaitExitCode(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return DecodeStatus(status);
}

// How often a limited run looks at its child, its deadline and its canceller.
constexpr std::chrono::milliseconds kWaitSlice{20};

// Whether the child ended, leaving it unreaped: its pid (and so its process
// group's id) cannot be reused until WaitExitCode reaps it.
bool ChildEnded(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // nothing to wait for: WaitExitCode says -1
  }
  return info.si_pid == pid;
}

// Waits for a child that leads its own process group, within `limits`.
int WaitWithinLimits(pid_t pid, const CommandLimits& limits, CommandResult* result) {
  using Clock = std::chrono::steady_clock;
  const bool limited = limits.time_limit.count() > 0;
  const Clock::time_point deadline = Clock::now() + limits.time_limit;
  Clock::time_point kill_at = Clock::time_point::max();
  while (!ChildEnded(pid)) {
    const Clock::time_point now = Clock::now();
    const bool ending = result->timed_out || result->cancelled;
    if (!ending && limited && now >= deadline) {
      result->timed_out = true;
      kill(-pid, SIGKILL);
    } else if (!ending && limits.canceller != nullptr && limits.canceller->cancelled()) {
      result->cancelled = true;
      kill(-pid, SIGTERM);
      kill_at = now + limits.term_grace;
    } else if (result->cancelled && now >= kill_at) {
      kill(-pid, SIGKILL);
      kill_at = Clock::time_point::max();
    }
    std::this_thread::sleep_for(kWaitSlice);
  }
  // What the group started and left behind goes with it.
  if (result->timed_out || result->cancelled) kill(-pid, SIGKILL);
  return WaitExitCode(pid);
}

}  // namespace

CommandResult RunCommand(const std::string& path, const std::vector<std::string>& args) {
  CommandResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.output = ErrorText(errno);
    return result;
  }
  int read_fd = MoveAboveStandardDescriptors(fds[0]);
  int write_fd = MoveAboveStandardDescriptors(fds[1]);
  if (read_fd < 0 || write_fd < 0) {
    result.output = ErrorText(errno);
    if (read_fd >= 0) close(read_fd);
    if (write_fd >= 0) close(write_fd);
    return result;
  }

  std::string failure;
  pid_t pid = Spawn(path, args, write_fd, &failure);
  close(write_fd);
  if (pid < 0) {
    close(read_fd);
    result.output = std::move(failure);
    return result;
  }

  // Collected in a buffer of up to twice the limit and trimmed to the limit
  // when it fills, so each byte is moved a bounded number of times.
  std::string buffer;
  buffer.reserve(2 * kCommandOutputLimit);
  char chunk[kReadChunk];
  while (true) {
    ssize_t n = read(read_fd, chunk, sizeof(chunk));
    if (n > 0) {
      if (buffer.size() + static_cast<size_t>(n) > 2 * kCommandOutputLimit) {
        buffer.erase(0, buffer.size() - kCommandOutputLimit);
        result.output_truncated = true;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  close(read_fd);
  if (buffer.size() > kCommandOutputLimit) {
    buffer.erase(0, buffer.size() - kCommandOutputLimit);
    result.output_truncated = true;
  }
  if (result.output_truncated) {
    size_t skip = 0;
    while (skip < buffer.size() && (static_cast<unsigned char>(buffer[skip]) & 0xC0) == 0x80) {
      ++skip;
    }
    buffer.erase(0, skip);
  }
  result.output = std::move(buffer);
  result.exit_code = WaitExitCode(pid);
  return result;
}

namespace {

bool CancelledBeforeStart(const CommandLimits& limits, CommandResult* result) {
  if (limits.canceller == nullptr || !limits.canceller->cancelled()) return false;
  result->cancelled = true;
  result->output = "cancelled before the start";
  return true;
}

}  // namespace

void CommandCanceller::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
}

bool CommandCanceller::cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

CommandResult RunCommandToLog(const std::string& path, const std::vector<std::string>& args,
                              const std::filesystem::path& log_path, const CommandLimits& limits) {
  CommandResult result;
  if (CancelledBeforeStart(limits, &result)) return result;
  int log_fd = MoveAboveStandardDescriptors(
      open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644));
  if (log_fd < 0) {
    result.output = "open log: " + ErrorText(errno);
    return result;
  }
  result = RunCommandToDescriptor(path, args, log_fd, limits);
  close(log_fd);
  return result;
}

CommandResult RunCommandToDescriptor(const std::string& path, const std::vector<std::string>& args, int out_fd,
                                     const CommandLimits& limits) {
  CommandResult result;
  if (CancelledBeforeStart(limits, &result)) return result;
  // Only a limited run needs a process group of its own to end, and the
  // polling wait that watches its limits.
  const bool limited = limits.time_limit.count() > 0 || limits.canceller != nullptr;
  std::string failure;
  pid_t pid = Spawn(path, args, out_fd, &failure, limited);
  if (pid < 0) {
    result.output = std::move(failure);
    return result;
  }
  result.exit_code = limited ? WaitWithinLimits(pid, limits, &result) : WaitExitCode(pid);
  return result;
}

namespace {

// Offset at which the last `max_lines` lines of the open file begin; 0 when
// the file has no more lines. -1 on a read error (errno set).
off_t TailStart(int fd, off_t size, size_t max_lines) {
  if (max_lines == 0) return size;
  off_t end = size;
  char last = 0;
  if (size > 0) {
    if (pread(fd, &last, 1, size - 1) != 1) return -1;
    // The line end of the last line does not start another one.
    if (last == '\n') end = size - 1;
  }
  char chunk[64 * 1024];
  size_t lines = 0;
  while (end > 0) {
    off_t begin = end > static_cast<off_t>(sizeof(chunk)) ? end - sizeof(chunk) : 0;
    size_t want = static_cast<size_t>(end - begin);
    size_t got = 0;
    while (got < want) {
      ssize_t n = pread(fd, chunk + got, want - got, begin + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;  // the file shrank under us
        return -1;
      }
      got += static_cast<size_t>(n);
    }
    for (size_t i = want; i > 0; --i) {
      if (chunk[i - 1] == '\n' && ++lines == max_lines) return begin + static_cast<off_t>(i);
    }
    end = begin;
  }
  return 0;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Error CutLogToLastLines(const std::filesystem::path& log, size_t max_lines, std::string* detail) {
  auto fail = [&](const std::string& what, int err) {
    if (detail != nullptr) *detail = what + ": " + ErrorText(err);
    return Error::kFileOperationError;
  };
  // A link planted at the log must not get another file's text copied here.
  int in = open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return fail("open", errno);
  struct stat st;
  if (fstat(in, &st) != 0) {
    int err = errno;
    close(in);
    return fail("fstat", err);
  }
  off_t start = TailStart(in, st.st_size, max_lines);
  if (start < 0) {
    int err = errno;
    close(in);
    return fail("read", err);
  }
  if (start == 0) {
    close(in);
    return Error();
  }

  const std::string tmp = log.native() + "_tmp";
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    int err = errno;
    close(in);
    return fail("open " + tmp, err);
  }
  char chunk[64 * 1024];
  off_t pos = start;
  int err = 0;
  while (pos < st.st_size) {
    size_t want = static_cast<size_t>(std::min<off_t>(st.st_size - pos, sizeof(chunk)));
    ssize_t n = pread(in, chunk, want, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n == 0 ? EIO : errno;
      break;
    }
    if (!WriteAll(out, chunk, static_cast<size_t>(n))) {
      err = errno != 0 ? errno : EIO;
      break;
    }
    pos += n;
  }
  close(in);
  if (close(out) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    return fail("write " + tmp, err);
  }
  if (rename(tmp.c_str(), log.c_str()) != 0) {
    err = errno;
    unlink(tmp.c_str());
    return fail("rename " + tmp, err);
  }
  return Error();
}

}  // namespace common
}  // namespace mirafs
