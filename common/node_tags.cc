/*
 * Builds the instance, account, region and optional cluster tags carried by metrics. Each value is
 * the first usable one from the identity flags, environment variables, the data-centre file, the
 * host name and the instance-metadata service. GetCommonEcsTags serialises its callers and
 * recomputes through ComputeCommonEcsTags on every call until a computation reports itself
 * complete. After that it returns the stored list unchanged. IsInnerDeployEnv decides which
 * sources are asked and whether an account is required. Test hooks swap the host-name function and
 * the data-centre path; the path has its own mutex.
 */
#include "common/node_tags.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <glog/logging.h>

#include "common/common_flags.h"
#include "common/constants.h"
#include "common/ecs_meta.h"
#include "common/flag_util.h"
#include "common/string_util.h"

namespace mirafs {
namespace common {
namespace utility_internal {

namespace {

// Default behind the replaceable pointer below, so tests can feed GetHostName fake names or
// failures.
int SystemGetHostName(char* buffer, size_t size) { return ::gethostname(buffer, size); }

GetHostNameFunction get_host_name_function = SystemGetHostName;

// Function-local statics are built on first use, so the path can be read or overridden regardless
// of static initialisation order.
std::mutex& DataCentrePathMutex() {
  static std::mutex mu;
  return mu;
}

std::string& DataCentrePathOverride() {
  static std::string path;
  return path;
}

std::string DataCentreFilePath() {
  std::lock_guard<std::mutex> lock(DataCentrePathMutex());
  // The override is copied out under the lock; an empty override means the built-in path.
  return DataCentrePathOverride().empty() ? std::string(kDataCentreFilePath) : DataCentrePathOverride();
}

}  // namespace

std::string Trim(const std::string& s) {
  static constexpr char kBlanks[] = " \t\n\r";
  const size_t first = s.find_first_not_of(kBlanks);
  // An empty string or one of blanks only becomes empty here, before substr could be reached with
  // npos.
  if (first == std::string::npos) return std::string();
  const size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// kNoData is what FirstValidTagValue returns when nothing is usable, so that fallback never counts
// as a real value.
bool IsValidTagValue(const std::string& value) { return !value.empty() && value != kNoData; }

std::string GetEnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : Trim(value);
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) return std::string();
  std::string line;
  std::getline(in, line);
  return Trim(line);
}

std::string GetHostName() {
  char buffer[64];
  // Zeroed and bounded by strnlen because gethostname need not terminate a truncated name; a name
  // of 64 bytes or more is cut at 64.
  std::memset(buffer, 0, sizeof(buffer));
  // A failing call yields "", which FirstValidTagValue then skips.
  if (get_host_name_function(buffer, sizeof(buffer)) != 0) return std::string();
  return Trim(std::string(buffer, strnlen(buffer, sizeof(buffer))));
}

void SetGetHostNameFunctionForTest(GetHostNameFunction fn) {
  get_host_name_function = fn == nullptr ? SystemGetHostName : fn;
}

void SetDataCentreFilePathForTest(const std::string& path) {
  std::lock_guard<std::mutex> lock(DataCentrePathMutex());
  DataCentrePathOverride() = path;
}

std::string FirstValidTagValue(std::initializer_list<std::string> candidates) {
  for (const auto& candidate : candidates) {
    if (IsValidTagValue(candidate)) return candidate;
  }
  return kNoData;
}

bool IsInnerDeployEnv() {
  // Either data-centre variable marks an inner deployment whatever the flag says; otherwise
  // common_tob_mode off means inner.
  if (IsValidTagValue(GetEnvValue("TRELK_INTERNAL_IDC"))) return true;
  if (IsValidTagValue(GetEnvValue("RUNTIME_IDC_NAME"))) return true;
  return !FLAGS_common_tob_mode;
}

NodeTagList ComputeCommonEcsTags(const std::function<std::string(const std::string&)>& meta, bool* complete) {
  const bool inner = IsInnerDeployEnv();
  const std::string cluster_id = GetEnvValue("QUARN_RESOURCE_OWNER_K8S_CLUSTER_ID");
  std::string dc, node_name, host_ipv6, instance_id, region_id, account_id;
  const std::string flag_instance = GetStringFlag("common_instance_id");
  const std::string flag_region = GetStringFlag("common_region_id");
  const std::string flag_account = GetStringFlag("common_owner_account_id");

  // Inner: each value comes from a fallback chain, and the metadata service is asked only when the
  // whole chain is unusable. For example, with the flag unset and HOSTNAME empty, instance_id
  // falls to NODE_NAME or the host name, then to host_ipv6.
  if (inner) {
    dc = FirstValidTagValue({ReadFirstLine(DataCentreFilePath()), GetEnvValue("TRELK_INTERNAL_IDC"),
                             GetEnvValue("RUNTIME_IDC_NAME")});
    node_name = FirstValidTagValue({GetEnvValue("NODE_NAME"), GetHostName()});
    host_ipv6 = FirstValidTagValue({GetEnvValue("MY_HOST_IPV6"), GetEnvValue("VANTO_HOST_IPV6")});
    instance_id = FirstValidTagValue({flag_instance, GetEnvValue("HOSTNAME"), node_name, host_ipv6});
    if (!IsValidTagValue(instance_id)) instance_id = meta(kInstanceIdKey);
    // A data-centre name, when found, is used as the region ahead of the region flag.
    region_id = FirstValidTagValue({dc, flag_region, GetEnvValue("QUARN_REGION_ID")});
    if (!IsValidTagValue(region_id)) region_id = meta(kRegionIdKey);
    // The account is never looked up in metadata here. Without the flag it stays "no_data", which
    // does not block completion because inner needs no account.
    account_id = IsValidTagValue(flag_account) ? flag_account : kNoData;
  } else {
    instance_id = flag_instance;
    account_id = flag_account;
    region_id = flag_region;
    if (instance_id.empty()) instance_id = meta(kInstanceIdKey);
    if (account_id.empty()) account_id = meta(kAccountIdKey);
    if (region_id.empty()) region_id = meta(kRegionIdKey);
  }

  // Completion decides caching: an incomplete list is still returned but is recomputed on the next
  // call.
  const bool done =
      IsValidTagValue(instance_id) && IsValidTagValue(region_id) && (inner || IsValidTagValue(account_id));
  const std::string described =
      SlowPatter("instance_id: ", EscapeForLog(instance_id), ", ecs_account_id: ", EscapeForLog(account_id),
                 ", region_id: ", EscapeForLog(region_id), ", dc: ", EscapeForLog(dc),
                 ", node_name: ", EscapeForLog(node_name), ", host_ipv6: ", EscapeForLog(host_ipv6),
                 ", k8s_cluster_id: ", EscapeForLog(cluster_id));
  if (done) {
    LOG(INFO) << "GetCommonEcsTags success, " << described << ", inner_deploy: " << inner;
  }
  VLOG(30) << "GetCommonEcsTags, " << described << ", succ: " << done << ", inner_deploy: " << inner;

  // All three keys are always present, whatever their values; only the cluster tag depends on its
  // value being usable.
  NodeTagList tags = {{"instance_id", instance_id}, {"AccountId", account_id}, {"Region", region_id}};
  if (IsValidTagValue(cluster_id)) tags.emplace_back("k8s_cluster_id", cluster_id);
  // `complete` may be null for callers that only want the list.
  if (complete != nullptr) *complete = done;
  return tags;
}

}  // namespace utility_internal

NodeTagList GetCommonEcsTags() {
  // Never destroyed: the metrics report thread asks for the tags until the
  // registry stops it at exit, after the statics made later than the
  // registry (these among them) would have been destroyed.
  static std::mutex* const mu = new std::mutex;
  static bool succ = false;
  static NodeTagList* const ecs_tags = new NodeTagList;
  std::lock_guard<std::mutex> lock(*mu);
  // After one complete computation the stored list is returned without any lookups. Until then
  // each call repeats every source, metadata included, while holding the lock.
  if (succ) {
    VLOG(30) << "GetCommonEcsTags, ecs_tags size: " << ecs_tags->size();
    return *ecs_tags;
  }
  *ecs_tags = utility_internal::ComputeCommonEcsTags(
      [](const std::string& key) { return EcsMeta::GetInstance().Get(key, false); }, &succ);
  return *ecs_tags;
}

}  // namespace common
}  // namespace mirafs
