// Where the monitor's Prometheus endpoint listens, and what a scrape returns.
#include <sys/stat.h>

#include <system_error>

#include <glog/logging.h>

#include "common/common_flags.h"
#include "common/dir_util.h"
#include "common/string_util.h"
#include "common/uds.h"
#include "platform/sockline/wire.h"
#include "mountwarden/monitor_hooks.h"
#include "mountwarden/mountwarden.h"

namespace mirafs {
namespace mountwarden {

bool MountWarden::IsControlSocket(const std::filesystem::path& endpoint) const {
  const std::filesystem::path control = control_socket_path_.empty()
                                            ? common::GetSocketPath("mountwarden.socket", false)
                                            : control_socket_path_;
  std::error_code ec;
  const std::filesystem::path absolute_control = std::filesystem::absolute(control, ec);
  if (!ec && absolute_control.lexically_normal() == std::filesystem::absolute(endpoint, ec).lexically_normal()) {
    return true;
  }
  // The same file under another name (a link to it, a folder reached
  // another way, a second name): known by its device and inode, as sockets
  // are not compared by std::filesystem::equivalent.
  struct stat control_file {};
  struct stat endpoint_file {};
  return ::stat(control.c_str(), &control_file) == 0 && ::stat(endpoint.c_str(), &endpoint_file) == 0 &&
         control_file.st_dev == endpoint_file.st_dev && control_file.st_ino == endpoint_file.st_ino;
}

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
  const bool in_socket_folder = common::EndsWith(endpoint, ".socket");
  if (in_socket_folder) {
    std::error_code ec;
    endpoint = std::filesystem::absolute(common::GetSocketPath(endpoint, false), ec).string();
    if (endpoint.size() > sockline::kMaxPathBytes) {
      LOG(ERROR) << "UDS path length must less than 108, path: " << endpoint;
      LOG(ERROR) << "Failed to start prometheus endpoint on: " << endpoint;
      return;
    }
  }
  // Never take over the control socket's path, however the value names it.
  if ((in_socket_folder || endpoint[0] == '/') && IsControlSocket(endpoint)) {
    LOG(ERROR) << "Won't start prometheus endpoint on the control socket, path: " << endpoint;
    LOG(ERROR) << "Failed to start prometheus endpoint on: " << endpoint;
    return;
  }
  if (in_socket_folder) {
    common::MakeDirWithMode(std::filesystem::path(endpoint).parent_path(), 0750);
    // The endpoint removes a stale socket (one nobody listens on) when it
    // binds; a live socket or anything else at the path stays and its start
    // fails.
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
