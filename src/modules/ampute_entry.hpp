// The native entry of gapkit.Ampute's calls on NumPy arrays and pandas DataFrames.
#pragma once

#include <Python.h>

namespace gapforge {

// ampute_holes, for gapkit._core's functions (PyModule_AddFunctions).
extern PyMethodDef kAmputeEntry[];

}  // namespace gapforge
