// The fast pickers against the literal scan (select_row): NearestPicker (GM) and RankPicker (MAX,
// MIN) on awkward values, with driver values turning into the blanking NaN between picks.
#include "engine/fast/pickers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/common.hpp"
#include "engine/fast/column_picks.hpp"
#include "engine/order_stats.hpp"
#include "test_tables.hpp"

namespace gapforge::engine::fast {
namespace {

using test_tables::kInf;
using test_tables::kNanBits;
using test_tables::nan_of_kind;

// The literal rule: candidates in row order, a later one replaces the best only on Greater.
std::optional<std::uint32_t> scan(const std::vector<double>& values, const std::vector<char>& alive,
                                  Comparator compare, double sample) {
  const auto best = select_row(
      values.size(), [&](std::size_t r) { return alive[r] != 0; }, [&](std::size_t r) { return values[r]; },
      compare, sample);
  if (!best) return std::nullopt;
  return static_cast<std::uint32_t>(*best);
}

std::vector<KeyRow> ordered(const std::vector<double>& values, const std::vector<char>& candidate,
                            std::uint64_t (*key_of)(double)) {
  std::vector<KeyRow> items;
  for (std::size_t r = 0; r < values.size(); ++r) {
    if (candidate[r]) items.push_back(KeyRow{key_of(values[r]), static_cast<std::uint32_t>(r)});
  }
  std::vector<KeyRow> scratch;
  radix_sort(items, scratch);
  return items;
}

double awkward_value(SeededRng& rng) {
  const double palette[] = {-kInf, kInf, -0.0, 0.0, 1.0, -1.0, 2.5, 1e308, -1e308, 1e-320,
                            1e154, 3e154, 0.1, 0.30000000000000004, std::nan("")};
  switch (rng.below(4)) {
    case 0: return palette[rng.below(std::size(palette))];
    case 1: return nan_of_kind(rng.below(std::size(kNanBits)));
    default: return (rng.next_f64() - 0.5) * 8.0;
  }
}

// A column of 1 to 60 awkward values, about four in five of them candidates ("alive").
struct Column {
  std::vector<double> values;
  std::vector<char> alive;
};

Column awkward_column(SeededRng& rng) {
  const std::size_t n = 1 + rng.below(60);
  Column column{std::vector<double>(n), std::vector<char>(n)};
  for (std::size_t r = 0; r < n; ++r) {
    column.values[r] = awkward_value(rng);
    column.alive[r] = rng.below(5) != 0;
  }
  return column;
}

// One time in `one_in`, a row's driver value turns into the blanking NaN (as a blanked driver
// cell does in MAR), and the picker is told when the row is a candidate with a number there.
template <class Picker>
void maybe_turn_missing(Column& column, SeededRng& rng, std::uint32_t one_in, Picker& picker) {
  if (rng.below(one_in) != 0) return;
  const std::uint32_t row = rng.below(static_cast<std::uint32_t>(column.values.size()));
  if (column.alive[row] && !std::isnan(column.values[row])) {
    column.values[row] = missing_value();
    picker.turn_missing(row);
  }
}

TEST(Pickers, NearestPickerAgreesWithTheScanOnAwkwardValues) {
  // Values and samples from a palette of troublemakers: infinite samples, distances that overflow
  // or round to equal, NaN values of both signs, and driver values turning NaN between picks.
  // One picker and one candidate list serve every case, as a pool task reuses them.
  NearestPicker picker;
  NearestCandidates candidates;
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    SeededRng rng = SeededRng::from_seed(seed);
    Column column = awkward_column(rng);
    const std::size_t n = column.values.size();
    std::vector<double> samples;
    for (int i = 0; i < 80; ++i) {
      double s = awkward_value(rng);
      while (std::isnan(s)) s = awkward_value(rng);
      samples.push_back(s);
    }
    candidates.clear();
    for (std::size_t r = 0; r < n; ++r) {
      if (column.alive[r]) candidates.add(column.values[r], static_cast<std::uint32_t>(r));
    }
    picker.reset(candidates, n, samples.front(), true);
    for (const double s : samples) {
      maybe_turn_missing(column, rng, 4, picker);
      const auto expected = scan(column.values, column.alive, &nearest_to_sample, s);
      const auto actual = picker.pick(s);
      ASSERT_EQ(actual, expected) << "seed " << seed << " sample " << s;
      if (expected) column.alive[*expected] = 0;
    }
  }
}

// A column of a few thousand values, so that the ordering places them by groups of buckets and
// finer indexes: spread evenly, crowded into a sliver of the range beside a few far values (one
// index then holds hundreds), or a handful of distinct values (long runs of ties); some
// infinities and NaNs among them.
Column large_column(SeededRng& rng, int shape) {
  const std::size_t n = 1500 + rng.below(20000);
  Column column{std::vector<double>(n), std::vector<char>(n)};
  for (std::size_t r = 0; r < n; ++r) {
    const double u = rng.next_f64();
    switch (shape) {
      case 0: column.values[r] = (u - 0.5) * 100.0; break;
      case 1: column.values[r] = rng.below(50) == 0 ? (u - 0.5) * 2e6 : 1.0 + u * 1e-9; break;
      default: column.values[r] = static_cast<double>(rng.below(7)) - 3.0; break;
    }
    if (rng.below(200) == 0) column.values[r] = awkward_value(rng);
    column.alive[r] = rng.below(10) != 0;
  }
  return column;
}

TEST(Pickers, NearestPickerAgreesWithTheScanOnLargeColumns) {
  // One picker and one candidate list pass their storage from column to column, as in a pool
  // task; every other column has driver values turning NaN between picks.
  NearestPicker picker;
  NearestCandidates candidates;
  for (std::uint64_t seed = 0; seed < 12; ++seed) {
    SeededRng rng = SeededRng::from_seed(1000 + seed);
    Column column = large_column(rng, static_cast<int>(seed % 3));
    const std::size_t n = column.values.size();
    const bool dynamic = seed % 2 == 1;
    std::vector<double> samples;
    for (int i = 0; i < 300; ++i) {
      double s = rng.below(8) == 0 ? awkward_value(rng) : column.values[rng.below(static_cast<std::uint32_t>(n))] + (rng.next_f64() - 0.5) * 1e-9;
      while (std::isnan(s)) s = awkward_value(rng);
      samples.push_back(s);
    }
    picker.lend_storage(candidates);
    for (std::size_t r = 0; r < n; ++r) {
      if (column.alive[r]) candidates.add(column.values[r], static_cast<std::uint32_t>(r));
    }
    picker.reset(candidates, n, samples.front(), dynamic);
    for (const double s : samples) {
      if (dynamic) maybe_turn_missing(column, rng, 4, picker);
      const auto expected = scan(column.values, column.alive, &nearest_to_sample, s);
      const auto actual = picker.pick(s);
      ASSERT_EQ(actual, expected) << "seed " << seed << " sample " << s;
      if (expected) column.alive[*expected] = 0;
    }
  }
}

TEST(Pickers, RankPickerAgreesWithTheScanInMaxAndMin) {
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    for (const bool largest : {true, false}) {
      SeededRng rng = SeededRng::from_seed(seed);
      Column column = awkward_column(rng);
      std::vector<KeyRow> items =
          ordered(column.values, column.alive, largest ? +[](double v) { return ~order_bits(v); } : &order_bits);
      RankPicker picker(std::move(items), column.values.size(), true, pick_rank(missing_value(), largest));
      for (int i = 0; i < 70; ++i) {
        maybe_turn_missing(column, rng, 3, picker);
        const auto expected = scan(column.values, column.alive, largest ? &larger_value : &smaller_value, 0.0);
        const auto actual = picker.pick();
        ASSERT_EQ(actual, expected) << "seed " << seed << (largest ? " MAX" : " MIN");
        if (expected) column.alive[*expected] = 0;
      }
    }
  }
}

}  // namespace
}  // namespace gapforge::engine::fast
