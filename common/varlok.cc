#include "common/varlok.h"

#include <cstdlib>
#include <string>

#include "butil/memory/singleton.h"

namespace mirafs {
namespace common {

namespace {

struct VarlokInfo {
  VarlokInfo() {
    const char* cfg = std::getenv("VARLOK_CFG");
    if (cfg != nullptr) varlok_cfg = cfg;
  }
  std::string varlok_cfg;
};

// Built once by the first caller on any thread, never destroyed.
const VarlokInfo& GetVarlokInfo() { return *butil::GetLeakySingleton<VarlokInfo>(); }

}  // namespace

Error VarlokIsAvailable() {
  return GetVarlokInfo().varlok_cfg.empty() ? Error::kVarlokUnavailable : Error();
}

bool IsVarlokAvailable() { return !GetVarlokInfo().varlok_cfg.empty(); }

}  // namespace common
}  // namespace mirafs
