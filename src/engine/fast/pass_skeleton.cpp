// The out-of-line steps of the fast passes' skeleton: the candidate counts, forming the samples and
// the final write.
#include "engine/fast/pass_skeleton.hpp"

#include <cmath>
#include <mutex>

#include "engine/common.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine::fast {
std::vector<std::uint64_t> count_candidates(const Matrix& table, const std::size_t* protected_cols) {
  const std::size_t cols = table.cols();
  std::vector<std::uint64_t> counts(cols, 0);
  std::mutex merge;
  parallel_for(table.rows(), kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    // Each task tallies into its own vector, so the shared counts are locked once per task rather
    // than once per cell.
    std::vector<std::uint64_t> local(cols, 0);
    for (std::size_t r = begin; r < end; ++r) {
      const double* row = table.data() + r * cols;
      for (std::size_t c = 0; c < cols; ++c) local[c] += !std::isnan(row[c]);
      // Takes back what the loop above just added for this row: 1 if the protected cell is
      // present, 0 if it is NaN, so the unsigned tally cannot wrap below zero.
      if (protected_cols != nullptr) local[protected_cols[r]] -= !std::isnan(row[protected_cols[r]]);
    }
    std::lock_guard lock(merge);
    for (std::size_t c = 0; c < cols; ++c) counts[c] += local[c];
  });
  return counts;
}

void Schedule::form_samples() {
  // Each index is formed by one task alone, so no lock is needed; without GM samples the range is
  // empty.
  parallel_for(samples.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) samples[i].form();
  });
}

DropResult write_out(Matrix& table, std::span<const ColumnBlanks> blanks, const Schedule& schedule) {
  // Comes before both checks, so a pass that stopped short still leaves its picked cells blanked.
  blank_rows(table, blanks);
  if (schedule.nan_sample) fail("Sample is nan");
  if (schedule.stopped) return std::unexpected(*schedule.stopped);
  return {};
}

}  // namespace gapforge::engine::fast
