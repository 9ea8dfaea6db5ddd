// Per-thread cells behind the counters. Each combiner (one per counter
// object) gives every thread that updates it a cell of its own; the hot path
// finds that cell through a thread-local slot table without a lock or an
// allocation. Cells are owned by their combiner; when a thread exits, each of
// its cells is handed to its combiner's exit hook (folded into a total) and
// freed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace bvar {
namespace detail {

struct CellBase {
  virtual ~CellBase() = default;
};

struct ThreadSlot {
  CellBase* cell;
  uint64_t version;  // identifies the combiner that made the cell; 0 = empty
};

struct ThreadBlock {
  ThreadSlot* slots;
  uint32_t size;
};

extern __thread ThreadBlock* tls_block __attribute__((tls_model("initial-exec")));

class CombinerBase {
 public:
  // `make_cell` builds a new cell; `on_exit` runs under the combiner's mutex
  // when the cell's thread exits, just before the cell is freed.
  CombinerBase(std::function<CellBase*()> make_cell, std::function<void(CellBase*)> on_exit);
  ~CombinerBase();
  CombinerBase(const CombinerBase&) = delete;
  CombinerBase& operator=(const CombinerBase&) = delete;

  // The calling thread's cell, created on its first use.
  CellBase* LocalCell() {
    ThreadBlock* block = tls_block;
    if (__builtin_expect(block != nullptr && id_ < block->size, 1)) {
      const ThreadSlot& slot = block->slots[id_];
      if (__builtin_expect(slot.version == version_, 1)) return slot.cell;
    }
    return LocalCellSlow();
  }

  // Detaches the combiner from exiting threads and frees every cell. Owners
  // call it first in their destructor, before their own state goes away.
  void Shutdown();

  // Runs `fn` on every live cell under the combiner's mutex.
  template <typename Fn>
  void ForEachCell(Fn&& fn) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (CellBase* cell : cells_) fn(cell);
  }
  std::mutex& mutex() const { return mu_; }
  uint64_t version() const { return version_; }
  // Live cells; the caller holds mutex().
  const std::vector<CellBase*>& cells_locked() const { return cells_; }

 private:
  friend void OnThreadExitForCombiner(CombinerBase* combiner, CellBase* cell);
  CellBase* LocalCellSlow();

  std::function<CellBase*()> make_cell_;
  std::function<void(CellBase*)> on_exit_;
  mutable std::mutex mu_;
  std::vector<CellBase*> cells_;
  uint32_t id_;
  uint64_t version_;
  bool shut_down_ = false;
};

}  // namespace detail
}  // namespace bvar
