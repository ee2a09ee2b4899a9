#include "engine/fast/fast_blobs.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <expected>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/fast/blob_draws.hpp"
#include "engine/fast/blob_map.hpp"
#include "engine/fast/cell_states.hpp"
#include "engine/patterns/blob_placer.hpp"
#include "engine/patterns/blobs.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine::fast {
namespace {

using patterns::BlobFill;
using patterns::BlobPlan;
using patterns::BlobShortfall;
using patterns::BlobStop;
using patterns::CellSet;
using patterns::SetHoldings;

// Draws whose memory is asked for ahead of their placement: enough to cover the latency of
// fetching a drawn cell's state from a map larger than the nearest caches.
constexpr std::size_t kDrawsAhead = 16;
// Blobs of at least this many cells are placed one at a time, every other thread of the pool
// making their draws; smaller ones are placed side by side, each making its own.
constexpr std::uint64_t kSharedBlob = std::uint64_t{1} << 14;
// The map of cell states is made when the blobs hold at least this share of the table's cells:
// reading the table once then costs less than a trip to main memory for each draw.
constexpr std::uint64_t kCellsPerNeededForMap = 32;

// What a placed blob holds: a cell set, or (a large blob on a mapped table) its map.
using Held = std::variant<CellSet, BlobMap>;
using Placed = std::expected<Held, BlobShortfall>;

template <class Cells>
Held held_by(SetHoldings<Cells>&& holdings) { return std::move(holdings).take_set(); }
Held held_by(BlobMap&& holdings) { return std::move(holdings); }

// Places one blob's draws, batch by batch, in the order of its stream.
template <class Holdings>
Placed place_draws(Holdings holdings, const BlobPlan& plan, BlobDraws& draws, const BlobStop& stop) {
  BlobFill<Holdings> fill(std::move(holdings), plan.size, stop);
  for (std::uint64_t k = 0;; ++k) {
    const std::span<const Cell> batch = draws.batch(k);
    const std::size_t ahead = std::min(kDrawsAhead, batch.size());
    for (std::size_t i = 0; i < ahead; ++i) fill.prefetch(batch[i]);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i + ahead < batch.size()) fill.prefetch(batch[i + ahead]);
      if (fill.take(batch[i])) {
        auto held = std::move(fill).result();
        if (!held) return std::unexpected(held.error());
        return held_by(std::move(*held));
      }
    }
  }
}

// One blob placed into `holdings`; with `shared`, the pool's other threads make its draws while
// this one places them.
template <class Holdings>
Placed place_blob(Holdings holdings, const BlobPlan& plan, const BlobStop& stop, bool shared) {
  const std::size_t rows = holdings.rows();
  const std::size_t cols = holdings.cols();
  if (plan.size == 0) return CellSet(0, rows, cols);
  if (auto settled = patterns::settled_without_draws(plan.size, rows, cols)) {
    return std::unexpected(settled->error());
  }
  const patterns::BlobSampler sampler(rows, cols, plan.centre);
  BlobDraws draws(sampler, plan.seed, BlobDraws::batch_size_for(plan.size));
  if (!shared) return place_draws(std::move(holdings), plan, draws, stop);

  // The first thread to arrive places; the others help until it is done.
  std::optional<Placed> placed;
  std::atomic<bool> placing{false};
  parallel_for(pool_threads(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      if (!placing.exchange(true)) {
        struct StopHelpers {
          BlobDraws& draws;
          ~StopHelpers() { draws.stop(); }
        } stop_helpers{draws};
        placed = place_draws(std::move(holdings), plan, draws, stop);
      } else {
        draws.help(stop);
      }
    }
  });
  return std::move(*placed);
}

// Writes the quiet NaN into every cell a blob holds (remove() with its cell list); returns how
// many cells it holds.
std::uint64_t blank_held(Matrix& table, const Held& held) {
  if (const auto* map = std::get_if<BlobMap>(&held)) {
    map->blank_held(table);
    return map->size();
  }
  const CellSet& set = std::get<CellSet>(held);
  const std::span<const std::uint64_t> bits = set.bitmap();
  if (bits.empty()) return remove(table, set.listed());
  double* const data = table.data();
  const double nan = missing_value();
  parallel_for(bits.size(), kCellsPerTask / 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t w = begin; w < end; ++w) {
      for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) data[64 * w + std::countr_zero(word)] = nan;
    }
  });
  return set.size();
}

// Every blob of a pass, placed with `cells`: small ones side by side, each in its own cell set;
// then large ones in blob order, each in its own copy of the map when there is one. A blob after
// one that fell short may stop early or be skipped (it is never reported).
template <class Cells>
std::vector<Placed> place_blobs(const Cells& cells, const std::vector<BlobPlan>& plans, const Poll& poll) {
  patterns::ShortfallWatch watch(plans.size());
  std::vector<Placed> placed(plans.size(), std::unexpected(BlobShortfall{BlobShortfall::Why::Abandoned}));
  const auto place_one = [&](std::size_t j, bool large) {
    const BlobStop stop(poll, watch, j);
    if constexpr (std::is_same_v<Cells, CellStates>) {
      if (large) {
        placed[j] = place_blob(BlobMap(cells), plans[j], stop, true);
      } else {
        placed[j] = place_blob(SetHoldings(cells, plans[j].size), plans[j], stop, false);
      }
    } else {
      placed[j] = place_blob(SetHoldings(cells, plans[j].size), plans[j], stop, large);
    }
    if (!placed[j]) watch.fell_short(j);
  };

  std::vector<std::size_t> small, large;
  for (std::size_t j = 0; j < plans.size(); ++j) (plans[j].size < kSharedBlob ? small : large).push_back(j);
  parallel_for(small.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) place_one(small[i], false);
  });
  for (const std::size_t j : large) {
    if (watch.skips(j)) break;
    place_one(j, true);
  }
  return placed;
}

}  // namespace

DropResult drop_blobs(Matrix& table, std::span<const std::size_t> protected_cols, std::uint64_t target,
                      SeededRng& rng, const Blob& blob, CallContext& ctx) {
  const Poll poll(ctx);
  const auto place_pass = [&](const std::vector<BlobPlan>& plans, std::uint64_t need) {
    const bool mapped = need >= std::uint64_t{table.rows()} * table.cols() / kCellsPerNeededForMap;
    return mapped ? place_blobs(CellStates(table, protected_cols, poll), plans, poll)
                  : place_blobs(patterns::TableCells(table, protected_cols), plans, poll);
  };
  return patterns::blob_passes(table, target, rng, blob, ctx, place_pass,
                                [&](const Held& held) { return blank_held(table, held); });
}

}  // namespace gapforge::engine::fast
