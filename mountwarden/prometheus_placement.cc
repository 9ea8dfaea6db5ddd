// Where the monitor's Prometheus endpoint listens, and what a scrape returns.
#include <sys/stat.h>

#include <system_error>

#include <glog/logging.h>

#include "common/common_flags.h"
#include "common/dir_util.h"
#include "common/string_util.h"
#include "common/uds.h"
#include "mountwarden/monitor_hooks.h"
#include "mountwarden/mountwarden.h"

namespace mirafs {
namespace mountwarden {

void MountWarden::StartPrometheusEndpoint() {
  if ((FLAGS_common_metrics_mode & 2) == 0) {
    LOG(INFO) << "Mountwarden skip start prometheus endpoint";
    return;
  }
  LOG(INFO) << "Mountwarden try start prometheus with endpoint: " << opts_.metrics_prometheus_listening_endpoint;
  std::string endpoint = opts_.metrics_prometheus_listening_endpoint;
  if (endpoint.empty()) {
    LOG(ERROR) << "Won't start prometheus endpoint, because endpoint is empty";
    return;
  }
  if (common::EndsWith(endpoint, ".socket")) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(common::GetSocketPath(endpoint, false), ec);
    endpoint = path.string();
    if (endpoint.size() >= 108) {
      LOG(ERROR) << "UDS path length must less than 108, path: " << endpoint;
      return;
    }
    // Never take over the control socket's path.
    if (endpoint == common::GetSocketPath("mountwarden.socket", false).string()) {
      LOG(ERROR) << "Won't start prometheus endpoint on the control socket, path: " << endpoint;
      return;
    }
    common::MakeDirWithMode(path.parent_path(), 0750);
    // Only a stale socket is removed; anything else stays and the start fails.
    struct stat st;
    if (lstat(endpoint.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      std::filesystem::remove(path, ec);
    }
    LOG(INFO) << "Remove old socket file, path: " << endpoint;
  }
  if (!StartMonitorEndpoint([this] { return GetAllMetrics(); }, endpoint, &prometheus_endpoint_)) {
    LOG(ERROR) << "Failed to start prometheus endpoint on: " << endpoint;
    return;
  }
  LOG(INFO) << "Mountwarden succeed to start prometheus endpoint on: " << endpoint;
}

}  // namespace mountwarden
}  // namespace mirafs
