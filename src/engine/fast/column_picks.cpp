// The final write of the picks: one row-major pass over the table, 64 rows at a time, spread over
// the pool. Costs one store per blanked cell and one bitmap word per column per 64 rows.
#include "engine/fast/column_picks.hpp"

#include "engine/pool.hpp"

namespace gapforge::engine {

void blank_rows(Matrix& table, std::span<const ColumnBlanks> blanks) {
  const std::size_t words = (table.rows() + 63) / 64;
  const double missing = missing_value();
  constexpr std::size_t kWordsPerTask = 256;  // 16384 rows
  parallel_for(words, kWordsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t w = begin; w < end; ++w) {
      for (const ColumnBlanks& blank : blanks) {
        for (std::uint64_t word = blank.rows[w]; word != 0; word &= word - 1) {
          table(w * 64 + static_cast<std::size_t>(std::countr_zero(word)), blank.col) = missing;
        }
      }
    }
  });
}

}  // namespace gapforge::engine
