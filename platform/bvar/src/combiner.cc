#include "bvar/detail/combiner.h"

#include <gflags/gflags.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "butil/memory/singleton.h"

// The counter library's own flags. Nothing here dumps counters to files; the
// flags exist so that command lines and flag files that pass them still parse.
DEFINE_bool(bvar_dump, false, "Create a background thread dumping all bvar periodically");
DEFINE_int32(bvar_dump_interval, 10, "Seconds between consecutive dump");
DEFINE_int32(bvar_latency_p1, 80, "First latency percentile");
DEFINE_int32(bvar_latency_p2, 90, "Second latency percentile");
DEFINE_int32(bvar_latency_p3, 99, "Third latency percentile");
DEFINE_bool(save_series, true, "Save values of last 60 seconds, last 60 minutes, last 24 hours and last 30 days");

namespace bvar {
namespace detail {

__thread ThreadBlock* tls_block __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// Id and version bookkeeping, never destroyed so that static counters can be
// torn down at exit in any order.
struct Registry {
  std::mutex mu;
  std::vector<CombinerBase*> by_id;
  std::vector<uint32_t> free_ids;
  uint64_t next_version = 1;
};

Registry* GetRegistry() { return butil::GetLeakySingleton<Registry>(); }

pthread_key_t g_exit_key;
pthread_once_t g_exit_key_once = PTHREAD_ONCE_INIT;

void ReleaseThreadBlock(void* arg) {
  ThreadBlock* block = static_cast<ThreadBlock*>(arg);
  if (tls_block == block) tls_block = nullptr;
  Registry* registry = GetRegistry();
  {
    std::lock_guard<std::mutex> lock(registry->mu);
    for (uint32_t id = 0; id < block->size; ++id) {
      const ThreadSlot& slot = block->slots[id];
      if (slot.version == 0 || id >= registry->by_id.size()) continue;
      CombinerBase* combiner = registry->by_id[id];
      // A cell whose combiner is gone (its id free or reused) was already
      // freed by that combiner; only a matching version owns the cell.
      if (combiner != nullptr && combiner->version() == slot.version) {
        OnThreadExitForCombiner(combiner, slot.cell);
      }
    }
  }
  std::free(block->slots);
  delete block;
}

void MakeExitKey() { pthread_key_create(&g_exit_key, ReleaseThreadBlock); }

}  // namespace

// Called with the registry mutex held, for a cell whose version matched.
void OnThreadExitForCombiner(CombinerBase* combiner, CellBase* cell) {
  std::lock_guard<std::mutex> lock(combiner->mu_);
  auto it = std::find(combiner->cells_.begin(), combiner->cells_.end(), cell);
  if (it == combiner->cells_.end()) return;  // not this combiner's cell
  combiner->cells_.erase(it);
  combiner->on_exit_(cell);
  delete cell;
}

CombinerBase::CombinerBase(std::function<CellBase*()> make_cell, std::function<void(CellBase*)> on_exit)
    : make_cell_(std::move(make_cell)), on_exit_(std::move(on_exit)) {
  Registry* registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry->mu);
  if (!registry->free_ids.empty()) {
    id_ = registry->free_ids.back();
    registry->free_ids.pop_back();
    registry->by_id[id_] = this;
  } else {
    id_ = static_cast<uint32_t>(registry->by_id.size());
    registry->by_id.push_back(this);
  }
  version_ = registry->next_version++;
}

CombinerBase::~CombinerBase() { Shutdown(); }

void CombinerBase::Shutdown() {
  Registry* registry = GetRegistry();
  std::lock_guard<std::mutex> reg_lock(registry->mu);
  if (shut_down_) return;
  shut_down_ = true;
  registry->by_id[id_] = nullptr;
  registry->free_ids.push_back(id_);
  std::lock_guard<std::mutex> lock(mu_);
  for (CellBase* cell : cells_) delete cell;
  cells_.clear();
}

CellBase* CombinerBase::LocalCellSlow() {
  pthread_once(&g_exit_key_once, MakeExitKey);
  ThreadBlock* block = tls_block;
  if (block == nullptr) {
    block = new ThreadBlock{nullptr, 0};
    tls_block = block;
    pthread_setspecific(g_exit_key, block);
  }
  if (id_ >= block->size) {
    uint32_t size = std::max<uint32_t>(32, block->size);
    while (size <= id_) size *= 2;
    auto* slots = static_cast<ThreadSlot*>(std::calloc(size, sizeof(ThreadSlot)));
    if (block->size > 0) std::memcpy(slots, block->slots, block->size * sizeof(ThreadSlot));
    std::free(block->slots);
    block->slots = slots;
    block->size = size;
  }
  CellBase* cell = make_cell_();
  {
    std::lock_guard<std::mutex> lock(mu_);
    cells_.push_back(cell);
  }
  block->slots[id_] = ThreadSlot{cell, version_};
  return cell;
}

}  // namespace detail
}  // namespace bvar
