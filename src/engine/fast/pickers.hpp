// The selection rule without scans: a column's candidates are ordered once, and each pick takes
// the candidate a full scan would take, in O(1) amortised (MAX, MIN) or about O(log n) (GM) time.
// Both pickers also follow driver values that turn into the blanking NaN during a MAR call.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <queue>
#include <span>
#include <vector>

#include "engine/context.hpp"
#include "engine/fast/alive_set.hpp"
#include "engine/large_buffer.hpp"
#include "engine/order_stats.hpp"

namespace gapforge::engine::fast {

// A candidate's standing for one pick: the scan keeps the lowest (key, row), so ties keep the
// earliest row.
struct Standing {
  std::int64_t key;
  std::uint32_t row;
  bool operator<(const Standing& other) const noexcept {
    return key != other.key ? key < other.key : row < other.row;
  }
};

// Rows whose driver value has become the blanking NaN, earliest row first. They all share one
// standing key, so among them the earliest row is the one a scan would keep.
class TurnedMissing {
 public:
  void add(std::uint32_t row) { rows_.push(row); }
  bool empty() const noexcept { return rows_.empty(); }
  std::uint32_t first() const { return rows_.top(); }
  void pop() { rows_.pop(); }

 private:
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> rows_;
};

// MAX and MIN: the candidates in the order a scan ranks them, taken from the front. `sorted`
// holds (rank, row) ascending by rank then row, where rank is order_bits of the driver value for
// MIN and its complement for MAX. Picks come out in pass order.
class RankPicker {
 public:
  // With `dynamic`, turn_missing() may move rows to the rank of the blanking NaN, `missing_rank`.
  RankPicker(std::vector<KeyRow> sorted, std::size_t table_rows, bool dynamic,
             std::uint64_t missing_rank);

  std::optional<std::uint32_t> pick();
  // The driver value of `row` is now the blanking NaN; ignored when the row is no candidate (any
  // more).
  void turn_missing(std::uint32_t row);

 private:
  std::vector<KeyRow> sorted_;
  std::size_t head_ = 0;
  std::optional<AliveBits> alive_;           // only when dynamic: removals in the middle
  std::vector<std::uint32_t> position_of_;  // row -> position in sorted_, only when dynamic
  std::uint64_t missing_rank_;
  TurnedMissing turned_;
};

// A candidate: its value and its row.
struct ValueRow {
  double value;
  std::uint32_t row;
};

// A column's candidates for a NearestPicker, added in ascending row order: the finite numbers
// (values and rows apart, with their extremes), the infinities and the NaNs apart.
class NearestCandidates {
 public:
  // Room for `count` finite numbers (reserved, not touched).
  void reserve(std::size_t count) {
    values_.reserve(count);
    rows_.reserve(count);
  }
  // Empties the lists, keeping their storage for the next column.
  void clear() {
    values_.clear();
    rows_.clear();
    nans_.clear();
    below_.clear();
    above_.clear();
    lowest_ = std::numeric_limits<double>::infinity();
    highest_ = -std::numeric_limits<double>::infinity();
  }
  void add(double value, std::uint32_t row) {
    if (std::isfinite(value)) {
      lowest_ = std::min(lowest_, value);
      highest_ = std::max(highest_, value);
      values_.push_back(value);
      rows_.push_back(row);
    } else if (std::isnan(value)) {
      nans_.push_back(ValueRow{value, row});
    } else {
      (value < 0 ? below_ : above_).push_back(row);
    }
  }

 private:
  friend class NearestPicker;
  LargeVector<double> values_;  // the finite numbers
  LargeVector<std::uint32_t> rows_;
  std::vector<ValueRow> nans_;
  std::vector<std::uint32_t> below_, above_;  // rows of -inf and +inf
  double lowest_ = std::numeric_limits<double>::infinity();
  double highest_ = -std::numeric_limits<double>::infinity();
};

// GM: the candidate whose squared distance (v - s) * (v - s) to the sample s is smallest in the
// total order, the earliest row on ties, exactly as the comparator forms and compares it.
//
// Numbers are kept sorted by value (ties by row). On each side of the sample's insertion point the
// distance is monotone (rounded subtraction and squaring are monotone), so the nearest live
// candidates are the live neighbours of that point, and all candidates at the smallest distance
// form one range of positions (galloping from the neighbours finds its ends, also when distinct
// values round or overflow to the same square). Within a run of equal values rows ascend, so the
// earliest row of the range is the first live one of one of its runs; a tree of row minima is
// built only when a range holds many runs. Infinite samples split the numbers into those equal to
// the sample and the rest, each group at one distance. NaN values have a distance that does not
// depend on the sample (the NaN passes through both operations), so they are ordered once.
//
// The values are ordered by a bucket index that interpolates the value between the smallest and
// largest finite number (monotone in the value): a radix sort on the bucket in place, in the
// candidates' own storage, then the few values of each bucket by (key, row). The bucket starts
// then find a sample's insertion point in O(1) on smooth data, and O(log n) at worst.
class NearestPicker {
 public:
  // `probe` is a non-NaN value known only at run time (a sample), used to form the distances of
  // NaN values by the comparator's expression. With `dynamic`, turn_missing() may be called.
  // The picker takes over the candidates' storage of finite numbers and hands its own back
  // (clear() the candidates before reuse).
  NearestPicker(NearestCandidates& candidates, std::size_t table_rows, double probe, bool dynamic) {
    reset(candidates, table_rows, probe, dynamic);
  }
  NearestPicker() = default;
  // Starts over with other candidates, keeping the storage (a pool task reuses one picker for
  // all its columns: fresh memory costs a page fault per 4 KiB). `poll` is called between pieces
  // of the ordering (for a column of millions, a good part of a second).
  void reset(NearestCandidates& candidates, std::size_t table_rows, double probe, bool dynamic,
             const Poll& poll = {});

  // `sample` must not be NaN.
  std::optional<std::uint32_t> pick(double sample);
  void turn_missing(std::uint32_t row);
  // Empties `candidates` and hands them the storage the picker's numbers were ordered in, to
  // gather the next column into: a column's numbers are then held once, not also by the picker.
  // The picker is empty until reset().
  void lend_storage(NearestCandidates& candidates);

  // Hints for a pick to come (the samples are known in advance): fetch the bucket start of
  // `sample` into cache, then (a few picks later) the values it points to. Change nothing.
  void prefetch_bucket(double sample) const;
  void prefetch_values(double sample) const;

 private:
  struct Found {
    Standing standing;
    std::uint32_t position;
  };
  std::size_t bucket_of(double value) const noexcept;
  std::size_t fine_of(double value) const noexcept;
  std::size_t insertion_point(double sample) const;
  std::optional<Found> nearest_number(double sample);
  std::optional<std::uint32_t> earliest_in(std::size_t lo, std::size_t hi);
  std::size_t gallop_down(std::size_t from, double sample, double distance) const;
  std::size_t gallop_up(std::size_t from, double sample, double distance) const;
  void remove_number(std::size_t position);
  // Drops what the picker knows of its column but the numbers' storage.
  void forget_column();
  void build_tree();

  std::vector<double> group_;  // one group of buckets of the ordering, copied into cache
  std::vector<std::uint32_t> group_rows_;
  LargeVector<double> values_;      // numbers, ascending in the total order, rows ascending on ties
  LargeVector<std::uint32_t> rows_;
  AliveBits alive_;
  // The finite numbers occupy [finite_begin_, finite_end_); bucket b of them starts at
  // finite_begin_ + bucket_start_[b].
  std::size_t finite_begin_ = 0;
  std::size_t finite_end_ = 0;
  double lowest_ = 0.0;
  double scale_ = 0.0;
  LargeVector<std::uint32_t> bucket_start_;
  std::optional<MinRowTree> tree_;           // built on first need
  LargeVector<std::uint32_t> position_of_;  // row -> position, with the tree or when dynamic
  std::size_t table_rows_ = 0;
  std::vector<Standing> nans_;  // NaN values by (distance key, row)
  std::size_t nan_head_ = 0;
  std::int64_t missing_key_ = 0;  // distance key of the blanking NaN
  TurnedMissing turned_;
};

}  // namespace gapforge::engine::fast
