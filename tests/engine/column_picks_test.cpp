// The threshold cuts of column_picks.hpp against a plain sort of each column's candidates.
#include "engine/fast/column_picks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/order_stats.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine::fast {
namespace {

TEST(SelectThresholds, CutsMatchASortOnTallColumns) {
  // Tall enough that the cuts narrow by histograms before collecting (more than rows / 32 ranks in
  // play), on values that make them take every route: spread, a few distinct values, 0/1, values
  // that differ only in their last bits, a wrong first guess, and NaNs that make rows no candidate.
  constexpr std::size_t kRows = 100000;
  static_assert(kRows > kGuessSamples, "the sample rows that guess the windows must be a strict subset");
  const struct {
    const char* name;
    double (*value)(SeededRng&, std::size_t);
  } shapes[] = {
      {"uniform", [](SeededRng& rng, std::size_t) { return rng.next_f64(); }},
      {"0/1", [](SeededRng& rng, std::size_t) { return static_cast<double>(rng.below(2)); }},
      {"seven values", [](SeededRng& rng, std::size_t) { return static_cast<double>(rng.below(7)) - 3.0; }},
      {"last bits", [](SeededRng& rng, std::size_t) {
         return std::bit_cast<double>(std::bit_cast<std::uint64_t>(1000.0) + rng.below(5000));
       }},
      // The evenly spaced rows that guess each cut's first window hold a value no other row
      // has: the guess is wrong, and the cut must find the threshold outside it.
      {"misleading sample rows", [](SeededRng& rng, std::size_t r) {
         const std::size_t i = r * kGuessSamples / kRows;
         const bool sampled = i * kRows / kGuessSamples == r || (i + 1) * kRows / kGuessSamples == r;
         return sampled ? 100.0 : rng.next_f64();
       }},
      {"with NaNs and zeros", [](SeededRng& rng, std::size_t i) {
         return i % 5 == 0 ? std::numeric_limits<double>::quiet_NaN() : i % 7 == 0 ? -0.0 : rng.next_f64() - 0.5;
       }},
  };
  for (const auto& shape : shapes) {
    SeededRng rng = SeededRng::from_seed(7);
    Matrix table(kRows, 2);
    std::vector<std::size_t> protected_cols(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      table(r, 0) = shape.value(rng, r);
      table(r, 1) = shape.value(rng, r + 1);
      protected_cols[r] = rng.below(2);
    }
    const RankRule rules[] = {{RankRule::Kind::Largest}, {RankRule::Kind::Smallest}, {RankRule::Kind::Nearest, 0.3}};
    for (const RankRule& rule : rules) {
      for (const std::uint64_t picks : {std::uint64_t{1}, std::uint64_t{kRows / 5}, std::uint64_t{kRows / 2 - 3},
                                        std::uint64_t{kRows}}) {
        std::vector<std::uint32_t> listed;
        std::vector<ThresholdJob> jobs = {
            ThresholdJob{0, 0, picks, rule, protected_cols.data()},  // MNAR: the column itself
            ThresholdJob{0, 1, picks, rule, nullptr, &listed},       // MAR: a driver, rows in order
        };
        select_thresholds(table, jobs, Poll{});
        for (std::size_t j = 0; j < jobs.size(); ++j) {
          std::vector<KeyRow> expected;
          rule.visit([&](const auto& rank_of) {
            for (std::size_t r = 0; r < kRows; ++r) {
              const bool candidate = !std::isnan(table(r, jobs[j].target_col)) &&
                                     (jobs[j].protected_cols == nullptr || protected_cols[r] != jobs[j].target_col);
              if (candidate) expected.push_back(KeyRow{rank_of(table(r, 0)), static_cast<std::uint32_t>(r)});
            }
          });
          std::stable_sort(expected.begin(), expected.end(), [](const KeyRow& a, const KeyRow& b) { return a.key < b.key; });
          expected.resize(std::min<std::size_t>(expected.size(), picks));
          std::vector<std::uint32_t> expected_rows;
          for (const KeyRow& item : expected) expected_rows.push_back(item.row);
          const std::string what = std::string(shape.name) + " rule " + std::to_string(static_cast<int>(rule.kind)) +
                                   " picks " + std::to_string(picks) + " job " + std::to_string(j);
          if (jobs[j].ordered != nullptr) {
            EXPECT_EQ(listed, expected_rows) << what;
            continue;
          }
          std::sort(expected_rows.begin(), expected_rows.end());
          std::vector<std::uint32_t> got;
          for (std::size_t w = 0; w < jobs[j].chosen.size(); ++w) {
            for (std::uint64_t word = jobs[j].chosen[w]; word != 0; word &= word - 1) {
              got.push_back(static_cast<std::uint32_t>(w * 64 + std::countr_zero(word)));
            }
          }
          EXPECT_EQ(got, expected_rows) << what;
        }
      }
    }
  }
}

}  // namespace
}  // namespace gapforge::engine::fast
