// Requests the monitor sends to the mount keepers' own sockets.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iomanip>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include "common/common_flags.h"
#include "common/json.h"
#include "common/metrics/embedded_metrics/exposition_merge.h"
#include "common/log_mask.h"
#include "common/string_util.h"
#include "common/uds.h"
#include "mountwarden/monitor_hooks.h"
#include "mountwarden/mountwarden_flags.h"
#include "mountwarden/mountwarden.h"

namespace mirafs {
namespace mountwarden {

namespace {

std::string MountKeeperSocket(const std::string& instance_name) {
  return common::GetSocketPath("mountkeeper_" + instance_name + ".socket", false).string();
}

std::string Quoted(const std::string& path) {
  std::ostringstream os;
  os << std::quoted(path);
  return os.str();
}

std::pair<Error, proto::UDSMessage> Exchange(const std::string& path, const std::string& json) {
  return common::SendOneMessageToUDS(path, json, FLAGS_common_uds_send_timeout_ms, FLAGS_common_uds_recv_timeout_ms);
}

}  // namespace

Error MountWarden::SetMountKeeperState(const std::string& instance_name, const proto::DaemonState& state,
                                       const std::string& uds_path) {
  proto::UDSMessage request;
  request.set_message_type(proto::SETDAEMONSTATE);
  request.mutable_set_state_req()->set_state(state);
  auto json = common::MessageToJsonString(request);
  if (!json.first.IsOk()) {
    LOG(ERROR) << "Failed to convert message to json format, error: " << json.first;
    return Error::kInvalidArgument;
  }
  const std::string path = uds_path.empty() ? MountKeeperSocket(instance_name) : uds_path;
  auto reply = Exchange(path, json.second);
  if (!reply.first.IsOk()) {
    LOG(ERROR) << "Failed to send set state request to mountkeeper, instance_name: " << instance_name
               << ", state: " << static_cast<int>(state) << ", error: " << reply.first;
    CountFailedOp("set_mountkeeper_state", instance_name, reply.first.Message());
    return reply.first;
  }
  if (!reply.second.has_resp() || !reply.second.resp().has_status()) {
    LOG(ERROR) << "operation=set_mountkeeper_state reason=malformed_response instance_name=" << instance_name
               << " state=" << static_cast<int>(state) << " uds_path=" << path;
    CountFailedOp("set_mountkeeper_state", instance_name, "malformed_response");
    return Error::kMonitorOperationFailed;
  }
  const auto& status = reply.second.resp().status();
  if (status.code() != proto::OK) {
    LOG(ERROR) << "Failed to set mountkeeper state, instance_name: " << instance_name
               << ", state: " << static_cast<int>(state) << ", error code: " << static_cast<int>(status.code())
               << ", err msg: " << common::MaskForLog(status.message());
    CountFailedOp("set_mountkeeper_state", instance_name, status.message());
    return Error::kMonitorOperationFailed;
  }
  LOG(INFO) << "Succeed to set mountkeeper state, instance_name: " << instance_name
            << ", state: " << static_cast<int>(state);
  return Error();
}

proto::ListMountpointRsp MountWarden::ListMountpoint(const std::string& instance_name) {
  proto::ListMountpointRsp rsp;
  proto::UDSMessage request;
  request.set_message_type(proto::LISTMOUNTPOINTREQ);
  request.mutable_list_req()->set_instance_name(instance_name);
  auto json = common::MessageToJsonString(request);
  if (!json.first.IsOk()) {
    LOG(ERROR) << "Failed to convert message to json format, error: " << json.first;
    rsp.mutable_status()->set_code(proto::EBADREQ);
    rsp.mutable_status()->set_message(json.first.Message());
    return rsp;
  }
  const std::string path = MountKeeperSocket(instance_name);
  auto reply = Exchange(path, json.second);
  if (!reply.first.IsOk()) {
    LOG(ERROR) << "Failed to send message to daemon, list req: " << json.second << ", socket path: " << Quoted(path)
               << ", error: " << reply.first;
    rsp.mutable_status()->set_code(proto::EBADSTREAM);
    rsp.mutable_status()->set_message(reply.first.Message());
    return rsp;
  }
  if (reply.second.message_type() == proto::LISTMOUNTPOINTRSP) {
    return reply.second.list_rsp();
  }
  LOG(ERROR) << "Failed to get list mountpoint response from mountkeeper: " << instance_name;
  rsp.mutable_status()->set_code(proto::EBADSTREAM);
  rsp.mutable_status()->set_message("list resp not found");
  return rsp;
}

std::string MountWarden::GetMetrics(const std::string& instance_name) {
  return FetchMetrics(instance_name, FLAGS_common_uds_send_timeout_ms, FLAGS_common_uds_recv_timeout_ms).second;
}

std::pair<Error, std::string> MountWarden::FetchMetrics(const std::string& instance_name, int send_timeout_ms,
                                                        int recv_timeout_ms) {
  proto::UDSMessage request;
  request.set_message_type(proto::GETMETRICSREQ);
  request.mutable_get_metrics_req()->set_instance_name(instance_name);
  auto json = common::MessageToJsonString(request);
  if (!json.first.IsOk()) {
    LOG(ERROR) << "Failed to convert message to json format, error: " << json.first;
    return {json.first, std::string()};
  }
  const std::string path = MountKeeperSocket(instance_name);
  auto raw = ScrapeExchange(path, json.second, send_timeout_ms, recv_timeout_ms);
  std::pair<Error, proto::UDSMessage> reply{raw.first, proto::UDSMessage()};
  if (raw.first.IsOk()) reply.first = common::JsonStringToMessage(raw.second, &reply.second);
  if (!reply.first.IsOk()) {
    LOG(ERROR) << "Failed to send message to daemon, get metrics req: " << json.second
               << ", socket path: " << Quoted(path) << ", error: " << reply.first;
    return {reply.first, std::string()};
  }
  if (reply.second.message_type() == proto::GETMETRICSRSP && reply.second.has_get_metrics_rsp()) {
    return {Error(), std::move(*reply.second.mutable_get_metrics_rsp()->mutable_metrics())};
  }
  LOG(ERROR) << "Failed to get metrics response from mountkeeper: " << instance_name;
  return {Error::kMonitorOperationFailed, std::string()};
}

namespace {

using ScrapeClock = std::chrono::steady_clock;

// A flag time-out cut to what is left before `deadline` (at least 1 ms).
int TimeoutWithin(int flag_ms, ScrapeClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ScrapeClock::now()).count();
  const int64_t capped = std::max<int64_t>(1, left);
  return flag_ms < 0 || flag_ms > capped ? static_cast<int>(capped) : flag_ms;
}

}  // namespace

std::pair<Error, std::string> MountWarden::ScrapeExchange(const std::string& path, const std::string& request,
                                                          int send_timeout_ms, int recv_timeout_ms) {
  // Registered while it waits, so InterruptScrapes can cut it.
  common::ExchangeHooks hooks;
  hooks.connected = [this](sockline::BlockingClient* client) {
    std::lock_guard<std::mutex> lock(scrape_clients_mutex_);
    if (scrapes_interrupted_) return false;
    scrape_clients_.insert(client);
    return true;
  };
  hooks.done = [this](sockline::BlockingClient* client) {
    std::lock_guard<std::mutex> lock(scrape_clients_mutex_);
    scrape_clients_.erase(client);
  };
  return common::SendOneRawMessageToUDS(path, request, send_timeout_ms, recv_timeout_ms, hooks);
}

void MountWarden::InterruptScrapes() {
  std::lock_guard<std::mutex> lock(scrape_clients_mutex_);
  scrapes_interrupted_ = true;
  for (sockline::BlockingClient* client : scrape_clients_) client->Interrupt();
}

std::vector<MountWarden::KeeperText> MountWarden::FetchAllKeeperMetrics(const std::vector<std::string>& names) {
  std::vector<KeeperText> texts(names.size());
  if (names.empty()) return texts;
  const int deadline_ms = std::clamp(FLAGS_mountwarden_metrics_scrape_deadline_ms, 1, kMaxScrapeDeadlineMs);
  const auto deadline = ScrapeClock::now() + std::chrono::milliseconds(deadline_ms);
  // Read once for the whole scrape.
  const int send_ms = FLAGS_common_uds_send_timeout_ms;
  const int recv_ms = FLAGS_common_uds_recv_timeout_ms;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < names.size(); i = next++) {
      if (ScrapeClock::now() >= deadline) {
        texts[i].missed = true;
        continue;
      }
      auto got = FetchMetrics(names[i], TimeoutWithin(send_ms, deadline), TimeoutWithin(recv_ms, deadline));
      texts[i].missed = got.first == Error::kUDSTimeout && ScrapeClock::now() >= deadline;
      // Read here, so the texts are read on all the asking threads at once.
      if (!got.second.empty()) texts[i].part.emplace(got.second, names[i]);
    }
  };
  const size_t helpers = std::min(names.size(), kScrapeParallelism) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error& e) {
      LOG(WARNING) << "Scrape asks the mount keepers with fewer threads: " << e.what();
      break;
    }
  }
  work();
  for (auto& thread : threads) thread.join();
  return texts;
}

std::string MountWarden::GetAllMetrics() {
  const std::shared_ptr<const std::string> own = PullRegistryMetrics();
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(daemons_mutex_);
    names.reserve(daemons_.size());
    for (const auto& entry : daemons_) names.push_back(entry.first);
  }
  if (names.empty()) return *own;
  const std::vector<KeeperText> texts = FetchAllKeeperMetrics(names);
  // One exposition: keeper families merged with the monitor's own, each
  // keeper's samples labelled with its instance name.
  embedded_metrics::ExpositionMerger merger;
  merger.AddOwn(*own);
  for (size_t i = 0; i < names.size(); ++i) {
    if (texts[i].missed) {
      LOG(WARNING) << "Mountkeeper missed the scrape deadline, left out of this scrape: " << names[i];
      CountFailedOp("get_metrics", names[i], "scrape_deadline_exceeded");
      continue;
    }
    if (texts[i].part) merger.Add(std::move(*texts[i].part));
  }
  if (merger.dropped_lines() > 0) {
    LOG_EVERY_N(WARNING, 100) << "Scrape left out " << merger.dropped_lines()
                              << " malformed or conflicting lines of mountkeeper metrics";
  }
  return merger.Finish();
}

}  // namespace mountwarden
}  // namespace mirafs
