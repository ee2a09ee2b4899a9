// The fast MCAR pass. Three steps: the present cells are counted per block of rows on the pool;
// the positions are drawn on the calling thread into a bitmap of P bits (P / 8 bytes, against the
// 8 x P bytes of the table); the blocks are written on the pool, each walking its rows with the
// rank its first present cell has. Costs two parallel reads of the table and about 1.4 x min(k,
// P - k) draws.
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
constexpr std::uint64_t kDrawsPerCheck = std::uint64_t{1} << 18;

// The columns a call may blank: every column, or a sorted list of distinct ones.
struct Scope {
  std::span<const std::size_t> listed;  // empty: every column
  std::size_t width;                    // columns in the scope

  Scope(const Matrix& table, std::span<const std::size_t> columns)
      : listed(columns), width(columns.empty() ? table.cols() : columns.size()) {}
  bool whole() const noexcept { return listed.empty(); }
};

// Rows [first, last) of block b.
std::pair<std::size_t, std::size_t> block_rows(const Matrix& table, std::size_t b) {
  return {b * kRowsPerTask, std::min(table.rows(), (b + 1) * kRowsPerTask)};
}

// The present cells of the scope in each block of kRowsPerTask rows.
std::vector<std::uint64_t> present_per_block(const Matrix& table, const Scope& scope) {
  const std::size_t cols = table.cols();
  const std::size_t blocks = (table.rows() + kRowsPerTask - 1) / kRowsPerTask;
  std::vector<std::uint64_t> counts(blocks, 0);
  parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      stop_if_abandoned();
      const auto [first, last] = block_rows(table, b);
      const double* data = table.data();
      std::uint64_t n = 0;
      if (scope.whole()) {
        for (std::size_t i = first * cols; i < last * cols; ++i) n += data[i] == data[i];  // vectorises
      } else {
        for (std::size_t r = first; r < last; ++r) {
          for (const std::size_t c : scope.listed) n += data[r * cols + c] == data[r * cols + c];
        }
      }
      counts[b] = n;
    }
  });
  return counts;
}

// Marks `picks` distinct positions below `present` in `chosen`, by the shared rejection draws.
void draw_positions(std::uint64_t present, std::uint64_t picks, std::vector<std::uint64_t>& chosen,
                    SeededRng& rng, CallContext& ctx) {
  const std::uint64_t bound = mcar::max_draws(picks);
  std::uint64_t taken = 0;
  for (std::uint64_t draws = 0; taken < picks; ++draws) {
    if (draws == bound) fail("MCAR: the position draws exceeded their bound");
    if (draws % kDrawsPerCheck == kDrawsPerCheck - 1) ctx.check_interrupt();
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
// A block whose scope holds no missing cell maps ranks to cells directly; another walks its cells.
void write_blanks(Matrix& table, const Scope& scope, const std::vector<std::uint64_t>& counts,
                  const std::vector<std::uint64_t>& chosen, bool keep) {
  std::vector<std::uint64_t> first_rank(counts.size(), 0);
  for (std::size_t b = 1; b < counts.size(); ++b) first_rank[b] = first_rank[b - 1] + counts[b - 1];
  const std::size_t cols = table.cols();
  const std::size_t width = scope.width;
  const double nan = missing_value();
  // The cell of the o-th scope cell of row `first` onwards, counted row-major.
  const auto cell = [&](std::size_t first, std::uint64_t o) {
    if (scope.whole()) return first * cols + o;
    return (first + o / width) * cols + scope.listed[o % width];
  };
  parallel_for(counts.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      stop_if_abandoned();
      double* data = table.data();
      const auto [first, last] = block_rows(table, b);
      const std::uint64_t rank0 = first_rank[b];
      if (counts[b] == (last - first) * width) {
        for_each_blanked(chosen, keep, rank0, rank0 + counts[b],
                         [&](std::uint64_t rank) { data[cell(first, rank - rank0)] = nan; });
        continue;
      }
      std::uint64_t rank = rank0;
      for (std::uint64_t o = 0; o < (last - first) * width; ++o) {
        double& value = data[cell(first, o)];
        if (std::isnan(value)) continue;
        const bool marked = (chosen[rank >> 6] >> (rank & 63)) & 1;
        if (marked != keep) value = nan;
        ++rank;
      }
    }
  });
}

}  // namespace

DropResult drop_mcar(Matrix& table, double missing_rate, SeededRng& rng, CallContext& ctx) {
  return drop_mcar_in(table, {}, missing_rate, rng, ctx);
}

DropResult drop_mcar_in(Matrix& table, std::span<const std::size_t> columns, double missing_rate,
                        SeededRng& rng, CallContext& ctx) {
  const WaitPoll waiting([&ctx] { ctx.check_interrupt(); });  // Ctrl-C while workers run
  mcar::check_columns(table, columns);
  const Scope scope(table, columns);
  // Nothing to blank needs no count: a NaN, negative or zero rate, or an empty table.
  if (target_count(missing_rate, table.rows(), scope.width) == 0) return {};
  const std::vector<std::uint64_t> counts = present_per_block(table, scope);
  std::uint64_t present = 0;
  for (const std::uint64_t n : counts) present += n;
  const auto planned = mcar::plan(missing_rate, table.rows(), scope.width, present);
  if (!planned) return std::unexpected(planned.error());
  std::vector<std::uint64_t> chosen((present + 63) / 64, 0);
  draw_positions(present, planned->picks, chosen, rng, ctx);
  ctx.check_interrupt();
  write_blanks(table, scope, counts, chosen, planned->keep);
  return {};
}

}  // namespace gapforge::engine
