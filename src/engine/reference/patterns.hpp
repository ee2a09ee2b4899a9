// The spatial patterns of MNAR, literally: BLOCK blanks axis-aligned rectangles one per pass, BLOB
// blanks clusters scattered around random centres, all blobs of a pass placed in parallel. The
// fast forms are in fast/fast_blocks.* and fast/fast_blobs.*; what both share (the attempts and
// their caps, the blob plans, sampler, placement loop and errors) is in patterns/. Each BLOCK
// attempt costs its height plus its area; each blob costs about one draw pair per cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/patterns/blobs.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine::reference {

// Blanks cells through remove() until the tally of removed cells reaches `target`: one accepted
// block per BLOCK pass, one set of blobs per BLOB pass. `protected_cols` comes from fix(). Stops
// with an Unreachable error when no acceptable block can exist any more (the literal loops would
// never end) or when a blob cannot place its cells (see patterns::kBlobStallBound). BLOB needs at
// least one blob: prepare_mnar refuses a count of 0 before anything is drawn.
DropResult drop_pattern(Matrix& table, std::span<const std::size_t> protected_cols,
                        std::uint64_t target, SeededRng& rng, const Mode& mode, CallContext& ctx);

// The cells of one blob of `size` cells around `centre`, drawn with a generator seeded from
// `seed`; reads the table and the protected columns only. The shortfall when it cannot place them.
patterns::BlobOutcome place_blob(const Matrix& table, std::span<const std::size_t> protected_cols, Cell centre,
                                 std::uint64_t size, std::uint64_t seed, const patterns::BlobStop& stop = {});

}  // namespace gapforge::engine::reference
