// gapkit._core.ampute_holes(generator, data, missing_rate, targets=None) -> (table, marks, present, info):
// the call of an Ampute object on a NumPy array or pandas DataFrame (read as its generators read
// it, text columns label-encoded), on the column positions `targets` (increasing; None: every
// column). Returns the holed table of the caller's kind, the marks (rows x targets booleans in
// Fortran order: True where the call blanked a cell), the cells of each target present before and
// the report's info dict.
#include "modules/ampute_entry.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/guard.hpp"
#include "binding/py_call_context.hpp"
#include "engine/common.hpp"
#include "interchange/py/numpy_api.hpp"
#include "interchange/py/table.hpp"
#include "modules/ampute_type.hpp"

namespace gapforge {
namespace {

using binding::PyRef;
using binding::PythonErrorSet;

// Takes one amputation call from Python arguments to Python results. The generator's settings
// become engine parameters for the number of targets, the engine marks cells directly in a NumPy
// array's memory, and the marked cells are then blanked in the converted table, which goes back in
// the caller's form. The cells present are counted before the marking, so the counts describe the
// input. Errors found on the way leave as C++ exceptions inside the guard that wraps the body.
constexpr std::array<const char*, 4> kParams = {"generator", "data", "missing_rate", "targets"};

// Increasing order also proves the positions distinct, so comparing each with the one before is
// enough. With 3 columns, [0, 2] passes, while [2, 2], [2, 0] and [0, 3] are refused. An empty
// sequence passes and gives no targets.
std::vector<std::size_t> positions(PyObject* targets, std::size_t cols) {
  std::vector<std::size_t> out;
  if (targets == nullptr || targets == Py_None) {
    for (std::size_t c = 0; c < cols; ++c) out.push_back(c);
    return out;
  }
  PyRef items = PyRef::checked(PySequence_Fast(targets, "targets must be a sequence of column positions"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    out.push_back(binding::to_u64(PySequence_Fast_GET_ITEM(items.get(), i), "targets"));
    // The new position is already in `out`, so the previous one sits at size - 2; i > 0 makes sure
    // that it exists.
    if (out.back() >= cols || (i > 0 && out.back() <= out[out.size() - 2])) {
      PyErr_SetString(PyExc_ValueError, "targets must be distinct column positions of the table, increasing");
      throw PythonErrorSet{};
    }
  }
  return out;
}

PyObject* ampute_holes(PyObject* module, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 4> bound{};
    binding::bind_arguments("Ampute.__call__()", kParams, 3, args, kwargs, bound);
    PyObject* type = PyObject_GetAttrString(module, "Ampute");
    if (type == nullptr) throw PythonErrorSet{};
    PyRef held = PyRef::steal(type);
    // Instances of subclasses pass too. The test has to come before ampute_state(), which takes
    // the type for granted.
    if (!PyObject_TypeCheck(bound[0], reinterpret_cast<PyTypeObject*>(type))) {
      PyErr_Format(PyExc_TypeError, "ampute_holes() needs a gapkit.Ampute object, not %s", Py_TYPE(bound[0])->tp_name);
      throw PythonErrorSet{};
    }
    AmputeState& state = ampute_state(bound[0]);
    // Held until the return, as the engine is handed state.rng below; repr takes a shared borrow
    // on the same flag.
    binding::BorrowFlag::Exclusive borrow(state.borrow);
    const double missing_rate = binding::to_double(bound[2], "missing_rate");
    auto table = interchange::pyany_to_vec(bound[1], interchange::StringEncoding::Label);
    const engine::ColumnTable columns = engine::ColumnTable::of(table.matrix);
    engine::ColumnScope scope;
    scope.targets = positions(bound[3], table.matrix.cols());
    // Patterns span the targets, not the whole table: in a table of 5 columns with targets [1, 3],
    // the default patterns have width 2.
    const auto params = state.settings.params(scope.targets.size());
    if (!params) throw binding::ErrorsRaised(params.error());
    interchange::ensure_numpy();
    npy_intp shape[2] = {static_cast<npy_intp>(table.matrix.rows()), static_cast<npy_intp>(scope.targets.size())};
    // Fortran order keeps the marks of one target contiguous, which the offset t * rows below
    // relies on: with 100 rows, row 7 of the second target is byte 107.
    PyRef mask = PyRef::checked(PyArray_ZEROS(2, shape, NPY_BOOL, /*fortran=*/1));
    auto* bytes = static_cast<std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(mask.get())));
    engine::Marks marks{{bytes, table.matrix.rows() * scope.targets.size()}, table.matrix.rows()};
    npy_intp width[1] = {static_cast<npy_intp>(scope.targets.size())};
    PyRef present = PyRef::checked(PyArray_ZEROS(1, width, NPY_INT64, 0));
    auto* counts = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(present.get())));
    for (std::size_t r = 0; r < table.matrix.rows(); ++r) {
      // NaN stands for a missing cell, so the test adds 1 for a present cell and 0 otherwise. The
      // sums rely on the array being created zeroed.
      for (std::size_t t = 0; t < scope.targets.size(); ++t) counts[t] += !std::isnan(columns(r, scope.targets[t]));
    }
    binding::PyCallContext ctx;
    engine::AmputeInfo done;
    const auto result = engine::mark_ampute(columns, scope, *params, missing_rate, state.rng, ctx, marks, &done);
    if (!result) throw binding::ErrorsRaised(result.error());
    // The holes written into the converted table, then the caller's kind back.
    double* cells = table.matrix.data();
    const std::size_t cols = table.matrix.cols();
    for (std::size_t t = 0; t < scope.targets.size(); ++t) {
      const std::uint8_t* column = bytes + t * table.matrix.rows();
      for (std::size_t r = 0; r < table.matrix.rows(); ++r) {
        // Marks lie column by column, the matrix row by row: with 5 columns, row 2 of the column
        // at position 3 is cell 2 * 5 + 3 = 13.
        if (column[r]) cells[r * cols + scope.targets[t]] = engine::missing_value();
      }
    }
    PyRef out = interchange::arr_to_out(table.matrix, std::move(table.out), table.info ? &*table.info : nullptr);
    PyRef info = PyRef::checked(PyDict_New());
    describe_ampute(info.get(), *params, done);
    // PyTuple_Pack takes references of its own, so the PyRefs still drop theirs on leaving.
    return PyTuple_Pack(4, out.get(), mask.get(), present.get(), info.get());
  });
}

}  // namespace

// The function takes three arguments where PyCFunction has two, hence the cast through void (*)();
// METH_KEYWORDS makes the interpreter pass the third. The null entry ends the table.
PyMethodDef kAmputeEntry[] = {
    {"ampute_holes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&ampute_holes)),
     METH_VARARGS | METH_KEYWORDS,
     "ampute_holes($module, generator, data, missing_rate, targets=None)\n--\n\n"
     "The call of a gapkit.Ampute object on a NumPy array or pandas DataFrame, on the column\n"
     "positions `targets` (None: every column): (holed table, marks, present, info)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace gapforge
