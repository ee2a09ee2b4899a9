// State bytes of the Encoder. Layout: presence byte; categorical columns (u64 count, u64 each);
// label maps and text maps (u64 count of columns, each u64 column, u64 count, entries); u32 encoding
// variant. Linear in the state's size both ways.
#include "interchange/state_codec.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace gapforge::interchange {

namespace {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

template <class T>
T to_little(T value) {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(value);
  return value;
}

// ---- writing ----------------------------------------------------------------------------------

constexpr std::size_t kU64 = 8;
constexpr std::size_t kU32 = 4;

std::size_t text_size(std::string_view text) { return kU64 + text.size(); }

class Writer {
 public:
  explicit Writer(char* out) : out_(out) {}
  void u8(std::uint8_t v) { *out_++ = static_cast<char>(v); }
  void u32(std::uint32_t v) { put(to_little(v)); }
  void u64(std::uint64_t v) { put(to_little(v)); }
  void text(std::string_view s) {
    u64(s.size());
    std::memcpy(out_, s.data(), s.size());
    out_ += s.size();
  }

 private:
  template <class T>
  void put(T v) {
    std::memcpy(out_, &v, sizeof v);
    out_ += sizeof v;
  }
  char* out_;
};

// ---- reading ----------------------------------------------------------------------------------

constexpr const char* kEof = "io error: unexpected end of file";

template <class T>
using Read = std::expected<T, std::string>;

// Reading, sizing and writing poll once every kEntriesPerPoll entries.
constexpr std::size_t kEntriesPerPoll = std::size_t{1} << 14;
using PollEvery = engine::PollEvery<kEntriesPerPoll>;

// Never trusts a count: every entry is read (and bounds-checked) before the next is attempted, so a
// count far beyond the bytes present ends in the end-of-file error without allocating for it.
class Reader {
 public:
  Reader(std::string_view bytes, const engine::Poll& poll) : bytes_(bytes), ticks_(poll) {}

  Read<std::uint8_t> u8() {
    if (bytes_.size() - pos_ < 1) return std::unexpected(kEof);
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }
  Read<std::uint32_t> u32() { return get<std::uint32_t>(); }
  Read<std::uint64_t> u64() { return get<std::uint64_t>(); }

  // A count or length: must fit the machine word. Never true on 64-bit platforms, kept for 32-bit.
  Read<std::size_t> size() {
    auto v = u64();
    if (!v) return std::unexpected(v.error());
    if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
      if (*v > std::numeric_limits<std::size_t>::max()) {
        return std::unexpected("Invalid size " + std::to_string(*v) +
                               ": sizes must fit in a usize (0 to " +
                               std::to_string(std::numeric_limits<std::size_t>::max()) + ")");
      }
    }
    return static_cast<std::size_t>(*v);
  }

  // A column index, written as u64 whatever the word size of the writer.
  Read<std::size_t> index() {
    auto v = u64();
    if (!v) return std::unexpected(v.error());
    if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
      if (*v > std::numeric_limits<std::size_t>::max()) {
        return std::unexpected("invalid value: integer `" + std::to_string(*v) + "`, expected usize");
      }
    }
    return static_cast<std::size_t>(*v);
  }

  Read<bool> tag() {
    auto v = u8();
    if (!v) return std::unexpected(v.error());
    if (*v > 1) return std::unexpected("tag for enum is not valid, found " + std::to_string(*v));
    return *v == 1;
  }

  // All bytes of the text must be present before they are checked. Every entry of a map holds one
  // text: the poll ticks here. The text is a view of the input.
  Read<std::string_view> text() {
    ticks_.tick();
    auto length = size();
    if (!length) return std::unexpected(length.error());
    if (bytes_.size() - pos_ < *length) return std::unexpected(kEof);
    const std::string_view raw = bytes_.substr(pos_, *length);
    pos_ += *length;
    if (auto valid = check_utf8(raw); !valid) {
      return std::unexpected("string is not valid utf8: " + valid.error());
    }
    return raw;
  }

 private:
  template <class T>
  Read<T> get() {
    if (bytes_.size() - pos_ < sizeof(T)) return std::unexpected(kEof);
    T v;
    std::memcpy(&v, bytes_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return to_little(v);
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
  PollEvery ticks_;
};

// Propagates a reader error out of the enclosing function.
#define GAPFORGE_TRY(var, expr)                                  \
  auto var = (expr);                                             \
  if (!var) return std::unexpected(std::move(var).error())

Read<LabelMap> read_label_map(Reader& in) {
  GAPFORGE_TRY(count, in.size());
  LabelMap map;
  for (std::size_t i = 0; i < *count; ++i) {
    GAPFORGE_TRY(text, in.text());
    GAPFORGE_TRY(has_label, in.tag());
    std::optional<std::uint64_t> label;
    if (*has_label) {
      GAPFORGE_TRY(value, in.u64());
      label = *value;
    }
    map.insert_or_assign(*text, label);  // a repeated key: the later entry wins
  }
  map.release_index();
  return map;
}

// The mirror of read_label_map (a count, then the entries), with (label, text) entries.
Read<TextMap> read_text_map(Reader& in) {
  GAPFORGE_TRY(count, in.size());
  TextMap map;
  for (std::size_t i = 0; i < *count; ++i) {
    GAPFORGE_TRY(label, in.u64());
    GAPFORGE_TRY(text, in.text());
    map.insert_or_assign(*label, *text);
  }
  return map;
}

template <class Inner, class ReadInner>
Read<std::unordered_map<std::size_t, Inner>> read_column_maps(Reader& in, ReadInner read_inner) {
  GAPFORGE_TRY(count, in.size());
  std::unordered_map<std::size_t, Inner> maps;
  for (std::size_t i = 0; i < *count; ++i) {
    GAPFORGE_TRY(column, in.index());
    GAPFORGE_TRY(inner, read_inner(in));
    maps.insert_or_assign(*column, std::move(*inner));
  }
  return maps;
}

Read<EncodingInfo> read_info(Reader& in) {
  EncodingInfo info;
  GAPFORGE_TRY(count, in.size());
  for (std::size_t i = 0; i < *count; ++i) {
    GAPFORGE_TRY(column, in.index());
    info.categorical_columns.push_back(*column);
  }
  GAPFORGE_TRY(labels, read_column_maps<LabelMap>(in, read_label_map));
  info.label_maps = std::move(*labels);
  GAPFORGE_TRY(texts, read_column_maps<TextMap>(in, read_text_map));
  info.text_maps = std::move(*texts);
  return info;
}

}  // namespace

std::size_t state_size(const std::optional<EncodingInfo>& info, const engine::Poll& poll) {
  PollEvery ticks(poll);
  std::size_t size = 1 + kU32;
  if (!info) return size;
  size += kU64 + kU64 * info->categorical_columns.size();
  size += kU64;
  for (const auto& [column, labels] : info->label_maps) {
    size += 2 * kU64;
    for (const auto& [text, label] : labels) {
      ticks.tick();
      size += text_size(text) + 1 + (label ? kU64 : 0);
    }
  }
  size += kU64;
  for (const auto& [column, texts] : info->text_maps) {
    size += 2 * kU64;
    for (const auto& [label, text] : texts) {
      ticks.tick();
      size += kU64 + text_size(text);
    }
  }
  return size;
}

void write_state(const std::optional<EncodingInfo>& info, char* out, const engine::Poll& poll) {
  PollEvery ticks(poll);
  Writer w(out);
  w.u8(info ? 1 : 0);
  if (info) {
    w.u64(info->categorical_columns.size());
    for (std::size_t column : info->categorical_columns) w.u64(column);
    w.u64(info->label_maps.size());
    for (const auto& [column, labels] : info->label_maps) {
      w.u64(column);
      w.u64(labels.size());
      for (const auto& [text, label] : labels) {
        ticks.tick();
        w.text(text);
        w.u8(label ? 1 : 0);
        if (label) w.u64(*label);
      }
    }
    w.u64(info->text_maps.size());
    for (const auto& [column, texts] : info->text_maps) {
      w.u64(column);
      w.u64(texts.size());
      for (const auto& [label, text] : texts) {
        ticks.tick();
        w.u64(label);
        w.text(text);
      }
    }
  }
  w.u32(static_cast<std::uint32_t>(StringEncoding::Label));
}

std::string encode_state(const std::optional<EncodingInfo>& info) {
  std::string bytes(state_size(info), '\0');
  write_state(info, bytes.data());
  return bytes;
}

std::expected<std::optional<EncodingInfo>, std::string> decode_state(std::string_view bytes,
                                                                     const engine::Poll& poll) {
  Reader in(bytes, poll);
  std::optional<EncodingInfo> info;
  GAPFORGE_TRY(present, in.tag());
  if (*present) {
    GAPFORGE_TRY(read, read_info(in));
    info = std::move(*read);
  }
  GAPFORGE_TRY(variant, in.u32());
  if (*variant != static_cast<std::uint32_t>(StringEncoding::Label)) {
    return std::unexpected("invalid value: integer `" + std::to_string(*variant) +
                           "`, expected variant index 0 <= i < 1");
  }
  return info;
}

#undef GAPFORGE_TRY

// A maximal-prefix validator: on an invalid sequence, n counts the lead byte and the continuation
// bytes that were still acceptable before the offending one; "incomplete" only when the text ends
// while the sequence so far is valid. Rejects overlong forms, surrogates and code points above
// U+10FFFF through the range allowed for the second byte.
std::expected<void, std::string> check_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto invalid = [&](std::size_t start, std::size_t length) {
    return std::unexpected("invalid utf-8 sequence of " + std::to_string(length) +
                           " bytes from index " + std::to_string(start));
  };
  auto incomplete = [&](std::size_t start) {
    return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(start));
  };
  auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return invalid(i, 1);
    }
    if (i + 1 >= n) return incomplete(i);
    if (s[i + 1] < low || s[i + 1] > high) return invalid(i, 1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete(i);
      if (!continuation(s[i + k])) return invalid(i, k);
    }
    i += width;
  }
  return {};
}

}  // namespace gapforge::interchange
