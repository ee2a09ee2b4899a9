// The fast MCAR pass. Three steps: the present cells are counted per block of rows on the pool;
// the positions are drawn on the calling thread into a bitmap of P bits (P / 8 bytes, against the
// 8 x P bytes of the table); the blocks are written on the pool, each walking its rows with the
// rank its first present cell has. Costs two parallel reads of the table and about 1.4 x min(k,
// P - k) draws.
#include "engine/mcar.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "engine/common.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine {
namespace mcar {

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

// The present cells of each block of kRowsPerTask rows.
std::vector<std::uint64_t> present_per_block(const Matrix& table) {
  const std::size_t cols = table.cols();
  const std::size_t blocks = (table.rows() + kRowsPerTask - 1) / kRowsPerTask;
  std::vector<std::uint64_t> counts(blocks, 0);
  parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      stop_if_abandoned();
      const std::size_t first = b * kRowsPerTask * cols;
      const std::size_t last = std::min(table.rows(), (b + 1) * kRowsPerTask) * cols;
      const double* data = table.data();
      std::uint64_t n = 0;
      for (std::size_t i = first; i < last; ++i) n += !std::isnan(data[i]);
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

// Blanks, block by block, the present cells whose position is marked (or, with `keep`, unmarked).
void write_blanks(Matrix& table, const std::vector<std::uint64_t>& counts,
                  const std::vector<std::uint64_t>& chosen, bool keep) {
  std::vector<std::uint64_t> first_rank(counts.size(), 0);
  for (std::size_t b = 1; b < counts.size(); ++b) first_rank[b] = first_rank[b - 1] + counts[b - 1];
  const std::size_t cols = table.cols();
  const double nan = missing_value();
  parallel_for(counts.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      stop_if_abandoned();
      double* data = table.data();
      const std::size_t first = b * kRowsPerTask * cols;
      const std::size_t last = std::min(table.rows(), (b + 1) * kRowsPerTask) * cols;
      std::uint64_t rank = first_rank[b];
      for (std::size_t i = first; i < last; ++i) {
        if (std::isnan(data[i])) continue;
        const bool marked = (chosen[rank >> 6] >> (rank & 63)) & 1;
        if (marked != keep) data[i] = nan;
        ++rank;
      }
    }
  });
}

}  // namespace

DropResult drop_mcar(Matrix& table, double missing_rate, SeededRng& rng, CallContext& ctx) {
  const WaitPoll waiting([&ctx] { ctx.check_interrupt(); });  // Ctrl-C while workers run
  // Nothing to blank needs no count: a NaN, negative or zero rate, or an empty table.
  if (target_count(missing_rate, table.rows(), table.cols()) == 0) return {};
  const std::vector<std::uint64_t> counts = present_per_block(table);
  std::uint64_t present = 0;
  for (const std::uint64_t n : counts) present += n;
  const auto planned = mcar::plan(missing_rate, table.rows(), table.cols(), present);
  if (!planned) return std::unexpected(planned.error());
  std::vector<std::uint64_t> chosen((present + 63) / 64, 0);
  draw_positions(present, planned->picks, chosen, rng, ctx);
  ctx.check_interrupt();
  write_blanks(table, counts, chosen, planned->keep);
  return {};
}

}  // namespace gapforge::engine
