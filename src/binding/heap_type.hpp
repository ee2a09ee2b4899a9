// Helpers for heap types and module attributes shared by the two modules.
#pragma once

#include "binding/guard.hpp"
#include "binding/pyref.hpp"

namespace gapforge::binding {

// Creates a heap type from `spec` for `module` and sets its __module__ (a spec name without a dot
// gives none, and pickle, help() and inspect need it). New reference.
PyRef make_type(PyObject* module, PyType_Spec* spec, const char* module_name);

// Adds `obj` to `module` under `name` and appends the name to the module's __all__ (created on
// first use).
void add_public(PyObject* module, const char* name, PyObject* obj);

// An instance of a GC-tracked heap type holding a C++ value T right after the object header.
template <class T>
struct Instance {
  PyObject_HEAD
  T value;

  static T& of(PyObject* self) { return reinterpret_cast<Instance*>(self)->value; }

  // Instances hold no Python references: traversal visits only the (heap) type.
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
  }

  // Destroys the C++ value (a failure goes to the unraisable hook), frees the object and drops
  // the reference every instance of a heap type holds to its type.
  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    guard_unraisable([&] { of(self).~T(); }, self);
    type->tp_free(self);
    Py_DECREF(type);
  }
};

}  // namespace gapforge::binding
