// The fast MCAR pass. Three steps: the present cells are counted per block of rows on the pool;
// the positions are drawn on the calling thread into a bitmap of P bits (P / 8 bytes, against the
// 8 x P bytes of the table); the blocks are written on the pool, each walking its rows with the
// rank its first present cell has. Costs two parallel reads of the cells and about 1.4 x min(k,
// P - k) draws. One pass serves a row-major table blanked in place (a direct call) and the targets
// of a ColumnTable read in place, whose blanked cells are marked (gapkit's entry).
#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "engine/common.hpp"
#include "engine/fast/fast_engine.hpp"
#include "engine/mcar_draws.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine::fast {
namespace {

// Draws between two Ctrl-C checks: about a millisecond of drawing.
constexpr std::uint64_t kDrawsPerPoll = std::uint64_t{1} << 18;

// Two views of the cells a call may blank share the pass below. In both, cell (r, c) is row r of
// the c-th column the call may blank, and the cells are ranked row-major. A view gives
//   count(first, last): the present cells of rows [first, last);
//   present(r, c), blank(r, c): one cell.

// A whole row-major table; blanks are NaN written in.
class TableCells {
 public:
  explicit TableCells(Matrix& table) : data_(table.data()), rows_(table.rows()), cols_(table.cols()) {}

  std::size_t rows() const noexcept { return rows_; }
  std::size_t width() const noexcept { return cols_; }
  std::uint64_t count(std::size_t first, std::size_t last) const noexcept {
    std::uint64_t n = 0;
    for (std::size_t i = first * cols_; i < last * cols_; ++i) n += data_[i] == data_[i];  // vectorises
    return n;
  }
  bool present(std::size_t r, std::size_t c) const noexcept { return !std::isnan(data_[r * cols_ + c]); }
  void blank(std::size_t r, std::size_t c) const noexcept { data_[r * cols_ + c] = missing_value(); }

 private:
  double* data_;
  std::size_t rows_, cols_;
};

// Some columns of a ColumnTable, read in place; blanks are marked in a column-major byte mask
// (column j of the view at marks[j * rows]).
class ColumnCells {
 public:
  ColumnCells(const ColumnTable& table, std::span<const std::size_t> columns, std::uint8_t* marks)
      : table_(&table), columns_(columns), marks_(marks) {}

  std::size_t rows() const noexcept { return table_->rows; }
  std::size_t width() const noexcept { return columns_.size(); }
  std::uint64_t count_column(std::size_t first, std::size_t last, std::size_t j) const noexcept {
    const ColumnView column = table_->columns[columns_[j]];
    std::uint64_t n = 0;
    if (column.stride == 1) {
      for (std::size_t r = first; r < last; ++r) n += column.first[r] == column.first[r];  // vectorises
    } else {
      for (std::size_t r = first; r < last; ++r) n += column[r] == column[r];
    }
    return n;
  }
  std::uint64_t count(std::size_t first, std::size_t last) const noexcept {
    std::uint64_t n = 0;
    if (contiguous()) {
      for (std::size_t j = 0; j < width(); ++j) n += count_column(first, last, j);
    } else {  // columns of a row-major table: row by row
      for (std::size_t r = first; r < last; ++r) {
        for (std::size_t j = 0; j < width(); ++j) n += present(r, j);
      }
    }
    return n;
  }
  // Every column of the view is a column of its own (stride 1).
  bool contiguous() const noexcept {
    for (const std::size_t c : columns_) {
      if (table_->columns[c].stride != 1) return false;
    }
    return true;
  }
  bool present(std::size_t r, std::size_t c) const noexcept { return !std::isnan(table_->columns[columns_[c]][r]); }
  void blank(std::size_t r, std::size_t c) const noexcept { marks_[c * rows() + r] = 1; }

 private:
  const ColumnTable* table_;
  std::span<const std::size_t> columns_;
  std::uint8_t* marks_;
};

std::size_t block_count(std::size_t rows) { return (rows + kRowsPerTask - 1) / kRowsPerTask; }

// Rows [first, last) of block b.
std::pair<std::size_t, std::size_t> block_rows(std::size_t rows, std::size_t b) {
  return {b * kRowsPerTask, std::min(rows, (b + 1) * kRowsPerTask)};
}

// Calls count(b, first, last) for every block of kRowsPerTask rows, on the pool.
template <class Count>
void for_blocks(std::size_t rows, Count count) {
  parallel_for(block_count(rows), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      stop_if_abandoned();
      const auto [first, last] = block_rows(rows, b);
      count(b, first, last);
    }
  });
}

// The present cells of a view in each block of rows.
template <class Cells>
std::vector<std::uint64_t> present_per_block(const Cells& cells) {
  std::vector<std::uint64_t> counts(block_count(cells.rows()), 0);
  for_blocks(cells.rows(), [&](std::size_t b, std::size_t first, std::size_t last) { counts[b] = cells.count(first, last); });
  return counts;
}

// The present cells of each column of a ColumnCells view in each block: counts[j][b].
std::vector<std::vector<std::uint64_t>> present_per_column(const ColumnCells& cells) {
  std::vector<std::vector<std::uint64_t>> counts(cells.width(), std::vector<std::uint64_t>(block_count(cells.rows()), 0));
  for_blocks(cells.rows(), [&](std::size_t b, std::size_t first, std::size_t last) {
    if (cells.contiguous()) {
      for (std::size_t j = 0; j < cells.width(); ++j) counts[j][b] = cells.count_column(first, last, j);
      return;
    }
    std::vector<std::uint64_t> n(cells.width(), 0);  // columns of a row-major table: row by row
    for (std::size_t r = first; r < last; ++r) {
      for (std::size_t j = 0; j < cells.width(); ++j) n[j] += cells.present(r, j);
    }
    for (std::size_t j = 0; j < cells.width(); ++j) counts[j][b] = n[j];
  });
  return counts;
}

std::uint64_t sum(const std::vector<std::uint64_t>& counts) {
  std::uint64_t total = 0;
  for (const std::uint64_t n : counts) total += n;
  return total;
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

// The draws and writes of a planned call on a view whose present cells per block are `counts`.
template <class Cells>
void draw_and_write(const Cells& cells, const std::vector<std::uint64_t>& counts, const mcar::Plan& plan,
                    SeededRng& rng, const Poll& poll) {
  const std::uint64_t present = sum(counts);
  std::vector<std::uint64_t> chosen((present + 63) / 64, 0);
  draw_positions(present, plan.picks, chosen, rng, poll);
  poll();
  write_blanks(cells, counts, chosen, plan.keep);
}

}  // namespace

DropResult drop_mcar(Matrix& table, double missing_rate, SeededRng& rng, CallContext& ctx) {
  const Poll poll(ctx);
  const WaitPoll waiting(poll);  // Ctrl-C while workers run
  const TableCells cells(table);
  // Nothing to blank needs no count: a NaN, negative or zero rate, or an empty table.
  if (target_count(missing_rate, cells.rows(), cells.width()) == 0) return {};
  const std::vector<std::uint64_t> counts = present_per_block(cells);
  const auto planned = mcar::plan(missing_rate, cells.rows(), cells.width(), sum(counts));
  if (!planned) return std::unexpected(planned.error());
  draw_and_write(cells, counts, *planned, rng, poll);
  return {};
}

DropResult mark_mcar(const ColumnTable& table, const ColumnScope& scope, const Rates& rates, SeededRng& rng,
                     CallContext& ctx, Marks& marks) {
  check_call(table, scope, rates, marks);
  const Poll poll(ctx);
  const WaitPoll waiting(poll);  // Ctrl-C while workers run
  const std::size_t rows = table.rows;
  const std::span<const std::size_t> targets = scope.targets;
  const ColumnCells cells(table, targets, marks.cells.data());
  if (!rates.per_target) {
    const double rate = rates.values.front();
    const bool blanks = target_count(rate, rows, targets.size()) > 0;
    // Nothing to blank needs no count, unless the counts are asked for.
    if (!blanks && marks.present.empty()) return {};
    std::vector<std::uint64_t> counts;
    if (marks.present.empty()) {
      counts = present_per_block(cells);
    } else {
      const auto per_column = present_per_column(cells);
      counts.assign(block_count(rows), 0);
      for (std::size_t j = 0; j < targets.size(); ++j) {
        marks.present[j] = sum(per_column[j]);
        for (std::size_t b = 0; b < counts.size(); ++b) counts[b] += per_column[j][b];
      }
    }
    if (!blanks) return {};
    const auto planned = mcar::plan(rate, rows, targets.size(), sum(counts));
    if (!planned) return std::unexpected(planned.error());
    draw_and_write(cells, counts, *planned, rng, poll);
    return {};
  }
  const auto per_column = present_per_column(cells);
  std::vector<std::uint64_t> present(targets.size());
  for (std::size_t j = 0; j < targets.size(); ++j) present[j] = sum(per_column[j]);
  if (!marks.present.empty()) std::copy(present.begin(), present.end(), marks.present.begin());
  const auto plans = mcar::plans_each(rates.values, rows, present, targets);
  if (!plans) return std::unexpected(plans.error());
  for (std::size_t j = 0; j < targets.size(); ++j) {
    if ((*plans)[j].target == 0) continue;
    const ColumnCells column(table, targets.subspan(j, 1), marks.column(j).data());
    draw_and_write(column, per_column[j], (*plans)[j], rng, poll);
  }
  return {};
}

}  // namespace gapforge::engine::fast
