// The fast BLOCK and BLOB passes: the cells, draws and errors of drop_pattern (reference/patterns.hpp)
// without its per-attempt and per-cell overheads. A BLOCK attempt costs its four draws, plus a few
// word tests per column of the block when it fits (MissingMap); only an accepted block is written.
// BLOB is fast_blobs.hpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine::fast {

// drop_pattern's result, bit for bit: the same cells blanked, the same generator state, the
// same error. BLOCK with protected columns that differ between rows (never the case after fix())
// takes the reference pass.
DropResult drop_pattern(Matrix& table, std::span<const std::size_t> protected_cols,
                        std::uint64_t target, SeededRng& rng, const Mode& mode, CallContext& ctx);

}  // namespace gapforge::engine::fast
