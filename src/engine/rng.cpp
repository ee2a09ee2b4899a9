// The ChaCha12 block function behind SeededRng, its PCG32 seed expansion, the ranged draws, and the
// per-thread OS-keyed generator that seeds unseeded objects. A refill costs four 12-round blocks
// (about 1 ns per word); a seed from the OS costs one getrandom call per 1024 blocks drawn.
#include "engine/rng.hpp"

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace gapforge::engine {
namespace {

// "expand 32-byte k" as four little-endian words.
constexpr std::array<std::uint32_t, 4> kConstants = {0x61707865u, 0x3320646eu, 0x79622d32u,
                                                     0x6b206574u};
constexpr int kDoubleRounds = 6;  // 12 rounds

constexpr std::uint32_t rotl(std::uint32_t x, int r) noexcept { return (x << r) | (x >> (32 - r)); }
constexpr std::uint32_t rotr(std::uint32_t x, unsigned r) noexcept {
  return (x >> (r & 31)) | (x << ((32 - r) & 31));
}

inline void quarter_round(chacha::State& x, int a, int b, int c, int d) noexcept {
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 16);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 12);
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 8);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 7);
}

}  // namespace

SeededRng SeededRng::from_key(const std::array<std::uint32_t, 8>& key) noexcept {
  SeededRng rng;
  for (int i = 0; i < 4; ++i) rng.state_[i] = kConstants[i];
  for (int i = 0; i < 8; ++i) rng.state_[4 + i] = key[i];
  // Words 12-15 (counter and stream) stay 0; position_ is already at the end of the buffer.
  return rng;
}

SeededRng SeededRng::from_seed(std::uint64_t seed) noexcept {
  constexpr std::uint64_t kMultiplier = 6364136223846793005ull;
  constexpr std::uint64_t kIncrement = 11634580027462260723ull;
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (auto& word : key) {
    // The state advances before the first output, so seed 0 gives a non-trivial key.
    state = state * kMultiplier + kIncrement;
    const auto x = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    word = rotr(x, static_cast<unsigned>(state >> 59));
  }
  return from_key(key);
}

namespace chacha {
namespace {

// The 64-bit block counter of a state, in words 12 (low) and 13 (high).
std::uint64_t counter_of(const State& state) noexcept {
  return (std::uint64_t{state[13]} << 32) | state[12];
}

}  // namespace

void blocks_portable(const State& state, Blocks& out) noexcept {
  const std::uint64_t counter = counter_of(state);
  for (std::size_t block = 0; block < 4; ++block) {
    State input = state;
    input[12] = static_cast<std::uint32_t>(counter + block);
    input[13] = static_cast<std::uint32_t>((counter + block) >> 32);
    State x = input;
    for (int i = 0; i < kDoubleRounds; ++i) {
      quarter_round(x, 0, 4, 8, 12);
      quarter_round(x, 1, 5, 9, 13);
      quarter_round(x, 2, 6, 10, 14);
      quarter_round(x, 3, 7, 11, 15);
      quarter_round(x, 0, 5, 10, 15);
      quarter_round(x, 1, 6, 11, 12);
      quarter_round(x, 2, 7, 8, 13);
      quarter_round(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < 16; ++i) out[block * 16 + i] = x[i] + input[i];
  }
}

#if defined(__SSE2__)

namespace {

inline __m128i rotl_lanes(__m128i v, int r) noexcept {
  return _mm_or_si128(_mm_slli_epi32(v, r), _mm_srli_epi32(v, 32 - r));
}

inline void quarter_round_lanes(__m128i& a, __m128i& b, __m128i& c, __m128i& d) noexcept {
  a = _mm_add_epi32(a, b); d = rotl_lanes(_mm_xor_si128(d, a), 16);
  c = _mm_add_epi32(c, d); b = rotl_lanes(_mm_xor_si128(b, c), 12);
  a = _mm_add_epi32(a, b); d = rotl_lanes(_mm_xor_si128(d, a), 8);
  c = _mm_add_epi32(c, d); b = rotl_lanes(_mm_xor_si128(b, c), 7);
}

}  // namespace

// The four blocks side by side, one per 32-bit lane (lane b: counter + b): the same words as one
// block after another, about four times faster.
void blocks_sse2(const State& state, Blocks& out) noexcept {
  const std::uint64_t counter = counter_of(state);
  std::uint32_t low[4], high[4];
  for (std::uint64_t b = 0; b < 4; ++b) {
    low[b] = static_cast<std::uint32_t>(counter + b);
    high[b] = static_cast<std::uint32_t>((counter + b) >> 32);
  }
  __m128i input[16], x[16];
  for (int i = 0; i < 16; ++i) input[i] = _mm_set1_epi32(static_cast<int>(state[i]));
  input[12] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
  input[13] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high));
  for (int i = 0; i < 16; ++i) x[i] = input[i];
  for (int i = 0; i < kDoubleRounds; ++i) {
    quarter_round_lanes(x[0], x[4], x[8], x[12]);
    quarter_round_lanes(x[1], x[5], x[9], x[13]);
    quarter_round_lanes(x[2], x[6], x[10], x[14]);
    quarter_round_lanes(x[3], x[7], x[11], x[15]);
    quarter_round_lanes(x[0], x[5], x[10], x[15]);
    quarter_round_lanes(x[1], x[6], x[11], x[12]);
    quarter_round_lanes(x[2], x[7], x[8], x[13]);
    quarter_round_lanes(x[3], x[4], x[9], x[14]);
  }
  // Four words of the four blocks at a time, transposed into block order.
  for (int i = 0; i < 16; i += 4) {
    const __m128i a = _mm_add_epi32(x[i], input[i]), b = _mm_add_epi32(x[i + 1], input[i + 1]);
    const __m128i c = _mm_add_epi32(x[i + 2], input[i + 2]), d = _mm_add_epi32(x[i + 3], input[i + 3]);
    const __m128i ab_low = _mm_unpacklo_epi32(a, b), cd_low = _mm_unpacklo_epi32(c, d);
    const __m128i ab_high = _mm_unpackhi_epi32(a, b), cd_high = _mm_unpackhi_epi32(c, d);
    const __m128i rows[4] = {_mm_unpacklo_epi64(ab_low, cd_low), _mm_unpackhi_epi64(ab_low, cd_low),
                             _mm_unpacklo_epi64(ab_high, cd_high), _mm_unpackhi_epi64(ab_high, cd_high)};
    for (int block = 0; block < 4; ++block) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&out[block * 16 + i]), rows[block]);
    }
  }
}

#endif

}  // namespace chacha

// Every draw of every call waits on this, and the calling thread makes them all: the SSE2 form
// wherever the processor has it.
void SeededRng::refill() noexcept {
#if defined(__SSE2__)
  chacha::blocks_sse2(state_, buffer_);
#else
  chacha::blocks_portable(state_, buffer_);
#endif
  // 64-bit block counter, low word first.
  const std::uint64_t counter = ((std::uint64_t{state_[13]} << 32) | state_[12]) + 4;
  state_[12] = static_cast<std::uint32_t>(counter);
  state_[13] = static_cast<std::uint32_t>(counter >> 32);
  position_ = 0;
}

void SeededRng::too_wide(std::size_t width) {
  fail("cannot sample a range of " + std::to_string(width) +
       " + 1 values with a 32-bit draw (at most 2^32 values)");
}

namespace {

// Bumped in a forked child, so that the child's copy of a thread's generator (identical to the
// parent's) is re-keyed instead of repeating the parent's seeds.
std::atomic<std::uint64_t> fork_generation{0};

void on_fork_child() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

[[noreturn]] void fail_errno(int error) { fail(std::system_category().message(error)); }

void read_urandom(unsigned char* out, std::size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_errno(errno);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, out + done, size - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      const int error = got < 0 ? errno : EIO;
      ::close(fd);
      fail_errno(error);
    }
  }
  ::close(fd);
}

std::array<std::uint32_t, 8> os_key() {
  std::array<std::uint32_t, 8> key{};
  auto* out = reinterpret_cast<unsigned char*>(key.data());
  constexpr std::size_t kSize = sizeof(key);
  std::size_t done = 0;
  while (done < kSize) {
    // The system call rather than glibc's getrandom(), which glibc has only since 2.25: the
    // extension is built to load on older ones, whose kernels may lack the call too (ENOSYS).
    const auto got = static_cast<ssize_t>(::syscall(SYS_getrandom, out + done, kSize - done, 0));
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && errno == ENOSYS) {  // kernels before 3.17
      read_urandom(out + done, kSize - done);
      done = kSize;
    } else {
      fail_errno(got < 0 ? errno : EIO);
    }
  }
  return key;
}

class ThreadSeeder {
 public:
  std::uint64_t next() {
    if (!rng_ || words_drawn_ == kRekeyWords ||
        generation_ != fork_generation.load(std::memory_order_relaxed)) {
      // Read the generation before the key: a fork racing with the re-key forces one more. Nothing
      // is updated until the OS has answered, so a failed re-key is retried on the next call.
      const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
      rng_ = SeededRng::from_key(os_key());
      generation_ = generation;
      words_drawn_ = 0;
    }
    words_drawn_ += 2;
    return rng_->next_u64();
  }

 private:
  // 1024 blocks of 16 words: a multiple of the two words each seed takes.
  static constexpr std::size_t kRekeyWords = 1024 * 16;
  std::optional<SeededRng> rng_;
  std::size_t words_drawn_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace

std::uint64_t thread_seed() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, &on_fork_child);
    return true;
  }();
  (void)registered;
  thread_local ThreadSeeder seeder;
  return seeder.next();
}

SeededRng build_rng(std::optional<std::uint64_t> random_seed) {
  return SeededRng::from_seed(random_seed ? *random_seed : thread_seed());
}

}  // namespace gapforge::engine
