// Results that depend on the seed only, never on the pool's size: workers draw nothing and split
// no sum differently, so every engine gives the same cells, errors and generator state with one
// worker as with three. One table of cases covers the reference passes (MAR with many targets a
// pass, MNAR by value and by pattern) and the entry the generators call, in every value mode.
#include "engine/mechanisms.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/reference/reference.hpp"
#include "test_tables.hpp"

namespace gapforge::engine {
namespace {

using test_tables::Drop;
using test_tables::observe;
using test_tables::Outcome;

TEST(AnyPoolSize, SameResultWithOneOrThreeWorkers) {
  // MAR: K = 32 targets of 5000 rows spread each pass over the pool (a small share keeps the
  // passes few). MNAR: 192 cells of a 40000-row table. The entry: a tie-heavy table.
  const Matrix many_targets = test_tables::random_table(5000, 40, 31);
  const Matrix tall = test_tables::random_table(40000, 12, 9, 0.01);
  const Matrix tied = test_tables::flavored_table(4000, 7, 99, {.nan_share = 0.01, .repeated = true});
  struct Case {
    std::string name;
    Drop drop;
    const Matrix* table;
    Mode mode;
    double share, rate;
    std::uint64_t seed;
  };
  std::vector<Case> cases = {
      {"reference MAR", &reference::drop_mar, &many_targets, Gm{0.4, 0.2}, 0.05, 0.04, 7},
      {"reference MNAR", &reference::drop_mnar, &tall, Max{}, 0.8, 0.0004, 10},
      {"reference MNAR", &reference::drop_mnar, &tall, Blob{4}, 0.8, 0.0004, 10},
  };
  for (const Mode& mode : {Mode{Gm{0.5, 0.0}}, Mode{Gm{0.5, 0.3}}, Mode{Gm{0.2, 1.0}}, Mode{Gm{0.9, 1e300}},
                           Mode{Max{}}, Mode{Min{}}}) {
    cases.push_back({"MAR", &drop_mar, &tied, mode, 0.8, 0.1, 3});
    cases.push_back({"MNAR", &drop_mnar, &tied, mode, 0.8, 0.1, 3});
  }
  for (const Case& c : cases) {
    const std::string what = c.name + " " + mode_name(c.mode);
    const Outcome here = observe(c.drop, *c.table, c.mode, c.share, c.rate, SeededRng::from_seed(c.seed));
    for (const char* threads : {"1", "3"}) {
      EXPECT_EQ(test_tables::in_child([&] {
                  ::setenv("GAPFORGE_NUM_THREADS", threads, 1);  // read when the child's pool starts
                  const Outcome there =
                      observe(c.drop, *c.table, c.mode, c.share, c.rate, SeededRng::from_seed(c.seed));
                  return test_tables::same_bits(here.table, there.table) && here.rng == there.rng &&
                         here.result == there.result && here.warnings == there.warnings;
                }),
                0)
          << what << ", " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace gapforge::engine
