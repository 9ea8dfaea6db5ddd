// Log lines that the content of a control request can cause in the monitor:
// the dispatch's, the start and check-mount requests', the reports', and the
// runs of the start script a request asks for. Each kind is written at most
// a few times every ten seconds (common/request_lines.h has the rates and
// the lines of the common runtime); the request's own text in a line is cut
// by common::BoundedForLog. The lines of heartbeats and of the keepers they
// name, and a check-mount request's refusal, which names the instance it
// was asked for, are in keeper_lines.h.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "base/log_limit.h"
#include "common/request_lines.h"
#include "mountwarden/keeper_lines.h"

namespace mirafs {
namespace mountwarden {

// Threads: any (each line locks itself).
class MonitorRequestLines {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MonitorRequestLines(std::function<Clock::time_point()> clock = nullptr) : clock_(std::move(clock)) {}

 private:
  // Before the lines, which are built with it.
  const std::function<Clock::time_point()> clock_;

 public:
#define MW_REFUSAL_LINE(member, severity, lead)                                                        \
  base::LimitedLine member{google::severity, lead, common::kRequestLineInterval,                       \
                           common::kRefusalLinesPerInterval, clock_};
#define MW_DONE_LINE(member, severity, lead)                                                           \
  base::LimitedLine member{google::severity, lead, common::kRequestLineInterval,                       \
                           common::kRequestDoneLinesPerInterval, clock_};
  // The dispatch. A request held at the ready gate holds its poller, so
  // only a failed start-up (which releases them all) comes near the bound.
  MW_DONE_LINE(held_at_gate, GLOG_WARNING, "Wait for mountwarden uds ready, req_msg: ")
  MW_REFUSAL_LINE(unknown_type, GLOG_ERROR, "Failed to process socket request, error: unkown message type: ")
  // Start requests.
  MW_REFUSAL_LINE(start_in_mode, GLOG_ERROR, "deploy mode: ")
  MW_REFUSAL_LINE(start_deploy_mode, GLOG_ERROR, "Refused start request with invalid deploy mode: ")
  MW_REFUSAL_LINE(start_no_name, GLOG_ERROR, "Mountkeeper request do not have instance name.")
  MW_REFUSAL_LINE(start_unknown_name, GLOG_ERROR, "Instance name Unknown: ")
  MW_REFUSAL_LINE(start_conf_dir, GLOG_ERROR, "Failed to prepare instance work conf directory: ")
  MW_DONE_LINE(started, GLOG_INFO, "Succeed to start mountkeeper, combo_name: ")
  MW_DONE_LINE(start_failed, GLOG_ERROR, "Failed to execute start mountkeeper command, command: ")
  // Check-mount requests.
  MW_REFUSAL_LINE(check_no_body, GLOG_ERROR, "request msg has not found mount_req")
  MW_REFUSAL_LINE(check_not_krell, GLOG_ERROR, "Only krell mode support check mount request")
  // Reports taken, and the stop-tracer request.
  MW_DONE_LINE(restart_reported, GLOG_INFO, "Succeed to report mountkeeper restart metricm, restart_rmsg: ")
  MW_DONE_LINE(util_reported, GLOG_INFO, "Succeed to report quarn util exec error msg metric: ")
  MW_DONE_LINE(tracer_stopped, GLOG_ERROR, "INFO: stop kmod tracer")
  MW_DONE_LINE(mount_traced, GLOG_INFO, "Received mount trace report: ")
  // A pool heartbeat not sent by the process it names: an alert, kept to
  // the bound of the lines about one keeper each.
  base::LimitedLine forged_heartbeat{google::GLOG_ERROR, "pool_alert=forged_heartbeat ", kKeeperLineInterval,
                                     kKeeperLinesPerInterval, clock_};
#undef MW_DONE_LINE
#undef MW_REFUSAL_LINE
};

}  // namespace mountwarden
}  // namespace mirafs
