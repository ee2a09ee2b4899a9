// The fast MCAR pass. Three steps: the present cells are counted per block of rows on the pool;
// the positions are drawn on the calling thread into a bitmap of P bits (P / 8 bytes, against the
// 8 x P bytes of the table); the blocks are written on the pool, each walking its rows with the
// rank its first present cell has. Costs two parallel reads of the table and about 1.4 x min(k,
// P - k) draws. One pass serves a row-major table (the cells blanked in place) and a table given
// as separate columns (read in place, the blanked cells marked in a mask).
#include "engine/mcar.hpp"

#include <bit>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/common.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine {
namespace mcar {

void check_columns(const Matrix& table, std::span<const std::size_t> columns) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] >= table.cols() || (i > 0 && columns[i] <= columns[i - 1])) {
      fail("MCAR: the columns must be distinct columns of the table, in increasing order");
    }
  }
}

std::string too_many_cells(std::uint64_t asked, std::uint64_t present) {
  return "missing_rate asks for " + std::to_string(asked) + " cells to be blanked, but only " +
         std::to_string(present) + " cells are present";
}

std::expected<Plan, Errors> plan(double missing_rate, std::size_t rows, std::size_t cols,
                                 std::uint64_t present) {
  Plan p;
  p.target = target_count(missing_rate, rows, cols);
  if (p.target > present) return std::unexpected(Errors::message(too_many_cells(p.target, present)));
  p.keep = p.target > present - p.target;
  p.picks = p.keep ? present - p.target : p.target;
  return p;
}

}  // namespace mcar

namespace {

// Draws between two Ctrl-C checks: about a millisecond of drawing.
constexpr std::uint64_t kDrawsPerPoll = std::uint64_t{1} << 18;

// Two views of the cells a call may blank share the pass below. In both, cell (r, c) is row r of
// the c-th column the call may blank, and the cells are ranked row-major. A view gives
//   count(first, last): the present cells of rows [first, last);
//   present(r, c), blank(r, c): one cell.

// A row-major table, whole or some of its columns (sorted, distinct); blanks are NaN written in.
class TableCells {
 public:
  TableCells(Matrix& table, std::span<const std::size_t> columns)
      : data_(table.data()), rows_(table.rows()), cols_(table.cols()), listed_(columns),
        width_(columns.empty() ? table.cols() : columns.size()) {}

  std::size_t rows() const noexcept { return rows_; }
  std::size_t width() const noexcept { return width_; }
  std::uint64_t count(std::size_t first, std::size_t last) const noexcept {
    std::uint64_t n = 0;
    if (listed_.empty()) {
      for (std::size_t i = first * cols_; i < last * cols_; ++i) n += data_[i] == data_[i];  // vectorises
    } else {
      for (std::size_t r = first; r < last; ++r) {
        for (const std::size_t c : listed_) n += data_[r * cols_ + c] == data_[r * cols_ + c];
      }
    }
    return n;
  }
  bool present(std::size_t r, std::size_t c) const noexcept { return !std::isnan(data_[cell(r, c)]); }
  void blank(std::size_t r, std::size_t c) const noexcept { data_[cell(r, c)] = missing_value(); }

 private:
  std::size_t cell(std::size_t r, std::size_t c) const noexcept {
    return r * cols_ + (listed_.empty() ? c : listed_[c]);
  }

  double* data_;
  std::size_t rows_, cols_;
  std::span<const std::size_t> listed_;  // empty: every column
  std::size_t width_;
};

// Separate columns read in place; blanks are marked in a column-major byte mask.
class ColumnCells {
 public:
  ColumnCells(std::span<const double* const> columns, std::size_t rows, std::span<std::uint8_t> marks)
      : columns_(columns), rows_(rows), marks_(marks.data()) {}

  std::size_t rows() const noexcept { return rows_; }
  std::size_t width() const noexcept { return columns_.size(); }
  std::uint64_t count(std::size_t first, std::size_t last) const noexcept {
    std::uint64_t n = 0;
    for (const double* column : columns_) {
      for (std::size_t r = first; r < last; ++r) n += column[r] == column[r];  // vectorises
    }
    return n;
  }
  bool present(std::size_t r, std::size_t c) const noexcept { return !std::isnan(columns_[c][r]); }
  void blank(std::size_t r, std::size_t c) const noexcept { marks_[c * rows_ + r] = 1; }

 private:
  std::span<const double* const> columns_;
  std::size_t rows_;
  std::uint8_t* marks_;
};

// Rows [first, last) of block b.
std::pair<std::size_t, std::size_t> block_rows(std::size_t rows, std::size_t b) {
  return {b * kRowsPerTask, std::min(rows, (b + 1) * kRowsPerTask)};
}

// The present cells of the scope in each block of kRowsPerTask rows.
template <class Cells>
std::vector<std::uint64_t> present_per_block(const Cells& cells) {
  const std::size_t blocks = (cells.rows() + kRowsPerTask - 1) / kRowsPerTask;
  std::vector<std::uint64_t> counts(blocks, 0);
  parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      stop_if_abandoned();
      const auto [first, last] = block_rows(cells.rows(), b);
      counts[b] = cells.count(first, last);
    }
  });
  return counts;
}

// Marks `picks` distinct positions below `present` in `chosen`, by the shared rejection draws.
void draw_positions(std::uint64_t present, std::uint64_t picks, std::vector<std::uint64_t>& chosen,
                    SeededRng& rng, const Poll& poll) {
  const std::uint64_t bound = mcar::max_draws(picks);
  std::uint64_t taken = 0;
  for (std::uint64_t draws = 0; taken < picks; ++draws) {
    if (draws == bound) fail("MCAR: the position draws exceeded their bound");
    if (draws % kDrawsPerPoll == kDrawsPerPoll - 1) poll();
    const std::uint64_t u = mcar::draw_position(rng, present);
    std::uint64_t& word = chosen[u >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (u & 63);
    if (word & bit) continue;
    word |= bit;
    ++taken;
  }
}

// Calls visit(rank) for every rank in [begin, end) whose bit in `chosen` is set (or, with
// `keep`, clear), in increasing order: a word at a time, so that the cost follows the ranks
// visited rather than the range.
template <class Visit>
void for_each_blanked(const std::vector<std::uint64_t>& chosen, bool keep, std::uint64_t begin,
                      std::uint64_t end, Visit visit) {
  for (std::uint64_t w = begin >> 6; w < (end + 63) >> 6; ++w) {
    std::uint64_t word = keep ? ~chosen[w] : chosen[w];
    const std::uint64_t base = w << 6;
    if (base < begin) word &= ~std::uint64_t{0} << (begin - base);
    if (end - base < 64) word &= (std::uint64_t{1} << (end - base)) - 1;
    while (word != 0) {
      visit(base + static_cast<std::uint64_t>(std::countr_zero(word)));
      word &= word - 1;
    }
  }
}

// Blanks, block by block, the present cells whose position is marked (or, with `keep`, unmarked).
// A block whose scope holds no missing cell maps ranks to cells directly, stepping from one
// visited cell to the next; another walks its cells.
template <class Cells>
void write_blanks(const Cells& cells, const std::vector<std::uint64_t>& counts,
                  const std::vector<std::uint64_t>& chosen, bool keep) {
  std::vector<std::uint64_t> first_rank(counts.size(), 0);
  for (std::size_t b = 1; b < counts.size(); ++b) first_rank[b] = first_rank[b - 1] + counts[b - 1];
  const std::size_t width = cells.width();
  parallel_for(counts.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      stop_if_abandoned();
      const auto [first, last] = block_rows(cells.rows(), b);
      const std::uint64_t rank0 = first_rank[b];
      if (counts[b] == (last - first) * width) {
        std::size_t r = first, c = 0;  // the cell of rank `at`
        std::uint64_t at = rank0;
        for_each_blanked(chosen, keep, rank0, rank0 + counts[b], [&](std::uint64_t rank) {
          const std::uint64_t step = c + (rank - at);
          if (step < width) {  // most steps stay in the row: no division
            c = static_cast<std::size_t>(step);
          } else {
            r += static_cast<std::size_t>(step / width);
            c = static_cast<std::size_t>(step % width);
          }
          at = rank;
          cells.blank(r, c);
        });
        continue;
      }
      std::uint64_t rank = rank0;
      for (std::size_t r = first; r < last; ++r) {
        for (std::size_t c = 0; c < width; ++c) {
          if (!cells.present(r, c)) continue;
          const bool marked = (chosen[rank >> 6] >> (rank & 63)) & 1;
          if (marked != keep) cells.blank(r, c);
          ++rank;
        }
      }
    }
  });
}

// The pass on either view: count, plan, draw, write.
template <class Cells>
DropResult drop_cells(const Cells& cells, double missing_rate, SeededRng& rng, const Poll& poll) {
  // Nothing to blank needs no count: a NaN, negative or zero rate, or an empty table.
  if (target_count(missing_rate, cells.rows(), cells.width()) == 0) return {};
  const std::vector<std::uint64_t> counts = present_per_block(cells);
  std::uint64_t present = 0;
  for (const std::uint64_t n : counts) present += n;
  const auto planned = mcar::plan(missing_rate, cells.rows(), cells.width(), present);
  if (!planned) return std::unexpected(planned.error());
  std::vector<std::uint64_t> chosen((present + 63) / 64, 0);
  draw_positions(present, planned->picks, chosen, rng, poll);
  poll();
  write_blanks(cells, counts, chosen, planned->keep);
  return {};
}

}  // namespace

DropResult drop_mcar(Matrix& table, double missing_rate, SeededRng& rng, CallContext& ctx) {
  return drop_mcar_in(table, {}, missing_rate, rng, ctx);
}

DropResult drop_mcar_in(Matrix& table, std::span<const std::size_t> columns, double missing_rate,
                        SeededRng& rng, CallContext& ctx) {
  const Poll poll(ctx);
  const WaitPoll waiting(poll);  // Ctrl-C while workers run
  mcar::check_columns(table, columns);
  return drop_cells(TableCells(table, columns), missing_rate, rng, poll);
}

DropResult mark_mcar(std::span<const double* const> columns, std::size_t rows, double missing_rate,
                     SeededRng& rng, CallContext& ctx, std::span<std::uint8_t> blanked) {
  if (blanked.size() != rows * columns.size()) fail("MCAR: the mask does not have a byte per cell");
  const Poll poll(ctx);
  const WaitPoll waiting(poll);  // Ctrl-C while workers run
  return drop_cells(ColumnCells(columns, rows, blanked), missing_rate, rng, poll);
}

}  // namespace gapforge::engine
