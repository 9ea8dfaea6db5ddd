/*
 * Keeps the first module and any later one with refcnt above 1; for example, refcnts [1,1,3] keep
 * indexes 0 and 2, and index 1 goes to idle.
 */
#include "mountwarden/watched_modules.h"

namespace mirafs {
namespace mountwarden {

PelkKmods WatchedModules(const PelkKmods& kmods, PelkKmods* idle) {
  PelkKmods watched;
  for (size_t i = 0; i < kmods.size(); ++i) {
    if (i == 0 || kmods[i]->refcnt > 1) {
      watched.push_back(kmods[i]);
    } else if (idle != nullptr) {
      idle->push_back(kmods[i]);
    }
  }
  return watched;
}

}  // namespace mountwarden
}  // namespace mirafs
