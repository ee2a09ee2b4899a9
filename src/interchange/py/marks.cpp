// new_marks, new_counts and holed_table.
#include "interchange/py/marks.hpp"

#include <cstring>

#include "engine/common.hpp"
#include "engine/pool.hpp"
#include "interchange/py/numpy_api.hpp"

namespace gapforge::interchange {

using binding::PyRef;

MarksArray new_marks(std::size_t rows, std::size_t targets) {
  ensure_numpy();
  npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(targets)};
  PyRef array = PyRef::checked(PyArray_ZEROS(2, shape, NPY_BOOL, /*fortran=*/1));
  auto* cells = static_cast<std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  return {std::move(array), engine::Marks{{cells, rows * targets}, rows}};
}

PyRef new_counts(std::size_t n, std::span<std::uint64_t>& counts) {
  ensure_numpy();
  npy_intp shape[1] = {static_cast<npy_intp>(n)};
  PyRef array = PyRef::checked(PyArray_ZEROS(1, shape, NPY_INT64, 0));
  counts = {static_cast<std::uint64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()))), n};
  return array;
}

PyRef holed_table(Converted&& table, std::span<const std::size_t> targets, const engine::Marks& marks,
                  const engine::Poll& poll) {
  engine::Matrix& matrix = table.matrix;
  const double nan = engine::missing_value();
  // Rows in chunks on the pool, eight rows at a time: each target's eight marks are read as one
  // word, skipped when none is set (holes often come in runs, or are few), else the eight cells
  // written without a branch each (which cells are marked can be as good as a coin toss).
  const engine::WaitPoll waiting(poll);
  engine::parallel_for(marks.rows, engine::kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    poll();
    std::size_t r = begin;
    for (; r + 8 <= end; r += 8) {
      for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::uint8_t* marked = &marks.cells[i * marks.rows + r];
        std::uint64_t word;
        std::memcpy(&word, marked, sizeof word);
        if (word == 0) continue;
        for (std::size_t j = 0; j < 8; ++j) {
          double& cell = matrix(r + j, targets[i]);
          cell = marked[j] != 0 ? nan : cell;
        }
      }
    }
    for (; r < end; ++r) {
      for (std::size_t i = 0; i < targets.size(); ++i) {
        if (marks.at(r, i) != 0) matrix(r, targets[i]) = nan;
      }
    }
  });
  return arr_to_out(matrix, std::move(table.out), table.info ? &*table.info : nullptr);
}

}  // namespace gapforge::interchange
