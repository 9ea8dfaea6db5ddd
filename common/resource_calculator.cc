/*
 * Works out the CPU and memory the served mounts use and picks a deploy mode for a new mount
 * request, in two ways. Calc mode costs a mode as a shared amount plus a per-mount amount. Lookup
 * mode reads a per-mode table whose row at index n is the mode's quota with n mounts. Both first
 * fold the served mounts into a grouping from instance to mode kinds with mount counts. UsedQuota
 * sums every kind, and Calculate, Estimate or PickTag add the request on top and compare the
 * result against a limit. The configuration is only read; lookup mode caches each kind's looked-up
 * row in its own grouping, which is why its methods are not const.
 */
#include "common/resource_calculator.h"

#include <limits>

namespace mirafs {
namespace common {

namespace {

using proto::MountInfo;
using proto::MountReq;
using proto::ResourceQuota;

// Ceiling for the saturating helpers: a sum or product that would wrap stays at the largest value
// instead of wrapping to a small one that could pass QuotaFits.
constexpr uint64_t kQuotaMax = std::numeric_limits<uint64_t>::max();

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kQuotaMax : sum;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kQuotaMax : product;
}

// Mount counts stop at the uint32 maximum instead of wrapping to 0.
uint32_t SaturatingInc(uint32_t count) {
  return count == std::numeric_limits<uint32_t>::max() ? count : count + 1;
}

// Looks entries up only: the configuration is shared by concurrent checks.
const ResourceGuard::TagColumns* FindColumns(const ResourceGuard::Config& config, const std::string& instance) {
  auto it = config.find(instance);
  return it == config.end() ? nullptr : &it->second;
}

const ResourceGuard::QuotaColumn* FindColumn(const ResourceGuard::Config& config, const std::string& instance,
                                             const std::string& tag) {
  const ResourceGuard::TagColumns* columns = FindColumns(config, instance);
  if (columns == nullptr) return nullptr;
  auto it = columns->find(tag);
  return it == columns->end() ? nullptr : &it->second;
}

// Kinds keep the order in which `served` is iterated, and that order decides which candidate wins
// a full tie in PickTag.
MountGrouping GroupServed(const ServedMounts& served) {
  MountGrouping grouping;
  for (const auto& [tag, info] : served) AddMountPoint(grouping, tag, info);
  return grouping;
}

// Whether projection `q` of a candidate with `count` mounts replaces the
// current choice whose projection is `best`. Only the fields present in `q`
// are compared: smaller in any loses, larger in one (and smaller in none)
// wins, a full tie goes to the smaller count, then to the earlier candidate.
bool Improves(const ResourceQuota& q, const ResourceQuota& best, const Mounted* choice, uint32_t count) {
  // Example with cpu absent: q.mem 120 against best.mem 100 wins, 100 against 100 falls to the
  // count rule, and 90 loses.
  bool larger = false;
  if (q.has_cpu()) {
    if (q.cpu() < best.cpu()) return false;
    larger = larger || q.cpu() > best.cpu();
  }
  if (q.has_mem()) {
    if (q.mem() < best.mem()) return false;
    larger = larger || q.mem() > best.mem();
  }
  if (larger) return true;
  return choice == nullptr || count < choice->count;
}

// Writes the chosen kind into the request.
void ApplyChoice(const Mounted& choice, MountReq& req) {
  // Calc-mode candidates carry empty mount_opts, so in calc mode only the deploy mode changes.
  AddMountOpts(*req.mutable_mount_info(), choice.mount_opts);
  req.set_deploy_mode(choice.tag);
}

}  // namespace

// An entry without a mountpoint still creates its kind but adds 0 to the count.
void AddMountPoint(MountGrouping& grouping, std::string tag, const MountInfo& info) {
  const uint32_t increment = info.has_mountpoint() ? 1 : 0;
  // operator[] creates the instance's entry, so even a mountpoint-less record makes the instance
  // count as running for the find() calls below.
  std::vector<Mounted>& kinds = grouping[info.instance_name()];
  // An untagged entry joins the instance's last kind, or creates "default" when there is none. So
  // ("", m1), ("", m2) give default with count 2, and ("fuse", m1), ("", m2) give fuse with count
  // 2.
  if (tag.empty()) {
    if (kinds.empty()) {
      kinds.push_back(Mounted{"default", std::string(), increment, std::nullopt});
    } else if (increment != 0) {
      kinds.back().count = SaturatingInc(kinds.back().count);
    }
    return;
  }
  for (Mounted& kind : kinds) {
    if (kind.tag == tag) {
      if (increment != 0) kind.count = SaturatingInc(kind.count);
      return;
    }
  }
  kinds.push_back(Mounted{std::move(tag), std::string(), increment, std::nullopt});
}

// Appends `opts` to the comma-separated options. "ro" plus "noatime" gives "ro,noatime", and so
// does "ro," plus "noatime". Empty `opts` leaves `info` untouched.
void AddMountOpts(MountInfo& info, const std::string& opts) {
  if (opts.empty()) return;
  if (!info.has_opts() || info.opts().empty()) {
    info.set_opts(opts);
    return;
  }
  std::string joined = info.opts();
  if (joined.back() != ',') joined.push_back(',');
  joined += opts;
  info.set_opts(std::move(joined));
}

// Subtracts only the fields present in `total`, and the result has exactly those fields. Any field
// that would go negative fails the whole call with an empty quota; for example, mem 100 minus 120
// gives kResourceLimited.
std::pair<Error, ResourceQuota> SubQuota(const ResourceQuota& total, const ResourceQuota& used) {
  ResourceQuota left;
  if (total.has_mem()) {
    if (total.mem() < used.mem()) return {Error::kResourceLimited, ResourceQuota()};
    left.set_mem(total.mem() - used.mem());
  }
  if (total.has_cpu()) {
    if (total.cpu() < used.cpu()) return {Error::kResourceLimited, ResourceQuota()};
    left.set_cpu(total.cpu() - used.cpu());
  }
  return {Error(), std::move(left)};
}

// Only fields present in `quota` are added, so a field absent from every addend stays absent in
// `sum`; sums clamp at the uint64 maximum.
void AddQuota(ResourceQuota& sum, const ResourceQuota& quota) {
  if (quota.has_cpu()) sum.set_cpu(SaturatingAdd(sum.cpu(), quota.cpu()));
  if (quota.has_mem()) sum.set_mem(SaturatingAdd(sum.mem(), quota.mem()));
}

// Only fields present in `limit` are compared, and equal values fit; a field `limit` lacks is
// unlimited.
bool QuotaFits(const ResourceQuota& quota, const ResourceQuota& limit) {
  if (limit.has_cpu() && quota.cpu() > limit.cpu()) return false;
  if (limit.has_mem() && quota.mem() > limit.mem()) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Calc mode.

ResourceCalculator::ResourceCalculator(const ResourceGuard::Config& config, const ServedMounts& served)
    : config_(config), grouping_(GroupServed(served)) {}

// Memory only: shared + exclusive × count. For example, shared 100, exclusive 20 and count 3 give
// 160, while count 0 gives the shared part alone. A missing column, or one lacking either calc
// field, is kInvalidArgument.
std::pair<Error, ResourceQuota> ResourceCalculator::Calculate(const std::string& instance, const std::string& tag,
                                                              uint32_t count) const {
  const ResourceGuard::QuotaColumn* column = FindColumn(config_, instance, tag);
  if (column == nullptr || !column->calc.has_mem_shared() || !column->calc.has_mem_exclusive()) {
    return {Error::kInvalidArgument, ResourceQuota()};
  }
  ResourceQuota quota;
  quota.set_mem(SaturatingAdd(column->calc.mem_shared(), SaturatingMul(column->calc.mem_exclusive(), count)));
  return {Error(), std::move(quota)};
}

// Costs every kind of every instance; one kind that cannot be costed fails the whole sum.
std::pair<Error, ResourceQuota> ResourceCalculator::UsedQuota() const {
  ResourceQuota sum;
  for (const auto& [instance, kinds] : grouping_) {
    for (const Mounted& kind : kinds) {
      auto [err, quota] = Calculate(instance, kind.tag, kind.count);
      if (!err.IsOk()) return {err, ResourceQuota()};
      AddQuota(sum, quota);
    }
  }
  return {Error(), std::move(sum)};
}

// Costs the whole host with the request added to a kind already running: that kind's count rises
// by one and every other kind is costed as it is. An instance or mode not yet running is
// kInvalidArgument.
std::pair<Error, ResourceQuota> ResourceCalculator::Calculate(MountReq& req) const {
  if (!req.has_deploy_mode() || req.deploy_mode().empty()) return {Error::kInvalidArgument, ResourceQuota()};
  // mutable_mount_info() adds an empty mount_info to the request when it has none.
  const std::string& instance = req.mutable_mount_info()->instance_name();
  const std::string& tag = req.deploy_mode();
  if (grouping_.find(instance) == grouping_.end()) return {Error::kInvalidArgument, ResourceQuota()};
  ResourceQuota sum;
  bool found = false;
  for (const auto& [name, kinds] : grouping_) {
    for (const Mounted& kind : kinds) {
      uint32_t count = kind.count;
      if (name == instance && kind.tag == tag) {
        count = SaturatingInc(count);
        found = true;
      }
      auto [err, quota] = Calculate(name, kind.tag, count);
      if (!err.IsOk()) return {err, ResourceQuota()};
      AddQuota(sum, quota);
    }
  }
  // `found` stays false when the instance runs but not with this mode.
  if (!found) return {Error::kInvalidArgument, ResourceQuota()};
  return {Error(), std::move(sum)};
}

// On success writes the chosen mode (and any options) into `req`; on error `req` is not modified.
Error ResourceCalculator::PickTag(MountReq& req, const ResourceQuota& limit) const {
  // A named pair, not a structured binding: the lambda below captures `used`.
  const std::pair<Error, ResourceQuota> total = UsedQuota();
  if (!total.first.IsOk()) return total.first;
  const ResourceQuota& used = total.second;
  if (!QuotaFits(used, limit)) return Error::kResourceLimited;
  const std::string instance = req.mutable_mount_info()->instance_name();

  // A candidate's quota is the whole host's use with the new mount.
  auto projected = [&used](uint64_t extra_mem) {
    ResourceQuota quota;
    quota.set_mem(SaturatingAdd(used.mem(), extra_mem));
    if (used.has_cpu()) quota.set_cpu(used.cpu());
    return quota;
  };
  // Each running kind is offered with one more mount at its exclusive cost. Every configured mode
  // is also offered as a fresh keeper with one mount at shared plus exclusive cost, so a running
  // mode appears twice.
  std::vector<Mounted> candidates;
  auto running = grouping_.find(instance);
  if (running != grouping_.end()) {
    for (const Mounted& kind : running->second) {
      // A running kind was costed by UsedQuota, so its column exists.
      const ResourceGuard::QuotaColumn* column = FindColumn(config_, instance, kind.tag);
      const uint64_t exclusive = column == nullptr ? 0 : column->calc.mem_exclusive();
      candidates.push_back(Mounted{kind.tag, std::string(), SaturatingInc(kind.count), projected(exclusive)});
    }
  }
  if (const ResourceGuard::TagColumns* columns = FindColumns(config_, instance)) {
    for (const auto& [tag, column] : *columns) {
      const uint64_t fresh = SaturatingAdd(column.calc.mem_shared(), column.calc.mem_exclusive());
      candidates.push_back(Mounted{tag, std::string(), 1, projected(fresh)});
    }
  }
  if (candidates.empty()) return Error::kInvalidArgument;

  // Starting from the current use, a tie wins only while nothing is chosen. Example: used mem 100,
  // limit 150. Running "a" (exclusive 20) projects 120 and is taken; fresh "a" (shared 30)
  // projects 150, fits and is larger, so it replaces it; fresh "b" at 160 does not fit. The result
  // is "a".
  ResourceQuota best = used;
  // Points into `candidates`, which is not resized after being built, so it stays valid until
  // ApplyChoice.
  const Mounted* choice = nullptr;
  for (const Mounted& candidate : candidates) {
    const ResourceQuota& q = *candidate.quota;
    if (!QuotaFits(q, limit) || !Improves(q, best, choice, candidate.count)) continue;
    best = q;
    choice = &candidate;
  }
  if (choice == nullptr) return Error::kResourceLimited;
  ApplyChoice(*choice, req);
  return Error();
}

// ---------------------------------------------------------------------------
// Lookup mode.

ResourceLookupTable::ResourceLookupTable(const ResourceGuard::Config& config, const ServedMounts& served)
    : config_(config), grouping_(GroupServed(served)) {}

// The row index is the mount count. A count past the table or a null row means the kind cannot
// reach that count (kResourceLimited); a missing column is kInvalidArgument.
std::pair<Error, std::shared_ptr<ResourceGuard::QuotaField>> ResourceLookupTable::Lookup(
    const std::string& instance, const std::string& tag, uint32_t count) const {
  const ResourceGuard::QuotaColumn* column = FindColumn(config_, instance, tag);
  if (column == nullptr) return {Error::kInvalidArgument, nullptr};
  if (count >= column->rows.size() || column->rows[count] == nullptr) return {Error::kResourceLimited, nullptr};
  return {Error(), column->rows[count]};
}

// Caches the row's quota and options in `mounted` on the first successful lookup, so later sums
// skip the table; a failed lookup leaves it uncached.
std::pair<Error, ResourceQuota> ResourceLookupTable::Lookup(const std::string& instance, Mounted& mounted) const {
  if (mounted.quota.has_value()) return {Error(), *mounted.quota};
  auto [err, row] = Lookup(instance, mounted.tag, mounted.count);
  if (!err.IsOk()) return {err, ResourceQuota()};
  mounted.quota = row->quota;
  mounted.mount_opts = row->mount_opts;
  return {Error(), row->quota};
}

// After success every kind in grouping_ holds a cached quota, which PickTag subtracts.
std::pair<Error, ResourceQuota> ResourceLookupTable::UsedQuota() {
  ResourceQuota sum;
  for (auto& [instance, kinds] : grouping_) {
    for (Mounted& kind : kinds) {
      auto [err, quota] = Lookup(instance, kind);
      if (!err.IsOk()) return {err, ResourceQuota()};
      AddQuota(sum, quota);
    }
  }
  return {Error(), std::move(sum)};
}

// Needs the instance already running with the requested mode; the row for one more mount stands
// for that instance's whole use. Any failure to find that row, a missing column included, is
// reported as kResourceLimited.
std::pair<Error, ResourceQuota> ResourceLookupTable::Estimate(MountReq& req) {
  if (!req.has_deploy_mode() || req.deploy_mode().empty()) return {Error::kInvalidArgument, ResourceQuota()};
  MountInfo& info = *req.mutable_mount_info();
  const std::string instance = info.instance_name();
  const std::string& tag = req.deploy_mode();
  auto own = grouping_.find(instance);
  if (own == grouping_.end()) return {Error::kInvalidArgument, ResourceQuota()};
  const Mounted* kind = nullptr;
  for (const Mounted& entry : own->second) {
    if (entry.tag == tag) {
      kind = &entry;
      break;
    }
  }
  if (kind == nullptr) return {Error::kInvalidArgument, ResourceQuota()};
  auto [row_err, row] = Lookup(instance, tag, SaturatingInc(kind->count));
  if (!row_err.IsOk()) return {Error::kResourceLimited, ResourceQuota()};
  ResourceQuota sum = row->quota;
  // The options go into the request before the other instances are looked up, so an error below
  // returns with them already added.
  AddMountOpts(info, row->mount_opts);
  // The request's own instance counts by its new row alone.
  for (auto& [name, kinds] : grouping_) {
    if (name == instance) continue;
    for (Mounted& entry : kinds) {
      auto [err, quota] = Lookup(name, entry);
      if (!err.IsOk()) return {err, ResourceQuota()};
      AddQuota(sum, quota);
    }
  }
  return {Error(), std::move(sum)};
}

// Takes the highest row from the last down to `count` whose quota on top of `base` fits `limit`,
// skipping null rows. It then sets `count` to that index, and `opts` from the row at the count
// passed in, read before `count` is overwritten. Example: rows 0..4, count 2, row 4 too big and
// row 3 fitting give count 3 and row 2's options.
std::pair<Error, ResourceQuota> ResourceLookupTable::UpperBound(const ResourceGuard::QuotaColumn& column,
                                                               uint32_t& count, const ResourceQuota& base,
                                                               const ResourceQuota& limit, std::string& opts) const {
  const auto& rows = column.rows;
  if (count >= rows.size()) return {Error::kResourceLimited, ResourceQuota()};
  // `i-- > count` visits size-1 down to `count` inclusive without unsigned wrap-around.
  for (size_t i = rows.size(); i-- > count;) {
    if (rows[i] == nullptr) continue;
    ResourceQuota q = base;
    AddQuota(q, rows[i]->quota);
    if (!QuotaFits(q, limit)) continue;
    opts = rows[count] == nullptr ? std::string() : rows[count]->mount_opts;
    count = static_cast<uint32_t>(i);
    return {Error(), std::move(q)};
  }
  return {Error::kResourceLimited, ResourceQuota()};
}

// UsedQuota runs first and fills every kind's cached quota, which the running candidates below
// subtract.
Error ResourceLookupTable::PickTag(MountReq& req, const ResourceQuota& limit) {
  auto [err, used] = UsedQuota();
  if (!err.IsOk()) return err;
  if (!QuotaFits(used, limit)) return Error::kResourceLimited;
  const std::string instance = req.mutable_mount_info()->instance_name();

  // A candidate's quota is the base that UpperBound adds the kind's row to.
  std::vector<Mounted> candidates;
  auto running = grouping_.find(instance);
  if (running != grouping_.end()) {
    for (const Mounted& kind : running->second) {
      // What everything but this mount keeper uses.
      ResourceQuota others = SubQuota(used, kind.quota.value_or(ResourceQuota())).second;
      candidates.push_back(Mounted{kind.tag, std::string(), SaturatingInc(kind.count), std::move(others)});
    }
  }
  if (const ResourceGuard::TagColumns* columns = FindColumns(config_, instance)) {
    // A configured mode as a new keeper starts from the whole current use, including any keeper of
    // that mode already running.
    for (const auto& entry : *columns) candidates.push_back(Mounted{entry.first, std::string(), 1, used});
  }
  if (candidates.empty()) return Error::kInvalidArgument;

  ResourceQuota best = used;
  const Mounted* choice = nullptr;
  // Each candidate is updated in place with the count and options UpperBound found, so `choice`
  // carries them to ApplyChoice; the vector is not resized here.
  for (Mounted& candidate : candidates) {
    const ResourceGuard::QuotaColumn* column = FindColumn(config_, instance, candidate.tag);
    if (column == nullptr) continue;
    uint32_t count = candidate.count;
    std::string opts;
    auto [bound_err, q] = UpperBound(*column, count, *candidate.quota, limit, opts);
    if (!bound_err.IsOk()) continue;
    candidate.count = count;
    candidate.mount_opts = std::move(opts);
    // Ties go to the smaller bounded count, then to the earlier candidate, so running kinds come
    // before configured ones.
    if (!Improves(q, best, choice, candidate.count)) continue;
    best = q;
    choice = &candidate;
  }
  if (choice == nullptr) return Error::kResourceLimited;
  ApplyChoice(*choice, req);
  return Error();
}

}  // namespace common
}  // namespace mirafs
