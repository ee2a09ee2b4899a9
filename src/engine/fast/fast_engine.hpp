// The fast MAR and MNAR passes and the small pieces they share. Which cells go, the values, the
// warnings and errors, and every draw from the generator are those of the reference passes
// (reference/reference.hpp); the passes are first replayed on counts alone, then each column is
// picked from an ordering (pass_skeleton.hpp). Tables taller than kMaxRows never come here: the
// entry (mechanisms.cpp) sends them to the reference passes.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "engine/call_setup.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/gauss.hpp"
#include "engine/large_buffer.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine::fast {

// Same contract, and so the same declarations, as mechanisms.hpp and reference/reference.hpp.
DropResult drop_mar(Matrix& table, const Mode& mode, double max_missing_per_column,
                    double missing_rate, SeededRng& rng, CallContext& ctx);
DropResult drop_mar_in(Matrix& table, const MarScope& scope, const Mode& mode,
                       double max_missing_per_column, double missing_rate, SeededRng& rng,
                       CallContext& ctx);
DropResult drop_mnar(Matrix& table, const Mode& mode, double max_missing_per_column,
                     double missing_rate, SeededRng& rng, CallContext& ctx);

// engine::choose_drivers (call_setup.hpp) with the same result bit for bit: the same sums in the same order,
// read in blocks of rows so that the table is read once per target instead of once per pair.
std::vector<std::size_t> choose_drivers(const Matrix& table, std::span<const std::size_t> targets,
                                        std::span<const std::size_t> candidates,
                                        const std::function<void()>& poll = [] {});

// The tallest table the fast passes take: rows are held as 32-bit numbers (one value is reserved).
inline constexpr std::size_t kMaxRows = std::numeric_limits<std::uint32_t>::max() - 1;

// Passes replayed between two interruption checks while only counts change.
inline constexpr std::uint64_t kPassesPerCheck = 1 << 12;
// Passes plus random draws between two interruption checks of the MNAR replay (a few milliseconds).
inline constexpr std::uint64_t kWorkPerCheck = 1 << 20;
// Picks made by a pool task between two interruption checks (when it runs on the caller).
inline constexpr std::uint64_t kPicksPerCheck = 1 << 14;

// How many GM picks ahead the picker is told to fetch a sample's bucket start, then its values:
// the picks wait on memory, and the samples are known in advance.
inline constexpr std::uint64_t kPrefetchBucket = 16;
inline constexpr std::uint64_t kPrefetchValues = 8;

// The GM samples of one column's picks, in pick order, kept in the cheapest form that still gives
// their exact values: nothing when every sample is the same number (a zero spread), the two
// uniforms when the value can be formed later on a pool thread, the value itself when it must be
// checked for NaN at once (a Gaussian that can give NaN) or was formed where it was drawn.
class PickSamples {
 public:
  explicit PickSamples(const Gauss& gauss) : gauss_(gauss), kind_(kind_of(gauss)) {}

  // Draws one pass's sample on the calling thread, kept when `picks` (the column takes a cell
  // with it). False when the sample is NaN (then nothing is kept).
  bool draw(SeededRng& rng, bool picks) {
    kept_last_ = false;
    switch (kind_) {
      case Kind::Fixed:
        Gauss::skip(rng);
        break;
      case Kind::Checked: {
        const double value = gauss_.sample(rng);
        if (std::isnan(value)) return false;
        if (picks) data_.push_back(value);
        break;
      }
      case Kind::Deferred:
        if (!picks) {
          Gauss::skip(rng);
          return true;
        }
        const Gauss::Uniforms u = Gauss::draw(rng);
        data_.push_back(u.u1);
        data_.push_back(u.u2);
        break;
    }
    count_ += picks;
    kept_last_ = picks;
    return true;
  }
  // Room for `picks` kept samples, so that the replay of the passes does not regrow the store.
  void reserve(std::uint64_t picks) {
    if (kind_ != Kind::Fixed) data_.reserve((kind_ == Kind::Deferred ? 2 : 1) * picks);
  }
  // Before any draw: room for the first `count` samples, whose uniforms are drawn elsewhere (see
  // Gauss::draw) and whose values are written to the returned storage (nullptr when every sample
  // is the same number: nothing is kept). Later draws keep values. Only for a Gaussian that
  // cannot give NaN.
  double* formed_ahead(std::uint64_t count) {
    count_ = count;
    if (kind_ == Kind::Fixed) return nullptr;
    kind_ = Kind::Checked;
    data_.resize(count);
    return data_.data();
  }
  bool can_give_nan() const noexcept { return gauss_.can_give_nan(); }
  const Gauss& gauss() const noexcept { return gauss_; }

  // Whether the last draw kept its sample.
  bool kept_last() const noexcept { return kept_last_; }
  // Forgets the last kept sample (its pass failed before blanking).
  void drop_last() {
    kept_last_ = false;
    --count_;
    if (kind_ != Kind::Fixed) data_.resize(data_.size() - (kind_ == Kind::Deferred ? 2 : 1));
  }

  // After the passes, on any thread: forms the values of the kept uniforms, in place.
  void form() {
    if (kind_ != Kind::Deferred) return;
    for (std::uint64_t i = 0; i < count_; ++i) data_[i] = gauss_.from(Gauss::Uniforms{data_[2 * i], data_[2 * i + 1]});
    data_.resize(count_);
    data_.shrink_to_fit();
    kind_ = Kind::Checked;
  }
  std::uint64_t size() const noexcept { return count_; }
  // Whether every sample is the same double, bit for bit (after form()).
  bool all_equal() const {
    return kind_ == Kind::Fixed || std::all_of(data_.begin(), data_.end(), [&](double v) {
             return std::bit_cast<std::uint64_t>(v) == std::bit_cast<std::uint64_t>(data_.front());
           });
  }
  // The sample of pick i (after form()).
  double value(std::uint64_t i) const { return kind_ == Kind::Fixed ? gauss_.mean : data_[i]; }
  double front() const { return value(0); }

 private:
  enum class Kind { Fixed, Checked, Deferred };
  // mean + sigma * z with sigma = +-0 is mean itself, except that -0 + +0 is +0.
  static Kind kind_of(const Gauss& g) {
    if (g.can_give_nan()) return Kind::Checked;
    if (g.sigma == 0.0 && !(g.mean == 0.0 && std::signbit(g.mean))) return Kind::Fixed;
    return Kind::Deferred;
  }

  Gauss gauss_;
  Kind kind_;
  LargeVector<double> data_;
  std::uint64_t count_ = 0;
  bool kept_last_ = false;
};

}  // namespace gapforge::engine::fast
