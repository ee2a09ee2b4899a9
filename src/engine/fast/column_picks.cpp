// The out-of-line column picks: the threshold cuts (radix selection by a few reads of the table,
// all jobs in each, no rank kept per row), and the final write of the picks: one row-major pass
// over the table, 64 rows at a time, spread over the pool, one store per blanked cell and one
// bitmap word per column per 64 rows.
#include "engine/fast/column_picks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

#include "engine/pool.hpp"

namespace gapforge::engine::fast {

namespace {

constexpr int kWindowBits = 11;  // histograms of 2048 counters per job stay in cache

// Where one job's selection stands. The candidates ranked in [lo, hi] are still in play; the last
// pick is the one at 0-based place k among them (in rank order).
struct Narrowing {
  enum class Step { Histogram, Collect, Done } step = Step::Histogram;
  std::uint64_t picks = 0;  // min(job.picks, candidates)
  std::uint64_t lo = 0, hi = 0, k = 0, in_play = 0;
  int shift = 0;  // Histogram: a rank's bucket is (rank >> shift) - (lo >> shift)
  // Done: every candidate ranked below `threshold` is taken, and the first `equal_taken` at it
  // (in row order); with take_all every candidate.
  std::uint64_t threshold = 0;
  std::uint64_t equal_taken = 0;
  bool take_all = false;

  // From the range, count and place in play, the step that narrows it next.
  void plan(std::uint64_t collect_at_most) {
    if (lo == hi) {
      step = Step::Done;
      threshold = lo;
      equal_taken = k + 1;
    } else if (in_play <= collect_at_most) {
      step = Step::Collect;
    } else {
      step = Step::Histogram;
      const int top = 63 - std::countl_zero(lo ^ hi);  // the highest bit in which ranks differ
      shift = std::max(0, top + 1 - kWindowBits);
    }
  }
};

// What one read gathers for one job: the candidates in play, their range, and either a histogram
// or the ranks themselves.
struct Tally {
  std::uint64_t count = 0;
  std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
  std::vector<std::uint64_t> histogram;
  std::vector<std::uint64_t> collected;

  void merge(Tally& other) {
    count += other.count;
    lo = std::min(lo, other.lo);
    hi = std::max(hi, other.hi);
    if (histogram.size() < other.histogram.size()) histogram.resize(other.histogram.size(), 0);
    for (std::size_t b = 0; b < other.histogram.size(); ++b) histogram[b] += other.histogram[b];
    collected.insert(collected.end(), other.collected.begin(), other.collected.end());
  }
};

// One row-major read of the table for the jobs marked in `reading`, 64 rows at a time with every
// job through them before the next (so each cache line is read once for all jobs), rows split over
// the pool: visit(local, j, row, rank) for every candidate row of job j, where `local` is the
// task's own Tally of job j; the tasks' tallies are merged into `tallies` at their end.
template <class Visit>
void read_ranks(const Matrix& table, std::span<const ThresholdJob> jobs, const std::vector<char>& reading,
                std::vector<Tally>& tallies, const std::function<void()>& poll, const Visit& visit) {
  const std::size_t rows = table.rows();
  const std::size_t count = jobs.size();
  const std::size_t chunks = (rows + kChunkRows - 1) / kChunkRows;
  std::mutex merge;
  parallel_for(chunks, 1, [&](std::size_t first, std::size_t last) {
    std::vector<Tally> local(count);
    for (std::size_t chunk = first; chunk < last; ++chunk) {
      poll();
      const std::size_t lo = chunk * kChunkRows, hi = std::min(rows, lo + kChunkRows);
      for (std::size_t base = lo; base < hi; base += 64) {
        const std::size_t end = std::min(hi, base + 64);
        for (std::size_t j = 0; j < count; ++j) {
          if (!reading[j]) continue;
          const double* const data = table.data();
          const std::size_t cols = table.cols();
          const std::size_t value_col = jobs[j].value_col;
          const std::size_t target_col = jobs[j].target_col;
          const std::size_t* const guarded = jobs[j].protected_cols;
          Tally& mine = local[j];
          jobs[j].rule.visit([&](const auto& rank_of) {
            for (std::size_t r = base; r < end; ++r) {
              const double* const row = data + r * cols;
              if (std::isnan(row[target_col]) || (guarded != nullptr && guarded[r] == target_col)) continue;
              visit(mine, j, r, rank_of(row[value_col]));
            }
          });
        }
      }
    }
    std::lock_guard lock(merge);
    for (std::size_t j = 0; j < count; ++j) {
      if (reading[j]) tallies[j].merge(local[j]);
    }
  });
}

// The first `n` set bits of `bits`, in order; the others cleared.
void keep_first_bits(RowBits& bits, std::uint64_t n) {
  for (std::uint64_t& word : bits) {
    const auto ones = static_cast<std::uint64_t>(std::popcount(word));
    if (ones <= n) {
      n -= ones;
      continue;
    }
    std::uint64_t kept = 0;
    for (std::uint64_t w = word; n > 0; w &= w - 1, --n) kept |= w & (~w + 1);
    word = kept;
  }
}

// The chosen rows of `job` listed in pick order (rank, then row), for a job that wants them so.
void list_in_pick_order(const Matrix& table, ThresholdJob& job, const RowBits& chosen) {
  std::vector<KeyRow> in_order;
  job.rule.visit([&](const auto& rank_of) {
    for (std::size_t w = 0; w < chosen.size(); ++w) {
      for (std::uint64_t word = chosen[w]; word != 0; word &= word - 1) {
        const std::size_t r = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
        in_order.push_back(KeyRow{rank_of(table(r, job.value_col)), static_cast<std::uint32_t>(r)});
      }
    }
  });
  std::vector<KeyRow> scratch;
  radix_sort(in_order, scratch);
  job.ordered->clear();
  job.ordered->reserve(in_order.size());
  for (const KeyRow& item : in_order) job.ordered->push_back(item.row);
}

}  // namespace

void select_thresholds(const Matrix& table, std::span<ThresholdJob> jobs, const std::function<void()>& poll) {
  const std::size_t rows = table.rows();
  const std::size_t count = jobs.size();
  if (count == 0 || rows == 0) return;
  // Ranks in play are collected once at most this many (8 bytes each) are left of a job's.
  const std::uint64_t collect_at_most = std::max<std::uint64_t>(4096, rows / 32);
  std::vector<Narrowing> state(count);
  std::vector<char> reading(count, 1);

  // First read: each job's candidates and the range of their ranks.
  {
    std::vector<Tally> tallies(count);
    read_ranks(table, jobs, reading, tallies, poll, [](Tally& t, std::size_t, std::size_t, std::uint64_t rank) {
      ++t.count;
      t.lo = std::min(t.lo, rank);
      t.hi = std::max(t.hi, rank);
    });
    for (std::size_t j = 0; j < count; ++j) {
      Narrowing& n = state[j];
      n.picks = std::min<std::uint64_t>(jobs[j].picks, tallies[j].count);
      if (n.picks == 0 || n.picks == tallies[j].count) {
        n.step = Narrowing::Step::Done;  // none taken (threshold 0, none equal), or all
        n.take_all = n.picks > 0;
        continue;
      }
      n.lo = tallies[j].lo;
      n.hi = tallies[j].hi;
      n.k = n.picks - 1;
      n.in_play = tallies[j].count;
      n.plan(collect_at_most);
    }
  }

  // Narrowing reads, every job that is not done yet in each: a histogram of the 11 bits below
  // the prefix its ranks in play share, or the ranks in play themselves.
  for (;;) {
    bool any = false;
    for (std::size_t j = 0; j < count; ++j) {
      reading[j] = state[j].step != Narrowing::Step::Done;
      any |= reading[j] != 0;
    }
    if (!any) break;
    std::vector<Tally> tallies(count);
    for (std::size_t j = 0; j < count; ++j) {
      if (state[j].step == Narrowing::Step::Collect) tallies[j].collected.reserve(state[j].in_play);
    }
    read_ranks(table, jobs, reading, tallies, poll, [&](Tally& t, std::size_t j, std::size_t, std::uint64_t rank) {
      const Narrowing& n = state[j];
      if (rank < n.lo || rank > n.hi) return;
      ++t.count;
      t.lo = std::min(t.lo, rank);
      t.hi = std::max(t.hi, rank);
      if (n.step == Narrowing::Step::Collect) {
        t.collected.push_back(rank);
        return;
      }
      const std::size_t bucket = static_cast<std::size_t>((rank >> n.shift) - (n.lo >> n.shift));
      if (t.histogram.size() <= bucket) t.histogram.resize(std::size_t{1} << kWindowBits, 0);
      ++t.histogram[bucket];
    });
    for (std::size_t j = 0; j < count; ++j) {
      if (!reading[j]) continue;
      Narrowing& n = state[j];
      Tally& t = tallies[j];
      if (t.count != n.in_play) fail("select_thresholds: the ranks in play changed between reads");
      if (t.lo == t.hi) {  // all in play are equal
        n.lo = n.hi = t.lo;
        n.plan(collect_at_most);
        continue;
      }
      if (n.step == Narrowing::Step::Collect) {
        std::vector<std::uint64_t>& keys = t.collected;
        std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n.k), keys.end());
        n.threshold = keys[n.k];
        std::uint64_t below = 0;
        for (const std::uint64_t key : keys) below += key < n.threshold;
        n.equal_taken = n.k + 1 - below;
        n.step = Narrowing::Step::Done;
        continue;
      }
      // The bucket that holds place k; the ranks in play narrow to it (and to what was seen).
      std::size_t bucket = 0;
      while (n.k >= t.histogram[bucket]) n.k -= t.histogram[bucket++];
      const std::uint64_t first = ((n.lo >> n.shift) + bucket) << n.shift;
      const std::uint64_t last = first + ((std::uint64_t{1} << n.shift) - 1);
      n.in_play = t.histogram[bucket];
      n.lo = std::max(first, t.lo);
      n.hi = std::min(last, t.hi);
      n.plan(collect_at_most);
    }
  }

  // Last read: the candidates below each threshold and those at it (bitmaps; a task writes whole
  // words of its own rows only). Of those at it, the earliest equal_taken are taken.
  const std::size_t words = (rows + 63) / 64;
  std::vector<RowBits> at_threshold(count);
  for (std::size_t j = 0; j < count; ++j) {
    reading[j] = state[j].picks > 0;
    jobs[j].chosen.assign(words, 0);
    if (!reading[j]) {
      if (jobs[j].ordered != nullptr) jobs[j].ordered->clear();
      continue;
    }
    if (!state[j].take_all) at_threshold[j].assign(words, 0);
  }
  std::vector<Tally> unused(count);
  read_ranks(table, jobs, reading, unused, poll, [&](Tally&, std::size_t j, std::size_t r, std::uint64_t rank) {
    const Narrowing& n = state[j];
    const std::uint64_t bit = std::uint64_t{1} << (r % 64);
    if (n.take_all || rank < n.threshold) {
      jobs[j].chosen[r / 64] |= bit;
    } else if (rank == n.threshold) {
      at_threshold[j][r / 64] |= bit;
    }
  });
  parallel_for(count, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; ++j) {
      if (!reading[j]) continue;
      if (!state[j].take_all) {
        keep_first_bits(at_threshold[j], state[j].equal_taken);
        for (std::size_t w = 0; w < words; ++w) jobs[j].chosen[w] |= at_threshold[j][w];
        at_threshold[j] = {};
      }
      if (jobs[j].ordered != nullptr) {
        list_in_pick_order(table, jobs[j], jobs[j].chosen);
        jobs[j].chosen = {};
      }
    }
  });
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
