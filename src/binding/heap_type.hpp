// Helpers for heap types and module attributes shared by the two modules.
#pragma once

#include "binding/pyref.hpp"

namespace gapforge::binding {

// Creates a heap type from `spec` for `module` and sets its __module__ (a spec name without a dot
// gives none, and pickle, help() and inspect need it). New reference.
PyRef make_type(PyObject* module, PyType_Spec* spec, const char* module_name);

// Adds `obj` to `module` under `name` and appends the name to the module's __all__ (created on
// first use).
void add_public(PyObject* module, const char* name, PyObject* obj);

// The interpreter's allocation and release of instances of a GC-tracked heap type holding a C++
// value T right after the object header.
template <class T>
struct Instance {
  PyObject_HEAD
  T value;
};

}  // namespace gapforge::binding
