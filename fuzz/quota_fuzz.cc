// The quota file and mount admission: any file is loaded or refused without a
// crash, a loaded table has no holes and stays under its caps, and admission
// over any served mounts answers without a crash; a request that names no
// kind either gets one the configuration knows or is left as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/common_flags.h"
#include "common/resource_guard.h"
#include "fuzz_support.h"
#include "proto/base.h"

using mirafs::common::ResourceGuard;
using mirafs::fuzzing::Require;

namespace {

// Few names, so served mounts, requests and the file meet often.
constexpr const char* kInstances[] = {"nevo", "ctl", "x"};
constexpr const char* kTags[] = {"", "default", "fast", "slow"};

mirafs::proto::MountInfo Mount(FuzzedDataProvider& in, bool with_mountpoint) {
  mirafs::proto::MountInfo info;
  info.set_instance_name(in.PickValueInArray(kInstances));
  if (with_mountpoint) {
    info.set_vip("10.0.0.1");
    info.set_mountpoint("/mnt/" + std::to_string(in.ConsumeIntegral<uint8_t>()));
  }
  return info;
}

void CheckTable(const ResourceGuard& guard) {
  size_t total = 0;
  for (const auto& [instance, columns] : guard.GetConfig()) {
    for (const auto& [tag, column] : columns) {
      Require(column.rows.size() <= ResourceGuard::kMaxQuotaRows, "a column stays under the row cap", tag);
      total += column.rows.size();
      for (const auto& row : column.rows) Require(row != nullptr, "a loaded column has no hole", tag);
    }
  }
  Require(total <= ResourceGuard::kMaxTotalQuotaRows, "the table stays under the total cap");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  mirafs::proto::ResourceQuota limit;
  if (mode & 1) limit.set_mem(in.ConsumeIntegral<uint64_t>());
  if (mode & 2) limit.set_cpu(in.ConsumeIntegral<uint64_t>());
  FLAGS_common_resource_guard_calc_mode = (mode & 4) != 0;
  const std::string file = in.ConsumeRandomLengthString(size);

  const auto path = mirafs::fuzzing::ScratchDir() / "quota.json";
  mirafs::fuzzing::WriteFile(path, file);
  ResourceGuard guard(limit);
  if (!guard.ParseConfig(path).IsOk()) return 0;
  CheckTable(guard);

  // Served mounts: per mount keeper one pair without mount point, then its mounts.
  mirafs::common::ServedMounts served;
  const int keepers = in.ConsumeIntegralInRange(0, 4);
  for (int k = 0; k < keepers; ++k) {
    const std::string tag = in.PickValueInArray(kTags);
    served.emplace_back(tag, Mount(in, false));
    const int mounts = in.ConsumeIntegralInRange(0, 3);
    for (int m = 0; m < mounts; ++m) served.emplace_back(tag, Mount(in, true));
  }
  static_cast<void>(guard.CalcUsed(served));
  static_cast<void>(guard.CalcAvailable(served));

  mirafs::proto::MountReq req;
  *req.mutable_mount_info() = Mount(in, true);
  if (in.ConsumeBool()) req.mutable_mount_info()->set_opts(in.ConsumeRandomLengthString(64));
  const std::string named = in.PickValueInArray(kTags);
  if (!named.empty()) req.set_deploy_mode(named);
  const mirafs::proto::MountReq before = req;

  const mirafs::Error err = guard.CanMount(served, req);
  if (!named.empty()) return 0;
  if (!err.IsOk()) {
    Require(req.deploy_mode() == before.deploy_mode() && req.mount_info().opts() == before.mount_info().opts(),
            "a refused request that named no kind is left as it was", req.ShortDebugString());
    return 0;
  }
  const auto& config = guard.GetConfig();
  const auto columns = config.find(req.mount_info().instance_name());
  Require(columns != config.end() && columns->second.count(req.deploy_mode()) == 1,
          "an admitted request gets a configured kind", req.ShortDebugString());
  return 0;
}
