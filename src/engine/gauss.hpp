// Gaussian sampling for the GM mode and for blob placement: one Gauss per column fitted from the
// column's sorted values (O(rows log rows) per column, columns in parallel), and Box-Muller draws
// that consume at least two 64-bit outputs each.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "engine/context.hpp"
#include "engine/matrix.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {

// One component: a sample is mean + sigma * z with z standard normal. sigma is used as a standard
// deviation as it stands, never squared or rooted.
struct Gauss {
  double mean;
  double sigma;

  // Box-Muller, cosine branch only: nothing is cached between calls, so every sample costs at
  // least two 64-bit outputs (u1 is redrawn while below 1e-17, which only 0 ever is).
  double sample(SeededRng& rng) const;
  // sample() in its two halves: the draws (on the generator's thread) and the value formed from
  // them (anywhere). sample(rng) == from(draw(rng)) bit for bit.
  struct Uniforms {
    double u1;  // in (0, 1): redrawn while below 1e-17
    double u2;  // in [0, 1)
  };
  static Uniforms draw(SeededRng& rng);
  double from(Uniforms u) const;
  // Whether draw() keeps `u1` as its first uniform (else it draws again). Keeps ln(u1) finite;
  // the grid step of u1 is 2^-53 > 1e-17, so only u1 = 0 is redrawn.
  static bool keeps_u1(double u1) noexcept { return u1 >= 1e-17; }
  // Advances `rng` exactly as sample() does without forming the value, for draws whose value is
  // never looked at.
  static void skip(SeededRng& rng) { (void)draw(rng); }
  // Whether sample() can return NaN: only with a NaN field or with both fields infinite (z is
  // finite and never 0).
  bool can_give_nan() const noexcept;
};

// Sorts `values` ascending in IEEE totalOrder (the usual positive NaN last).
void transform(std::span<double> values);

// One Gauss per column, in column order: the centre is the value at fraction `mean` of the
// column's sorted values (the median for 0.5), sigma is `variance` times the column's range.
// A centre position outside the column is an internal failure; a table without rows fails as
// soon as it has a column. Draws nothing.
// `poll` is called between pieces of the work, on whichever thread runs them (Poll).
std::vector<Gauss> get_distribution(const Matrix& table, double mean, double variance,
                                    const Poll& poll = {});

// One sample per index, in index order, from the component at that index. Without a
// distribution (MAX, MIN) the result is all zeros and nothing is drawn. An index beyond the
// distribution is an internal failure.
std::vector<double> get_samples(const std::optional<std::vector<Gauss>>& distribution,
                                std::span<const std::size_t> indices, SeededRng& rng);

}  // namespace gapforge::engine
