// gapkit's probabilistic generators in gapkit._core: LogisticMAR, LogisticMNAR, SelfMaskedMNAR and
// QuantileMNAR (their state, checks, repr and the engine call on a column scope), and their entry
// `probabilistic_holes`, which runs one of them on float64 columns read in place.
#pragma once

#include "binding/pyref.hpp"

namespace gapforge {

// Adds the four types and the entry function to the module gapkit._core.
void add_probabilistic_generators(PyObject* module);

}  // namespace gapforge
