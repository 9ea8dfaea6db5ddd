// Client of the local consul agent's HTTP API: where the agent is, its
// configuration, name lookups with a process-wide cache, registration, and the
// translation of configuration maps, URIs and key-value entries.
//
// Failures of the library's own logic throw ServiceDiscoveryException; the
// free functions catch it, write one line beginning with "[kitbase::consul::"
// to standard error and return an empty result. Answers of the agent are
// untrusted: every JSON member is type-checked, ports must lie in 1..65535 and
// every value placed into a URL is percent-encoded.
//
// Threads: a ServiceDiscovery is used by one thread at a time (callers work on
// their own copy from get_sd()); the shared instance and the cache have their
// own locks, and the free functions may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/discovery/json.h"

namespace kitbase {
namespace consul {

extern const char* const SERVICE_SUFFIX;  // ".service"
constexpr int32_t kDefaultAgentPort = 2280;
// The cache keeps at most this many keys; a new key beyond it replaces the
// entry stored longest ago.
constexpr size_t kMaxCacheEntries = 4096;
constexpr int32_t kMaxPort = 65535;

class ServiceDiscoveryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AgentConfiguration {
  std::string domain;
  std::string datacenter;
};

// One endpoint of a service. The field order and types are part of the
// exported boundary (the metrics SDK copies vectors of these).
struct ServiceEndpoint {
  std::string host;
  int32_t port = 0;
  std::map<std::string, std::string> tags;

  ServiceEndpoint();
  ServiceEndpoint(const ServiceEndpoint& other);  // out of line: exported
  ServiceEndpoint(ServiceEndpoint&& other) noexcept;
  ServiceEndpoint& operator=(const ServiceEndpoint& other);
  ServiceEndpoint& operator=(ServiceEndpoint&& other) noexcept;
  ~ServiceEndpoint();
};

struct CachedServiceEndpoints {
  int64_t timestamp = 0;  // monotonic nanoseconds of the last store; 0 never stored
  std::vector<ServiceEndpoint> endpoints;
  std::string result_hash;  // the agent's hash of `endpoints`, empty when none
};

// The process-wide lookup cache. Readers share its lock; a store takes it
// exclusively, never during a request.
class Cache {
 public:
  // A copy of the entry, or an empty entry (timestamp 0) when there is none.
  CachedServiceEndpoints get(const std::string& key) const;
  // When the entry was stored less than `ttl_ns` before `now_ns`, copies its
  // endpoints into *endpoints and returns true (the lookup's fast path).
  bool get_fresh(const std::string& key, int64_t now_ns, int64_t ttl_ns,
                 std::vector<ServiceEndpoint>* endpoints) const;
  void put(const std::string& key, CachedServiceEndpoints entry);
  void clear();
  size_t size() const;

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, CachedServiceEndpoints> map_;  // guarded by lock_
};

// The library-wide cache; never destroyed (the SDK may look up during exit).
Cache& cache();

enum class Consistency { kStale, kDefault, kConsistent };
extern const char* const consistency_param[3];

class ServiceDiscovery {
 public:
  // A client of the agent at the default address, or at the address the
  // environment names (CONSUL_HTTP_HOST, MY_HOST_IP, TRELK_HOST_IP,
  // MY_HOST_IPV6; CONSUL_HTTP_PORT; VANTO_SD_UDS_PATH). Reads the agent's
  // configuration; never throws for agent trouble (init_failed() then).
  ServiceDiscovery(const std::string& default_host, int32_t default_port);

  AgentConfiguration get_config() const;
  bool init_failed() const { return failed_ != 0; }

  // "http://<host>:<port>/v1" and the template with each "$" replaced by the
  // next argument, inserted as given (callers encode). Throws when the number
  // of arguments differs from the number of "$". A null template gives "".
  std::string make_url(const char* fmt, std::initializer_list<std::string> args = {}) const;
  // The name-lookup URL with the client's address-family selectors.
  std::string get_url(const std::string& name, const std::string& cluster) const;

  // Uncached lookups (3000 ms each by default).
  std::vector<ServiceEndpoint> translateName(const std::string& name, int64_t connect_timeout_ms,
                                             int64_t timeout_ms) const;
  std::vector<ServiceEndpoint> translateName(const std::string& name) const;
  std::vector<ServiceEndpoint> lookup(const std::string& name, Consistency consistency) const;
  // Served from the cache while the entry is younger than `ttl`.
  std::vector<ServiceEndpoint> lookup_with_cache(const std::string& name, const std::string& cluster,
                                                 std::chrono::seconds ttl) const;

  // Registers (or keeps alive) name-port. With an empty `script`: a TTL check,
  // and the number of seconds after which to call again. With a script: a
  // script check the agent runs every `ttl_seconds` (this library runs
  // nothing), registered anew on every call; returns 0.
  int announce(const std::string& name, int32_t port, const std::map<std::string, std::string>& tags,
               int32_t ttl_seconds, const std::string& script);
  // Result of the request (0 on success, negative otherwise).
  int deregister(const std::string& name, int32_t port) const;

  std::map<std::string, std::string> translateConf(const std::map<std::string, std::string>& conf) const;
  std::string translateUri(const std::string& uri) const;
  // The decoded value of a key, or "" (missing key, "." or ".." segments, any
  // failure).
  std::string get_kv(const std::string& key) const;
  // (service name, data centre) of a possibly fully qualified name.
  std::pair<std::string, std::string> resolve_name(const std::string& name) const;
  std::string get_canonical_name(const std::string& name) const;

  const std::string& host() const { return host_; }
  int32_t port() const { return port_; }
  const std::string& domain() const { return config_.domain; }
  const std::string& datacenter() const { return config_.datacenter; }
  const std::string& addr_family() const { return addr_family_; }
  const std::string& unique() const { return unique_; }
  // The agent's Unix socket for cached lookups; empty when none.
  const std::string& uds_path() const { return uds_path_; }
  void set_address_family(const std::string& family, const std::string& unique) {
    addr_family_ = family;
    unique_ = unique;
  }
  void set_dual_stack(bool on) { dual_stack_ = on; }

 private:
  std::string CacheKey(const std::string& name, const std::string& cluster) const;

  AgentConfiguration config_;
  std::string host_;
  int32_t port_;
  int32_t failed_ = 0;
  std::string addr_family_;
  std::string unique_;
  bool dual_stack_ = false;
  std::string uds_path_;
};

// Percent-encoding: letters, digits, "-", ".", "_" and "~" stay; every other
// byte becomes "%" and two lower-case hexadecimal digits.
std::string url_encode(const std::string& text);

// A copy of the shared client of 127.0.0.1:2280 (environment rules apply).
// While the shared client has failed, one caller at a time rebuilds it, at
// most once every kSharedRetryInterval; other callers get the failed copy at
// once.
constexpr std::chrono::milliseconds kSharedRetryInterval{1500};
ServiceDiscovery get_sd();

// Exported lookup: address-family selection from VANTO_HOST_IP and
// VANTO_HOST_IPV6, then an uncached lookup; empty on failure.
std::vector<ServiceEndpoint> lookup_name(const std::string& name, int64_t connect_timeout_ms, int64_t timeout_ms);
std::vector<ServiceEndpoint> translate_one(const std::string& name, int32_t unused);
std::vector<ServiceEndpoint> translate_one_with_timeout(const std::string& name, int64_t connect_timeout_ms,
                                                        int64_t timeout_ms);
// Translates the values that hold "consul:" in place; returns a copy of the
// result. Agent trouble leaves the values as they were.
std::map<std::string, std::string> translate_conf(std::map<std::string, std::string>& conf,
                                                  const std::string& unused);

// Readers of one element of a parsed answer. They throw
// ServiceDiscoveryException for an element without a usable address or port.
ServiceEndpoint load_service_node_from_lookup(const rapidjson::Document& doc, uint32_t index);
ServiceEndpoint load_service_node(const rapidjson::Document& doc, uint32_t index);

// Test hooks: rebuild the shared client from the current environment.
void ResetSharedDiscoveryForTest();

}  // namespace consul
}  // namespace kitbase
