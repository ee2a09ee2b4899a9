// The spatial patterns of MNAR: BLOCK blanks axis-aligned rectangles one per pass, BLOB blanks
// clusters scattered around random centres, all blobs of a pass placed in parallel. Each BLOCK
// attempt costs its height plus its area; each blob costs about one draw pair per cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine::reference {

// Blanks cells through remove() until the tally of removed cells reaches `target`: one accepted
// block per BLOCK pass, one set of blobs per BLOB pass. `protected_cols` comes from fix(). Stops
// with Errors::unreachable when no acceptable block or blob placement can exist any more (the
// literal loops would never end), and with Errors::message when BLOB has no blob to place.
DropResult drop_pattern(Matrix& table, std::span<const std::size_t> protected_cols,
                        std::uint64_t target, SeededRng& rng, const Mode& mode, CallContext& ctx);

// The cells of one blob of `size` cells around `centre`, drawn with a generator seeded from
// `seed`; reads the table and the protected columns only. nullopt when the blob can never hold
// `size` cells (not enough cells that its draws and neighbourhood searches can reach).
std::optional<std::vector<Cell>> place_blob(const Matrix& table,
                                            std::span<const std::size_t> protected_cols,
                                            Cell centre, std::uint64_t size, std::uint64_t seed);

}  // namespace gapforge::engine::reference
