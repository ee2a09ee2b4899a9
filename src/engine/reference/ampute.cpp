// The literal amputation pass, the oracle of the fast one (ampute.cpp): each step of ampute.hpp's
// procedure written as a loop over rows, a list of rows per group and a full sort per group in
// exact mode. Holds about 40 bytes per row.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "engine/ampute.hpp"
#include "engine/mcar_draws.hpp"

namespace gapforge::engine::reference {

namespace {

using ampute::blocked_sum;

// Deals the rows out to pattern groups, then blanks, in some rows of each group, the cells its
// pattern names. Moments of the weighed targets turn values into z scores, and their weighted sums
// become row scores. For a group that must choose among its rows, a search finds the shift at
// which its probabilities sum to the number asked, and uniforms then settle which rows are taken.
// Refusals come before the first draw and the first mark, and the random stream is used in a fixed
// order: the shuffle, then the uniforms group by group.
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

DropResult mark_ampute(const ColumnTable& table, const ColumnScope& scope, const AmputeParams& params,
                       double missing_rate, SeededRng& rng, CallContext& ctx, Marks& marks, AmputeInfo* info) {
  check_call(table, scope, Rates::one(missing_rate), marks);
  const std::size_t width = scope.targets.size();
  // Runs before the parameter checks, so the counts are filled in even when the call is then
  // refused; an empty marks.present skips the loop.
  for (std::size_t t = 0; t < marks.present.size(); ++t) {
    marks.present[t] = 0;
    for (std::size_t r = 0; r < table.rows; ++r) marks.present[t] += !std::isnan(table(r, scope.targets[t]));
  }
  if (params.width != width) return std::unexpected(ampute::width_error(params.width, width));
  if (auto e = ampute::check(params)) return std::unexpected(*e);
  const std::size_t rows = table.rows;
  const std::size_t count = params.patterns();
  const auto incomplete = ampute::incomplete_rows(params, missing_rate, rows);
  if (!incomplete) return std::unexpected(incomplete.error());

  AmputeInfo out;
  out.incomplete_rows_asked = *incomplete;
  out.patterns.resize(count);
  out.cells.assign(width, 0);
  // A group asked for nothing keeps -infinity, one that takes every eligible row gets +infinity,
  // and one that chooses gets the finite result of its search.
  for (AmputePatternInfo& p : out.patterns) p.shift = -kInf;
  const auto value = [&](std::size_t r, std::size_t c) { return table(r, scope.targets[c]); };

  if (*incomplete > 0) {
    // The standardisation of every weighed target: infinities first, then the moments by blocks.
    const std::vector<double> weights = ampute::score_weights(params);
    // One nonzero weight in any pattern is enough to make a target weighed. Weights lie pattern by
    // pattern: with width 3, pattern 1 and target 2 meet at index 5.
    std::vector<bool> weighed(width, false);
    for (std::size_t j = 0; j < count; ++j) {
      for (std::size_t c = 0; c < width; ++c) weighed[c] = weighed[c] || weights[j * width + c] != 0.0;
    }
    // Every weighed target is scanned before any moment is computed, so an infinity in a later
    // target is reported ahead of a too-large error in an earlier one.
    for (std::size_t c = 0; c < width; ++c) {
      if (!weighed[c]) continue;
      for (std::size_t r = 0; r < rows; ++r) {
        if (std::isinf(value(r, c))) return std::unexpected(ampute::infinite_value(c));
      }
    }
    std::vector<ampute::Standardized> columns(width);
    for (std::size_t c = 0; c < width; ++c) {
      if (!weighed[c]) continue;
      ampute::Moments total;
      double largest = 0.0;
      for (std::size_t r = 0; r < rows; ++r) {
        if (!std::isnan(value(r, c))) largest = std::max(largest, std::fabs(value(r, c)));
      }
      // Each block takes squares about its own mean and is merged in row order. Floating-point
      // sums depend on this grouping, so changing the block bounds or the merge order can change
      // the last bits of the moments.
      for (std::size_t first = 0; first < rows; first += ampute::kRowBlock) {
        const std::size_t last = std::min(rows, first + ampute::kRowBlock);
        ampute::Moments block;
        double sum = 0.0;
        for (std::size_t r = first; r < last; ++r) {
          if (std::isnan(value(r, c))) continue;
          ++block.count;
          sum += value(r, c);
        }
        // A block with no present value gets mean 0 rather than 0/0, which would be NaN.
        block.mean = block.count == 0 ? 0.0 : sum / static_cast<double>(block.count);
        for (std::size_t r = first; r < last; ++r) {
          if (!std::isnan(value(r, c))) block.squares += (value(r, c) - block.mean) * (value(r, c) - block.mean);
        }
        total.merge(block);
      }
      if (!ampute::standardizable(total, largest)) return std::unexpected(ampute::too_large(c));
      columns[c] = ampute::standardized(total.count, total.mean, total.squares);
    }

    // The groups: labels in pattern order, shuffled.
    const std::vector<std::uint64_t> sizes = ampute::group_sizes(params.freqs, rows);
    const std::vector<std::uint64_t> targets = ampute::row_targets(*incomplete, sizes);
    std::vector<std::uint32_t> label;
    // Sizes {2, 1} give labels 0, 0, 1. The sizes must add up to rows, because the code below
    // indexes label up to rows - 1.
    for (std::size_t j = 0; j < count; ++j) label.insert(label.end(), sizes[j], static_cast<std::uint32_t>(j));
    // With a single non-empty group all labels are equal, so the shuffle is skipped and uses no
    // draws. Two such groups imply at least two rows, which keeps rows - 1 from wrapping.
    if (std::count_if(sizes.begin(), sizes.end(), [](std::uint64_t n) { return n > 0; }) > 1) {
      for (std::size_t i = rows - 1; i >= 1; --i) {
        std::swap(label[i], label[mcar::draw_position(rng, i + 1)]);
      }
    }

    // Each group's eligible rows, in increasing order.
    std::vector<std::vector<std::size_t>> members(count);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t j = label[r];
      // One present cell among those the pattern blanks makes the row eligible; the break keeps it
      // from being listed twice.
      for (std::size_t c = 0; c < width; ++c) {
        if (params.blanks(j, c) && !std::isnan(value(r, c))) {
          members[j].push_back(r);
          break;
        }
      }
    }
    std::vector<std::uint64_t> asked(count);
    for (std::size_t j = 0; j < count; ++j) {
      out.patterns[j].candidates = sizes[j];
      out.patterns[j].eligible = members[j].size();
      out.patterns[j].asked = targets[j];
      // With a target of 5 and 3 eligible rows, asked becomes 3 and a warning is raised, while the
      // info still reports 5.
      asked[j] = std::min<std::uint64_t>(targets[j], members[j].size());
      if (asked[j] < targets[j]) ctx.warn(ampute::shortfall_warning(j, targets[j], members[j].size()));
    }

    // Scores, shapes and shifts of the groups that choose among their rows.
    std::vector<std::vector<double>> shaped(count);
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t e = members[j].size();
      if (asked[j] == 0) continue;
      if (asked[j] == e) {
        out.patterns[j].shift = kInf;
        continue;
      }
      // An Mcar group keeps these zeros, so its rows all share one score and only the uniforms
      // tell them apart.
      std::vector<double> scores(e, 0.0);
      if (params.mechanisms[j] != AmputeMechanism::Mcar) {
        for (std::size_t i = 0; i < e; ++i) {
          double s = 0.0;
          for (std::size_t c = 0; c < width; ++c) {
            const double w = weights[j * width + c];
            // Besides saving work, the test keeps out targets whose entry in columns was never
            // filled.
            if (w != 0.0) s += w * columns[c].z(value(members[j][i], c));
          }
          scores[i] = s;
        }
      }
      // The scores are standardised again within the group, so the shape is applied to a row's
      // place among its own group's eligible rows.
      const double mean = blocked_sum(e, [&](std::size_t i) { return scores[i]; }) / static_cast<double>(e);
      const double squares = blocked_sum(e, [&](std::size_t i) { return (scores[i] - mean) * (scores[i] - mean); });
      const ampute::Standardized group = ampute::standardized(e, mean, squares);
      std::vector<double>& g = shaped[j];
      g.resize(e);
      for (std::size_t i = 0; i < e; ++i) g[i] = ampute::shaped(params.shapes[j], group.z(scores[i]));
      const double g_mean = blocked_sum(e, [&](std::size_t i) { return g[i]; }) / static_cast<double>(e);
      // The bounds and mean must be taken from g here, before the next loop overwrites it with its
      // decayed form.
      ampute::ShiftSearch search(asked[j], e, *std::min_element(g.begin(), g.end()),
                                 *std::max_element(g.begin(), g.end()), g_mean);
      for (double& x : g) x = ampute::decay(x);  // from here on, e^-g
      while (search.searching()) {
        const double b = ampute::decay(search.shift());
        const double sum = blocked_sum(e, [&](std::size_t i) { return ampute::probability(g[i], b); });
        // For a logistic probability, p(1 - p) is its rate of change with the shift, so the search
        // gets both the current sum and its slope; p = 0.5 adds 0.25.
        const double slope = blocked_sum(e, [&](std::size_t i) {
          const double p = ampute::probability(g[i], b);
          return p * (1.0 - p);
        });
        search.step(sum, slope);
      }
      out.patterns[j].shift = search.shift();
    }

    // The draws, group after group, then the choice.
    std::vector<std::vector<double>> uniforms(count);
    // One uniform per eligible row in both modes, so the stream ends at the same place whether or
    // not exact is set. Groups that take none or all of their rows draw nothing.
    for (std::size_t j = 0; j < count; ++j) {
      if (asked[j] == 0 || asked[j] == members[j].size()) continue;
      for (std::size_t i = 0; i < members[j].size(); ++i) uniforms[j].push_back(rng.next_f64());
    }
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t e = members[j].size();
      std::vector<bool> chosen(e, asked[j] == e && e > 0);
      if (asked[j] > 0 && asked[j] < e) {
        const double b = ampute::decay(out.patterns[j].shift);
        // Exact mode takes precisely asked[j] rows, those with the smallest keys: keys 0.7, 0.1,
        // 0.4 with 2 asked pick members 1 and 2. Otherwise each row is decided alone and the
        // number taken can differ from asked.
        if (params.exact) {
          std::vector<std::pair<double, std::size_t>> keys;
          for (std::size_t i = 0; i < e; ++i) {
            keys.emplace_back(ampute::sampling_key(uniforms[j][i], shaped[j][i], b), i);
          }
          std::sort(keys.begin(), keys.end());  // members are in row order: ties by row
          for (std::size_t i = 0; i < asked[j]; ++i) chosen[keys[i].second] = true;
        } else {
          for (std::size_t i = 0; i < e; ++i) chosen[i] = uniforms[j][i] < ampute::probability(shaped[j][i], b);
        }
      }
      for (std::size_t i = 0; i < e; ++i) {
        if (!chosen[i]) continue;
        ++out.patterns[j].rows;
        // Cells already missing are neither marked nor counted, so a row can add fewer holes than
        // its pattern names.
        for (std::size_t c = 0; c < width; ++c) {
          if (params.blanks(j, c) && !std::isnan(value(members[j][i], c))) {
            marks.at(members[j][i], c) = 1;
            ++out.cells[c];
          }
        }
      }
    }
  }
  // Written only on success, including when no incomplete row was asked for; a refused call leaves
  // the caller's info as it was.
  if (info != nullptr) *info = std::move(out);
  return {};
}

}  // namespace gapforge::engine::reference
