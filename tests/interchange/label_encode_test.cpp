// Label encoding and the assembly of an encoded table: byte-wise label order, missing markers,
// per-row values, the EncodingInfo and matrix layout, and equality with a naive reference on large
// random columns (which exercises the chunked and parallel paths).
#include "interchange/label_encode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/test_seams.hpp"

namespace gapforge::interchange {
namespace {

// Checks labelling at two levels: label_encode turns one column of texts into labels and values,
// and fill_and_collect does this for the textual columns of a table while writing each column into
// a matrix. Small inputs are held against answers written out by hand, and large random ones
// against reference(), a map-based version simple enough to trust by reading. Store lays the same
// texts out as columnar buffers, so that the stored form can be held against plain strings. The
// last test counts the polls of a full run, then repeats the run with a poll that throws at a
// chosen call.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Same value, NaN equal to NaN.
void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
  // ASSERT leaves only this helper, so the caller carries on after a mismatch; it is needed here
  // because the loop indexes both vectors by the length of `got`.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaN compares unequal to itself, so EXPECT_EQ would reject a correct missing value. A NaN in
    // `got` where a number is wanted still fails, through the other branch.
    if (std::isnan(want[i])) EXPECT_TRUE(std::isnan(got[i])) << "row " << i;
    else EXPECT_EQ(got[i], want[i]) << "row " << i;
  }
}

// The plain statement of the rule: sort, dedup, count only non-missing texts.
LabelEncoded reference(const std::vector<std::string>& texts) {
  // std::string compares its bytes as unsigned, so the map's own order is the byte-wise label
  // order, with 0x80 and above after ASCII.
  std::map<std::string, LabelMap::Label> distinct;
  for (const std::string& t : texts) distinct.emplace(t, std::nullopt);
  LabelEncoded out;
  std::uint64_t counter = 0;
  for (auto& [t, label] : distinct) {
    // A missing marker keeps its empty label and does not advance the counter, so labels stay
    // dense: "a", "nan", "x" give 0, none, 1.
    if (!is_missing_marker(t)) label = counter++;
    out.labels.append(t, label);
  }
  for (const std::string& t : texts) {
    const auto& label = distinct.at(t);
    out.values.push_back(label ? static_cast<double>(*label) : kNaN);
  }
  return out;
}

TEST(LabelEncode, SmallColumns) {
  struct Case {
    std::vector<std::string> texts;
    LabelMap labels;
    std::vector<double> values;
  };
  // Markers match exactly: "nan " with a trailing space, "NAN", "nat" and "NA" are ordinary texts,
  // and so is "None". Texts that look like numbers are neither parsed nor ordered by value. In the
  // row starting with "NA" the sorted order is "NA", "NAN", "None", "nan ", "nat", which gives the
  // values 0, 3, 1, 2, 4 in row order.
  const std::vector<Case> cases = {
      {{"b", "a", "b", "c"}, {{"a", 0}, {"b", 1}, {"c", 2}}, {1, 0, 1, 2}},
      {{"x", "None", "y"}, {{"None", 0}, {"x", 1}, {"y", 2}}, {1, 0, 2}},
      {{"a", "nan", "NaN", "<NA>", "NaT", "b"},
       {{"a", 0}, {"b", 1}, {"nan", std::nullopt}, {"NaN", std::nullopt}, {"<NA>", std::nullopt},
        {"NaT", std::nullopt}},
       {0, kNaN, kNaN, kNaN, kNaN, 1}},
      // Byte order: upper case before lower, "10" before "9", a prefix before its extensions,
      // bytes above 0x7f after ASCII.
      {{"a", "B", "9", "10", "ab", "\xc3\xa9", ""},
       {{"", 0}, {"10", 1}, {"9", 2}, {"B", 3}, {"a", 4}, {"ab", 5}, {"\xc3\xa9", 6}},
       {4, 3, 2, 1, 5, 6, 0}},
      {{"1", "2.5", "x", "3.0"}, {{"1", 0}, {"2.5", 1}, {"3.0", 2}, {"x", 3}}, {0, 1, 3, 2}},
      {{"NA", "nan ", "NAN", "None", "nat"}, {{"NA", 0}, {"NAN", 1}, {"None", 2}, {"nan ", 3}, {"nat", 4}},
       {0, 3, 1, 2, 4}},
      {{"nan", "nan"}, {{"nan", std::nullopt}}, {kNaN, kNaN}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    LabelEncoded got = label_encode(c.texts);
    EXPECT_EQ(got.labels, c.labels);
    expect_same(got.values, c.values);
  }
}

TEST(LabelEncode, EmbeddedNulBytesAreOrdinaryBytes) {
  // The explicit lengths keep the NULs, since a bare literal would end at the first one. "a" is a
  // prefix of "a\0", itself a prefix of "a\0b", hence labels 0, 1 and 2 in that order.
  const std::vector<std::string> texts = {std::string("a\0b", 3), "a", std::string("a\0", 2)};
  LabelEncoded got = label_encode(texts);
  expect_same(got.values, {2, 0, 1});
}

TEST(LabelEncode, LargeColumnsMatchReference) {
  std::mt19937_64 gen(42);
  struct Case {
    std::size_t rows;
    std::size_t distinct;
  };
  // The markers are two entries of the pool, so their share depends on its size: with 7 texts
  // about 2 rows in 9 are missing, with 1 text about 2 in 3, and with 150000 hardly any. Random
  // numbers may repeat within the pool, so `distinct` is an upper bound.
  for (const Case& c : {Case{100000, 7}, Case{200000, 150000}, Case{70001, 1}}) {
    std::vector<std::string> pool;
    for (std::size_t i = 0; i < c.distinct; ++i) pool.push_back(std::string("t") += std::to_string(gen() % 1000000));
    pool.push_back("nan");
    pool.push_back("<NA>");
    std::vector<std::string> texts;
    for (std::size_t r = 0; r < c.rows; ++r) texts.push_back(pool[gen() % pool.size()]);
    LabelEncoded got = label_encode(texts);
    LabelEncoded want = reference(texts);
    EXPECT_EQ(got.labels, want.labels);
    expect_same(got.values, want.values);
  }
}

// Texts that differ in one byte only, at every place of texts of every length up to 40 (the byte
// below, equal to or above the base's, on either side of 0x80), and every prefix of the longest:
// equality and order must hold whichever word of a text the difference falls into.
TEST(LabelEncode, TextsDifferingInOneByteAnywhereMatchReference) {
  std::vector<std::string> pool;
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string base;
    for (std::size_t i = 0; i < length; ++i) base.push_back(static_cast<char>('a' + i % 26));
    pool.push_back(base);
    for (std::size_t place = 0; place < length; ++place) {
      // 0x00 and 0x60 sort below every letter of the base, the other four above. Comparing signed
      // chars would put 0x80, 0xe9 and 0xff before the letters, and reference() would then
      // disagree.
      for (const unsigned char byte : {0x00, 0x60, 0x7f, 0x80, 0xe9, 0xff}) {
        std::string variant = base;
        variant[place] = static_cast<char>(byte);
        pool.push_back(variant);
      }
    }
  }
  for (std::size_t length = 0; length < 40; ++length) pool.push_back(pool.back().substr(0, length));
  std::mt19937_64 gen(7);
  std::vector<std::string> texts;
  // Three draws per pool entry make many texts occur more than once, so equal texts must be merged
  // as well as near-equal ones kept apart.
  for (std::size_t r = 0; r < 3 * pool.size(); ++r) texts.push_back(pool[gen() % pool.size()]);
  LabelEncoded got = label_encode(texts);
  LabelEncoded want = reference(texts);
  EXPECT_EQ(got.labels, want.labels);
  expect_same(got.values, want.values);
}

// A columnar store of `texts` (nullopt: a null) in two chunks, the second starting `skip` elements
// into its buffers, with offsets of `Width` bytes.
template <class Offset>
struct Store {
  // Holds one entry more than there are elements: element i spans bytes offsets[i] up to offsets[i
  // + 1], and a null has both equal.
  std::vector<Offset> offsets;
  std::string bytes;
  std::vector<std::uint8_t> validity;
  // Built from raw pointers into the three buffers above, so nothing may be appended once the
  // chunks exist, and a copied Store would still refer to the buffers of the original.
  std::vector<StoredTexts::Chunk> chunks;

  // The buffers hold the skipped elements, then the texts from `split` on, then those before it,
  // so row order differs from storage order. With 10 texts, split 3 and skip 5, the first chunk
  // has offset 12 and length 3, the second offset 5 and length 7. A reader that ignores a chunk's
  // offset picks up wrong texts.
  Store(const std::vector<std::optional<std::string>>& texts, std::size_t split, std::size_t skip) {
    offsets.push_back(0);
    for (std::size_t i = 0; i < skip; ++i) append(std::string("skipped"));
    for (std::size_t i = split; i < texts.size(); ++i) append(texts[i]);
    for (std::size_t i = 0; i < split; ++i) append(texts[i]);
    const std::size_t second = texts.size() - split;
    chunks.push_back(chunk(skip + second, split));
    chunks.push_back(chunk(skip, second));
  }
  void append(const std::optional<std::string>& text) {
    const std::size_t i = offsets.size() - 1;
    // A validity byte covers eight elements, lowest bit first, and starts out all null; element 10
    // is bit 2 of byte 1.
    if (validity.size() * 8 <= i) validity.push_back(0);
    if (text) {
      bytes += *text;
      validity[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    // Pushed for a null too, or the offsets of all later elements would shift by one.
    offsets.push_back(static_cast<Offset>(bytes.size()));
  }
  // The offsets go in as plain bytes with their width beside them, so 32-bit and 64-bit stores
  // yield the same chunk type.
  StoredTexts::Chunk chunk(std::size_t offset, std::size_t length) const {
    return {length, offset, validity.data(), reinterpret_cast<const char*>(offsets.data()), sizeof(Offset),
            bytes.data(), bytes.size()};
  }
};

TEST(LabelEncode, StoredTextsReadAsTheScanReadsThem) {
  // Nulls before the first text read "NaN", after it the store's missing text; both without label.
  const std::vector<std::optional<std::string>> texts = {
      std::nullopt, std::nullopt, "b", "a", std::nullopt, "\xc3\xa9", "", "b", "NaN", "z"};
  std::vector<std::string> as_scanned = {"NaN", "NaN", "b", "a", "nan", "\xc3\xa9", "", "b", "NaN", "z"};
  // Splits 0 and 10 leave one of the chunks empty, and a skip of 5 makes the second chunk's
  // validity bits start in the middle of a byte.
  for (std::size_t split : {0, 3, 10}) {
    for (std::size_t skip : {0, 5}) {
      Store<std::int32_t> narrow(texts, split, skip);
      Store<std::int64_t> wide(texts, split, skip);
      for (const auto& chunks : {narrow.chunks, wide.chunks}) {
        StoredTexts stored{chunks, first_valid_row(chunks), "nan"};
        EXPECT_EQ(stored.first_valid, 2u);
        EXPECT_EQ(stored.size(), texts.size());
        LabelEncoded got = label_encode(stored);
        LabelEncoded want = reference(as_scanned);
        EXPECT_EQ(got.labels, want.labels) << "split " << split << " skip " << skip;
        expect_same(got.values, want.values);
      }
    }
  }
  // With no valid row at all the answer is the row count, here 2.
  Store<std::int64_t> none({std::nullopt, std::nullopt}, 1, 0);
  EXPECT_EQ(first_valid_row(none.chunks), 2u);
}

TEST(LabelEncode, StoredOffsetsOutsideTheBytesAreAnInternalFailure) {
  Store<std::int64_t> store({"ab", "c"}, 0, 0);
  // The offsets were 0, 2, 3, so this moves the end of "c" far past the 3 bytes held. The chunk
  // sees the change because it points at this vector, which is not reallocated.
  store.offsets[2] = 99;
  StoredTexts stored{store.chunks, 0, "nan"};
  EXPECT_THROW(label_encode(stored), engine::InternalFailure);
}

ColumnScan numeric(std::vector<double> numbers) { return {.numbers = std::move(numbers)}; }
ColumnScan textual(const std::vector<std::string>& texts) {
  ColumnScan column{.textual = true};
  for (const std::string& text : texts) column.texts.push_back(column.made.add(text));
  return column;
}

TEST(FillAndCollect, WritesRowMajorAndDescribesTextColumns) {
  std::vector<ColumnScan> columns = {numeric({1.5, kNaN, -3}), textual({"b", "a", "nan"}),
                                     numeric({0, 0, 7}), textual({"z", "z", "y"})};
  engine::Matrix m(3, 4);
  EncodingInfo info = fill_and_collect(columns, m);
  // Read in rows of four: the first is 1.5, "b" as 1, 0, "z" as 1. The "nan" text in the last row
  // becomes NaN, just as a missing number does.
  const std::vector<double> want = {1.5, 1, 0, 1, kNaN, 0, 0, 1, -3, kNaN, 7, 0};
  expect_same(std::vector<double>(m.data(), m.data() + m.size()), want);
  EXPECT_EQ(info.categorical_columns, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(info.label_maps.at(1), (LabelMap{{"a", 0}, {"b", 1}, {"nan", std::nullopt}}));
  // The text map is the label map inverted, and leaves out "nan" because that has no label to
  // serve as a key.
  EXPECT_EQ(info.text_maps.at(1), (TextMap{{0, "a"}, {1, "b"}}));
  EXPECT_EQ(info.label_maps.at(3), (LabelMap{{"y", 0}, {"z", 1}}));
  EXPECT_EQ(info.text_maps.at(3), (TextMap{{0, "y"}, {1, "z"}}));
  EXPECT_EQ(info.label_maps.size(), 2u);
  EXPECT_EQ(info.text_maps.size(), 2u);
}

TEST(FillAndCollect, ColumnsAlreadyInTheMatrixAreLeftAlone) {
  engine::Matrix m = engine::Matrix::zeros(2, 3);
  m(0, 0) = 5;
  m(1, 0) = 6;
  // The first scan carries no numbers, so 5 and 6 can only survive if the column is skipped. It
  // still counts in the numbering, which makes the textual column number 1.
  std::vector<ColumnScan> columns = {{.in_matrix = true}, textual({"q", "p"}), numeric({7, 8})};
  EncodingInfo info = fill_and_collect(columns, m);
  expect_same(std::vector<double>(m.data(), m.data() + 6), {5, 1, 7, 6, 0, 8});
  EXPECT_EQ(info.categorical_columns, (std::vector<std::size_t>{1}));
}

TEST(FillAndCollect, AllNumericGivesEmptyInfo) {
  std::vector<ColumnScan> columns = {numeric({1, 2}), numeric({3, 4})};
  engine::Matrix m(2, 2);
  EncodingInfo info = fill_and_collect(columns, m);
  expect_same(std::vector<double>(m.data(), m.data() + 4), {1, 3, 2, 4});
  EXPECT_TRUE(info.categorical_columns.empty());
  EXPECT_TRUE(info.label_maps.empty());
  EXPECT_TRUE(info.text_maps.empty());
}

TEST(FillAndCollect, ZeroRowsAndZeroColumns) {
  std::vector<ColumnScan> columns = {numeric({}), textual({})};
  engine::Matrix m(0, 2);
  EncodingInfo info = fill_and_collect(columns, m);
  // A textual column without rows is still listed and still gets its two maps, both empty; at()
  // would throw if the entries were absent.
  EXPECT_EQ(info.categorical_columns, (std::vector<std::size_t>{1}));
  EXPECT_TRUE(info.label_maps.at(1).empty());
  EXPECT_TRUE(info.text_maps.at(1).empty());

  std::vector<ColumnScan> none;
  engine::Matrix empty(5, 0);
  EXPECT_TRUE(fill_and_collect(none, empty).categorical_columns.empty());
}

TEST(FillAndCollect, ManyTextColumnsMatchOneByOne) {
  // Enough textual columns to take the one-column-per-task path; each must equal label_encode.
  std::mt19937_64 gen(7);
  const std::size_t rows = 5000, cols = 16;
  std::vector<ColumnScan> columns;
  std::vector<std::vector<std::string>> copies;
  for (std::size_t c = 0; c < cols; ++c) {
    std::vector<std::string> texts;
    // Column c draws from c * 10 + 2 numbers, from 2 in the first column to 152 in the last, so a
    // mix-up between columns shows. None is a missing marker, which is why the plain ASSERT_EQ on
    // values below is enough.
    for (std::size_t r = 0; r < rows; ++r) texts.push_back(std::to_string(gen() % (c * 10 + 2)));
    copies.push_back(texts);
    columns.push_back(textual(std::move(texts)));
  }
  engine::Matrix m(rows, cols);
  EncodingInfo info = fill_and_collect(columns, m);
  for (std::size_t c = 0; c < cols; ++c) {
    LabelEncoded want = reference(copies[c]);
    EXPECT_EQ(info.label_maps.at(c), want.labels);
    for (std::size_t r = 0; r < rows; ++r) ASSERT_EQ(m(r, c), want.values[r]);
  }
}

TEST(FillAndCollect, LengthMismatchIsAnInternalFailure) {
  // Two separate mismatches: a column with one row for a matrix of two, and further down one
  // column for a matrix of two.
  std::vector<ColumnScan> short_column = {numeric({1, 2}), textual({"a"})};
  engine::Matrix m(2, 2);
  EXPECT_THROW(fill_and_collect(short_column, m), engine::InternalFailure);
  std::vector<ColumnScan> too_few = {numeric({1, 2})};
  EXPECT_THROW(fill_and_collect(too_few, m), engine::InternalFailure);
}

}  // namespace
// What a poll that throws stands for: Ctrl-C seen by the caller.
struct Stop {};

// Labelling polls throughout (the hashing, merging, sorting, label maps and values), and a poll
// that throws at any of its calls, even the last, ends the labelling with its exception.
TEST(LabelEncode, PollsThroughoutAndStopsWhenThePollThrows) {
  std::vector<std::string> texts;
  std::vector<std::string> others;
  for (std::size_t r = 0; r < 200000; ++r) {
    // 7919 shares no factor with 150000, so the first 150000 rows are all distinct and the
    // remaining 50000 repeat earlier ones. The other column has no repeats.
    texts.push_back(std::string("t") += std::to_string((r * 7919) % 150000));
    others.push_back(std::string("u") += std::to_string(r));
  }
  // Builds new scans for each run, so none starts from scans that an earlier, stopped run has
  // used.
  auto make_columns = [&] {
    std::vector<ColumnScan> columns(2);
    columns[0].texts.assign(texts.begin(), texts.end());
    columns[1].texts.assign(others.begin(), others.end());
    for (ColumnScan& column : columns) column.textual = true;
    return columns;
  };
  // Atomic so that polls arriving from several threads at once are all counted.
  std::atomic<std::size_t> calls = 0;
  engine::PollingContext counting([&calls] { ++calls; });
  const LabelEncoded plain = label_encode(texts, counting);
  const std::size_t total = calls.load();
  EXPECT_GE(total, 4 * texts.size() / kCellsPerPoll);  // hashing, values, sorting, label maps
  // Stopping at `total` requires the second run to poll at least as often as the counted one, so
  // the number of polls must not vary between runs on the same input.
  for (std::size_t stop_at : {std::size_t{1}, total / 2, total}) {
    std::atomic<std::size_t> seen = 0;
    engine::PollingContext stopping([&seen, stop_at] {
      // The increment gives each call its own number, so exactly one poll throws and any later
      // ones return normally; the exception must reach the caller from that single throw.
      if (++seen == stop_at) throw Stop{};
    });
    EXPECT_THROW(label_encode(texts, stopping), Stop) << "stop at poll " << stop_at << " of " << total;
  }

  // The counting context refers to this same counter, so it is reset before the table run is
  // measured.
  calls = 0;
  engine::Matrix m(200000, 2);
  auto scans = make_columns();
  fill_and_collect(scans, m, counting);
  const std::size_t table_total = calls.load();
  for (std::size_t stop_at : {std::size_t{1}, table_total}) {
    std::atomic<std::size_t> seen = 0;
    engine::PollingContext stopping([&seen, stop_at] {
      if (++seen == stop_at) throw Stop{};
    });
    scans = make_columns();
    EXPECT_THROW(fill_and_collect(scans, m, stopping), Stop) << "stop at poll " << stop_at << " of " << table_total;
  }
  EXPECT_EQ(plain.values.size(), texts.size());
}

}  // namespace gapforge::interchange
