// The discovery client: agent address, configuration, URLs, the shared client
// and the lookup cache.
#include "support/discovery/service_discovery.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "support/discovery/internal.h"
#include "support/discovery/transport.h"

namespace kitbase {
namespace consul {

const char* const SERVICE_SUFFIX = ".service";
// The entries are indexed in the order of Consistency: kStale, kDefault, kConsistent.
const char* const consistency_param[3] = {"&stale=1", "", "&consistent=1"};

namespace {

// An agent address usable in a URL: an IP literal or a host name.
bool ValidHost(const std::string& host) {
  // Only characters are checked, not structure. The colon admits IPv6 literals; a value with '/',
  // '@' or a space is rejected, and the constructor tries the next variable.
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The client shared by get_sd(). Replaced only by a client that succeeded, so
// it changes at most once after a failed start; every client ever published
// is kept until exit, so a copy never races a destruction.
struct SharedClient {
  std::atomic<const ServiceDiscovery*> current{nullptr};
  std::mutex rebuild_mutex;
  std::chrono::steady_clock::time_point last_attempt;            // guarded by rebuild_mutex
  std::vector<std::unique_ptr<const ServiceDiscovery>> published;  // guarded by rebuild_mutex

  // Caller holds rebuild_mutex.
  void Publish(std::unique_ptr<const ServiceDiscovery> client) {
    // This release store pairs with the acquire loads in get_sd. The object stays owned by
    // published, so a pointer a reader loaded stays valid until exit.
    current.store(client.get(), std::memory_order_release);
    published.push_back(std::move(client));
  }
};

std::unique_ptr<const ServiceDiscovery> BuildDefaultClient() {
  return std::make_unique<const ServiceDiscovery>(localhost, kDefaultAgentPort);
}

SharedClient& Shared() {
  // Built once on the first call and never deleted. The first client is built here under the lock,
  // so the first get_sd waits for its agent request.
  static SharedClient* shared = [] {
    auto* s = new SharedClient;
    std::lock_guard<std::mutex> lock(s->rebuild_mutex);
    s->last_attempt = std::chrono::steady_clock::now();
    s->Publish(BuildDefaultClient());
    return s;
  }();
  return *shared;
}

}  // namespace

ServiceEndpoint::ServiceEndpoint() = default;
ServiceEndpoint::ServiceEndpoint(const ServiceEndpoint& other) = default;
ServiceEndpoint::ServiceEndpoint(ServiceEndpoint&& other) noexcept = default;
ServiceEndpoint& ServiceEndpoint::operator=(const ServiceEndpoint& other) = default;
ServiceEndpoint& ServiceEndpoint::operator=(ServiceEndpoint&& other) noexcept = default;
ServiceEndpoint::~ServiceEndpoint() = default;

CachedServiceEndpoints Cache::get(const std::string& key) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  const auto it = map_.find(key);
  return it == map_.end() ? CachedServiceEndpoints() : it->second;
}

bool Cache::get_fresh(const std::string& key, int64_t now_ns, int64_t ttl_ns,
                      std::vector<ServiceEndpoint>* endpoints) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  const auto it = map_.find(key);
  // An entry with timestamp 0 is always stale, and so is any entry when ttl_ns is 0. Stored at 10
  // s with a 30 s ttl, an entry is fresh until just before 40 s.
  if (it == map_.end() || it->second.timestamp == 0 || now_ns - it->second.timestamp >= ttl_ns) return false;
  *endpoints = it->second.endpoints;
  return true;
}

void Cache::put(const std::string& key, CachedServiceEndpoints entry) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  auto it = map_.find(key);
  // Overwriting an existing key never evicts anything.
  if (it != map_.end()) {
    it->second = std::move(entry);
    return;
  }
  // Linear scan over up to kMaxCacheEntries entries. The entry with the smallest timestamp goes,
  // and timestamp-0 entries go first.
  if (map_.size() >= kMaxCacheEntries) {
    auto oldest = map_.begin();
    for (auto i = map_.begin(); i != map_.end(); ++i) {
      if (i->second.timestamp < oldest->second.timestamp) oldest = i;
    }
    map_.erase(oldest);
  }
  map_.emplace(key, std::move(entry));
}

void Cache::clear() {
  std::unique_lock<std::shared_mutex> lock(lock_);
  map_.clear();
}

size_t Cache::size() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return map_.size();
}

Cache& cache() {
  static auto* c = new Cache;
  return *c;
}

ServiceDiscovery::ServiceDiscovery(const std::string& default_host, int32_t default_port)
    : host_(default_host), port_(default_port) {
  try {
    // The first variable that is set and passes ValidHost wins; an invalid value moves on to the
    // next variable.
    for (const char* var : {"CONSUL_HTTP_HOST", "MY_HOST_IP", "TRELK_HOST_IP", "MY_HOST_IPV6"}) {
      const char* v = NonEmptyEnv(var);
      if (v != nullptr && ValidHost(v)) {
        host_ = v;
        break;
      }
    }
    // The port is taken as parsed: "8500x" gives 8500, and "abc" gives 0.
    if (const char* v = NonEmptyEnv("CONSUL_HTTP_PORT")) port_ = LeadingInt32(v);
    // An explicit socket must be an absolute path that UsableSocket accepts. Otherwise the default
    // socket is used only when the agent host is this machine.
    const char* sd_socket = std::getenv("VANTO_SD_UDS_PATH");
    if (sd_socket != nullptr && sd_socket[0] == '/' && UsableSocket(sd_socket)) {
      uds_path_ = sd_socket;
    } else {
      const char* vanto_ip = NonEmptyEnv("VANTO_HOST_IP");
      const char* vanto_ipv6 = NonEmptyEnv("VANTO_HOST_IPV6");
      const bool local = host_ == localhost || (vanto_ip != nullptr && host_ == vanto_ip) ||
                         (vanto_ipv6 != nullptr && host_ == vanto_ipv6);
      const std::string socket = DefaultSocketPath();
      if (local && UsableSocket(socket)) uds_path_ = socket;
    }
    // Runs last because make_url depends on host_ and port_ chosen above.
    config_ = get_config();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[kitbase::consul::ServiceDiscovery] init failed: %s\n", Printable(e.what()).c_str());
    // On failure only the configuration is reset. The host, port and socket chosen above are kept,
    // and failed_ makes init_failed() true.
    config_ = AgentConfiguration();
    failed_ = 1;
  }
}

AgentConfiguration ServiceDiscovery::get_config() const {
  rapidjson::Document doc;
  const int rc = make_request(make_url("/agent/self"), doc, kDefaultConnectTimeoutMs, kDefaultTimeoutMs);
  if (rc != 0) throw ServiceDiscoveryException("Failed to get agent config, code: " + std::to_string(rc));
  if (doc.HasParseError() || !doc.IsObject()) {
    throw ServiceDiscoveryException("Failed to get agent config: unexpected response");
  }
  const rapidjson::Value* config = ObjectMember(doc, "Config");
  if (config == nullptr) throw ServiceDiscoveryException("Failed to get agent config: unexpected response");
  AgentConfiguration out;
  out.datacenter = StringMember(*config, "Datacenter");
  out.domain = StringMember(*config, "Domain");
  return out;
}

std::string ServiceDiscovery::make_url(const char* fmt, std::initializer_list<std::string> args) const {
  if (fmt == nullptr) return std::string();
  size_t placeholders = 0;
  // Counts the '$' placeholders first, so a mismatch throws before any URL is built.
  for (const char* p = fmt; *p != '\0'; ++p) placeholders += *p == '$' ? 1 : 0;
  if (placeholders != args.size()) {
    throw ServiceDiscoveryException("URL template " + std::string(fmt) + " expects " + std::to_string(placeholders) +
                                    " arguments, got " + std::to_string(args.size()));
  }
  std::string url = "http://";
  if (host_.find(':') != std::string::npos) {
    url += "[" + host_ + "]";
  } else {
    url += host_;
  }
  url += ":" + std::to_string(port_) + "/v1";
  auto arg = args.begin();
  for (const char* p = fmt; *p != '\0'; ++p) {
    if (*p == '$') {
      url += *arg++;
    } else {
      url += *p;
    }
  }
  return url;
}

std::string ServiceDiscovery::get_url(const std::string& name, const std::string& cluster) const {
  std::string url;
  if (addr_family_.empty()) {
    url = make_url("/lookup/name?name=$", {url_encode(name)});
  } else if (addr_family_ == "dual-stack" && !unique_.empty()) {
    url = make_url("/lookup/name?name=$&addr-family=$&unique=$",
                   {url_encode(name), url_encode(addr_family_), url_encode(unique_)});
  } else {
    url = make_url("/lookup/name?name=$&addr-family=$", {url_encode(name), url_encode(addr_family_)});
  }
  if (!cluster.empty()) url += "&cluster=" + url_encode(cluster);
  return url;
}

std::string url_encode(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first: a space gives "%20", and '/' gives "%2f".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ServiceDiscovery get_sd() {
  SharedClient& shared = Shared();
  const ServiceDiscovery* current = shared.current.load(std::memory_order_acquire);
  // For a healthy shared client, the copy is made without taking any lock.
  if (current->init_failed()) {
    // try_to_lock means other callers never wait; they return the failed copy.
    std::unique_lock<std::mutex> lock(shared.rebuild_mutex, std::try_to_lock);
    const auto now = std::chrono::steady_clock::now();
    if (lock.owns_lock() && now - shared.last_attempt >= kSharedRetryInterval) {
      shared.last_attempt = now;
      auto fresh = BuildDefaultClient();
      // A rebuild that also failed is discarded. last_attempt was already updated, so the next try
      // waits a full kSharedRetryInterval.
      if (!fresh->init_failed()) shared.Publish(std::move(fresh));
      current = shared.current.load(std::memory_order_acquire);
    }
  }
  // Returns a copy, so callers may change its settings without affecting the shared client.
  return *current;
}

void ResetSharedDiscoveryForTest() {
  SharedClient& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.rebuild_mutex);
  shared.last_attempt = std::chrono::steady_clock::now();
  // Publishes unconditionally, even a client whose start failed, unlike get_sd.
  shared.Publish(BuildDefaultClient());
}

}  // namespace consul
}  // namespace kitbase
