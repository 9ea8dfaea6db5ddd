// Name lookups: uncached, cached with the agent's result hash, and the free
// functions the metrics SDK calls.
#include <cstdio>
#include <cstdlib>

#include "support/discovery/internal.h"
#include "support/discovery/service_discovery.h"
#include "support/discovery/transport.h"

namespace kitbase {
namespace consul {

namespace {

// ReadLookupAnswer drops a kSkipped element from the list, while ReadOne turns it into an
// exception.
enum class Element { kUsable, kSkipped };

// Tags of a name-lookup element: absent or null gives none, an object gives
// its string members; anything else fails the whole answer.
void ReadLookupTags(const rapidjson::Value& element, std::map<std::string, std::string>* tags) {
  const auto it = element.FindMember("Tags");
  if (it == element.MemberEnd() || it->value.IsNull()) return;
  // A Tags value that is not an object throws, which fails the whole lookup instead of skipping
  // one element. Tag values that are not strings are dropped without notice.
  if (!it->value.IsObject()) throw ServiceDiscoveryException("tags not json object");
  for (const auto& m : it->value.GetObject()) {
    if (!m.value.IsString()) continue;
    (*tags)[std::string(m.name.GetString(), m.name.GetStringLength())] =
        std::string(m.value.GetString(), m.value.GetStringLength());
  }
}

// A missing "Port" gives port 0; one that is present must be a usable port.
bool ReadPort(const rapidjson::Value& object, int32_t* port) {
  const auto it = object.FindMember("Port");
  if (it == object.MemberEnd()) {
    *port = 0;
    return true;
  }
  // A Port that is present but null, fractional, below 1 or above kMaxPort makes the element
  // skipped.
  return PortValue(it->value, port);
}

Element ReadLookupElement(const rapidjson::Value& element, ServiceEndpoint* out) {
  if (!element.IsObject()) return Element::kSkipped;
  out->host = StringMember(element, "Host");
  // Tags are read before the host and port are checked, so a bad Tags value throws even for an
  // element that would be skipped.
  ReadLookupTags(element, &out->tags);
  if (out->host.empty() || !ReadPort(element, &out->port)) return Element::kSkipped;
  return Element::kUsable;
}

// Node-and-service form: "Node"."Address", "Service"."Port" and the
// "Service"."Tags" strings, "key:value" or a bare key with the value "True".
Element ReadNodeElement(const rapidjson::Value& element, ServiceEndpoint* out) {
  const rapidjson::Value* node = ObjectMember(element, "Node");
  const rapidjson::Value* service = ObjectMember(element, "Service");
  if (node == nullptr || service == nullptr) return Element::kSkipped;
  out->host = StringMember(*node, "Address");
  if (out->host.empty() || !ReadPort(*service, &out->port)) return Element::kSkipped;
  const auto tags = service->FindMember("Tags");
  // Missing or non-array Tags still leave the element usable, with no tags.
  if (tags == service->MemberEnd() || !tags->value.IsArray()) return Element::kUsable;
  for (const auto& tag : tags->value.GetArray()) {
    if (!tag.IsString()) continue;
    const std::string text(tag.GetString(), tag.GetStringLength());
    // The split is at the first colon: "zone:a:b" gives zone = "a:b", and "canary" gives canary =
    // "True".
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
      out->tags[text] = "True";
    } else {
      out->tags[text.substr(0, colon)] = text.substr(colon + 1);
    }
  }
  return Element::kUsable;
}

// Every usable element of a name-lookup answer, in order.
std::vector<ServiceEndpoint> ReadLookupAnswer(const rapidjson::Value& array) {
  std::vector<ServiceEndpoint> endpoints;
  // The element count is an upper bound; skipped elements only leave spare capacity.
  endpoints.reserve(array.Size());
  for (const auto& element : array.GetArray()) {
    ServiceEndpoint endpoint;
    if (ReadLookupElement(element, &endpoint) == Element::kUsable) endpoints.push_back(std::move(endpoint));
  }
  return endpoints;
}

template <typename Reader>
ServiceEndpoint ReadOne(const rapidjson::Document& doc, uint32_t index, Reader reader) {
  // A non-array document and an index out of range throw the same exception.
  if (!doc.IsArray() || index >= doc.Size()) throw ServiceDiscoveryException("no such element");
  ServiceEndpoint endpoint;
  if (reader(doc[index], &endpoint) != Element::kUsable) {
    throw ServiceDiscoveryException("element has no usable address or port");
  }
  return endpoint;
}

// The socket form of a lookup URL: the authority becomes "localhost".
std::string SocketUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t v1 = url.find("/v1");
  if (scheme == std::string::npos || v1 == std::string::npos || v1 <= scheme + 3) return url;
  return url.substr(0, scheme + 3) + "localhost" + url.substr(v1);
}

// A result of 0 or above 97, such as 304, counts as delivered. Negative results and 1 to 97 make
// lookup_with_cache retry over TCP.
bool TransferFailed(int rc) { return rc < 0 || (rc >= 1 && rc <= 97); }

template <typename Fn>
std::vector<ServiceEndpoint> Guarded(const char* where, const char* verb, const std::string& name, Fn fn) {
  // Only std::exception is caught. The name and the message both go through Printable, so each
  // failure prints on one line.
  try {
    return fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[kitbase::consul::%s] failed to %s %s: %s\n", where, verb, Printable(name).c_str(),
                 Printable(e.what()).c_str());
    return {};
  }
}

}  // namespace

ServiceEndpoint load_service_node_from_lookup(const rapidjson::Document& doc, uint32_t index) {
  return ReadOne(doc, index, ReadLookupElement);
}

ServiceEndpoint load_service_node(const rapidjson::Document& doc, uint32_t index) {
  return ReadOne(doc, index, ReadNodeElement);
}

// The key joins name, cluster, address family and unique with '|'. Clients with different
// address-family settings therefore keep separate entries; the +3 is for the separators.
std::string ServiceDiscovery::CacheKey(const std::string& name, const std::string& cluster) const {
  std::string key;
  key.reserve(name.size() + cluster.size() + addr_family_.size() + unique_.size() + 3);
  key.append(name).append("|").append(cluster).append("|").append(addr_family_).append("|").append(unique_);
  return key;
}

std::vector<ServiceEndpoint> ServiceDiscovery::translateName(const std::string& name, int64_t connect_timeout_ms,
                                                             int64_t timeout_ms) const {
  // A client whose constructor failed never contacts the agent.
  if (init_failed()) throw ServiceDiscoveryException("Agent unavailable");
  rapidjson::Document doc;
  const int rc = make_request(get_url(name, ""), doc, connect_timeout_ms, timeout_ms);
  if (rc != 0) throw ServiceDiscoveryException("Failed to lookup name: " + name + ", code: " + std::to_string(rc));
  // The parse error is checked before IsArray, since a failed parse leaves the document's type
  // unspecified.
  if (doc.HasParseError() || !doc.IsArray()) throw ServiceDiscoveryException("Agent response not json array");
  return ReadLookupAnswer(doc);
}

std::vector<ServiceEndpoint> ServiceDiscovery::translateName(const std::string& name) const {
  return translateName(name, kDefaultConnectTimeoutMs, kDefaultTimeoutMs);
}

std::vector<ServiceEndpoint> ServiceDiscovery::lookup(const std::string& name, Consistency) const {
  return translateName(name);
}

std::vector<ServiceEndpoint> ServiceDiscovery::lookup_with_cache(const std::string& name, const std::string& cluster,
                                                                 std::chrono::seconds ttl) const {
  const int64_t now = MonotonicNowNs();
  const std::string key = CacheKey(name, cluster);
  // Converts ttl to nanoseconds with saturation. 30 s gives 30000000000. A ttl of 0 or less gives
  // 0, which makes get_fresh always miss. A ttl large enough to overflow is clamped to INT64_MAX.
  const int64_t ttl_ns = ttl.count() <= 0                          ? 0
                         : ttl.count() >= INT64_MAX / 1000000000 ? INT64_MAX
                                                                   : ttl.count() * 1000000000;
  std::vector<ServiceEndpoint> fresh;
  // Fresh hit: the endpoints are copied out under the shared lock, with no request.
  if (cache().get_fresh(key, now, ttl_ns, &fresh)) return fresh;
  // A stale or missing entry is still copied. Its result_hash is sent with the request, and its
  // endpoints are kept on a 304 or a tolerated failure.
  CachedServiceEndpoints entry = cache().get(key);

  const std::string url = get_url(name, cluster);
  std::string body;
  std::string answer_hash;
  EasyCurl curl;
  int rc = 0;
  bool sent = false;
  // When an agent socket is configured, it is tried first.
  if (!uds_path_.empty()) {
    rc = curl.Get(SocketUrl(url), &body, entry.result_hash, &answer_hash, uds_path_);
    sent = !TransferFailed(rc);
    if (!sent) {
      std::fprintf(stderr, "[kitbase/consul] http_get %s from %s err, code: %d, msg: %s\n", url.c_str(),
                   uds_path_.c_str(), rc, Printable(body).c_str());
    }
  }
  if (!sent) {
    // Clears anything the failed socket attempt wrote, so that hash is never stored.
    answer_hash.clear();
    rc = curl.Get(url, &body, entry.result_hash, &answer_hash, "");
  }

  std::string failure;
  if (rc == 0) {
    rapidjson::Document doc;
    ParseAnswer(doc, body);
    if (doc.HasParseError()) {
      failure = "Parse agent response faild: " + std::to_string(static_cast<int>(doc.GetParseError()));
    } else if (!doc.IsArray()) {
      failure = "Agent response is not json array";
    } else {
      // Endpoints and hash are replaced together, so a stored hash always matches the stored
      // endpoints.
      entry.endpoints = ReadLookupAnswer(doc);
      // The hash describes these endpoints only.
      entry.result_hash = answer_hash;
    }
  } else if (rc != 304) {
    failure = "Failed to get: " + url + ", code: " + std::to_string(rc) + ", msg: " + body;
  }
  if (!failure.empty()) {
    // With no stored hash there is nothing to fall back on, so the failure throws. With one, the
    // previous endpoints are returned and stamped again, so the next request waits a full ttl.
    if (entry.result_hash.empty()) throw ServiceDiscoveryException(Printable(failure));
    std::fprintf(stderr, "[kitbase/consul] %s\n", Printable(failure).c_str());
  }
  // now was taken before the request, so the time the request spent counts against the ttl.
  entry.timestamp = now;
  cache().put(key, entry);
  return std::move(entry.endpoints);
}

std::vector<ServiceEndpoint> lookup_name(const std::string& name, int64_t connect_timeout_ms, int64_t timeout_ms) {
  return Guarded("lookup_name", "lookup name", name, [&] {
    ServiceDiscovery sd = get_sd();
    // Only whether each variable is set and non-empty matters, not its value.
    const bool v4 = NonEmptyEnv("VANTO_HOST_IP") != nullptr;
    const bool v6 = NonEmptyEnv("VANTO_HOST_IPV6") != nullptr;
    if (v4 && v6) {
      // With both variables set, get_url sends addr-family=dual-stack and unique=v6.
      sd.set_address_family("dual-stack", "v6");
    } else if (v6) {
      sd.set_address_family("v6", "");
    } else if (v4) {
      sd.set_address_family("v4", "");
    } else {
      // With neither variable set, the family is empty, so get_url sends no addr-family parameter.
      sd.set_address_family("", "");
    }
    // sd is a local copy, so the address-family change does not reach the shared client.
    return sd.translateName(name, connect_timeout_ms, timeout_ms);
  });
}

// The second parameter is ignored, and the default timeouts apply.
std::vector<ServiceEndpoint> translate_one(const std::string& name, int32_t) {
  return Guarded("translate_one", "translate", name, [&] { return get_sd().translateName(name); });
}

std::vector<ServiceEndpoint> translate_one_with_timeout(const std::string& name, int64_t connect_timeout_ms,
                                                        int64_t timeout_ms) {
  return Guarded("translate_one_with_timeout", "translate", name,
                 [&] { return get_sd().translateName(name, connect_timeout_ms, timeout_ms); });
}

}  // namespace consul
}  // namespace kitbase
