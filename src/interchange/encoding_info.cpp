// The flat label and text maps: appending copies the text's bytes into one buffer; an index by
// hash exists only where a lookup needs one (a state read back, whose entries may repeat a key, or
// a text map whose labels are not its positions).
#include "interchange/encoding_info.hpp"

#include <algorithm>
#include <functional>

namespace gapforge::interchange {

namespace {

std::uint64_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

// A 64-bit mix (splitmix64's finaliser): labels are often small consecutive integers.
std::uint64_t hash_label(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

void EntryIndex::add(std::uint64_t hash, std::size_t entry, std::size_t entries) {
  // The count includes the new entry, so the 33rd finds 66 > 64 and doubles the slots to 128
  // before it is placed. At least half the slots thus stay empty, which is what ends the probing
  // loops here and in find.
  if (2 * entries > slots_.size()) grow(std::max<std::size_t>(64, 2 * slots_.size()));
  std::size_t i = hash & mask_;
  while (slots_[i].entry_plus_one != 0) i = (i + 1) & mask_;
  // Entry 0 is stored as 1, since 0 marks an empty slot.
  slots_[i] = {hash, static_cast<std::uint64_t>(entry) + 1};
}

void EntryIndex::start() {
  if (slots_.empty()) grow(64);
}

// The capacity must be a power of two, because capacity - 1 serves as the bit mask; 64 and its
// doublings are. Slots carry their full hash, so moving them needs no access to the keys.
void EntryIndex::grow(std::size_t capacity) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  mask_ = capacity - 1;
  for (const Slot& slot : old) {
    if (slot.entry_plus_one == 0) continue;
    std::size_t i = slot.hash & mask_;
    while (slots_[i].entry_plus_one != 0) i = (i + 1) & mask_;
    slots_[i] = slot;
  }
}

// ---- LabelMap ----------------------------------------------------------------------------------

LabelMap::LabelMap(std::initializer_list<std::pair<std::string_view, Label>> entries) {
  for (const auto& [text, label] : entries) insert_or_assign(text, label);
}

void LabelMap::reserve(std::size_t entries, std::size_t bytes) {
  bytes_.reserve(bytes);
  ends_.reserve(entries);
  labels_.reserve(entries);
  has_label_.reserve(entries);
}

void LabelMap::append(std::string_view text, Label label) {
  bytes_.append(text);
  ends_.push_back(bytes_.size());
  labels_.push_back(label.value_or(0));
  // A missing label is stored as 0, so only this flag tells it from a real label 0.
  has_label_.push_back(label ? 1 : 0);
  // Runs after the pushes: size() already counts the new entry, whose number is size() - 1.
  if (index_.built()) index_.add(hash_text(text), size() - 1, size());
}

std::optional<std::size_t> LabelMap::index_of(std::string_view text) const {
  if (index_.built()) {
    return index_.find(hash_text(text), [&](std::size_t i) { return (*this)[i].text == text; });
  }
  // Without an index the texts are compared one by one, so each lookup costs time proportional to
  // the map's size.
  for (std::size_t i = 0; i < size(); ++i) {
    if ((*this)[i].text == text) return i;
  }
  return std::nullopt;
}

void LabelMap::insert_or_assign(std::string_view text, Label label) {
  // The first call indexes the entries appended so far; from then on append keeps the index up to
  // date.
  if (!index_.built()) {
    index_.start();
    for (std::size_t i = 0; i < size(); ++i) index_.add(hash_text((*this)[i].text), i, i + 1);
  }
  if (auto i = index_of(text)) {
    labels_[*i] = label.value_or(0);
    has_label_[*i] = label ? 1 : 0;
    return;
  }
  append(text, label);
}

std::optional<LabelMap::Label> LabelMap::find(std::string_view text) const {
  if (auto i = index_of(text)) return (*this)[*i].label;
  return std::nullopt;
}

bool operator==(const LabelMap& a, const LabelMap& b) {
  if (a.size() != b.size()) return false;
  // The keys are views into b's buffer, valid because b does not change during the comparison.
  std::unordered_map<std::string_view, LabelMap::Label> of_b;
  of_b.reserve(b.size());
  for (const auto& [text, label] : b) of_b.emplace(text, label);
  // With equal sizes and distinct texts in each map, finding every entry of a in b is enough.
  for (const auto& [text, label] : a) {
    auto it = of_b.find(text);
    if (it == of_b.end() || it->second != label) return false;
  }
  return true;
}

// ---- TextMap -----------------------------------------------------------------------------------

TextMap::TextMap(std::initializer_list<std::pair<std::uint64_t, std::string_view>> entries) {
  for (const auto& [label, text] : entries) insert_or_assign(label, text);
}

void TextMap::reserve(std::size_t entries, std::size_t bytes) {
  bytes_.reserve(bytes);
  spans_.reserve(entries);
  labels_.reserve(entries);
}

void TextMap::append(std::uint64_t label, std::string_view text) {
  // The span is taken before the bytes are appended, while the buffer's size is still the text's
  // start.
  spans_.push_back({bytes_.size(), text.size()});
  bytes_.append(text);
  labels_.push_back(label);
  // Labels 0, 1, 5 break the rule at position 2: index_all then covers all three, the new one
  // included, so the other branch must not add it again.
  if (by_position_ && label != labels_.size() - 1) {
    by_position_ = false;
    index_all();
  } else if (!by_position_) {
    index_.add(hash_label(label), labels_.size() - 1, labels_.size());
  }
}

void TextMap::index_all() {
  for (std::size_t i = 0; i < labels_.size(); ++i) index_.add(hash_label(labels_[i]), i, i + 1);
}

std::optional<std::size_t> TextMap::index_of(std::uint64_t label) const {
  if (by_position_) {
    if (label < labels_.size()) return static_cast<std::size_t>(label);
    return std::nullopt;
  }
  return index_.find(hash_label(label), [&](std::size_t i) { return labels_[i] == label; });
}

void TextMap::insert_or_assign(std::uint64_t label, std::string_view text) {
  if (auto i = index_of(label)) {
    // The new text goes to the end of the buffer, whatever its length, so the other entries'
    // offsets stay valid.
    spans_[*i] = {bytes_.size(), text.size()};
    bytes_.append(text);
    return;
  }
  append(label, text);
}

std::optional<std::string_view> TextMap::find(std::uint64_t label) const {
  if (auto i = index_of(label)) return (*this)[*i].text;
  return std::nullopt;
}

bool operator==(const TextMap& a, const TextMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [label, text] : a) {
    const std::optional<std::string_view> other = b.find(label);
    if (!other || *other != text) return false;
  }
  return true;
}

}  // namespace gapforge::interchange
