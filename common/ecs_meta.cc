/*
 * Talks to the instance-metadata service over blocking HTTP. MetaRequest builds each request from
 * the base URL and a path, Exchange sends it with a short time-out and a cap on the response size,
 * and only status 200 counts. The base URL is decided once per process from the cloud
 * configuration file, else the built-in address. EcsMeta fetches a token and then each of its keys
 * at construction, and keeps the successes in a map. On a later miss it fetches again, unless a
 * failure happened within the retry window.
 */
#include "common/ecs_meta.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "common/common_flags.h"
#include "common/constants.h"
#include "common/flag_util.h"
#include "common/http_client.h"
#include "common/string_util.h"

namespace mirafs {
namespace common {

namespace {

// Atomic so that the test setter may run while other threads build exchanges; relaxed order is
// enough because only the value itself is read.
std::atomic<int64_t> g_timeout_ms{kEcsMetaTimeoutMs};

std::string& CfgPathOverride() {
  static std::string path;
  return path;
}

// The part of the base URL before "://" (all of it when there is none).
std::string SchemeOf(const std::string& base_url) {
  const size_t sep = base_url.find("://");
  return sep == std::string::npos ? base_url : base_url.substr(0, sep);
}

std::shared_ptr<HTTPRequest> MetaRequest(HTTPRequest::HTTPMethod method, const std::string& base_url,
                                         const std::string& path) {
  HTTPRequest::HTTPCred cred;
  cred.method = method;
  cred.scheme = SchemeOf(base_url);
  cred.endpoint = base_url;
  cred.path = path;
  auto request = std::make_shared<HTTPRequest>(cred);
  request->BuildUrl();
  return request;
}

std::shared_ptr<HTTPResponse> Exchange(const std::shared_ptr<HTTPRequest>& request) {
  BlockedHTTPClient::Opts opts;
  opts.connect_timeout_ms = g_timeout_ms.load(std::memory_order_relaxed);
  // One value bounds both the connection and the whole exchange, and a new client is made for each
  // request.
  opts.timeout_ms = opts.connect_timeout_ms;
  opts.tcp_keepidle = 0;
  opts.ca_path = GetStringFlag("auth_ca_bundle_path");
  opts.max_response_bytes = kMaxEcsMetaBytes;
  return BlockedHTTPClient(opts).DoRequest(request);
}

// "<url>, status code: <n>, status msg: <text> req: <request>, resp: <response>".
std::string ExchangeFailure(HTTPRequest& request, HTTPResponse& response) {
  std::ostringstream os;
  os << EscapeForLog(request.url) << ", status code: " << response.status_code
     << ", status msg: " << EscapeForLog(response.status_msg) << " req: " << request << ", resp: " << response;
  return os.str();
}

std::string BodyOf(const HTTPResponse& response) { return response.body ? response.body->str() : std::string(); }

}  // namespace

std::pair<Error, std::string> GetEcsToken(const std::string& base_url) {
  auto request = MetaRequest(HTTPRequest::kPut, base_url, kEcsTokenPath);
  request->SetHeader(kEcsMetaTokenTtlHeader, std::to_string(FLAGS_common_ecs_meta_token_ttl_s));
  auto response = Exchange(request);
  // Any status other than 200 is a failure. LOG_EVERY_N writes only the 1st, 11th, 21st and so on
  // of these failures.
  if (response->status_code != 200) {
    LOG_EVERY_N(WARNING, 10) << "Failed to get ecs token from " << ExchangeFailure(*request, *response);
    return {Error("GetEcsToken failed, status code:" + std::to_string(response->status_code)), std::string()};
  }
  std::string token = BodyOf(*response);
  // The token is sent back as a header value: a line break would let the
  // service's answer add header lines of its own.
  if (HasLineBreakOrNul(token)) {
    LOG_EVERY_N(WARNING, 10) << "Failed to get ecs token from " << EscapeForLog(request->url)
                             << ", the token holds a line break";
    return {Error("GetEcsToken failed, invalid token"), std::string()};
  }
  return {Error(), std::move(token)};
}

std::pair<Error, std::string> GetEcsMeta(const std::string& key, const std::string& base_url,
                                         const std::string& token) {
  auto request = MetaRequest(HTTPRequest::kGet, base_url, key);
  // An empty token, which is what GetEcsToken returns on failure, sends the request without the
  // token header instead of stopping it.
  if (!token.empty()) request->SetHeader(kEcsMetaTokenHeader, token);
  auto response = Exchange(request);
  if (response->status_code != 200) {
    LOG_EVERY_N(WARNING, 10) << "Failed to get ecs meta from " << ExchangeFailure(*request, *response);
    return {Error("GetEcsMeta failed, status code:" + std::to_string(response->status_code)), std::string()};
  }
  std::string value = BodyOf(*response);
  LOG(INFO) << "GetEcsMeta success, key: " << EscapeForLog(key) << ", ret: " << EscapeForLog(value);
  return {Error(), std::move(value)};
}

bool IsValidEcsMetaBaseUrl(std::string_view url) {
  return (StartsWith(url, "http://") && url.size() > 7) || (StartsWith(url, "https://") && url.size() > 8);
}

std::string GetEcsMetaBaseUrlImpl(const std::string& cfg_path) {
  std::string candidate;
  std::ifstream in(cfg_path);
  if (!in.is_open()) {
    LOG(INFO) << "ZencaStack cfg file not found, path: " << cfg_path;
  } else {
    // With exceptions off, bad JSON yields a discarded value instead of throwing, and comments in
    // the file are not accepted.
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false, false);
    if (doc.is_discarded()) {
      LOG(WARNING) << "Failed to parse ZencaStack cfg file, path: " << cfg_path;
    } else if (doc.is_object() && doc.contains(kZencaStackMetadataAddrKey) &&
               doc[kZencaStackMetadataAddrKey].is_string()) {
      candidate = doc[kZencaStackMetadataAddrKey].get<std::string>();
    } else {
      LOG(WARNING) << "ZencaStack cfg missing metadataAddr, path: " << cfg_path;
    }
  }
  // A missing file, bad JSON, a missing or non-string key, and an address without the right scheme
  // all fail this test and fall through to the built-in address.
  if (IsValidEcsMetaBaseUrl(candidate)) {
    LOG(INFO) << "Use metadata server from ZencaStack cfg, endpoint: " << EscapeForLog(candidate);
    return candidate;
  }
  LOG(INFO) << "Use default metadata server, endpoint: " << kEcsMetaAPIAddress;
  return kEcsMetaAPIAddress;
}

void SetZencaStackCfgPathForTest(const std::string& path) { CfgPathOverride() = path; }

void SetEcsMetaTimeoutMsForTest(int64_t timeout_ms) {
  g_timeout_ms.store(timeout_ms > 0 ? timeout_ms : kEcsMetaTimeoutMs, std::memory_order_relaxed);
}

const std::string& GetEcsMetaBaseUrl() {
  // Initialized once at the first call, with concurrent first callers waiting for it; an override
  // set afterwards is never read.
  static const std::string base_url =
      GetEcsMetaBaseUrlImpl(CfgPathOverride().empty() ? kZencaStackCfgPath : CfgPathOverride());
  return base_url;
}

EcsMeta& EcsMeta::GetInstance() {
  // Never destroyed: the node tags may still be asked for while the process
  // exits (see GetCommonEcsTags).
  static EcsMeta* const instance = new EcsMeta({kAccountIdKey, kInstanceIdKey, kRegionIdKey});
  return *instance;
}

EcsMeta::EcsMeta(std::vector<std::string> keys) : EcsMeta(std::move(keys), GetEcsMetaBaseUrl()) {}

EcsMeta::EcsMeta(std::vector<std::string> keys, std::string base_url)
    : keys_(std::move(keys)), base_url_(std::move(base_url)) {
  // Every key is fetched with this one token; a failed token request gives "", and the keys are
  // then asked for without it. Keys that fail are simply left out of the cache and leave
  // last_failure_time_ untouched, so the first Get for each of them fetches again.
  auto token = GetEcsToken(base_url_);
  meta_cache_.reserve(keys_.size());
  for (const auto& key : keys_) {
    auto value = GetEcsMeta(key, base_url_, token.second);
    if (value.first.IsOk()) meta_cache_[key] = std::move(value.second);
  }
}

std::string EcsMeta::Get(const std::string& key, bool force) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!force) {
    auto it = meta_cache_.find(key);
    if (it != meta_cache_.end()) return it->second;
  }
  const auto now = std::chrono::system_clock::now();
  // last_failure_time_ starts at the clock's epoch, so before any failure this difference is huge
  // and the fetch goes ahead. The window is shared by all keys: after a failure for one key, a
  // miss on any other key within the window also returns "no_data".
  const int64_t since_failure =
      std::chrono::duration_cast<std::chrono::seconds>(now - last_failure_time_).count();
  if (!force && since_failure < FLAGS_common_ecs_meta_retry_interval_s) {
    VLOG(30) << "EcsMeta::Get too frequently, key: " << EscapeForLog(key);
    return kNoData;
  }
  // A fresh token is fetched for every miss. mutex_ stays held through both exchanges, so other
  // callers wait, even those whose keys are cached.
  auto token = GetEcsToken(base_url_);
  auto value = GetEcsMeta(key, base_url_, token.second);
  if (value.first.IsOk()) {
    meta_cache_[key] = value.second;
    return value.second;
  }
  // Only failures move the window and a success does not clear it; a forced fetch that fails
  // starts it as well.
  last_failure_time_ = now;
  LOG_EVERY_N(WARNING, 10) << "EcsMeta::Get failed, key: " << EscapeForLog(key) << ", err: " << value.first;
  return kNoData;
}

}  // namespace common
}  // namespace mirafs
