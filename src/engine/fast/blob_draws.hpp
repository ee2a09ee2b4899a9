// A blob's draws made ahead of their placement, in batches. The blob's generator is its own and its
// stream is counter-based, so batch k can be made by any thread from where the stream would be after
// k full batches: every draw takes 8 words (two uniforms per sample) unless a first uniform is
// redrawn, which only an exact 0 is. The one thread that places the draws takes the batches in
// order, makes those no helper has taken, and checks that each batch starts where the one before
// it ended; after a redraw it draws the rest of the blob itself, in order.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/common.hpp"
#include "engine/patterns/blobs.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine::fast {

class BlobDraws {
 public:
  // Draws in a batch: a few per cell for a small blob, so that the draws never used stay few.
  static std::size_t batch_size_for(std::uint64_t blob_size);

  // `words_per_draw` is what a batch's start is planned from; only tests pass another value.
  BlobDraws(const patterns::BlobSampler& sampler, std::uint64_t seed, std::size_t batch_size,
            std::uint64_t words_per_draw = 8);

  // For the placing thread: batch k, taken in the order 0, 1, 2, ...; valid until the next call.
  std::span<const Cell> batch(std::uint64_t k);
  // For any other thread: makes batches ahead of the placing thread until stop(). Returns at once
  // after stop(); between batches it returns when `abandoned` says so.
  template <class Abandoned>
  void help(const Abandoned& abandoned) {
    while (!stopped_.load(std::memory_order_acquire) && !abandoned()) {
      if (!help_once()) return;
    }
  }
  // Ends help(): no batch is made after the ones under way.
  void stop();

 private:
  static constexpr std::size_t kSlots = 8;
  struct Slot {
    std::atomic<std::uint64_t> holds{0};  // 1 + the batch it holds, 0 before the first
    std::uint64_t end_word = 0;           // where the batch's stream ended
    std::vector<Cell> cells;
  };

  std::uint64_t planned_start(std::uint64_t k) const { return words_per_draw_ * batch_size_ * k; }
  // Fills `cells` from the stream at `start`; returns the word where it ended.
  std::uint64_t make(std::uint64_t start, std::vector<Cell>& cells) const;
  // Claims and makes the next batch unless every slot holds a batch from `placing` on that is not
  // placed yet (or another thread claimed it first); false when it made none.
  bool make_next(std::uint64_t placing);
  // A helper's step: makes the next batch, or waits for a slot; false once stopped.
  bool help_once();

  patterns::BlobSampler sampler_;
  std::uint64_t seed_;
  std::size_t batch_size_;
  std::uint64_t words_per_draw_;
  std::array<Slot, kSlots> slots_;
  std::atomic<std::uint64_t> claimed_{0};   // batches claimed so far (by anyone)
  std::atomic<std::uint64_t> released_{0};  // batches the placing thread is done with
  std::atomic<bool> stopped_{false};
  // The placing thread's own: where the stream stands after the batches it has taken, and its
  // in-order draws after a redraw.
  std::uint64_t next_word_ = 0;
  bool in_order_ = false;
  std::vector<Cell> own_;
};

}  // namespace gapforge::engine::fast
