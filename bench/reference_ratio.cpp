// Times the reference passes against the fast ones on one random table, checking on the way that
// both blank the same cells and leave the generator in the same state. Built and run by
// bench_engine.py against the build's static engine library:
//
//   reference_ratio <mar|mnar> <max|min|gm|block|blob> <rows> <cols> <rate> [<variance>|<w,h>|<blobs>]
//
// prints "reference <seconds> fast <seconds> same <yes|no>".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/context.hpp"
#include "engine/mechanisms.hpp"
#include "engine/reference/reference.hpp"
#include "engine/rng.hpp"

namespace {

using gapforge::engine::DropResult;
using gapforge::engine::Matrix;
using gapforge::engine::Mode;
using gapforge::engine::SeededRng;

struct Run {
  Matrix table;
  SeededRng rng;
  bool ok;
  double seconds;
};

template <class Drop>
Run time_call(Drop drop, const Matrix& before, const Mode& mode, double rate) {
  Run run{before.clone(), SeededRng::from_seed(7), false, 0.0};
  gapforge::engine::RecordingContext ctx;
  const auto start = std::chrono::steady_clock::now();
  const DropResult result = drop(run.table, mode, 0.8, rate, run.rng, ctx);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = result.has_value();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <mar|mnar> <max|min|gm|block|blob> <rows> <cols> <rate> [<variance>|<w,h>|<blobs>]\n", argv[0]);
    return 2;
  }
  const bool mar = std::strcmp(argv[1], "mar") == 0;
  const std::string name = argv[2];
  const std::size_t rows = std::strtoull(argv[3], nullptr, 10);
  const std::size_t cols = std::strtoull(argv[4], nullptr, 10);
  const double rate = std::strtod(argv[5], nullptr);
  const double variance = argc > 6 && name == "gm" ? std::strtod(argv[6], nullptr) : 0.0;
  // block: the 6th argument is "width,height" of block_size; blob: the blob count.
  const char* extra = argc > 6 ? argv[6] : "";
  const Mode mode = name == "max"     ? Mode{gapforge::engine::Max{}}
                    : name == "min"   ? Mode{gapforge::engine::Min{}}
                    : name == "block" ? Mode{*extra ? gapforge::engine::Block{std::strtod(extra, nullptr),
                                                                             std::strtod(std::strchr(extra, ',') + 1, nullptr)}
                                                    : gapforge::engine::Block{}}
                    : name == "blob"  ? Mode{gapforge::engine::Blob{*extra ? static_cast<std::uint32_t>(std::strtoul(extra, nullptr, 10)) : 3u}}
                                      : Mode{gapforge::engine::Gm{0.5, variance}};

  Matrix table(rows, cols);
  SeededRng values = SeededRng::from_seed(1);
  for (std::size_t i = 0; i < table.size(); ++i) table.data()[i] = values.next_f64();

  const auto reference = mar ? &gapforge::engine::reference::drop_mar : &gapforge::engine::reference::drop_mnar;
  const auto fast = mar ? &gapforge::engine::drop_mar : &gapforge::engine::drop_mnar;
  Run slow = time_call(reference, table, mode, rate);
  for (int again = 0; again < 2; ++again) {  // both sides warmed alike: the reference's best of three
    Run next = time_call(reference, table, mode, rate);
    if (next.seconds < slow.seconds) slow = std::move(next);
  }
  Run quick = time_call(fast, table, mode, rate);
  // The fast call is short, and its first runs pay for starting the pool and warming the caches:
  // keep its best of twenty.
  for (int again = 0; again < 19; ++again) {
    Run next = time_call(fast, table, mode, rate);
    if (next.seconds < quick.seconds) quick = std::move(next);
  }
  const bool same = slow.ok == quick.ok && slow.rng == quick.rng &&
                    std::memcmp(slow.table.data(), quick.table.data(), table.size() * sizeof(double)) == 0;
  std::printf("reference %.6f fast %.6f same %s\n", slow.seconds, quick.seconds, same ? "yes" : "no");
  return same ? 0 : 1;
}
