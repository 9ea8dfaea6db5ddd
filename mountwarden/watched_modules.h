// Which of the loaded pelk modules the watchers (the BPF tracer and the
// kernel-module monitor) follow.
#pragma once

#include <memory>
#include <vector>

#include "ferrule/kmod_info.h"

namespace mirafs {
namespace mountwarden {

using PelkKmods = std::vector<std::shared_ptr<libferrule::PelkKmod>>;

// Of `kmods` (newest first, as libferrule::KmodInfo lists them): the newest,
// and every older one still in use (a use count above 1). The older ones left
// out are appended to `*idle` when it is not null.
PelkKmods WatchedModules(const PelkKmods& kmods, PelkKmods* idle = nullptr);

}  // namespace mountwarden
}  // namespace mirafs
