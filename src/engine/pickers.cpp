// The pickers behind the fast MAR and MNAR passes. A RankPicker pick costs O(1) amortised (plus
// O(log n) for rows that turned missing); a NearestPicker pick costs a bucket lookup and a short
// search for the sample, two bitmap lookups, galloping over tied distances and, rarely, a tree
// query. Ordering a column costs two counting passes over its candidates plus small sorts.
#include "engine/pickers.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "engine/common.hpp"

namespace gapforge::engine {
namespace {

// The comparator's distance, formed the same way (a product of the rounded difference with
// itself), so that every tie and every rounding is the comparator's.
inline double squared_distance(double value, double sample) noexcept {
  return (value - sample) * (value - sample);
}

// Numbers per bucket of the value index, on smooth data: a cache line or two of values to search.
constexpr std::size_t kValuesPerBucket = 16;
// Runs of equal values a tie range may hold before the tree of row minima is built.
constexpr std::size_t kRunsBeforeTree = 8;

struct Bucketed {
  double value;
  std::uint32_t row;
  std::uint32_t bucket;
};

// Stable counting sort by bucket, one pass per 12 bits of the bucket count.
void sort_by_bucket(LargeVector<Bucketed>& items, std::size_t buckets) {
  constexpr int kDigitBits = 12;
  const int bits = std::max(1, std::bit_width(buckets - 1));
  LargeVector<Bucketed> scratch(items.size());
  std::vector<std::uint32_t> count;
  for (int shift = 0; shift < bits; shift += kDigitBits) {
    const int width = std::min(kDigitBits, bits - shift);
    const std::uint32_t mask = (std::uint32_t{1} << width) - 1;
    count.assign(std::size_t{1} << width, 0);
    for (const Bucketed& item : items) ++count[(item.bucket >> shift) & mask];
    std::uint32_t offset = 0;
    for (auto& c : count) offset += std::exchange(c, offset);
    for (const Bucketed& item : items) scratch[count[(item.bucket >> shift) & mask]++] = item;
    items.swap(scratch);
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

NearestPicker::NearestPicker(std::span<const ValueRow> candidates, std::size_t table_rows, double probe,
                             bool dynamic)
    : table_rows_(table_rows) {
  std::vector<std::uint32_t> below, above;  // rows of -inf and +inf, ascending
  LargeVector<Bucketed> finite;
  finite.reserve(candidates.size());
  double lowest = 0.0, highest = 0.0;
  for (const ValueRow& c : candidates) {
    if (std::isnan(c.value)) {
      nans_.push_back(Standing{total_order_key(squared_distance(c.value, probe)), c.row});
    } else if (std::isinf(c.value)) {
      (c.value < 0 ? below : above).push_back(c.row);
    } else {
      if (finite.empty() || c.value < lowest) lowest = c.value;
      if (finite.empty() || c.value > highest) highest = c.value;
      finite.push_back(Bucketed{c.value, c.row, 0});
    }
  }
  std::sort(nans_.begin(), nans_.end());
  missing_key_ = total_order_key(squared_distance(missing_value(), probe));

  // The bucket of a value interpolates it between the extremes; a range that overflows (or a
  // single value) leaves one bucket, which only costs speed.
  std::size_t buckets = std::bit_ceil(std::max<std::size_t>(1, finite.size() / kValuesPerBucket));
  lowest_ = lowest;
  scale_ = static_cast<double>(buckets) / (highest - lowest);
  if (!(std::isfinite(scale_) && scale_ > 0.0) || buckets == 1) {
    buckets = 1;
    scale_ = 0.0;
  }
  bucket_start_.assign(buckets + 1, 0);
  for (Bucketed& item : finite) {
    item.bucket = static_cast<std::uint32_t>(bucket_of(item.value));
    ++bucket_start_[item.bucket + 1];
  }
  for (std::size_t b = 0; b < buckets; ++b) bucket_start_[b + 1] += bucket_start_[b];
  if (buckets > 1) sort_by_bucket(finite, buckets);
  // Within a bucket the rows still ascend (the sort is stable): order by key, stably.
  for (std::size_t b = 0; b < buckets; ++b) {
    const auto first = finite.begin() + bucket_start_[b];
    const auto last = finite.begin() + bucket_start_[b + 1];
    const auto key_of = [](const Bucketed& item) { return order_bits(item.value); };
    if (last - first <= 32) {
      for (auto it = first + (first != last); it < last; ++it) {
        const Bucketed item = *it;
        auto hole = it;
        for (; hole > first && key_of(*(hole - 1)) > key_of(item); --hole) *hole = *(hole - 1);
        *hole = item;
      }
    } else {
      std::sort(first, last, [&](const Bucketed& a, const Bucketed& b) {
        return key_of(a) != key_of(b) ? key_of(a) < key_of(b) : a.row < b.row;
      });
    }
  }

  const std::size_t n = below.size() + finite.size() + above.size();
  values_.resize(n);
  rows_.resize(n);
  std::size_t p = 0;
  for (const std::uint32_t row : below) {
    values_[p] = -std::numeric_limits<double>::infinity();
    rows_[p++] = row;
  }
  finite_begin_ = p;
  for (const Bucketed& item : finite) {
    values_[p] = item.value;
    rows_[p++] = item.row;
  }
  finite_end_ = p;
  for (const std::uint32_t row : above) {
    values_[p] = std::numeric_limits<double>::infinity();
    rows_[p++] = row;
  }
  alive_ = AliveBits(n);
  if (dynamic) {
    position_of_.assign(table_rows, kNoPosition);
    for (std::size_t i = 0; i < n; ++i) position_of_[rows_[i]] = static_cast<std::uint32_t>(i);
  }
}

std::size_t NearestPicker::bucket_of(double value) const noexcept {
  const std::size_t last = bucket_start_.size() - 2;
  const double x = (value - lowest_) * scale_;
  // Monotone in the value (so is every step), clamped; NaN cannot arise for finite values.
  return x < static_cast<double>(last) ? static_cast<std::size_t>(std::max(x, 0.0)) : last;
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

}  // namespace gapforge::engine
