// bvar::Adder<T>: a sum that many threads update at once. Each thread adds
// into its own cell (a relaxed load and store, no lock, no allocation after
// the thread's first update); get_value() sums the cells under the adder's
// lock. A thread's cell is folded into the total when the thread exits.
#pragma once

#include <atomic>
#include <type_traits>

#include "bvar/detail/combiner.h"

namespace bvar {

template <typename T>
class Adder {
  static_assert(std::is_arithmetic<T>::value, "Adder holds numbers");

  // One cache line per cell, so threads never write to a shared line.
  struct alignas(64) Cell : detail::CellBase {
    std::atomic<T> value{T()};
  };

 public:
  Adder()
      : combiner_([] { return new Cell(); },
                  [this](detail::CellBase* cell) {
                    // Under the combiner's mutex, as get_value() reads it.
                    folded_.store(folded_.load(std::memory_order_relaxed) +
                                      static_cast<Cell*>(cell)->value.load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
                  }) {}
  ~Adder() { combiner_.Shutdown(); }
  Adder(const Adder&) = delete;
  Adder& operator=(const Adder&) = delete;

  Adder& operator<<(T delta) {
    Cell* cell = static_cast<Cell*>(combiner_.LocalCell());
    // Only this thread writes its cell, so no read-modify-write is needed.
    cell->value.store(cell->value.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    return *this;
  }

  T get_value() const {
    std::lock_guard<std::mutex> lock(combiner_.mutex());
    T sum = folded_.load(std::memory_order_relaxed);
    for (detail::CellBase* cell : combiner_.cells_locked()) {
      sum += static_cast<Cell*>(cell)->value.load(std::memory_order_relaxed);
    }
    return sum;
  }

 private:
  std::atomic<T> folded_{T()};
  mutable detail::CombinerBase combiner_;
};

}  // namespace bvar
