// The JSON body of a heartbeat report, written directly: one compact object
// whose keys stand in ascending byte order (as a sorted-map JSON library would
// write them), every leaf a string. Invalid UTF-8 in identity or mount texts
// is replaced by U+FFFD, one per maximal invalid sequence.
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include <glog/logging.h>

#include "common/string_util.h"
#include "mountwarden/heartbeat.h"

namespace mirafs {
namespace mountwarden {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";
// The keys, quotes and punctuation of one "MountInfo" element.
constexpr size_t kFixedBytesPerMount = 240;

// Appends the valid UTF-8 sequence at s[*i], or U+FFFD for the maximal
// invalid part there, and moves *i past what it took.
void AppendUtf8OrReplacement(std::string& out, std::string_view s, size_t* i) {
  size_t skip = 0;
  const size_t length = common::Utf8SequenceLength(s, *i, &skip);
  if (length == 0) {
    out += kReplacement;
    *i += skip;
  } else {
    out.append(s.data() + *i, length);
    *i += length;
  }
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    AppendUtf8OrReplacement(out, s, &i);
  }
  out.push_back('"');
}

}  // namespace

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    AppendUtf8OrReplacement(out, text, &i);
  }
  return out;
}

namespace {

// "key":"value" (the key is one of ours: no escaping needed).
void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  out.push_back('"');
  out.append(key);
  out += "\":";
  AppendString(out, value);
}

void AppendTarget(std::string& out, const MountInfo& record) {
  out.push_back('{');
  if (!record.mount_options.empty()) {
    out += "\"MountOption\":{";
    bool first = true;
    for (const auto& [key, value] : record.mount_options) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, key);
      out.push_back(':');
      AppendString(out, value);
    }
    out += "},";
  }
  out += "\"OneAccessPointInfo\":{";
  AppendMember(out, "OneAccessPointID", record.one_access_point_id);
  out.push_back(',');
  AppendMember(out, "Version", record.one_access_point_version);
  out += "},\"Status\":\"Mounted\",";
  AppendMember(out, "TargetPath", record.target_path);
  out.push_back('}');
}

void AppendMount(std::string& out, const std::string& product, const MountInfo& record) {
  out += "{\"DataAsset\":{";
  AppendMember(out, "AccessPointId", record.accesspoint_id);
  out.push_back(',');
  AppendMember(out, "Product", product);
  out.push_back(',');
  AppendMember(out, "ResourceId", record.resource_id);
  out.push_back(',');
  AppendMember(out, "SubPath", record.subpath);
  out += "},\"TargetInfos\":[";
  AppendTarget(out, record);
  out += "]}";
}

}  // namespace

std::string HeartBeat::InstanceToProduct(const std::string& kind) {
  if (kind == "dovan") return "Dovan";
  if (kind == "nevo") return "NEVO";
  if (kind == "nas") return "NAS";
  if (kind == "obx") return "OBX";
  return "Unknown";
}

std::string HeartBeat::SerializeHeartbeatReqBody() {
  std::string out;
  out.push_back('{');
  AppendMember(out, "AccountId", info_.account_id);
  const bool krell = info_.deploy_type == "krell";
  if (krell) out += ",\"DeployType\":\"KRELL\"";
  out += ",\"EcsInfo\":{";
  AppendMember(out, "InstanceId", info_.instance_id);
  out.push_back(',');
  AppendMember(out, "KernelVersion", info_.kernel_version);
  out.push_back('}');
  if (krell) {
    out += ",\"KrellClusterInfo\":{";
    AppendMember(out, "ClusterId", info_.cluster_id);
    out.push_back(',');
    AppendMember(out, "NodeName", info_.node_name);
    out.push_back('}');
  }
  out += ",\"MountInfo\":[";
  {
    std::shared_lock<std::shared_mutex> lock(mount_infos_mutex_);
    // One allocation for the whole body: its texts plus the fixed words.
    size_t estimate = out.size() + 64;
    for (const auto& [kind, records] : mount_infos_) {
      for (const auto& r : records) {
        estimate += kFixedBytesPerMount + r.accesspoint_id.size() + r.resource_id.size() + r.subpath.size() +
                    r.target_path.size() + r.one_access_point_id.size() + r.one_access_point_version.size();
        for (const auto& [key, value] : r.mount_options) estimate += key.size() + value.size() + 6;
      }
    }
    out.reserve(estimate + estimate / 8);
    bool first = true;
    for (const auto& [kind, records] : mount_infos_) {
      const std::string product = InstanceToProduct(kind);
      for (const auto& record : records) {
        if (!first) out.push_back(',');
        first = false;
        AppendMount(out, product, record);
      }
    }
  }
  out += "],";
  AppendMember(out, "Version", info_.version);
  out.push_back('}');
  VLOG(20) << "HeartBeat::SerializeHeartbeatReqBody, body_json: " << out;
  return out;
}

}  // namespace mountwarden
}  // namespace mirafs
