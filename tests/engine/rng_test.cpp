// SeededRng against the reference streams in data/rng_vectors.json (three seeds, all draw kinds),
// both forms of the ChaCha block function against the same streams, the ranged draws against
// hand-checked answers, and the OS-seeded per-thread generator.
#include "engine/rng.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace gapforge::engine {
namespace {

// One reference case: each key maps to its number tokens as written (a scalar is one token), so
// 64-bit integers and doubles are converted exactly by the reader of the key.
using VectorCase = std::map<std::string, std::vector<std::string>>;

// A reader for the shape of rng_vectors.json only: {"description": text, "cases": [{key: number
// or [numbers], ...}, ...]}. Anything unexpected fails the test rather than being guessed at.
class VectorReader {
 public:
  explicit VectorReader(std::string text) : text_(std::move(text)) {}

  std::vector<VectorCase> cases() {
    std::vector<VectorCase> out;
    expect('{');
    do {
      const std::string key = string();
      expect(':');
      if (key == "cases") {
        expect('[');
        do out.push_back(one_case()); while (accept(','));
        expect(']');
      } else {
        string();  // the description
      }
    } while (accept(','));
    expect('}');
    return out;
  }

 private:
  VectorCase one_case() {
    VectorCase result;
    expect('{');
    do {
      const std::string key = string();
      expect(':');
      auto& tokens = result[key];
      if (accept('[')) {
        do tokens.push_back(number()); while (accept(','));
        expect(']');
      } else {
        tokens.push_back(number());
      }
    } while (accept(','));
    expect('}');
    return result;
  }

  void skip_space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool accept(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!accept(c)) throw std::runtime_error(std::string("expected '") + c + "' at offset " + std::to_string(at_));
  }
  std::string string() {
    expect('"');
    const std::size_t end = text_.find('"', at_);  // the file has no escaped quotes
    if (end == std::string::npos) throw std::runtime_error("unterminated string");
    std::string s = text_.substr(at_, end - at_);
    at_ = end + 1;
    return s;
  }
  std::string number() {
    skip_space();
    const std::size_t begin = at_;
    while (at_ < text_.size() && std::strchr("0123456789+-.eE", text_[at_]) != nullptr) ++at_;
    if (begin == at_) throw std::runtime_error("expected a number at offset " + std::to_string(at_));
    return text_.substr(begin, at_ - begin);
  }

  std::string text_;
  std::size_t at_ = 0;
};

std::uint64_t to_u64(const std::string& token) {
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || ptr != token.data() + token.size()) throw std::runtime_error("bad integer " + token);
  return value;
}

const std::vector<VectorCase>& reference_cases() {
  static const std::vector<VectorCase> cases = [] {
    std::ifstream file(std::string(GAPFORGE_TESTDATA_DIR) + "/rng_vectors.json");
    if (!file) throw std::runtime_error("cannot open rng_vectors.json");
    std::stringstream buffer;
    buffer << file.rdbuf();
    return VectorReader(buffer.str()).cases();
  }();
  return cases;
}

TEST(SeededRngReference, StreamsMatchBitForBit) {
  ASSERT_EQ(reference_cases().size(), 3u);
  for (const VectorCase& c : reference_cases()) {
    const std::uint64_t seed = to_u64(c.at("seed").at(0));
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_GT(c.at("u32").size(), 64u);  // crosses a refill

    SeededRng words = SeededRng::from_seed(seed);
    for (const auto& token : c.at("u32")) ASSERT_EQ(words.next_u32(), to_u64(token));

    SeededRng pairs = SeededRng::from_seed(seed);
    for (const auto& token : c.at("u64")) ASSERT_EQ(pairs.next_u64(), to_u64(token));

    // After one word every 32nd value straddles the end of a buffer.
    SeededRng odd = SeededRng::from_seed(seed);
    ASSERT_EQ(odd.next_u32(), to_u64(c.at("odd_first_u32").at(0)));
    for (const auto& token : c.at("u64_after_one_u32")) ASSERT_EQ(odd.next_u64(), to_u64(token));

    SeededRng doubles = SeededRng::from_seed(seed);
    for (const auto& token : c.at("f64")) ASSERT_EQ(doubles.next_f64(), std::strtod(token.c_str(), nullptr));
  }
}

// Each form of the block function, the portable one included where refills never use it, gives
// the reference streams when its blocks are laid end to end.
TEST(ChachaBlocks, EveryFormGivesTheReferenceStreams) {
  using Form = void (*)(const chacha::State&, chacha::Blocks&) noexcept;
  std::vector<std::pair<const char*, Form>> forms = {{"portable", &chacha::blocks_portable}};
#if defined(__SSE2__)
  forms.emplace_back("SSE2", &chacha::blocks_sse2);
#endif
  for (const auto& [name, blocks] : forms) {
    for (const VectorCase& c : reference_cases()) {
      const std::uint64_t seed = to_u64(c.at("seed").at(0));
      SCOPED_TRACE(std::string(name) + ", seed " + std::to_string(seed));
      chacha::State state = SeededRng::from_seed(seed).state();
      std::vector<std::uint64_t> words;
      while (words.size() < c.at("u32").size()) {
        chacha::Blocks out{};
        blocks(state, out);
        words.insert(words.end(), out.begin(), out.end());
        state[12] += 4;  // the counters stay far from a carry into word 13 here
      }
      for (std::size_t i = 0; i < c.at("u32").size(); ++i) ASSERT_EQ(words[i], to_u64(c.at("u32")[i])) << "word " << i;
    }
  }
}

#if defined(__SSE2__)
TEST(ChachaBlocks, FormsAgreeWhereTheCounterCarriesIntoItsHighWord) {
  chacha::State state = SeededRng::from_seed(5).state();
  state[12] = 0xFFFFFFFEu;  // blocks at counters 2^32 - 2 .. 2^32 + 1
  chacha::Blocks portable{}, lanes{};
  chacha::blocks_portable(state, portable);
  chacha::blocks_sse2(state, lanes);
  EXPECT_EQ(portable, lanes);
  chacha::State carried = state;
  carried[12] = 0;
  carried[13] = 1;
  chacha::Blocks from_carried{};
  chacha::blocks_portable(carried, from_carried);
  EXPECT_TRUE(std::equal(from_carried.begin(), from_carried.begin() + 32, portable.begin() + 32));
}
#endif

TEST(SeededRngSeeding, SameSeedSameStreamDifferentSeedDifferentStream) {
  SeededRng a = SeededRng::from_seed(0);
  SeededRng b = SeededRng::from_seed(0);
  SeededRng c = SeededRng::from_seed(1);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(a.next_u32(), b.next_u32());
  EXPECT_NE(SeededRng::from_seed(0).next_u64(), c.next_u64());
  EXPECT_EQ(build_rng(7), SeededRng::from_seed(7));
}

// Answers worked out by hand from the first two words of seed 0 (3442241407, 3140108210):
// x * n = hi:lo, and when lo > 2^32 - n the second word decides the carry into hi.
TEST(SeededRngRange, InclusiveRangeKnownAnswersAndWordsUsed) {
  struct Case {
    std::uint32_t low, high, expected;
    int words;
  };
  const Case cases[] = {
      {0, 9, 8, 1},
      {5, 5, 5, 1},                               // a single value
      {0, 0xFFFFFFFFu, 3442241407u, 1},           // n wraps to 0: the word itself
      {0, 140479, 112589, 2},                     // second word carries into hi
      {7, 7 + 140479, 7 + 112589, 2},             // the offset is added after the draw
      {0, 355105, 284602, 2},                     // second word, no carry
      {0, 0xFFFFFFFEu, 3442241406u, 2},           // n = 2^32 - 1
      {0, 0x80000000u, 1721120704u, 1},           // n = 2^31 + 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
    SeededRng rng = SeededRng::from_seed(0);
    SeededRng advanced = SeededRng::from_seed(0);
    for (int i = 0; i < c.words; ++i) advanced.next_u32();
    EXPECT_EQ(rng.range_inclusive(c.low, c.high), c.expected);
    EXPECT_EQ(rng, advanced) << "words consumed";
  }
}

TEST(SeededRngRange, EmptyRangesFailAsInternalFailure) {
  SeededRng rng = SeededRng::from_seed(3);
  const SeededRng before = rng;
  const auto expect_empty = [](auto draw) {
    try {
      draw();
      ADD_FAILURE() << "no failure";
    } catch (const InternalFailure& e) {
      EXPECT_STREQ(e.what(), "cannot sample empty range");
    }
  };
  expect_empty([&] { rng.range_inclusive(6, 5); });
  expect_empty([&] { rng.below(0); });
  expect_empty([&] { rng.below_index(0); });
  expect_empty([&] { rng.range_index(10, 9); });
  EXPECT_EQ(rng, before) << "a failed draw consumes nothing";
}

TEST(SeededRngRange, IndexDrawsAreThe32BitDraws) {
  struct Case {
    std::size_t low, high;
  };
  const Case cases[] = {{0, 0}, {0, 9}, {3, 140482}, {0, 0xFFFFFFFEu}, {0, 0xFFFFFFFFu},
                        {std::size_t{1} << 40, (std::size_t{1} << 40) + 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
    SeededRng index = SeededRng::from_seed(11);
    SeededRng narrow = SeededRng::from_seed(11);
    for (int i = 0; i < 100; ++i) {
      const std::size_t got = index.range_index(c.low, c.high);
      ASSERT_EQ(got - c.low, narrow.range_inclusive(0, static_cast<std::uint32_t>(c.high - c.low)));
    }
  }
  SeededRng a = SeededRng::from_seed(5);
  SeededRng b = SeededRng::from_seed(5);
  EXPECT_EQ(a.below_index(std::size_t{1} << 32), b.next_u32());  // all 2^32 values: the word itself
  EXPECT_EQ(a.below_index(1000), b.below(1000));
}

TEST(SeededRngRange, IndexRangesWiderThan32BitsFail) {
  SeededRng rng = SeededRng::from_seed(5);
  EXPECT_THROW(rng.below_index((std::size_t{1} << 32) + 1), InternalFailure);
  EXPECT_THROW(rng.range_index(0, std::size_t{1} << 32), InternalFailure);
  EXPECT_THROW(rng.range_index(0, SIZE_MAX), InternalFailure);
}

TEST(SeededRngRange, DrawsStayInRange) {
  SeededRng rng = SeededRng::from_seed(99);
  for (int i = 0; i < 20000; ++i) {
    const double u = rng.next_f64();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    const std::uint32_t v = rng.range_inclusive(1000, 1006);
    ASSERT_GE(v, 1000u);
    ASSERT_LE(v, 1006u);
  }
}

TEST(ThreadSeed, UnseededGeneratorsDiffer) {
  const std::uint64_t a = thread_seed();
  const std::uint64_t b = thread_seed();
  EXPECT_NE(a, b);
  EXPECT_NE(build_rng(std::nullopt), build_rng(std::nullopt));
  // Runs through the re-key after 1024 blocks (8192 seeds).
  std::uint64_t previous = thread_seed();
  for (int i = 0; i < 9000; ++i) {
    const std::uint64_t next = thread_seed();
    ASSERT_NE(next, previous);
    previous = next;
  }
}

TEST(ThreadSeed, ForkedChildDoesNotRepeatTheParentsSeeds) {
  thread_seed();  // the parent's generator exists before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::uint64_t seed = thread_seed();
    const bool written = ::write(fds[1], &seed, sizeof(seed)) == static_cast<ssize_t>(sizeof(seed));
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::uint64_t from_child = 0;
  const ssize_t got = ::read(fds[0], &from_child, sizeof(from_child));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof(from_child)));
  EXPECT_NE(from_child, thread_seed());
}

}  // namespace
}  // namespace gapforge::engine
