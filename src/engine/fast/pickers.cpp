// The pickers behind the fast MAR and MNAR passes. A RankPicker pick costs O(1) amortised (plus
// O(log n) for rows that turned missing); a NearestPicker pick costs a bucket lookup and a short
// search for the sample, two bitmap lookups, galloping over tied distances and, rarely, a tree
// query. Ordering a column costs a counting pass over its candidates, a pass that moves them into
// groups in place, and each group placed and sorted in cache.
#include "engine/fast/pickers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "engine/common.hpp"

namespace gapforge::engine::fast {
namespace {

// Numbers per bucket of the value index, on smooth data: the search for a sample reads half a
// cache line of values (and the bucket starts, 1 byte per number, are prefetched).
constexpr std::size_t kValuesPerBucket = 4;
// Groups of buckets ordered between two polls of a reset.
constexpr std::size_t kGroupsPerPoll = 16;
// Within a group, values are placed by a finer index, 2^kFineBits to a bucket, so that few share
// one; runs up to kInsertionRun values are sorted by insertion.
constexpr int kFineBits = 2;
constexpr std::size_t kInsertionRun = 32;
// Runs of equal values a tie range may hold before the tree of row minima is built.
constexpr std::size_t kRunsBeforeTree = 8;

// Buckets are put in order in two steps: first into groups of buckets by the top kGroupBits bits
// of the bucket index, in place; then each group (a few thousand values, in cache) by bucket.
constexpr int kGroupBits = 8;
// How far ahead of the position a group is filled at the in-place step asks for memory: the
// positions of 256 groups are too many streams for the hardware to follow.
constexpr std::size_t kFillAhead = 16;

// Moves the items of values[0, n) (with their rows) into their groups: group g fills
// [starts[g], starts[g + 1]), where group_of(value) < starts.size() - 1. In place: while a group
// is filled, the items at its fill position that belong elsewhere are swapped with the items at
// their own groups' fill positions, four at a time so that their trips to memory overlap. The
// order within a group is lost.
template <class GroupOf>
void place_in_groups(double* values, std::uint32_t* rows, std::span<const std::uint32_t> starts,
                     const GroupOf& group_of, const Poll& poll) {
  constexpr std::size_t kAtOnce = 4;
  const std::size_t groups = starts.size() - 1;
  std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
  const auto send = [&](std::size_t from, std::size_t group) {
    const std::size_t to = next[group]++;
    __builtin_prefetch(values + to + kFillAhead, 1);
    __builtin_prefetch(rows + to + kFillAhead, 1);
    std::swap(values[from], values[to]);
    std::swap(rows[from], rows[to]);
  };
  for (std::size_t g = 0; g < groups; ++g) {
    poll();
    const std::size_t end = starts[g + 1];
    std::size_t& at = next[g];  // items before it are the group's; sending never moves it
    while (at < end && group_of(values[at]) == g) ++at;
    while (at < end) {
      if (end - at >= kAtOnce) {
        std::size_t to_group[kAtOnce];
        for (std::size_t k = 0; k < kAtOnce; ++k) to_group[k] = group_of(values[at + k]);
        for (std::size_t k = 0; k < kAtOnce; ++k) {
          if (to_group[k] != g) send(at + k, to_group[k]);
        }
      } else {
        send(at, group_of(values[at]));  // at does not belong here
      }
      while (at < end && group_of(values[at]) == g) ++at;
    }
  }
}

// Orders values[first, last) (with their rows) by (key, row). By insertion when the run is short
// or nearly in order already (the caller knows), else by a comparison sort.
void sort_run(double* values, std::uint32_t* rows, std::size_t first, std::size_t last, bool insertion) {
  if (insertion) {
    for (std::size_t i = first + 1; i < last; ++i) {
      const double value = values[i];
      const std::uint32_t row = rows[i];
      const std::uint64_t key = order_bits(value);
      const auto after = [&](std::size_t k) {
        const std::uint64_t other = order_bits(values[k]);
        return other != key ? other > key : rows[k] > row;
      };
      if (!after(i - 1)) continue;
      std::size_t hole = i;
      for (; hole > first && after(hole - 1); --hole) {
        values[hole] = values[hole - 1];
        rows[hole] = rows[hole - 1];
      }
      values[hole] = value;
      rows[hole] = row;
    }
    return;
  }
  std::vector<ValueRow> run(last - first);
  for (std::size_t i = first; i < last; ++i) run[i - first] = ValueRow{values[i], rows[i]};
  std::sort(run.begin(), run.end(), [](const ValueRow& a, const ValueRow& b) {
    const std::uint64_t ka = order_bits(a.value), kb = order_bits(b.value);
    return ka != kb ? ka < kb : a.row < b.row;
  });
  for (std::size_t i = first; i < last; ++i) {
    values[i] = run[i - first].value;
    rows[i] = run[i - first].row;
  }
}

}  // namespace

RankPicker::RankPicker(std::vector<KeyRow> sorted, std::size_t table_rows, bool dynamic,
                       std::uint64_t missing_rank)
    : sorted_(std::move(sorted)), missing_rank_(missing_rank) {
  if (!dynamic) return;
  alive_.emplace(sorted_.size());
  position_of_.assign(table_rows, kNoPosition);
  for (std::size_t i = 0; i < sorted_.size(); ++i) {
    position_of_[sorted_[i].row] = static_cast<std::uint32_t>(i);
  }
}

std::optional<std::uint32_t> RankPicker::pick() {
  if (alive_) head_ = alive_->next(head_);
  const bool has_head = head_ < sorted_.size();
  if (!turned_.empty()) {
    const std::uint32_t turned = turned_.first();
    const bool turned_first = !has_head || missing_rank_ < sorted_[head_].key ||
                              (missing_rank_ == sorted_[head_].key && turned < sorted_[head_].row);
    if (turned_first) {
      turned_.pop();
      return turned;
    }
  }
  if (!has_head) return std::nullopt;
  const std::uint32_t row = sorted_[head_].row;
  if (alive_) {
    alive_->kill(head_);
    position_of_[row] = kNoPosition;
  } else {
    ++head_;
  }
  return row;
}

void RankPicker::turn_missing(std::uint32_t row) {
  if (!alive_) return;
  const std::uint32_t position = position_of_[row];
  if (position == kNoPosition) return;
  alive_->kill(position);
  position_of_[row] = kNoPosition;
  turned_.add(row);
}

void NearestPicker::reset(NearestCandidates& candidates, std::size_t table_rows, double probe, bool dynamic,
                          const Poll& poll) {
  forget_column();
  table_rows_ = table_rows;
  for (const ValueRow& nan : candidates.nans_) {
    nans_.push_back(Standing{total_order_key(squared_distance(nan.value, probe)), nan.row});
  }
  std::sort(nans_.begin(), nans_.end());
  missing_key_ = total_order_key(squared_distance(missing_value(), probe));

  // The finite numbers are ordered where the candidates hold them: the picker takes their storage.
  std::swap(values_, candidates.values_);
  std::swap(rows_, candidates.rows_);
  const std::size_t finite = values_.size();
  const std::size_t below = candidates.below_.size();
  const std::size_t n = below + finite + candidates.above_.size();
  // -inf, the finite numbers, +inf.
  values_.resize(n);
  rows_.resize(n);
  if (below > 0) {
    std::copy_backward(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(finite),
                       values_.begin() + static_cast<std::ptrdiff_t>(below + finite));
    std::copy_backward(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(finite),
                       rows_.begin() + static_cast<std::ptrdiff_t>(below + finite));
    std::fill_n(values_.begin(), below, -std::numeric_limits<double>::infinity());
    std::copy(candidates.below_.begin(), candidates.below_.end(), rows_.begin());
  }
  finite_begin_ = below;
  finite_end_ = below + finite;
  std::fill(values_.begin() + static_cast<std::ptrdiff_t>(finite_end_), values_.end(),
            std::numeric_limits<double>::infinity());
  std::copy(candidates.above_.begin(), candidates.above_.end(),
            rows_.begin() + static_cast<std::ptrdiff_t>(finite_end_));

  // The bucket of a value interpolates it between the extremes; a range that overflows (or a
  // single value) leaves one bucket, which only costs speed.
  std::size_t buckets = std::bit_ceil(std::max<std::size_t>(1, finite / kValuesPerBucket));
  lowest_ = candidates.lowest_;
  scale_ = static_cast<double>(buckets) / (candidates.highest_ - candidates.lowest_);
  if (!(std::isfinite(scale_) && scale_ > 0.0) || buckets == 1) {
    buckets = 1;
    scale_ = 0.0;
  }
  double* const numbers = values_.data() + finite_begin_;
  std::uint32_t* const number_rows = rows_.data() + finite_begin_;
  // Into groups of buckets in place, then each group, copied into cache, by a finer index.
  bucket_start_.resize(buckets + 1);  // its size tells bucket_of() the number of buckets
  const int low_bits = std::max(0, static_cast<int>(std::bit_width(buckets - 1)) - kGroupBits);
  const std::size_t groups = ((buckets - 1) >> low_bits) + 1;
  const auto group_of = [&](double value) { return bucket_of(value) >> low_bits; };
  std::vector<std::uint32_t> group_start(groups + 1, 0);
  for (std::size_t i = 0; i < finite; ++i) ++group_start[group_of(numbers[i]) + 1];
  for (std::size_t g = 0; g < groups; ++g) group_start[g + 1] += group_start[g];
  place_in_groups(numbers, number_rows, group_start, group_of, poll);
  std::vector<std::uint32_t> fine_start((std::size_t{1} << (low_bits + kFineBits)) + 1);
  for (std::size_t g = 0; g < groups; ++g) {
    if (g % kGroupsPerPoll == 0) poll();
    const std::size_t first_bucket = g << low_bits;
    const std::size_t end_bucket = std::min(buckets, first_bucket + (std::size_t{1} << low_bits));
    const std::size_t first_fine = first_bucket << kFineBits;
    const std::size_t fines = (end_bucket - first_bucket) << kFineBits;
    group_.assign(numbers + group_start[g], numbers + group_start[g + 1]);
    group_rows_.assign(number_rows + group_start[g], number_rows + group_start[g + 1]);
    std::fill_n(fine_start.begin(), fines + 1, 0);
    for (const double value : group_) ++fine_start[fine_of(value) - first_fine + 1];
    std::uint32_t largest = 0;
    fine_start[0] = group_start[g];
    for (std::size_t f = 0; f < fines; ++f) {
      largest = std::max(largest, fine_start[f + 1]);
      fine_start[f + 1] += fine_start[f];
    }
    for (std::size_t b = first_bucket; b < end_bucket; ++b) bucket_start_[b] = fine_start[(b - first_bucket) << kFineBits];
    for (std::size_t i = 0; i < group_.size(); ++i) {
      const std::uint32_t to = fine_start[fine_of(group_[i]) - first_fine]++;
      numbers[to] = group_[i];
      number_rows[to] = group_rows_[i];
    }
    // fine_start[f] is now where fine index f + 1 starts. Values of one fine index are few and
    // in no order: one insertion sort over the group then moves each only a little, unless some
    // index holds many (values that crowd, or one bucket for all), whose runs are sorted apart.
    if (largest <= kInsertionRun) {
      sort_run(numbers, number_rows, group_start[g], group_start[g + 1], true);
    } else {
      for (std::size_t f = 0, from = group_start[g]; f < fines; from = fine_start[f++]) {
        sort_run(numbers, number_rows, from, fine_start[f], fine_start[f] - from <= kInsertionRun);
      }
    }
  }
  bucket_start_[buckets] = static_cast<std::uint32_t>(finite);
  alive_ = AliveBits(n);
  if (dynamic) {
    position_of_.assign(table_rows, kNoPosition);
    for (std::size_t i = 0; i < n; ++i) position_of_[rows_[i]] = static_cast<std::uint32_t>(i);
  }
}

void NearestPicker::lend_storage(NearestCandidates& candidates) {
  candidates.clear();
  std::swap(values_, candidates.values_);  // the picker is left the candidates' emptied storage
  std::swap(rows_, candidates.rows_);
  candidates.values_.clear();
  candidates.rows_.clear();
  forget_column();
}

void NearestPicker::forget_column() {
  finite_begin_ = finite_end_ = 0;
  alive_ = AliveBits(0);
  tree_.reset();
  position_of_.clear();
  nans_.clear();
  nan_head_ = 0;
  turned_ = TurnedMissing();
}

std::size_t NearestPicker::bucket_of(double value) const noexcept {
  const std::size_t last = bucket_start_.size() - 2;
  const double x = (value - lowest_) * scale_;
  // Monotone in the value (so is every step), clamped; NaN cannot arise for finite values.
  return x < static_cast<double>(last) ? static_cast<std::size_t>(std::max(x, 0.0)) : last;
}

// bucket_of(value) << kFineBits plus the position within the bucket in quarters: the same x,
// times a power of two (exact), so that fine_of(v) >> kFineBits == bucket_of(v).
std::size_t NearestPicker::fine_of(double value) const noexcept {
  const std::size_t last = ((bucket_start_.size() - 1) << kFineBits) - 1;
  const double x = (value - lowest_) * scale_ * static_cast<double>(1 << kFineBits);
  return x < static_cast<double>(last) ? static_cast<std::size_t>(std::max(x, 0.0)) : last;
}

void NearestPicker::prefetch_bucket(double sample) const {
  if (finite_begin_ == finite_end_ || !(sample >= lowest_) || std::isinf(sample)) return;
  __builtin_prefetch(&bucket_start_[bucket_of(sample)]);
}

void NearestPicker::prefetch_values(double sample) const {
  if (finite_begin_ == finite_end_ || !(sample >= lowest_) || std::isinf(sample)) return;
  const std::size_t b = bucket_of(sample);
  const std::size_t first = finite_begin_ + bucket_start_[b];
  const std::size_t last = finite_begin_ + bucket_start_[b + 1];
  __builtin_prefetch(&values_[first]);
  __builtin_prefetch(&values_[first + (last - first) / 2]);
  __builtin_prefetch(&rows_[first]);  // the winner's row is read at the end of the pick
  alive_.prefetch(first);
}

// The first position whose value is not below the (finite) sample.
std::size_t NearestPicker::insertion_point(double sample) const {
  if (finite_begin_ == finite_end_ || sample < lowest_) return finite_begin_;
  // Positions of lower buckets hold values below the sample, of higher buckets values above it.
  const std::size_t b = bucket_of(sample);
  const auto first = values_.begin() + static_cast<std::ptrdiff_t>(finite_begin_ + bucket_start_[b]);
  const auto last = values_.begin() + static_cast<std::ptrdiff_t>(finite_begin_ + bucket_start_[b + 1]);
  return static_cast<std::size_t>(std::partition_point(first, last, [&](double v) { return v < sample; }) -
                                  values_.begin());
}

std::optional<std::uint32_t> NearestPicker::pick(double sample) {
  enum class Source { None, Number, Nan, Turned } source = Source::None;
  Standing best{0, 0};
  const std::optional<Found> number = nearest_number(sample);
  if (number) {
    best = number->standing;
    source = Source::Number;
  }
  if (nan_head_ < nans_.size() && (source == Source::None || nans_[nan_head_] < best)) {
    best = nans_[nan_head_];
    source = Source::Nan;
  }
  if (!turned_.empty()) {
    const Standing turned{missing_key_, turned_.first()};
    if (source == Source::None || turned < best) {
      best = turned;
      source = Source::Turned;
    }
  }
  switch (source) {
    case Source::None: return std::nullopt;
    case Source::Number: remove_number(number->position); break;
    case Source::Nan: ++nan_head_; break;
    case Source::Turned: turned_.pop(); break;
  }
  return best.row;
}

void NearestPicker::turn_missing(std::uint32_t row) {
  const std::uint32_t position = position_of_[row];
  if (position == kNoPosition) return;
  remove_number(position);
  turned_.add(row);
}

void NearestPicker::remove_number(std::size_t position) {
  alive_.kill(position);
  if (tree_) tree_->kill(position);
  if (!position_of_.empty()) position_of_[rows_[position]] = kNoPosition;
}

void NearestPicker::build_tree() {
  std::vector<std::uint32_t> leaves(values_.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) leaves[i] = alive_.alive(i) ? rows_[i] : kNoPosition;
  tree_.emplace(std::move(leaves));
  if (position_of_.empty()) {
    position_of_.assign(table_rows_, kNoPosition);
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (alive_.alive(i)) position_of_[rows_[i]] = static_cast<std::uint32_t>(i);
    }
  }
}

// The position of the earliest live row in lo..hi, a range that no run of equal values crosses.
std::optional<std::uint32_t> NearestPicker::earliest_in(std::size_t lo, std::size_t hi) {
  if (!tree_) {
    std::uint32_t p = alive_.next(lo);
    if (p == kNoPosition || p > hi) return std::nullopt;
    std::uint32_t best = p;
    for (std::size_t runs = 1; runs <= kRunsBeforeTree; ++runs) {
      // Rows ascend within a run, so only the first live position of each run can win.
      const auto same = [&, bits = order_bits(values_[p])](double v) { return order_bits(v) == bits; };
      std::size_t end = p + 1;
      for (std::size_t step = 1; end <= hi && same(values_[end]); step <<= 1) end = std::min(hi + 1, end + step);
      end = static_cast<std::size_t>(
          std::partition_point(values_.begin() + static_cast<std::ptrdiff_t>(p + 1),
                               values_.begin() + static_cast<std::ptrdiff_t>(end), same) -
          values_.begin());
      if (end > hi) return best;
      p = alive_.next(end);
      if (p == kNoPosition || p > hi) return best;
      if (rows_[p] < rows_[best]) best = p;
    }
    build_tree();
  }
  const std::uint32_t row = tree_->min(lo, hi);
  if (row == kNoPosition) return std::nullopt;
  return position_of_[row];
}

std::optional<NearestPicker::Found> NearestPicker::nearest_number(double sample) {
  const std::size_t n = values_.size();
  if (n == 0) return std::nullopt;
  const auto found_at = [&](std::uint32_t position) {
    return Found{Standing{total_order_key(squared_distance(values_[position], sample)), rows_[position]}, position};
  };
  if (std::isinf(sample)) {
    // The numbers equal to the sample sit at one end; their distance is (s - s)^2 (a NaN), every
    // other number's is +inf. Each group answers with its earliest live row.
    const std::size_t split = sample > 0 ? finite_end_ : finite_begin_;
    std::optional<std::uint32_t> low = split > 0 ? earliest_in(0, split - 1) : std::nullopt;
    std::optional<std::uint32_t> high = split < n ? earliest_in(split, n - 1) : std::nullopt;
    if (!low && !high) return std::nullopt;
    if (!low) return found_at(*high);
    if (!high) return found_at(*low);
    const Found a = found_at(*low), b = found_at(*high);
    return b.standing < a.standing ? b : a;
  }

  // Left of `point` every value is below the sample, from it on none is.
  const std::size_t point = insertion_point(sample);
  const std::uint32_t left = alive_.prev(point);
  const std::uint32_t right = alive_.next(point);
  if (left == kNoPosition && right == kNoPosition) return std::nullopt;
  const double left_distance = left != kNoPosition ? squared_distance(values_[left], sample) : 0.0;
  const double right_distance = right != kNoPosition ? squared_distance(values_[right], sample) : 0.0;
  // Distances of numbers to a finite sample are never NaN, so < is the total order here.
  const double nearest = left == kNoPosition    ? right_distance
                         : right == kNoPosition ? left_distance
                                                : std::min(left_distance, right_distance);
  const bool left_ties = left != kNoPosition && left_distance == nearest;
  const bool right_ties = right != kNoPosition && right_distance == nearest;
  // Every live position in [lo, hi] is at the nearest distance: between left and right nothing
  // lives, and outside the galloped runs the distances only grow.
  const std::size_t lo = left_ties ? gallop_down(left, sample, nearest) : right;
  const std::size_t hi = right_ties ? gallop_up(right, sample, nearest) : left;
  const std::uint32_t position = lo == hi ? static_cast<std::uint32_t>(lo) : *earliest_in(lo, hi);
  return Found{Standing{total_order_key(nearest), rows_[position]}, position};
}

// The first position at or below `from` whose distance equals `distance`, when distances do not
// increase with the position up to `from` and `from` itself is at that distance.
std::size_t NearestPicker::gallop_down(std::size_t from, double sample, double distance) const {
  std::size_t good = from;
  std::size_t unknown_begin = 0;
  for (std::size_t step = 1; good >= step; step <<= 1) {
    const std::size_t probe = good - step;
    if (squared_distance(values_[probe], sample) != distance) {
      unknown_begin = probe + 1;
      break;
    }
    good = probe;
  }
  const auto first = std::partition_point(
      values_.begin() + static_cast<std::ptrdiff_t>(unknown_begin),
      values_.begin() + static_cast<std::ptrdiff_t>(good),
      [&](double v) { return squared_distance(v, sample) != distance; });
  return static_cast<std::size_t>(first - values_.begin());
}

// The last position at or above `from` whose distance equals `distance`, when distances do not
// decrease with the position from `from` on and `from` itself is at that distance.
std::size_t NearestPicker::gallop_up(std::size_t from, double sample, double distance) const {
  const std::size_t n = values_.size();
  std::size_t good = from;
  std::size_t unknown_end = n;
  for (std::size_t step = 1; good + step < n; step <<= 1) {
    const std::size_t probe = good + step;
    if (squared_distance(values_[probe], sample) != distance) {
      unknown_end = probe;
      break;
    }
    good = probe;
  }
  const auto first_farther = std::partition_point(
      values_.begin() + static_cast<std::ptrdiff_t>(good + 1),
      values_.begin() + static_cast<std::ptrdiff_t>(unknown_end),
      [&](double v) { return squared_distance(v, sample) == distance; });
  return static_cast<std::size_t>(first_farther - values_.begin()) - 1;
}

}  // namespace gapforge::engine::fast
