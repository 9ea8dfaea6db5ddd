// The node tags every metric carries: instance, owner account and region of
// the cloud host and, when known, its container cluster. They come from the
// identity flags, environment variables, the data-centre file, the host name
// and the instance-metadata service, and are kept once they are complete.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace mirafs {
namespace common {

using NodeTagList = std::vector<std::pair<std::string, std::string>>;

// ("instance_id", ..), ("AccountId", ..), ("Region", ..) and, when usable,
// ("k8s_cluster_id", ..). Recomputed on each call until complete, then frozen.
// Threads: any thread; calls are serialised, and the metadata client's lock
// is taken inside this function's own.
NodeTagList GetCommonEcsTags();

namespace utility_internal {

using GetHostNameFunction = int (*)(char*, size_t);

// The data-centre name file written by the host's consul agent.
inline constexpr char kDataCentreFilePath[] = "/opt/tmp/consul_agent/datacenter";

// Without leading and trailing space, tab, line feed and carriage return.
std::string Trim(const std::string& s);
// Neither empty nor "no_data".
bool IsValidTagValue(const std::string& value);
// The trimmed variable, "" when unset.
std::string GetEnvValue(const char* name);
// The trimmed first line, "" when the file cannot be read.
std::string ReadFirstLine(const std::string& path);
// The trimmed host name, "" when it cannot be read.
std::string GetHostName();
// A null `fn` restores gethostname. Not synchronised with GetHostName.
void SetGetHostNameFunctionForTest(GetHostNameFunction fn);
// Points the data-centre file elsewhere; "" restores kDataCentreFilePath.
void SetDataCentreFilePathForTest(const std::string& path);
// The first usable candidate, else "no_data".
std::string FirstValidTagValue(std::initializer_list<std::string> candidates);
// TRELK_INTERNAL_IDC or RUNTIME_IDC_NAME usable, or common_tob_mode false.
bool IsInnerDeployEnv();

// One computation of the node tags with `meta` answering metadata keys;
// `complete` tells whether the list may be kept for good.
NodeTagList ComputeCommonEcsTags(const std::function<std::string(const std::string&)>& meta, bool* complete);

}  // namespace utility_internal

}  // namespace common
}  // namespace mirafs
