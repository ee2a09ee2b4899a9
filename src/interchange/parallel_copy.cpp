/*
 * Cuts the copy into fixed-size pieces that pool tasks copy independently, each to the offset it
 * was read from.
 */
#include "interchange/parallel_copy.hpp"

#include <algorithm>
#include <cstring>

#include "engine/pool.hpp"

namespace gapforge::interchange {

void parallel_copy(void* destination, const void* source, std::size_t bytes, const engine::Poll& poll) {
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  // The count rounds up: 4 MiB + 1 byte makes two pieces, the second of 1 byte.
  engine::parallel_for((bytes + kPiece - 1) / kPiece, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t piece = begin; piece < end; ++piece) {
      poll();
      const std::size_t offset = piece * kPiece;
      std::memcpy(static_cast<char*>(destination) + offset, static_cast<const char*>(source) + offset,
                  std::min(kPiece, bytes - offset));
    }
  });
}

}  // namespace gapforge::interchange
