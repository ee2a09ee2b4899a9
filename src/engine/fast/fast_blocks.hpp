// The fast BLOCK pass: the cells, draws and errors of the literal pattern pass
// (reference/patterns.hpp) without its per-attempt and per-cell overheads. An attempt costs its
// four draws, plus a few word tests per column of the block when it fits (MissingMap); only an
// accepted block is written. The fast BLOB pass is fast_blobs.hpp's.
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

// The literal BLOCK pass's result, bit for bit: the same cells blanked, the same generator state,
// the same error. Every row protects the same column (as fix() draws for BLOCK); anything else is
// an internal failure.
DropResult drop_blocks(Matrix& table, std::span<const std::size_t> protected_cols, std::uint64_t target,
                       SeededRng& rng, const Block& block, CallContext& ctx);

}  // namespace gapforge::engine::fast
