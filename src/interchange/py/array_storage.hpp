// Tables whose cells belong to a NumPy array from the start. The array is a new C-contiguous float64
// array made by NumPy itself (its data allocator, so the array owns and frees the cells, exactly as
// a copy would); the engine works on its cells through the Matrix, and the output hands out the
// same array: the table becomes the result without a second copy. Made, handed out and released on
// the thread that holds the interpreter.
#pragma once

#include "binding/pyref.hpp"
#include "engine/matrix.hpp"

#include <cstddef>

namespace gapforge::interchange {

// A rows x cols Matrix held by a new float64 array, cells uninitialised. Allocation failure is an
// internal failure.
engine::Matrix array_backed_matrix(std::size_t rows, std::size_t cols);

// The float64 array that holds the matrix's cells (a new reference), or an empty PyRef when the
// matrix is held elsewhere (the heap).
binding::PyRef array_of(const engine::Matrix& matrix);

}  // namespace gapforge::interchange
