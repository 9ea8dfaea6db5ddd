// Points the flags of an in-process monitor into a temporary tree.
#pragma once

#include <filesystem>

#include "common/common_flags.h"
#include "mountwarden/mountwarden_flags.h"

namespace mirafs {
namespace testing_support {

// Directory flags under `root` (conf, work, log, deploy), the folders that
// start-up expects, and no cleaning thread. Callers keep a gflags::FlagSaver.
inline void UseMonitorTree(const std::filesystem::path& root) {
  FLAGS_common_conf_dir = (root / "conf").string();
  FLAGS_common_work_dir = (root / "work").string();
  FLAGS_common_log_dir = (root / "log").string();
  FLAGS_common_deploy_dir = (root / "deploy").string();
  mountwarden::FLAGS_mountwarden_enable_clean_daemon = false;
  std::filesystem::create_directories(root / "work/conf");
  std::filesystem::create_directories(root / "log/mountwarden");
}

}  // namespace testing_support
}  // namespace mirafs
