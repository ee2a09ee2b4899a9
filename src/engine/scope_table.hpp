// A row-major table of the columns a call needs, gathered from a ColumnTable: what the MAR and
// MNAR passes, which work on a Matrix, run on when a gapkit entry calls them. The gathering is the
// call's one read of its targets: it counts each target's present cells and notes in the marks
// which cells were missing before; after the passes, settle_all turns those notes and the
// table's NaNs into the marks of the cells the call blanked. Rows go in blocks on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/column_scope.hpp"
#include "engine/context.hpp"
#include "engine/matrix.hpp"

namespace gapforge::engine {

struct ScopeTable {
  Matrix table;                      // the gathered columns, in order
  std::vector<std::size_t> columns;  // column j of `table` is column columns[j] of the source
  std::vector<std::size_t> targets;  // target i (of the marks) is column targets[i] of `table`
};

// The listed columns of `source` (distinct, increasing) as a table of their own; `targets`
// (distinct, increasing) must be among them. Fills marks.present when it is asked for, and
// leaves in every mark a note of whether the cell was missing before (not yet the marks).
ScopeTable gather_scope(const ColumnTable& source, std::span<const std::size_t> columns,
                        std::span<const std::size_t> targets, Marks& marks);

// Every target's marks: 1 where its column of `scope.table` is NaN and the cell was present
// before; or (`failed`) every mark cleared.
void settle_all(const ScopeTable& scope, Marks& marks, bool failed = false);

// Target i's marks as settle_all sets them, and its blanked cells of `scope.table` read again from `source`: the
// column as it was before the passes (which change no other cell).
void settle_and_restore(ScopeTable& scope, std::size_t i, Marks& marks, const ColumnTable& source);

}  // namespace gapforge::engine
