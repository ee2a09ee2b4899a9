// NumPy's C API for the table conversions. Every translation unit that calls it includes this
// header, so all of them share one API table; table_in.cpp owns it. numpy is imported lazily, on
// the first conversion that needs it, so that importing our modules does not import numpy.
#pragma once

#include "binding/pyref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL gapforge_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#ifndef GAPFORGE_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace gapforge::interchange {

// Loads NumPy's C API once (importing numpy if needed). Throws PythonErrorSet when numpy cannot be
// imported; a later call tries again.
void ensure_numpy();

}  // namespace gapforge::interchange
