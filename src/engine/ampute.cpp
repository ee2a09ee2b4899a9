// The fast amputation pass: ampute.hpp's procedure with the work over rows on the pool and every
// random number on the calling thread. Passes: the weighed targets' sums and squares (two reads of
// those columns, by blocks of rows), the shuffle of the group labels (calling thread), the
// eligibility and scores (one read), a counting sort of the eligible rows by group (calling
// thread), the groups' score statistics and shapes, about five to ten evaluations of the shifts,
// the draws (calling thread), the choice and the marks. About 40 bytes of working memory per row;
// every sum is blocked as in ampute::blocked_sum, so the cells match the literal pass bit for bit.
#include "engine/ampute.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <expected>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "engine/large_buffer.hpp"
#include "engine/mcar_draws.hpp"

namespace gapforge::engine {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Calling-thread steps between two Ctrl-C checks (draws, sorted rows): about a millisecond.
constexpr std::size_t kStepsPerPoll = std::size_t{1} << 18;

std::size_t blocks_of(std::size_t n) { return (n + ampute::kSumBlock - 1) / ampute::kSumBlock; }

// The standardisation of the weighed targets in one read of those columns: each block of
// kRowBlock rows takes its moments (ampute::Moments) with one accumulator per column, walking
// its rows twice while they are in cache, and notes whether it saw an infinity.
class Standardization {
 public:
  Standardization(const ColumnTable& table, const ColumnScope& scope, std::vector<std::size_t> weighed)
      : rows_(table.rows), weighed_(std::move(weighed)),
        blocks_((table.rows + ampute::kRowBlock - 1) / ampute::kRowBlock) {
    for (const std::size_t c : weighed_) views_.push_back(table.columns[scope.targets[c]]);
  }

  // The columns' standardisations (indexed by target; only the weighed ones are set), or the first
  // error in target order: infinities, then overflows.
  std::expected<std::vector<ampute::Standardized>, Errors> run(std::size_t width) {
    const std::size_t w = weighed_.size();
    std::vector<ampute::Standardized> out(width);
    if (w == 0) return out;
    std::vector<ampute::Moments> moments(blocks_ * w);
    std::vector<double> largest(blocks_ * w, 0.0);
    parallel_for(blocks_, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b) {
        stop_if_abandoned();
        const std::size_t first = b * ampute::kRowBlock;
        const std::size_t last = std::min(rows_, first + ampute::kRowBlock);
        for (std::size_t i = 0; i < w; ++i) {
          const ColumnView column = views_[i];
          std::uint64_t count = 0;
          double sum = 0.0, most = 0.0;
          for (std::size_t r = first; r < last; ++r) {
            const double x = column[r];
            count += x == x;
            sum += x == x ? x : 0.0;
            most = std::max(most, std::fabs(x));  // NaN leaves it; an infinity sets it
          }
          const double mean = count == 0 ? 0.0 : sum / static_cast<double>(count);
          double squares = 0.0;
          for (std::size_t r = first; r < last; ++r) {
            const double x = column[r];
            squares += x == x ? (x - mean) * (x - mean) : 0.0;
          }
          moments[b * w + i] = {count, mean, squares};
          largest[b * w + i] = most;
        }
      }
    });
    for (std::size_t i = 0; i < w; ++i) {
      for (std::size_t b = 0; b < blocks_; ++b) {
        if (std::isinf(largest[b * w + i])) return std::unexpected(ampute::infinite_value(weighed_[i]));
      }
    }
    for (std::size_t i = 0; i < w; ++i) {
      ampute::Moments total;
      double most = 0.0;
      for (std::size_t b = 0; b < blocks_; ++b) {
        total.merge(moments[b * w + i]);
        most = std::max(most, largest[b * w + i]);
      }
      if (!ampute::standardizable(total, most)) {
        return std::unexpected(ampute::too_large(weighed_[i]));
      }
      out[weighed_[i]] = ampute::standardized(total.count, total.mean, total.squares);
    }
    return out;
  }

 private:
  std::size_t rows_;
  std::vector<std::size_t> weighed_;
  std::vector<ColumnView> views_;
  std::size_t blocks_;
};

// A row's flag byte: bit k (k < kPresenceBits) when the k-th target its pattern blanks is present,
// for patterns that blank at most kPresenceBits targets; for the others bit 0 when any is (their
// marks then read the table again). kChosen once the row gets its pattern.
constexpr std::size_t kPresenceBits = 7;
constexpr std::uint8_t kPresent = 0x7F;
constexpr std::uint8_t kChosen = 0x80;

// A pattern as the row passes use it: the targets it blanks, in order.
struct PatternPlan {
  std::vector<std::size_t> blanked;
};

// What a group does with its eligible rows.
enum class Choice : std::uint8_t { None, All, Draw };

// A block of one group's positions in the sorted row list.
struct Task {
  std::size_t group;
  std::size_t first, last;
};

// The amputation of one call once the parameters, the rate and the standardisation are settled.
class Amputation {
 public:
  Amputation(const ColumnTable& table, const ColumnScope& scope, const AmputeParams& params,
             std::vector<ampute::Standardized> columns, std::vector<double> weights, const Poll& poll)
      : params_(params), columns_(std::move(columns)), poll_(poll),
        rows_(table.rows), count_(params.patterns()), width_(params.width), plans_(count_),
        weights_(width_ * count_, 0.0), presence_(width_ * count_, 0), read_(width_, false) {
    for (const std::size_t c : scope.targets) views_.push_back(table.columns[c]);
    for (std::size_t j = 0; j < count_; ++j) {
      for (std::size_t c = 0; c < width_; ++c) {
        if (params.blanks(j, c)) plans_[j].blanked.push_back(c);
        weights_[c * count_ + j] = weights[j * width_ + c];
        read_[c] = read_[c] || params.blanks(j, c) || weights[j * width_ + c] != 0.0;
      }
      const std::vector<std::size_t>& blanked = plans_[j].blanked;
      for (std::size_t k = 0; k < blanked.size(); ++k) {
        presence_[blanked[k] * count_ + j] = blanked.size() <= kPresenceBits ? std::uint8_t(1u << k) : 1;
      }
    }
  }

  void run(std::uint64_t incomplete, SeededRng& rng, CallContext& ctx, Marks& marks, AmputeInfo& out) {
    const std::vector<std::uint64_t> sizes = ampute::group_sizes(params_.freqs, rows_);
    const std::vector<std::uint64_t> targets = ampute::row_targets(incomplete, sizes);
    shuffle_labels(sizes, rng);
    score_rows();
    sort_eligible();
    choices_.assign(count_, Choice::None);
    asked_.assign(count_, 0);
    for (std::size_t j = 0; j < count_; ++j) {
      const std::uint64_t e = eligible(j);
      out.patterns[j].candidates = sizes[j];
      out.patterns[j].eligible = e;
      out.patterns[j].asked = targets[j];
      asked_[j] = std::min(targets[j], e);
      if (asked_[j] < targets[j]) ctx.warn(ampute::shortfall_warning(j, targets[j], e));
      if (asked_[j] > 0) choices_[j] = asked_[j] == e ? Choice::All : Choice::Draw;
      out.patterns[j].shift = choices_[j] == Choice::All ? kInf : -kInf;
    }
    tasks_ = tasks_of(Choice::Draw);
    shape_scores();
    fit_shifts(out);
    draw_uniforms(rng);
    choose();
    write_marks(marks, out);
  }

 private:
  std::uint64_t eligible(std::size_t j) const { return offsets_[j + 1] - offsets_[j]; }

  // Labels 0..0 1..1 ... in pattern order, shuffled from the last row down.
  void shuffle_labels(const std::vector<std::uint64_t>& sizes, SeededRng& rng) {
    labels_.resize(rows_);
    std::size_t at = 0;
    for (std::size_t j = 0; j < count_; ++j) {
      std::fill_n(labels_.begin() + static_cast<std::ptrdiff_t>(at), sizes[j], static_cast<std::uint32_t>(j));
      at += sizes[j];
    }
    if (std::count_if(sizes.begin(), sizes.end(), [](std::uint64_t n) { return n > 0; }) < 2) return;
    for (std::size_t i = rows_ - 1; i >= 1; --i) {
      if (i % kStepsPerPoll == 0) poll_();
      std::swap(labels_[i], labels_[mcar::draw_position(rng, i + 1)]);
    }
  }

  // Per row: which cells that its pattern blanks are present (flags_, see kChosen) and its score
  // (the sum of w x z over the targets in order, w != 0). Column after column within each block
  // of kRowBlock rows, while the block is in cache.
  void score_rows() {
    flags_.resize(rows_);
    scores_.resize(rows_);
    const std::size_t blocks = (rows_ + ampute::kRowBlock - 1) / ampute::kRowBlock;
    parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b) {
        stop_if_abandoned();
        const std::size_t first = b * ampute::kRowBlock;
        const std::size_t last = std::min(rows_, first + ampute::kRowBlock);
        std::fill(flags_.begin() + static_cast<std::ptrdiff_t>(first), flags_.begin() + static_cast<std::ptrdiff_t>(last), 0);
        std::fill(scores_.begin() + static_cast<std::ptrdiff_t>(first), scores_.begin() + static_cast<std::ptrdiff_t>(last), 0.0);
        for (std::size_t c = 0; c < width_; ++c) {
          if (!read_[c]) continue;
          const ColumnView column = views_[c];
          const ampute::Standardized standard = columns_[c];
          const std::uint8_t* presence = presence_.data() + c * count_;
          const double* weights = weights_.data() + c * count_;
          // Branch-free: a weight of 0 adds 0 x z = +-0, which leaves the score as it is (a sum
          // that starts at +0 is never -0, and z is finite).
          for (std::size_t r = first; r < last; ++r) {
            const double x = column[r];
            const std::uint32_t j = labels_[r];
            const bool present = x == x;
            flags_[r] |= present ? presence[j] : std::uint8_t{0};
            scores_[r] += weights[j] * (present ? (x - standard.mean) * standard.scale : 0.0);
          }
        }
      }
    });
  }

  // The eligible rows by group, each group's rows in increasing order, with their scores.
  void sort_eligible() {
    offsets_.assign(count_ + 1, 0);
    for (std::size_t r = 0; r < rows_; ++r) offsets_[labels_[r] + 1] += (flags_[r] & kPresent) != 0;
    for (std::size_t j = 0; j < count_; ++j) offsets_[j + 1] += offsets_[j];
    order_.resize(offsets_[count_]);
    values_.resize(offsets_[count_]);
    std::vector<std::size_t> next(offsets_.begin(), offsets_.end() - 1);
    for (std::size_t r = 0; r < rows_; ++r) {
      if (r % kStepsPerPoll == kStepsPerPoll - 1) poll_();
      if ((flags_[r] & kPresent) == 0) continue;
      const std::size_t at = next[labels_[r]]++;
      order_[at] = r;
      values_[at] = scores_[r];
    }
  }

  // Blocks of kSumBlock positions of the groups that make `choice` (of every group: nullopt).
  std::vector<Task> tasks_of(std::optional<Choice> choice) const {
    std::vector<Task> tasks;
    for (std::size_t j = 0; j < count_; ++j) {
      if (choice && choices_[j] != *choice) continue;
      for (std::size_t first = offsets_[j]; first < offsets_[j + 1]; first += ampute::kSumBlock) {
        tasks.push_back({j, first, std::min<std::size_t>(offsets_[j + 1], first + ampute::kSumBlock)});
      }
    }
    return tasks;
  }

  // Runs term(task, position) over the positions of each listed task on the pool, summing each
  // term's values per task; returns the per-task sums of `terms` terms.
  template <std::size_t Terms, class Term>
  std::vector<std::array<double, Terms>> task_sums(const std::vector<std::size_t>& which, Term term) const {
    std::vector<std::array<double, Terms>> sums(which.size());
    parallel_for(which.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        stop_if_abandoned();
        const Task& task = tasks_[which[t]];
        std::array<double, Terms> acc{};
        for (std::size_t at = task.first; at < task.last; ++at) {
          const std::array<double, Terms> v = term(task, at);
          for (std::size_t i = 0; i < Terms; ++i) acc[i] += v[i];
        }
        sums[t] = acc;
      }
    });
    return sums;
  }

  std::vector<std::size_t> all_tasks() const {
    std::vector<std::size_t> which(tasks_.size());
    for (std::size_t t = 0; t < which.size(); ++t) which[t] = t;
    return which;
  }

  // Adds per-task sums into per-group sums, in task order (the block order of each group).
  template <std::size_t Terms>
  std::vector<std::array<double, Terms>> by_group(const std::vector<std::size_t>& which,
                                                  const std::vector<std::array<double, Terms>>& sums) const {
    std::vector<std::array<double, Terms>> groups(count_, std::array<double, Terms>{});
    for (std::size_t t = 0; t < which.size(); ++t) {
      for (std::size_t i = 0; i < Terms; ++i) groups[tasks_[which[t]].group][i] += sums[t][i];
    }
    return groups;
  }

  // The groups' scores standardised and shaped, in place; their mean, least and largest g.
  void shape_scores() {
    const std::vector<std::size_t> which = all_tasks();
    const auto sums = by_group<1>(which, task_sums<1>(which, [&](const Task&, std::size_t at) {
      return std::array<double, 1>{values_[at]};
    }));
    std::vector<double> means(count_, 0.0);
    for (std::size_t j = 0; j < count_; ++j) {
      if (choices_[j] == Choice::Draw) means[j] = sums[j][0] / static_cast<double>(eligible(j));
    }
    const auto squares = by_group<1>(which, task_sums<1>(which, [&](const Task& task, std::size_t at) {
      const double d = values_[at] - means[task.group];
      return std::array<double, 1>{d * d};
    }));
    std::vector<ampute::Standardized> groups(count_);
    for (std::size_t j = 0; j < count_; ++j) {
      if (choices_[j] == Choice::Draw) groups[j] = ampute::standardized(eligible(j), means[j], squares[j][0]);
    }
    // Shapes, and each task's least and largest g (the first of equal values, as a scan finds);
    // then each position holds its row's decay(g).
    std::vector<std::pair<double, double>> extremes(which.size());
    const auto g_sums = by_group<1>(which, task_sums<1>(which, [&](const Task& task, std::size_t at) {
      const double g = ampute::shaped(params_.shapes[task.group], groups[task.group].z(values_[at]));
      values_[at] = g;
      return std::array<double, 1>{g};
    }));
    parallel_for(which.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        stop_if_abandoned();
        const Task& task = tasks_[which[t]];
        double low = values_[task.first], high = values_[task.first];
        for (std::size_t at = task.first; at < task.last; ++at) {
          const double g = values_[at];
          if (g < low) low = g;
          if (high < g) high = g;
          values_[at] = ampute::decay(g);
        }
        extremes[t] = {low, high};
      }
    });
    searches_.clear();
    searches_.reserve(count_);
    std::vector<std::pair<double, double>> ranges(count_);
    std::vector<bool> seen(count_, false);
    for (std::size_t t = 0; t < which.size(); ++t) {
      const std::size_t j = tasks_[which[t]].group;
      if (!seen[j]) {
        ranges[j] = extremes[t];
        seen[j] = true;
      } else {
        if (extremes[t].first < ranges[j].first) ranges[j].first = extremes[t].first;
        if (ranges[j].second < extremes[t].second) ranges[j].second = extremes[t].second;
      }
    }
    for (std::size_t j = 0; j < count_; ++j) {
      if (choices_[j] != Choice::Draw) {
        searches_.emplace_back(1, 2, 0.0, 0.0, 0.0);  // unused
        continue;
      }
      searches_.emplace_back(asked_[j], eligible(j), ranges[j].first, ranges[j].second,
                             g_sums[j][0] / static_cast<double>(eligible(j)));
    }
  }

  // The shifts, all groups in lockstep: one pass over the searching groups per evaluation.
  void fit_shifts(AmputeInfo& out) {
    for (int round = 0; round <= ampute::kMaxFitIterations; ++round) {
      std::vector<std::size_t> which;
      for (std::size_t t = 0; t < tasks_.size(); ++t) {
        if (searches_[tasks_[t].group].searching()) which.push_back(t);
      }
      if (which.empty()) break;
      poll_();
      std::vector<double> shift_decays(count_, 0.0);
      for (std::size_t j = 0; j < count_; ++j) shift_decays[j] = ampute::decay(searches_[j].shift());
      const auto sums = by_group<2>(which, task_sums<2>(which, [&](const Task& task, std::size_t at) {
        const double p = ampute::probability(values_[at], shift_decays[task.group]);
        return std::array<double, 2>{p, p * (1.0 - p)};
      }));
      std::vector<bool> stepped(count_, false);
      for (const std::size_t t : which) {
        const std::size_t j = tasks_[t].group;
        if (stepped[j]) continue;
        stepped[j] = true;
        searches_[j].step(sums[j][0], sums[j][1]);
      }
    }
    for (std::size_t j = 0; j < count_; ++j) {
      if (choices_[j] == Choice::Draw) out.patterns[j].shift = searches_[j].shift();
    }
  }

  // One uniform per eligible row of each choosing group, group after group, rows in order.
  void draw_uniforms(SeededRng& rng) {
    uniforms_ = std::move(scores_);  // the scores are no longer needed: their memory, already mapped
    uniforms_.resize(order_.size());
    std::size_t steps = 0;
    for (std::size_t j = 0; j < count_; ++j) {
      if (choices_[j] != Choice::Draw) continue;
      for (std::size_t at = offsets_[j]; at < offsets_[j + 1]; ++at) {
        if (++steps % kStepsPerPoll == 0) poll_();
        uniforms_[at] = rng.next_f64();
      }
    }
  }

  // chosen_: whether each position's row gets its pattern.
  void choose() {
    chosen_.assign(order_.size(), 0);
    for (std::size_t j = 0; j < count_; ++j) {
      if (choices_[j] == Choice::All) {
        std::fill(chosen_.begin() + static_cast<std::ptrdiff_t>(offsets_[j]),
                  chosen_.begin() + static_cast<std::ptrdiff_t>(offsets_[j + 1]), 1);
      }
    }
    parallel_for(tasks_.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        stop_if_abandoned();
        const Task& task = tasks_[t];
        const double b = ampute::decay(searches_[task.group].shift());
        for (std::size_t at = task.first; at < task.last; ++at) {
          if (params_.exact) {
            uniforms_[at] = ampute::sampling_key(uniforms_[at], values_[at], b);  // now the key
          } else {
            chosen_[at] = uniforms_[at] < ampute::probability(values_[at], b);
          }
        }
      }
    });
    if (!params_.exact) return;
    // The asked rows with the smallest keys, ties by row: the k-th smallest key by selection, then
    // one scan taking the keys below it and the first of those equal to it.
    std::vector<std::size_t> groups;
    for (std::size_t j = 0; j < count_; ++j) {
      if (choices_[j] == Choice::Draw) groups.push_back(j);
    }
    parallel_for(groups.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        stop_if_abandoned();
        const std::size_t j = groups[i];
        const auto first = uniforms_.begin() + static_cast<std::ptrdiff_t>(offsets_[j]);
        const auto last = uniforms_.begin() + static_cast<std::ptrdiff_t>(offsets_[j + 1]);
        std::vector<double> keys(first, last);
        const auto kth = keys.begin() + static_cast<std::ptrdiff_t>(asked_[j] - 1);
        std::nth_element(keys.begin(), kth, keys.end());
        const double bound = *kth;
        std::uint64_t below = 0;
        for (auto it = first; it != last; ++it) below += *it < bound;
        std::uint64_t ties = asked_[j] - below;
        for (std::size_t at = offsets_[j]; at < offsets_[j + 1]; ++at) {
          const double key = uniforms_[at];
          if (key < bound) {
            chosen_[at] = 1;
          } else if (key == bound && ties > 0) {
            chosen_[at] = 1;
            --ties;
          }
        }
      }
    });
  }

  // The marks of the chosen rows' present blanked cells, with the counts per pattern and target:
  // the chosen rows are flagged by position, then marked in row order (reading the table in order).
  void write_marks(Marks& marks, AmputeInfo& out) {
    const std::vector<Task> all = tasks_of(std::nullopt);
    std::vector<std::uint64_t> taken(all.size(), 0);
    parallel_for(all.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        stop_if_abandoned();
        for (std::size_t at = all[t].first; at < all[t].last; ++at) {
          if (!chosen_[at]) continue;
          flags_[order_[at]] |= kChosen;
          ++taken[t];
        }
      }
    });
    for (std::size_t t = 0; t < all.size(); ++t) out.patterns[all[t].group].rows += taken[t];
    const std::size_t blocks = blocks_of(rows_);
    std::vector<std::uint64_t> cells(blocks * width_, 0);
    parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b) {
        stop_if_abandoned();
        std::uint64_t* counted = cells.data() + b * width_;
        const std::size_t last = std::min(rows_, (b + 1) * ampute::kSumBlock);
        for (std::size_t r = b * ampute::kSumBlock; r < last; ++r) {
          if ((flags_[r] & kChosen) == 0) continue;
          const std::vector<std::size_t>& blanked = plans_[labels_[r]].blanked;
          for (std::size_t k = 0; k < blanked.size(); ++k) {
            const std::size_t c = blanked[k];
            const bool present = blanked.size() <= kPresenceBits ? (flags_[r] >> k) & 1 : !std::isnan(value(r, c));
            if (!present) continue;
            marks.at(r, c) = 1;
            ++counted[c];
          }
        }
      }
    });
    for (std::size_t b = 0; b < blocks; ++b) {
      for (std::size_t c = 0; c < width_; ++c) out.cells[c] += cells[b * width_ + c];
    }
  }

  double value(std::size_t r, std::size_t c) const { return views_[c][r]; }

  std::vector<ColumnView> views_;  // per target
  const AmputeParams& params_;
  std::vector<ampute::Standardized> columns_;
  const Poll& poll_;
  std::size_t rows_, count_, width_;
  std::vector<PatternPlan> plans_;
  std::vector<double> weights_;         // width x patterns: the score weights
  std::vector<std::uint8_t> presence_;  // width x patterns: the flag bit of a blanked target, else 0
  std::vector<bool> read_;              // per target: blanked or weighed by some pattern

  LargeVector<std::uint32_t> labels_;  // per row: its group
  LargeVector<std::uint8_t> flags_;    // per row: eligible for its group (1), then chosen (2)
  LargeVector<double> scores_;         // per row: its score
  std::vector<std::size_t> offsets_;   // group j's eligible rows are positions [offsets_[j], offsets_[j + 1])
  LargeVector<std::size_t> order_;     // per position: the row
  LargeVector<double> values_;         // per position: the score, then g, then decay(g)
  LargeVector<double> uniforms_;       // per position: u, then (exact) the key (scores_'s memory)
  LargeVector<std::uint8_t> chosen_;   // per position: the row gets its pattern
  std::vector<Choice> choices_;
  std::vector<std::uint64_t> asked_;
  std::vector<Task> tasks_;            // blocks of the choosing groups' positions
  std::vector<ampute::ShiftSearch> searches_;
};


}  // namespace

namespace {

// Each target's present cells into marks.present: per block of rows on the pool, then added.
void count_present(const ColumnTable& table, const ColumnScope& scope, Marks& marks) {
  const std::size_t width = scope.targets.size();
  const std::size_t blocks = blocks_of(table.rows);
  std::vector<std::uint64_t> counts(blocks * width, 0);
  parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      stop_if_abandoned();
      const std::size_t last = std::min(table.rows, (b + 1) * ampute::kSumBlock);
      for (std::size_t t = 0; t < width; ++t) {
        const ColumnView column = table.columns[scope.targets[t]];
        std::uint64_t n = 0;
        for (std::size_t r = b * ampute::kSumBlock; r < last; ++r) n += column[r] == column[r];
        counts[b * width + t] = n;
      }
    }
  });
  for (std::size_t t = 0; t < width; ++t) {
    marks.present[t] = 0;
    for (std::size_t b = 0; b < blocks; ++b) marks.present[t] += counts[b * width + t];
  }
}

}  // namespace

DropResult mark_ampute(const ColumnTable& table, const ColumnScope& scope, const AmputeParams& params,
                       double missing_rate, SeededRng& rng, CallContext& ctx, Marks& marks, AmputeInfo* info) {
  const Poll poll(ctx);
  const WaitPoll waiting(poll);  // Ctrl-C while workers run
  check_call(table, scope, Rates::one(missing_rate), marks);
  if (!marks.present.empty()) count_present(table, scope, marks);
  const std::size_t width = scope.targets.size();
  if (params.width != width) return std::unexpected(ampute::width_error(params.width, width));
  if (auto e = ampute::check(params)) return std::unexpected(*e);
  const auto incomplete = ampute::incomplete_rows(params, missing_rate, table.rows);
  if (!incomplete) return std::unexpected(incomplete.error());

  AmputeInfo out;
  out.incomplete_rows_asked = *incomplete;
  out.patterns.resize(params.patterns());
  out.cells.assign(width, 0);
  for (AmputePatternInfo& p : out.patterns) p.shift = -kInf;
  if (*incomplete > 0) {
    std::vector<double> weights = ampute::score_weights(params);
    std::vector<std::size_t> weighed;
    for (std::size_t c = 0; c < width; ++c) {
      for (std::size_t j = 0; j < params.patterns(); ++j) {
        if (weights[j * width + c] != 0.0) {
          weighed.push_back(c);
          break;
        }
      }
    }
    auto columns = Standardization(table, scope, std::move(weighed)).run(width);
    if (!columns) return std::unexpected(columns.error());
    Amputation(table, scope, params, std::move(*columns), std::move(weights), poll).run(*incomplete, rng, ctx, marks, out);
  }
  if (info != nullptr) *info = std::move(out);
  return {};
}

}  // namespace gapforge::engine
