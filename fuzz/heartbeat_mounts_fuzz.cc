// Mounts reported by mount keepers: kind, volume address, mountpoint and
// options (separated by NUL bytes in the input) through the heartbeat's mount
// records and report body. Credential options never reach the body in clear.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mountwarden/heartbeat.h"

constexpr char kSecret[] = "FUZZSECRETVALUE";

// True when the input could spell the secret by itself: any five bytes of it
// stand in the input (a field may carry them, and the body may join fields).
static bool InputMaySpellSecret(const std::string& input) {
  const std::string secret = kSecret;
  for (size_t at = 0; at + 5 <= secret.size(); ++at) {
    if (input.find(secret.substr(at, 5)) != std::string::npos) return true;
  }
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t begin = 0;
  while (parts.size() < 4) {
    const size_t end = input.find('\0', begin);
    parts.push_back(input.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  parts.resize(4);

  google::protobuf::RepeatedPtrField<mirafs::proto::MountInfo> mounts;
  auto* m = mounts.Add();
  m->set_instance_name(parts[0]);
  m->set_vip(parts[1]);
  m->set_mountpoint(parts[2]);
  // The credential key as written, and in other case with blanks around it.
  m->set_opts(parts[3] + ",secret_access_key=" + kSecret + ", Security_TOKEN\t= " + kSecret);

  mirafs::mountwarden::HeartBeat heartbeat(
      mirafs::mountwarden::QuarnInfo{"1.0.0", "default", "r", "a", "i", "k", "c", "n"});
  // One mount of at most the input's size is within the default bounds.
  if (!heartbeat.UpdateMountInfo(parts[0], mounts, "p").refusal.empty()) std::abort();
  const std::string body = heartbeat.SerializeHeartbeatReqBody();
  // The credential option's value never shows (unless the input itself
  // spells it in a plain field, which the body rightly carries).
  if (!InputMaySpellSecret(input) && body.find(kSecret) != std::string::npos) std::abort();
  // The body is always one valid JSON object, byte for byte what a sorted-key
  // compact writer gives.
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) std::abort();
  if (parsed.dump() != body) std::abort();
  std::map<std::string, std::string> options;
  mirafs::mountwarden::HeartBeat::GetComplianceOpts(parts[3], options);
  mirafs::mountwarden::HeartBeat::GetOneAccessPointInfo(parts[3]);
  return 0;
}
