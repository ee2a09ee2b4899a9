// The steps an MNAR call takes before its passes, shared by the reference and the fast engine so
// that both warn, count and draw the same way. Costs one Gaussian fit per column (GM) and one draw
// per row for the protected cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "engine/common.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/gauss.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {

struct MnarSetup {
  std::uint64_t target = 0;                         // cells to blank
  std::optional<Comparator> compare;                // none for BLOCK and BLOB
  std::optional<std::vector<Gauss>> distribution;   // GM only
  std::vector<std::size_t> protected_cols;          // one per row
};

// In this order: the rate warning, the target count, the refusal of BLOB without blobs (before
// anything is drawn), the Gaussians, then the protected cells (the first draws).
std::expected<MnarSetup, Errors> prepare_mnar(const Matrix& table, const Mode& mode,
                                              double max_missing_per_column, double missing_rate,
                                              SeededRng& rng, CallContext& ctx);

}  // namespace gapforge::engine
