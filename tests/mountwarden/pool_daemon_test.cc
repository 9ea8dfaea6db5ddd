// The real daemon in pool mode, in a temporary tree, with bash stand-ins for
// the pool's start, stop and legacy scripts, and pool heartbeats sent by the
// test (or by fake mount keepers where a slot must answer on its socket).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include "common/json.h"
#include "tests/support/command_output.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/pool_messages.h"
#include "tests/support/self_sender.h"
#include "tests/support/syscall_fault.h"

namespace mirafs {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::DaemonHarness;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;
namespace pool_messages = testing_support::pool_messages;

// Records its arguments, one a line, in $MW_TEST_ROOT/pool_start.<slot> (the
// file appears complete); fails with 3 for the slot named in
// $MW_POOL_START_FAIL. The slot named in $MW_POOL_START_GATE waits until the
// test creates $MW_TEST_ROOT/gate: the pool's first reconciliation cannot end
// before, however long the test takes.
constexpr char kPoolStartScript[] = R"SH(#!/bin/bash
root="$MW_TEST_ROOT"
name=""
for a in "$@"; do
  case "$a" in --mountkeeper_process_name=*) name="${a#*=}" ;; esac
done
printf '%s\n' "$0" "$@" > "$root/pool_start.$name.part"
mv "$root/pool_start.$name.part" "$root/pool_start.$name"
if [ "$name" = "${MW_POOL_START_GATE:-}" ]; then
  for _ in $(seq 1200); do [ -e "$root/gate" ] && break; sleep 0.1; done
fi
[ "$name" != "${MW_POOL_START_FAIL:-}" ] || exit 3
exit 0
)SH";

// Records its arguments (the file appears complete); stops the fake keeper of
// the slot, unless the slot is named in $MW_POOL_STOP_LEAVE (a keeper still up
// would record any later request); fails with 4 for the slot named in
// $MW_POOL_STOP_FAIL.
constexpr char kPoolStopScript[] = R"SH(#!/bin/bash
root="$MW_TEST_ROOT"
name=""
for a in "$@"; do
  case "$a" in --mountkeeper_process_name=*) name="${a#*=}" ;; esac
done
printf '%s\n' "$0" "$@" > "$root/pool_stop.$name.part"
mv "$root/pool_stop.$name.part" "$root/pool_stop.$name"
[ "$name" != "${MW_POOL_STOP_FAIL:-}" ] || exit 4
[ "$name" != "${MW_POOL_STOP_LEAVE:-}" ] || exit 0
if [ -f "$root/pids/$name" ]; then kill "$(cat "$root/pids/$name")" 2>/dev/null; fi
exit 0
)SH";

// Records each call as one line of its arguments; exits $MW_LEGACY_EXIT.
constexpr char kLegacyScript[] = R"SH(#!/bin/bash
echo "$0 $*" >> "$MW_TEST_ROOT/legacy_calls"
exit "${MW_LEGACY_EXIT:-0}"
)SH";

std::string Json(const proto::UDSMessage& m) { return common::MessageToJsonString(m).second; }

proto::UDSMessage Parse(const std::string& text) {
  proto::UDSMessage m;
  EXPECT_TRUE(common::JsonStringToMessage(text, &m).IsOk()) << text;
  return m;
}

// A pool heartbeat sent by this test process, so it names this process's pid.
std::string Beat(const std::string& slot, const std::string& combination, uint64_t generation) {
  proto::UDSMessage m;
  m.set_message_type(proto::MOUNTKEEPERHEARTBEATREQ);
  *m.mutable_mountkeeper_heartbeat_req() = pool_messages::Beat(slot, combination, getpid(), generation);
  return Json(m);
}

std::string Acquire(const std::string& combination, const std::string& mountpoint, const std::string& client = "") {
  return Json(pool_messages::Acquire(combination, mountpoint, client));
}

std::string Lookup(const std::string& combination, const std::string& mountpoint) {
  return Json(pool_messages::Lookup(combination, mountpoint));
}

std::string Release(const std::string& combination, const std::string& mountpoint, const std::string& uds) {
  return Json(pool_messages::Release(combination, mountpoint, uds));
}

const char kState[] = R"({"messageType":"GETPOOLSTATEREQ"})";

// How many times `what` occurs in `text`.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Whether `path` holds at least one whole line.
bool HasALine(const std::filesystem::path& path) { return ReadFile(path).find('\n') != std::string::npos; }

std::string Resp(const std::string& code) {
  return R"({"messageType":"UDSRESP","resp":{"status":{"code":")" + code + R"(","message":")" + code + R"("}}})";
}

// Writes all of `data`, or fails; waits at most ten seconds for each step.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    struct pollfd p {fd, POLLOUT, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One request on the connection `conn` and its reply; empty on failure.
std::string Exchange(int conn, const std::string& body) {
  const uint32_t length = htonl(static_cast<uint32_t>(body.size()));
  std::string reply;
  char header[4];
  if (WriteAll(conn, std::string(reinterpret_cast<const char*>(&length), 4) + body) && ReadAll(conn, header, 4)) {
    uint32_t size = 0;
    std::memcpy(&size, header, 4);
    reply.resize(ntohl(size));
    if (!ReadAll(conn, reply.data(), reply.size())) reply.clear();
  }
  return reply;
}

// One byte with room beside it for one descriptor (SCM_RIGHTS).
struct FdMessage {
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;

  char byte = 'c';
  struct iovec iov {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg {};
};

// Sends `request(pid)` to the control socket `socket` on a connection that a
// child process `pid` made and handed to this process (SCM_RIGHTS) before it
// exited; the child is reaped before the request goes out. The reply, or
// empty on failure.
std::string RequestOnConnectionOfExitedProcess(const std::filesystem::path& socket,
                                               const std::function<std::string(pid_t)>& request) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::string();
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
    FdMessage out;
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&out.msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    _exit(::sendmsg(pair[1], &out.msg, MSG_NOSIGNAL) == 1 ? 0 : 4);
  }
  ::close(pair[1]);
  int conn = -1;
  if (child > 0) {
    FdMessage in;
    struct pollfd p {pair[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) > 0 && ::recvmsg(pair[0], &in.msg, MSG_CMSG_CLOEXEC) == 1) {
      struct cmsghdr* cmsg = CMSG_FIRSTHDR(&in.msg);
      if (cmsg != nullptr && cmsg->cmsg_type == SCM_RIGHTS) std::memcpy(&conn, CMSG_DATA(cmsg), sizeof(int));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ::close(pair[0]);
  if (conn < 0) return std::string();
  const std::string reply = Exchange(conn, request(child));
  ::close(conn);
  return reply;
}

// A connection to the control socket `socket`, or -1.
int ConnectTo(const std::filesystem::path& socket) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

class PoolDaemon {
 public:
  PoolDaemon() {
    WriteFile(d.root() / "deploy/tools/start_mountkeeper.sh", kPoolStartScript);
    WriteFile(d.root() / "deploy/tools/stop_mountkeeper.sh", kPoolStopScript);
    WriteFile(d.root() / "deploy/tools/stop_legacy_daemons.sh", kLegacyScript);
  }

  // Pool mode with small counts; `extra` flags follow and may override.
  bool Start(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {}) {
    return Launch(extra, env) && d.WaitReady();
  }
  // Like Start, without waiting for the daemon to become ready.
  bool Launch(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {}) {
    std::vector<std::string> flags = {"--mountwarden_enable_pool_mode=true", "--common_deploy_mode=faas",
                                      "--mountwarden_pool_process_counts=nevo=2,obx=1",
                                      "--mountwarden_pool_affinity_soft_limits=nevo=300,obx=300",
                                      "--mountwarden_pool_daemon_memory_max_bytes=nevo=4096,obx=0",
                                      "--mountwarden_pool_memory_max_bytes=nevo=0,obx=0",
                                      "--mountwarden_pool_reconcile_sec=3",
                                      "--mountwarden_clean_daemon_interval_sec=1"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    return d.Start(flags, env);
  }

  std::filesystem::path SlotDir(const std::string& slot) const {
    return d.work() / slot.substr(0, slot.find('-')) / slot;
  }
  std::string SlotSocket(const std::string& slot) const {
    const std::string combination = slot.substr(0, slot.find('-'));
    return (SlotDir(slot) / "socket" / ("mountkeeper_" + combination + ".socket")).string();
  }
  std::vector<std::string> StartArgs(const std::string& slot) const {
    std::vector<std::string> lines;
    std::string text = ReadFile(d.root() / ("pool_start." + slot));
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
  // Starts a fake keeper serving the slot's socket, as if left by an earlier run.
  void RunKeeper(const std::string& slot, const std::vector<std::string>& extra = {}) {
    const std::string combination = slot.substr(0, slot.find('-'));
    std::filesystem::create_directories(SlotDir(slot) / "socket");
    std::filesystem::create_directories(d.root() / "pids");
    std::string cmd = testing_support::TestPidVariable() + " setsid '" + testing_support::BinaryDir() +
                      "/tests/support/fake_mountkeeper/fake_mountkeeper' --instance=" + combination +
                      " --process_name=" + slot + " --socket='" + SlotSocket(slot) + "' --heartbeat_ms=100000" +
                      " --events='" + (d.root() / ("events." + slot)).string() + "'";
    for (const auto& e : extra) cmd += " '" + e + "'";
    cmd += " </dev/null >/dev/null 2>&1 & echo $! > '" + (d.root() / "pids" / slot).string() + "'";
    testing_support::CommandOutput(cmd);
    WaitFor([&] { return std::filesystem::exists(SlotSocket(slot)); });
  }
  std::string Events(const std::string& slot) const { return ReadFile(d.root() / ("events." + slot)); }
  // Lets the start script held by $MW_POOL_START_GATE end.
  void OpenGate() const { WriteFile(d.root() / "gate", ""); }
  void Stop() {
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0) << d.Log();
  }

  DaemonHarness d;
};

TEST(PoolDaemonTest, RefusesPoolModeOutsideFaasAndBadPoolFlags) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string line;
  };
  const Case cases[] = {
      {"deploy mode in other case", {"--common_deploy_mode=FAAS"},
       "pool_config_error=invalid_config deploy_mode=FAAS expected=faas_with_matching_unsigned_combination_maps"},
      {"default deploy mode", {"--common_deploy_mode=default"},
       "pool_config_error=invalid_config deploy_mode=default expected=faas_with_matching_unsigned_combination_maps"},
      {"bad counts", {"--mountwarden_pool_process_counts=nevo=0,obx=1"},
       "pool_config_error=invalid_config field=process_counts reason=out_of_range combination=nevo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PoolDaemon p;
    std::vector<std::string> flags = p.d.DefaultFlags();
    flags.insert(flags.end(), {"--mountwarden_enable_pool_mode=true", "--common_deploy_mode=faas"});
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    ASSERT_TRUE(p.d.StartWithFlags(flags));
    EXPECT_EQ(p.d.WaitExit(), 1);
    EXPECT_THAT(p.d.Log(), HasSubstr(c.line));
    EXPECT_THAT(p.d.Log(), HasSubstr("Failed to initialize mountwarden application, error:Invalid Argument"));
    EXPECT_THAT(p.d.Log(), Not(HasSubstr("Begin to clean mountkeeper")));
  }
}

TEST(PoolDaemonTest, BringUpFencingAcquireLookupReleaseAndState) {
  PoolDaemon p;
  // The start of the last slot holds the first reconciliation until the gate opens.
  ASSERT_TRUE(p.Start({"--common_metrics_mode=2", "--common_metrics_prometheus_cache_timeout_ms=0",
                       "--mountwarden_metrics_agent_name=agent", "--mountwarden_mountkeeper_vhost_user_fast_fail_on_umount=true",
                       "--mountwarden_mountkeeper_common_metrics_purge_metrics_timeout_ms=77",
                       "--mountwarden_pool_reconcile_sec=0"},
                      {"MW_POOL_START_GATE=obx-00"}))
      << p.d.Log();
  // Before the first reconciliation ends every acquire is refused.
  EXPECT_EQ(Parse(p.d.Request(Acquire("nevo", "/mnt/early"))).acquire_daemon_rsp().status().code(), proto::ETIMEOUT);
  EXPECT_EQ(Parse(p.d.Request(Acquire("nas", "/mnt/early"))).acquire_daemon_rsp().status().code(),
            proto::INVALIDARGUMENT);
  EXPECT_THAT(p.d.Log(), Not(HasSubstr("pool_ready=true")));
  EXPECT_THAT(p.d.Log(), Not(HasSubstr("Begin to clean mountkeeper")));

  // Every managed slot was started with its argument vector, unquoted.
  const std::string deploy = (p.d.root() / "deploy/tools/start_mountkeeper.sh").string();
  const std::vector<std::string> expected = {
      deploy,
      "--mountkeeper_process_name=nevo-01",
      "--mountkeeper_combination_name=nevo",
      "--mountkeeper_support_instance_list=nevo",
      "--common_deploy_mode=faas",
      "--common_conf_dir=" + (p.d.root() / "conf").string(),
      "--common_work_dir=" + p.d.work().string(),
      "--common_log_dir=" + (p.d.root() / "log").string(),
      "--mountkeeper_memory_max_bytes=4096",
      "--mountkeeper_metrics_agent_name=agent",
      "--common_metrics_purge_metrics_timeout_ms=77",
      "--mountkeeper_vhost_user_fast_fail_on_umount",
  };
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(p.d.root() / "pool_start.obx-00"); }));
  EXPECT_EQ(p.StartArgs("nevo-01"), expected);
  EXPECT_EQ(p.StartArgs("obx-00")[8], "--mountkeeper_memory_max_bytes=0");
  EXPECT_TRUE(std::filesystem::exists(p.d.root() / "pool_start.nevo-00"));

  // Pool heartbeats: fencing by generation and slot kind.
  struct BeatCase {
    const char* what;
    std::string request;
    std::string reply;
  };
  const BeatCase beats[] = {
      {"nevo-00", Beat("nevo-00", "nevo", 3), Resp("OK")},
      {"nevo-01", Beat("nevo-01", "nevo", 1), Resp("OK")},
      {"obx-00", Beat("obx-00", "obx", 1), Resp("OK")},
      {"older generation", Beat("nevo-00", "nevo", 2), Resp("EFENCED")},
      {"unknown slot", Beat("nevo-09", "nevo", 1), Resp("INVALIDARGUMENT")},
      {"generation 0 on a managed slot", Beat("nevo-01", "nevo", 0), Resp("INVALIDARGUMENT")},
      {"wrong combination", Beat("nevo-01", "obx", 1), Resp("INVALIDARGUMENT")},
      {"path in the name", Beat("../nevo-01", "nevo", 1), Resp("INVALIDARGUMENT")},
  };
  for (const auto& c : beats) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(p.d.Request(c.request), c.reply);
  }
  EXPECT_THAT(p.d.Log(), HasSubstr("pool_alert=stale_generation process_name=nevo-00"));
  EXPECT_THAT(p.d.Log(), HasSubstr("pool_alert=unregistered_heartbeat process_name=nevo-09"));

  p.OpenGate();
  ASSERT_TRUE(p.d.WaitLog("pool_ready=true")) << p.d.Log();
  // A client's first acquire lands on XXH64(client) % 2.
  const std::string client = "client-7";
  const std::string home = "nevo-0" + std::to_string(XXH64(client.data(), client.size(), 0) % 2);
  const int home_pid = getpid();
  EXPECT_EQ(p.d.Request(Acquire("nevo", "/mnt/a", client)),
            R"({"messageType":"ACQUIREDAEMONRSP","acquireDaemonRsp":{"status":{"code":"OK","message":"OK"},"pid":)" +
                std::to_string(home_pid) + R"(,"udsPath":")" + p.SlotSocket(home) + R"("}})");
  EXPECT_EQ(Parse(p.d.Request(Acquire("nevo", "/mnt/b", client))).acquire_daemon_rsp().uds_path(), p.SlotSocket(home));
  EXPECT_EQ(p.d.Request(Lookup("nevo", "/mnt/a")),
            R"({"messageType":"GETDAEMONFROMMPRSP","getDaemonFromMpRsp":{"status":{"code":"OK","message":"OK"},"udsPath":")" +
                p.SlotSocket(home) + R"("}})");
  EXPECT_EQ(p.d.Request(Lookup("nevo", "/mnt/none")),
            R"({"messageType":"GETDAEMONFROMMPRSP","getDaemonFromMpRsp":{"status":{"code":"ENORECORD","message":"ENORECORD"}}})");
  EXPECT_EQ(p.d.Request(Lookup("obx", "/mnt/a")),
            R"({"messageType":"GETDAEMONFROMMPRSP","getDaemonFromMpRsp":{"status":{"code":"INVALIDARGUMENT","message":"INVALIDARGUMENT"}}})");
  EXPECT_EQ(p.d.Request(R"({"messageType":"GETDAEMONFROMMPREQ"})"),
            R"({"messageType":"GETDAEMONFROMMPRSP","getDaemonFromMpRsp":{"status":{"code":"INVALIDARGUMENT","message":"INVALIDARGUMENT"}}})");
  EXPECT_EQ(p.d.Request(Release("nevo", "/mnt/a", "/elsewhere.sock")),
            R"({"messageType":"RELEASEDAEMONRSP","releaseDaemonRsp":{"status":{"code":"INVALIDARGUMENT","message":"INVALIDARGUMENT"}}})");
  EXPECT_EQ(p.d.Request(Release("nevo", "/mnt/a", p.SlotSocket(home))),
            R"({"messageType":"RELEASEDAEMONRSP","releaseDaemonRsp":{"status":{"code":"OK","message":"OK"}}})");

  EXPECT_EQ(p.d.Request(kState),
            R"({"messageType":"GETPOOLSTATERSP","poolStateRsp":{"status":{"code":"OK","message":"OK"},"ready":true,)"
            R"("allHealthy":true,"instanceStateJson":"{\"busy\":1,\"by_combination\":{\"nevo\":{\"busy\":1,\"dead\":0,)"
            R"(\"destroy\":0,\"idle\":1,\"provisioning\":0},\"obx\":{\"busy\":0,\"dead\":0,\"destroy\":0,\"idle\":1,)"
            R"(\"provisioning\":0}},\"dead\":0,\"destroy\":0,\"idle\":2,\"provisioning\":0}"}})");

  // The stale-generation alert is counted in the scrape.
  const auto socket = p.d.work() / "socket/metrics.socket";
  std::string body;
  EXPECT_TRUE(WaitFor([&] {
    body = testing_support::CommandOutput("curl -s --max-time 10 --unix-socket '" + socket.string() +
                                          "' http://localhost/metrics");
    return body.find("pool_alert") != std::string::npos && body.find("stale_generation") != std::string::npos;
  })) << body;
  p.Stop();
}

// However healthy every slot is, no acquire is served before the
// reconciliation window has passed, and heartbeats within the window raise no
// route mismatch; a stop ends the wait.
TEST(PoolDaemonTest, AcquiresWaitForTheReconciliationWindow) {
  PoolDaemon p;
  ASSERT_TRUE(p.Start({"--mountwarden_pool_reconcile_sec=3600"})) << p.d.Log();
  // Every slot's keeper sends heartbeats with its own pid, each reporting a
  // mountpoint that no route holds.
  for (const char* slot : {"nevo-00", "nevo-01", "obx-00"}) {
    p.RunKeeper(slot, {"--monitor=" + p.d.control_socket().string(), "--heartbeat_ms=200",
                       "--mounts=10.0.0.1:/mnt/kept"});
  }
  ASSERT_TRUE(WaitFor([&] { return Parse(p.d.Request(kState)).pool_state_rsp().all_healthy(); })) << p.d.Log();
  EXPECT_EQ(Parse(p.d.Request(Acquire("nevo", "/mnt/new", "client"))).acquire_daemon_rsp().status().code(),
            proto::ETIMEOUT);
  EXPECT_EQ(Parse(p.d.Request(Acquire("obx", "/mnt/o"))).acquire_daemon_rsp().status().code(), proto::ETIMEOUT);
  EXPECT_FALSE(Parse(p.d.Request(kState)).pool_state_rsp().ready());
  EXPECT_THAT(p.d.Log(), Not(HasSubstr("pool_ready=true")));
  EXPECT_THAT(p.d.Log(), Not(HasSubstr("pool_alert=heartbeat_route_mismatch")));
  p.Stop();
}

TEST(PoolDaemonTest, ForgedHeartbeatIsRefusedAndTheSlotKeepsItsKeeper) {
  PoolDaemon p;
  ASSERT_TRUE(p.Start({"--mountwarden_pool_reconcile_sec=0", "--mountwarden_daemon_heartbeat_timeout_sec=2",
                       "--common_metrics_mode=2", "--common_metrics_prometheus_cache_timeout_ms=0"}))
      << p.d.Log();
  ASSERT_TRUE(p.d.WaitLog("pool_ready=true")) << p.d.Log();
  // The real keeper of nevo-00, a process of its own, beats every 200 ms.
  p.RunKeeper("nevo-00", {"--monitor=" + p.d.control_socket().string(), "--heartbeat_ms=200", "--generation=5"});
  std::string keeper_pid;
  ASSERT_TRUE(WaitFor([&] {
    const std::string events = p.Events("nevo-00");
    const size_t at = events.find("STARTED ");
    if (at == std::string::npos || events.find('\n', at) == std::string::npos) return false;
    keeper_pid = events.substr(at + 8, events.find('\n', at) - at - 8);
    return true;
  }));
  const auto acquired_pid = [&](const std::string& mountpoint) {
    const proto::UDSMessage reply = Parse(p.d.Request(Acquire("nevo", mountpoint)));
    return reply.acquire_daemon_rsp().status().code() == proto::OK ? std::to_string(reply.acquire_daemon_rsp().pid())
                                                                    : std::string();
  };
  ASSERT_TRUE(WaitFor([&] { return acquired_pid("/mnt/first") == keeper_pid; })) << p.d.Log();

  struct Forged {
    const char* what;
    std::string request;
    // When set, the request names the pid of a process that connected and
    // has exited since, and is sent on that connection.
    std::function<std::string(pid_t)> from_exited_process;
  };
  const auto forged = [](int32_t pid) {
    proto::UDSMessage m;
    m.set_message_type(proto::MOUNTKEEPERHEARTBEATREQ);
    *m.mutable_mountkeeper_heartbeat_req() = pool_messages::Beat("nevo-00", "nevo", pid, UINT64_MAX);
    return Json(m);
  };
  const Forged cases[] = {
      {"another process's pid", forged(1), nullptr},
      {"the keeper's own pid, sent by another process", forged(std::stoi(keeper_pid)), nullptr},
      {"the raw request of a hostile client",
       R"({"messageType":"MOUNTKEEPERHEARTBEATREQ","mountkeeperHeartbeatReq":{"instanceName":"nevo",)"
       R"("isExistMountpoint":false,"processName":"nevo-00","generation":18446744073709551615,"pid":1,)"
       R"("daemonState":"kRunning"}})",
       nullptr},
      {"the pid of the process that connected, which has exited since", "", forged},
  };
  const auto forged_at = std::chrono::steady_clock::now();
  for (const Forged& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.from_exited_process) {
      EXPECT_EQ(RequestOnConnectionOfExitedProcess(p.d.control_socket(), c.from_exited_process),
                Resp("INVALIDARGUMENT"));
    } else {
      EXPECT_EQ(p.d.Request(c.request), Resp("INVALIDARGUMENT"));
    }
  }
  EXPECT_THAT(p.d.Log(), HasSubstr(" sender_exited=true"));
  EXPECT_THAT(p.d.Log(), HasSubstr("pool_alert=forged_heartbeat process_name=nevo-00 pid=1 sender_pid=" +
                                   std::to_string(getpid())));
  EXPECT_TRUE(WaitFor([&] { return acquired_pid("/mnt/second") == keeper_pid; })) << p.d.Log();
  // Past the heartbeat time-out the slot is healthy only through the keeper's
  // own later heartbeats.
  std::this_thread::sleep_until(forged_at + std::chrono::seconds(3));
  EXPECT_TRUE(WaitFor([&] { return acquired_pid("/mnt/third") == keeper_pid; })) << p.d.Log();
  EXPECT_THAT(p.d.Log(), Not(HasSubstr("pool_alert=stale_generation")));

  const auto socket = p.d.work() / "socket/metrics.socket";
  std::string body;
  EXPECT_TRUE(WaitFor([&] {
    body = testing_support::CommandOutput("curl -s --max-time 10 --unix-socket '" + socket.string() +
                                          "' http://localhost/metrics");
    return body.find("forged_heartbeat") != std::string::npos;
  })) << body;
  p.Stop();
}

// A pool keeper whose mount list is over its bounds is still heard by the
// pool (its slot stays ready) while its list is refused with the reason; a
// forged heartbeat is judged by its sender first, whatever its list.
TEST(PoolDaemonTest, MountListOverItsBoundsIsRefusedWhileTheSlotStaysReady) {
  PoolDaemon p;
  ASSERT_TRUE(p.Start({"--mountwarden_pool_reconcile_sec=0", "--mountwarden_enable_heartbeat=true",
                       "--mountwarden_heartbeat_credential_path=" + (p.d.root() / "no-credentials.json").string(),
                       "--mountwarden_heartbeat_openapi_endpoint=https://127.0.0.1:9",
                       "--mountwarden_heartbeat_max_mounts_per_mountkeeper=1"}))
      << p.d.Log();
  ASSERT_TRUE(p.d.WaitLog("pool_ready=true")) << p.d.Log();
  const auto beat = [](const std::string& slot, int32_t pid, const std::vector<std::string>& mounts) {
    proto::UDSMessage m;
    m.set_message_type(proto::MOUNTKEEPERHEARTBEATREQ);
    *m.mutable_mountkeeper_heartbeat_req() =
        pool_messages::Beat(slot, slot.substr(0, slot.find('-')), pid, 1, proto::kRunning, mounts);
    return Json(m);
  };
  EXPECT_EQ(p.d.Request(beat("nevo-00", 1, {"/mnt/a", "/mnt/b"})), Resp("INVALIDARGUMENT"));
  EXPECT_THAT(p.d.Log(), HasSubstr("pool_alert=forged_heartbeat process_name=nevo-00 pid=1 sender_pid="));
  EXPECT_THAT(p.d.Log(), Not(HasSubstr("Refused mount list")));

  EXPECT_EQ(p.d.Request(beat("nevo-00", getpid(), {"/mnt/a", "/mnt/b"})),
            R"({"messageType":"UDSRESP","resp":{"status":{"code":"RESOURCELIMITED","message":)"
            R"("too many mounts: a heartbeat may report at most 1"}}})");
  EXPECT_EQ(p.d.Request(beat("nevo-01", getpid(), {"/mnt/c"})), Resp("OK"));
  EXPECT_EQ(p.d.Request(beat("obx-00", getpid(), {})), Resp("OK"));
  EXPECT_TRUE(Parse(p.d.Request(kState)).pool_state_rsp().all_healthy()) << p.d.Log();
  p.Stop();
}

// A keeper's connection accepted on the daemon's last free descriptor: its
// heartbeat, checked while no descriptor is free, is refused for that (603)
// and not taken for a forgery; once one is free, the same connection's
// heartbeat is accepted. A heartbeat that passes shows a descriptor was free
// after all: another thread of the daemon held one for a moment while the
// last connection was refused (the log-size walk opens folders every few
// seconds), or that connection's reply was only late on a loaded machine.
// Each such pass is followed by one more connection, which takes a free
// descriptor, until a heartbeat finds none.
TEST(PoolDaemonTest, ASenderCheckedWithNoDescriptorFreeIsNotAForger) {
  PoolDaemon p;
  ASSERT_TRUE(p.Start({"--mountwarden_pool_reconcile_sec=0", "--mountwarden_clean_daemon_interval_sec=3600"}))
      << p.d.Log();
  ASSERT_TRUE(p.d.WaitLog("pool_ready=true")) << p.d.Log();
  // The pool's first pass follows its ready line and reports each slot that
  // has sent no heartbeat; the next pass is an hour away. Its first alert is
  // the daemon's first: the sanitizer build checks the alert counter's type
  // then, through a pipe it could not open once no descriptor is free (a
  // false "invalid vptr", which ends the daemon). The second line is written
  // once the first alert is counted.
  ASSERT_TRUE(WaitFor([&] { return Count(p.d.Log(), "pool_alert=slot_not_ready") >= 2; })) << p.d.Log();
  const std::string beat = Beat("nevo-00", "nevo", 7);
  ASSERT_EQ(p.d.Request(beat), Resp("OK"));
  // A few descriptors above what the daemon holds now, filled by connections
  // until the daemon has to close a new one at once.
  size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p.d.pid()) + "/fd")) {
    ++open_now;
  }
  struct rlimit limit {};
  ASSERT_EQ(::prlimit(p.d.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = open_now + 8;
  ASSERT_EQ(::prlimit(p.d.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
  const std::string version = R"({"messageType":"GETVERSIONREQ"})";
  std::vector<int> kept;
  for (int i = 0; i < 64; ++i) {
    const int fd = ConnectTo(p.d.control_socket());
    ASSERT_GE(fd, 0);
    if (Exchange(fd, version).empty()) {
      ::close(fd);
      break;
    }
    kept.push_back(fd);
  }
  ASSERT_GE(kept.size(), 2u);
  ASSERT_LT(kept.size(), 64u) << "the daemon never ran out of descriptors";
  std::string refused = Exchange(kept.back(), beat);
  for (int more = 0; more < 32 && refused == Resp("OK"); ++more) {
    const int fd = ConnectTo(p.d.control_socket());
    ASSERT_GE(fd, 0);
    if (Exchange(fd, version).empty()) {
      ::close(fd);
    } else {
      kept.push_back(fd);
    }
    refused = Exchange(kept.back(), beat);
  }
  const int last = kept.back();
  EXPECT_EQ(Parse(refused).resp().status().code(), proto::RESOURCELIMITED) << refused;
  EXPECT_THAT(refused, HasSubstr("no file descriptor free, try again on a new connection"));
  // Room again: where the kernel gives a pidfd for the peer, the same
  // connection's heartbeat passes; on the start-time route (read once, at
  // accept) a new connection's does.
  ::close(kept.front());
  kept.erase(kept.begin());
  if (testing_support::SelfSender::Self().route() == sockline::PeerIdentity::Route::kPidfd) {
    EXPECT_TRUE(WaitFor([&] { return Exchange(last, beat) == Resp("OK"); })) << p.d.Log();
  } else {
    EXPECT_TRUE(WaitFor([&] { return p.d.Request(beat) == Resp("OK"); })) << p.d.Log();
  }
  for (int fd : kept) ::close(fd);
  EXPECT_THAT(p.d.Log(), HasSubstr("its sender could not be checked, no file descriptor free"));
  EXPECT_THAT(p.d.Log(), Not(HasSubstr("forged_heartbeat")));
  p.Stop();
}

// Runs `body` on a pool daemon for which the kernel answers ENOMEM to every
// request for a peer's pidfd. The daemon is started from a thread of its own
// that the kernel's filter binds, and inherits it; the daemon ends with the
// thread that started it, so the whole case runs there. Returns 0, or the
// error number of a filter that could not be set.
int WithPidfdRequestsFailing(const std::function<void(PoolDaemon&)>& body) {
  int filtered = -1;
  std::thread([&] {
    filtered = testing_support::FailSyscall(__NR_getsockopt, ENOMEM, 2, 77 /* SO_PEERPIDFD */);
    if (filtered != 0) return;
    PoolDaemon p;
    ASSERT_TRUE(p.Start({"--mountwarden_pool_reconcile_sec=0"})) << p.d.Log();
    ASSERT_TRUE(p.d.WaitLog("pool_ready=true")) << p.d.Log();
    body(p);
    p.Stop();
  }).join();
  return filtered;
}

// Heartbeats whose sender could not be checked are refused each time, and
// logged once per interval: the line of the first stands alone, and the
// count of those held back follows when the interval ends, with no later
// heartbeat to carry it.
TEST(PoolDaemonTest, UncheckedSendersAreLoggedOncePerIntervalWithTheirCount) {
  const int filtered = WithPidfdRequestsFailing([](PoolDaemon& p) {
    for (int i = 0; i < 3; ++i) {
      const std::string reply = p.d.Request(Beat("nevo-00", "nevo", 7));
      EXPECT_EQ(Parse(reply).resp().status().code(), proto::RESOURCELIMITED) << reply;
    }
    const std::string lead = "Refused pool heartbeat of process_name=";
    ASSERT_TRUE(p.d.WaitLog(lead + "... (2 more like this since the last line)")) << p.d.Log();
    const std::string log = p.d.Log();
    EXPECT_EQ(Count(log, lead), 2u) << log;
    EXPECT_THAT(log, HasSubstr(": its sender could not be checked, " + std::string(std::strerror(ENOMEM)) + "\n"));
  });
  if (filtered != 0) GTEST_SKIP() << "no seccomp filter here: " << std::strerror(filtered);
}

// A sender check that fails for a reason that does not show the sender gone
// (here memory short) is refused 603 as unchecked and raises no alert: a
// live keeper is not taken for a forger.
TEST(PoolDaemonTest, ASenderCheckThatFailsForWantOfMemoryIsNotAForger) {
  const int filtered = WithPidfdRequestsFailing([](PoolDaemon& p) {
    const std::string reply = p.d.Request(Beat("nevo-00", "nevo", 7));
    EXPECT_EQ(Parse(reply).resp().status().code(), proto::RESOURCELIMITED) << reply;
    EXPECT_THAT(reply, HasSubstr("the sender could not be checked: " + std::string(std::strerror(ENOMEM)) +
                                 ", try again on a new connection"));
    EXPECT_THAT(p.d.Log(), HasSubstr("its sender could not be checked"));
    EXPECT_THAT(p.d.Log(), Not(HasSubstr("forged_heartbeat")));
  });
  if (filtered != 0) GTEST_SKIP() << "no seccomp filter here: " << std::strerror(filtered);
}

TEST(PoolDaemonTest, StartFailureSlotNotReadyAndSoftLimit) {
  PoolDaemon p;
  ASSERT_TRUE(p.Start({"--mountwarden_pool_reconcile_sec=0", "--mountwarden_pool_affinity_soft_limits=nevo=1,obx=1",
                       "--common_metrics_mode=2", "--common_metrics_prometheus_cache_timeout_ms=0"},
                      {"MW_POOL_START_FAIL=obx-00"}))
      << p.d.Log();
  ASSERT_TRUE(p.d.WaitLog("pool_ready=true")) << p.d.Log();
  EXPECT_THAT(p.d.Log(), HasSubstr("pool_alert=start_failed process_name=obx-00 exit_code=3"));
  // Nothing has sent a heartbeat: every managed slot is reported at each pass.
  ASSERT_TRUE(WaitFor([&] { return Count(p.d.Log(), "pool_alert=slot_not_ready process_name=obx-00") >= 2; }))
      << p.d.Log();
  EXPECT_THAT(p.d.Log(), HasSubstr("pool_alert=slot_not_ready process_name=nevo-00"));

  EXPECT_EQ(p.d.Request(Beat("nevo-00", "nevo", 1)), Resp("OK"));
  EXPECT_EQ(p.d.Request(Beat("nevo-01", "nevo", 1)), Resp("OK"));
  // No healthy obx slot.
  EXPECT_EQ(Parse(p.d.Request(Acquire("obx", "/mnt/o"))).acquire_daemon_rsp().status().code(), proto::ETIMEOUT);
  EXPECT_TRUE(p.d.WaitLog("pool_alert=no_healthy_slot combination=obx"));
  // Fill both nevo slots to the soft limit of 1, then a client goes over it.
  EXPECT_EQ(Parse(p.d.Request(Acquire("nevo", "/mnt/1"))).acquire_daemon_rsp().status().code(), proto::OK);
  EXPECT_EQ(Parse(p.d.Request(Acquire("nevo", "/mnt/2"))).acquire_daemon_rsp().status().code(), proto::OK);
  const std::string client = "over";
  const std::string chosen = "nevo-0" + std::to_string(XXH64(client.data(), client.size(), 0) % 2);
  EXPECT_EQ(Parse(p.d.Request(Acquire("nevo", "/mnt/3", client))).acquire_daemon_rsp().uds_path(),
            p.SlotSocket(chosen));
  EXPECT_TRUE(p.d.WaitLog("pool_alert=soft_limit process_name=" + chosen));

  const auto socket = p.d.work() / "socket/metrics.socket";
  std::string body;
  EXPECT_TRUE(WaitFor([&] {
    body = testing_support::CommandOutput("curl -s --max-time 10 --unix-socket '" + socket.string() +
                                          "' http://localhost/metrics");
    return body.find("soft_limit") != std::string::npos && body.find("slot_not_ready") != std::string::npos &&
           body.find("start_failed") != std::string::npos && body.find("no_healthy_slot") != std::string::npos;
  })) << body;
  p.Stop();
}

TEST(PoolDaemonTest, RecordsConflictsAndAReleaseInTheWindow) {
  PoolDaemon p;
  pool_messages::WriteRecord(p.SlotDir("nevo-00"), "nevo", "a", "/mnt/shared", "a");
  pool_messages::WriteRecord(p.SlotDir("nevo-01"), "nevo", "b", "/mnt/shared", "b");
  pool_messages::WriteRecord(p.SlotDir("nevo-01"), "nevo", "c", "/mnt/released", "c");
  // The window stays open until the gate opens.
  ASSERT_TRUE(p.Start({"--mountwarden_pool_reconcile_sec=0"}, {"MW_POOL_START_GATE=obx-00"})) << p.d.Log();
  ASSERT_TRUE(p.d.WaitLog("pool_alert=route_conflict mountpoint=/mnt/shared owner=nevo-01")) << p.d.Log();
  EXPECT_EQ(p.d.Request(Beat("nevo-01", "nevo", 1)), Resp("OK"));
  // Released while the window is open: the record still on disk does not
  // bring the route back at the second scan.
  EXPECT_EQ(Parse(p.d.Request(Lookup("nevo", "/mnt/released"))).get_daemon_from_mp_rsp().status().code(), proto::OK);
  EXPECT_THAT(p.d.Log(), Not(HasSubstr("pool_ready=true")));
  EXPECT_EQ(Parse(p.d.Request(Release("nevo", "/mnt/released", p.SlotSocket("nevo-01"))))
                .release_daemon_rsp()
                .status()
                .code(),
            proto::OK);
  p.OpenGate();
  ASSERT_TRUE(p.d.WaitLog("pool_ready=true")) << p.d.Log();
  EXPECT_EQ(Parse(p.d.Request(Lookup("nevo", "/mnt/released"))).get_daemon_from_mp_rsp().status().code(),
            proto::ENORECORD);
  EXPECT_EQ(Parse(p.d.Request(Lookup("nevo", "/mnt/shared"))).get_daemon_from_mp_rsp().status().code(),
            proto::EBADDATA);
  EXPECT_EQ(Parse(p.d.Request(Acquire("nevo", "/mnt/shared", "x"))).acquire_daemon_rsp().status().code(),
            proto::EBADDATA);
  p.Stop();
}

TEST(PoolDaemonTest, ShrinkOfSurplusSlots) {
  PoolDaemon p;
  // Unit files keep five nevo slots; one is wanted, so nevo-01..04 are surplus.
  WriteFile(p.d.root() / "conf/svc/mountkeeper_nevo-4_1.service", "");
  p.RunKeeper("nevo-01");
  std::filesystem::create_directories(p.SlotDir("nevo-02") / "conf/nevo/mounts");
  p.RunKeeper("nevo-02", {"--record_on_freeze=" + (p.SlotDir("nevo-02") / "conf/nevo/mounts/frozen.json").string()});
  p.RunKeeper("nevo-04");
  // The stop script leaves nevo-01's keeper up: a thaw after its stop would reach it.
  ASSERT_TRUE(p.Start({"--mountwarden_pool_process_counts=nevo=1,obx=1", "--mountwarden_pool_reconcile_sec=0"},
                      {"MW_POOL_STOP_FAIL=nevo-04", "MW_POOL_STOP_LEAVE=nevo-01"}))
      << p.d.Log();
  ASSERT_TRUE(p.d.WaitLog("pool_ready=true")) << p.d.Log();
  // One pass over the slots has ended: obx-00, the last slot, never sent a heartbeat.
  ASSERT_TRUE(p.d.WaitLog("pool_alert=slot_not_ready process_name=obx-00")) << p.d.Log();
  const std::string log = p.d.Log();
  // Idle and running: frozen, found empty, stopped, and not thawed afterwards.
  EXPECT_EQ(ReadFile(p.d.root() / "pool_stop.nevo-01"),
            (p.d.root() / "deploy/tools/stop_mountkeeper.sh").string() +
                "\n--mountkeeper_process_name=nevo-01\n--mountkeeper_combination_name=nevo\n--common_conf_dir=" +
                (p.d.root() / "conf").string() + "\n");
  EXPECT_THAT(p.Events("nevo-01"), HasSubstr("SETDAEMONSTATE 3"));
  EXPECT_THAT(p.Events("nevo-01"), Not(HasSubstr("SETDAEMONSTATE 2")));
  EXPECT_THAT(log, Not(HasSubstr("process_name=nevo-01 error=")));
  EXPECT_THAT(log, Not(HasSubstr("pool_alert=shrink_thaw_failed")));
  // Excluded slots, stopped or not, are not waited for.
  for (const char* surplus : {"nevo-01", "nevo-02", "nevo-03", "nevo-04"}) {
    EXPECT_THAT(log, Not(HasSubstr("pool_alert=slot_not_ready process_name=" + std::string(surplus))));
  }
  // Busy once frozen: thawed and deferred.
  EXPECT_THAT(log, HasSubstr("pool_shrink_deferred=true process_name=nevo-02 error=Monitor Operation Failed"));
  EXPECT_THAT(p.Events("nevo-02"), HasSubstr("SETDAEMONSTATE 3\nSETDAEMONSTATE 2"));
  EXPECT_FALSE(std::filesystem::exists(p.d.root() / "pool_stop.nevo-02"));
  // Not running: the freeze cannot connect; nothing else is tried.
  EXPECT_THAT(log, HasSubstr("pool_shrink_deferred=true process_name=nevo-03 error=Connect Failed"));
  EXPECT_FALSE(std::filesystem::exists(p.d.root() / "pool_stop.nevo-03"));
  // The stop script fails: alert, thaw, deferred.
  EXPECT_THAT(log, HasSubstr("pool_alert=shrink_stop_failed process_name=nevo-04 exit_code=4"));
  EXPECT_THAT(log, HasSubstr("pool_shrink_deferred=true process_name=nevo-04 error=Monitor Operation Failed"));
  EXPECT_THAT(p.Events("nevo-04"), HasSubstr("SETDAEMONSTATE 3\nSETDAEMONSTATE 2"));
  // Only the wanted slots were started.
  EXPECT_TRUE(std::filesystem::exists(p.d.root() / "pool_start.nevo-00"));
  for (const char* surplus : {"nevo-01", "nevo-02", "nevo-03", "nevo-04"}) {
    EXPECT_FALSE(std::filesystem::exists(p.d.root() / ("pool_start." + std::string(surplus)))) << surplus;
  }
  // Excluded slots count as "destroy" and are never handed out.
  EXPECT_EQ(p.d.Request(Beat("nevo-00", "nevo", 1)), Resp("OK"));
  EXPECT_EQ(p.d.Request(Beat("nevo-02", "nevo", 1)), Resp("OK"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Parse(p.d.Request(Acquire("nevo", "/mnt/s" + std::to_string(i)))).acquire_daemon_rsp().uds_path(),
              p.SlotSocket("nevo-00"));
  }
  EXPECT_THAT(Parse(p.d.Request(kState)).pool_state_rsp().instance_state_json(),
              HasSubstr(R"("nevo":{"busy":1,"dead":0,"destroy":4,"idle":0,"provisioning":0})"));
  p.Stop();
}

TEST(PoolDaemonTest, LegacyDaemonsAreRetiredOnceIdle) {
  struct Case {
    const char* what;
    std::string exit_code;
    const char* destroy;  // legacy slots left, as counted in the state
  };
  const Case cases[] = {
      {"retired", "0", R"("nevo":{"busy":0,"dead":2,"destroy":0,"idle":0,"provisioning":0})"},
      {"retirement fails", "5", R"("nevo":{"busy":0,"dead":2,"destroy":1,"idle":0,"provisioning":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PoolDaemon p;
    const auto legacy_dir = p.d.root() / "legacy";
    WriteFile(p.d.root() / "conf/conf/legacy_bootstrap.json",
              R"({"instances":[{"process_name":"old-nevo","combination":"nevo","work_dir":")" + legacy_dir.string() +
                  R"(","uds_path":")" + (legacy_dir / "s.sock").string() + R"("}]})");
    ASSERT_TRUE(p.Start({"--mountwarden_pool_reconcile_sec=0"}, {"MW_LEGACY_EXIT=" + c.exit_code})) << p.d.Log();
    ASSERT_TRUE(WaitFor([&] { return HasALine(p.d.root() / "legacy_calls"); })) << p.d.Log();
    EXPECT_EQ(ReadFile(p.d.root() / "legacy_calls"),
              (p.d.root() / "deploy/tools/stop_legacy_daemons.sh").string() + " --manifest=" +
                  (p.d.root() / "conf/conf/legacy_bootstrap.json").string() + " --process_name=old-nevo\n");
    if (c.exit_code != "0") {
      EXPECT_TRUE(p.d.WaitLog("pool_alert=legacy_cleanup_failed process_name=old-nevo"));
      // Still a slot: a legacy daemon's heartbeat carries generation 0.
      EXPECT_EQ(p.d.Request(Beat("old-nevo", "nevo", 0)), Resp("OK"));
      EXPECT_EQ(p.d.Request(Beat("old-nevo", "nevo", 1)), Resp("INVALIDARGUMENT"));
    }
    // Let two more passes go by (each reports the silent nevo-00): a failed
    // retirement is not retried on its own.
    const std::string not_ready = "pool_alert=slot_not_ready process_name=nevo-00";
    const size_t passes = Count(p.d.Log(), not_ready);
    ASSERT_TRUE(WaitFor([&] { return Count(p.d.Log(), not_ready) >= passes + 2; })) << p.d.Log();
    EXPECT_EQ(testing_support::CommandOutput("wc -l < '" + (p.d.root() / "legacy_calls").string() + "'"), "1\n");
    EXPECT_THAT(Parse(p.d.Request(kState)).pool_state_rsp().instance_state_json(), HasSubstr(c.destroy));
    p.Stop();
  }
}

TEST(PoolDaemonTest, StandbyCopyFindsTheSlotsOnceItLeads) {
  PoolDaemon p;
  // This test holds the leader lock, so the daemon waits as a standby copy.
  const auto lock_path = p.d.work() / "conf/monitor.lock";
  WriteFile(lock_path, "");
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  ASSERT_TRUE(p.Launch({"--mountwarden_pool_reconcile_sec=0"}));
  ASSERT_TRUE(WaitFor([&] { return testing_support::WaitsForALock(p.d.pid()); })) << ReadFile("/proc/locks");
  // Left by the leader while the copy waited: found once the copy leads.
  const auto legacy_dir = p.d.root() / "legacy";
  WriteFile(p.d.root() / "conf/conf/legacy_bootstrap.json",
            R"({"instances":[{"process_name":"old-nevo","combination":"nevo","work_dir":")" + legacy_dir.string() +
                R"(","uds_path":")" + (legacy_dir / "s.sock").string() + R"("}]})");
  ::close(lock_fd);
  ASSERT_TRUE(p.d.WaitReady()) << p.d.Log();
  ASSERT_TRUE(WaitFor([&] { return HasALine(p.d.root() / "legacy_calls"); })) << p.d.Log();
  EXPECT_THAT(ReadFile(p.d.root() / "legacy_calls"), HasSubstr(" --process_name=old-nevo\n"));
  p.Stop();
}

TEST(PoolDaemonTest, BadLegacyManifestFailsTheStartOnceItLeads) {
  PoolDaemon p;
  WriteFile(p.d.root() / "conf/conf/legacy_bootstrap.json", "{not json");
  ASSERT_TRUE(p.Launch());
  EXPECT_EQ(p.d.WaitExit(), 1) << p.d.Log();
  EXPECT_THAT(p.d.Log(), HasSubstr("Failed to initialize mountwarden application, error:Invalid Argument"));
  EXPECT_THAT(p.d.Log(), Not(HasSubstr("Start mountwarden uds listener")));
}

}  // namespace
}  // namespace mirafs
