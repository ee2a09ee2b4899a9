// The fast outage pass. The table is read once, on the pool, into a bitmap of the present cells of
// every series (a bit per cell: 1/64 of the table); the usable steps follow from it word by word.
// The placement runs on the calling thread over that bitmap: a position is tested in O(1), a slot's
// ends are found a word at a time, and the slot lengths of a group are counted (a flat table for
// short lengths, an ordered map for long ones) so that the longest is at hand. Each outage costs
// about (cells / cells where it fits) draws, a scan of its slot and a few map updates; the marks of
// a run are one memset per column.
#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "engine/common.hpp"
#include "engine/mcar_draws.hpp"
#include "engine/outages.hpp"
#include "engine/pool.hpp"

namespace gapforge::engine {
namespace {

using outages::Plan;

// One bitmap row per series, `steps` bits used of `stride` words; the unused bits stay 0.
class SeriesBits {
 public:
  SeriesBits(std::size_t series, std::size_t steps)
      : steps_(steps), stride_((steps + 63) / 64), words_(series * stride_, 0) {}

  std::size_t stride() const noexcept { return stride_; }
  std::uint64_t* row(std::size_t i) noexcept { return words_.data() + i * stride_; }
  const std::uint64_t* row(std::size_t i) const noexcept { return words_.data() + i * stride_; }
  bool test(std::size_t i, std::size_t step) const noexcept { return (row(i)[step / 64] >> (step % 64)) & 1; }

  // The first step at or after `from` whose bit is set (wanted = true) or clear; steps() if none.
  std::size_t next(std::size_t i, std::size_t from, bool wanted) const noexcept {
    if (from >= steps_) return steps_;
    const std::uint64_t* words = row(i);
    const std::uint64_t flip = wanted ? 0 : ~std::uint64_t{0};
    std::size_t w = from / 64;
    std::uint64_t x = (words[w] ^ flip) & (~std::uint64_t{0} << (from % 64));
    while (x == 0) {
      if (++w == stride_) return steps_;
      x = words[w] ^ flip;
    }
    return std::min(steps_, w * 64 + static_cast<std::size_t>(std::countr_zero(x)));
  }
  // The first step of the run of set bits that ends just before `at` (at itself if bit at - 1 is
  // clear).
  std::size_t run_start(std::size_t i, std::size_t at) const noexcept {
    if (at == 0) return 0;
    const std::uint64_t* words = row(i);
    std::size_t w = (at - 1) / 64;
    const unsigned top = (at - 1) % 64;
    std::uint64_t x = ~words[w] & (top == 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << top) - 1);
    while (x == 0) {
      if (w == 0) return 0;
      x = ~words[--w];
    }
    return w * 64 + 64 - static_cast<std::size_t>(std::countl_zero(x));
  }
  // Clears the bits of steps [from, to).
  void clear(std::size_t i, std::size_t from, std::size_t to) noexcept {
    std::uint64_t* words = row(i);
    for (std::size_t s = from; s < to;) {
      const std::size_t w = s / 64;
      const std::size_t end = std::min(to, (w + 1) * 64);
      const std::uint64_t span = end - s == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << (end - s)) - 1);
      words[w] &= ~(span << (s % 64));
      s = end;
    }
  }

 private:
  std::size_t steps_, stride_;
  std::vector<std::uint64_t> words_;
};

// The usable steps of a series from its present (or, for blackouts, not wholly missing) steps: a
// step is usable when present, past the protected start and not beside a missing step.
void derive_usable(const std::uint64_t* present, std::uint64_t* usable, std::size_t steps, std::size_t guarded) {
  const std::size_t stride = (steps + 63) / 64;
  const auto valid = [&](std::size_t w) {
    const std::size_t used = std::min<std::size_t>(64, steps - w * 64);
    return used == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << used) - 1;
  };
  const auto missing = [&](std::size_t w) { return ~present[w] & valid(w); };
  for (std::size_t w = 0; w < stride; ++w) {
    const std::uint64_t here = missing(w);
    const std::uint64_t before = w > 0 ? missing(w - 1) >> 63 : 0;
    const std::uint64_t after = w + 1 < stride ? (missing(w + 1) & 1) << 63 : 0;
    std::uint64_t u = present[w] & valid(w) & ~((here << 1) | before | (here >> 1) | after);
    if (w * 64 < guarded) u &= guarded >= (w + 1) * 64 ? 0 : ~std::uint64_t{0} << (guarded - w * 64);
    usable[w] = u;
  }
}

// How many slots of each length a group has, and the longest.
class SlotLengths {
 public:
  void add(std::uint64_t m) {
    if (m == 0) return;
    if (m < kFlat) {
      ++flat_[m];
      top_ = std::max<std::size_t>(top_, m);
    } else {
      ++wide_[m];
    }
  }
  void remove(std::uint64_t m) {
    if (m < kFlat) {
      --flat_[m];
    } else if (const auto it = wide_.find(m); --it->second == 0) {
      wide_.erase(it);
    }
  }
  std::uint64_t longest() {
    if (!wide_.empty()) return wide_.rbegin()->first;
    while (top_ > 0 && flat_[top_] == 0) --top_;
    return top_;
  }

 private:
  static constexpr std::size_t kFlat = 4096;
  std::vector<std::uint64_t> flat_ = std::vector<std::uint64_t>(kFlat, 0);
  std::size_t top_ = 0;
  std::map<std::uint64_t, std::uint64_t> wide_;
};

// Keys in increasing order, kept in chunks of a few hundred so that an insertion or removal moves
// little and the key of a given rank is found by walking the chunk sizes: on the millions of slots
// of a table with many missing cells, an order-statistics tree's pointer chase costs far more.
class OrderedKeys {
 public:
  std::size_t size() const noexcept { return size_; }
  void insert(std::uint64_t key) {
    ++size_;
    if (chunks_.empty()) {
      chunks_.push_back({key});
      last_.push_back(key);
      return;
    }
    const std::size_t c = chunk_for(key);
    std::vector<std::uint64_t>& chunk = chunks_[c];
    chunk.insert(std::lower_bound(chunk.begin(), chunk.end(), key), key);
    last_[c] = chunk.back();
    if (chunk.size() > 2 * kChunk) {  // the upper half becomes a chunk of its own
      std::vector<std::uint64_t> upper(chunk.begin() + kChunk, chunk.end());
      chunk.resize(kChunk);
      last_[c] = chunk.back();
      last_.insert(last_.begin() + static_cast<std::ptrdiff_t>(c) + 1, upper.back());
      chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(upper));
    }
  }
  void erase(std::uint64_t key) {
    const std::size_t c = chunk_for(key);
    std::vector<std::uint64_t>& chunk = chunks_[c];
    const auto at = std::lower_bound(chunk.begin(), chunk.end(), key);
    if (at == chunk.end() || *at != key) fail("outages: a slot missing from the index");
    chunk.erase(at);
    --size_;
    if (!chunk.empty()) {
      last_[c] = chunk.back();
      return;
    }
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(c));
    last_.erase(last_.begin() + static_cast<std::ptrdiff_t>(c));
  }
  std::uint64_t at_rank(std::uint64_t rank) const {
    for (const std::vector<std::uint64_t>& chunk : chunks_) {
      if (rank < chunk.size()) return chunk[rank];
      rank -= chunk.size();
    }
    fail("outages: a rank beyond the index");
  }

 private:
  static constexpr std::size_t kChunk = 256;
  // The first chunk whose last key is not below `key`, else the last chunk.
  std::size_t chunk_for(std::uint64_t key) const {
    const auto c = static_cast<std::size_t>(std::lower_bound(last_.begin(), last_.end(), key) - last_.begin());
    return std::min(c, last_.size() - 1);
  }

  std::vector<std::vector<std::uint64_t>> chunks_;
  std::vector<std::uint64_t> last_;  // each chunk's last key, for the search
  std::size_t size_ = 0;
};

// The slots of a group by length, each length's slots in order (of the key: series, then first
// step), so that the positions where a run of l fits (slot of length m >= l, offsets 0..m - l)
// can be counted and one drawn in O(lengths + slots of a length / 256): made only when a request
// needs it (the slots left are short and the draws rarely land where a run fits).
class SlotIndex {
 public:
  struct Position {
    std::uint64_t slot, length, offset;  // the slot's key and length, the offset in it
  };

  void add(std::uint64_t m, std::uint64_t key) {
    if (m > 0) slots_[m].insert(key);
  }
  void remove(std::uint64_t m, std::uint64_t key) {
    const auto it = slots_.find(m);
    if (it == slots_.end()) fail("outages: a slot length missing from the index");
    it->second.erase(key);
    if (it->second.size() == 0) slots_.erase(it);
  }
  // Counts the positions, calls draw(count) for one below it, and finds it: lengths in increasing
  // order, the slots of a length in key order, offsets in order.
  template <class Draw>
  Position select(std::uint64_t l, Draw draw) const {
    std::uint64_t total = 0;
    for (auto it = slots_.lower_bound(l); it != slots_.end(); ++it) total += it->second.size() * (it->first - l + 1);
    if (total == 0) fail("outages: no slot holds a run of the longest slot's length");
    std::uint64_t pick = draw(total);
    for (auto it = slots_.lower_bound(l);; ++it) {
      const std::uint64_t per_slot = it->first - l + 1;
      const std::uint64_t here = it->second.size() * per_slot;
      if (pick >= here) {
        pick -= here;
        continue;
      }
      return {it->second.at_rank(pick / per_slot), it->first, pick % per_slot};
    }
  }

 private:
  std::map<std::uint64_t, OrderedKeys> slots_;
};

// Draws between two Ctrl-C checks.
constexpr std::size_t kTicksPerPoll = 1 << 14;

class OutagePass {
 public:
  OutagePass(const ColumnTable& table, const ColumnScope& scope, const OutageParams& params, const Plan& plan,
             SeededRng& rng, const Poll& poll, Marks& marks, OutageInfo* info)
      : table_(table), scope_(scope), lengths_(params.lengths), plan_(plan), rng_(rng), ticks_(poll), marks_(marks), info_(info), present_(plan.width * plan.samples, plan.steps),
        usable_(plan.series(), plan.steps), groups_(plan.groups()),
        index_(plan.groups()), capacity_(plan.groups(), 0) {}

  // Reads the table and counts the slots; the first group whose count exceeds its capacity.
  DropResult prepare() {
    read_present();
    count_present();
    derive();
    for (std::size_t g = 0; g < plan_.groups(); ++g) {
      for (std::size_t i = plan_.first_series(g); i < plan_.first_series(g) + plan_.series_per_group(); ++i) {
        for_each_slot(i, [&](std::size_t lo, std::size_t hi) {
          groups_[g].add(hi - lo);
          capacity_[g] += outages::capacity(lengths_, hi - lo);
        });
      }
    }
    for (std::size_t g = 0; g < plan_.groups(); ++g) {
      if (plan_.counts[g] > capacity_[g]) {
        const std::size_t column = scope_.targets.empty() ? 0 : scope_.targets[plan_.per_target ? g : 0];
        return std::unexpected(outages::beyond_capacity(plan_, lengths_, g, column, capacity_[g]));
      }
    }
    return {};
  }

  void place_all() {
    for (std::size_t g = 0; g < plan_.groups(); ++g) place_group(g);
  }

 private:
  // A position and length that qualify.
  struct Spot {
    std::size_t series, lo, hi, at;
  };

  // Row after row within a window of 64 steps, so that a row-major table is read in order.
  void read_present() {
    const std::size_t stride = present_.stride();
    const std::size_t width = plan_.width;
    parallel_for(plan_.samples * stride, grain_for(64 * std::max<std::size_t>(width, 1)),
                 [&](std::size_t begin, std::size_t end) {
                   std::vector<ColumnView> columns;
                   for (const std::size_t c : scope_.targets) columns.push_back(table_.columns[c]);
                   std::vector<std::uint64_t> words(width);
                   for (std::size_t q = begin; q < end; ++q) {
                     stop_if_abandoned();
                     const std::size_t s = q / stride, w = q % stride;
                     const std::size_t first = s * plan_.steps + w * 64;
                     const std::size_t count = std::min<std::size_t>(64, plan_.steps - w * 64);
                     std::fill(words.begin(), words.end(), 0);
                     for (std::size_t b = 0; b < count; ++b) {
                       for (std::size_t j = 0; j < width; ++j) {
                         const double v = columns[j][first + b];
                         words[j] |= static_cast<std::uint64_t>(v == v) << b;
                       }
                     }
                     for (std::size_t j = 0; j < width; ++j) present_.row(j * plan_.samples + s)[w] = words[j];
                   }
                 });
  }

  // Each target's present cells, for the caller (before any draw).
  void count_present() {
    if (marks_.present.empty()) return;
    for (std::size_t j = 0; j < plan_.width; ++j) {
      std::uint64_t n = 0;
      for (std::size_t s = 0; s < plan_.samples; ++s) {
        const std::uint64_t* words = present_.row(j * plan_.samples + s);
        for (std::size_t w = 0; w < present_.stride(); ++w) n += static_cast<std::uint64_t>(std::popcount(words[w]));
      }
      marks_.present[j] = n;
    }
  }

  void derive() {
    const std::size_t stride = present_.stride();
    parallel_for(plan_.series(), grain_for(plan_.steps), [&](std::size_t begin, std::size_t end) {
      std::vector<std::uint64_t> lane(plan_.blackout ? stride : 0);
      for (std::size_t i = begin; i < end; ++i) {
        stop_if_abandoned();
        if (plan_.blackout) {  // a step is down when every column of the sample is missing there
          std::fill(lane.begin(), lane.end(), 0);
          for (std::size_t j = 0; j < plan_.width; ++j) {
            const std::uint64_t* p = present_.row(j * plan_.samples + i);
            for (std::size_t w = 0; w < stride; ++w) lane[w] |= p[w];
          }
        }
        derive_usable(plan_.blackout ? lane.data() : present_.row(i), usable_.row(i), plan_.steps, plan_.guarded);
      }
    });
  }

  // Calls visit(lo, hi) for each slot of series i, in order.
  template <class Visit>
  void for_each_slot(std::size_t i, Visit visit) {
    for (std::size_t lo = usable_.next(i, 0, true); lo < plan_.steps;) {
      ticks_.tick();
      const std::size_t hi = usable_.next(i, lo, false);
      visit(lo, hi);
      lo = usable_.next(i, hi, true);
    }
  }

  void place_group(std::size_t g) {
    std::uint64_t remaining = plan_.counts[g];
    const std::size_t first = plan_.first_series(g);
    const std::uint64_t cells = std::uint64_t{plan_.series_per_group()} * plan_.steps;
    while (remaining > 0) {
      const std::uint64_t drawn = outages::draw_length(lengths_, rng_);
      const std::uint64_t l = std::min({drawn, remaining, groups_[g].longest()});
      if (l < remaining && outages::waste_matters(lengths_, capacity_[g] - remaining)) {
        pack(g, remaining);
        return;
      }
      std::optional<Spot> spot;
      for (std::uint64_t attempt = 0; attempt < outages::kAttempts && !spot; ++attempt) {
        ticks_.tick();
        const std::uint64_t p = mcar::draw_position(rng_, cells);
        const std::size_t i = first + static_cast<std::size_t>(p / plan_.steps);
        const std::size_t at = static_cast<std::size_t>(p % plan_.steps);
        if (!usable_.test(i, at)) continue;
        const std::size_t hi = usable_.next(i, at, false);
        if (hi - at >= l) spot = Spot{i, usable_.run_start(i, at), hi, at};
      }
      if (!spot) spot = counted_spot(g, l);
      place(g, *spot, l);
      remaining -= l;
    }
  }

  // A slot's place in the order of the group: its series, then its first step.
  std::uint64_t key(std::size_t i, std::size_t lo) const noexcept { return std::uint64_t{i} * plan_.steps + lo; }

  // Step 4 after the refused draws: a position drawn uniformly among those where a run of l fits,
  // in the order of the slot index (length, then series and step).
  Spot counted_spot(std::size_t g, std::uint64_t l) {
    if (!index_[g]) {
      index_[g].emplace();
      for (std::size_t i = plan_.first_series(g); i < plan_.first_series(g) + plan_.series_per_group(); ++i) {
        for_each_slot(i, [&](std::size_t lo, std::size_t hi) { index_[g]->add(hi - lo, key(i, lo)); });
      }
    }
    const SlotIndex::Position at = index_[g]->select(l, [&](std::uint64_t total) {
      return mcar::draw_position(rng_, total);
    });
    const std::size_t i = static_cast<std::size_t>(at.slot / plan_.steps);
    const std::size_t lo = static_cast<std::size_t>(at.slot % plan_.steps);
    return Spot{i, lo, lo + static_cast<std::size_t>(at.length), lo + static_cast<std::size_t>(at.offset)};
  }

  // Step 3: the count left packed into the slots in order.
  void pack(std::size_t g, std::uint64_t remaining) {
    const std::size_t first = plan_.first_series(g);
    for (std::size_t i = first; i < first + plan_.series_per_group() && remaining > 0; ++i) {
      for_each_slot(i, [&](std::size_t lo, std::size_t hi) {
        const std::uint64_t t = std::min(remaining, outages::capacity(lengths_, hi - lo));
        if (t == 0) return;
        std::size_t at = lo;
        for (const std::uint64_t l : outages::packing(lengths_, hi - lo, t)) {
          place(g, Spot{i, at, hi, at}, l);
          at += l + 1;
          if (info_ != nullptr) ++info_->packed;
        }
        remaining -= t;
      });
    }
    if (remaining > 0) fail("outages: the packing fell short of the count");
  }

  void place(std::size_t g, const Spot& spot, std::uint64_t l) {
    const std::size_t i = spot.series;
    const std::uint64_t m = spot.hi - spot.lo;
    const outages::SlotSplit parts = outages::split(m, spot.at - spot.lo, l);
    usable_.clear(i, spot.at > 0 ? spot.at - 1 : 0, std::min<std::size_t>(plan_.steps, spot.at + l + 1));
    groups_[g].remove(m);
    groups_[g].add(parts.left);
    groups_[g].add(parts.right);
    if (index_[g]) {
      index_[g]->remove(m, key(i, spot.lo));
      index_[g]->add(parts.left, key(i, spot.lo));
      index_[g]->add(parts.right, key(i, spot.at + l + 1));
    }
    capacity_[g] = capacity_[g] - outages::capacity(lengths_, m) + outages::capacity(lengths_, parts.left) +
                   outages::capacity(lengths_, parts.right);
    mark(i, spot.at, l);
  }

  void mark(std::size_t i, std::size_t at, std::uint64_t l) {
    const std::size_t s = i % plan_.samples;
    const std::size_t row = s * plan_.steps + at;
    if (!plan_.blackout) {
      const std::size_t j = i / plan_.samples;
      std::memset(&marks_.at(row, j), 1, l);
      if (info_ != nullptr) info_->lengths[j].push_back(l);
      return;
    }
    for (std::size_t j = 0; j < plan_.width; ++j) {
      const std::size_t series = j * plan_.samples + s;
      for (std::size_t k = 0; k < l; ++k) {
        if (present_.test(series, at + k)) marks_.at(row + k, j) = 1;  // cells missing before stay unmarked
      }
      if (info_ != nullptr) info_->lengths[j].push_back(l);
    }
  }

  const ColumnTable& table_;
  const ColumnScope& scope_;
  const OutageLengths& lengths_;
  const Plan& plan_;
  SeededRng& rng_;
  PollEvery<kTicksPerPoll> ticks_;
  Marks& marks_;
  OutageInfo* info_;
  SeriesBits present_;  // per target series
  SeriesBits usable_;   // per series of the plan
  std::vector<SlotLengths> groups_;
  std::vector<std::optional<SlotIndex>> index_;  // per group, made by the first count of positions
  std::vector<std::uint64_t> capacity_;
};

}  // namespace

DropResult mark_outages(const ColumnTable& table, const ColumnScope& scope, const OutageParams& params,
                        const Rates& rates, SeededRng& rng, CallContext& ctx, Marks& marks, OutageInfo* info) {
  check_call(table, scope, rates, marks);
  const auto planned = outages::plan(table.rows, table.samples, scope.targets.size(), params, rates);
  if (!planned) return std::unexpected(planned.error());
  if (info != nullptr) *info = OutageInfo{std::vector<std::vector<std::uint64_t>>(scope.targets.size()), 0};
  std::uint64_t asked = 0;
  for (const std::uint64_t n : planned->counts) asked += n;
  if (asked == 0 && marks.present.empty()) return {};
  const Poll poll(ctx);
  const WaitPoll waiting(poll);  // Ctrl-C while workers read the table
  OutagePass pass(table, scope, params, *planned, rng, poll, marks, info);
  if (const DropResult ready = pass.prepare(); !ready || asked == 0) return ready;
  pass.place_all();
  return {};
}

}  // namespace gapforge::engine
