// Tables and observations shared by the mechanism tests: literal and random tables, the cells that
// went missing, bit-exact comparison, and a forked child for runs under another pool size.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "engine/common.hpp"
#include "engine/matrix.hpp"
#include "engine/rng.hpp"

namespace gapforge::engine {

inline void PrintTo(const Cell& cell, std::ostream* os) {
  *os << "(" << cell.row << ", " << cell.col << ")";
}

namespace test_tables {

inline Matrix table_of(std::initializer_list<std::initializer_list<double>> rows) {
  const std::size_t cols = rows.size() == 0 ? 0 : rows.begin()->size();
  Matrix table(rows.size(), cols);
  std::size_t r = 0;
  for (const auto& row : rows) {
    std::size_t c = 0;
    for (const double v : row) table(r, c++) = v;
    ++r;
  }
  return table;
}

// Values uniform in [0, 1); a cell is NaN with probability `nan_share`.
inline Matrix random_table(std::size_t rows, std::size_t cols, std::uint64_t seed,
                           double nan_share = 0.0) {
  SeededRng rng = SeededRng::from_seed(seed);
  Matrix table(rows, cols);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double value = rng.next_f64();
    table.data()[i] = rng.next_f64() < nan_share ? std::nan("") : value;
  }
  return table;
}

// Row-major order.
inline std::vector<Cell> missing_cells(const Matrix& table) {
  std::vector<Cell> cells;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    for (std::size_t c = 0; c < table.cols(); ++c) {
      if (std::isnan(table(r, c))) cells.push_back(Cell{r, c});
    }
  }
  return cells;
}

// Cells missing in `after` but present in `before`, row-major.
inline std::vector<Cell> newly_missing(const Matrix& before, const Matrix& after) {
  std::vector<Cell> cells;
  for (const Cell& cell : missing_cells(after)) {
    if (!std::isnan(before(cell.row, cell.col))) cells.push_back(cell);
  }
  return cells;
}

inline bool same_bits(const Matrix& a, const Matrix& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a.data()[i]) != std::bit_cast<std::uint64_t>(b.data()[i])) return false;
  }
  return true;
}

// Runs `check` in a forked child (whose pool starts afresh, so GAPFORGE_NUM_THREADS set there
// takes effect) and returns its exit status, 0 meaning passed. alarm() turns a hang into a failure.
inline int in_child(const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(120);
    bool ok = false;
    try {
      ok = check();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace test_tables
}  // namespace gapforge::engine
