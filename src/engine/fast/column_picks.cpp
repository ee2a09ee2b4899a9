// The out-of-line column picks: the threshold cut of one job (a radix selection over its ranks,
// then one pass over its rows), and the final write of the picks: one row-major pass over the
// table, 64 rows at a time, spread over the pool, one store per blanked cell and one bitmap word
// per column per 64 rows.
#include "engine/fast/column_picks.hpp"

#include <algorithm>
#include <bit>

#include "engine/pool.hpp"

namespace gapforge::engine::fast {

void take_first_ranked(ThresholdJob& job, const RankedRows& ranked, std::size_t rows) {
  const std::size_t words = (rows + 63) / 64;
  const std::span<const std::uint64_t> keys = ranked.ranks;
  const RowBits& candidates = ranked.candidates;
  std::uint64_t present = 0;
  for (const std::uint64_t word : candidates) present += static_cast<std::uint64_t>(std::popcount(word));
  const std::uint64_t picks = std::min<std::uint64_t>(job.picks, present);
  // Rows that are no candidate rank last, so below the candidates' count the k-th smallest of
  // all rows is the k-th smallest candidate. Taken: every candidate below the cut and the
  // earliest ones at it.
  Threshold cut{kNoCandidate, picks};
  if (picks < present) cut = smallest_threshold(keys, picks);
  std::vector<KeyRow> in_order;
  if (job.ordered != nullptr) {
    in_order.reserve(picks);
  } else {
    job.chosen.assign(words, 0);
  }
  for (std::size_t w = 0; w < words; ++w) {
    const std::size_t end = std::min(rows, w * 64 + 64);
    std::uint64_t taken = 0;
    for (std::size_t r = w * 64; r < end; ++r) {
      const std::uint64_t rank = keys[r];
      bool take = rank < cut.threshold;
      if (rank == cut.threshold && cut.equal_taken > 0 && (candidates[w] >> (r % 64) & 1)) {
        --cut.equal_taken;
        take = true;
      }
      taken |= std::uint64_t{take} << (r % 64);
    }
    taken &= candidates[w];
    if (job.ordered == nullptr) {
      job.chosen[w] = taken;
      continue;
    }
    for (; taken != 0; taken &= taken - 1) {
      const std::size_t r = w * 64 + static_cast<std::size_t>(std::countr_zero(taken));
      in_order.push_back(KeyRow{keys[r], static_cast<std::uint32_t>(r)});
    }
  }
  if (job.ordered != nullptr) {
    std::vector<KeyRow> scratch;
    radix_sort(in_order, scratch);
    job.ordered->clear();
    for (const KeyRow& item : in_order) job.ordered->push_back(item.row);
  }
}

void blank_rows(Matrix& table, std::span<const ColumnBlanks> blanks) {
  const std::size_t words = (table.rows() + 63) / 64;
  const double missing = missing_value();
  constexpr std::size_t kWordsPerTask = 256;  // 16384 rows
  parallel_for(words, kWordsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t w = begin; w < end; ++w) {
      for (const ColumnBlanks& blank : blanks) {
        for (std::uint64_t word = blank.rows[w]; word != 0; word &= word - 1) {
          table(w * 64 + static_cast<std::size_t>(std::countr_zero(word)), blank.col) = missing;
        }
      }
    }
  });
}

}  // namespace gapforge::engine::fast
