// MNAR with a count per column: the setup both forms share (counts, Gaussians, protected cells,
// refusals, samples), the literal picks (one scan of the column per pick) and the fast ones (a
// partial sort per column for MAX and MIN, the nearest-value picker for GM; columns on the pool).
#include "engine/mnar_each.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/common.hpp"
#include "engine/fast/fast_engine.hpp"
#include "engine/fast/pickers.hpp"
#include "engine/gauss.hpp"
#include "engine/order_stats.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine {
namespace {

// Blanks a separate number of cells in each column. Both entries start with `prepare_each`, which
// makes all the random draws and refusals before a cell is written, so the two forms work from the
// same counts, samples and protected cells. The pooled form then picks rows for the columns from
// the unchanged table and writes the NaNs at the end. The scanning form writes each NaN at once,
// because its next scan finds the remaining candidates by reading the table.
constexpr std::size_t kSamplesPerCheck = std::size_t{1} << 16;

struct EachSetup {
  std::vector<std::uint64_t> counts;
  Comparator compare = nullptr;
  std::vector<std::size_t> protected_cols;   // per row, a column of the caller's table
  std::vector<std::size_t> place;            // column j of the table is column place[j] there
  std::vector<std::vector<double>> samples;  // GM only: count_j samples of column j

  // Two column numberings meet here: `c` indexes the table at hand, while `protected_cols` holds
  // the caller's numbers. With `place` {4, 7}, a row protected at 7 shields its cell in column 1,
  // and a row protected at 2 shields neither.
  bool may_blank(const Matrix& table, std::size_t r, std::size_t c) const {
    return !std::isnan(table(r, c)) && protected_cols[r] != place[c];
  }
};

std::expected<EachSetup, Errors> prepare_each(const Matrix& table, const Mode& mode,
                                              std::span<const double> rates, SeededRng& rng,
                                              CallContext& ctx, const Place& place) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  if (rates.size() != cols) fail("MNAR: one rate per column is needed");
  const std::size_t table_cols = place.columns.empty() ? cols : place.table_cols;
  if (!place.columns.empty() && place.columns.size() != cols) fail("MNAR: one place per column is needed");
  const std::optional<Comparator> compare = comparator_for(mode);
  if (!compare) fail(std::string("MNAR: mode ") + mode_name(mode) + " has no rate per column");
  EachSetup setup;
  setup.compare = *compare;
  for (std::size_t c = 0; c < cols; ++c) {
    setup.place.push_back(place.columns.empty() ? c : place.columns[c]);
    if (setup.place.back() >= table_cols) fail("MNAR: a column's place is outside the table");
  }
  for (const double rate : rates) setup.counts.push_back(target_count(rate, rows, 1));
  std::optional<std::vector<Gauss>> distribution;
  if (const auto* gm = std::get_if<Gm>(&mode)) {
    distribution = get_distribution(table, gm->mean, gm->var, CallerPoll(ctx));
  }
  // The width is that of the caller's table. Drawn over a single chosen column instead, every
  // row's protected cell would fall in it and none could be blanked.
  const std::size_t shape[] = {rows, table_cols};
  setup.protected_cols = fix(shape, rng, mode);
  for (std::size_t c = 0; c < cols; ++c) {
    std::uint64_t free = 0;
    for (std::size_t r = 0; r < rows; ++r) free += setup.may_blank(table, r, c);
    // A count equal to `free` passes. With 10 rows at rate 0.5 the count is 5; 3 NaNs and 3
    // protected present cells leave 4 free, so the call is refused. The pickers rely on this check
    // to have enough candidates. The generator has already advanced by the protected draws when it
    // fails.
    if (setup.counts[c] > free) {
      const std::size_t name = setup.place[c];
      return std::unexpected(Errors{
          Errors::Kind::Unreachable,
          "The missing rate of column " + std::to_string(name) + " cannot be reached: it asks for " +
              std::to_string(setup.counts[c]) + " cells, and only " + std::to_string(free) +
              " of its cells may be blanked (present, and not the cell each row keeps)",
          {}});
    }
  }
  if (distribution) {
    setup.samples.resize(cols);
    std::size_t drawn = 0;
    for (std::size_t c = 0; c < cols; ++c) {
      for (std::uint64_t k = 0; k < setup.counts[c]; ++k) {
        // `drawn` runs on across columns, so many short columns still reach an interrupt check
        // every 65536 samples.
        if (++drawn % kSamplesPerCheck == 0) ctx.check_interrupt();
        const double sample = (*distribution)[c].sample(rng);
        if (std::isnan(sample)) fail("Sample is nan");
        setup.samples[c].push_back(sample);
      }
    }
  }
  return setup;
}

// MAX and MIN: the first `count` candidates of column c in the order a scan takes them.
std::vector<std::uint32_t> ranked_rows(const Matrix& table, const EachSetup& setup, std::size_t c,
                                       bool largest) {
  std::vector<KeyRow> keys;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    if (!setup.may_blank(table, r, c)) continue;
    const std::uint64_t bits = order_bits(table(r, c));
    // Complementing the bits reverses their unsigned order, so one ascending comparison serves
    // both modes, and equal values still go to the lowest row. The 32-bit row fits because taller
    // tables never get here.
    keys.push_back(KeyRow{largest ? ~bits : bits, static_cast<std::uint32_t>(r)});
  }
  const auto before = [](const KeyRow& a, const KeyRow& b) {
    return a.key != b.key ? a.key < b.key : a.row < b.row;
  };
  const auto count = static_cast<std::ptrdiff_t>(setup.counts[c]);
  // Only the split matters: the first `count` keys are the right set but in no particular order,
  // which is enough since each of them is blanked. When `count` equals the number of keys, the
  // call does nothing and all are taken.
  std::nth_element(keys.begin(), keys.begin() + count, keys.end(), before);
  std::vector<std::uint32_t> rows;
  for (std::ptrdiff_t i = 0; i < count; ++i) rows.push_back(keys[static_cast<std::size_t>(i)].row);
  return rows;
}

// GM: the row nearest to each sample in turn, among the candidates not taken yet.
std::vector<std::uint32_t> nearest_rows(const Matrix& table, const EachSetup& setup, std::size_t c,
                                        const std::function<void()>& poll) {
  fast::NearestCandidates candidates;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    if (setup.may_blank(table, r, c)) candidates.add(table(r, c), static_cast<std::uint32_t>(r));
  }
  const std::vector<double>& samples = setup.samples[c];
  fast::NearestPicker picker;
  // `samples.front()` needs at least one sample, so the caller must skip columns whose count is 0.
  picker.reset(candidates, table.rows(), samples.front(), false, poll);
  std::vector<std::uint32_t> rows;
  // Samples go in the order drawn, since each pick removes a candidate: with values 1.0 and 2.0,
  // samples 1.4 and 1.3 take 1.0 and then 2.0.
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
  const WaitPoll waiting([&ctx] { ctx.check_interrupt(); });  // Ctrl-C while workers run
  // This must come before `prepare_each`: the other form runs its own setup, and a second one
  // would advance the generator twice.
  if (table.rows() > fast::kMaxRows) return reference::drop_mnar_each(table, mode, rates, rng, ctx, place);
  auto setup = prepare_each(table, mode, rates, rng, ctx, place);
  if (!setup) return std::unexpected(setup.error());
  const bool gm = std::holds_alternative<Gm>(mode);
  const bool largest = std::holds_alternative<Max>(mode);
  const CallerPoll poll(ctx);
  // Each column has its own slot, so workers share no output and need no lock.
  std::vector<std::vector<std::uint32_t>> picked(table.cols());
  parallel_for(table.cols(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      poll();
      if (setup->counts[c] == 0) continue;
      picked[c] = gm ? nearest_rows(table, *setup, c, poll) : ranked_rows(table, *setup, c, largest);
    }
  });
  // Writing waits until the picks are done, so a call that stops earlier leaves the table as it
  // was.
  const double nan = missing_value();
  for (std::size_t c = 0; c < table.cols(); ++c) {
    for (const std::uint32_t r : picked[c]) table(r, c) = nan;
  }
  return {};
}

namespace reference {

DropResult drop_mnar_each(Matrix& table, const Mode& mode, std::span<const double> rates,
                          SeededRng& rng, CallContext& ctx, const Place& place) {
  auto setup = prepare_each(table, mode, rates, rng, ctx, place);
  if (!setup) return std::unexpected(setup.error());
  const bool gm = std::holds_alternative<Gm>(mode);
  for (std::size_t c = 0; c < table.cols(); ++c) {
    for (std::uint64_t k = 0; k < setup->counts[c]; ++k) {
      // `samples` is empty for MAX and MIN, so it may be indexed only for GM.
      const double sample = gm ? setup->samples[c][k] : 0.0;
      const std::optional<std::size_t> row = select_row(
          table.rows(), [&](std::size_t r) { return setup->may_blank(table, r, c); },
          [&](std::size_t r) { return table(r, c); }, setup->compare, sample);
      if (!row) fail("MNAR: a column ran out of candidates");
      // The NaN takes the cell out of `may_blank` for the next scan. For MAX on 3, 9, 5 with a
      // count of 2, the first scan takes 9 and the second 5; without the write, 9 would be picked
      // twice.
      table(*row, c) = missing_value();
    }
  }
  return {};
}

}  // namespace reference
}  // namespace gapforge::engine
