// Mount admission against the host's CPU and memory budget.
//
// The guard is built once at start-up from two environment variables (the
// limits) and the quota file (what each kind of mount keeper costs), and is
// never changed afterwards, so check-mount requests on several threads read
// it without a lock. A kind of mount keeper is the pair (instance name, tag).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "proto/base.h"

namespace mirafs {
namespace common {

// The served mounts of one check: for each mount keeper that answered its
// listing, one pair (tag, MountInfo with only instance_name) and then one pair
// per mount it serves, all with the mount keeper's tag.
using ServedMounts = std::vector<std::pair<std::string, proto::MountInfo>>;

class ResourceGuard {
 public:
  // Largest number of rows one column may hold (mountpoint counts 0..4095),
  // and the largest number of rows a whole quota file may create.
  static constexpr uint32_t kMaxQuotaRows = 4096;
  static constexpr size_t kMaxTotalQuotaRows = 1u << 18;
  // Quota files larger than this are refused unread.
  static constexpr size_t kMaxQuotaFileBytes = 1u << 20;

  // One row: what one mount keeper of a kind costs at one mountpoint count,
  // and the mount options to add to a mount admitted at that count.
  struct QuotaField {
    proto::ResourceQuota quota;
    std::string mount_opts;
  };

  // One kind of mount keeper. rows[n] describes such a mount keeper serving
  // n mountpoints; after loading no row is null, and an unconfigured count
  // shares the row of the nearest configured count above it.
  struct QuotaColumn {
    proto::ResourceCalc calc;
    std::vector<std::shared_ptr<QuotaField>> rows;
  };

  // instance name -> tag -> column.
  using TagColumns = std::unordered_map<std::string, QuotaColumn>;
  using Config = std::unordered_map<std::string, TagColumns>;

  // Reads QUARN_MEMORY_LIMIT_IN_BYTES and QUARN_CPU_LIMIT, then the quota
  // file at `path`. Success with a guard; success with no guard when neither
  // limit is set to a non-zero value (the file is then not read); or
  // kInvalidArgument with no guard. Logs its own failures.
  static std::pair<Error, std::unique_ptr<ResourceGuard>> CreateInstance(std::filesystem::path path);

  // A guard with this limit and an empty configuration.
  explicit ResourceGuard(proto::ResourceQuota limit);

  // Reads and loads the quota file: success, kInvalidArgument (missing, not
  // a regular file, too large, not a valid configuration, a table too large)
  // or kFileOperationError (cannot be opened or read).
  Error ParseConfig(const std::filesystem::path& path);
  // Loads every cell in order, then fills the row gaps.
  void ParseConfig(const proto::ResourceConfig& config);
  // Stores one lookup-mode row; a later row at the same count replaces the
  // earlier one. A count of kMaxQuotaRows or more is refused (logged).
  void AddQuotaConfig(const std::string& instance_name, const std::string& tag, const std::string& mount_opts,
                      uint32_t mountpoints, const proto::ResourceQuota& quota);
  // Replaces the calc-mode parameters of a kind whole.
  void AddQuotaConfig(const std::string& instance_name, const std::string& tag, const proto::ResourceCalc& calc);
  // Every empty row takes the nearest configured row above it.
  void FinishConfig();

  // Whether one more mount fits. On success `req` may carry the chosen tag in
  // deploy_mode and, in lookup mode, the row's options appended to its
  // mount_info.opts. Reads common_resource_guard_calc_mode on every call.
  // Nothing is logged here.
  Error CanMount(const ServedMounts& served, proto::MountReq& req) const;
  // What the served mounts use.
  std::pair<Error, proto::ResourceQuota> CalcUsed(const ServedMounts& served) const;
  // The room left under each limited resource; kResourceLimited when the use
  // is already above a limit.
  std::pair<Error, proto::ResourceQuota> CalcAvailable(const ServedMounts& served) const;

  // The limit: a present field is a limit, an absent one is none.
  const proto::ResourceQuota& GetQuotaLimit() const { return limit_; }
  // True when the limit has a non-zero mem or a non-zero cpu.
  bool HasNonZeroLimit() const;
  const Config& GetConfig() const { return config_; }

 private:
  proto::ResourceQuota limit_;
  Config config_;
};

}  // namespace common
}  // namespace mirafs
