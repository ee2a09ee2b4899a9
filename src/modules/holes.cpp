// run_holes. User errors are raised before the engine runs (so before any draw), in the order of
// the generators' direct calls: positions, borrow, rate, then the table and the positions
// against it.
#include "modules/holes.hpp"

#include "binding/args.hpp"
#include "binding/guard.hpp"
#include "binding/py_call_context.hpp"
#include "interchange/py/column_buffers.hpp"
#include "interchange/py/marks.hpp"
#include "interchange/py/table.hpp"

#include <optional>
#include <string>
#include <vector>

namespace gapforge {
namespace {

using binding::PyRef;
using binding::PythonErrorSet;

[[noreturn]] void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw PythonErrorSet{};
}

// Column positions, distinct and increasing.
std::vector<std::size_t> positions(PyObject* value, const char* name, const char* entry) {
  std::vector<std::size_t> out = binding::to_positions(value, name);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] <= out[i - 1]) {
      raise(PyExc_ValueError, std::string(entry) + ": " + name + " must be distinct column positions in increasing order");
    }
  }
  return out;
}

void check_range(const std::vector<std::size_t>& columns, std::size_t cols, const char* entry) {
  if (!columns.empty() && columns.back() >= cols) {
    raise(PyExc_IndexError, std::string(entry) + ": column " + std::to_string(columns.back()) + " of a table of " +
                                std::to_string(cols) + " columns");
  }
}

// The rate(s) as given: a number, or (a sized sequence other than a text; a 0-d NumPy array is a
// number) one number per target.
struct GivenRates {
  std::optional<double> one;
  std::vector<double> each;
};

GivenRates given_rates(PyObject* value) {
  bool sequence = PySequence_Check(value) && !PyUnicode_Check(value) && !PyBytes_Check(value);
  if (sequence && PySequence_Size(value) < 0) {
    PyErr_Clear();
    sequence = false;
  }
  if (!sequence) return {binding::to_double(value, "missing_rate"), {}};
  return {std::nullopt, binding::to_doubles(value, "missing_rate")};
}

// The engine's rates for `targets` target columns.
engine::Rates rates_for(GivenRates given, std::size_t targets, const char* entry) {
  if (given.one) return engine::Rates::one(*given.one);
  if (given.each.size() != targets) {
    raise(PyExc_ValueError, std::string(entry) + ": missing_rate gives " + std::to_string(given.each.size()) +
                                " rates for " + std::to_string(targets) + " target columns");
  }
  return engine::Rates::each(std::move(given.each));
}

}  // namespace

HolesResult run_holes(const HolesArgs& args, HolesCase& generator) {
  const bool all_targets = args.targets == Py_None;
  std::vector<std::size_t> targets = all_targets ? std::vector<std::size_t>{} : positions(args.targets, "targets", args.entry);
  std::vector<std::size_t> drivers;
  if (args.drivers != nullptr && args.drivers != Py_None) drivers = positions(args.drivers, "drivers", args.entry);
  binding::BorrowFlag::Exclusive borrow(*generator.borrow);

  // The rate before the table, as in a direct call; with every column as targets, a rate per
  // target is counted against the table's columns once it is read.
  GivenRates given = given_rates(args.missing_rate);
  std::optional<engine::Rates> rates;
  if (!all_targets) rates = rates_for(std::move(given), targets.size(), args.entry);

  // The one read of the table: its own columns in place, or the generators' conversion.
  std::optional<interchange::ColumnBuffers> buffers;
  std::optional<interchange::Converted> converted;
  engine::ColumnTable table;
  if (PyList_Check(args.data)) {
    buffers.emplace(args.data, args.entry);
    table = buffers->table();
  } else {
    converted = interchange::pyany_to_vec(args.data, interchange::StringEncoding::Label);
    table = engine::ColumnTable::of(converted->matrix);
  }
  if (all_targets) {
    targets = engine::ColumnScope::all(table.cols()).targets;
    rates = rates_for(std::move(given), targets.size(), args.entry);
  }
  check_range(targets, table.cols(), args.entry);
  check_range(drivers, table.cols(), args.entry);
  if (table.rows % args.samples != 0) {
    raise(PyExc_ValueError, std::string(args.entry) + ": " + std::to_string(args.samples) +
                                " samples do not divide a table of " + std::to_string(table.rows) + " rows");
  }
  table.samples = args.samples;

  interchange::MarksArray marks = interchange::new_marks(table.rows, targets.size());
  std::span<std::uint64_t> present;
  PyRef counts = interchange::new_counts(targets.size(), present);
  marks.marks.present = present;
  const engine::ColumnScope scope{std::move(targets), std::move(drivers)};
  binding::PyCallContext ctx;
  const engine::DropResult result = generator.mark(table, scope, *rates, ctx, marks.marks);
  if (!result) throw binding::ErrorsRaised(result.error());

  PyRef info = PyRef::checked(PyDict_New());
  if (generator.describe) generator.describe(info.get());
  PyRef holed = PyRef::checked(Py_NewRef(Py_None));
  if (args.want_table && converted) {
    holed = interchange::holed_table(std::move(*converted), scope.targets, marks.marks, engine::Poll(ctx));
  }
  return {std::move(marks.array), std::move(counts), std::move(holed), std::move(info)};
}

}  // namespace gapforge
