// BLOCK and BLOB, the literal pass-by-pass algorithms. A BLOCK attempt costs its height (the
// protected test) plus its area (listing its cells); a blob costs two Gaussian samples per draw and,
// for a drawn cell it already holds, a ring search of at most cols rings.
#include "engine/reference/patterns.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "engine/gauss.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine::reference {
namespace {

// Long attempt loops (free cells are rare) still let the caller notice an interruption.
constexpr std::uint64_t kAttemptsPerInterruptCheck = 1 << 16;

// After this many draws in a row that placed nothing, a blob checks once whether it can ever be
// completed; on ordinary input the streak never gets this long.
constexpr std::uint64_t kFruitlessDrawsBeforeCheck = 1 << 20;

// |z| of a Box-Muller sample is at most sqrt(-2 ln 2^-53) = 8.5717 (u1 is at least 2^-53); the
// margin covers the rounding of mean + sigma * z.
constexpr double kLargestDeviate = 8.6;

// The set of cells a blob holds, sized for its final count before placement starts, with the
// cells kept in insertion order. A bitmap over the table when the table is small against the blob,
// otherwise an open-addressing hash of cell indices that is never rehashed.
class CellSet {
 public:
  CellSet(std::uint64_t capacity, std::size_t rows, std::size_t cols) : cols_(cols) {
    const std::uint64_t cells = std::uint64_t{rows} * cols;
    if (cells <= 128 * capacity) {
      bits_.assign(cells / 64 + 1, 0);
    } else {
      const std::uint64_t slots = std::bit_ceil(2 * capacity);
      slots_.assign(slots, 0);
      mask_ = slots - 1;
      shift_ = 64 - std::countr_zero(slots);
    }
    cells_.reserve(capacity);
  }

  // Adds the cell; false when it was already held.
  bool insert(std::size_t row, std::size_t col) {
    const std::uint64_t index = std::uint64_t{row} * cols_ + col;
    if (!bits_.empty()) {
      std::uint64_t& word = bits_[index / 64];
      const std::uint64_t bit = std::uint64_t{1} << (index % 64);
      if (word & bit) return false;
      word |= bit;
    } else {
      const std::uint64_t key = index + 1;  // 0 marks an empty slot
      std::uint64_t slot = shift_ == 64 ? 0 : (key * 0x9E3779B97F4A7C15ULL) >> shift_;
      while (slots_[slot] != 0) {
        if (slots_[slot] == key) return false;
        slot = (slot + 1) & mask_;
      }
      slots_[slot] = key;
    }
    cells_.push_back(Cell{row, col});
    return true;
  }

  std::size_t size() const noexcept { return cells_.size(); }
  std::vector<Cell> take() && { return std::move(cells_); }

 private:
  std::size_t cols_;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint64_t> slots_;
  std::uint64_t mask_ = 0;
  int shift_ = 64;
  std::vector<Cell> cells_;
};

// Truncation toward zero with negative values and NaN giving 0, capped at the last index.
std::size_t to_index(double value, std::size_t count) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(saturating_count(value), count - 1));
}

// An upper bound on the cells a blob around `centre` can ever hold. Its draws land in a band of
// kLargestDeviate standard deviations around the centre; a drawn cell that is neither protected nor
// missing can be held, and a ring search from a held drawn cell reaches every unprotected cell
// within cols - 1 rows of it (its last ring spans every column). Costs one scan of the band.
std::uint64_t reachable_cells(const Matrix& table, std::span<const std::size_t> protected_cols,
                              const Gauss& col_gauss, const Gauss& row_gauss) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  const double col_spread = col_gauss.sigma * kLargestDeviate;
  const double row_spread = row_gauss.sigma * kLargestDeviate;
  const std::size_t col_lo = to_index(col_gauss.mean - col_spread, cols);
  const std::size_t col_hi = to_index(col_gauss.mean + col_spread, cols);
  const std::size_t row_lo = to_index(row_gauss.mean - row_spread, rows);
  const std::size_t row_hi = to_index(row_gauss.mean + row_spread, rows);

  // Distance of every row to the nearest row holding a drawable free cell, from both sides.
  constexpr std::size_t kFar = static_cast<std::size_t>(-1);
  std::vector<std::size_t> distance(rows, kFar);
  for (std::size_t r = row_lo; r <= row_hi; ++r) {
    for (std::size_t c = col_lo; c <= col_hi; ++c) {
      if (protected_cols[r] != c && !std::isnan(table(r, c))) {
        distance[r] = 0;
        break;
      }
    }
  }
  for (std::size_t r = 1; r < rows; ++r) {
    if (distance[r - 1] != kFar) distance[r] = std::min(distance[r], distance[r - 1] + 1);
  }
  for (std::size_t r = rows - 1; r-- > 0;) {
    if (distance[r + 1] != kFar) distance[r] = std::min(distance[r], distance[r + 1] + 1);
  }
  std::uint64_t reachable_rows = 0;
  for (const std::size_t d : distance) reachable_rows += d <= cols - 1;
  return reachable_rows * (cols - 1);  // every row has exactly one protected cell
}

class BlobPlacer {
 public:
  BlobPlacer(const Matrix& table, std::span<const std::size_t> protected_cols, std::uint64_t size)
      : table_(table), protected_(protected_cols), set_(size, table.rows(), table.cols()) {}

  // One draw at (row, col): held directly if free and new, otherwise the first cell on the rings
  // around it that is unprotected and not yet held (missing or not). False when nothing was added.
  bool place(std::size_t row, std::size_t col) {
    if (protected_[row] == col || std::isnan(table_(row, col))) return false;
    if (!dead_rows_.empty() && dead_rows_[row]) return false;
    if (set_.insert(row, col)) return true;
    const std::size_t rows = table_.rows();
    const std::size_t cols = table_.cols();
    for (std::size_t d = 0; d < cols; ++d) {
      const std::size_t top = row - std::min(row, d);
      const std::size_t bottom = std::min(row + d, rows - 1);
      const std::size_t left = col - std::min(col, d);
      const std::size_t right = std::min(col + d, cols - 1);
      for (std::size_t r = top; r <= bottom; ++r) {
        if (r == top || r == bottom) {
          for (std::size_t c = left; c <= right; ++c) {
            if (take(r, c)) return true;
          }
        } else if (take(r, left) || take(r, right)) {
          return true;
        }
      }
    }
    // The rings' union is every cell within cols - 1 rows, whatever the column: all of them are
    // held, and held cells stay held, so every later search from this row fails the same way.
    if (dead_rows_.empty()) dead_rows_.assign(rows, false);
    dead_rows_[row] = true;
    return false;
  }

  std::size_t size() const noexcept { return set_.size(); }
  std::vector<Cell> take_cells() && { return std::move(set_).take(); }

 private:
  bool take(std::size_t r, std::size_t c) { return protected_[r] != c && set_.insert(r, c); }

  const Matrix& table_;
  std::span<const std::size_t> protected_;
  CellSet set_;
  // Rows from which a ring search has failed, allocated at the first failure. A draw there can
  // only be a held or unavailable cell, so it is discarded without repeating the search; draws
  // clipped onto the first or last row make this the common case once the edge has filled.
  std::vector<bool> dead_rows_;
};

DropResult drop_blocks(Matrix& table, std::span<const std::size_t> protected_cols,
                       std::uint64_t target, SeededRng& rng, const Block& block, CallContext& ctx) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  // Cells an accepted block may hold: present and unprotected. Accepted blocks consist of such
  // cells only, so subtracting their areas keeps the count exact.
  std::uint64_t free_cells = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) free_cells += protected_cols[r] != c && !std::isnan(table(r, c));
  }

  std::uint64_t tally = 0;
  std::vector<Cell> cells;
  while (tally < target) {
    ctx.check_interrupt();
    // With a free cell left a 1 x 1 block on it is always drawable and always fits (need >= 1),
    // so the attempts below end; without one they never would.
    if (free_cells == 0) return std::unexpected(Errors::unreachable(tally, target));
    const std::uint64_t need = target - tally;
    std::uint64_t width_cap = saturating_count(block.max_width * static_cast<double>(cols));
    std::uint64_t height_cap = saturating_count(block.max_height * static_cast<double>(rows));
    height_cap = height_cap > 0 ? height_cap - 1 : 0;

    for (std::uint64_t attempt = 1;; ++attempt) {
      if (attempt % kAttemptsPerInterruptCheck == 0) ctx.check_interrupt();
      const std::size_t c0 = rng.range_index(0, cols - 1);
      const std::size_t r0 = rng.range_index(0, rows - 1);
      const std::size_t w = rng.range_index(1, std::max<std::uint64_t>(1, std::min<std::uint64_t>(cols - c0, width_cap)));
      const std::size_t h = rng.range_index(1, std::max<std::uint64_t>(1, std::min<std::uint64_t>(rows - r0, height_cap)));

      bool overlaps_protected = false;
      for (std::size_t j = r0; j < r0 + h; ++j) {
        overlaps_protected |= c0 <= protected_cols[j] && protected_cols[j] < c0 + w;
      }
      if (std::uint64_t{h} * w > need) continue;  // too big: caps unchanged

      // Row by row from the top, left to right; the NaN test rides along with the listing.
      cells.clear();
      bool holds_missing = false;
      for (std::size_t i = 0; i < h * w; ++i) {
        const Cell cell{r0 + i / w, c0 + i % w};
        holds_missing |= std::isnan(table(cell.row, cell.col));
        cells.push_back(cell);
      }
      if (overlaps_protected || holds_missing) {
        width_cap = width_cap > 0 ? width_cap - 1 : 0;
        height_cap = height_cap > 0 ? height_cap - 1 : 0;
        continue;
      }
      tally += remove(table, cells);
      free_cells -= cells.size();
      break;
    }
  }
  return {};
}

struct BlobPlan {
  Cell centre;
  std::uint64_t size;
  std::uint64_t seed;
};

DropResult drop_blobs(Matrix& table, std::span<const std::size_t> protected_cols,
                      std::uint64_t target, SeededRng& rng, const Blob& blob, CallContext& ctx) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  std::uint64_t tally = 0;
  while (tally < target) {
    ctx.check_interrupt();
    const std::uint64_t need = target - tally;

    // Every draw of the main generator happens here, in blob order; placement only uses the seeds.
    std::vector<BlobPlan> plans(blob.count);
    std::uint64_t rem = need;
    for (std::uint32_t j = 0; j < blob.count; ++j) {
      BlobPlan& plan = plans[j];
      plan.centre.col = rng.range_index(0, cols - 1);
      plan.centre.row = rng.range_index(0, rows - 1);
      plan.size = j + 1 == blob.count ? rem : rng.range_index(0, std::max<std::uint64_t>(1, rem));
      rem = rem > plan.size ? rem - plan.size : 0;
      plan.seed = rng.next_u64();
    }

    std::vector<std::optional<std::vector<Cell>>> placed(plans.size());
    parallel_for(plans.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        placed[j] = place_blob(table, protected_cols, plans[j].centre, plans[j].size, plans[j].seed);
      }
    });

    std::vector<Cell> cells;
    for (auto& blob_cells : placed) {
      if (!blob_cells) return std::unexpected(Errors::unreachable(tally, target));
      cells.insert(cells.end(), blob_cells->begin(), blob_cells->end());
    }
    tally += remove(table, cells);
  }
  return {};
}

}  // namespace

std::optional<std::vector<Cell>> place_blob(const Matrix& table,
                                            std::span<const std::size_t> protected_cols,
                                            Cell centre, std::uint64_t size, std::uint64_t seed) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  if (size == 0) return std::vector<Cell>{};
  // Every row keeps its protected cell, so no blob can hold more than rows x (cols - 1) cells.
  if (size > std::uint64_t{rows} * (cols - 1)) return std::nullopt;

  SeededRng rng = SeededRng::from_seed(seed);
  const Gauss col_gauss{static_cast<double>(centre.col), 0.05 * static_cast<double>(cols)};
  const Gauss row_gauss{static_cast<double>(centre.row), 0.25 * static_cast<double>(rows)};
  BlobPlacer placer(table, protected_cols, size);
  std::uint64_t fruitless = 0;
  bool bound_checked = false;
  while (placer.size() < size) {
    const std::size_t col = to_index(col_gauss.sample(rng), cols);  // the column is drawn first
    const std::size_t row = to_index(row_gauss.sample(rng), rows);
    if (placer.place(row, col)) {
      fruitless = 0;
    } else if (++fruitless >= kFruitlessDrawsBeforeCheck && !bound_checked) {
      // Once per blob: the bound depends only on the table, the protected cells and the centre,
      // never on the cells held. Within it the loop ends with probability 1.
      bound_checked = true;
      if (size > reachable_cells(table, protected_cols, col_gauss, row_gauss)) return std::nullopt;
    }
  }
  return std::move(placer).take_cells();
}

DropResult drop_pattern(Matrix& table, std::span<const std::size_t> protected_cols,
                        std::uint64_t target, SeededRng& rng, const Mode& mode, CallContext& ctx) {
  if (target == 0) return {};
  if (const auto* block = std::get_if<Block>(&mode)) {
    return drop_blocks(table, protected_cols, target, rng, *block, ctx);
  }
  if (const auto* blob = std::get_if<Blob>(&mode)) {
    if (blob->count == 0) return std::unexpected(Errors::message("n_blobs must be at least 1 to place cells"));
    return drop_blobs(table, protected_cols, target, rng, *blob, ctx);
  }
  fail(std::string("drop_pattern: mode ") + mode_name(mode) + " is not a pattern");
}

}  // namespace gapforge::engine::reference
