// MNAR with a count per column (gapkit's amputate with a rate per column): every column loses
// its own number of cells, each chosen by the mode's rule on that column's own values, never a
// row's protected cell. The table holds the chosen columns; the protected cells are drawn over
// every column of the caller's table (`Place`), so that every row keeps a cell of that table
// and a single chosen column can still lose cells.
//
// In this order: the counts, ceil(rate_j x rows) (NaN and negative rates give 0); the Gaussians
// (GM) of the chosen columns; the protected cells (fix over the caller's table, one draw per
// row); the refusal of a count above the column's
// cells that may be blanked (present, not protected); the samples (GM), column by column, count_j
// of them for column j, a NaN sample failing the call with "Sample is nan". Then column j gives up
// count_j cells one after the other: MAX the largest value (total order), MIN the smallest, GM the
// nearest to each sample in turn, the earliest row on ties (the selection rule of the passes). No
// rate cap: the share W of the generator is a whole-table share in MNAR.
#pragma once

#include <cstddef>
#include <span>

#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {

// Where the chosen columns sit: column j of the table is column columns[j] of a table of
// `table_cols` columns. Empty: the table is the caller's whole table.
struct Place {
  std::span<const std::size_t> columns;
  std::size_t table_cols = 0;
};

// The fast form: samples drawn on the calling thread, each column picked on the pool (MAX, MIN:
// a partial sort; GM: the nearest-value picker). Messages name columns by their place.
DropResult drop_mnar_each(Matrix& table, const Mode& mode, std::span<const double> rates,
                          SeededRng& rng, CallContext& ctx, const Place& place = {});

namespace reference {
// The literal form: a scan of the column per pick.
DropResult drop_mnar_each(Matrix& table, const Mode& mode, std::span<const double> rates,
                          SeededRng& rng, CallContext& ctx, const Place& place = {});
}  // namespace reference

}  // namespace gapforge::engine
