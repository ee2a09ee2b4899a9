// gapkit._core.Ampute, the multivariate amputation generator: its state (parameters as given and
// the seeded generator), its construction with every check that needs no table, its repr, and what
// a call needs from it: the engine parameters for a table's width and the report of a call.
#pragma once

#include <Python.h>

#include <cstddef>
#include <expected>

#include "binding/borrow.hpp"
#include "binding/pyref.hpp"
#include "engine/ampute.hpp"
#include "engine/rng.hpp"

namespace gapforge {

// The parameters of an Ampute object as given: a default is an empty vector. `mechanisms` and
// `shapes` hold one entry (for every pattern) or one per pattern.
struct AmputeSettings {
  std::vector<std::uint8_t> observed;  // patterns x width, row-major; empty: one pattern per column
  std::size_t width = 0;               // of the given patterns
  std::vector<double> freqs;           // empty: equal shares
  std::vector<engine::AmputeMechanism> mechanisms;
  std::vector<double> weights;  // empty: the mechanisms' defaults
  std::size_t weight_columns = 0;
  std::vector<engine::AmputeShape> shapes;
  bool by_cells = false;
  bool exact = false;
  bool mechanism_per_pattern = false;  // given as a sequence
  bool shape_per_pattern = false;

  // The engine's parameters for a table of `width` targets, or the error the user sees.
  std::expected<engine::AmputeParams, engine::Errors> params(std::size_t width) const;
};

struct AmputeState {
  binding::BorrowFlag borrow;
  engine::SeededRng rng;
  AmputeSettings settings;
};

// Adds the type to gapkit._core under the name Ampute; returns it (a new reference).
binding::PyRef add_ampute_type(PyObject* module);

// The state of an instance of that type (or of a subclass).
AmputeState& ampute_state(PyObject* generator);

// The report of a call, added to `info`: "incomplete_rows" (K), "patterns" (one dict per pattern:
// "pattern" (0/1 list), "freq", "mechanism", "shape", "candidates", "eligible", "asked", "rows",
// "shift"), "cells" (cells blanked per target).
void describe_ampute(PyObject* info, const engine::AmputeParams& params, const engine::AmputeInfo& done);

}  // namespace gapforge
