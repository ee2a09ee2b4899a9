// MNAR with a count per column, the fast picks: a partial sort per column for MAX and MIN, the
// nearest-value picker for GM; columns on the pool. The setup is call_setup.hpp's
// (prepare_mnar_each), the literal picks reference/mnar_each.cpp's.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/call_setup.hpp"
#include "engine/common.hpp"
#include "engine/fast/fast_engine.hpp"
#include "engine/fast/pickers.hpp"
#include "engine/order_stats.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine::fast {
namespace {

// MAX and MIN: the first `count` candidates of column c in the order a scan takes them.
std::vector<std::uint32_t> ranked_rows(const Matrix& table, const MnarEachSetup& setup, std::size_t c,
                                       bool largest) {
  std::vector<KeyRow> keys;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    if (!setup.may_blank(table, r, c)) continue;
    const std::uint64_t bits = order_bits(table(r, c));
    keys.push_back(KeyRow{largest ? ~bits : bits, static_cast<std::uint32_t>(r)});
  }
  const auto before = [](const KeyRow& a, const KeyRow& b) {
    return a.key != b.key ? a.key < b.key : a.row < b.row;
  };
  const auto count = static_cast<std::ptrdiff_t>(setup.counts[c]);
  std::nth_element(keys.begin(), keys.begin() + count, keys.end(), before);
  std::vector<std::uint32_t> rows;
  for (std::ptrdiff_t i = 0; i < count; ++i) rows.push_back(keys[static_cast<std::size_t>(i)].row);
  return rows;
}

// GM: the row nearest to each sample in turn, among the candidates not taken yet.
std::vector<std::uint32_t> nearest_rows(const Matrix& table, const MnarEachSetup& setup, std::size_t c,
                                        const Poll& poll) {
  NearestCandidates candidates;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    if (setup.may_blank(table, r, c)) candidates.add(table(r, c), static_cast<std::uint32_t>(r));
  }
  const std::vector<double>& samples = setup.samples[c];
  NearestPicker picker;
  picker.reset(candidates, table.rows(), samples.front(), false, poll);
  std::vector<std::uint32_t> rows;
  for (const double sample : samples) {
    const std::optional<std::uint32_t> row = picker.pick(sample);
    if (!row) fail("MNAR: a column ran out of candidates");
    rows.push_back(*row);
  }
  return rows;
}

}  // namespace

DropResult drop_mnar_each(Matrix& table, const Mode& mode, std::span<const double> rates,
                          SeededRng& rng, CallContext& ctx, const Place& place) {
  const WaitPoll waiting{Poll(ctx)};  // Ctrl-C while workers run
  auto setup = prepare_mnar_each(table, mode, rates, rng, ctx, place);
  if (!setup) return std::unexpected(setup.error());
  const bool gm = std::holds_alternative<Gm>(mode);
  const bool largest = std::holds_alternative<Max>(mode);
  const Poll poll(ctx);
  std::vector<std::vector<std::uint32_t>> picked(table.cols());
  parallel_for(table.cols(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      poll();
      if (setup->counts[c] == 0) continue;
      picked[c] = gm ? nearest_rows(table, *setup, c, poll) : ranked_rows(table, *setup, c, largest);
    }
  });
  const double nan = missing_value();
  for (std::size_t c = 0; c < table.cols(); ++c) {
    for (const std::uint32_t r : picked[c]) table(r, c) = nan;
  }
  return {};
}

}  // namespace gapforge::engine::fast
