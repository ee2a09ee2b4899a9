// The fast BLOB pass: the same blobs, draws, cells and errors as the literal pass, with the time
// spent on the draws rather than on waiting for memory. When the blobs are large against the table,
// whether a cell is protected or missing is read from a two-bit map of the table (CellStates)
// instead of the table, and each large blob holds its cells in its own copy of that map (BlobMap).
// Large blobs are placed one at a time while every other thread of the pool makes their draws
// ahead (BlobDraws); small ones are placed side by side. Held cells are written to the table in
// memory order, from each blob's map or bitmap.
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

// The literal BLOB passes' result (reference/patterns.hpp), bit for bit. blob.count must be at least 1.
DropResult drop_blobs(Matrix& table, std::span<const std::size_t> protected_cols, std::uint64_t target,
                      SeededRng& rng, const Blob& blob, CallContext& ctx);

}  // namespace gapforge::engine::fast
