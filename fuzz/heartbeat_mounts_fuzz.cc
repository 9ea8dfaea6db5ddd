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
  m->set_opts(parts[3] + ",secret_access_key=FUZZSECRETVALUE");

  mirafs::mountwarden::HeartBeat heartbeat(
      mirafs::mountwarden::QuarnInfo{"1.0.0", "default", "r", "a", "i", "k", "c", "n"});
  heartbeat.UpdateMountInfo(parts[0], mounts, "p");
  const std::string body = heartbeat.SerializeHeartbeatReqBody();
  if (body.find("FUZZSECRETVALUE") != std::string::npos) std::abort();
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
