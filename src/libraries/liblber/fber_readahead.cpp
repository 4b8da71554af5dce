#include "liblber/fber_readahead.h"

#include <atomic>
#include <cstdlib>

namespace {

// Enough for the connections a few threads open at once; what is kept
// idle stays small (four blocks, 64 KiB).
constexpr int kSlots = 4;
std::atomic<void *> g_slots[kSlots];

}  // namespace

namespace dz {

void *readahead_take() noexcept {
  for (auto &slot : g_slots) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (void *block = slot.exchange(nullptr, std::memory_order_acquire)) return block;
  }
  return std::malloc(kReadAheadBlock);
}

void readahead_give(void *block) noexcept {
  if (block == nullptr) return;
  for (auto &slot : g_slots) {
    void *empty = nullptr;
    if (slot.compare_exchange_strong(empty, block, std::memory_order_release, std::memory_order_relaxed)) return;
  }
  std::free(block);
}

}  // namespace dz
