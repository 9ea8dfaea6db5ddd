// Answers of the instance-metadata service (and of any HTTP peer) on their
// way into the heartbeat: identity values in the report body and the host
// list, a token as a request header, and both in the printed request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "mountwarden/heartbeat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  using mirafs::mountwarden::HeartBeat;

  HeartBeat heartbeat(mirafs::mountwarden::QuarnInfo{"1.0.0", size % 2 ? "krell" : "default", value, value, value,
                                                     value, value, value});
  const std::string body = heartbeat.SerializeHeartbeatReqBody();
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object() || parsed.dump() != body) std::abort();
  if (HeartBeat::IsValidRegion(value) && HeartBeat::OpenAPIHosts(value).empty()) std::abort();

  mirafs::common::HTTPRequest::HTTPCred cred;
  cred.method = mirafs::common::HTTPRequest::kGet;
  cred.endpoint = "http://127.0.0.1:9";
  cred.path = value;
  cred.queries = {{value, value}};
  // The token never shows in the printed form: the request printed with this
  // answer as its token reads exactly as with another token.
  const auto printed_with_token = [&cred, &value](const std::string& token) {
    mirafs::common::HTTPRequest request(cred);
    request.BuildUrl();
    request.SetHeader(mirafs::common::kEcsMetaTokenHeader, token);
    request.SetBody(value);
    std::ostringstream printed;
    printed << request;
    return printed.str();
  };
  if (printed_with_token(value) != printed_with_token(value + "-other")) std::abort();
  return 0;
}
