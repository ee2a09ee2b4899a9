// MCAR: missing completely at random. A call blanks exactly ceil(rate x rows x cols) of the cells
// that are present (not NaN), every such set of cells equally likely, drawing from the object's
// seeded generator on the calling thread; the pool only counts present cells and writes NaNs, so
// the holes are the same for any number of workers.
//
// The draws, which the reference (reference/mcar.cpp) and the fast pass share:
//   P = present cells, numbered 0..P-1 in row-major order; k = the cells to blank.
//   m = min(k, P - k) positions are chosen by rejection: draw a position uniformly below P
//   (draw_position), keep it if it was not chosen before, until m are chosen. When k <= P - k the
//   chosen positions are blanked; otherwise they are the cells kept and every other present cell
//   is blanked. Each draw succeeds with probability above 1/2, so about min(k, P-k) x 1.4 draws
//   at most are expected; the loop is still bounded (kMaxDrawsPerPick) and fails past the bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {

// The engine's entry: the fast pass. A rate that is NaN, negative or 0 blanks nothing and draws
// nothing; asking for more cells than are present is Errors::message (a ValueError) naming both
// counts, returned before any draw. There is no rate cap: every present cell may be blanked.
DropResult drop_mcar(Matrix& table, double missing_rate, SeededRng& rng, CallContext& ctx);

// The same on the listed columns only (distinct, increasing; empty: every column): the count is
// ceil(rate x rows x listed columns) and positions number the present cells of those columns in
// row-major order, so the holes are those of a call on a table of those columns alone.
DropResult drop_mcar_in(Matrix& table, std::span<const std::size_t> columns, double missing_rate,
                        SeededRng& rng, CallContext& ctx);

// The same draws on a table given as separate columns, each `rows` long and NaN where missing, read
// in place: the cells it blanks are marked with 1 in `blanked` (rows x columns bytes in column
// order, zeroed by the caller) and the columns are left as they are. The marked cells are those
// drop_mcar blanks, from the same generator, in the row-major table of these columns.
DropResult mark_mcar(std::span<const double* const> columns, std::size_t rows, double missing_rate,
                     SeededRng& rng, CallContext& ctx, std::span<std::uint8_t> blanked);

namespace mcar {

// An internal failure unless the columns are distinct columns of the table, increasing.
void check_columns(const Matrix& table, std::span<const std::size_t> columns);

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

// The text of that error.
std::string too_many_cells(std::uint64_t asked, std::uint64_t present);

}  // namespace mcar

namespace reference {
// The literal pass: a list of the present cells, a flag per cell, the draws, the writes.
DropResult drop_mcar(Matrix& table, double missing_rate, SeededRng& rng, CallContext& ctx);
DropResult drop_mcar_in(Matrix& table, std::span<const std::size_t> columns, double missing_rate,
                        SeededRng& rng, CallContext& ctx);
}  // namespace reference

}  // namespace gapforge::engine
