// The steps a MAR or MNAR call takes before its passes, in their order (the rate cap, target count
// and protected cells themselves are common.hpp's, the drivers drivers.hpp's). The permutation
// costs about one draw per eleven columns; the drivers two reads of the table; fix one draw per row.
#include "engine/call_setup.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/common.hpp"
#include "engine/drivers.hpp"
#include "engine/gauss.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine {
namespace {

// Samples of an MNAR call with a rate per column drawn between two polls.
constexpr std::size_t kSamplesPerPoll = std::size_t{1} << 16;

// The batched chooser of column_permutation: one uniform draw from [0, B) with
// B = m (m+1) ... (m+k-1) < 2^32 yields the next k choices (from m, m+1, ... positions) as the
// digits of a mixed-radix number.
class BatchedChooser {
 public:
  // A position in 0..m-1 for the next Fisher-Yates step; m grows by one per call.
  std::size_t choose(std::size_t m, SeededRng& rng) {
    if (count_ > 0) {
      --count_;
    } else {
      std::uint64_t bound = 1;
      std::uint32_t factors = 0;
      constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
      while (bound * (m + factors) < kLimit) {
        bound *= m + factors;
        ++factors;
      }
      if (factors == 0) {
        fail("column_permutation: " + std::to_string(m) + " columns do not fit a 32-bit draw");
      }
      chunk_ = rng.below(static_cast<std::uint32_t>(bound));
      count_ = factors - 1;
    }
    if (count_ > 0) {
      const std::size_t position = chunk_ % m;
      chunk_ /= static_cast<std::uint32_t>(m);
      return position;
    }
    return chunk_;
  }

 private:
  // The first choice (from one position) is 0 without a draw.
  std::uint32_t chunk_ = 0;
  std::uint32_t count_ = 1;
};

// A permutation of positions in `pool` turned into columns: the pool's columns in that order,
// then every other column in increasing order.
std::vector<std::size_t> scoped_order(std::span<const std::size_t> positions,
                                      std::span<const std::size_t> pool, std::size_t cols) {
  std::vector<bool> pooled(cols, false);
  std::vector<std::size_t> order;
  order.reserve(cols);
  for (const std::size_t p : positions) {
    const std::size_t c = pool[p];
    if (c >= cols || pooled[c]) fail("MAR: the target columns must be distinct columns of the table");
    pooled[c] = true;
    order.push_back(c);
  }
  for (std::size_t c = 0; c < cols; ++c) {
    if (!pooled[c]) order.push_back(c);
  }
  return order;
}

}  // namespace

std::vector<std::size_t> column_permutation(std::size_t cols, SeededRng& rng) {
  std::vector<std::size_t> order(cols);
  for (std::size_t i = 0; i < cols; ++i) order[i] = i;
  if (cols < 2) return order;
  BatchedChooser chooser;
  for (std::size_t i = 0; i < cols; ++i) std::swap(order[i], order[chooser.choose(i + 1, rng)]);
  return order;
}

MarSetup prepare_mar(const Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx, const MarScope& scope) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  const double w = max_missing_per_column;
  MarSetup setup;
  // The columns the targets come from: every column unless the scope lists some.
  const std::size_t eligible = scope.targets_from.empty() ? cols : scope.targets_from.size();

  // The rate is capped so that every target keeps some rows; a NaN rate never warns.
  // The exact bound on a capped count is the whole table's: it holds when the targets may come
  // from every column; a scope of fewer columns counts over its own.
  const CallTarget asked = eligible == cols
                               ? call_target(missing_rate, w, rows, cols, ctx)
                               : CallTarget{effective_rate(missing_rate, w, cols, ctx), 0};
  const double rate = asked.rate;
  setup.target = eligible == cols ? asked.count : target_count(rate, rows, eligible);
  const std::uint64_t k = saturating_count(std::ceil(rate * static_cast<double>(eligible) / w));
  setup.limit_certain = setup.target > 0 && (k == 0 || (setup.target - 1) / k + 1 > Errors::kIterationLimit);

  std::vector<std::size_t> order = column_permutation(eligible, rng);
  if (!scope.targets_from.empty()) order = scoped_order(order, scope.targets_from, cols);
  if (k > eligible) {
    fail("MAR: " + std::to_string(k) + " target columns asked of " + std::to_string(eligible) +
         " columns");
  }
  setup.targets.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k));
  std::span<const std::size_t> candidates(order.data() + k, cols - k);
  std::vector<std::size_t> allowed;  // the candidates that drivers_from lists, in order
  std::size_t fallback = 0;
  if (!scope.drivers_from.empty()) {
    for (const std::size_t c : candidates) {
      if (std::binary_search(scope.drivers_from.begin(), scope.drivers_from.end(), c)) allowed.push_back(c);
    }
    if (allowed.empty()) fail("MAR: no driver lies outside the targets");
    candidates = allowed;
    fallback = allowed.front();
  }
  if (!setup.limit_certain) {
    const std::vector<ColumnMoments>* moments = nullptr;
    if (scope.reads != nullptr && rows > 0 && cols > 0) {
      if (scope.reads->moments.empty()) scope.reads->moments = column_moments(table, ctx);
      moments = &scope.reads->moments;
    }
    const bool known = scope.reads != nullptr && !scope.reads->alone_drivers.empty() && k == 1 &&
                       scope.targets_from.size() == 1;
    const std::vector<std::size_t> drivers =
        known ? std::vector<std::size_t>{scope.reads->alone_drivers[setup.targets[0]]}
              : choose_drivers(table, setup.targets, candidates, ctx, moments, fallback);
    setup.pairs.resize(k);
    for (std::size_t i = 0; i < k; ++i) setup.pairs[i] = Pair{setup.targets[i], drivers[i]};
  }
  if (scope.chosen != nullptr) *scope.chosen = setup.pairs;

  const std::optional<Comparator> compare = comparator_for(mode);
  if (!compare) fail(std::string("MAR: mode ") + mode_name(mode) + " has no comparator");
  setup.compare = *compare;
  if (const auto* gm = std::get_if<Gm>(&mode)) {
    if (scope.reads != nullptr && scope.reads->distribution) {
      setup.distribution = scope.reads->distribution;
    } else {
      setup.distribution = get_distribution(table, gm->mean, gm->var, ctx);
      if (scope.reads != nullptr) scope.reads->distribution = setup.distribution;
    }
  }
  return setup;
}

MarPassCount count_mar_passes(std::vector<std::uint64_t> left, std::uint64_t target) {
  // As the removal loop goes: a pass takes one cell from each of its first min(k, target - total)
  // targets that has one. While every target is in the pass, runs of passes are taken together.
  const std::size_t k = left.size();
  std::uint64_t total = 0;
  std::uint64_t passes = 0;
  while (total < target) {
    const std::size_t active = static_cast<std::size_t>(std::min<std::uint64_t>(k, target - total));
    std::uint64_t giving = 0;
    for (std::size_t i = 0; i < active; ++i) giving += left[i] > 0;
    if (giving == 0) return MarPassCount{std::nullopt, total};
    std::uint64_t run = active == k ? (target - total - k) / giving + 1 : 1;
    for (std::size_t i = 0; i < active; ++i) {
      if (left[i] > 0) run = std::min(run, left[i]);
    }
    for (std::size_t i = 0; i < active; ++i) {
      if (left[i] > 0) left[i] -= run;
    }
    total += run * giving;
    passes += run;
  }
  return MarPassCount{passes, total};
}

Errors mar_iteration_limit(const MarPassCount& count, std::uint64_t target, std::size_t targets) {
  const std::string limit = std::to_string(Errors::kIterationLimit);
  const std::string columns =
      std::to_string(targets) + (targets == 1 ? " target column" : " target columns");
  std::string why;
  if (count.passes) {
    why = "A pass blanks at most one cell per target column: the " + std::to_string(target) +
          " cells of this missing_rate, spread over " + columns + ", take " +
          (count.at_least ? "at least " : "") + std::to_string(*count.passes) +
          " passes on this table, more than the limit of " + limit + ".";
  } else {
    why = "The passes stop blanking after " + std::to_string(count.reached) + " of the " +
          std::to_string(target) + " cells of this missing_rate: the " + columns +
          " that the passes use have no present cell left, so no number of passes reaches it" +
          " (the limit of " + limit + " passes ends the call).";
  }
  return Errors::iteration_limit(
      why + " A smaller max_missing_per_column spreads the cells over more target columns (fewer"
            " passes, fewer cells per column); a lower missing_rate asks for fewer cells.");
}

Errors run_out_certain_limit(const MarSetup& setup, SeededRng& rng, CallContext& ctx) {
  const std::size_t k = setup.targets.size();
  if (setup.distribution) {
    // Every pass up to the limit has all k targets active (target > limit x k), so each pass
    // draws k samples, all looked at. Only a Gaussian that can give NaN needs its value formed.
    std::vector<Gauss> gauss(k);
    bool any_checked = false;
    for (std::size_t i = 0; i < k; ++i) {
      gauss[i] = (*setup.distribution).at(setup.targets[i]);
      any_checked |= gauss[i].can_give_nan();
    }
    const Poll poll(ctx);
    for (std::uint64_t pass = 0; pass < Errors::kIterationLimit; ++pass) {
      if (pass % kPassesPerPoll == 0) poll();
      bool nan = false;
      for (std::size_t i = 0; i < k; ++i) {
        if (any_checked && gauss[i].can_give_nan()) {
          nan |= std::isnan(gauss[i].sample(rng));
        } else {
          Gauss::skip(rng);
        }
      }
      if (nan) fail("Sample is nan");
    }
  }
  // Without targets (k = 0) no pass blanks anything: the note says where the passes stall.
  const MarPassCount bound = k == 0 ? MarPassCount{std::nullopt, 0, false}
                                    : MarPassCount{(setup.target - 1) / k + 1, 0, true};
  return mar_iteration_limit(bound, setup.target, k);
}

std::expected<MnarSetup, Errors> prepare_mnar(const Matrix& table, const Mode& mode,
                                              double max_missing_per_column, double missing_rate,
                                              SeededRng& rng, CallContext& ctx) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  MnarSetup setup;
  // A NaN rate never warns and gives a target of 0.
  setup.target = call_target(missing_rate, max_missing_per_column, rows, cols, ctx).count;
  // Without a blob no cell could ever be placed; refused before anything is drawn.
  if (const auto* blob = std::get_if<Blob>(&mode); blob && blob->count == 0 && setup.target > 0) {
    return std::unexpected(Errors::message("n_blobs must be at least 1 to place cells"));
  }
  setup.compare = comparator_for(mode);
  if (const auto* gm = std::get_if<Gm>(&mode)) {
    setup.distribution = get_distribution(table, gm->mean, gm->var, ctx);
  }
  const std::size_t shape[] = {rows, cols};
  setup.protected_cols = fix(shape, rng, mode);
  return setup;
}
std::expected<MnarEachSetup, Errors> prepare_mnar_each(const Matrix& table, const Mode& mode,
                                                       std::span<const double> rates, SeededRng& rng,
                                                       CallContext& ctx, const Place& place) {
  const std::size_t rows = table.rows();
  const std::size_t cols = table.cols();
  if (rates.size() != cols) fail("MNAR: one rate per column is needed");
  const std::size_t table_cols = place.columns.empty() ? cols : place.table_cols;
  if (!place.columns.empty() && place.columns.size() != cols) fail("MNAR: one place per column is needed");
  const std::optional<Comparator> compare = comparator_for(mode);
  if (!compare) fail(std::string("MNAR: mode ") + mode_name(mode) + " has no rate per column");
  MnarEachSetup setup;
  setup.compare = *compare;
  for (std::size_t c = 0; c < cols; ++c) {
    setup.place.push_back(place.columns.empty() ? c : place.columns[c]);
    if (setup.place.back() >= table_cols) fail("MNAR: a column's place is outside the table");
  }
  for (const double rate : rates) setup.counts.push_back(target_count(rate, rows, 1));
  std::optional<std::vector<Gauss>> distribution;
  if (const auto* gm = std::get_if<Gm>(&mode)) {
    distribution = get_distribution(table, gm->mean, gm->var, ctx);
  }
  const std::size_t shape[] = {rows, table_cols};
  setup.protected_cols = fix(shape, rng, mode);
  for (std::size_t c = 0; c < cols; ++c) {
    std::uint64_t free = 0;
    for (std::size_t r = 0; r < rows; ++r) free += setup.may_blank(table, r, c);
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
    PollEvery<kSamplesPerPoll> draws(ctx);
    for (std::size_t c = 0; c < cols; ++c) {
      for (std::uint64_t k = 0; k < setup.counts[c]; ++k) {
        draws.tick();
        const double sample = (*distribution)[c].sample(rng);
        if (std::isnan(sample)) fail("Sample is nan");
        setup.samples[c].push_back(sample);
      }
    }
  }
  return setup;
}

}  // namespace gapforge::engine
