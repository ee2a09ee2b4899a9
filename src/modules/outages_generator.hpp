// gapkit._core.Outages, the native type of the outage generator: made here, dispatched by holes()
// like the other kinds (gapkit_module.cpp's table of kinds).
#pragma once

#include "binding/pyref.hpp"
#include "modules/holes.hpp"

namespace gapforge {

// The type, for `module` (its __module__ is "gapkit"). New reference.
binding::PyRef make_outages_type(PyObject* module);

// An Outages object's part in a holes() call: its borrow flag, mark_outages on its state, and
// info["outage_lengths"] = {target: int64 array of the lengths placed} and info["outages_packed"].
HolesCase outages_case(PyObject* generator);

}  // namespace gapforge
