// The cloud heartbeat: once per interval, and once more when stopped, a
// signed HTTPS POST to the cloud management API with the host's identity and
// the mounts that the mount keepers reported.
//
// heartbeat.cc holds the life cycle, the loop, one report, the credential
// file and the host list; heartbeat_body.cc the request body;
// heartbeat_mounts.cc the mount records and UpdateMountInfo.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "base/log_limit.h"
#include "common/state.h"
#include "proto/base.h"

namespace mirafs {
namespace mountwarden {

// The identity a report carries. Region, account and instance are refreshed
// by every report.
struct QuarnInfo {
  std::string version;
  std::string deploy_type;
  std::string region_id;
  std::string account_id;
  std::string instance_id;
  std::string kernel_version;
  std::string cluster_id;
  std::string node_name;
};

// One mount as a report shows it. `mount_options` holds credential values
// as "***".
struct MountInfo {
  std::string instance_name;
  std::string process_name;
  std::string resource_id;
  std::string accesspoint_id;
  std::string subpath;
  std::string target_path;
  std::string mount_status;
  std::string one_access_point_id;
  std::string one_access_point_version;
  std::map<std::string, std::string> mount_options;
};

// `text` with every maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

// "{resource_id:.., ..., mount_options:[{k:v}, ]}" (names not shown).
std::ostream& operator<<(std::ostream& os, const MountInfo& info);

// Hosts, region check and domains of the management API.
inline constexpr char kRavikService[] = "ravik";
inline constexpr char kRavikApiDomain[] = ".openapi.zencastack.com";
inline constexpr char kRavikAltApiDomain[] = ".openapi.zencastack-inc.com";
inline constexpr char kRavikKilnApiDomain[] = ".openapi-kiln.zencastack.com";
inline constexpr char kKilnRegionName[] = "kiln-test-1";

// Results of the credential step and of mount resolution.
inline constexpr int kHeartbeatInvalid = 22;   // EINVAL
inline constexpr int kHeartbeatSkipped = 38;   // ENOSYS: a mount not reported

// Threads: Start, Stop and the destructor run on the owner's thread; the
// loop, the identity refresh and the requests on the heartbeat thread;
// UpdateMountInfo on the control socket's poller threads.
class HeartBeat {
 public:
  explicit HeartBeat(QuarnInfo info);
  // Stops a running heartbeat (one last report) before the members go.
  ~HeartBeat();
  HeartBeat(const HeartBeat&) = delete;
  HeartBeat& operator=(const HeartBeat&) = delete;

  // 0 when started; 1 when the state was not Stopped.
  int Start();
  // 0 when stopped after its last report; 1 when a state switch was refused.
  int Stop();

  // What became of a mount list handed to UpdateMountInfo.
  struct MountListOutcome {
    // Why the list was not recorded (the keeper's records stay as they
    // were); empty when it was.
    std::string refusal;
    // The keepers whose records were dropped to make room for it.
    std::vector<std::string> forgotten;
  };
  // The keepers (outside pool mode, process name empty) whose records may
  // make room for a list, those to give theirs up first at the front.
  using RoomFrom = std::function<std::vector<std::string>()>;

  // Replaces the records of one mount keeper (instance and process name)
  // with `mounts`: the bounds are judged, room made and the records changed
  // in one step under the records' lock. A list of more than
  // mountwarden_heartbeat_max_mounts_per_mountkeeper mounts, or one whose
  // records would take the records of all keepers beyond
  // mountwarden_heartbeat_mount_records_max_bytes, changes nothing and the
  // outcome says why (logged at most every ten seconds). When only the byte
  // bound is in the way, `room_from` (when given; called under the lock, only
  // then) names keepers whose records are dropped, in its order and no more
  // than make room, provided the list then fits.
  [[nodiscard]] MountListOutcome UpdateMountInfo(const std::string& instance_name,
                                                 const google::protobuf::RepeatedPtrField<proto::MountInfo>& mounts,
                                                 const std::string& process_name,
                                                 const RoomFrom& room_from = nullptr);
  // Drops every record of the mount keeper `instance_name` (outside pool
  // mode, where the process name is empty); true when it had any.
  bool ForgetMounts(const std::string& instance_name);
  // The bytes the records of one heartbeat are reckoned to take: their
  // texts as reported (each counted as often as a record copies it) and a
  // fixed allowance per record and per option. An empty list takes none.
  static size_t ReckonMountBytes(const std::string& instance_name,
                                 const google::protobuf::RepeatedPtrField<proto::MountInfo>& mounts,
                                 const std::string& process_name);

  // One report: 0 when answered 200; 22 when the credential file, the region
  // or the endpoint did not allow a request; otherwise the status code of
  // the last attempt.
  int SendHeartBeatToRAVIK();

  // (0 or 22, access key, secret key, token); the texts are empty on 22.
  static std::tuple<int32_t, std::string, std::string, std::string> GetCredentialInfo(
      const std::string& credential_path);
  // The hosts to try in order: two for a test region, three otherwise.
  static std::vector<std::string> OpenAPIHosts(const std::string& region);
  // Whether `region` may become part of a host name: [a-z0-9-]+.
  static bool IsValidRegion(const std::string& region);

  // The JSON body of a report: sorted keys, compact.
  std::string SerializeHeartbeatReqBody();
  static std::string InstanceToProduct(const std::string& kind);

  // (0, resource id, access point id, sub-path); 38 for a mount that is not
  // reported, 22 when the address cannot be resolved.
  static std::tuple<int, std::string, std::string, std::string> GetFilesystemInfo(const std::string& kind,
                                                                                  const std::string& vip);
  static std::pair<std::string, std::string> GetOneAccessPointInfo(const std::string& opts);
  static void GetComplianceOpts(const std::string& opts, std::map<std::string, std::string>& out);

  const QuarnInfo& info() const { return info_; }
  common::State state() const { return state_.load(); }

 private:
  void HeartBeatLoop();

  QuarnInfo info_;  // written before the thread starts, then only by it
  // Logs a refused mount list, at most once every ten seconds (with the
  // refusals since). Any thread.
  void LogRefusal(const std::string& instance_name, const std::string& process_name, const std::string& why);
  // Why `mounts` (reckoned `bytes`) cannot replace the records of `keeper`
  // even once `room_from` has made what room it can, or empty when they fit;
  // drops the records that make room. Caller holds mount_infos_mutex_ for
  // writing.
  std::string MakeRoomLocked(const std::pair<std::string, std::string>& keeper, size_t mounts, size_t bytes,
                             const RoomFrom& room_from, std::vector<std::string>* forgotten);
  // The reckoned bytes of `keeper`'s records now. Caller holds
  // mount_infos_mutex_.
  size_t HeldBytesLocked(const std::pair<std::string, std::string>& keeper) const;
  // Drops the records of `keeper` and its reckoned bytes. Caller holds
  // mount_infos_mutex_ for writing.
  void ForgetLocked(const std::pair<std::string, std::string>& keeper);
  // Removes the records of `keeper` (instance and process name), leaving its
  // reckoned bytes to the caller. Caller holds mount_infos_mutex_ for writing.
  void DropRecordsLocked(const std::pair<std::string, std::string>& keeper);

  std::unordered_map<std::string, std::vector<MountInfo>> mount_infos_;  // guarded by mount_infos_mutex_
  // Reckoned bytes of each keeper's records (instance and process name; only
  // keepers with records), and their sum.
  std::map<std::pair<std::string, std::string>, size_t> mount_bytes_;  // guarded by mount_infos_mutex_
  size_t mount_bytes_total_ = 0;                                        // guarded by mount_infos_mutex_
  std::shared_mutex mount_infos_mutex_;
  // The line about refused mount lists: at most every ten seconds.
  base::LimitedLine refusal_log_{google::GLOG_ERROR, "Refused mount list of mountkeeper ", std::chrono::seconds(10)};
  std::atomic<common::State> state_{common::kStopped};
  std::mutex mutex_;
  std::condition_variable cv_;  // the loop waits on it under mutex_
  std::thread thread_;
};

}  // namespace mountwarden
}  // namespace mirafs
