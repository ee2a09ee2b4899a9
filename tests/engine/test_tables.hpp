// Tables and observations shared by the mechanism tests: literal and random tables (plain, or
// flavoured with awkward values), the cells that went missing, bit-exact comparison, everything a
// call lets a caller observe, and a forked child for runs under another pool size.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "engine/common.hpp"
#include "engine/context.hpp"
#include "engine/errors.hpp"
#include "engine/matrix.hpp"
#include "engine/mode.hpp"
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

// One protected column per row, drawn at random (as fix() would, but from any generator).
inline std::vector<std::size_t> random_protected_cols(std::size_t rows, std::size_t cols, SeededRng& rng) {
  std::vector<std::size_t> protected_cols(rows);
  for (std::size_t& c : protected_cols) c = rng.below_index(cols);
  return protected_cols;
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

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// NaNs as they may arrive from arrays: the usual one, negative, with payloads, signalling.
inline constexpr std::uint64_t kNanBits[] = {0x7FF8000000000000ULL, 0xFFF8000000000000ULL, 0x7FF8000000000123ULL,
                                  0xFFFC000000000000ULL, 0x7FF0000000000001ULL, 0x7FFFFFFFFFFFFFFFULL};

inline double nan_of_kind(std::size_t i) { return std::bit_cast<double>(kNanBits[i % std::size(kNanBits)]); }

// What a table's cells may hold; each flag adds a kind of awkward value.
struct Flavor {
  double nan_share = 0.0;
  double infinity_share = 0.0;
  bool repeated = false;  // values drawn from a handful, -0 and +0 among them
  bool huge = false;      // magnitudes whose squared distances overflow
  bool odd_nans = false;  // NaNs of every kind, not only the usual one
};

inline Matrix flavored_table(std::size_t rows, std::size_t cols, std::uint64_t seed, const Flavor& flavor) {
  SeededRng rng = SeededRng::from_seed(seed);
  const double few[] = {-2.0, -1.0, -0.0, 0.0, 0.5, 1.0, 3.0};
  Matrix table(rows, cols);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double u = rng.next_f64();
    double v;
    if (flavor.repeated) {
      v = few[rng.below(std::size(few))];
    } else if (flavor.huge) {
      v = (u - 0.5) * 1e308 * 3.0;
    } else {
      v = (u - 0.5) * 20.0;
    }
    const double special = rng.next_f64();
    if (special < flavor.nan_share) {
      v = flavor.odd_nans ? nan_of_kind(rng.below(std::size(kNanBits))) : std::nan("");
    } else if (special < flavor.nan_share + flavor.infinity_share) {
      v = rng.below(2) ? kInf : -kInf;
    }
    table.data()[i] = v;
  }
  return table;
}

// Everything a call lets a caller observe.
struct Outcome {
  Matrix table;
  SeededRng rng;
  std::vector<std::string> warnings;
  std::string result;  // "ok", or the error's kind and text
};

using Drop = DropResult (*)(Matrix&, const Mode&, double, double, SeededRng&, CallContext&);

inline Outcome observe(Drop drop, const Matrix& before, const Mode& mode, double share, double rate,
                const SeededRng& start, int calls = 1) {
  Outcome out{before.clone(), start, {}, "ok"};
  RecordingContext ctx;
  try {
    for (int call = 0; call < calls && out.result == "ok"; ++call) {
      const DropResult result = drop(out.table, mode, share, rate, out.rng, ctx);
      if (!result) {
        const char* kinds[] = {"IterationLimit", "Message", "Unreachable"};
        out.result = std::string(kinds[static_cast<int>(result.error().kind)]) + ": " + result.error().text +
                     " Note: " + result.error().note;
      }
    }
  } catch (const InternalFailure& e) {
    out.result = std::string("InternalFailure: ") + e.what();
  }
  out.warnings = ctx.warnings;
  return out;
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
