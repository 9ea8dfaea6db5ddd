// Why a mount keeper restarted: "oom" when the kernel log shows that the
// replaced process was killed for lack of memory within the last five
// minutes, "default" otherwise.
#pragma once

#include <ctime>
#include <string>

namespace mirafs {
namespace common {

// Runs "dmesg -T" (dmesg found along PATH as a shell would, only through its
// absolute entries) and scans its whole output up to the first matching line.
// Never fails: "oom" or "default".
std::string getProcessRestartMsg(unsigned long pid);

// The same with the kernel-log reader at `dmesg_path` (run with "-T").
std::string getProcessRestartMsg(unsigned long pid, const std::string& dmesg_path);

// The scan itself over the text of "dmesg -T", with `now` as the current
// calendar time. A line counts when its bracketed local date is at most 300
// seconds before `now`, it mentions an out-of-memory kill (any letter case),
// and it holds "pid=<pid>," and "task=mountkeeper,".
std::string ScanKernelLogForOom(const std::string& kernel_log, unsigned long pid, std::time_t now);

}  // namespace common
}  // namespace mirafs
