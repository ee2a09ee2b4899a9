// The out-of-line column picks: the threshold cuts (radix selection by a few reads of the table,
// all jobs in each, no rank kept per row), and the final write of the picks: one row-major pass
// over the table, 64 rows at a time, spread over the pool, one store per blanked cell and one
// bitmap word per column per 64 rows.
#include "engine/fast/column_picks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <type_traits>

#include "engine/pool.hpp"

namespace gapforge::engine::fast {

namespace {

constexpr int kWindowBits = 11;  // histograms of 2048 counters per job stay in cache

// The histogram bits for columns of `rows` cells: no more buckets than about twice the cells (a
// table of many short columns would otherwise hold 8 KiB of counters per column, twice).
int window_bits_for(std::size_t rows) { return std::clamp(static_cast<int>(std::bit_width(rows)) + 1, 4, kWindowBits); }
constexpr std::uint64_t kAll = ~std::uint64_t{0};

// Whether lo <= x <= hi, for lo <= hi, as one unsigned comparison. Written as two, the test may be
// compiled into two branches, the first of which (below the range or not) is a coin toss per row
// in the loops below; as one it is a single branch, rarely taken.
constexpr bool within(std::uint64_t x, std::uint64_t lo, std::uint64_t hi) { return x - lo <= hi - lo; }

// The shift that puts the ranks of [lo, hi] into at most 2^bits buckets of
// (rank >> shift) - (lo >> shift).
int window_shift(std::uint64_t lo, std::uint64_t hi, int bits) {
  if (lo == hi) return 0;
  const int top = 63 - std::countl_zero(lo ^ hi);  // the highest bit in which they differ
  return std::max(0, top + 1 - bits);
}

// Where one job's selection stands. The candidates ranked in [lo, hi] are in play: every one
// ranked below lo is taken, and the last pick is the one at 0-based place k among those in play
// (in rank order). A histogram read counts the ranks in play that fall into the window
// [wlo, whi] by bucket, and those below and above it.
struct Narrowing {
  enum class Step { Histogram, Collect, Done } step = Step::Histogram;
  std::uint64_t picks = 0;  // min(job.picks, candidates), known after the first read
  std::uint64_t lo = 0, hi = kAll, k = 0, in_play = 0;
  std::uint64_t wlo = 0, whi = kAll;
  int bits = kWindowBits;  // of the histograms (window_bits_for)
  int shift = 64 - kWindowBits;
  // Done: every candidate ranked below `threshold` is taken, and the first `equal_taken` at it
  // (in row order); with take_all every candidate.
  std::uint64_t threshold = 0;
  std::uint64_t equal_taken = 0;
  bool take_all = false;

  std::size_t buckets() const { return static_cast<std::size_t>((whi >> shift) - (wlo >> shift)) + 1; }

  // From the ranks in play, the step that narrows them next: done when they are all equal,
  // collected in the last read when few, else a histogram over their whole range.
  void plan(std::uint64_t collect_at_most) {
    if (lo == hi) {
      step = Step::Done;
      threshold = lo;
      equal_taken = k + 1;
    } else if (in_play <= collect_at_most) {
      step = Step::Collect;
    } else {
      step = Step::Histogram;
      wlo = lo;
      whi = hi;
      shift = window_shift(lo, hi, bits);
    }
  }
};

// What one read gathers for one job.
struct Tally {
  std::uint64_t under = 0, over = 0;                     // in play, below and above the window
  std::uint64_t lo = kAll, hi = 0;                       // the range of those in the window
  std::vector<std::uint32_t> histogram;                  // those in the window, by bucket
  std::vector<KeyRow> collected;                         // the last read: (rank, row) in play

  void merge(Tally& other) {
    under += other.under;
    over += other.over;
    lo = std::min(lo, other.lo);
    hi = std::max(hi, other.hi);
    for (std::size_t b = 0; b < other.histogram.size(); ++b) histogram[b] += other.histogram[b];
    collected.insert(collected.end(), other.collected.begin(), other.collected.end());
  }
};

// The rows of one job within a block of the table: whether row r is a candidate (its target cell
// present and not protected) and its rank. Both are plain expressions, so that a visit can
// combine them without branches.
template <class RankOf>
struct JobRows {
  const double* data;
  std::size_t cols, value_col, target_col;
  const std::size_t* guarded;
  RankOf rank_of;

  bool candidate(std::size_t r) const {
    return !std::isnan(data[r * cols + target_col]) & (guarded == nullptr || guarded[r] != target_col);
  }
  std::uint64_t rank(std::size_t r) const { return rank_of(data[r * cols + value_col]); }
};

// Calls f with the JobRows of `job` (its rank function resolved once).
template <class F>
void visit_rows(const Matrix& table, const ThresholdJob& job, const F& f) {
  job.rule.visit([&](const auto& rank_of) {
    f(JobRows<std::decay_t<decltype(rank_of)>>{table.data(), table.cols(), job.value_col, job.target_col,
                                               job.protected_cols, rank_of});
  });
}

// One row-major read of the table for the jobs marked in `reading`, 64 rows at a time with every
// job through them before the next (so each cache line is read once for all jobs), rows split over
// the pool: visit(local, j, base, end, rows) for every job j and block of rows [base, end) (base a
// multiple of 64, end - base at most 64), where `rows` is the job's JobRows and `local` the task's
// own Tally of job j (a copy of tallies[j] as handed in, so with its histogram's size); the tasks'
// tallies are merged into `tallies` at their end.
template <class Visit>
void read_ranks(const Matrix& table, std::span<const ThresholdJob> jobs, const std::vector<char>& reading,
                std::vector<Tally>& tallies, const Poll& poll, const Visit& visit) {
  const std::size_t rows = table.rows();
  const std::size_t count = jobs.size();
  const std::size_t chunks = (rows + kChunkRows - 1) / kChunkRows;
  std::mutex merge;
  parallel_for(chunks, 1, [&](std::size_t first, std::size_t last) {
    std::vector<Tally> local(count);
    for (std::size_t j = 0; j < count; ++j) local[j].histogram.assign(tallies[j].histogram.size(), 0);
    for (std::size_t chunk = first; chunk < last; ++chunk) {
      poll();
      const std::size_t lo = chunk * kChunkRows, hi = std::min(rows, lo + kChunkRows);
      for (std::size_t base = lo; base < hi; base += 64) {
        const std::size_t end = std::min(hi, base + 64);
        // The jobs read the block column by column: the rows two blocks ahead are asked for
        // while this one is read.
        if (base + 3 * 64 <= hi) prefetch_rows(table, base + 2 * 64, 64);
        for (std::size_t j = 0; j < count; ++j) {
          if (!reading[j]) continue;
          visit_rows(table, jobs[j], [&](const auto& job_rows) { visit(local[j], j, base, end, job_rows); });
        }
      }
    }
    std::lock_guard lock(merge);
    for (std::size_t j = 0; j < count; ++j) {
      if (reading[j]) tallies[j].merge(local[j]);
    }
  });
}

// The window of each job's first histogram, from the ranks of evenly spaced sample rows: a few
// standard deviations of the sampled quantile around where the last pick is expected, so that
// the bucket it falls into is small enough to collect. Only a guess: ranks outside it are counted
// below or above, and a wrong guess costs one more read, never a wrong result. The sample rows are
// read once for all jobs (each is a cache miss of its own).
void guess_windows(const Matrix& table, std::span<const ThresholdJob> jobs, std::span<Narrowing> state) {
  const std::size_t rows = table.rows();
  const std::size_t samples = std::min(rows, kGuessSamples);
  std::vector<std::vector<std::uint64_t>> ranks(jobs.size());
  for (auto& mine : ranks) mine.reserve(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const std::size_t r = i * rows / samples;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      visit_rows(table, jobs[j], [&](const auto& job_rows) {
        if (job_rows.candidate(r)) ranks[j].push_back(job_rows.rank(r));
      });
    }
  }
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    std::vector<std::uint64_t>& mine = ranks[j];
    if (mine.empty()) continue;  // the whole range
    Narrowing& n = state[j];
    const double m = static_cast<double>(mine.size());
    const double present = m * static_cast<double>(rows) / static_cast<double>(samples);
    const double p = std::clamp((static_cast<double>(jobs[j].picks) - 0.5) / present, 0.0, 1.0);
    const double margin = 4.0 * std::sqrt(m * p * (1.0 - p)) + 8.0;
    const double first = p * m - margin, last = p * m + margin;
    // The two sampled ranks at those places (selected, not sorted: the rest is never looked at).
    const auto at = [&](std::size_t place) {
      std::nth_element(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(place), mine.end());
      return mine[place];
    };
    n.wlo = first <= 0.0 ? 0 : at(static_cast<std::size_t>(first));
    n.whi = last >= m - 1.0 ? kAll : at(static_cast<std::size_t>(std::ceil(last)));
    n.shift = window_shift(n.wlo, n.whi, n.bits);
  }
}

// After a histogram read: where place k lies (below the window, in one of its buckets, or above
// it); the ranks in play narrow to that part.
void narrow(Narrowing& n, const Tally& t, std::uint64_t collect_at_most) {
  std::uint64_t in_window = 0;
  for (const std::uint32_t c : t.histogram) in_window += c;
  if (n.k < t.under) {
    n.hi = n.wlo - 1;
    n.in_play = t.under;
  } else if (n.k >= t.under + in_window) {
    n.k -= t.under + in_window;
    n.lo = n.whi + 1;
    n.in_play = t.over;
  } else {
    n.k -= t.under;
    std::size_t bucket = 0;
    while (n.k >= t.histogram[bucket]) n.k -= t.histogram[bucket++];
    const std::uint64_t first = ((n.wlo >> n.shift) + bucket) << n.shift;
    const std::uint64_t last = first + ((std::uint64_t{1} << n.shift) - 1);
    n.in_play = t.histogram[bucket];
    n.lo = std::max({first, t.lo, n.wlo});
    n.hi = std::min({last, t.hi, n.whi});
  }
  n.plan(collect_at_most);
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

// Every job's selection before the first read: all ranks in play, the first window guessed.
std::vector<Narrowing> start_narrowing(const Matrix& table, std::span<const ThresholdJob> jobs) {
  std::vector<Narrowing> state(jobs.size());
  for (Narrowing& n : state) {
    n.bits = window_bits_for(table.rows());
    n.shift = 64 - n.bits;
  }
  guess_windows(table, jobs, state);
  return state;
}

// One histogram read for the jobs marked in `reading`: each job's ranks in play counted into the
// buckets of its window, or below or above it. Returns the tallies, by job.
std::vector<Tally> read_histograms(const Matrix& table, std::span<const ThresholdJob> jobs,
                                   std::span<const Narrowing> state, const std::vector<char>& reading,
                                   const Poll& poll) {
  std::vector<Tally> tallies(jobs.size());
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    if (reading[j]) tallies[j].histogram.assign(state[j].buckets(), 0);
  }
  read_ranks(table, jobs, reading, tallies, poll,
             [&](Tally& t, std::size_t j, std::size_t base, std::size_t end, const auto& rows) {
    // Below or above the window is counted without a branch (which side is a coin toss per
    // row); the window itself is narrow, so the branch into it is rarely taken.
    const Narrowing& n = state[j];
    const std::uint64_t lo = n.lo, hi = n.hi, wlo = n.wlo, whi = n.whi;
    const int shift = n.shift;
    const std::uint64_t first_bucket = wlo >> shift;
    std::uint64_t under = 0, over = 0;
    const auto tally_rank = [&](std::uint64_t rank, bool in_play) {
      under += in_play & (rank < wlo);
      over += in_play & (rank > whi);
      if (in_play & within(rank, wlo, whi)) {
        ++t.histogram[static_cast<std::size_t>((rank >> shift) - first_bucket)];
        t.lo = std::min(t.lo, rank);
        t.hi = std::max(t.hi, rank);
      }
    };
    if (lo == 0 && hi == kAll) {  // the first read: every candidate is in play
      for (std::size_t r = base; r < end; ++r) tally_rank(rows.rank(r), rows.candidate(r));
    } else {
      for (std::size_t r = base; r < end; ++r) {
        const std::uint64_t rank = rows.rank(r);
        const bool candidate = rows.candidate(r);
        tally_rank(rank, candidate & within(rank, lo, hi));
      }
    }
    t.under += under;
    t.over += over;
  });
  return tallies;
}

// Everything a read counted: after the first read, with every candidate in play, the job's
// candidates.
std::uint64_t counted(const Tally& t) {
  std::uint64_t total = t.under + t.over;
  for (const std::uint32_t c : t.histogram) total += c;
  return total;
}

// After the first read: the job's picks, at most its candidates. A job that takes none or all of
// them is done; false then.
bool settle(Narrowing& n, std::uint64_t wanted, std::uint64_t candidates) {
  n.picks = std::min(wanted, candidates);
  if (n.picks == 0 || n.picks == candidates) {
    n.step = Narrowing::Step::Done;  // none taken (threshold 0, none at it), or all
    n.take_all = n.picks > 0;
    return false;
  }
  n.k = n.picks - 1;
  return true;
}

// Histogram reads, every job that still needs one in each, until each job's ranks in play are all
// equal or few enough to collect in the last read. The first read also counts the candidates
// (every rank is in play then), which settles how many picks there are (see SettlePicks).
void narrow_by_histograms(const Matrix& table, std::span<ThresholdJob> jobs, std::span<Narrowing> state,
                          const Poll& poll, const SettlePicks& settle_picks) {
  // Ranks in play are collected (12 bytes each) once at most this many are left of a job's.
  const std::uint64_t collect_at_most = std::max<std::uint64_t>(4096, table.rows() / 32);
  std::vector<char> reading(jobs.size());
  for (bool first = true;; first = false) {
    bool any = false;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      reading[j] = state[j].step == Narrowing::Step::Histogram;
      any |= reading[j] != 0;
    }
    if (!any) return;
    const std::vector<Tally> tallies = read_histograms(table, jobs, state, reading, poll);
    if (first) {
      // Every job was read, with every candidate in play.
      std::vector<std::uint64_t> candidates(jobs.size());
      for (std::size_t j = 0; j < jobs.size(); ++j) candidates[j] = counted(tallies[j]);
      if (settle_picks) settle_picks(candidates);
      for (std::size_t j = 0; j < jobs.size(); ++j) reading[j] = settle(state[j], jobs[j].picks, candidates[j]);
    }
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (reading[j]) narrow(state[j], tallies[j], collect_at_most);
    }
  }
}

// What the last read leaves, by job: whether it was read (it takes a candidate), the ranks in play
// it collected, and its rows at the threshold.
struct LastRead {
  std::vector<char> reading;
  std::vector<Tally> tallies;
  std::vector<RowBits> at_threshold;
};

// The last read: every job's candidates ranked below its threshold (or below its ranks in play)
// are chosen; those at the threshold are marked, or the ranks in play collected, to take the
// earliest of them. A task writes whole words of its own rows only.
LastRead mark_below_thresholds(const Matrix& table, std::span<ThresholdJob> jobs, std::span<const Narrowing> state,
                               const Poll& poll) {
  const std::size_t words = (table.rows() + 63) / 64;
  LastRead last{std::vector<char>(jobs.size()), std::vector<Tally>(jobs.size()), std::vector<RowBits>(jobs.size())};
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const Narrowing& n = state[j];
    last.reading[j] = n.picks > 0;
    jobs[j].chosen.assign(words, 0);
    if (!last.reading[j] && jobs[j].ordered != nullptr) jobs[j].ordered->clear();
    if (last.reading[j] && n.step == Narrowing::Step::Done && !n.take_all) last.at_threshold[j].assign(words, 0);
  }
  read_ranks(table, jobs, last.reading, last.tallies, poll,
             [&](Tally& t, std::size_t j, std::size_t base, std::size_t end, const auto& rows) {
    // The block's marks are gathered in a word each and stored once.
    const Narrowing& n = state[j];
    std::uint64_t chosen = 0, at = 0;
    if (n.step == Narrowing::Step::Collect) {
      const std::uint64_t lo = n.lo, hi = n.hi;
      for (std::size_t r = base; r < end; ++r) {
        const std::uint64_t rank = rows.rank(r);
        const bool candidate = rows.candidate(r);
        chosen |= static_cast<std::uint64_t>(candidate & (rank < lo)) << (r - base);
        if (candidate & within(rank, lo, hi)) t.collected.push_back(KeyRow{rank, static_cast<std::uint32_t>(r)});
      }
    } else if (n.take_all) {
      for (std::size_t r = base; r < end; ++r) chosen |= std::uint64_t{rows.candidate(r)} << (r - base);
    } else {
      const std::uint64_t threshold = n.threshold;
      for (std::size_t r = base; r < end; ++r) {
        const std::uint64_t rank = rows.rank(r);
        const bool candidate = rows.candidate(r);
        chosen |= static_cast<std::uint64_t>(candidate & (rank < threshold)) << (r - base);
        at |= static_cast<std::uint64_t>(candidate & (rank == threshold)) << (r - base);
      }
    }
    jobs[j].chosen[base / 64] |= chosen;
    if (at != 0) last.at_threshold[j][base / 64] |= at;
  });
  return last;
}

// After the last read, for a job that takes a candidate: the earliest of the collected ranks in
// play (rank, then row), or of the rows at the threshold, join its chosen rows; a job that wants
// its rows in pick order gets them listed instead.
void take_earliest(const Matrix& table, ThresholdJob& job, const Narrowing& n, std::vector<KeyRow>& in_play,
                   RowBits& at_threshold) {
  RowBits& chosen = job.chosen;
  if (n.step == Narrowing::Step::Collect) {
    if (in_play.size() != n.in_play) fail("select_thresholds: the ranks in play changed between reads");
    const auto before = [](const KeyRow& a, const KeyRow& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; };
    const auto end = in_play.begin() + static_cast<std::ptrdiff_t>(n.k + 1);
    std::nth_element(in_play.begin(), end - 1, in_play.end(), before);
    for (auto it = in_play.begin(); it != end; ++it) chosen[it->row / 64] |= std::uint64_t{1} << (it->row % 64);
  } else if (!n.take_all) {
    keep_first_bits(at_threshold, n.equal_taken);
    for (std::size_t w = 0; w < chosen.size(); ++w) chosen[w] |= at_threshold[w];
    at_threshold = {};
  }
  if (job.ordered != nullptr) {
    list_in_pick_order(table, job, chosen);
    chosen = {};
  }
}

}  // namespace

void select_thresholds(const Matrix& table, std::span<ThresholdJob> jobs, const Poll& poll,
                       const SettlePicks& settle_picks) {
  const std::size_t rows = table.rows();
  if (jobs.empty() || rows == 0) {
    if (settle_picks) settle_picks(std::vector<std::uint64_t>(jobs.size(), 0));
    for (ThresholdJob& job : jobs) job.chosen.assign((rows + 63) / 64, 0);
    return;
  }
  std::vector<Narrowing> state = start_narrowing(table, jobs);
  narrow_by_histograms(table, jobs, state, poll, settle_picks);
  LastRead last = mark_below_thresholds(table, jobs, state, poll);
  parallel_for(jobs.size(), 1, [&](std::size_t first, std::size_t end) {
    for (std::size_t j = first; j < end; ++j) {
      if (last.reading[j]) take_earliest(table, jobs[j], state[j], last.tallies[j].collected, last.at_threshold[j]);
    }
  });
}

void blank_rows(Matrix& table, std::span<const ColumnBlanks> blanks) {
  const std::size_t words = (table.rows() + 63) / 64;
  const double missing = missing_value();
  parallel_for(words, kRowsPerTask / 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t w = begin; w < end; ++w) {
      if (w + 2 < end) prefetch_rows(table, (w + 2) * 64, 64);  // written column by column
      for (const ColumnBlanks& blank : blanks) {
        for (std::uint64_t word = blank.rows[w]; word != 0; word &= word - 1) {
          table(w * 64 + static_cast<std::size_t>(std::countr_zero(word)), blank.col) = missing;
        }
      }
    }
  });
}

}  // namespace gapforge::engine::fast
