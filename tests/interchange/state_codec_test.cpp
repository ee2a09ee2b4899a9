// Encoder state bytes: the documented layout, every reader error, and that malformed input (cut
// short, or announcing counts far beyond the bytes present) fails without over-allocating.
#include "interchange/state_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/test_seams.hpp"

namespace gapforge::interchange {
namespace {

// Builds expected encodings by hand, independently of encode_state, so a layout mistake shared by
// the writer and reader still shows up. The appenders return *this, so a chain of calls reads in
// the same order as the bytes.
class Bytes {
 public:
  Bytes& u8(std::uint8_t v) { data_.push_back(static_cast<char>(v)); return *this; }
  // Low byte first whatever the host's byte order: the cast keeps the bottom eight bits of each
  // shifted value, so u32(1) gives 01 00 00 00.
  Bytes& u32(std::uint32_t v) { for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i))); return *this; }
  Bytes& u64(std::uint64_t v) { for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i))); return *this; }
  // The prefix counts bytes, not characters, and is always eight bytes wide; "nan" therefore takes
  // 8 + 3 = 11 bytes.
  Bytes& text(const std::string& s) { u64(s.size()); data_ += s; return *this; }
  Bytes& raw(const std::string& s) { data_ += s; return *this; }
  // The reference points into this object. Chains that start from a temporary Bytes() must copy
  // the string before the full expression ends, as the vector initialisers below do.
  const std::string& str() const { return data_; }

 private:
  std::string data_;
};

// The fitted state of a table whose only text column is column 1, holding "a" and "nan".
EncodingInfo worked_example() {
  EncodingInfo info;
  info.categorical_columns = {1};
  // "nan" is a known label without a code, so the reverse map below has an entry for code 0 only.
  info.label_maps[1] = {{"a", 0}, {"nan", std::nullopt}};
  info.text_maps[1] = {{0, "a"}};
  return info;
}

// The worked example with the inner label map in the given order.
std::string worked_example_bytes(bool a_first) {
  Bytes b;
  b.u8(1).u64(1).u64(1);         // present; categorical_columns [1]
  b.u64(1).u64(1).u64(2);        // label_maps: one column, column 1, two entries
  // An entry is its text, a presence byte, and then a code only when that byte is 1. So "a" takes
  // 9 + 1 + 8 = 18 bytes and "nan" takes 11 + 1 = 12.
  if (a_first) b.text("a").u8(1).u64(0).text("nan").u8(0);
  else b.text("nan").u8(0).text("a").u8(1).u64(0);
  b.u64(1).u64(1).u64(1).u64(0).text("a");  // text_maps {1: {0: "a"}}
  b.u32(0);
  return b.str();
}

void expect_equal(const EncodingInfo& a, const EncodingInfo& b) {
  EXPECT_EQ(a.categorical_columns, b.categorical_columns);
  EXPECT_EQ(a.label_maps, b.label_maps);
  EXPECT_EQ(a.text_maps, b.text_maps);
}

// Returns the decoder's error text. The check must be EXPECT rather than ASSERT because ASSERT
// returns void from the enclosing function; execution therefore continues after an unexpected
// success, and the placeholder avoids calling error() on a result that holds a value.
std::string cause(std::string_view bytes) {
  auto decoded = decode_state(bytes);
  EXPECT_FALSE(decoded.has_value());
  return decoded ? std::string("<decoded>") : decoded.error();
}

TEST(StateCodec, AbsentStateIsFiveZeroBytes) {
  EXPECT_EQ(encode_state(std::nullopt), std::string(5, '\0'));
  // The result has two layers: the outer one says whether decoding succeeded, the inner one
  // whether a state was present. Here the outer holds a value and the inner is empty.
  auto decoded = decode_state(std::string(5, '\0'));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->has_value());
}

TEST(StateCodec, WorkedExampleIs116BytesInEitherInnerOrder) {
  // The size adds up as 1 tag, 16 for the columns, 24 for the label map headers, 18 for "a", 12
  // for "nan", 41 for the text maps and 4 for the closing u32, which makes 116.
  const std::string written = encode_state(worked_example());
  EXPECT_EQ(written.size(), 116u);
  EXPECT_EQ(state_size(worked_example()), 116u);
  // The order of the inner label map is not part of the contract, so the writer may produce either
  // form and the reader must accept both.
  EXPECT_TRUE(written == worked_example_bytes(true) || written == worked_example_bytes(false));
  for (bool a_first : {true, false}) {
    auto decoded = decode_state(worked_example_bytes(a_first));
    ASSERT_TRUE(decoded.has_value() && decoded->has_value());
    expect_equal(**decoded, worked_example());
  }
}

TEST(StateCodec, RoundTripsAssortedStates) {
  EncodingInfo empty;  // present but with nothing encoded: differs from an absent state
  EncodingInfo wide;
  // The size_t operand widens the sum, so with a 64-bit size_t the last column is 4294967300. A
  // codec that narrowed column numbers to 32 bits would bring it back as 4.
  wide.categorical_columns = {0, 3, std::numeric_limits<std::uint32_t>::max() + std::size_t{5}};
  for (std::size_t c : wide.categorical_columns) {
    // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
    // stop after "a".
    LabelMap labels{{"", 0}, {"\xc3\xa9t\xc3\xa9", 1}, {"<NA>", std::nullopt}, {std::string("a\0b", 3), 2}};
    labels.insert_or_assign("\xf0\x9f\x98\x80", std::numeric_limits<std::uint64_t>::max());
    TextMap texts;
    // Labels without a code have no key to be stored under, so "<NA>" is left out of the reverse
    // map.
    for (const auto& [t, l] : labels) if (l) texts.insert_or_assign(*l, t);
    wide.label_maps[c] = labels;
    wide.text_maps[c] = texts;
  }
  for (const EncodingInfo& info : {empty, wide, worked_example()}) {
    const std::string bytes = encode_state(info);
    EXPECT_EQ(bytes.size(), state_size(info));
    auto decoded = decode_state(bytes);
    ASSERT_TRUE(decoded.has_value() && decoded->has_value());
    expect_equal(**decoded, info);
  }
  auto decoded = decode_state(encode_state(empty));
  ASSERT_TRUE(decoded && *decoded);
}

TEST(StateCodec, TrailingBytesAreIgnored) {
  auto decoded = decode_state(worked_example_bytes(true) + "garbage");
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  expect_equal(**decoded, worked_example());
  EXPECT_TRUE(decode_state(std::string(5, '\0') + "\x07").has_value());
}

TEST(StateCodec, LaterDuplicateKeyWins) {
  Bytes b;
  b.u8(1).u64(0);
  // Duplicates are tested at both levels. Within the first column 4, "x" goes from 7 to no code;
  // the second column 4 then replaces the whole inner map instead of merging, so only "y" remains.
  b.u64(2).u64(4).u64(2).text("x").u8(1).u64(7).text("x").u8(0)  // column 4, "x" twice
      .u64(4).u64(1).text("y").u8(1).u64(1);                    // column 4 again, replaces all
  b.u64(1).u64(4).u64(2).u64(5).text("p").u64(5).text("q");
  b.u32(0);
  auto decoded = decode_state(b.str());
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  EXPECT_EQ((*decoded)->label_maps.at(4), (LabelMap{{"y", 1}}));
  EXPECT_EQ((*decoded)->text_maps.at(4), (TextMap{{5, "q"}}));
  EXPECT_TRUE((*decoded)->categorical_columns.empty());  // fields are not tied together
}

TEST(StateCodec, EveryTruncationOfAValidStateIsEndOfFile) {
  for (const std::string& full : {worked_example_bytes(true), worked_example_bytes(false),
                                  std::string(5, '\0')}) {
    // The full length is excluded because it decodes successfully. Cut 0 covers empty input, and
    // the other cuts fall both between fields and inside them.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      EXPECT_EQ(cause(std::string_view(full).substr(0, cut)), "io error: unexpected end of file")
          << "cut at " << cut;
    }
  }
}

TEST(StateCodec, HugeCountsFailAtOnceWithEndOfFile) {
  // Large enough that multiplying by an element size of 8 wraps to 0 in 64 bits, so a bounds check
  // based on that product would pass. The all-ones length in the last state likewise wraps when
  // added to a nonzero offset.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;
  const std::vector<std::string> states = {
      Bytes().u8(1).u64(kHuge).u64(0).str(),                                // 17 bytes, columns
      Bytes().u8(1).u64(0).u64(kHuge).str(),                                // label map columns
      Bytes().u8(1).u64(0).u64(1).u64(0).u64(kHuge).str(),                  // label map entries
      Bytes().u8(1).u64(0).u64(1).u64(0).u64(1).u64(kHuge).str(),           // text length
      Bytes().u8(1).u64(0).u64(0).u64(kHuge).str(),                         // text map columns
      Bytes().u8(1).u64(0).u64(0).u64(1).u64(0).u64(1).u64(0).u64(~std::uint64_t{0}).str(),
  };
  for (const std::string& state : states) EXPECT_EQ(cause(state), "io error: unexpected end of file");
}

TEST(StateCodec, ErrorMessages) {
  struct Case {
    std::string bytes;
    std::string cause;
  };
  // The one-byte inputs must report the bad tag and not end of file, so a tag is judged before
  // anything after it is read. In the last case "ab" is valid and E2 needs two more bytes but has
  // one, which gives an incomplete sequence at index 2.
  const std::vector<Case> cases = {
      {"", "io error: unexpected end of file"},
      {"\x02", "tag for enum is not valid, found 2"},
      {"\xff", "tag for enum is not valid, found 255"},
      {Bytes().u8(0).u32(1).str(), "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {Bytes().u8(0).u32(0xFFFFFFFF).str(),
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 1"},
      {Bytes().u8(1).u64(0).u64(1).u64(0).u64(1).text("a").u8(3).str(),
       "tag for enum is not valid, found 3"},
      {Bytes().u8(1).u64(0).u64(1).u64(0).u64(1).text("\xff").u8(0).str(),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {Bytes().u8(1).u64(0).u64(0).u64(1).u64(0).u64(1).u64(0).text("ab\xe2\x82").str(),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(cause(c.bytes), c.cause);
}

TEST(StateCodec, Utf8Validation) {
  struct Case {
    std::string text;
    std::string error;  // empty: valid
  };
  // The reported length counts the bytes that were acceptable before the offending one, with a
  // minimum of 1: E2 82 41 gives 2 and F0 9F 98 41 gives 3. A second byte outside the range its
  // lead allows, as in E0 80, gives 1. Input that ends while still acceptable is "incomplete"
  // instead. The third valid case ends with U+10FFFF and U+D7FF, the last code points before the
  // forbidden ranges.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", ""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xed\x9f\xbf", ""},
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},        // lone continuation
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},     // overlong lead
      {"\xc1\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // overlong 3-byte
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
      {"\xf0\x8f\xbf\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong 4-byte
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xc3\x41", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf0\x9f\x41\x80", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
      {"ok\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 2"},
      {"\xe0\xa0", "incomplete utf-8 byte sequence from index 0"},
      {"\xe0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    auto result = check_utf8(c.text);
    if (c.error.empty()) {
      // The streamed error() is evaluated only when the expectation fails, so it is never called
      // on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.error;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

}  // namespace
// A large state is written and read with polls; a poll that throws (Ctrl-C seen by the caller)
// ends the work with its exception, at its first call as at its last.
TEST(StateCodec, PollsWhileWritingAndReadingAndStopsWhenThePollThrows) {
  // A local type unrelated to std::exception, so EXPECT_THROW matches only what the poll itself
  // threw.
  struct Stop {};
  EncodingInfo info;
  LabelMap labels;
  TextMap texts;
  for (std::uint64_t i = 0; i < 100000; ++i) {
    labels.append(std::string("t") += std::to_string(i), i);
    texts.append(i, std::string("t") += std::to_string(i));
  }
  info.categorical_columns = {0};
  info.label_maps.emplace(0, std::move(labels));
  info.text_maps.emplace(0, std::move(texts));
  const std::optional<EncodingInfo> state = std::move(info);

  std::size_t calls = 0;
  engine::PollingContext counting([&calls] { ++calls; });
  // The size has to come first, because write_state receives a bare pointer and no length; the
  // buffer must already be big enough.
  const std::size_t size = state_size(state, counting);
  std::string bytes(size, '\0');
  write_state(state, bytes.data(), counting);
  const std::size_t writing = calls;
  ASSERT_TRUE(decode_state(bytes, counting).has_value());
  const std::size_t reading = calls - writing;
  // The maps hold 200000 entries together, and sizing and writing each pass over them, so at least
  // 400000 / 16384 = 24 polls are required. Reading is a single pass and needs at least 12.
  EXPECT_GE(writing, 2 * 200000 / 16384);
  EXPECT_GE(reading, 200000 / 16384);

  // The counting run supplies the position of the last poll. This relies on the same state
  // producing the same number of polls each time; with fewer, the stop at `writing` would never be
  // reached and nothing would be thrown.
  for (std::size_t stop_at : {std::size_t{1}, writing}) {
    std::size_t seen = 0;
    engine::PollingContext stopping([&seen, stop_at] {
      if (++seen == stop_at) throw Stop{};
    });
    EXPECT_THROW(
        {
          state_size(state, stopping);
          write_state(state, bytes.data(), stopping);
        },
        Stop);
  }
  for (std::size_t stop_at : {std::size_t{1}, reading}) {
    std::size_t seen = 0;
    engine::PollingContext stopping([&seen, stop_at] {
      if (++seen == stop_at) throw Stop{};
    });
    EXPECT_THROW(decode_state(bytes, stopping), Stop);
  }
}

}  // namespace gapforge::interchange
