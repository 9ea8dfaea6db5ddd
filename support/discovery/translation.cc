// Translation of configuration maps, URIs and key-value entries through the
// agent, and service-name helpers.
#include <cstdio>

#include "support/discovery/internal.h"
#include "support/discovery/service_discovery.h"
#include "support/discovery/transport.h"

namespace kitbase {
namespace consul {

namespace {

constexpr const char* kTranslateMarker = "consul:";

// The marker may sit anywhere in the value, not only at its start.
bool Marked(const std::string& value) { return value.find(kTranslateMarker) != std::string::npos; }

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The key as a URL path: each "/"-separated segment encoded; "" when a
// segment is "." or "..".
bool KeyPath(const std::string& key, std::string* path) {
  // Appends to *path, so the caller passes it empty; after a rejected segment the encoded segments
  // before it are already in *path.
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    // With no slash left the segment runs to the end of the key; an empty segment, as in "a//b",
    // passes the check.
    const std::string segment = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment == "." || segment == "..") return false;
    *path += url_encode(segment);
    if (slash == std::string::npos) return true;
    *path += '/';
    start = slash + 1;
  }
}

}  // namespace

std::map<std::string, std::string> ServiceDiscovery::translateConf(
    const std::map<std::string, std::string>& conf) const {
  if (init_failed()) throw ServiceDiscoveryException("Agent unavailable");
  rapidjson::Document body(rapidjson::kObjectType);
  auto& a = body.GetAllocator();
  for (const auto& entry : conf) {
    body.AddMember(rapidjson::Value(entry.first, a), rapidjson::Value(entry.second, a), a);
  }
  rapidjson::Document answer;
  const int rc = make_request(make_url("/lookup/conf"), body, answer);
  if (rc != 0) throw ServiceDiscoveryException("Failed to lookup conf, code: " + std::to_string(rc));
  if (answer.HasParseError() || !answer.IsObject()) {
    throw ServiceDiscoveryException("Agent lookup conf response parse error or not json object");
  }
  // Every member with a string value, keys the agent added included.
  std::map<std::string, std::string> result;
  for (const auto& m : answer.GetObject()) {
    const std::string key(m.name.GetString(), m.name.GetStringLength());
    // Members whose value is a number, object or null are dropped; a name the answer repeats keeps
    // its last string value.
    if (!m.value.IsString()) continue;
    result[key] = std::string(m.value.GetString(), m.value.GetStringLength());
  }
  return result;
}

std::string ServiceDiscovery::translateUri(const std::string& uri) const {
  if (init_failed()) throw ServiceDiscoveryException("Agent unavailable");
  std::string body;
  const int rc = make_request(make_url("/lookup/uri?uri=$", {url_encode(uri)}), body, kDefaultConnectTimeoutMs,
                              kDefaultTimeoutMs);
  // make_request reports 0 only for HTTP 200, so any other status throws here.
  if (rc != 0) throw ServiceDiscoveryException("Failed to lookup uri: " + uri + ", code: " + std::to_string(rc));
  rapidjson::Document doc;
  ParseAnswer(doc, body);
  if (doc.HasParseError() || !doc.IsString()) {
    throw ServiceDiscoveryException("Agent lookup uri response parse error or not json string");
  }
  return std::string(doc.GetString(), doc.GetStringLength());
}

std::string ServiceDiscovery::get_kv(const std::string& key) const {
  std::string path;
  // A rejected key, a failed request and an answer that is not a non-empty array all give "", as
  // does a Value that decodes to nothing.
  if (!KeyPath(key, &path)) return std::string();
  rapidjson::Document doc;
  if (make_request(make_url("/kv/$", {path}), doc, kDefaultConnectTimeoutMs, kDefaultTimeoutMs) != 0) {
    return std::string();
  }
  if (doc.HasParseError() || !doc.IsArray() || doc.Empty()) return std::string();
  const std::string value = StringMember(doc[0], "Value");
  return base64_decode(value);
}

std::pair<std::string, std::string> ServiceDiscovery::resolve_name(const std::string& name) const {
  std::string rest = name;
  if (!rest.empty() && rest.back() == '.') rest.pop_back();
  const std::string& domain = config_.domain;
  if (!domain.empty() && rest.size() > domain.size() && EndsWith(rest, domain)) {
    // Drops the domain and the one character before it; rest being longer than the domain ensures
    // that character exists.
    rest.erase(rest.size() - domain.size() - 1);
  }
  std::pair<std::string, std::string> out;
  const size_t suffix = rest.find(SERVICE_SUFFIX);
  if (suffix == std::string::npos) {
    out.first = rest;
  } else {
    out.first = rest.substr(0, suffix);
    // dc skips the suffix and one separator: for rest = "web" + SERVICE_SUFFIX + ".dc1", out.first
    // is "web" and out.second is "dc1".
    const size_t dc = suffix + std::char_traits<char>::length(SERVICE_SUFFIX) + 1;
    // A name that ends at the suffix names no data centre.
    if (dc < rest.size()) out.second = rest.substr(dc);
  }
  if (out.second.empty()) out.second = config_.datacenter;
  return out;
}

std::string ServiceDiscovery::get_canonical_name(const std::string& name) const {
  const std::string& domain = config_.domain;
  // With domain "consul" and data centre "dc1", "web" becomes "web" + SERVICE_SUFFIX +
  // ".dc1.consul", which resolve_name splits back into "web" and "dc1".
  if (domain.empty() || EndsWith(name, domain)) return name;
  return name + SERVICE_SUFFIX + "." + config_.datacenter + "." + domain;
}

// The second parameter is not read; values without the marker never leave the process.
std::map<std::string, std::string> translate_conf(std::map<std::string, std::string>& conf, const std::string&) {
  std::map<std::string, std::string> marked;
  for (const auto& entry : conf) {
    if (Marked(entry.second)) marked.insert(entry);
  }
  // With nothing marked the agent is not contacted.
  if (marked.empty()) return conf;
  try {
    std::map<std::string, std::string> translated = get_sd().translateConf(marked);
    // Answers replace the marked values and may add keys the request did not carry; both end up in
    // conf.
    for (auto& entry : translated) marked[entry.first] = std::move(entry.second);
  } catch (const std::exception& e) {
    // On failure the marked values keep their original text, marker included, and the call still
    // returns normally.
    std::fprintf(stderr, "[kitbase::consul::translate_conf] translate conf failed: %s\n", Printable(e.what()).c_str());
  }
  // Changes the caller's map as well as returning a copy of it.
  for (const auto& entry : marked) conf[entry.first] = entry.second;
  return conf;
}

}  // namespace consul
}  // namespace kitbase
