// The call sequence of gapkit's entries, written once: bind (done by the entry), the targets and
// drivers, the generator's borrow, the rate(s) before the table, the one read of the table, the
// engine entry, and the results (marks, present-before counts, the holed table when asked for,
// what the mechanism decided). A generator kind supplies only its borrow flag and its engine call
// (a HolesCase); gapkit_module.cpp's table of kinds says which applies.
#pragma once

#include "binding/borrow.hpp"
#include "binding/pyref.hpp"
#include "engine/column_scope.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"

#include <functional>

namespace gapforge {

// One generator's part in a call.
struct HolesCase {
  binding::BorrowFlag* borrow = nullptr;
  // The engine entry, on the generator's own state. Runs once, with the borrow held.
  std::function<engine::DropResult(const engine::ColumnTable&, const engine::ColumnScope&,
                                   const engine::Rates&, engine::CallContext&, engine::Marks&)>
      mark;
  // Adds what the call decided to the info dict, once the entry has succeeded; may be empty.
  std::function<void(PyObject* info)> describe;
};

struct HolesArgs {
  const char* entry;        // the name in errors, such as "holes()"
  PyObject* data;           // an array or DataFrame, or a list of float64 columns
  PyObject* missing_rate;   // a number, or a sequence of one number per target
  PyObject* targets;        // a sequence of column positions, increasing; None: every column
  PyObject* drivers;        // a sequence of column positions, increasing; None or NULL: the default
  bool want_table = false;  // also the holed table (array or DataFrame data only)
  std::size_t samples = 1;  // the rows are this many samples of a batch (engine::ColumnTable::samples)
};

struct HolesResult {
  binding::PyRef marks, present, table, info;  // table is None unless asked for and possible
};

HolesResult run_holes(const HolesArgs& args, HolesCase& generator);

}  // namespace gapforge
