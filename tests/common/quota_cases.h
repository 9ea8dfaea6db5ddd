// Quotas and served mounts as the resource guard's tests and its
// calculators' tests write them.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/resource_calculator.h"

namespace mirafs {
namespace common {
namespace quota_cases {

using proto::MountInfo;
using proto::ResourceQuota;

inline constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
inline const std::optional<uint64_t> kNone;

inline ResourceQuota Quota(std::optional<uint64_t> mem, std::optional<uint64_t> cpu = std::nullopt) {
  ResourceQuota quota;
  if (mem) quota.set_mem(*mem);
  if (cpu) quota.set_cpu(*cpu);
  return quota;
}

inline std::string Text(const ResourceQuota& quota) { return quota.ShortDebugString(); }

// One mount keeper as the check-mount request lists it.
struct Keeper {
  std::string tag;
  std::string instance;
  int mounts;
};

inline ServedMounts Serve(const std::vector<Keeper>& keepers) {
  ServedMounts served;
  for (const Keeper& keeper : keepers) {
    MountInfo head;
    head.set_instance_name(keeper.instance);
    served.emplace_back(keeper.tag, head);
    for (int i = 0; i < keeper.mounts; ++i) {
      MountInfo mount;
      mount.set_instance_name(keeper.instance);
      mount.set_vip("10.0.0.1");
      mount.set_mountpoint("/mnt/" + keeper.instance + "/" + std::to_string(i));
      served.emplace_back(keeper.tag, mount);
    }
  }
  return served;
}

}  // namespace quota_cases
}  // namespace common
}  // namespace mirafs
