// gapkit's probabilistic generators in gapkit._core: LogisticMAR, LogisticMNAR, SelfMaskedMNAR and
// QuantileMNAR (their state, checks and repr), made here and dispatched by holes() like the other
// kinds (gapkit_module.cpp's table of kinds).
#pragma once

#include "binding/pyref.hpp"
#include "modules/holes.hpp"

#include <array>

namespace gapforge {

// Adds the four types to gapkit._core; returns them in that order (new references).
std::array<binding::PyRef, 4> add_probabilistic_types(PyObject* module);

// A probabilistic generator's part in a holes() call: its borrow flag, its mechanism's engine entry
// (one rate, or one per target), info["logistic_drivers"] (positions; empty but for the logistic
// mechanisms) and info["hole_columns"] ({position: role, weights, intercept, eligible cells, and
// for quantile censoring the cut values "low" and "high"}).
HolesCase probabilistic_case(PyObject* generator);

}  // namespace gapforge
