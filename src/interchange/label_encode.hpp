// Label encoding of text columns and the assembly of an encoded table. Plain C++, no Python: the
// per-column scan results are handed over once every Python call is done. Labelling costs one hash
// lookup per cell plus a sort of the distinct texts, spread over the worker pool.
#pragma once

#include "engine/context.hpp"
#include "engine/matrix.hpp"
#include "interchange/encoding_info.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gapforge::interchange {

// "nan", "NaN", "<NA>" and "NaT" (exact bytes) mark a missing cell: no label, NaN in the matrix.
// "NaT" is the text of pandas' and NumPy's missing time, which turns a column textual. The one
// list of them (gapkit._core.missing_texts hands it to the Python side).
inline constexpr std::array<std::string_view, 4> kMissingMarkers = {"nan", "NaN", "<NA>", "NaT"};
bool is_missing_marker(std::string_view text) noexcept;

// Steps of work (texts hashed, compared or stored) between two polls: a few milliseconds at most.
inline constexpr std::size_t kCellsPerPoll = std::size_t{1} << 14;

struct LabelEncoded {
  std::vector<double> values;  // one per input text, in input order; NaN for a missing marker
  LabelMap labels;             // every distinct text, missing markers without a label
};

// Labels 0 .. k-1 go to the k distinct non-missing texts in byte-wise ascending order, so the
// result depends only on the texts, never on the number of workers. `poll` is called every
// kCellsPerPoll steps of work, on whichever thread does them (Ctrl-C on the calling thread, a stop
// on workers once the loop is abandoned); an exception from it ends the encoding.
LabelEncoded label_encode(std::span<const std::string> texts, const engine::Poll& poll = {});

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
// `poll` as for label_encode.
EncodingInfo fill_and_collect(std::span<ColumnScan> columns, engine::Matrix& matrix,
                              const engine::Poll& poll = {});

}  // namespace gapforge::interchange
