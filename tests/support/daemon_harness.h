// Runs the real mountwarden binary in a temporary tree with bash scripts that
// start and stop the fake mount keeper, and talks to it over its socket.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockline/client.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace testing_support {

inline std::string BinaryDir() {
  const char* dir = std::getenv("MW_BINARY_DIR");
  return dir != nullptr ? dir : ".";
}

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `check` every 20 ms until it holds or `limit` passes.
template <typename F>
bool WaitFor(F check, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

// Whether `pid` is blocked waiting for a file lock: the kernel lists such a
// waiter as a "->" line of /proc/locks.
inline bool WaitsForALock(pid_t pid) {
  std::istringstream locks(ReadFile("/proc/locks"));
  const std::string owner = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(owner) != std::string::npos) return true;
  }
  return false;
}

// The product's scripts, standing in: the start script records its arguments
// and starts the fake mount keeper; the stop script ends it.
constexpr char kStartScript[] = R"SH(#!/bin/bash
root="$MW_TEST_ROOT"
if [ -n "${MW_START_HANG:-}" ]; then
  # Hangs until its process group is ended, its child recorded for the test
  # (first thing, so that even a short time limit finds the child started).
  sleep 1000 &
  echo $! > "$root/hang.pid"
  wait
fi
printf '%s\n' "$@" > "$root/start_args.$(date +%s%N)"
name=""; work=""
for a in "$@"; do
  case "$a" in
    --mountkeeper_combination_name=*) name="${a#*=}" ;;
    --common_work_dir=*) work="${a#*=}" ;;
  esac
done
[ -n "$name" ] || exit 3
mkdir -p "$root/pids" "$work/socket"
setsid "$MW_FAKE_MOUNTKEEPER" --instance="$name" --socket="$work/socket/mountkeeper_$name.socket" \
  --monitor="$work/socket/mountwarden.socket" --heartbeat_ms="${MW_FAKE_HEARTBEAT_MS:-200}" \
  --metrics="${MW_FAKE_METRICS:-}" --mounts="${MW_FAKE_MOUNTS:-}" --deploy_mode="${MW_FAKE_DEPLOY_MODE:-}" --events="$root/events.$name" \
  --answer="${MW_FAKE_ANSWER:-}" </dev/null >/dev/null 2>&1 &
echo $! > "$root/pids/$name"
echo "started $name"
[ -z "${MW_START_KILL:-}" ] || kill -KILL $$
exit "${MW_START_EXIT:-0}"
)SH";

// The test's pid, for the fake mount keepers the scripts start in sessions of
// their own: a keeper ends when that process is gone.
inline std::string TestPidVariable() { return "MW_TEST_PID=" + std::to_string(getpid()); }

constexpr char kStopScript[] = R"SH(#!/bin/bash
root="$MW_TEST_ROOT"
echo "stop $1" >> "$root/stopped"
if [ -f "$root/pids/$1" ]; then kill "$(cat "$root/pids/$1")" 2>/dev/null; fi
exit "${MW_STOP_EXIT:-0}"
)SH";

class DaemonHarness {
 public:
  DaemonHarness() {
    WriteFile(dir_ / "conf/conf/quarn_global.conf", "");
    std::filesystem::create_directories(dir_ / "work/conf");
    std::filesystem::create_directories(dir_ / "log");
    WriteFile(dir_ / "deploy/tools/start_mountkeeper.sh", kStartScript);
    WriteFile(dir_ / "deploy/tools/stop_mountkeeper.sh", kStopScript);
  }
  ~DaemonHarness() {
    Kill();
    // End every fake mount keeper the scripts started.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_ / "pids", ec)) {
      pid_t pid = std::atoi(ReadFile(e.path()).c_str());
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path work() const { return dir_ / "work"; }
  std::filesystem::path control_socket() const {
    return socket_.empty() ? dir_ / "work/socket/mountwarden.socket" : socket_;
  }
  void set_control_socket(const std::filesystem::path& path) { socket_ = path; }
  std::filesystem::path log_file() const { return dir_ / "daemon.log"; }

  std::vector<std::string> DefaultFlags() const {
    return {"--common_conf_dir=" + (dir_ / "conf").string(),
            "--common_work_dir=" + (dir_ / "work").string(),
            "--common_log_dir=" + (dir_ / "log").string(),
            "--common_deploy_dir=" + (dir_ / "deploy").string(),
            "--common_instance_id=i-test",
            "--common_region_id=test-region",
            "--common_owner_account_id=1000",
            "--mountwarden_enable_heartbeat=false",
            "--common_socket_poller_num=2",
            "--logtostderr=1",
            "--v=20"};
  }

  // Starts the daemon with the default flags plus `extra`; `env` entries are
  // NAME=VALUE pairs added to its environment.
  bool Start(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {}) {
    std::vector<std::string> flags = DefaultFlags();
    flags.insert(flags.end(), extra.begin(), extra.end());
    return StartWithFlags(flags, env);
  }

  // Starts the daemon with exactly `flags`.
  bool StartWithFlags(const std::vector<std::string>& flags, const std::vector<std::string>& env = {}) {
    if (pid_ > 0) others_.push_back(pid_);
    std::vector<std::string> args = {BinaryDir() + "/mountwarden/main/mountwarden"};
    for (const auto& f : flags) args.push_back(f);
    const pid_t test_pid = getpid();
    std::vector<std::string> envs = {"MW_TEST_ROOT=" + root().string(),
                                     "MW_FAKE_MOUNTKEEPER=" + BinaryDir() + "/tests/support/fake_mountkeeper/fake_mountkeeper",
                                     TestPidVariable(), "PATH=/usr/bin:/bin"};
    for (const auto& e : env) envs.push_back(e);
    const std::string log = log_file().string() + (starts_ == 0 ? "" : "." + std::to_string(starts_));
    ++starts_;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // The daemon ends with the test however the test ends (a crash, or a
      // kill at the time-out included). The test may have died before the
      // request took effect: then it is gone already.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != test_pid) _exit(127);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      FILE* out = freopen(log.c_str(), "a", stderr);
      (void)out;
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return true;
  }

  bool WaitReady() {
    return WaitFor([&] { return Log().find("Succeed to initialize mountwarden") != std::string::npos; });
  }

  std::string Log(int start = 0) const {
    return ReadFile(start == 0 ? log_file() : std::filesystem::path(log_file().string() + "." + std::to_string(start)));
  }
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, limit);
  }

  // One request and its reply over the control socket; empty on failure.
  std::string Request(const std::string& json, int recv_ms = 10000) const {
    return SendTo(control_socket().string(), json, recv_ms);
  }
  static std::string SendTo(const std::string& path, const std::string& json, int recv_ms = 10000) {
    sockline::BlockingClient client;
    sockline::BlockingClient::Options options;
    options.send_ms = 2000;
    options.recv_ms = recv_ms;
    if (!client.Start(path, options)) return std::string();
    std::string reply;
    if (client.SendAndReceive(json, &reply) != 0) return std::string();
    return reply;
  }

  // The newest daemon started.
  pid_t pid() const { return pid_; }
  void Signal(int sig) const { Signal(pid_, sig); }
  static void Signal(pid_t pid, int sig) {
    if (pid > 0) ::kill(pid, sig);
  }
  // Waits for a daemon to exit; its exit status, or -1 when it did not.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    int rc = WaitExit(pid_, limit);
    if (rc != -1) pid_ = -1;
    return rc;
  }
  static int WaitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    int status = 0;
    bool done = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!done) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Kill() {
    others_.push_back(pid_);
    for (pid_t p : others_) {
      if (p > 0 && waitpid(p, nullptr, WNOHANG) == 0) {
        ::kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
    others_.clear();
    pid_ = -1;
  }

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  std::vector<pid_t> others_;
  int starts_ = 0;
};

}  // namespace testing_support
}  // namespace mirafs
