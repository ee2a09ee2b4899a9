// Label encoding of text columns and the assembly of an encoded table. Plain C++, no Python: the
// per-column scan results are handed over once every Python call is done. Labelling costs one hash
// lookup per cell plus a sort of the distinct texts, spread over the worker pool.
#pragma once

#include "engine/matrix.hpp"
#include "interchange/encoding_info.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gapforge::interchange {

// "nan", "NaN", "<NA>" and "NaT" (exact bytes) mark a missing cell: no label, NaN in the matrix.
// "NaT" is the text of pandas' and NumPy's missing time, which turns a column textual.
bool is_missing_marker(std::string_view text) noexcept;

struct LabelEncoded {
  std::vector<double> values;  // one per input text, in input order; NaN for a missing marker
  LabelMap labels;             // every distinct text, missing markers without a label
};

// Labels 0 .. k-1 go to the k distinct non-missing texts in byte-wise ascending order, so the
// result depends only on the texts, never on the number of workers.
LabelEncoded label_encode(std::span<const std::string> texts);

// What the scan of one column collected: numbers while the column is numeric (or nothing, when the
// scan wrote them into the matrix itself), its texts once it has turned textual (the numbers before
// the first text already rewritten as texts).
struct ColumnScan {
  bool textual = false;
  bool in_matrix = false;  // a numeric column whose values are already in the matrix
  std::vector<double> numbers = {};
  std::vector<std::string> texts = {};
};

// Writes every column not yet in `matrix` (rows x columns.size(), row-major), label-encoding the
// textual ones, and returns their EncodingInfo (empty when no column is textual). Consumes the
// texts. A column whose list length differs from the matrix's row count is an internal failure.
EncodingInfo fill_and_collect(std::span<ColumnScan> columns, engine::Matrix& matrix);

}  // namespace gapforge::interchange
