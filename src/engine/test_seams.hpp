// What the engine tests reach besides the engine's interface (mechanisms.hpp): pieces that no
// caller needs on their own, and a process-wide switch no caller may touch.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "engine/context.hpp"
#include "engine/matrix.hpp"

namespace gapforge::engine {

// The Pearson coefficient of columns a and b over all rows, as the driver choice forms it; NaN
// when either column holds a NaN or has zero spread (all values equal). The table must have rows.
double pearson_correlation(const Matrix& table, std::size_t a, std::size_t b);

// The tallest table the fast passes take; taller ones take the reference passes. It is
// fast::kMaxRows unless lowered, which sends small tables down the fallback: set_fast_row_limit
// caps the limit at fast::kMaxRows and returns the previous one. Process-wide, for tests only.
std::size_t fast_row_limit() noexcept;
std::size_t set_fast_row_limit(std::size_t rows) noexcept;

// The half-width, in standard deviations, of the window in which the fast exact logistic and
// quantile draws expect each column's last chosen key (8 unless changed): 0 makes nearly every
// column miss it and take the literal selection. Returns the previous width. For tests only.
double set_exact_window_sigmas(double sigmas) noexcept;

// A context whose polls run `on_poll` on every thread that polls (a pool's workers too), for tests
// that count the polls of a unit or stop it at any of them. Warnings are dropped.
class PollingContext final : public CallContext {
 public:
  explicit PollingContext(std::function<void()> on_poll) : on_poll_(std::move(on_poll)) {}
  void warn(const std::string&) override {}

 private:
  void check_interrupt() override { on_poll_(); }
  bool answers_here() const noexcept override { return true; }
  std::function<void()> on_poll_;
};

}  // namespace gapforge::engine
