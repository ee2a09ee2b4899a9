#include "engine/fast/blob_draws.hpp"

#include <algorithm>

namespace gapforge::engine::fast {

std::size_t BlobDraws::batch_size_for(std::uint64_t blob_size) {
  constexpr std::uint64_t kLargest = 4096;
  constexpr std::uint64_t kSmallest = 16;
  return static_cast<std::size_t>(std::clamp(blob_size, kSmallest, kLargest));
}

BlobDraws::BlobDraws(const patterns::BlobSampler& sampler, std::uint64_t seed, std::size_t batch_size,
                     std::uint64_t words_per_draw)
    : sampler_(sampler), seed_(seed), batch_size_(batch_size), words_per_draw_(words_per_draw) {
  // Sized here, on the placing thread: making a batch then allocates nothing and cannot throw, so
  // a batch a helper has claimed is always delivered (the placing thread may be waiting for it).
  for (Slot& slot : slots_) slot.cells.resize(batch_size_);
}

std::uint64_t BlobDraws::make(std::uint64_t start, std::vector<Cell>& cells) const {
  SeededRng rng = SeededRng::from_seed(seed_);
  if (start != 0) rng.seek(start);
  cells.resize(batch_size_);
  for (Cell& cell : cells) cell = sampler_.draw(rng);
  return rng.words_drawn();
}

bool BlobDraws::make_next(std::uint64_t placing) {
  std::uint64_t k = claimed_.load(std::memory_order_relaxed);
  if (k >= placing + kSlots || !claimed_.compare_exchange_strong(k, k + 1, std::memory_order_acq_rel)) return false;
  Slot& slot = slots_[k % kSlots];
  slot.end_word = make(planned_start(k), slot.cells);
  slot.holds.store(k + 1, std::memory_order_release);
  slot.holds.notify_all();
  return true;
}

bool BlobDraws::help_once() {
  std::uint64_t k = claimed_.load(std::memory_order_relaxed);
  const std::uint64_t released = released_.load(std::memory_order_acquire);
  if (k >= released + kSlots) {
    // Every slot holds a batch not yet placed: wait for the placing thread (or stop()).
    released_.wait(released, std::memory_order_acquire);
    return !stopped_.load(std::memory_order_acquire);
  }
  make_next(released);
  return true;
}

std::span<const Cell> BlobDraws::batch(std::uint64_t k) {
  if (k > 0) {
    released_.store(k, std::memory_order_release);  // batch k - 1 is placed: its slot is free
    released_.notify_all();
  }
  if (!in_order_) {
    Slot& slot = slots_[k % kSlots];
    std::uint64_t mine = k;
    if (claimed_.compare_exchange_strong(mine, k + 1, std::memory_order_acq_rel)) {
      slot.end_word = make(planned_start(k), slot.cells);
      slot.holds.store(k + 1, std::memory_order_relaxed);
    } else {
      // A helper claimed it and is making it now: make later batches meanwhile while there is
      // room for them, then wait.
      for (std::uint64_t held = slot.holds.load(std::memory_order_acquire); held != k + 1;
           held = slot.holds.load(std::memory_order_acquire)) {
        if (!make_next(k)) slot.holds.wait(held, std::memory_order_acquire);
      }
    }
    if (planned_start(k) == next_word_) {
      next_word_ = slot.end_word;
      return slot.cells;
    }
    // A redraw in an earlier batch moved the stream: this batch and every later one planned from
    // it start at the wrong word.
    in_order_ = true;
    stop();
  }
  next_word_ = make(next_word_, own_);
  return own_;
}

void BlobDraws::stop() {
  stopped_.store(true, std::memory_order_release);
  released_.fetch_add(1, std::memory_order_acq_rel);  // wakes helpers waiting for a slot
  released_.notify_all();
}

}  // namespace gapforge::engine::fast
