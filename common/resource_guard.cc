/*
 * Builds the resource guard and answers its checks. CreateInstance reads the two limit variables
 * and, only when one of them is non-zero, reads the quota file with a size cap, parses it as JSON
 * and refuses oversized row tables before any row is stored. The cells are loaded into config_,
 * and FinishConfig then fills the row gaps. CanMount and CalcUsed build a fresh ResourceCalculator
 * or ResourceLookupTable over config_ and the served mounts on each call, choosing by the
 * calc-mode flag, and CalcAvailable subtracts that use from the limit.
 */
#include "common/resource_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include <glog/logging.h>

#include "common/common_flags.h"
#include "common/json.h"
#include "common/resource_calculator.h"
#include "common/string_util.h"

namespace mirafs {
namespace common {

namespace {

namespace fs = std::filesystem;

using proto::ResourceQuota;

const char kMemLimitEnv[] = "QUARN_MEMORY_LIMIT_IN_BYTES";
const char kCpuLimitEnv[] = "QUARN_CPU_LIMIT";

// Reads one limit variable the way strtoull does in base 10: leading blanks
// skipped, optional sign, the longest run of digits, the rest ignored, no
// digits giving 0, a minus sign negating modulo 2^64. An unset variable leaves
// `value` empty. Returns false, after logging, for a value out of range.
bool ReadLimitEnv(const char* name, const char* log_prefix, std::optional<uint64_t>* value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return true;
  // strtoull sets errno only on failure, so it is cleared first; otherwise an ERANGE left by an
  // earlier call would reject a valid value.
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(text, &end, 10);  // NOLINT(runtime/int)
  if (errno == ERANGE) {
    LOG(ERROR) << log_prefix << EscapeForLog(text) << ", err: " << std::strerror(ERANGE);
    return false;
  }
  *value = static_cast<uint64_t>(number);
  return true;
}

// The path as written, safe for one log line.
std::string PlainPath(const fs::path& path) { return EscapeForLog(path.string()); }
// The quoted form of the path, safe for one log line.
std::string QuotedPath(const fs::path& path) { return EscapeForLog(SlowPatter(path)); }

// Reads at most `max_bytes` + 1 bytes, so a larger file is known as such
// without being read whole.
bool ReadCapped(std::ifstream& in, size_t max_bytes, std::string* text) {
  // The buffer is on the stack: 64 KiB per call.
  char buffer[64 * 1024];
  while (text->size() <= max_bytes) {
    // Asks only for what is still allowed plus one byte. For example, with max_bytes 1 MiB and 1
    // MiB already read, one more byte is requested; if it arrives, the size reaches max_bytes + 1,
    // the loop ends and the caller sees a file that is too large.
    const size_t want = std::min(sizeof(buffer), max_bytes + 1 - text->size());
    in.read(buffer, static_cast<std::streamsize>(want));
    text->append(buffer, static_cast<size_t>(in.gcount()));
    if (in.bad()) return false;
    // A short read sets eof (and failbit), which is the normal end of a file no larger than the
    // cap.
    if (in.eof()) break;
  }
  return true;
}

// Refuses configurations whose row tables would be too large: a count beyond
// the per-kind cap, or more rows over all kinds than the total cap. Returns
// an empty text when the sizes are acceptable, else the reason.
std::string CheckTableSizes(const proto::ResourceConfig& config) {
  std::map<std::pair<std::string, std::string>, uint32_t> highest;
  for (const auto& cell : config.cells()) {
    // Only lookup rows create table rows; calc-only cells cost nothing here.
    if (!cell.has_quota()) continue;
    // Rejecting here also keeps the mountpoints + 1 below from overflowing.
    if (cell.mountpoints() >= ResourceGuard::kMaxQuotaRows) {
      return SlowPatter("mountpoints ", cell.mountpoints(), " of instance ", EscapeForLog(cell.instance_name()),
                        ", tag ", EscapeForLog(cell.tag()), " is above the largest supported count ",
                        ResourceGuard::kMaxQuotaRows - 1);
    }
    uint32_t& top = highest[{cell.instance_name(), cell.tag()}];
    // A column holds rows 0 through its highest count. For example, rows at counts 3 and 10 of one
    // kind mean 11 rows.
    top = std::max(top, cell.mountpoints() + 1);
  }
  size_t total = 0;
  // The sum of at most one 4096-row column per kind; duplicate cells of a kind count once.
  for (const auto& entry : highest) total += entry.second;
  if (total > ResourceGuard::kMaxTotalQuotaRows) {
    return SlowPatter("the quota rows of all kinds add up to ", total, ", more than ",
                      ResourceGuard::kMaxTotalQuotaRows);
  }
  return std::string();
}

}  // namespace

std::pair<Error, std::unique_ptr<ResourceGuard>> ResourceGuard::CreateInstance(fs::path path) {
  std::optional<uint64_t> mem;
  std::optional<uint64_t> cpu;
  if (!ReadLimitEnv(kMemLimitEnv, "Failed to parse mem limit env: ", &mem)) return {Error::kInvalidArgument, nullptr};
  if (!ReadLimitEnv(kCpuLimitEnv, "Failed to parse cpu limit env: ", &cpu)) return {Error::kInvalidArgument, nullptr};
  ResourceQuota limit;
  // An unset variable leaves its field absent, which means no limit on that resource.
  if (mem.has_value()) limit.set_mem(*mem);
  if (cpu.has_value()) limit.set_cpu(*cpu);
  LOG(INFO) << "ResourceGuard set quota: " << limit.ShortDebugString();

  auto guard = std::make_unique<ResourceGuard>(std::move(limit));
  // With neither limit non-zero the guard is dropped and success is returned with no guard, so
  // callers must accept a null guard.
  if (!guard->HasNonZeroLimit()) {
    LOG(INFO) << "No resource limit setted, skip quota config parse.";
    return {Error(), nullptr};
  }
  Error err = guard->ParseConfig(path);
  if (!err.IsOk()) {
    LOG(ERROR) << "Failed to parse quota config: " << QuotedPath(path) << ", err: " << err.Message();
    return {Error::kInvalidArgument, nullptr};
  }
  return {Error(), std::move(guard)};
}

ResourceGuard::ResourceGuard(ResourceQuota limit) : limit_(std::move(limit)) {}

bool ResourceGuard::HasNonZeroLimit() const { return limit_.mem() != 0 || limit_.cpu() != 0; }

Error ResourceGuard::ParseConfig(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw; a missing path or a stat failure both read as false.
  if (!fs::is_regular_file(path, ec)) {
    LOG(ERROR) << "Failed to find resource config file: " << PlainPath(path);
    return Error::kInvalidArgument;
  }
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    LOG(ERROR) << "Failed to open the resource config file: " << PlainPath(path);
    return Error::kFileOperationError;
  }
  std::string text;
  if (!ReadCapped(in, kMaxQuotaFileBytes, &text)) {
    LOG(ERROR) << "Failed to read the resource config file: " << PlainPath(path);
    return Error::kFileOperationError;
  }
  // ReadCapped stops at max_bytes + 1, so any text above the cap means the file itself is larger.
  if (text.size() > kMaxQuotaFileBytes) {
    LOG(ERROR) << "Failed to parse resource config file: " << PlainPath(path) << ", err: file larger than "
               << kMaxQuotaFileBytes << " bytes";
    return Error::kInvalidArgument;
  }
  proto::ResourceConfig config;
  Error err = JsonStringToMessage(text, &config, JsonSource::kFile);
  if (!err.IsOk()) {
    LOG(ERROR) << "Failed to parse resource config file: " << PlainPath(path) << ", err: " << err.Message();
    return Error::kInvalidArgument;
  }
  // Checked before any row is stored, so AddQuotaConfig never sizes a vector beyond the caps.
  const std::string too_large = CheckTableSizes(config);
  if (!too_large.empty()) {
    LOG(ERROR) << "Failed to parse resource config file: " << PlainPath(path) << ", err: " << too_large;
    return Error::kInvalidArgument;
  }
  ParseConfig(config);
  return Error();
}

void ResourceGuard::ParseConfig(const proto::ResourceConfig& config) {
  for (const auto& cell : config.cells()) {
    // One cell may carry both a lookup row and calc parameters; each is stored.
    if (cell.has_quota()) {
      AddQuotaConfig(cell.instance_name(), cell.tag(), cell.mount_opts(), cell.mountpoints(), cell.quota());
    }
    if (cell.has_calc()) AddQuotaConfig(cell.instance_name(), cell.tag(), cell.calc());
  }
  // Runs after every cell, so the gaps are filled however the cells are ordered.
  FinishConfig();
}

void ResourceGuard::AddQuotaConfig(const std::string& instance_name, const std::string& tag,
                                   const std::string& mount_opts, uint32_t mountpoints, const ResourceQuota& quota) {
  if (mountpoints >= kMaxQuotaRows) {
    LOG(ERROR) << "Ignore quota row of instance " << EscapeForLog(instance_name) << ", tag " << EscapeForLog(tag)
               << ": mountpoints " << mountpoints << " is above " << kMaxQuotaRows - 1;
    return;
  }
  QuotaColumn& column = config_[instance_name][tag];
  // Grows only; existing rows stay and new slots are null until FinishConfig. For example, rows at
  // counts 2 then 5 grow the column to 3 and then 6 entries.
  if (column.rows.size() <= mountpoints) column.rows.resize(static_cast<size_t>(mountpoints) + 1);
  column.rows[mountpoints] = std::make_shared<QuotaField>(QuotaField{quota, mount_opts});
}

void ResourceGuard::AddQuotaConfig(const std::string& instance_name, const std::string& tag,
                                   const proto::ResourceCalc& calc) {
  config_[instance_name][tag].calc = calc;
}

void ResourceGuard::FinishConfig() {
  for (auto& [instance, columns] : config_) {
    for (auto& [tag, column] : columns) {
      std::shared_ptr<QuotaField> above;
      // Walks down from the top; i-- > 0 also handles an empty column. For example, [null, null,
      // A, null, null, B] becomes [A, A, A, B, B, B], with each gap sharing the same QuotaField
      // object.
      for (size_t i = column.rows.size(); i-- > 0;) {
        if (column.rows[i] != nullptr) {
          above = column.rows[i];
        } else {
          column.rows[i] = above;
        }
      }
    }
  }
}

Error ResourceGuard::CanMount(const ServedMounts& served, proto::MountReq& req) const {
  // An empty deploy_mode counts as unnamed, the same as an absent one.
  const bool named = req.has_deploy_mode() && !req.deploy_mode().empty();
  if (FLAGS_common_resource_guard_calc_mode) {
    ResourceCalculator calculator(config_, served);
    // PickTag applies the limit while it chooses, so its result is the whole answer.
    if (!named) return calculator.PickTag(req, limit_);
    auto [err, projected] = calculator.Calculate(req);
    if (!err.IsOk()) return err;
    // The projected total covers every served kind plus the new mount, compared field by field
    // against the limit.
    return QuotaFits(projected, limit_) ? Error() : Error::kResourceLimited;
  }
  ResourceLookupTable table(config_, served);
  if (!named) return table.PickTag(req, limit_);
  auto [err, projected] = table.Estimate(req);
  if (!err.IsOk()) return err;
  return QuotaFits(projected, limit_) ? Error() : Error::kResourceLimited;
}

std::pair<Error, ResourceQuota> ResourceGuard::CalcUsed(const ServedMounts& served) const {
  if (FLAGS_common_resource_guard_calc_mode) return ResourceCalculator(config_, served).UsedQuota();
  return ResourceLookupTable(config_, served).UsedQuota();
}

std::pair<Error, ResourceQuota> ResourceGuard::CalcAvailable(const ServedMounts& served) const {
  auto [err, used] = CalcUsed(served);
  if (!err.IsOk()) return {err, ResourceQuota()};
  // Fails with kResourceLimited when the use is already above a limit.
  return SubQuota(limit_, used);
}

}  // namespace common
}  // namespace mirafs
