// The monitor's tables of mount keepers, in process: their bound, what a new
// name does at that bound, the mount records they report, and how silence is
// measured (on clocks the tests step by hand).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mountwarden/heartbeat.h"
#include "mountwarden/keeper_lines.h"
#include "mountwarden/mountwarden.h"
#include "mountwarden/mountwarden_flags.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/monitor_flags.h"
#include "tests/support/self_sender.h"
#include "common/json.h"
#include "proto/base.h"

namespace mirafs {
namespace mountwarden {
namespace {

using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;
using testing_support::ReadFile;

class KeeperTablesTest : public testing_support::MonitorTreeTest {};

TEST_F(KeeperTablesTest, TableBoundIsAtLeastOne) {
  const struct {
    const char* what;
    int64_t flag;
    size_t bound;
  } cases[] = {
      {"default", 4096, 4096}, {"eight", 8, 8}, {"one", 1, 1}, {"zero", 0, 1}, {"negative", -5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FLAGS_mountwarden_mountkeeper_table_max_names = c.flag;
    EXPECT_EQ(MountWarden::Opts().mountkeeper_table_max_names, c.bound);
  }
}

proto::UDSMessage Restart(const std::string& name, uint32_t pid) {
  proto::UDSMessage m;
  m.set_message_type(proto::REPORTMOUNTKEEPEREVENTREQ);
  auto* body = m.mutable_report_mountkeeper_event_req();
  body->set_event(proto::RESTART);
  body->set_instance_name(name);
  body->set_mountkeeper_pid(pid);
  return m;
}

// A restart event examines the pid that the previous event of its name
// recorded, through the kernel log ("dmesg"); the first event of a name has
// none to examine. At its bound the table forgets the name updated least
// recently, so new names are still recorded.
TEST_F(KeeperTablesTest, FullRestartTableForgetsTheNameUpdatedLeastRecently) {
  FLAGS_mountwarden_mountkeeper_table_max_names = 2;
  FLAGS_mountwarden_enable_metrics = false;
  // A dmesg that only notes that it ran.
  const std::filesystem::path bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  const std::filesystem::path runs = dir_.path() / "dmesg_runs";
  testing_support::WriteFile(bin / "dmesg", "#!/bin/bash\necho run >> '" + runs.string() + "'\n");
  ASSERT_EQ(::chmod((bin / "dmesg").c_str(), 0755), 0);
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path != nullptr ? old_path : "";
  ::setenv("PATH", bin.c_str(), 1);
  const auto dmesg_runs = [&] {
    const std::string text = ReadFile(runs);
    size_t n = 0;
    for (char ch : text) n += ch == '\n';
    return n;
  };

  testing_support::LogCapture log;
  MountWarden monitor{MountWarden::Opts()};
  const struct {
    const char* what;
    std::string name;
    size_t runs_after;  // dmesg runs so far
  } cases[] = {
      {"first name", "r0", 0},
      {"second name", "r1", 0},
      {"a third name forgets r0", "r2", 0},
      {"the third name was recorded", "r2", 1},
      {"so was the second", "r1", 2},
      {"r0 was forgotten; it now forgets r2, updated least recently", "r0", 2},
      {"r1 is still there", "r1", 3},
      {"r2 was forgotten; it now forgets r0", "r2", 3},
      {"r2 was recorded again", "r2", 4},
  };
  uint32_t pid = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(monitor.ProcessReportMountKeeperEventRequest(Restart(c.name, ++pid)).find("Success"),
              std::string::npos);
    EXPECT_EQ(dmesg_runs(), c.runs_after);
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  // The forgetting is logged at most every ten seconds; the first line
  // stands only for itself.
  EXPECT_THAT(log.Matching("Forgot the restarted pid of mountkeeper r0 "),
              testing::Contains("Forgot the restarted pid of mountkeeper r0 to make room for mountkeeper r2: the "
                                "restart table is full (2 names)"));
  EXPECT_LE(log.Count("Forgot the restarted pid of mountkeeper"), 3u);
}

// Restart events of ever new names forget names as fast as they come; the
// line about it is written once per ten seconds of the clock, with the count.
TEST_F(KeeperTablesTest, ForgottenRestartPidsAreLoggedAtMostEveryTenSeconds) {
  FLAGS_mountwarden_mountkeeper_table_max_names = 2;
  FLAGS_mountwarden_enable_metrics = false;
  testing_support::LogCapture log;
  std::atomic<int64_t> steady_ns{std::chrono::nanoseconds(seconds(5000)).count()};
  MountWarden monitor{MountWarden::Opts(),
                      {[] { return std::chrono::system_clock::now(); },
                       [&] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns.load())); }}};
  // The first event of a name runs no dmesg.
  for (int i = 0; i < 500; ++i) {
    EXPECT_NE(monitor.ProcessReportMountKeeperEventRequest(Restart("n" + std::to_string(i), 1000)).find("Success"),
              std::string::npos);
  }
  EXPECT_EQ(log.Count("Forgot the restarted pid of mountkeeper"), 1u);
  steady_ns += std::chrono::nanoseconds(seconds(10)).count();
  EXPECT_NE(monitor.ProcessReportMountKeeperEventRequest(Restart("last", 1000)).find("Success"), std::string::npos);
  // 498 names were forgotten: the first line, then 497 held back.
  EXPECT_EQ(log.Count("Forgot the restarted pid of mountkeeper n498 to make room for mountkeeper last: the restart "
                      "table is full (2 names) (497 more like this since the last line)"),
            1u);
}


// Wall and steady clocks that move only when the test moves them.
class TestClocks {
 public:
  MountWarden::Clocks Get() {
    return {[this] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(wall_ns_.load())); },
            [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns_.load())); }};
  }
  // Time passes.
  void Advance(seconds s) {
    wall_ns_ += std::chrono::nanoseconds(s).count();
    steady_ns_ += std::chrono::nanoseconds(s).count();
  }
  // Someone sets the wall clock; no time passes.
  void StepWall(seconds s) { wall_ns_ += std::chrono::nanoseconds(s).count(); }
  seconds SteadyNow() const {
    return std::chrono::duration_cast<seconds>(std::chrono::nanoseconds(steady_ns_.load()));
  }

 private:
  std::atomic<int64_t> wall_ns_{std::chrono::nanoseconds(seconds(1700000000)).count()};
  std::atomic<int64_t> steady_ns_{std::chrono::nanoseconds(seconds(100000)).count()};
};

// An in-process monitor outside pool mode with the cloud heartbeat on (it
// never reports: there is no credential file) and test clocks.
class KeeperRecordsTest : public testing_support::MonitorTreeTest {
 protected:
  void SetUp() override {
    MonitorTreeTest::SetUp();
    FLAGS_mountwarden_enable_heartbeat = true;
    FLAGS_mountwarden_heartbeat_credential_path = (dir_.path() / "no-credentials.json").string();
    FLAGS_mountwarden_heartbeat_openapi_endpoint = "https://127.0.0.1:9";
    FLAGS_mountwarden_enable_metrics = false;
    FLAGS_mountwarden_daemon_heartbeat_timeout_sec = 30;
  }
  void TearDown() override {
    if (monitor_) {
      EXPECT_TRUE(monitor_->StopAllServices().IsOk());
    }
    monitor_.reset();
  }
  void StartMonitor() {
    monitor_ = std::make_unique<MountWarden>(MountWarden::Opts(), clocks_.Get());
    ASSERT_TRUE(monitor_->Init().IsOk());
    ASSERT_NE(monitor_->heartbeat(), nullptr);
  }

  // A heartbeat of `name` reporting a nevo mount on each of `mountpoints`;
  // the reply's status code and message.
  std::string Beat(const std::string& name, const std::vector<std::string>& mountpoints) {
    proto::UDSMessage m;
    m.set_message_type(proto::MOUNTKEEPERHEARTBEATREQ);
    *m.mutable_mountkeeper_heartbeat_req() = Body(name, mountpoints);
    proto::UDSMessage reply;
    EXPECT_TRUE(common::JsonStringToMessage(monitor_->ProcessMountKeeperHeartbeat(m, nobody_), &reply).IsOk());
    return proto::StatusCode_Name(reply.resp().status().code()) + " " + reply.resp().status().message();
  }
  static proto::MountKeeperHeartbeatReq Body(const std::string& name, const std::vector<std::string>& mountpoints) {
    proto::MountKeeperHeartbeatReq body;
    body.set_instance_name(name);
    body.set_is_exist_mountpoint(!mountpoints.empty());
    for (const auto& mountpoint : mountpoints) {
      auto* mount = body.add_mount_info();
      mount->set_instance_name("nevo");
      mount->set_vip("ap-1.fs-9.r.nevo.example.com.cn:/sub");
      mount->set_mountpoint(mountpoint);
      mount->set_opts("rw");
    }
    return body;
  }
  static size_t Bytes(const std::string& name, const std::vector<std::string>& mountpoints) {
    return HeartBeat::ReckonMountBytes(name, Body(name, mountpoints).mount_info(), "");
  }
  std::string Records() const { return monitor_->heartbeat()->SerializeHeartbeatReqBody(); }

  TestClocks clocks_;
  std::unique_ptr<MountWarden> monitor_;
  const sockline::PeerIdentity nobody_{};  // outside pool mode the sender is not read
};

// A keeper whose mount list does not fit the full byte bound is still a live
// keeper: its heartbeats keep it in the table and from falling silent, only
// its list is refused (its old records stay), and a new keeper whose first
// list does not fit is tracked all the same.
TEST_F(KeeperRecordsTest, KeeperPastAFullByteBoundStaysTrackedAndAliveWhileItsListIsRefused) {
  FLAGS_mountwarden_mountkeeper_table_max_names = 3;
  const std::vector<std::string> honest_two = {"/mnt/h1", "/mnt/h2"};
  const std::vector<std::string> honest_three = {"/mnt/h1", "/mnt/h2", "/mnt/h3"};
  const std::vector<std::string> filler = {"/mnt/" + std::string(2000, 'f')};
  FLAGS_mountwarden_heartbeat_mount_records_max_bytes =
      static_cast<int64_t>(Bytes("honest", honest_two) + Bytes("filler", filler) + 10);
  StartMonitor();
  testing_support::LogCapture log;
  EXPECT_EQ(Beat("honest", honest_two), "OK Success");
  EXPECT_EQ(Beat("filler", filler), "OK Success");
  EXPECT_THAT(Beat("newcomer", {"/mnt/n1"}), HasSubstr("RESOURCELIMITED mount list too large"));
  // Forty seconds of heartbeats every ten: past the time-out since the last
  // list that was recorded.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    clocks_.Advance(seconds(10));
    EXPECT_EQ(Beat("honest", honest_three),
              "RESOURCELIMITED mount list too large: the mount records of all mountkeepers take at most " +
                  std::to_string(FLAGS_mountwarden_heartbeat_mount_records_max_bytes) + " bytes");
    EXPECT_THAT(Beat("newcomer", {"/mnt/n1"}), HasSubstr("RESOURCELIMITED"));
    EXPECT_EQ(Beat("filler", filler), "OK Success");
  }
  // All three are tracked and alive: a fourth name finds no silent keeper
  // to take the place of.
  EXPECT_EQ(Beat("fourth", {}), "RESOURCELIMITED too many mountkeepers: the table holds at most 3 names");
  EXPECT_EQ(log.Count("Forgot"), 0u);
  const std::string records = Records();
  EXPECT_THAT(records, HasSubstr("/mnt/h2"));
  EXPECT_THAT(records, Not(HasSubstr("/mnt/h3")));
  EXPECT_THAT(records, Not(HasSubstr("/mnt/n1")));
  EXPECT_THAT(records, HasSubstr("/mnt/fff"));
  // The refusals were logged at most once every ten seconds, not once each.
  EXPECT_LE(log.Count("Refused mount list of mountkeeper"), 5u);
}

// Silent keepers' records make room for a live keeper's list only when the
// list then fits, silent longest first and no more than it needs; a list
// refused for its own size takes nothing from anyone.
TEST_F(KeeperRecordsTest, SilentKeepersRecordsMakeRoomOnlyForAListThatFitsAndNoMoreThanItNeeds) {
  FLAGS_mountwarden_heartbeat_max_mounts_per_mountkeeper = 3;
  const auto list = [](const std::string& name, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("/mnt/" + name + "-" + std::to_string(i));
    return out;
  };
  const size_t one = Bytes("s0", list("s0", 1));
  FLAGS_mountwarden_heartbeat_mount_records_max_bytes = static_cast<int64_t>(10 * one + one / 2);
  StartMonitor();
  testing_support::LogCapture log;
  // Ten keepers of one mount each, s0 silent longest, fill the bound.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Beat("s" + std::to_string(i), list("s" + std::to_string(i), 1)), "OK Success");
    clocks_.Advance(seconds(1));
  }
  clocks_.Advance(seconds(60));
  const struct {
    const char* what;
    std::vector<std::string> mounts;
    std::string reply;
    std::vector<std::string> gone;  // whose records are gone afterwards
  } cases[] = {
      {"more mounts than a heartbeat may report", list("live", 4),
       "RESOURCELIMITED too many mounts: a heartbeat may report at most 3", {}},
      {"a list that takes two silent keepers' room", list("live", 2), "OK Success", {"s0", "s1"}},
      {"a list that grows by one takes one more", list("live", 3), "OK Success", {"s0", "s1", "s2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Beat("live", c.mounts), c.reply);
    const std::string records = Records();
    for (int i = 0; i < 10; ++i) {
      const std::string name = "s" + std::to_string(i);
      const bool gone = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
      EXPECT_EQ(records.find("/mnt/" + name + "-0") == std::string::npos, gone) << name;
    }
  }
  EXPECT_THAT(log.Matching("Forgot the mount records of silent mountkeeper s0 "),
              testing::ElementsAre("Forgot the mount records of silent mountkeeper s0 to make room for those of "
                                   "mountkeeper live"));
  // Three forgotten within ten seconds of the clock: one line.
  EXPECT_EQ(log.Count("Forgot the mount records of silent mountkeeper"), 1u);

  // A list larger than the whole bound is refused before any room is made.
  FLAGS_mountwarden_heartbeat_max_mounts_per_mountkeeper = 4096;
  EXPECT_THAT(Beat("huge", list("huge-" + std::string(200, 'h'), 12)), HasSubstr("RESOURCELIMITED mount list too large"));
  EXPECT_THAT(Records(), HasSubstr("/mnt/s3-0"));
}

// Two keepers whose lists fit alone but not together, sent at once: the one
// answered 200 has its list recorded, the one answered 603 has not; no list
// is judged to fit and then dropped.
TEST_F(KeeperRecordsTest, ListsSentAtOnceAreAnsweredAsTheyAreRecorded) {
  const std::vector<std::string> big_a = {"/mnt/" + std::string(1000, 'a')};
  const std::vector<std::string> big_b = {"/mnt/" + std::string(1000, 'b')};
  FLAGS_mountwarden_heartbeat_mount_records_max_bytes =
      static_cast<int64_t>(Bytes("ka", big_a) + Bytes("kb", big_b) / 2);
  StartMonitor();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Beat("ka", {}), "OK Success");
    ASSERT_EQ(Beat("kb", {}), "OK Success");
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto a = std::async(std::launch::async, [&] { start.wait(); return Beat("ka", big_a); });
    auto b = std::async(std::launch::async, [&] { start.wait(); return Beat("kb", big_b); });
    go.set_value();
    const std::string reply_a = a.get();
    const std::string reply_b = b.get();
    const std::string records = Records();
    EXPECT_EQ(reply_a == "OK Success", records.find("/mnt/aaa") != std::string::npos) << reply_a;
    EXPECT_EQ(reply_b == "OK Success", records.find("/mnt/bbb") != std::string::npos) << reply_b;
    EXPECT_NE(reply_a == "OK Success", reply_b == "OK Success") << "exactly one fits";
  }
}

// Silence is measured on the steady clock: a step of the wall clock neither
// makes a live keeper silent nor hides a silent one, in the keeper table and
// in the cleaning pass.
TEST_F(KeeperRecordsTest, WallClockStepsNeitherSilenceALiveKeeperNorHideASilentOne) {
  FLAGS_mountwarden_mountkeeper_table_max_names = 1;
  StartMonitor();
  testing_support::LogCapture log;
  EXPECT_EQ(Beat("live", {"/mnt/l"}), "OK Success");
  clocks_.Advance(seconds(5));
  clocks_.StepWall(seconds(3600));
  EXPECT_EQ(Beat("newcomer", {}), "RESOURCELIMITED too many mountkeepers: the table holds at most 1 names");
  EXPECT_THAT(Records(), HasSubstr("/mnt/l"));
  // Silent on the steady clock while the wall clock went back an hour.
  clocks_.Advance(seconds(31));
  clocks_.StepWall(seconds(-7200));
  EXPECT_EQ(Beat("newcomer", {}), "OK Success");
  EXPECT_THAT(log.Matching("Forgot silent mountkeeper "),
              testing::ElementsAre("Forgot silent mountkeeper live (no heartbeat for 36s) to make room for new "
                                   "mountkeeper newcomer: the mountkeeper table is full (1 names)"));
  EXPECT_THAT(Records(), Not(HasSubstr("/mnt/l")));
}

TEST_F(KeeperRecordsTest, CleaningPassMeasuresAgesOnTheSteadyClock) {
  FLAGS_mountwarden_enable_clean_daemon = true;
  FLAGS_mountwarden_clean_daemon_interval_sec = 1;
  FLAGS_mountwarden_empty_mounts_mountkeeper_maximum_survival_time_sec = 300;
  StartMonitor();
  testing_support::LogCapture log;
  // "silent" stops at once; "live" reports mounts throughout.
  EXPECT_EQ(Beat("silent", {}), "OK Success");
  EXPECT_EQ(Beat("live", {"/mnt/l"}), "OK Success");
  clocks_.Advance(seconds(31));
  EXPECT_EQ(Beat("live", {"/mnt/l"}), "OK Success");
  clocks_.StepWall(seconds(3600));
  // Two passes that counted the silent keeper after the step.
  const auto passes = [&] { return log.Count("silent mountkeepers: 1 of 2"); };
  const size_t before = passes();
  ASSERT_TRUE(testing_support::WaitFor([&] { return passes() >= before + 2; })) << "no cleaning pass";
  EXPECT_EQ(log.Count("heartbeat from mountkeeper is timeout, combo_name: silent, time: 31"), 1u);
  EXPECT_EQ(log.Count("combo_name: live"), 0u) << "neither silent nor idle";
  clocks_.StepWall(seconds(-7200));
  const size_t after_back = passes();
  ASSERT_TRUE(testing_support::WaitFor([&] { return passes() >= after_back + 2; })) << "no cleaning pass";
  EXPECT_EQ(log.Count("combo_name: live"), 0u);
}

// At its bound the keeper table takes a new name in the place of the keeper
// silent longest, never a live one's, and the forgotten keeper's records go
// with it.
TEST_F(KeeperRecordsTest, FullTableForgetsTheKeeperSilentLongest) {
  FLAGS_mountwarden_mountkeeper_table_max_names = 8;
  StartMonitor();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Beat("old" + std::to_string(i), {"/mnt/old" + std::to_string(i)}), "OK Success");
    clocks_.Advance(seconds(1));
  }
  clocks_.Advance(seconds(40));
  // old5 reports again: the only live one.
  EXPECT_EQ(Beat("old5", {"/mnt/old5"}), "OK Success");
  const struct {
    const char* what;
    std::string name;
    std::string forgotten;  // empty: nothing is forgotten
  } cases[] = {
      {"a new name takes the place of the keeper silent longest", "new0", "old0"},
      {"the next new name the next one", "new1", "old1"},
      {"a known name is never refused", "old3", ""},
      {"the name that reported again is passed over", "new2", "old2"},
      {"and so is the name that reported last", "new3", "old4"},
      {"a forgotten name is a new name", "old0", "old6"},
      {"a name just taken in is known", "new0", ""},
      {"the last silent one", "new4", "old7"},
  };
  std::vector<std::string> gone;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each reports a mount of its own name; a forgotten name that comes
    // back has its records again.
    EXPECT_EQ(Beat(c.name, {"/mnt/" + c.name}), "OK Success");
    gone.erase(std::remove(gone.begin(), gone.end(), c.name), gone.end());
    if (!c.forgotten.empty()) gone.push_back(c.forgotten);
    const std::string records = Records();
    for (int i = 0; i < 8; ++i) {
      const std::string name = "old" + std::to_string(i);
      const bool forgotten = std::find(gone.begin(), gone.end(), name) != gone.end();
      EXPECT_EQ(records.find("/mnt/" + name) == std::string::npos, forgotten) << name;
    }
  }
  // Every keeper is live now.
  EXPECT_EQ(Beat("new5", {}), "RESOURCELIMITED too many mountkeepers: the table holds at most 8 names");
}

// The lowest descriptor number free in this process: with the descriptor
// limit there, no descriptor can be opened.
rlim_t LowestFreeDescriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return static_cast<rlim_t>(fd);
}

// In pool mode a heartbeat's mounts are recorded only when the heartbeat is
// taken: one refused for its sender (another process's pid, or a sender that
// could not be checked for want of a descriptor) or by the pool (a slot it
// does not know, an older generation) leaves the records as they were.
TEST_F(KeeperRecordsTest, ARefusedPoolHeartbeatRecordsNoMounts) {
  FLAGS_mountwarden_enable_pool_mode = true;
  FLAGS_common_deploy_mode = "faas";
  FLAGS_mountwarden_pool_process_counts = "nevo=1";
  FLAGS_mountwarden_pool_affinity_soft_limits = "nevo=300";
  FLAGS_mountwarden_pool_daemon_memory_max_bytes = "nevo=0";
  FLAGS_mountwarden_pool_memory_max_bytes = "nevo=0";
  StartMonitor();
  const sockline::PeerIdentity& self = testing_support::SelfSender::Self();
  const auto beat = [&](const std::string& slot, int32_t pid, uint64_t generation, const std::string& mountpoint) {
    proto::UDSMessage m;
    m.set_message_type(proto::MOUNTKEEPERHEARTBEATREQ);
    *m.mutable_mountkeeper_heartbeat_req() = Body("nevo", {mountpoint});
    m.mutable_mountkeeper_heartbeat_req()->set_process_name(slot);
    m.mutable_mountkeeper_heartbeat_req()->set_pid(pid);
    m.mutable_mountkeeper_heartbeat_req()->set_generation(generation);
    m.mutable_mountkeeper_heartbeat_req()->set_daemon_state(proto::kRunning);
    proto::UDSMessage reply;
    EXPECT_TRUE(common::JsonStringToMessage(monitor_->ProcessMountKeeperHeartbeat(m, self), &reply).IsOk());
    return reply.resp().status().code();
  };
  ASSERT_EQ(beat("nevo-00", getpid(), 5, "/mnt/taken"), proto::OK);
  ASSERT_THAT(Records(), HasSubstr("/mnt/taken"));
  const struct {
    const char* what;
    std::string slot;
    int32_t pid;
    uint64_t generation;
    bool no_descriptor;  // sent while this process has no descriptor free
    proto::StatusCode code;
  } cases[] = {
      {"another process's pid", "nevo-00", 1, 6, false, proto::INVALIDARGUMENT},
      {"a sender that could not be checked", "nevo-00", getpid(), 6, true, proto::RESOURCELIMITED},
      {"a slot the pool does not know", "nevo-07", getpid(), 6, false, proto::INVALIDARGUMENT},
      {"an older generation", "nevo-00", getpid(), 4, false, proto::EFENCED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only a pidfd is opened for the check; the start time was read when
    // the connection was made.
    if (c.no_descriptor && self.route() != sockline::PeerIdentity::Route::kPidfd) continue;
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (c.no_descriptor) {
      struct rlimit none = saved;
      none.rlim_cur = LowestFreeDescriptor();
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    }
    const proto::StatusCode code = beat(c.slot, c.pid, c.generation, "/mnt/refused");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(code, c.code);
    EXPECT_THAT(Records(), HasSubstr("/mnt/taken"));
    EXPECT_THAT(Records(), Not(HasSubstr("/mnt/refused")));
  }
}

// Lines about many keepers are written at most every ten seconds, with the
// count since: silent keepers forgotten for room in the table, and new names
// refused while every keeper is live.
TEST_F(KeeperRecordsTest, LinesAboutManyKeepersAreBoundedByTheClock) {
  FLAGS_mountwarden_mountkeeper_table_max_names = 4;
  StartMonitor();
  testing_support::LogCapture log;
  int next = 0;
  const seconds start = clocks_.SteadyNow();
  // New names flat out: each takes a silent keeper's place, or is refused
  // while the table holds only live ones; time passes in steps of 31 s.
  size_t forgotten = 0;
  for (int step = 0; step < 20; ++step) {
    for (int i = 0; i < 50; ++i) {
      const std::string reply = Beat("n" + std::to_string(next++), {});
      forgotten += reply == "OK Success";
    }
    clocks_.Advance(seconds(31));
  }
  const int64_t windows = (clocks_.SteadyNow() - start).count() / 10 + 1;
  EXPECT_GT(forgotten, 50u);
  EXPECT_LE(log.Count("Forgot silent mountkeeper"), static_cast<size_t>(windows));
  EXPECT_LE(log.Count("Refused heartbeat of new mountkeeper"), static_cast<size_t>(windows));
  // Every name the table took is a keeper, named by its line, however many
  // names it refused meanwhile.
  EXPECT_EQ(log.Count("Received heartbeat from new mountkeeper"), forgotten);
}

// Every name taken into the table gets its INFO line, its own text alone,
// also one that takes a silent keeper's place in a full table, and also
// while the names the table refuses are a flood.
TEST_F(KeeperRecordsTest, EveryNameTheTableTakesIsLoggedAlsoDuringAFlood) {
  FLAGS_mountwarden_mountkeeper_table_max_names = 40;
  StartMonitor();
  testing_support::LogCapture log;
  const auto beats = [&](const std::string& prefix, int from, int to, const std::string& reply) {
    for (int i = from; i < to; ++i) EXPECT_EQ(Beat(prefix + std::to_string(i), {}), reply) << prefix << i;
  };
  const auto names = [](const std::string& prefix, int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i) {
      lines.push_back("Received heartbeat from new mountkeeper: " + prefix + std::to_string(i));
    }
    return lines;
  };
  const std::string refused = "RESOURCELIMITED too many mountkeepers: the table holds at most 40 names";
  std::vector<std::string> expected;
  const auto taken = [&](const std::string& prefix, int from, int to) {
    beats(prefix, from, to, "OK Success");
    const std::vector<std::string> more = names(prefix, from, to);
    expected.insert(expected.end(), more.begin(), more.end());
  };
  taken("room", 0, 40);
  // The table is full; all fall silent, and new names take their places:
  // more than kFloodNames new names within ten minutes.
  clocks_.Advance(seconds(31));
  taken("full", 0, 24);
  clocks_.Advance(seconds(31));
  taken("churn", 0, 40);
  EXPECT_EQ(log.Matching("Received heartbeat from new mountkeeper", google::GLOG_INFO), expected);
  // Every keeper is live: a flood of names the table refuses. The keepers
  // that come once the table has room again are named all the same.
  beats("invented", 0, 200, refused);
  clocks_.Advance(seconds(31));
  taken("after", 0, 40);
  beats("invented", 200, 300, refused);
  EXPECT_EQ(log.Matching("Received heartbeat from new mountkeeper", google::GLOG_INFO), expected);
  EXPECT_EQ(log.Count("Refused heartbeat of new mountkeeper invented"), 2u) << "one line per ten seconds";
}

// The monitor reports its table's decisions to its lines: 90 keepers taken
// one a second, all stopped by one cleaning pass and forgotten by the next,
// are each named by every line about them, however many come within ten
// minutes.
TEST_F(KeeperRecordsTest, KeepersStoppedAndForgottenByTheCleaningPassAreEachNamed) {
  FLAGS_mountwarden_enable_clean_daemon = true;
  FLAGS_mountwarden_clean_daemon_interval_sec = 1;
  FLAGS_mountwarden_empty_mounts_mountkeeper_maximum_survival_time_sec = 100;
  FLAGS_mountwarden_cleaned_mountkeeper_residence_time_ms = 1000;
  FLAGS_mountwarden_daemon_heartbeat_timeout_sec = 100000;  // none falls silent
  ASSERT_TRUE(testing_support::WriteFile(dir_.path() / "deploy/tools/stop_mountkeeper.sh", "#!/bin/bash\nexit 0\n"));
  StartMonitor();
  testing_support::LogCapture log;
  constexpr int kKeepers = 90;
  const auto name = [](int i) { return "k" + std::to_string(i); };
  for (int i = 0; i < kKeepers; ++i) {
    EXPECT_EQ(Beat(name(i), {}), "OK Success");
    clocks_.Advance(seconds(1));
  }
  // The keepers named by exactly one line that is `lead`, the name, then
  // `tail` (or nothing, when `tail` is empty) and what follows it.
  const auto lines = [&](const std::string& lead, const std::string& tail) {
    std::map<std::string, size_t> seen;
    for (const auto& line : log.Lines()) {
      const std::string& text = line.second;
      if (text.rfind(lead, 0) != 0) continue;
      const size_t end = tail.empty() ? text.size() : text.find(tail, lead.size());
      if (end != std::string::npos) ++seen[text.substr(lead.size(), end - lead.size())];
    }
    size_t named = 0;
    for (int i = 0; i < kKeepers; ++i) named += seen[name(i)] == 1;
    return named;
  };
  EXPECT_EQ(lines("Received heartbeat from new mountkeeper: ", ""), static_cast<size_t>(kKeepers));
  // Every keeper is idle now: the next pass stops them all (no keeper
  // answers the freeze: each is stopped by its script), ...
  clocks_.Advance(seconds(100));
  ASSERT_TRUE(testing_support::WaitFor([&] {
    return log.Count("Succeed to stop mountkeeper service, combo_name: ") >= static_cast<size_t>(kKeepers);
  })) << "no cleaning pass stopped them";
  EXPECT_EQ(lines("Failed to set daemon state to frozen, combo_name: ", ", error: "), static_cast<size_t>(kKeepers));
  EXPECT_EQ(lines("Succeed to stop mountkeeper service, combo_name: ", ""), static_cast<size_t>(kKeepers));
  // ... and one after their residence forgets them.
  clocks_.Advance(seconds(2));
  ASSERT_TRUE(testing_support::WaitFor([&] {
    return log.Count("Succeed to clean memory for ") >= static_cast<size_t>(kKeepers);
  })) << "no cleaning pass forgot them";
  EXPECT_EQ(lines("Succeed to clean memory for ", ""), static_cast<size_t>(kKeepers));
  EXPECT_EQ(log.Count("more like this"), 0u);
}

// A name no keeper can have is refused, its line written at most every ten
// seconds with the count of those held back, and counts toward a flood.
TEST_F(KeeperRecordsTest, HeartbeatsOfInvalidNamesAreRefusedInFewLines) {
  StartMonitor();
  testing_support::LogCapture log;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(Beat("../bad" + std::to_string(i), {}), "INVALIDARGUMENT invalid argument") << i;
  }
  clocks_.Advance(seconds(10));
  EXPECT_EQ(Beat("../late", {}), "INVALIDARGUMENT invalid argument");
  EXPECT_THAT(log.Matching("Refused heartbeat with invalid instance name: ../"),
              testing::ElementsAre("Refused heartbeat with invalid instance name: ../bad0",
                                   "Refused heartbeat with invalid instance name: ../late (99 more like this since "
                                   "the last line)"));
}

}  // namespace
}  // namespace mountwarden
}  // namespace mirafs
