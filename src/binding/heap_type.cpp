// Heap-type creation and module attribute helpers.
#include "binding/heap_type.hpp"

namespace gapforge::binding {

namespace {

// The interpreter warns (DeprecationWarning) about a type spec whose name has no module prefix; our
// type names are bare on purpose and get __module__ below. Under `-W error` that warning would make
// the import fail, so it is silenced while the type is created.
PyRef type_from_spec_quietly(PyObject* module, PyType_Spec* spec) {
  PyRef warnings = PyRef::checked(PyImport_ImportModule("warnings"));
  PyRef manager = PyRef::checked(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  PyRef entered = PyRef::checked(PyObject_CallMethod(manager.get(), "__enter__", nullptr));
  PyRef filtered = PyRef::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore",
                                                    PyExc_DeprecationWarning));
  PyRef type = filtered ? PyRef::steal(PyType_FromModuleAndSpec(module, spec, nullptr)) : PyRef();
  // Leave the warning state as it was, keeping the error of a failed creation if there is one.
  PyObject *error_type = nullptr, *error_value = nullptr, *error_tb = nullptr;
  PyErr_Fetch(&error_type, &error_value, &error_tb);
  PyRef exited = PyRef::steal(
      PyObject_CallMethod(manager.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (error_type != nullptr) {
    PyErr_Restore(error_type, error_value, error_tb);
    throw PythonErrorSet{};
  }
  if (!exited) throw PythonErrorSet{};
  return type;
}

}  // namespace

PyRef make_type(PyObject* module, PyType_Spec* spec, const char* module_name) {
  PyRef type = type_from_spec_quietly(module, spec);
  PyRef name = PyRef::checked(PyUnicode_FromString(module_name));
  // Written into the type's dict directly: the type is immutable once created.
  check(PyDict_SetItemString(reinterpret_cast<PyTypeObject*>(type.get())->tp_dict, "__module__",
                             name.get()));
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
  return type;
}

void add_public(PyObject* module, const char* name, PyObject* obj) {
  check(PyModule_AddObjectRef(module, name, obj));
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  PyRef all_ref = PyRef::steal(all);
  if (!all_ref) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonErrorSet{};
    PyErr_Clear();
    all_ref = PyRef::checked(PyList_New(0));
    check(PyModule_AddObjectRef(module, "__all__", all_ref.get()));
  }
  PyRef text = PyRef::checked(PyUnicode_FromString(name));
  check(PyList_Append(all_ref.get(), text.get()));
}

}  // namespace gapforge::binding
