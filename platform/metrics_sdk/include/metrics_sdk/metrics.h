// Client API of the host metrics agent's SDK.
//
// This implementation keeps the most recent stored values in process, where
// tests read them through METRICS::testing, and appends every one of them to a
// file when one is set (METRICS::testing::SetRecordFile or the environment
// variable METRICS_SDK_RECORD_FILE, read when a client is created). It never
// opens a network connection. Return codes of the calls can be injected for
// tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexil/metric_tag.h"

namespace METRICS {

enum ReturnCode : uint8_t {
  kSuccess = 0,
  kInvalidArgument = 1,
  kNotInitialized = 2,
  kInvalidTag = 3,
  kBufferFull = 4,
  kInternalError = 5,
};

// Flush intervals the agent accepts, in seconds.
constexpr int32_t kValidFlushInterval[] = {1, 5, 10, 15, 30, 60};

struct SDKInitCfg {
  bool enable_self_metrics = false;
  bool expire_checker_on = true;
  bool enable_compression = false;
  uint32_t send_timeout_s = 15;
  uint32_t expire_check_period_s = 60;
  uint32_t series_expire_interval_s = 7200;
  uint64_t max_buffer_bytes = 10000000;
  bool use_shared_memory = false;
  uint64_t reserved = 0;
  uint8_t log_level = 2;  // 0 debug, 1 info, 2 warning, 3 error
};

struct MetricRegistryCfg {
  std::string prefix;
  std::vector<vexil::MetricTag> common_tags;
  std::string tenant = "default";
  int32_t interval = 30;
};

struct MetricFieldCfg {
  std::string name;
  uint16_t kind = 1;
};

struct MetricInstanceCfg {
  std::string name;
  std::vector<std::string> tag_keys;
  std::vector<vexil::MetricTag> const_tags;
  std::vector<MetricFieldCfg> fields;
  uint64_t flags = 0;
};

struct MetricFieldValue {
  std::string name;
  uint16_t kind = 1;
  double value = 0;
};

class MetricClient;
class MetricImpl;

// A metric with its tag values bound; released by the caller after a store.
class TaggedMetric {
 public:
  TaggedMetric(MetricImpl* impl, std::vector<vexil::MetricTag> tags) : impl_(impl), tags_(std::move(tags)) {}
  ReturnCode Store(const std::vector<MetricFieldValue>& values);

 private:
  MetricImpl* impl_;
  std::vector<vexil::MetricTag> tags_;
};

class MetricImpl {
 public:
  MetricImpl(MetricClient* client, MetricRegistryCfg registry, MetricInstanceCfg instance);
  std::shared_ptr<TaggedMetric> WithTags(const std::vector<vexil::MetricTag>& tags);
  // Tag names of the metric: the registry's common tag keys, then the
  // instance's tag keys.
  const std::vector<std::string>& tag_names() const { return tag_names_; }
  const MetricRegistryCfg& registry_cfg() const { return registry_; }
  const MetricInstanceCfg& instance_cfg() const { return instance_; }
  MetricClient* client() const { return client_; }

 private:
  MetricClient* client_;
  MetricRegistryCfg registry_;
  MetricInstanceCfg instance_;
  std::vector<std::string> tag_names_;
};

// The handle CreateMetric returns; owned by the client.
class Metric {
 public:
  explicit Metric(std::unique_ptr<MetricImpl> impl) : impl_(std::move(impl)) {}
  MetricImpl* GetImpl() const { return impl_.get(); }

 private:
  std::unique_ptr<MetricImpl> impl_;
};

class MetricClient {
 public:
  explicit MetricClient(const SDKInitCfg& cfg);
  virtual ~MetricClient();
  MetricClient(const MetricClient&) = delete;
  MetricClient& operator=(const MetricClient&) = delete;

  // Creates the metric, or returns the one this client already made for the
  // same tenant, prefix and name.
  std::pair<Metric*, ReturnCode> CreateMetric(MetricRegistryCfg registry_cfg, MetricInstanceCfg instance_cfg);
  // Sends what the client holds; the client stays usable.
  void FlushAndExit();

  const SDKInitCfg& init_cfg() const { return cfg_; }

 private:
  struct State;
  SDKInitCfg cfg_;
  std::unique_ptr<State> state_;
};

std::pair<MetricClient*, ReturnCode> CustomizedClient(const SDKInitCfg& cfg);

// Field name under which a value with this suffix is stored.
std::string WithSuffix(const std::string& suffix);

// Text of a code, or null for a code this SDK does not know.
const char* MetricGetErrorCodeStr(ReturnCode code);

namespace testing {

struct StoredValue {
  std::string tenant;
  std::string prefix;
  std::string metric;  // instance name, without the prefix
  int32_t interval = 0;
  std::vector<vexil::MetricTag> tags;
  std::string field;
  uint16_t kind = 0;
  double value = 0;
};

struct CreatedMetric {
  std::string tenant;
  std::string prefix;
  std::string metric;
  std::vector<std::string> tag_keys;
};

enum class Call { kCustomizedClient, kCreateMetric, kStore };

// The next `times` calls of `call` (every call when times < 0) return `code`
// without doing anything. kCreateMetric with code kSuccess returns a null
// metric instead.
void InjectReturnCode(Call call, ReturnCode code, int times = -1);
// Tag names that metrics created from now on do not report.
void HideTagName(const std::string& key);
// How many of the most recent stores the process keeps (older ones are
// dropped; the record file, when set, gets every one).
constexpr size_t kMaxRecordedStores = 4096;

// Forgets injections, hidden names, recorded values and counts.
void Reset();

// The kept stores, oldest first.
std::vector<StoredValue> Stores();
std::vector<CreatedMetric> CreatedMetrics();
SDKInitCfg LastInitCfg();
int ClientsCreated();
int ClientsDestroyed();
int Flushes();
// Appends one line per stored value to `path` (empty: stop writing). The
// line names the metric as the prefix and the name joined by ".".
void SetRecordFile(const std::string& path);

}  // namespace testing
}  // namespace METRICS
