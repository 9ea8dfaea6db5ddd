// Pool requests, pool heartbeats and mount-record files for the pool tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "proto/base.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace testing_support {
namespace pool_messages {

// Builds an ACQUIREDAEMONREQ envelope with the combination as the instance name. The client id is
// set only when `client` is non-empty, so a call that leaves out `client` sets no client id at
// all.
inline proto::UDSMessage Acquire(const std::string& combination, const std::string& mountpoint,
                                 const std::string& client = "") {
  proto::UDSMessage m;
  m.set_message_type(proto::ACQUIREDAEMONREQ);
  auto* req = m.mutable_acquire_daemon_req();
  req->set_instance_name(combination);
  req->set_mountpoint(mountpoint);
  if (!client.empty()) req->set_client_id(client);
  return m;
}

// Fills both fields of the get-daemon-from-mountpoint request. Both are set through the same
// mutable sub-message, so there is only one request in the envelope.
inline proto::UDSMessage Lookup(const std::string& combination, const std::string& mountpoint) {
  proto::UDSMessage m;
  m.set_message_type(proto::GETDAEMONFROMMPREQ);
  m.mutable_get_daemon_from_mp_req()->set_instance_name(combination);
  m.mutable_get_daemon_from_mp_req()->set_mountpoint(mountpoint);
  return m;
}

// Like Lookup, but the release request also names the uds path of the daemon being given back.
inline proto::UDSMessage Release(const std::string& combination, const std::string& mountpoint,
                                 const std::string& uds) {
  proto::UDSMessage m;
  m.set_message_type(proto::RELEASEDAEMONREQ);
  m.mutable_release_daemon_req()->set_instance_name(combination);
  m.mutable_release_daemon_req()->set_mountpoint(mountpoint);
  m.mutable_release_daemon_req()->set_uds_path(uds);
  return m;
}

// The body of a pool heartbeat from slot `process_name`.
inline proto::MountKeeperHeartbeatReq Beat(const std::string& process_name, const std::string& combination,
                                           int32_t pid, uint64_t generation,
                                           proto::DaemonState state = proto::kRunning,
                                           const std::vector<std::string>& mounts = {}) {
  // is_exist_mountpoint follows whether `mounts` is empty, so a beat with no mounts reports none.
  // Each mount gets one mount_info with the beat's combination and the same fixed vip.
  proto::MountKeeperHeartbeatReq req;
  req.set_instance_name(combination);
  req.set_is_exist_mountpoint(!mounts.empty());
  req.set_process_name(process_name);
  req.set_pid(pid);
  req.set_generation(generation);
  req.set_daemon_state(state);
  for (const auto& m : mounts) {
    auto* info = req.add_mount_info();
    info->set_instance_name(combination);
    info->set_vip("10.0.0.1");
    info->set_mountpoint(m);
  }
  return req;
}

// One mount record file <slot_work_dir>/conf/<combination>/mounts/<file>.json.
inline void WriteRecord(const std::filesystem::path& slot_work_dir, const std::string& combination,
                        const std::string& file, const std::string& mountpoint, const std::string& mount_id) {
  // The inner object is written with backslash-escaped quotes, so mount_info becomes a JSON string
  // whose text is itself JSON, not a nested object. WriteFile creates the
  // conf/<combination>/mounts folders first.
  const std::string info = R"({\"instanceName\":\")" + combination + R"(\",\"vip\":\"10.0.0.1\",\"mountpoint\":\")" +
                           mountpoint + R"(\"})";
  WriteFile(slot_work_dir / "conf" / combination / "mounts" / (file + ".json"),
            R"({"mount_id":")" + mount_id + R"(","mount_info":")" + info + R"("})");
}

}  // namespace pool_messages
}  // namespace testing_support
}  // namespace mirafs
