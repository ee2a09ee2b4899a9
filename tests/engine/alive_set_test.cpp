// The live positions of a sorted order as candidates are removed: the next and previous live
// position from any position, against a literal search, while dead runs grow.
#include "engine/fast/alive_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/rng.hpp"

namespace gapforge::engine::fast {
namespace {

TEST(AliveBits, FindTheNeighboursOfAnyPosition) {
  for (const std::size_t n : {1, 63, 64, 65, 4095, 4096, 4097, 300000}) {
    SeededRng rng = SeededRng::from_seed(n);
    AliveBits bits(n);
    std::vector<char> alive(n, 1);
    const std::size_t kills = n - n / 7;
    for (std::size_t step = 0; step < kills; ++step) {
      // Dead runs grow around a few centres, as picks near a repeated sample do.
      const std::size_t p = step % 3 == 0 ? rng.below(static_cast<std::uint32_t>(n))
                                          : (n / 2 + (step % 2 ? step / 2 : n - step / 2)) % n;
      bits.kill(p);
      alive[p] = 0;
      if (step % 97 != 0 && step + 1 != kills) continue;
      for (int probe = 0; probe < 50; ++probe) {
        const std::size_t i = rng.below(static_cast<std::uint32_t>(n + 1));
        std::uint32_t next = kNoPosition, prev = kNoPosition;
        for (std::size_t j = i; j < n; ++j) {
          if (alive[j]) {
            next = static_cast<std::uint32_t>(j);
            break;
          }
        }
        for (std::size_t j = i; j-- > 0;) {
          if (alive[j]) {
            prev = static_cast<std::uint32_t>(j);
            break;
          }
        }
        ASSERT_EQ(bits.next(i), next) << "n " << n << " i " << i;
        ASSERT_EQ(bits.prev(i), prev) << "n " << n << " i " << i;
      }
    }
  }
}

}  // namespace
}  // namespace gapforge::engine::fast
