// Heap-type creation and module attribute helpers.
#include "binding/heap_type.hpp"

namespace gapforge::binding {

PyRef make_type(PyObject* module, PyType_Spec* spec, const char* module_name) {
  PyRef type = PyRef::checked(PyType_FromModuleAndSpec(module, spec, nullptr));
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
