// The fast MAR and MNAR passes and what they share. Which cells go, the values, the warnings and
// errors, and every draw from the generator are those of the reference passes (mechanisms.hpp);
// the passes are first replayed on counts alone, then each column is picked from an ordering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <thread>
#include <vector>

#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {
namespace fast {

DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx);
DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx);

// choose_drivers of mar.hpp with the same result bit for bit: the same sums in the same order,
// read in blocks of rows so that the table is read once per target instead of once per pair.
std::vector<std::size_t> choose_drivers(const Matrix& table, std::span<const std::size_t> targets,
                                        std::span<const std::size_t> candidates);

// Rows are held as 32-bit numbers (one value is reserved); taller tables take the reference passes.
inline constexpr std::size_t kMaxRows = std::numeric_limits<std::uint32_t>::max() - 1;

// Passes replayed between two interruption checks while only counts change.
inline constexpr std::uint64_t kPassesPerCheck = 1 << 12;
// Picks made by a pool task between two interruption checks (when it runs on the caller).
inline constexpr std::uint64_t kPicksPerCheck = 1 << 14;

// Lets long pool tasks notice Ctrl-C: only the calling thread may ask its context, so a task asks
// only when it happens to run there.
class CallerPoll {
 public:
  explicit CallerPoll(CallContext& ctx) : ctx_(ctx), caller_(std::this_thread::get_id()) {}
  void operator()() const {
    if (std::this_thread::get_id() == caller_) ctx_.check_interrupt();
  }

 private:
  CallContext& ctx_;
  std::thread::id caller_;
};

}  // namespace fast
}  // namespace gapforge::engine
