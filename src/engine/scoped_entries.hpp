// gapkit's MAR and MNAR entries (mechanisms.hpp: mark_mar, mark_mnar), whose passes work on a
// row-major Matrix: the columns a call needs are gathered from the ColumnTable into a table of
// their own (scope_table.hpp), the passes run on it, and the marks are read back from it. One body
// serves both engines: the passes are handed in (mechanisms.cpp chooses them, the reference entries
// take the literal ones).
#pragma once

#include <span>
#include <vector>

#include "engine/call_setup.hpp"
#include "engine/column_scope.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {

// The passes of one engine, fast (fast/fast_engine.hpp) or literal (reference/reference.hpp).
struct Passes {
  DropResult (*drop_mcar)(Matrix&, double, SeededRng&, CallContext&);
  DropResult (*mark_mcar)(const ColumnTable&, const ColumnScope&, const Rates&, SeededRng&, CallContext&, Marks&);
  DropResult (*drop_mar_in)(Matrix&, const MarScope&, const Mode&, double, double, SeededRng&, CallContext&);
  DropResult (*drop_mnar)(Matrix&, const Mode&, double, double, SeededRng&, CallContext&);
  DropResult (*drop_mnar_each)(Matrix&, const Mode&, std::span<const double>, SeededRng&, CallContext&,
                               const Place&);
};

const Passes& fast_passes() noexcept;
const Passes& literal_passes() noexcept;

// The bodies of mark_mar and mark_mnar (mechanisms.hpp says what they do) on the given passes.
DropResult mark_mar_with(const Passes& passes, const ColumnTable& table, const ColumnScope& scope,
                         const Mode& mode, double max_missing_per_column, const Rates& rates,
                         SeededRng& rng, CallContext& ctx, Marks& marks, std::vector<Pair>* drivers);
DropResult mark_mnar_with(const Passes& passes, const ColumnTable& table, const ColumnScope& scope,
                          const Mode& mode, double max_missing_per_column, const Rates& rates,
                          SeededRng& rng, CallContext& ctx, Marks& marks);

}  // namespace gapforge::engine
