// A plain copy of a large block of memory, spread over the worker pool: one thread does not reach
// the memory's bandwidth, and the kernel fills the destination's fresh pages on the thread that
// touches them first. Used by the tables' way in and out of Python.
#pragma once

#include <cstddef>

#include "engine/context.hpp"

namespace gapforge::interchange {

// memcpy(destination, source, bytes) in pieces of a few MiB on the pool. The ranges must not
// overlap, and no other thread may use the destination meanwhile. `poll` is called before each
// piece, on the thread that copies it; an exception from it abandons the copy.
void parallel_copy(void* destination, const void* source, std::size_t bytes,
                   const engine::Poll& poll = {});

}  // namespace gapforge::interchange
