// A monitor running in pool mode in a temporary tree, for the control-socket
// benchmarks: default pool configuration (twenty slots), a start script that
// does nothing, no reconciliation window, and every slot made healthy by one
// pool heartbeat.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <glog/logging.h>
#include <xxhash.h>

#include "common/common_flags.h"
#include "common/json.h"
#include "mountwarden/mountwarden.h"
#include "mountwarden/mountwarden_flags.h"
#include "tests/support/pool_messages.h"
#include "tests/support/self_sender.h"
#include "tests/support/temp_dir.h"

namespace bench_support {

namespace pool_messages = mirafs::testing_support::pool_messages;

class PoolMonitor {
 public:
  PoolMonitor() {
    if (!tmp_.ok()) return;
    dir_ = tmp_.path();
    std::filesystem::create_directories(dir_ / "work/conf");
    std::filesystem::create_directories(dir_ / "conf/conf");
    std::filesystem::create_directories(dir_ / "log");
    mirafs::testing_support::WriteFile(dir_ / "deploy/tools/start_mountkeeper.sh", "#!/bin/bash\nexit 0\n");
    FLAGS_minloglevel = 3;  // the pool's alerts before the heartbeats; keep the output to results
    FLAGS_common_conf_dir = (dir_ / "conf").string();
    FLAGS_common_work_dir = (dir_ / "work").string();
    FLAGS_common_log_dir = (dir_ / "log").string();
    FLAGS_common_deploy_dir = (dir_ / "deploy").string();
    FLAGS_common_deploy_mode = "faas";
    FLAGS_common_socket_poller_num = 1;
    mirafs::mountwarden::FLAGS_mountwarden_enable_pool_mode = true;
    mirafs::mountwarden::FLAGS_mountwarden_pool_reconcile_sec = 0;
    mirafs::mountwarden::FLAGS_mountwarden_enable_heartbeat = false;
    monitor_ = std::make_unique<mirafs::mountwarden::MountWarden>(mirafs::mountwarden::MountWarden::Opts());
    if (!monitor_->Init().IsOk()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!monitor_->daemon_pool()->reconciled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 20; ++i) {
      if (monitor_->ProcessSocketRequest(HeartbeatRequest(i), mirafs::testing_support::SelfSender::Self()).find("\"OK\"") == std::string::npos) return;
    }
    ok_ = monitor_->daemon_pool()->reconciled();
  }
  ~PoolMonitor() {
    if (monitor_) static_cast<void>(monitor_->StopAllServices());  // a failed stop leaves only the temp tree
    monitor_.reset();
    mirafs::mountwarden::FLAGS_mountwarden_enable_pool_mode = false;
  }

  bool ok() const { return ok_; }
  mirafs::mountwarden::MountWarden* monitor() const { return monitor_.get(); }
  std::string socket() const { return (dir_ / "work/socket/mountwarden.socket").string(); }

  // Slot i of the twenty: nevo-00..09, then obx-00..09. Sent by this
  // process, so it names this process's pid.
  static std::string HeartbeatRequest(int i) {
    const std::string combination = i < 10 ? "nevo" : "obx";
    mirafs::proto::UDSMessage m;
    m.set_message_type(mirafs::proto::MOUNTKEEPERHEARTBEATREQ);
    *m.mutable_mountkeeper_heartbeat_req() =
        pool_messages::Beat(combination + "-0" + std::to_string(i % 10), combination, getpid(), 1);
    return mirafs::common::MessageToJsonString(m).second;
  }

  static std::string AcquireRequest(const std::string& mountpoint, const std::string& client) {
    return mirafs::common::MessageToJsonString(pool_messages::Acquire("nevo", mountpoint, client)).second;
  }

  // The nevo slot a client's acquires land on in an idle pool: its hash position.
  static std::string AffinitySlot(const std::string& client) {
    return "nevo-0" + std::to_string(XXH64(client.data(), client.size(), 0) % 10);
  }
  std::string SlotSocket(const std::string& slot) const {
    return (dir_ / "work/nevo" / slot / "socket/mountkeeper_nevo.socket").string();
  }

  static std::string ReleaseRequest(const std::string& mountpoint, const std::string& uds_path) {
    return mirafs::common::MessageToJsonString(pool_messages::Release("nevo", mountpoint, uds_path)).second;
  }

 private:
  mirafs::testing_support::TempDir tmp_;  // outlives the monitor
  std::filesystem::path dir_;
  std::unique_ptr<mirafs::mountwarden::MountWarden> monitor_;
  bool ok_ = false;
};

}  // namespace bench_support
