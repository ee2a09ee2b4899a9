// Label encoding: cells are deduplicated by hashing (per chunk, in parallel), only the distinct
// texts are sorted, and the per-row labels are written back in parallel. O(n) hash work plus
// O(d log d) for d distinct texts; the labels depend only on the sorted distinct texts. Every
// loop polls (for Ctrl-C) every kCellsPerPoll steps.
#include "interchange/label_encode.hpp"

#include "engine/errors.hpp"
#include "engine/pool.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace gapforge::interchange {

namespace {

constexpr std::size_t kDedupChunk = std::size_t{1} << 15;   // cells hashed by one task
constexpr std::size_t kSortGrain = std::size_t{1} << 14;    // below this a plain sort wins
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using LocalId = std::uint32_t;  // a chunk never holds more than 2^32 - 1 cells (see chunk_count)

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0); }

// Polls once every kCellsPerPoll steps.
using PollEvery = engine::PollEvery<kCellsPerPoll>;

// `less` that ticks `ticks` at every comparison: a sort or merge of millions of texts runs for a
// good part of a second and gives no other place to stop.
template <class Less>
auto ticking(Less less, PollEvery& ticks) {
  return [less, &ticks](const auto& a, const auto& b) {
    ticks.tick();
    return less(a, b);
  };
}

// Sorts in parallel: sorted runs, then rounds of pairwise merges. Unstable is fine here because
// equal elements are indistinguishable to every caller.
template <class T, class Less>
void parallel_sort(std::vector<T>& items, Less less, const engine::Poll& poll) {
  const std::size_t n = items.size();
  const std::size_t threads = engine::pool_threads();
  if (threads < 2 || n < 2 * kSortGrain) {
    PollEvery ticks(poll);
    std::sort(items.begin(), items.end(), ticking(less, ticks));
    return;
  }
  const std::size_t runs = std::min(threads * 2, n / kSortGrain);
  std::vector<std::size_t> bounds(runs + 1);
  for (std::size_t i = 0; i <= runs; ++i) bounds[i] = n * i / runs;
  engine::parallel_for(runs, 1, [&](std::size_t begin, std::size_t end) {
    PollEvery ticks(poll);
    for (std::size_t i = begin; i < end; ++i) {
      std::sort(items.begin() + bounds[i], items.begin() + bounds[i + 1], ticking(less, ticks));
    }
  });
  std::vector<T> buffer(n);
  while (bounds.size() > 2) {
    const std::size_t pairs = (bounds.size() - 1) / 2;
    const bool odd = (bounds.size() - 1) % 2 != 0;
    engine::parallel_for(pairs + (odd ? 1 : 0), 1, [&](std::size_t begin, std::size_t end) {
      PollEvery ticks(poll);
      for (std::size_t p = begin; p < end; ++p) {
        const std::size_t lo = bounds[2 * p];
        if (p == pairs) {  // the odd run out is carried over unchanged
          std::move(items.begin() + lo, items.begin() + bounds[2 * p + 1], buffer.begin() + lo);
          continue;
        }
        const std::size_t mid = bounds[2 * p + 1];
        const std::size_t hi = bounds[2 * p + 2];
        std::merge(std::make_move_iterator(items.begin() + lo), std::make_move_iterator(items.begin() + mid),
                   std::make_move_iterator(items.begin() + mid), std::make_move_iterator(items.begin() + hi),
                   buffer.begin() + lo, ticking(less, ticks));
      }
    });
    std::vector<std::size_t> next;
    for (std::size_t i = 0; i < bounds.size(); i += 2) next.push_back(bounds[i]);
    if (next.back() != n) next.push_back(n);
    bounds = std::move(next);
    items.swap(buffer);
  }
}

// Whether two texts are equal. Texts of up to 16 bytes (most cells of a text column) are compared
// by two loads each, inline: a call to the C library's comparison for every probe costs more than
// the comparison, and some toolchains link in a byte-at-a-time one of their own.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (n >= 8 && n <= 16) {  // the first and the last 8 bytes (they overlap below 16)
    return load(a.data(), std::uint64_t{}) == load(b.data(), std::uint64_t{}) &&
           load(a.data() + n - 8, std::uint64_t{}) == load(b.data() + n - 8, std::uint64_t{});
  }
  if (n >= 4 && n < 8) {
    return load(a.data(), std::uint32_t{}) == load(b.data(), std::uint32_t{}) &&
           load(a.data() + n - 4, std::uint32_t{}) == load(b.data() + n - 4, std::uint32_t{});
  }
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a.data(), b.data(), n) == 0;
}

// Byte-wise order of two texts (bytes as unsigned char, a prefix first), as std::string_view's
// operator< orders them, compared 8 bytes at a time inline for the same reason as same_text.
inline bool text_less(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      // Read as big-endian numbers, the words order as their bytes do.
      if constexpr (std::endian::native == std::endian::little) {
        x = std::byteswap(x);
        y = std::byteswap(y);
      }
      return x < y;
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Dense ids for distinct texts, found by hash (EntryIndex: open addressing over (hash, id) slots),
// the texts themselves kept in `distinct`. No allocation per text, one short probe per lookup.
template <class Id>
class TextIds {
 public:
  explicit TextIds(std::vector<std::string_view>& distinct) : distinct_(distinct) {}

  Id find_or_add(std::string_view text) {
    const std::uint64_t hash = std::hash<std::string_view>{}(text);
    if (auto id = index_.find(hash, [&](std::size_t i) { return same_text(distinct_[i], text); })) {
      return static_cast<Id>(*id);
    }
    const std::size_t id = distinct_.size();
    distinct_.push_back(text);
    index_.add(hash, id, distinct_.size());
    return static_cast<Id>(id);
  }

 private:
  std::vector<std::string_view>& distinct_;
  EntryIndex index_;
};

// Enough chunks to keep every worker busy, few enough that merging their distinct sets stays cheap.
std::size_t chunk_count(std::size_t n) {
  std::size_t chunks = std::clamp<std::size_t>(ceil_div(n, kDedupChunk), 1, engine::pool_threads() * 4);
  const std::size_t max_local = std::numeric_limits<LocalId>::max();
  return std::max(chunks, ceil_div(n, max_local));
}

}  // namespace

bool is_missing_marker(std::string_view text) noexcept {
  return std::find(kMissingMarkers.begin(), kMissingMarkers.end(), text) != kMissingMarkers.end();
}

std::string_view TextArena::add(std::string_view text) {
  if (text.empty()) return {};
  if (!blocks_) blocks_ = std::make_shared<Blocks>();
  Blocks& b = *blocks_;
  if (b.size - b.used < text.size()) {
    b.size = std::max(kBlock, text.size());
    b.list.push_back(std::make_unique_for_overwrite<char[]>(b.size));
    b.used = 0;
  }
  char* at = b.list.back().get() + b.used;
  std::copy(text.begin(), text.end(), at);
  b.used += text.size();
  return {at, text.size()};
}

LabelEncoded label_encode(std::span<const std::string> texts, const engine::Poll& poll) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return label_encode(std::span<const std::string_view>(views), poll);
}

std::string_view StoredTexts::Chunk::text(std::size_t i) const {
  std::int64_t begin, end;
  if (offset_width == 4) {
    std::int32_t b, e;
    std::memcpy(&b, offsets + (offset + i) * 4, 4);
    std::memcpy(&e, offsets + (offset + i + 1) * 4, 4);
    begin = b, end = e;
  } else {
    std::memcpy(&begin, offsets + (offset + i) * 8, 8);
    std::memcpy(&end, offsets + (offset + i + 1) * 8, 8);
  }
  if (begin < 0 || end < begin || static_cast<std::uint64_t>(end) > bytes_size) {
    engine::fail("a stored text's offsets (" + std::to_string(begin) + ", " + std::to_string(end) +
                 ") point outside its " + std::to_string(bytes_size) + " bytes");
  }
  return {bytes + begin, static_cast<std::size_t>(end - begin)};
}

std::size_t StoredTexts::size() const noexcept {
  std::size_t n = 0;
  for (const Chunk& chunk : chunks) n += chunk.length;
  return n;
}

std::size_t first_valid_row(const std::vector<StoredTexts::Chunk>& chunks) noexcept {
  std::size_t r = 0;
  for (const StoredTexts::Chunk& chunk : chunks) {
    for (std::size_t i = 0; i < chunk.length; ++i, ++r) {
      if (chunk.valid(i)) return r;
    }
  }
  return r;
}

namespace {

// Texts held as views, one per row.
struct ViewTexts {
  std::span<const std::string_view> texts;
  std::size_t size() const { return texts.size(); }
  template <class F>
  void each(std::size_t begin, std::size_t end, F&& f) const {
    for (std::size_t r = begin; r < end; ++r) f(r, texts[r]);
  }
};

// Texts read from their store, row by row from any starting row.
struct StoreCursor {
  const StoredTexts& stored;
  std::vector<std::size_t> starts;  // first row of each chunk

  explicit StoreCursor(const StoredTexts& s) : stored(s) {
    std::size_t r = 0;
    for (const auto& chunk : s.chunks) {
      starts.push_back(r);
      r += chunk.length;
    }
  }
  std::size_t size() const { return stored.size(); }
  template <class F>
  void each(std::size_t begin, std::size_t end, F&& f) const {
    static constexpr std::string_view kBeforeFirst = "NaN";
    std::size_t k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin());
    k = k == 0 ? 0 : k - 1;
    std::size_t r = begin;
    for (; r < end && k < stored.chunks.size(); ++k) {
      const StoredTexts::Chunk& chunk = stored.chunks[k];
      for (std::size_t i = r - starts[k]; i < chunk.length && r < end; ++i, ++r) {
        if (r < stored.first_valid) f(r, kBeforeFirst);
        else if (chunk.valid(i)) f(r, chunk.text(i));
        else f(r, std::string_view(stored.missing));
      }
    }
  }
};

template <class Texts>
LabelEncoded encode_texts(const Texts& texts, const engine::Poll& poll);

}  // namespace

LabelEncoded label_encode(std::span<const std::string_view> texts, const engine::Poll& poll) {
  return encode_texts(ViewTexts{texts}, poll);
}

LabelEncoded label_encode(const StoredTexts& texts, const engine::Poll& poll) {
  return encode_texts(StoreCursor(texts), poll);
}

namespace {

template <class Texts>
LabelEncoded encode_texts(const Texts& texts, const engine::Poll& poll) {
  const std::size_t n = texts.size();
  const std::size_t chunks = chunk_count(n);
  auto chunk_begin = [&](std::size_t k) { return n * k / chunks; };

  // 1. Distinct texts per chunk, and each cell's id within its chunk.
  std::vector<LocalId> local_id(n);
  std::vector<std::vector<std::string_view>> chunk_distinct(chunks);
  engine::parallel_for(chunks, 1, [&](std::size_t first, std::size_t last) {
    PollEvery ticks(poll);
    for (std::size_t k = first; k < last; ++k) {
      TextIds<LocalId> seen(chunk_distinct[k]);
      texts.each(chunk_begin(k), chunk_begin(k + 1), [&](std::size_t r, std::string_view text) {
        ticks.tick();
        local_id[r] = seen.find_or_add(text);
      });
    }
  });

  // 2. Merge the chunks' distinct sets; remember where each local id went.
  std::vector<std::string_view> global_distinct;
  std::vector<std::vector<std::size_t>> to_global(chunks);
  PollEvery ticks(poll);  // the steps on the calling thread
  {
    TextIds<std::size_t> global(global_distinct);
    for (std::size_t k = 0; k < chunks; ++k) {
      to_global[k].reserve(chunk_distinct[k].size());
      for (std::string_view text : chunk_distinct[k]) {
        ticks.tick();
        to_global[k].push_back(global.find_or_add(text));
      }
      chunk_distinct[k] = {};
    }
  }
  std::vector<std::pair<std::string_view, std::size_t>> distinct;  // (text, global id)
  distinct.reserve(global_distinct.size());
  for (std::size_t id = 0; id < global_distinct.size(); ++id) distinct.emplace_back(global_distinct[id], id);

  // 3. Byte-wise order of the distinct texts decides the labels (std::string_view compares as
  //    unsigned char). Missing markers take no label and do not advance the counter.
  parallel_sort(distinct, [](const auto& a, const auto& b) { return text_less(a.first, b.first); }, poll);
  LabelEncoded result;
  std::size_t bytes = 0;
  for (const auto& entry : distinct) bytes += entry.first.size();
  result.labels.reserve(distinct.size(), bytes);
  std::vector<double> value_of(distinct.size());
  std::uint64_t counter = 0;
  for (const auto& [text, id] : distinct) {
    ticks.tick();
    if (is_missing_marker(text)) {
      result.labels.append(text, std::nullopt);
      value_of[id] = kNaN;
    } else {
      result.labels.append(text, counter);
      value_of[id] = static_cast<double>(counter);
      ++counter;
    }
  }

  // 4. Per-row values.
  result.values.resize(n);
  engine::parallel_for(chunks, 1, [&](std::size_t first, std::size_t last) {
    PollEvery row_ticks(poll);
    for (std::size_t k = first; k < last; ++k) {
      const auto& map = to_global[k];
      for (std::size_t r = chunk_begin(k); r < chunk_begin(k + 1); ++r) {
        row_ticks.tick();
        result.values[r] = value_of[map[local_id[r]]];
      }
    }
  });
  return result;
}

}  // namespace

EncodingInfo fill_and_collect(std::span<ColumnScan> columns, engine::Matrix& matrix,
                              const engine::Poll& poll) {
  const std::size_t rows = matrix.rows();
  const std::size_t cols = matrix.cols();
  if (columns.size() != cols) {
    engine::fail("scan has " + std::to_string(columns.size()) + " columns for a matrix of " +
                 std::to_string(cols));
  }
  std::vector<std::size_t> textual;
  for (std::size_t c = 0; c < cols; ++c) {
    const ColumnScan& column = columns[c];
    if (!column.textual && column.in_matrix) continue;
    const std::size_t length = column.stored ? column.stored->size()
                               : column.textual ? column.texts.size()
                                                : column.numbers.size();
    if (length != rows) {
      engine::fail("column " + std::to_string(c) + " holds " + std::to_string(length) +
                   " cells for " + std::to_string(rows) + " rows");
    }
    if (column.textual) textual.push_back(c);
  }

  // Many textual columns: one column per task. Few: one after the other, each using the whole
  // pool inside label_encode. Either way the labels are the same.
  std::vector<LabelEncoded> encoded(textual.size());
  auto encode_one = [&](std::size_t i) {
    ColumnScan& column = columns[textual[i]];
    encoded[i] = column.stored ? label_encode(*column.stored, poll)
                               : label_encode(std::span<const std::string_view>(column.texts), poll);
    std::vector<std::string_view>().swap(column.texts);  // the texts are not needed any more
    column.made = {};
  };
  if (textual.size() > 1 && textual.size() >= engine::pool_threads()) {
    engine::parallel_for(textual.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) encode_one(i);
    });
  } else {
    for (std::size_t i = 0; i < textual.size(); ++i) encode_one(i);
  }

  // Row by row, so each row of the matrix is written once, from every pending column's list.
  std::vector<std::pair<std::size_t, const double*>> pending;  // (column, values)
  for (std::size_t c = 0, t = 0; c < cols; ++c) {
    if (columns[c].textual) pending.emplace_back(c, encoded[t++].values.data());
    else if (!columns[c].in_matrix) pending.emplace_back(c, columns[c].numbers.data());
  }
  if (!pending.empty() && rows != 0) {
    double* out = matrix.data();
    engine::parallel_for(rows, engine::grain_for(pending.size()), [&](std::size_t begin, std::size_t end) {
      poll();  // a chunk is about kCellsPerTask cells
      for (std::size_t r = begin; r < end; ++r) {
        double* row = out + r * cols;
        for (const auto& [c, values] : pending) row[c] = values[r];
      }
    });
  }

  EncodingInfo info;
  info.categorical_columns = textual;
  info.label_maps.reserve(textual.size());
  info.text_maps.reserve(textual.size());
  PollEvery ticks(poll);
  for (std::size_t i = 0; i < textual.size(); ++i) {
    // In label order (the label map is in byte order, labels counting up): each label is found
    // by its position.
    TextMap texts;
    std::size_t bytes = 0;
    for (const auto& [text, label] : encoded[i].labels) bytes += label ? text.size() : 0;
    texts.reserve(encoded[i].labels.size(), bytes);
    for (const auto& [text, label] : encoded[i].labels) {
      ticks.tick();
      if (label) texts.append(*label, text);
    }
    info.text_maps.emplace(textual[i], std::move(texts));
    info.label_maps.emplace(textual[i], std::move(encoded[i].labels));
  }
  return info;
}

}  // namespace gapforge::interchange
