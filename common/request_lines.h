// Log lines that the content of a control request can cause in the common
// runtime (the JSON reader's refusal, the flag requests), and the reader's
// refusal of the other texts it reads. A client may send
// requests flat out, so each kind is written at most a few times every ten
// seconds by the rule of base/log_limit.h, the others counted; the request's
// own text in a line is cut by BoundedForLog (common/log_mask.h).
#pragma once

#include <chrono>
#include <cstdint>

#include "base/log_limit.h"

namespace mirafs {
namespace common {

constexpr std::chrono::seconds kRequestLineInterval(10);
// A refused request's line, each kind: as the refusals of keeper names.
constexpr uint64_t kRefusalLinesPerInterval = 1;
// A line of a request carried out (a flag set, a report taken, a script
// run), each kind: as the lines about one keeper each.
constexpr uint64_t kRequestDoneLinesPerInterval = 128;

// Threads: any (each line locks itself).
struct RequestLines {
  // Text that does not read as the message, each source on its own, so
  // that a client's bad requests never hold back the line that says why one
  // of the daemon's own files does not read: control requests; replies of
  // the mount keepers; the daemon's files (the quota file, mount records).
  base::LimitedLine unparsable{google::GLOG_ERROR, "JsonStringToMessage failed, data: ", kRequestLineInterval,
                               kRefusalLinesPerInterval};
  base::LimitedLine unparsable_reply{google::GLOG_ERROR, "JsonStringToMessage failed, data: ", kRequestLineInterval,
                                     kRefusalLinesPerInterval};
  base::LimitedLine unparsable_file{google::GLOG_ERROR, "JsonStringToMessage failed, data: ", kRequestLineInterval,
                                    kRefusalLinesPerInterval};
  base::LimitedLine get_flag_no_body{google::GLOG_ERROR, "request msg has not found get_flag_req",
                                     kRequestLineInterval, kRefusalLinesPerInterval};
  base::LimitedLine get_flag_refused{google::GLOG_ERROR, "get flag failed, flag name ", kRequestLineInterval,
                                     kRefusalLinesPerInterval};
  base::LimitedLine set_flag_no_body{google::GLOG_ERROR, "request msg has not found set_flag_req",
                                     kRequestLineInterval, kRefusalLinesPerInterval};
  // Every refusal of a named flag: not found, no validator, invalid value.
  base::LimitedLine set_flag_refused{google::GLOG_ERROR, "set flag failed, flag name ", kRequestLineInterval,
                                     kRefusalLinesPerInterval};
  base::LimitedLine flag_set{google::GLOG_INFO, "Set flag: ", kRequestLineInterval, kRequestDoneLinesPerInterval};

  // Tests that count lines: every line starts afresh.
  void Reset() {
    for (base::LimitedLine* line : {&unparsable, &unparsable_reply, &unparsable_file, &get_flag_no_body,
                                    &get_flag_refused, &set_flag_no_body, &set_flag_refused, &flag_set}) {
      line->Reset();
    }
  }
};

// The process's own, never destroyed.
RequestLines& ProcessRequestLines();

}  // namespace common
}  // namespace mirafs
