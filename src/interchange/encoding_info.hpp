// EncodingInfo: which columns of a table were label-encoded and their label maps. Plain C++.
// The maps of a column hold their texts flat, all bytes in one buffer: building one costs a copy of
// its distinct texts and dropping one a few releases, however many texts it holds (an encoder of
// millions of texts used to free one node and one string per text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gapforge::interchange {

// How text columns are encoded; its single variant is label encoding (variant index 0).
enum class StringEncoding : std::uint32_t { Label = 0 };

// Entry numbers by a hash of their key: open addressing with linear probing over (hash, entry)
// slots, at most half full. The keys stay with the map; `same(entry)` compares one.
class EntryIndex {
 public:
  bool built() const noexcept { return !slots_.empty(); }
  // The entry whose key has `hash` and satisfies `same`, or nullopt.
  template <class Same>
  std::optional<std::size_t> find(std::uint64_t hash, Same same) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.entry_plus_one == 0) return std::nullopt;
      if (slot.hash == hash && same(slot.entry_plus_one - 1)) return slot.entry_plus_one - 1;
    }
  }
  // Makes an empty index (built() from then on).
  void start();
  // Adds an entry whose key is not in the index yet; `entries` counts it.
  void add(std::uint64_t hash, std::size_t entry, std::size_t entries);

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t entry_plus_one = 0;  // 0: empty
  };
  void grow(std::size_t capacity);
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// Walks the entries of a flat map by position; an entry is read by value (views into the map).
template <class Map, class Entry>
class EntryIterator {
 public:
  EntryIterator(const Map* map, std::size_t i) : map_(map), i_(i) {}
  Entry operator*() const { return (*map_)[i_]; }
  EntryIterator& operator++() {
    ++i_;
    return *this;
  }
  bool operator!=(const EntryIterator& other) const { return i_ != other.i_; }

 private:
  const Map* map_;
  std::size_t i_;
};

// Text -> optional label: one entry per distinct text, missing markers without a label. Entries
// keep the order in which they were added.
class LabelMap {
 public:
  using Label = std::optional<std::uint64_t>;
  struct Entry {
    std::string_view text;
    Label label;
  };

  LabelMap() = default;
  LabelMap(std::initializer_list<std::pair<std::string_view, Label>> entries);

  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  void reserve(std::size_t entries, std::size_t bytes);
  // Adds an entry for a text the map does not hold (the caller knows it: distinct texts).
  void append(std::string_view text, Label label);
  // Adds the entry, or replaces the label of the text's entry: the later entry wins.
  void insert_or_assign(std::string_view text, Label label);
  // Frees the index by text that insert_or_assign builds: a complete map (a state read back) is
  // only walked from then on, and the index would hold several times the size of its entries.
  void release_index() { index_ = EntryIndex{}; }
  // The label of `text` (itself optional), or nullopt when the map does not hold the text.
  std::optional<Label> find(std::string_view text) const;
  Entry operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {std::string_view(bytes_).substr(begin, ends_[i] - begin),
            has_label_[i] != 0 ? Label(labels_[i]) : std::nullopt};
  }

  using iterator = EntryIterator<LabelMap, Entry>;
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  // The same entries, in any order.
  friend bool operator==(const LabelMap& a, const LabelMap& b);

 private:
  std::optional<std::size_t> index_of(std::string_view text) const;
  std::string bytes_;                 // the texts, one after the other
  std::vector<std::uint64_t> ends_;   // end of each text in bytes_
  std::vector<std::uint64_t> labels_;
  std::vector<std::uint8_t> has_label_;
  EntryIndex index_;  // built by the first insert_or_assign, kept by every addition after it
};

// Label -> text: the inverse of a label map restricted to the texts with a label. When every entry
// i holds label i (every map the encoder makes), a label is found by index; otherwise by hash.
class TextMap {
 public:
  struct Entry {
    std::uint64_t label;
    std::string_view text;
  };

  TextMap() = default;
  TextMap(std::initializer_list<std::pair<std::uint64_t, std::string_view>> entries);

  std::size_t size() const noexcept { return labels_.size(); }
  bool empty() const noexcept { return labels_.empty(); }
  void reserve(std::size_t entries, std::size_t bytes);
  // Adds an entry for a label the map does not hold.
  void append(std::uint64_t label, std::string_view text);
  // Adds the entry, or replaces the text of the label's entry: the later entry wins.
  void insert_or_assign(std::uint64_t label, std::string_view text);
  // The text of `label`, or nullopt.
  std::optional<std::string_view> find(std::uint64_t label) const;
  Entry operator[](std::size_t i) const noexcept {
    return {labels_[i], std::string_view(bytes_).substr(spans_[i].begin, spans_[i].length)};
  }

  using iterator = EntryIterator<TextMap, Entry>;
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  friend bool operator==(const TextMap& a, const TextMap& b);

 private:
  struct Span {
    std::uint64_t begin;
    std::uint64_t length;
  };
  std::optional<std::size_t> index_of(std::uint64_t label) const;
  void index_all();
  std::string bytes_;  // the texts; a replaced text leaves its old bytes behind
  std::vector<Span> spans_;
  std::vector<std::uint64_t> labels_;
  bool by_position_ = true;  // labels_[i] == i for every entry
  EntryIndex index_;         // built once an entry breaks by_position_
};

struct EncodingInfo {
  std::vector<std::size_t> categorical_columns;                // ascending
  std::unordered_map<std::size_t, LabelMap> label_maps;        // keyed by column
  std::unordered_map<std::size_t, TextMap> text_maps;          // keyed by column
};

}  // namespace gapforge::interchange
