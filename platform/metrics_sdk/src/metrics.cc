/*
 * Implements the metrics client API entirely in process: each stored field value goes into a
 * bounded history and, when a record file is set, into that file as one line. A single never-freed
 * Recorder, shared by all clients under its own mutex, holds that history. It also holds injected
 * return codes, hidden tag names, and the creation, destruction and flush counts that the testing
 * functions read and reset. Each client owns its metrics in a map keyed by tenant, prefix and
 * name, and Store on a TaggedMetric records one entry per field.
 */
#include "metrics_sdk/metrics.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace METRICS {
namespace {

struct Injection {
  ReturnCode code = kSuccess;
  int remaining = 0;  // < 0: always
};

struct Recorder {
  std::mutex mu;
  std::map<testing::Call, Injection> injections;
  std::set<std::string> hidden_tag_names;
  std::deque<testing::StoredValue> stores;  // the most recent kMaxRecordedStores
  std::vector<testing::CreatedMetric> created;
  SDKInitCfg last_init;
  int clients_created = 0;
  int clients_destroyed = 0;
  int flushes = 0;
  std::string record_file;
};

Recorder& GetRecorder() {
  static Recorder* recorder = new Recorder();  // outlives clients destroyed at exit
  return *recorder;
}

// Under the recorder's mutex: the injected code of the next call, if any.
bool TakeInjection(Recorder& r, testing::Call call, ReturnCode* code) {
  auto it = r.injections.find(call);
  // A count of zero means the injection is used up, so the call behaves as if none were set.
  if (it == r.injections.end() || it->second.remaining == 0) return false;
  *code = it->second.code;
  // Negative counts are never decremented, so an unlimited injection applies to every later call.
  if (it->second.remaining > 0) --it->second.remaining;
  return true;
}

// Text written to the record file: printable ASCII kept, the rest escaped.
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void AppendToFile(const std::string& path, const testing::StoredValue& v) {
  std::ostringstream line;
  // The line names a metric by its prefix and name joined by ".".
  const bool dot = !v.prefix.empty() && v.prefix.back() != '.';
  line << "tenant=\"" << Escape(v.tenant) << "\" metric=\"" << Escape(v.prefix + (dot ? "." : "") + v.metric)
       << "\" field=\"" << Escape(v.field) << "\" value=" << v.value << " tags=";
  for (size_t i = 0; i < v.tags.size(); ++i) {
    if (i > 0) line << ",";
    line << "\"" << Escape(v.tags[i].key) << "\"=\"" << Escape(v.tags[i].value) << "\"";
  }
  line << "\n";
  // The file is opened and closed for each line. If it cannot be opened, the line is silently
  // lost, though the in-process history still keeps the value.
  if (FILE* f = std::fopen(path.c_str(), "ae")) {
    std::fputs(line.str().c_str(), f);
    std::fclose(f);
  }
}

}  // namespace

struct MetricClient::State {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Metric>> metrics;  // tenant|prefix|name
};

ReturnCode TaggedMetric::Store(const std::vector<MetricFieldValue>& values) {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  ReturnCode code = kSuccess;
  // An injected code returns before validation, so even an empty list yields it and nothing is
  // recorded.
  if (TakeInjection(r, testing::Call::kStore, &code)) return code;
  if (values.empty()) return kInvalidArgument;
  for (const MetricFieldValue& fv : values) {
    testing::StoredValue v;
    v.tenant = impl_->registry_cfg().tenant;
    v.prefix = impl_->registry_cfg().prefix;
    v.metric = impl_->instance_cfg().name;
    v.interval = impl_->registry_cfg().interval;
    // Tags are recorded as bound, without the hidden-name filtering applied to the metric's tag
    // names.
    v.tags = tags_;
    v.field = fv.name;
    v.kind = fv.kind;
    v.value = fv.value;
    if (!r.record_file.empty()) AppendToFile(r.record_file, v);
    // A long-lived process stores a value every report pass: keep only the
    // newest ones, so the record never grows without bound.
    if (r.stores.size() >= testing::kMaxRecordedStores) r.stores.pop_front();
    r.stores.push_back(std::move(v));
  }
  return kSuccess;
}

MetricImpl::MetricImpl(MetricClient* client, MetricRegistryCfg registry, MetricInstanceCfg instance)
    : client_(client), registry_(std::move(registry)), instance_(std::move(instance)) {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  // The hidden set is consulted only here, so tag_names_ is fixed for this metric's whole life.
  for (const vexil::MetricTag& t : registry_.common_tags) {
    if (r.hidden_tag_names.count(t.key) == 0) tag_names_.push_back(t.key);
  }
  for (const std::string& k : instance_.tag_keys) {
    if (r.hidden_tag_names.count(k) == 0) tag_names_.push_back(k);
  }
}

std::shared_ptr<TaggedMetric> MetricImpl::WithTags(const std::vector<vexil::MetricTag>& tags) {
  return std::make_shared<TaggedMetric>(this, tags);
}

MetricClient::MetricClient(const SDKInitCfg& cfg) : cfg_(cfg), state_(new State()) {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  ++r.clients_created;
  r.last_init = cfg;
  // An unset or empty variable leaves any record file already chosen. Each new client reads the
  // variable again, so it can restore a file that SetRecordFile or Reset cleared.
  if (const char* file = std::getenv("METRICS_SDK_RECORD_FILE")) {
    if (*file != '\0') r.record_file = file;
  }
}

MetricClient::~MetricClient() {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  ++r.clients_destroyed;
}

std::pair<Metric*, ReturnCode> MetricClient::CreateMetric(MetricRegistryCfg registry_cfg,
                                                          MetricInstanceCfg instance_cfg) {
  {
    Recorder& r = GetRecorder();
    std::lock_guard<std::mutex> lock(r.mu);
    ReturnCode code = kSuccess;
    // The recorder lock is released before state_->mu is taken, because further down the recorder
    // lock is taken while state_->mu is held.
    if (TakeInjection(r, testing::Call::kCreateMetric, &code)) return {nullptr, code};
  }
  if (instance_cfg.name.empty()) return {nullptr, kInvalidArgument};
  // Metrics are deduplicated per client on this key: a repeat call with the same tenant, prefix
  // and name returns the first metric and records nothing, whatever its tag keys or fields.
  const std::string key = registry_cfg.tenant + "|" + registry_cfg.prefix + "|" + instance_cfg.name;
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->metrics.find(key);
  if (it != state_->metrics.end()) return {it->second.get(), kSuccess};
  testing::CreatedMetric created{registry_cfg.tenant, registry_cfg.prefix, instance_cfg.name, instance_cfg.tag_keys};
  auto metric = std::make_unique<Metric>(
      std::make_unique<MetricImpl>(this, std::move(registry_cfg), std::move(instance_cfg)));
  Metric* raw = metric.get();
  // The map owns the metric, so the returned pointer stays valid for the client's lifetime.
  state_->metrics.emplace(key, std::move(metric));
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> rlock(r.mu);
  r.created.push_back(std::move(created));
  return {raw, kSuccess};
}

void MetricClient::FlushAndExit() {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  ++r.flushes;
}

std::pair<MetricClient*, ReturnCode> CustomizedClient(const SDKInitCfg& cfg) {
  {
    Recorder& r = GetRecorder();
    std::lock_guard<std::mutex> lock(r.mu);
    ReturnCode code = kSuccess;
    if (TakeInjection(r, testing::Call::kCustomizedClient, &code)) {
      // The config is recorded even for a refused client, but clients_created is not incremented.
      r.last_init = cfg;
      // An injected kSuccess still refuses the client, reported as kInternalError so callers never
      // get success with a null client.
      return {nullptr, code == kSuccess ? kInternalError : code};
    }
  }
  return {new MetricClient(cfg), kSuccess};
}

// An empty suffix maps to "value"; any other suffix is used unchanged as the field name.
std::string WithSuffix(const std::string& suffix) { return suffix.empty() ? std::string("value") : suffix; }

const char* MetricGetErrorCodeStr(ReturnCode code) {
  switch (code) {
    case kSuccess:
      return "success";
    case kInvalidArgument:
      return "invalid argument";
    case kNotInitialized:
      return "not initialized";
    case kInvalidTag:
      return "invalid tag";
    case kBufferFull:
      return "buffer full";
    case kInternalError:
      return "internal error";
  }
  return nullptr;
}

namespace testing {

void InjectReturnCode(Call call, ReturnCode code, int times) {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  // Replaces any earlier injection for the same call; a zero count stores an injection that never
  // fires.
  r.injections[call] = Injection{code, times < 0 ? -1 : times};
}

void HideTagName(const std::string& key) {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  r.hidden_tag_names.insert(key);
}

void Reset() {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  r.injections.clear();
  r.hidden_tag_names.clear();
  r.stores.clear();
  r.created.clear();
  r.last_init = SDKInitCfg();
  r.clients_created = 0;
  r.clients_destroyed = 0;
  r.flushes = 0;
  // Writing then stays off until SetRecordFile, or a new client's environment, sets a file again.
  r.record_file.clear();
}

std::vector<StoredValue> Stores() {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  return std::vector<StoredValue>(r.stores.begin(), r.stores.end());
}

std::vector<CreatedMetric> CreatedMetrics() {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.created;
}

SDKInitCfg LastInitCfg() {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.last_init;
}

int ClientsCreated() {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.clients_created;
}

int ClientsDestroyed() {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.clients_destroyed;
}

int Flushes() {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.flushes;
}

void SetRecordFile(const std::string& path) {
  Recorder& r = GetRecorder();
  std::lock_guard<std::mutex> lock(r.mu);
  // Store reads this under the same mutex, so a change applies from the next stored value.
  r.record_file = path;
}

}  // namespace testing
}  // namespace METRICS
