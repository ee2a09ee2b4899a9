// gapkit._core.Ampute: construction (bind, convert, check what needs no table), repr, the engine
// parameters for a call and the report of one. The call itself goes through gapkit's one way in
// (gapkit_module.cpp), like every generator's.
#include "modules/ampute_type.hpp"

#include <array>
#include <cctype>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "binding/args.hpp"
#include "binding/guard.hpp"
#include "binding/heap_type.hpp"
#include "engine/number_format.hpp"

namespace gapforge {
namespace {

using binding::PyRef;
using binding::PythonErrorSet;
using engine::AmputeMechanism;
using engine::AmputeShape;

using AmputeObject = binding::Instance<AmputeState>;

// Turns constructor arguments into settings kept as the caller gave them, and turns those settings
// back into text, Python values or engine parameters. Construction parses the arguments, tries
// them against a table width where one can be inferred, and then builds the C++ state inside the
// Python object. Defaults stay unexpanded until params() is given a number of targets, so one
// object can serve tables of different widths when it has no patterns of its own. The name tables
// are shared by parsing, repr, getters and the report, and are indexed by enum value. Helpers
// throw once a Python error is set, and the guard around the entry points that use them receives
// the exception.
[[noreturn]] void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw PythonErrorSet{};
}

// A sequence as a list (a new reference), or a TypeError saying what `name` must be.
PyRef sequence(PyObject* value, const char* name, const char* what) {
  // Strings and bytes are sequences to Python too; without this test "MAR" would be read as three
  // items. Sets and generators fail PySequence_Check and are refused as well.
  if (PyUnicode_Check(value) || PyBytes_Check(value) || !PySequence_Check(value)) {
    raise(PyExc_TypeError, std::string(name) + " must be " + what + ", not " + Py_TYPE(value)->tp_name);
  }
  return PyRef::checked(PySequence_Fast(value, name));
}

// Items are borrowed from `items`, which must therefore live through the loop. An empty sequence
// gives an empty vector, which the settings treat as the default.
std::vector<double> numbers(PyObject* value, const char* name, const char* what) {
  PyRef items = sequence(value, name, what);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (PyUnicode_Check(item) || PyBytes_Check(item)) {
      raise(PyExc_TypeError, std::string(name) + " must hold numbers, not " + Py_TYPE(item)->tp_name);
    }
    out.push_back(binding::to_double(item, name));
  }
  return out;
}

// A matrix of numbers given as rows: the values row-major and the row length.
std::pair<std::vector<double>, std::size_t> matrix(PyObject* value, const char* name) {
  const char* what = "a two-dimensional array (one row per pattern)";
  PyRef rows = sequence(value, name, what);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.get());
  std::vector<double> out;
  std::size_t width = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::vector<double> row = numbers(PySequence_Fast_GET_ITEM(rows.get(), i), name, what);
    // The first row fixes the width for the rest: [[0, 1], [1]] is refused with "row 0 has 2
    // entries and row 1 has 1".
    if (i == 0) width = row.size();
    if (row.size() != width) {
      raise(PyExc_ValueError, std::string(name) + " must have rows of one length; row 0 has " +
                                  std::to_string(width) + " entries and row " + std::to_string(i) + " has " +
                                  std::to_string(row.size()));
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  // With no rows the width is 0. Whenever there are values the width is at least 1, which the
  // loops that later step by it depend on.
  return {out, width};
}

// One name of a set, case-insensitively, or a ValueError listing the set.
template <class E, std::size_t N>
E choose(PyObject* item, const char* name, const std::array<const char*, N>& names, bool per_pattern = true) {
  // `per_pattern` changes just the wording of the errors, for parameters such as `by` that take a
  // single name.
  if (!PyUnicode_Check(item)) {
    raise(PyExc_TypeError, std::string(name) + (per_pattern ? " must be a string or a sequence of strings, not "
                                                             : " must be a string, not ") + Py_TYPE(item)->tp_name);
  }
  const char* text = PyUnicode_AsUTF8(item);
  if (text == nullptr) throw PythonErrorSet{};
  std::string lower(text);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string listed;
  // The list for the error grows while the names are compared, so it is complete exactly when none
  // matched: 'MCAR', 'MAR' or 'MNAR'.
  for (std::size_t i = 0; i < N; ++i) {
    std::string option(names[i]);
    for (char& ch : option) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The position in the table becomes the enum value, so a table's order has to match its enum.
    if (option == lower) return static_cast<E>(i);
    listed += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + "'" + names[i] + "'";
  }
  raise(PyExc_ValueError, std::string(name) + " must be " + listed + (per_pattern ? " (or one per pattern)" : "") +
                              ", not '" + text + "'");
}

// A name for every pattern, or a sequence of names; `per_pattern` says which.
template <class E, std::size_t N>
std::vector<E> choices(PyObject* value, const char* name, const std::array<const char*, N>& names, bool& per_pattern) {
  // The form matters as well as the content: "MAR" gives one entry that stands for every pattern,
  // while ["MAR"] gives one entry that belongs to a single pattern.
  per_pattern = !PyUnicode_Check(value);
  if (!per_pattern) return {choose<E>(value, name, names)};
  PyRef items = sequence(value, name, "a string or a sequence of strings");
  std::vector<E> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    out.push_back(choose<E>(PySequence_Fast_GET_ITEM(items.get(), i), name, names));
  }
  if (out.empty()) raise(PyExc_ValueError, std::string(name) + " must name at least one value");
  return out;
}

// Indexed by AmputeMechanism in both directions: choose() casts a position to the enum, and repr,
// getters and report cast it back. Reordering the names would change their meaning; the same holds
// for kShapes.
constexpr std::array<const char*, 3> kMechanisms = {"MCAR", "MAR", "MNAR"};
constexpr std::array<const char*, 4> kShapes = {"right", "left", "mid", "tail"};
// Position 1 is what sets by_cells in settings_of().
constexpr std::array<const char*, 2> kBy = {"rows", "cells"};

// settings_of() and ampute_new() read `bound` by these positions, so a new or moved name means
// renumbering there. The first kPositional names are the ones accepted by position.
constexpr std::array<const char*, 8> kNewParams = {"patterns", "freqs", "mechanism", "weights",
                                                   "shape",    "by",    "exact",     "random_seed"};
constexpr std::size_t kPositional = 5;  // by, exact and random_seed are keyword-only

AmputeSettings settings_of(const std::array<PyObject*, 8>& bound) {
  AmputeSettings s;
  // None counts as not given for patterns, freqs and weights. The mechanism, shape and by
  // parameters are tested against nullptr instead, so an explicit None there is a TypeError.
  const auto given = [&](std::size_t i) { return bound[i] != nullptr && bound[i] != Py_None; };
  if (given(0)) {
    auto [values, width] = matrix(bound[0], "patterns");
    for (const double v : values) {
      // The comparison is exact: True or 1.0 can pass as 1, but 0.5 or NaN is refused.
      if (v != 0.0 && v != 1.0) raise(PyExc_ValueError, "patterns must hold only 0 (missing) and 1 (observed)");
      s.observed.push_back(v == 1.0 ? 1 : 0);
    }
    s.width = width;
    // Catches both [] and [[]]. An empty `observed` means default patterns everywhere else, so an
    // empty argument must not get through as one.
    if (s.observed.empty()) raise(PyExc_ValueError, "patterns must hold at least one pattern over at least one column");
  }
  if (given(1)) s.freqs = numbers(bound[1], "freqs", "a sequence of numbers (one per pattern)");
  // Either branch leaves at least one entry, since choices() refuses an empty sequence. params()
  // and repr read mechanisms[0] on that ground, and shapes[0] likewise.
  s.mechanisms = bound[2] == nullptr ? std::vector<AmputeMechanism>{AmputeMechanism::Mar}
                                     : choices<AmputeMechanism>(bound[2], "mechanism", kMechanisms, s.mechanism_per_pattern);
  if (given(3)) std::tie(s.weights, s.weight_columns) = matrix(bound[3], "weights");
  s.shapes = bound[4] == nullptr ? std::vector<AmputeShape>{AmputeShape::Right}
                                 : choices<AmputeShape>(bound[4], "shape", kShapes, s.shape_per_pattern);
  if (bound[5] != nullptr) s.by_cells = choose<int>(bound[5], "by", kBy, false) == 1;
  if (bound[6] != nullptr) {
    // PyObject_IsTrue returns -1 when the object's own truth test raises, so the result is checked
    // before it is compared with 1.
    const int truth = PyObject_IsTrue(bound[6]);
    binding::check(truth);
    s.exact = truth == 1;
  }
  return s;
}

PyObject* ampute_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return binding::guard([&]() -> PyObject* {
    std::array<PyObject*, 8> bound{};
    // Binding against the first five names alone makes the error count just the parameters allowed
    // by position.
    if (PyTuple_GET_SIZE(args) > static_cast<Py_ssize_t>(kPositional)) {  // the interpreter's wording
      binding::bind_arguments("Ampute()", std::span(kNewParams).first(kPositional), 0, args, nullptr,
                              std::span(bound).first(kPositional));
    }
    binding::bind_arguments("Ampute()", kNewParams, 0, args, kwargs, bound);
    AmputeSettings settings = settings_of(bound);
    // What can be checked before a table: with patterns, everything; without, the other
    // parameters against the default patterns of the width they imply.
    std::size_t width = settings.width;
    // Without patterns there is one default pattern per column, so the length of any per-pattern
    // parameter implies the width. Three freqs, for instance, mean 3 patterns over 3 columns, and
    // a mechanism list of another length can be tested against them.
    if (width == 0) width = !settings.freqs.empty() ? settings.freqs.size() : settings.weight_columns;
    if (width == 0 && settings.mechanism_per_pattern) width = settings.mechanisms.size();
    if (width == 0 && settings.shape_per_pattern) width = settings.shapes.size();
    // An implied width of 1 is left for the call, because default patterns need two columns and
    // the error would speak of a table that does not exist yet. Given patterns are checked at any
    // width.
    if (width > 0 && (settings.width > 0 || width >= 2)) {
      // Just the error matters here; the parameters are built anew for each call.
      const auto checked = settings.params(width);
      if (!checked) throw binding::ErrorsRaised(checked.error());
    }
    std::optional<std::uint64_t> seed;
    // Read before the object is allocated, so that a bad seed, like a bad setting, leaves no
    // object without its C++ state behind.
    if (bound[7] != nullptr && bound[7] != Py_None) seed = binding::to_u64(bound[7], "random_seed");
    PyObject* self = cls->tp_alloc(cls, 0);
    if (self == nullptr) throw PythonErrorSet{};
    // tp_alloc gives raw zeroed memory and runs no constructor, so the state is constructed in
    // place. The braces follow the member order of AmputeState: borrow, rng, settings.
    new (&AmputeObject::of(self)) AmputeState{{}, engine::build_rng(seed), std::move(settings)};
    return self;
  });
}

std::string number(double x) { return engine::format_number(x); }

std::string list_text(std::span<const double> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "" : ", ") + number(values[i]);
  return out + "]";
}

// Cuts the row-major values into rows: six values with width 3 give two inner lists. `width` must
// not be 0 unless `values` is empty, or the loop would not advance.
std::string rows_text(const std::vector<double>& values, std::size_t width) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); i += width) {
    out += (i == 0 ? "" : ", ") + list_text(std::span(values).subspan(i, width));
  }
  return out + "]";
}

// A single name prints as a plain quoted string, a per-pattern choice as a list, even with one
// entry, so the text shows the form that was given.
template <class E, std::size_t N>
std::string names_text(const std::vector<E>& values, bool per_pattern, const std::array<const char*, N>& names) {
  if (!per_pattern) return std::string("'") + names[static_cast<std::size_t>(values[0])] + "'";
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += std::string(i == 0 ? "'" : ", '") + names[static_cast<std::size_t>(values[i])] + "'";
  }
  return out + "]";
}

// The arguments that differ from the defaults, in the signature's order.
PyObject* ampute_repr(PyObject* self) {
  return binding::guard([&]() -> PyObject* {
    AmputeState& state = AmputeObject::of(self);
    // Shared, so that the repr cannot overlap a call, which holds the same flag exclusively.
    binding::BorrowFlag::Shared borrow(state.borrow);
    const AmputeSettings& s = state.settings;
    std::vector<std::string> parts;
    if (!s.observed.empty()) {
      // The 0/1 bytes are copied to doubles so that rows_text() can serve both patterns and
      // weights.
      parts.push_back("patterns=" + rows_text(std::vector<double>(s.observed.begin(), s.observed.end()), s.width));
    }
    if (!s.freqs.empty()) parts.push_back("freqs=" + list_text(s.freqs));
    // A sequence is shown even when it names just the default, because ['MAR'] also fixes the
    // number of patterns and 'MAR' does not.
    if (s.mechanism_per_pattern || s.mechanisms[0] != AmputeMechanism::Mar) {
      parts.push_back("mechanism=" + names_text(s.mechanisms, s.mechanism_per_pattern, kMechanisms));
    }
    if (!s.weights.empty()) parts.push_back("weights=" + rows_text(s.weights, s.weight_columns));
    if (s.shape_per_pattern || s.shapes[0] != AmputeShape::Right) {
      parts.push_back("shape=" + names_text(s.shapes, s.shape_per_pattern, kShapes));
    }
    if (s.by_cells) parts.emplace_back("by='cells'");
    // The seed is not part of the settings, so the text does not show it; an object built with
    // defaults prints as Ampute().
    if (s.exact) parts.emplace_back("exact=True");
    std::string text = "Ampute(";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : ", ") + parts[i];
    text += ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// PyList_Append takes its own reference, so `item` may drop its own at the end of each round.
PyRef float_list(std::span<const double> values) {
  PyRef list = PyRef::checked(PyList_New(0));
  for (const double v : values) {
    PyRef item = PyRef::checked(PyFloat_FromDouble(v));
    binding::check(PyList_Append(list.get(), item.get()));
  }
  return list;
}

// The Python-object counterpart of names_text(): one string, or a list of strings when the choice
// was made per pattern.
template <class E, std::size_t N>
PyRef names_of(const std::vector<E>& values, bool per_pattern, const std::array<const char*, N>& names) {
  if (!per_pattern) return PyRef::checked(PyUnicode_FromString(names[static_cast<std::size_t>(values[0])]));
  PyRef list = PyRef::checked(PyList_New(0));
  for (const E v : values) {
    PyRef item = PyRef::checked(PyUnicode_FromString(names[static_cast<std::size_t>(v)]));
    binding::check(PyList_Append(list.get(), item.get()));
  }
  return list;
}

// The parameters as given (None for a default), read-only. New references.
PyObject* get_patterns(PyObject* self, void*) {
  return binding::guard([&]() -> PyObject* {
    const AmputeSettings& s = AmputeObject::of(self).settings;
    // A getter has to return a new reference, even to None.
    if (s.observed.empty()) return Py_NewRef(Py_None);
    PyRef rows = PyRef::checked(PyList_New(0));
    // Each step covers one pattern of s.width entries, which are returned as Python ints rather
    // than floats.
    for (std::size_t i = 0; i < s.observed.size(); i += s.width) {
      PyRef row = PyRef::checked(PyList_New(0));
      for (std::size_t c = 0; c < s.width; ++c) {
        PyRef bit = PyRef::checked(PyLong_FromLong(s.observed[i + c]));
        binding::check(PyList_Append(row.get(), bit.get()));
      }
      binding::check(PyList_Append(rows.get(), row.get()));
    }
    // release() gives the list's reference to the caller; without it the PyRef would drop the list
    // on return.
    return rows.release();
  });
}
PyObject* get_freqs(PyObject* self, void*) {
  return binding::guard([&]() -> PyObject* {
    const AmputeSettings& s = AmputeObject::of(self).settings;
    return s.freqs.empty() ? Py_NewRef(Py_None) : float_list(s.freqs).release();
  });
}
PyObject* get_mechanism(PyObject* self, void*) {
  return binding::guard([&]() -> PyObject* {
    const AmputeSettings& s = AmputeObject::of(self).settings;
    // Unlike patterns, freqs and weights, this is not None when left out: it then reads 'MAR', and
    // shape reads 'right'.
    return names_of(s.mechanisms, s.mechanism_per_pattern, kMechanisms).release();
  });
}
PyObject* get_weights(PyObject* self, void*) {
  return binding::guard([&]() -> PyObject* {
    const AmputeSettings& s = AmputeObject::of(self).settings;
    if (s.weights.empty()) return Py_NewRef(Py_None);
    PyRef rows = PyRef::checked(PyList_New(0));
    // weight_columns is at least 1 here, since weights that are not empty came from rows of that
    // length.
    for (std::size_t i = 0; i < s.weights.size(); i += s.weight_columns) {
      PyRef row = float_list(std::span(s.weights).subspan(i, s.weight_columns));
      binding::check(PyList_Append(rows.get(), row.get()));
    }
    return rows.release();
  });
}
PyObject* get_shape(PyObject* self, void*) {
  return binding::guard([&]() -> PyObject* {
    const AmputeSettings& s = AmputeObject::of(self).settings;
    return names_of(s.shapes, s.shape_per_pattern, kShapes).release();
  });
}
PyObject* get_by(PyObject* self, void*) {
  return PyUnicode_FromString(AmputeObject::of(self).settings.by_cells ? "cells" : "rows");
}
PyObject* get_exact(PyObject* self, void*) { return PyBool_FromLong(AmputeObject::of(self).settings.exact); }

// The null after each getter is the absent setter, so assigning to one of these attributes raises
// AttributeError. The last entry ends the table.
PyGetSetDef kGetSet[] = {
    {"patterns", &get_patterns, nullptr, "The patterns as given (rows of 0/1), or None for one per column.", nullptr},
    {"freqs", &get_freqs, nullptr, "The freqs as given, or None for equal shares.", nullptr},
    {"mechanism", &get_mechanism, nullptr, "The mechanism: one name, or a list of one per pattern.", nullptr},
    {"weights", &get_weights, nullptr, "The score weights as given, or None for the defaults.", nullptr},
    {"shape", &get_shape, nullptr, "The shape: one name, or a list of one per pattern.", nullptr},
    {"by", &get_by, nullptr, "What missing_rate counts: 'rows' or 'cells'.", nullptr},
    {"exact", &get_exact, nullptr, "Whether each pattern gets exactly its number of rows.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// What help() shows for the native type; the Python class gapkit.Ampute carries the full text.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&ampute_new)},
    {Py_tp_repr, reinterpret_cast<void*>(&ampute_repr)},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(
                    "Ampute(patterns=None, freqs=None, mechanism='MAR', weights=None, shape='right', *, "
                    "by='rows', exact=False, random_seed=None)\n--\n\n"
                    "Multivariate amputation: rows lose whole patterns of cells, each pattern with its own\n"
                    "share, mechanism and shape. See gapkit.Ampute.")},
    // Required by the interpreter for a collected heap type and for releasing the C++ state.
    {Py_tp_traverse, reinterpret_cast<void*>(&AmputeObject::traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&AmputeObject::dealloc)},
    {0, nullptr},
};

// Subclassable: gapkit.Ampute is its Python face.
PyType_Spec kSpec = {
    "Ampute",
    static_cast<int>(sizeof(AmputeObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_BASETYPE,
    kSlots,
};

PyRef text_of(const std::string& s) {
  return PyRef::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// PyDict_SetItemString does not take over the reference, so `value` is held by value here and
// dropped once the dict has its own. That lets callers pass a fresh object directly.
void set(PyObject* dict, const char* key, PyRef value) { binding::check(PyDict_SetItemString(dict, key, value.get())); }

}  // namespace

// Expands the defaults into one freq, mechanism and shape per pattern, then has the engine check
// the whole. `targets` counts only when no patterns were given; given patterns keep their own
// width.
std::expected<engine::AmputeParams, engine::Errors> AmputeSettings::params(std::size_t targets) const {
  engine::AmputeParams p;
  if (observed.empty()) {
    if (targets < 2) {
      return std::unexpected(engine::Errors::message(
          "the default patterns (one per column, each blanking that column) need at least two columns; the "
          "table has " + std::to_string(targets)));
    }
    p.width = targets;
    p.observed = engine::ampute::default_patterns(targets);
  } else {
    p.width = width;
    p.observed = observed;
  }
  // Taken after the patterns are settled, because the defaults below are sized by it.
  const std::size_t count = p.patterns();
  // Equal shares: 4 patterns get 0.25 each.
  p.freqs = freqs.empty() ? std::vector<double>(count, 1.0 / static_cast<double>(count)) : freqs;
  // One name is repeated for each pattern, so ['MAR'] with 3 patterns stays one entry but 'MAR'
  // becomes three. A list given per pattern is passed on at its own length.
  p.mechanisms = mechanism_per_pattern ? mechanisms : std::vector<AmputeMechanism>(count, mechanisms[0]);
  p.shapes = shape_per_pattern ? shapes : std::vector<AmputeShape>(count, shapes[0]);
  p.weights = weights;
  // The weights are one flat vector, so a wrong row length has to be caught here, while
  // weight_columns is still known: 2 rows of 3 and 3 rows of 2 both hold six values.
  if (!weights.empty() && weight_columns != p.width) {
    return std::unexpected(engine::Errors::message(
        "weights must have one row per pattern and one column per pattern column (" + std::to_string(count) +
        " x " + std::to_string(p.width) + ")"));
  }
  p.by_cells = by_cells;
  p.exact = exact;
  if (auto e = engine::ampute::check(p)) return std::unexpected(*e);
  return p;
}

PyRef add_ampute_type(PyObject* module) {
  PyRef type = binding::make_type(module, &kSpec, "gapkit");
  // PyModule_AddObjectRef takes a reference of its own, so the one returned still belongs to the
  // caller.
  binding::check(PyModule_AddObjectRef(module, "Ampute", type.get()));
  return type;
}

AmputeState& ampute_state(PyObject* generator) { return AmputeObject::of(generator); }

// Fills the caller's dict in place, so an exception midway leaves the entries already set.
// `params` must be the ones the call ran with, since pattern j of `done` is described by entry j
// of its freqs, mechanisms and shapes.
void describe_ampute(PyObject* info, const engine::AmputeParams& params, const engine::AmputeInfo& done) {
  set(info, "incomplete_rows", PyRef::checked(PyLong_FromUnsignedLongLong(done.incomplete_rows_asked)));
  PyRef patterns = PyRef::checked(PyList_New(0));
  for (std::size_t j = 0; j < done.patterns.size(); ++j) {
    const engine::AmputePatternInfo& p = done.patterns[j];
    PyRef entry = PyRef::checked(PyDict_New());
    PyRef observed = PyRef::checked(PyList_New(0));
    for (std::size_t c = 0; c < params.width; ++c) {
      // Blanked cells are turned back into the notation of the patterns argument: over 3 columns,
      // a pattern that blanks the second reads [1, 0, 1].
      PyRef bit = PyRef::checked(PyLong_FromLong(params.blanks(j, c) ? 0 : 1));
      binding::check(PyList_Append(observed.get(), bit.get()));
    }
    set(entry.get(), "pattern", std::move(observed));
    set(entry.get(), "freq", PyRef::checked(PyFloat_FromDouble(params.freqs[j])));
    set(entry.get(), "mechanism", text_of(kMechanisms[static_cast<std::size_t>(params.mechanisms[j])]));
    set(entry.get(), "shape", text_of(kShapes[static_cast<std::size_t>(params.shapes[j])]));
    set(entry.get(), "candidates", PyRef::checked(PyLong_FromUnsignedLongLong(p.candidates)));
    set(entry.get(), "eligible", PyRef::checked(PyLong_FromUnsignedLongLong(p.eligible)));
    set(entry.get(), "asked", PyRef::checked(PyLong_FromUnsignedLongLong(p.asked)));
    set(entry.get(), "rows", PyRef::checked(PyLong_FromUnsignedLongLong(p.rows)));
    set(entry.get(), "shift", PyRef::checked(PyFloat_FromDouble(p.shift)));
    binding::check(PyList_Append(patterns.get(), entry.get()));
  }
  set(info, "patterns", std::move(patterns));
  PyRef cells = PyRef::checked(PyList_New(0));
  for (const std::uint64_t n : done.cells) {
    PyRef count = PyRef::checked(PyLong_FromUnsignedLongLong(n));
    binding::check(PyList_Append(cells.get(), count.get()));
  }
  set(info, "cells", std::move(cells));
}

}  // namespace gapforge
