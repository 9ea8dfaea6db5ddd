// The two cost models of the resource guard, built afresh for every check:
// ResourceCalculator (calc mode: memory = mem_shared + mem_exclusive x mounts)
// and ResourceLookupTable (lookup mode: CPU and memory read from the rows of a
// kind by its mountpoint count). Both only read the guard's configuration.
//
// Quota sums saturate at the largest 64-bit value instead of wrapping, so an
// enormous configured cost can never turn into a small one that fits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/resource_guard.h"
#include "proto/base.h"

namespace mirafs {
namespace common {

// One kind of mount keeper as seen in one check.
struct Mounted {
  std::string tag;
  // Empty except where the lookup calculator fills it from a row.
  std::string mount_opts;
  // Served mounts of this kind (for a candidate, the count it would have).
  uint32_t count = 0;
  // Absent until the lookup calculator fills it.
  std::optional<proto::ResourceQuota> quota;
};

// instance name -> one entry per tag, in the order the tags first appear.
using MountGrouping = std::unordered_map<std::string, std::vector<Mounted>>;

// Counts one served pair into the grouping. A pair without mountpoint (the
// first pair of each mount keeper) creates its kind with nothing counted; an
// empty tag means "default" for a new instance, else the instance's last kind.
void AddMountPoint(MountGrouping& grouping, std::string tag, const proto::MountInfo& info);
// Appends `opts` to the mount's options, joined by one "," where needed.
void AddMountOpts(proto::MountInfo& info, const std::string& opts);
// total - used for each field that total has; kResourceLimited (and an empty
// quota) when used is above total in one of them.
std::pair<Error, proto::ResourceQuota> SubQuota(const proto::ResourceQuota& total, const proto::ResourceQuota& used);
// Adds each field present in `quota` to `sum` (absent counts as 0), saturating.
void AddQuota(proto::ResourceQuota& sum, const proto::ResourceQuota& quota);
// Whether every field that `limit` has is at least the field of `quota`.
bool QuotaFits(const proto::ResourceQuota& quota, const proto::ResourceQuota& limit);

class ResourceCalculator {
 public:
  ResourceCalculator(const ResourceGuard::Config& config, const ServedMounts& served);

  // mem = mem_shared + mem_exclusive x count; kInvalidArgument when the kind
  // is not configured or lacks one of the two parameters.
  std::pair<Error, proto::ResourceQuota> Calculate(const std::string& instance, const std::string& tag,
                                                   uint32_t count) const;
  // What every served kind plus the new mount of the requested kind costs.
  std::pair<Error, proto::ResourceQuota> Calculate(proto::MountReq& req) const;
  std::pair<Error, proto::ResourceQuota> UsedQuota() const;
  // Chooses a kind for a request that names none and writes it into
  // deploy_mode. A failure leaves deploy_mode and the options unchanged.
  Error PickTag(proto::MountReq& req, const proto::ResourceQuota& limit) const;

  const MountGrouping& grouping() const { return grouping_; }

 private:
  const ResourceGuard::Config& config_;
  MountGrouping grouping_;
};

class ResourceLookupTable {
 public:
  ResourceLookupTable(const ResourceGuard::Config& config, const ServedMounts& served);

  // The row of the kind at `count`: kInvalidArgument when the kind is not
  // configured, kResourceLimited when it has no row that far.
  std::pair<Error, std::shared_ptr<ResourceGuard::QuotaField>> Lookup(const std::string& instance,
                                                                       const std::string& tag,
                                                                       uint32_t count) const;
  // The entry's row quota, looked up once and then kept in the entry (with
  // the row's options).
  std::pair<Error, proto::ResourceQuota> Lookup(const std::string& instance, Mounted& mounted) const;
  std::pair<Error, proto::ResourceQuota> UsedQuota();
  // The requested kind's row at its new count plus every other instance's
  // use; appends the row's options to the request once the row is found.
  std::pair<Error, proto::ResourceQuota> Estimate(proto::MountReq& req);
  // The largest count from `count` up whose row, added to `base`, fits
  // `limit`. On success sets `count` to it and `opts` to the options of the
  // row at the given count, and returns base + that row.
  std::pair<Error, proto::ResourceQuota> UpperBound(const ResourceGuard::QuotaColumn& column, uint32_t& count,
                                                    const proto::ResourceQuota& base,
                                                    const proto::ResourceQuota& limit, std::string& opts) const;
  Error PickTag(proto::MountReq& req, const proto::ResourceQuota& limit);

  const MountGrouping& grouping() const { return grouping_; }

 private:
  const ResourceGuard::Config& config_;
  MountGrouping grouping_;
};

}  // namespace common
}  // namespace mirafs
