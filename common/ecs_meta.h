// The client of the cloud's instance-metadata service: the service's base URL
// (from the cloud configuration file or the built-in address), a token
// exchange, one value per request, and EcsMeta, the process-wide cache of the
// values with a retry window after a failed fetch.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace mirafs {
namespace common {

// Every metadata exchange gives up after this long (connect and total).
inline constexpr int64_t kEcsMetaTimeoutMs = 100;
// The longest token or value the service may answer with.
inline constexpr uint64_t kMaxEcsMetaBytes = 64 * 1024;
// The token-lifetime request header.
inline constexpr char kEcsMetaTokenTtlHeader[] = "X-zenca-ecs-metadata-token-ttl-seconds";

// A fresh token by PUT <base_url>/latest/api/token. On failure (not 200, or a
// token holding CR or LF, which could not be sent as a header) an error
// "GetEcsToken failed, ..." and "".
std::pair<Error, std::string> GetEcsToken(const std::string& base_url);

// The value of `key` (a path with its leading "/") by GET, carrying the token
// header only when `token` is not empty. Error "GetEcsMeta failed, status
// code:<n>" and "" unless answered 200.
std::pair<Error, std::string> GetEcsMeta(const std::string& key, const std::string& base_url,
                                         const std::string& token);

// "http://" or "https://" followed by at least one character.
bool IsValidEcsMetaBaseUrl(std::string_view url);

// The "metadataAddr" of the JSON object in `cfg_path` when it passes
// IsValidEcsMetaBaseUrl, else kEcsMetaAPIAddress.
std::string GetEcsMetaBaseUrlImpl(const std::string& cfg_path);

// GetEcsMetaBaseUrlImpl of the cloud configuration file, decided once per
// process.
const std::string& GetEcsMetaBaseUrl();

// Lengthens the exchanges' time-outs (0 restores kEcsMetaTimeoutMs): a loaded
// test machine may not answer within 100 ms.
void SetEcsMetaTimeoutMsForTest(int64_t timeout_ms);

// Points GetEcsMetaBaseUrl at another configuration file. Takes effect only
// before its first call; tests use it so that nothing reaches the real service.
void SetZencaStackCfgPathForTest(const std::string& path);

// Threads: Get may be called from any thread; `mutex_` is held across the
// exchanges of one Get. Callers that hold a lock of their own take it first.
class EcsMeta {
 public:
  // The process-wide instance, built on first use with the owner account,
  // instance and region keys (fetched at once).
  static EcsMeta& GetInstance();

  explicit EcsMeta(std::vector<std::string> keys);
  // The same with a given base URL instead of GetEcsMetaBaseUrl().
  EcsMeta(std::vector<std::string> keys, std::string base_url);

  EcsMeta(const EcsMeta&) = delete;
  EcsMeta& operator=(const EcsMeta&) = delete;

  // The cached value (unless `force`), else a fetch; "no_data" when the fetch
  // fails or a failure happened less than common_ecs_meta_retry_interval_s
  // seconds ago.
  std::string Get(const std::string& key, bool force);

  const std::string& base_url() const { return base_url_; }

 private:
  std::vector<std::string> keys_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> meta_cache_;  // guarded by mutex_
  std::string base_url_;
  std::chrono::system_clock::time_point last_failure_time_{};  // guarded by mutex_
};

}  // namespace common
}  // namespace mirafs
