// MCAR's draws, which the fast pass (fast/fast_mcar.cpp) and the literal one (reference/mcar.cpp)
// share. A call blanks exactly ceil(rate x rows x cols) of the cells that are present (not NaN),
// every such set of cells equally likely, drawing from the object's seeded generator on the
// calling thread; the pool only counts present cells and writes NaNs or marks, so the holes are
// the same for any number of workers.
//
//   P = present cells, numbered 0..P-1 in row-major order; k = the cells to blank.
//   m = min(k, P - k) positions are chosen by rejection: draw a position uniformly below P
//   (draw_position), keep it if it was not chosen before, until m are chosen. When k <= P - k the
//   chosen positions are blanked; otherwise they are the cells kept and every other present cell
//   is blanked. Each draw succeeds with probability above 1/2, so about min(k, P-k) x 1.4 draws
//   at most are expected; the loop is still bounded (kMaxDrawsPerPick) and fails past the bound.
//
// A rate per column (Rates::each) is a call per column, one after the other in target order,
// each on its own column's present cells; every column's count is checked against its present
// cells before the first draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/errors.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine::mcar {

// A uniform position in [0, n), n >= 1: the 32-bit range draw of the other mechanisms while n fits
// it, else the high half of a 64 x 64-bit product of one 64-bit draw (bias below n / 2^64).
inline std::uint64_t draw_position(SeededRng& rng, std::uint64_t n) {
  if (n - 1 <= 0xFFFFFFFFu) return rng.below_index(static_cast<std::size_t>(n));
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(rng.next_u64()) * n) >> 64);
}

// A bound on the rejection loop: the chance of reaching it on any table is below 2^-60 (every
// draw succeeds with probability above 1/2), so reaching it is treated as an internal failure.
inline constexpr std::uint64_t kMaxDrawsPerPick = 64;
inline std::uint64_t max_draws(std::uint64_t picks) noexcept { return kMaxDrawsPerPick * (picks + 1); }

// What the draws choose: `picks` positions, which are the blanked cells or (when `keep`) the kept ones.
struct Plan {
  std::uint64_t target = 0;  // cells to blank
  std::uint64_t picks = 0;   // positions to draw
  bool keep = false;         // the drawn positions are the cells that stay
};

// The plan for a table with `present` present cells, or the error for a target above it.
std::expected<Plan, Errors> plan(double missing_rate, std::size_t rows, std::size_t cols,
                                 std::uint64_t present);

// The plan of each target of a call with a rate per target (`present[i]` the i-th target's present
// cells), or the error of the first target whose count exceeds them, which names its column
// (`columns[i]`) as missing_rate[column].
std::expected<std::vector<Plan>, Errors> plans_each(std::span<const double> rates, std::size_t rows,
                                                    std::span<const std::uint64_t> present,
                                                    std::span<const std::size_t> columns);

// The text of the error of a call with one rate.
std::string too_many_cells(std::uint64_t asked, std::uint64_t present);

}  // namespace gapforge::engine::mcar
