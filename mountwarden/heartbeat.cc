// The heartbeat's life cycle, its loop, one report, the credential file and
// the host list.
#include "mountwarden/heartbeat.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <regex>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "common/common_flags.h"
#include "common/constants.h"
#include "common/ecs_meta.h"
#include "common/file_read.h"
#include "common/flag_util.h"
#include "common/http_client.h"
#include "common/string_util.h"
#include "mountwarden/monitor_hooks.h"
#include "mountwarden/mountwarden_flags.h"

namespace mirafs {
namespace mountwarden {

namespace {

constexpr char kClassName[] = "HeartBeat";
// The credential file is a few hundred bytes; anything far larger is not one.
constexpr uint64_t kMaxCredentialFileBytes = 64 * 1024;

// The flag's value, or the metadata service's answer when the flag is empty.
std::string IdentityValue(const char* flag, const std::string& key) {
  std::string value = common::GetStringFlag(flag);
  if (!value.empty()) return value;
  return common::EcsMeta::GetInstance().Get(key, false);
}

}  // namespace

HeartBeat::HeartBeat(QuarnInfo info) : info_(std::move(info)) {}

HeartBeat::~HeartBeat() {
  if (thread_.joinable()) Stop();
}

int HeartBeat::Start() {
  return common::StartWorker(state_, kClassName, this, google::GLOG_ERROR, thread_, [this] { HeartBeatLoop(); });
}

int HeartBeat::Stop() {
  return common::StopWorker(state_, kClassName, this, google::GLOG_ERROR, mutex_, cv_, thread_);
}

void HeartBeat::HeartBeatLoop() {
  // Read once per process; a non-positive value would make the loop send
  // without pause.
  static const int64_t check_interval = std::max<int64_t>(1, FLAGS_mountwarden_heartbeat_interval_sec);
  LOG(INFO) << "HeartBeat@" << this << " started, interval: " << check_interval;
  // At least one report: a stop that comes before the first wait still gets
  // its final report.
  do {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, std::chrono::seconds(check_interval),
                   [this] { return state_.load() != common::kRunning; });
    }
    const int ret = SendHeartBeatToRAVIK();
    if (ret != 0) LOG(ERROR) << "Failed to send heartbeat to RAVIK, ret: " << ret;
  } while (state_.load() == common::kRunning);
  LOG(INFO) << "HeartBeat@" << this << " stopped, interval: " << check_interval;
}

int HeartBeat::SendHeartBeatToRAVIK() {
  info_.instance_id = IdentityValue("common_instance_id", common::kInstanceIdKey);
  info_.region_id = IdentityValue("common_region_id", common::kRegionIdKey);
  info_.account_id = IdentityValue("common_owner_account_id", common::kAccountIdKey);

  common::HTTPRequest::HTTPCred cred;
  cred.method = common::HTTPRequest::kPost;
  cred.scheme = "https";
  cred.path = "/";
  cred.queries = {{"Action", "ReportClientStatus"}, {"Version", "2018-01-01"}};
  cred.service = kRavikService;
  cred.region = info_.region_id;

  const std::string credential_path = common::GetStringFlag("mountwarden_heartbeat_credential_path");
  auto [cred_ret, access_key, secret_key, token] = GetCredentialInfo(credential_path);
  if (cred_ret != 0) {
    LOG(ERROR) << "Failed to get credential info from " << credential_path << ", error: " << cred_ret;
    return cred_ret;
  }
  cred.access_key = std::move(access_key);
  cred.secret_key = std::move(secret_key);
  cred.security_token = std::move(token);
  cred.request_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());

  const std::string body = SerializeHeartbeatReqBody();

  common::BlockedHTTPClient::Opts opts;
  // A time-out of 0 or less would leave libcurl without one: a report could
  // then block the heartbeat, and its Stop, for good.
  opts.connect_timeout_ms = std::max<int64_t>(1, FLAGS_mountwarden_heartbeat_openapi_conn_timeout_s) * 1000;
  opts.timeout_ms = std::max<int64_t>(1, FLAGS_mountwarden_heartbeat_openapi_request_timeout_s) * 1000;
  opts.tcp_keepidle = 0;
  opts.ca_path = common::GetStringFlag("auth_ca_bundle_path");

  std::shared_ptr<common::HTTPRequest> request;
  std::shared_ptr<common::HTTPResponse> response;
  const std::string endpoint = common::GetStringFlag("mountwarden_heartbeat_openapi_endpoint");
  if (!endpoint.empty()) {
    cred.endpoint = endpoint;
    request = std::make_shared<common::HTTPRequest>(cred);
    request->FillHTTPReq(body);
    // The request carries the credentials' signature and token: only a
    // verified TLS connection may see it.
    if (!common::IsHttpsUrl(request->url)) {
      LOG(ERROR) << "Refused to send heartbeat to " << common::EscapeForLog(request->url)
                 << ": the endpoint is not https, credentials are sent only over verified TLS";
      return kHeartbeatInvalid;
    }
    response = common::BlockedHTTPClient(opts).DoRequest(request);
    if (response->status_code != 200) {
      LOG(ERROR) << "Failed to send heartbeat to " << common::EscapeForLog(request->url) << ", http status code "
                 << response->status_code << " req: " << *request << ", resp: " << *response;
    }
  } else {
    std::vector<std::string> hosts = OpenAPIHosts(info_.region_id);
    // The last host is a flag's value; the others are built from the region
    // and are tried only when it is a valid host name part (not "no_data",
    // which a failing metadata service gives).
    if (!IsValidRegion(info_.region_id)) {
      LOG(ERROR) << "Skipped the heartbeat hosts built from region " << common::EscapeForLog(info_.region_id)
                 << ", it is not a valid host name part; trying only " << common::EscapeForLog(hosts.back());
      hosts.erase(hosts.begin(), hosts.end() - 1);
    }
    for (const auto& host : hosts) {
      cred.host = host;
      request = std::make_shared<common::HTTPRequest>(cred);
      request->FillHTTPReq(body);
      response = common::BlockedHTTPClient(opts).DoRequest(request);
      if (response->status_code == 200) {
        LOG(INFO) << "send heartbeat to ravik success with host: " << host;
        break;
      }
      LOG(WARNING) << "Failed to send heartbeat to " << host << " failed, http status code "
                   << response->status_code << " req: " << *request << ", resp: " << *response;
    }
  }

  if (response->status_code == 200) {
    LOG(INFO) << "Succeed to send heartbeat to " << common::EscapeForLog(request->url) << ", http status code "
              << response->status_code << " req: " << *request << ", resp: " << *response;
    return 0;
  }
  CountFailedOp("mountwarden_heartbeat", "mountwarden",
                "https return error " + std::to_string(response->status_code));
  LOG(ERROR) << "Failed to send heartbeat to ravik, final status code " << response->status_code;
  return response->status_code;
}

std::tuple<int32_t, std::string, std::string, std::string> HeartBeat::GetCredentialInfo(
    const std::string& credential_path) {
  const auto failed = std::make_tuple(int32_t{kHeartbeatInvalid}, std::string(), std::string(), std::string());
  if (credential_path.empty()) {
    LOG(ERROR) << "HeartBeat::GetCredentialInfo failed to parse empty credential_path";
    return failed;
  }
  // Only a regular file is read: a FIFO or device there could block the
  // heartbeat thread, and with it the stop.
  nlohmann::json creds = nlohmann::json::value_t::discarded;
  std::string text;
  std::string error;
  const bool read = common::ReadRegularFileCapped(credential_path, kMaxCredentialFileBytes, &text, &error);
  const int read_errno = errno;
  if (read) creds = nlohmann::json::parse(text, nullptr, false);
  if (creds.is_discarded()) {
    LOG(ERROR) << "HeartBeat::GetCredentialInfo failed to parse " << credential_path << " errno " << read_errno;
    return failed;
  }
  // The file holds secrets: only the names of missing members are logged,
  // never the document. A member that is not a string counts as missing.
  std::string missing;
  std::string values[3];
  const char* names[3] = {"access_key", "secret_key", "token"};
  for (int i = 0; i < 3; ++i) {
    const bool present = creds.is_object() && creds.contains(names[i]) && creds[names[i]].is_string();
    if (present) values[i] = creds[names[i]].get<std::string>();
    if (!present || common::HasLineBreakOrNul(values[i])) {
      missing += std::string(missing.empty() ? "" : ", ") + names[i];
    }
  }
  if (!missing.empty()) {
    LOG(ERROR) << "HeartBeat::GetCredentialInfo failed, creds_json missing access_key, secret_key or token, "
                  "credential_path: "
               << credential_path << ", missing or invalid: " << missing;
    return failed;
  }
  const nlohmann::json expiration =
      creds.contains("expiration") ? creds["expiration"] : nlohmann::json(nullptr);
  LOG(INFO) << "HeartBeat::GetCredentialInfo success, credential_path: " << credential_path
            << ", expiration: " << common::EscapeForLog(expiration.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return {0, values[0], values[1], values[2]};
}

bool HeartBeat::IsValidRegion(const std::string& region) {
  if (region.empty()) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::vector<std::string> HeartBeat::OpenAPIHosts(const std::string& region) {
  static const std::regex KILN_REGION_HOST[2] = {std::regex(".+-kiln", std::regex::ECMAScript),
                                                 std::regex(kKilnRegionName, std::regex::ECMAScript)};
  const std::string prefix = std::string(kRavikService) + ".";
  if (std::regex_match(region, KILN_REGION_HOST[0]) || std::regex_match(region, KILN_REGION_HOST[1])) {
    return {prefix + region + kRavikKilnApiDomain, common::GetStringFlag("mountwarden_heartbeat_openapi_kiln_host")};
  }
  return {prefix + region + kRavikApiDomain, prefix + region + kRavikAltApiDomain,
          common::GetStringFlag("mountwarden_heartbeat_openapi_host")};
}

}  // namespace mountwarden
}  // namespace mirafs
